/*
 * Tests the low-level rules that wire fields rest on: strict base64url, the exact texts of the
 * enumerations, the limits on identifiers and text fields, and the debug and display forms of
 * errors. Several tests run a table of inputs with the expected verdict, with pairs on both sides
 * of a limit. WrappingError is a small error kind defined here so that the source chain and boxing
 * can be tested with one error inside another.
 */
#include "protocol/base64url.hpp"
#include "protocol/error.hpp"
#include "protocol/rendezvous_payload_error.hpp"
#include "protocol/vocabulary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace crossprobe {
namespace {

using Cap = RemoteCapability;

TEST(Base64Url, StrictDecoding) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // Two characters carry 12 bits but one byte needs 8, so the last 4 bits must be zero: AA fits,
  // while AB ends in a 1 and is refused. Three characters carry 18 bits for two bytes, leaving 2
  // such bits, which is why AAB fails.
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"AA", std::vector<std::uint8_t>{0}},
      {"AAA", std::vector<std::uint8_t>{0, 0}},
      {"AAAA", std::vector<std::uint8_t>{0, 0, 0}},
      {"-_8", std::vector<std::uint8_t>{0xfb, 0xff}},
      {"AB", std::nullopt},      // unused bits set
      {"AAB", std::nullopt},     // unused bits set
      {"AA==", std::nullopt},    // padding
      {"AA=", std::nullopt},
      {"A=A", std::nullopt},
      {"A", std::nullopt},       // length 1 mod 4
      {"AAAAA", std::nullopt},
      {"+/8", std::nullopt},     // the other alphabet
      {"AA A", std::nullopt},
      {"AA\n", std::nullopt},
      {"AA.", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = base64url::decode(c.text);
    ASSERT_EQ(d.has_value(), c.bytes.has_value()) << c.text;
    if (d) {
      EXPECT_EQ(std::vector<std::uint8_t>(d->begin(), d->end()), *c.bytes) << c.text;
      EXPECT_TRUE(base64url::decode_canonical(c.text)) << c.text;
      // Holds because decoding accepts a single spelling for a given byte string, so encoding the
      // bytes must return the very text that was read.
      EXPECT_EQ(base64url::encode(d->span()), c.text);
      EXPECT_EQ(base64url::encode_secret(d->span()).view(), c.text);
    } else {
      EXPECT_FALSE(base64url::decode_canonical(c.text)) << c.text;
    }
  }
}

TEST(Vocabulary, WireTextsAreExactAndCaseSensitive) {
  EXPECT_EQ(session_mode_from_wire("request_control"), SessionMode::RequestControl);
  EXPECT_EQ(session_mode_from_wire("full_control"), SessionMode::FullControl);
  EXPECT_FALSE(session_mode_from_wire("View"));
  EXPECT_FALSE(session_mode_from_wire("view "));
  EXPECT_EQ(capability_from_wire("display_select"), Cap::DisplaySelect);
  EXPECT_FALSE(capability_from_wire("View_Screen"));
  EXPECT_FALSE(capability_from_wire("screen"));
  EXPECT_EQ(signaling_role_from_wire("host"), SignalingRole::Host);
  EXPECT_FALSE(signaling_role_from_wire("Host"));
  EXPECT_EQ(debug_name(SignalingRole::Controller), "Controller");
  EXPECT_EQ(transport_path_from_wire("relay"), TransportPath::Relay);
  EXPECT_FALSE(transport_path_from_wire("turn"));
  EXPECT_EQ(transport_state_from_wire("answer_received"), TransportSignalingState::AnswerReceived);
  const char* states[] = {"new",         "offer_sent",    "offer_received", "answer_sent",
                          "answer_received", "relay_pending", "connected",   "closed"};
  // Casts the index to the enumeration, so the array order fixes the numeric order of the states
  // as well as their texts.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(to_wire(static_cast<TransportSignalingState>(i)), states[i]);
  }
  const char* caps[] = {"view_screen", "keyboard_mouse", "clipboard_read", "clipboard_write",
                        "display_select"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(to_wire(static_cast<Cap>(i)), caps[i]);
}

TEST(Vocabulary, CapabilitiesForMode) {
  using V = std::vector<Cap>;
  // Vectors are compared element by element, so the order is part of the result: DisplaySelect
  // comes before KeyboardMouse. The flag adds the two clipboard capabilities at the end.
  // FullControl without it gets no more than View does.
  EXPECT_EQ(capabilities_for_mode(SessionMode::RequestControl, true),
            (V{Cap::ViewScreen, Cap::DisplaySelect, Cap::KeyboardMouse, Cap::ClipboardRead,
               Cap::ClipboardWrite}));
  EXPECT_EQ(capabilities_for_mode(SessionMode::RequestControl, false),
            (V{Cap::ViewScreen, Cap::DisplaySelect, Cap::KeyboardMouse}));
  EXPECT_EQ(capabilities_for_mode(SessionMode::View, false), (V{Cap::ViewScreen, Cap::DisplaySelect}));
  EXPECT_EQ(capabilities_for_mode(SessionMode::View, true),
            (V{Cap::ViewScreen, Cap::DisplaySelect, Cap::ClipboardRead, Cap::ClipboardWrite}));
  EXPECT_EQ(capabilities_for_mode(SessionMode::FullControl, false),
            (V{Cap::ViewScreen, Cap::DisplaySelect}));

  EXPECT_TRUE(same_capability_set({Cap::KeyboardMouse, Cap::ViewScreen},
                                  {Cap::ViewScreen, Cap::KeyboardMouse}));
  EXPECT_FALSE(same_capability_set({Cap::ViewScreen}, {Cap::ViewScreen, Cap::DisplaySelect}));
}

TEST(FieldRules, Identifiers) {
  struct Case {
    std::string text;
    bool identifier_ok;
    bool ticket_id_ok;
  };
  // Both rules take visible ASCII only, from '!' (0x21) to '~' (0x7e), so space, DEL and UTF-8
  // bytes are refused. They differ in length: 256 bytes for an identifier, 128 for a ticket id,
  // and neither may be empty.
  const Case cases[] = {
      {std::string(256, '~'), true, false},
      {std::string(257, 'a'), false, false},
      {std::string(128, '!'), true, true},
      {std::string(129, 'a'), true, false},
      {"ed25519-sha256:abc_-", true, true},
      {"", false, false},
      {"a b", false, false},
      {"ab\x7f", false, false},
      {"a\x1f", false, false},
      {"caf\xC3\xA9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!is_invalid_identifier(c.text), c.identifier_ok) << c.text;
    EXPECT_EQ(!is_invalid_ticket_id(c.text), c.ticket_id_ok) << c.text;
  }
  // A refusal hands back the error the caller supplied; a valid identifier yields an empty result.
  EXPECT_EQ(validate_identifier("a b", RendezvousPayloadError(RendezvousPayloadError::InvalidHostDevice)),
            RendezvousPayloadError::InvalidHostDevice);
  EXPECT_FALSE(validate_identifier("ab", RendezvousPayloadError(RendezvousPayloadError::InvalidHostDevice)));
}

TEST(FieldRules, TextFieldWithLimit64) {
  std::string han21;
  for (int i = 0; i < 21; ++i) han21 += "中";  // 63 bytes
  struct Case {
    std::string text;
    bool ok;
  };
  // The limit counts UTF-8 bytes: 21 characters of 3 bytes plus one letter make 64 and pass. White
  // space is refused at either end, Unicode kinds included, but allowed inside; a control
  // character is refused anywhere.
  const Case cases[] = {
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {han21 + "a", true},
      {han21 + "中", false},  // 66 bytes although 22 characters
      {"ab cd", true},
      {"a\u3000b", true},  // inner white space is kept
      {" macos", false},
      {"macos\t", false},
      {"macos\u0085", false},
      {"\u00a0macos", false},
      {"macos\u3000", false},
      {"\u2028macos", false},
      {"a\u0007b", false},
      {"a\u007fb", false},
      {"a\u0085b", false},  // a control character even inside
      {"a\u009fb", false},
      {"   ", false},
      {"\u2003\u2003", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!is_invalid_text_field(c.text, 64), c.ok) << c.text;
  }
  EXPECT_FALSE(is_invalid_text_field(std::string(256, 'x'), 256));
  EXPECT_TRUE(is_invalid_text_field(std::string(257, 'x'), 256));
  // U+0080 is the first C1 control; U+00A0 comes right after the last, U+009F, and is no control.
  EXPECT_TRUE(contains_control_char("\u0080"));
  EXPECT_FALSE(contains_control_char("\u00a0\u4e2d"));
  EXPECT_EQ(trim_unicode_space("\u3000 a b\u205f\n"), "a b");
}

// A kind that wraps the payload error, shaped like the client's own.
class WrappingError final : public ErrorKind<WrappingError> {
 public:
  WrappingError() = default;
  static WrappingError invalid_ticket(RendezvousPayloadError inner) {
    WrappingError e;
    e.inner_ = inner;
    return e;
  }
  std::string debug() const override { return DebugTuple("InvalidTicket").field(inner_.debug()).str(); }
  std::string display() const override {
    return fill_message("rendezvous 票据校验失败: {}", inner_.display());
  }
  // Points into this object, so the pointer is valid only while the error lives.
  const Error* source() const override { return &inner_; }

 private:
  RendezvousPayloadError inner_;
};

TEST(ErrorForm, DebugDisplayAndSource) {
  auto e = WrappingError::invalid_ticket(RendezvousPayloadError::Expired);
  EXPECT_EQ(e.debug(), "InvalidTicket(Expired)");
  EXPECT_EQ(e.display(), "rendezvous 票据校验失败: rendezvous 票据已过期");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->debug(), "Expired");
  EXPECT_EQ(e.source()->source(), nullptr);

  // The box must carry the inner error along, so that source() still works through it.
  BoxedError boxed = e;
  EXPECT_EQ(boxed.debug(), "InvalidTicket(Expired)");
  ASSERT_NE(boxed.source(), nullptr);
  EXPECT_EQ(boxed.source()->display(), "rendezvous 票据已过期");

  EXPECT_EQ(DebugStruct("ServiceRejected")
                .number("status", 404)
                .text("code", "HOST_OFFLINE")
                .text("message", "目标设备当前不在线")
                .str(),
            R"(ServiceRejected { status: 404, code: "HOST_OFFLINE", message: "目标设备当前不在线" })");
  EXPECT_EQ(DebugTuple("UnexpectedStatus").number(404).str(), "UnexpectedStatus(404)");
  EXPECT_EQ(DebugTuple("Bare").str(), "Bare");
  EXPECT_EQ(debug_quote("a\"b\\c\nd"), R"("a\"b\\c\nd")");
  // Without a {} placeholder the text is returned unchanged and the argument is dropped.
  EXPECT_EQ(fill_message("无占位", "x"), "无占位");
}

TEST(ErrorForm, DebugTextsEscapeEveryControlCharacter) {
  struct Case {
    const char* what;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {"C1 controls between letters", "a\u0085b\u009bc", R"("a\u{85}b\u{9b}c")"},
      {"first and last C1 control", "\u0080\u009f", R"("\u{80}\u{9f}")"},
      {"C0 control and DEL", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"NUL", std::string("a\0b", 3), R"("a\0b")"},
      {"first character past the controls", "\u00a0", "\"\u00a0\""},
      {"other non-ASCII text", "\u4e2d\u00e9", "\"\u4e2d\u00e9\""},
      {"lead byte at the end", "a\xc2", "\"a\xc2\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.debug) << c.what;
  }
}

}  // namespace
}  // namespace crossprobe
