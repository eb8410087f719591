/*
 * Converts the shared enums to wire and debug texts and back, and holds the rules for text fields.
 * The enum's number indexes a table on the way out, and a search of the same wire table gives the
 * number on the way in, so each table must follow the order of its enumerators. Identifiers are
 * checked byte by byte as ASCII, while trimming and the control character search go through one
 * UTF-8 decoder.
 */
#include "protocol/vocabulary.hpp"

#include <algorithm>
#include <array>

namespace crossprobe {

namespace {
// Works only for enumerators numbered from 0 without gaps. The match is exact, case included:
// "host" is at index 1 of kRoleWire and gives Host, while "Host" gives nothing.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& texts, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 4> kModeWire{"view", "request_control", "collaboration",
                                                    "full_control"};
constexpr std::array<std::string_view, 4> kModeDebug{"View", "RequestControl", "Collaboration",
                                                     "FullControl"};
constexpr std::array<std::string_view, 5> kCapWire{"view_screen", "keyboard_mouse",
                                                   "clipboard_read", "clipboard_write",
                                                   "display_select"};
constexpr std::array<std::string_view, 5> kCapDebug{"ViewScreen", "KeyboardMouse",
                                                    "ClipboardRead", "ClipboardWrite",
                                                    "DisplaySelect"};
constexpr std::array<std::string_view, 2> kRoleWire{"controller", "host"};
constexpr std::array<std::string_view, 2> kRoleDebug{"Controller", "Host"};
constexpr std::array<std::string_view, 2> kPathWire{"direct", "relay"};
constexpr std::array<std::string_view, 2> kPathDebug{"Direct", "Relay"};
constexpr std::array<std::string_view, 8> kStateWire{
    "new", "offer_sent", "offer_received", "answer_sent", "answer_received", "relay_pending",
    "connected", "closed"};
constexpr std::array<std::string_view, 8> kStateDebug{
    "New", "OfferSent", "OfferReceived", "AnswerSent", "AnswerReceived", "RelayPending",
    "Connected", "Closed"};
}  // namespace

// Here and in the functions below, v must be a declared enumerator: indexing the array does not
// check the range.
std::string_view to_wire(SessionMode v) { return kModeWire[static_cast<int>(v)]; }
std::string_view to_wire(RemoteCapability v) { return kCapWire[static_cast<int>(v)]; }
std::string_view to_wire(SignalingRole v) { return kRoleWire[static_cast<int>(v)]; }
std::string_view to_wire(TransportPath v) { return kPathWire[static_cast<int>(v)]; }
std::string_view to_wire(TransportSignalingState v) { return kStateWire[static_cast<int>(v)]; }

std::string_view debug_name(SessionMode v) { return kModeDebug[static_cast<int>(v)]; }
std::string_view debug_name(RemoteCapability v) { return kCapDebug[static_cast<int>(v)]; }
std::string_view debug_name(SignalingRole v) { return kRoleDebug[static_cast<int>(v)]; }
std::string_view debug_name(TransportPath v) { return kPathDebug[static_cast<int>(v)]; }
std::string_view debug_name(TransportSignalingState v) {
  return kStateDebug[static_cast<int>(v)];
}

std::optional<SessionMode> session_mode_from_wire(std::string_view s) {
  return lookup<SessionMode>(kModeWire, s);
}
std::optional<RemoteCapability> capability_from_wire(std::string_view s) {
  return lookup<RemoteCapability>(kCapWire, s);
}
std::optional<SignalingRole> signaling_role_from_wire(std::string_view s) {
  return lookup<SignalingRole>(kRoleWire, s);
}
std::optional<TransportPath> transport_path_from_wire(std::string_view s) {
  return lookup<TransportPath>(kPathWire, s);
}
std::optional<TransportSignalingState> transport_state_from_wire(std::string_view s) {
  return lookup<TransportSignalingState>(kStateWire, s);
}

// The keyboard depends on the mode alone and the clipboard pair on the flag alone. The result is
// not in enum order, so compare it with same_capability_set rather than with ==.
std::vector<RemoteCapability> capabilities_for_mode(SessionMode mode, bool clipboard) {
  std::vector<RemoteCapability> out{RemoteCapability::ViewScreen,
                                    RemoteCapability::DisplaySelect};
  if (mode == SessionMode::RequestControl) out.push_back(RemoteCapability::KeyboardMouse);
  if (clipboard) {
    out.push_back(RemoteCapability::ClipboardRead);
    out.push_back(RemoteCapability::ClipboardWrite);
  }
  return out;
}

bool same_capability_set(const std::vector<RemoteCapability>& a,
                         const std::vector<RemoteCapability>& b) {
  auto has = [](const std::vector<RemoteCapability>& v, RemoteCapability c) {
    return std::find(v.begin(), v.end(), c) != v.end();
  };
  // Both directions are needed: {ViewScreen} lies within {ViewScreen, KeyboardMouse} but not the
  // reverse. Comparing sizes instead would tell {ViewScreen, ViewScreen} from {ViewScreen}.
  for (auto c : a)
    if (!has(b, c)) return false;
  for (auto c : b)
    if (!has(a, c)) return false;
  return true;
}

namespace {
bool visible_ascii_run(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (unsigned char c : text) {
    // Refuses the space (0x20), DEL (0x7f) and every byte of a non-ASCII character, so max counts
    // bytes and characters alike.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// Decodes one scalar value at text[i]; assumes valid UTF-8.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  int n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  // A sequence cut off by the end of the text counts as one replacement character of length 1,
  // which keeps the reads in bounds and lets the caller's loop advance.
  if (i + n > text.size()) {
    len = 1;
    return 0xfffd;
  }
  // The mask keeps the payload bits of the lead byte, and each later byte adds six. For e2 80 89,
  // n is 3 and the mask 0x0f: 2, then 0x80, then 0x2009, a thin space.
  char32_t cp = b & (0x7f >> n);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  len = static_cast<std::size_t>(n);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}
}  // namespace

bool is_invalid_identifier(std::string_view text) { return !visible_ascii_run(text, 256); }
bool is_invalid_ticket_id(std::string_view text) { return !visible_ascii_run(text, 128); }

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len;
    char32_t c = decode_at(text, start, len);
    if (!is_white_space(c)) break;
    start += len;
  }
  // Text made of white space alone leaves start at the end, so this loop does not run and the
  // result is empty. Otherwise "a" followed by e2 80 89 has end 4; p steps back from 3 to 1, and
  // end becomes 1.
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the previous scalar value.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) & 0xc0) == 0x80) --p;
    std::size_t len;
    char32_t c = decode_at(text, p, len);
    if (!is_white_space(c)) break;
    end = p;
  }
  // The result points into the caller's text and must not outlive it.
  return text.substr(start, end - start);
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Counts the bytes that begin a character: c3 a9 adds one, for c3, since a9 is a continuation
    // byte.
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

bool contains_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    // Decoding matters for 0x80 to 0x9f: as code points they are controls, but as raw bytes they
    // also occur inside ordinary characters.
    char32_t c = decode_at(text, i, len);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
    i += len;
  }
  return false;
}

bool is_invalid_text_field(std::string_view text, std::size_t max_bytes) {
  std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return true;
  // Trimming only cuts at the ends, so a different size means white space on the outside, and such
  // a field is refused rather than trimmed. A text of exactly max_bytes passes.
  if (trimmed.size() != text.size() || text.size() > max_bytes) return true;
  return contains_control_char(text);
}

}  // namespace crossprobe
