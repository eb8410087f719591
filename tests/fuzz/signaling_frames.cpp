// The signaling frames both ways: the server's reader of client frames and
// the client's reader of server frames. An accepted frame, written by its
// writer, reads again as the same frame; a peer message the server relays
// reads on the client as the message the peer sent; written frames are
// valid UTF-8.
#include "fuzz_check.hpp"
#include "protocol/signaling_messages.hpp"
#include "protocol/signaling_server_messages.hpp"

#include <type_traits>

using namespace crossprobe;

namespace {

// substr(0, 9) covers the opening brace, the quoted key, the colon and the quote that opens the
// tag. On a shorter text it returns what there is, so an empty text fails the comparison and does
// not throw.
void check_written(const std::string& text) {
  fuzz::require(fuzz::is_valid_utf8(text), "a written signaling frame is valid UTF-8", text);
  fuzz::require(text.substr(0, 9) == "{\"type\":\"", "a written signaling frame has its tag first", text);
}

// The relayed form of a peer message reads on the client as the same message.
void check_relay(const SignalingMessage& message) {
  // Messages are compared through their written text here and in check_inbound, so the writer's
  // output stands for equality of all the fields it writes.
  std::string sent = signaling_message_to_string(message);
  check_written(sent);
  std::string relayed = serialize_signaling_outbound(SignalingOutbound::relayed(message));
  fuzz::require(relayed == sent, "a relayed message is written as its sender wrote it", relayed);
  auto on_client = deserialize_signaling_server_message(relayed);
  if (!on_client) fuzz::fail("a relayed message reads on the client", relayed);
  auto back = on_client->to_signaling_message();
  fuzz::require(back.has_value() && on_client->is_relayed(), "a relayed message reads as a peer message",
                relayed);
  fuzz::require(signaling_message_to_string(*back) == sent, "a relayed message reads as the one sent",
                relayed);
}

// A frame the reader refuses is no failure. An accepted one must convert to exactly one of two
// things, a peer message or a transport status, and each has its own round trip.
void check_inbound(std::string_view input) {
  auto frame = deserialize_signaling_inbound(input);
  if (!frame) return;
  // The visitor works only while each form in the variant has a std::string session_id. Its
  // reference return type avoids copying the string out of the form.
  fuzz::require(frame->session_id() == std::visit([](const auto& f) -> const std::string& { return f.session_id; },
                                                  frame->value),
                "the frame's session id is its form's", input);
  if (auto message = frame->to_signaling_message()) {
    fuzz::require(!frame->to_transport_status(), "a frame is a message or a status, not both", input);
    fuzz::require(message->tag() == frame->tag(), "a message keeps its tag", input);
    std::string written = signaling_message_to_string(*message);
    auto again = deserialize_signaling_inbound(written);
    if (!again) fuzz::fail("an accepted client message, written, reads again", written);
    auto again_message = again->to_signaling_message();
    fuzz::require(again_message && signaling_message_to_string(*again_message) == written,
                  "an accepted client message, written and read again, is equal", written);
    // Also runs check_written on the message's text, which is why this branch does not call it as
    // the status branch does.
    check_relay(*message);
  } else {
    auto status = frame->to_transport_status();
    if (!status) fuzz::fail("a client frame is a message or a status", input);
    std::string written = transport_status_to_string(*status);
    check_written(written);
    auto again = deserialize_signaling_inbound(written);
    if (!again) fuzz::fail("an accepted status, written, reads again", written);
    auto again_status = again->to_transport_status();
    // A status is compared field by field, unlike a message.
    fuzz::require(again_status && again_status->status == status->status &&
                      again_status->session_id == status->session_id,
                  "an accepted status, written and read again, is equal", written);
  }
}

// A frame as the client read it, written again as the server writes it.
std::string write_as_server(const SignalingServerMessage& frame) {
  // Peer messages must be taken out first, as the visitor below has no real text for them.
  if (auto message = frame.to_signaling_message()) {
    return serialize_signaling_outbound(SignalingOutbound::relayed(std::move(*message)));
  }
  // The visitor is compiled for each form of the variant, including those SignalingOutbound cannot
  // be built from. The constexpr test keeps the constructor call out of those cases, and each case
  // still returns a std::string. Should a peer form get this far, its empty text would fail the
  // tag test in check_written.
  return std::visit(
      [](const auto& form) {
        using F = std::remove_cvref_t<decltype(form)>;
        if constexpr (std::is_constructible_v<SignalingOutbound::Variant, const F&>) {
          return serialize_signaling_outbound(SignalingOutbound(form));
        } else {
          return std::string();  // a peer form, written above
        }
      },
      frame.value);
}

// A client-side frame has no writer of its own, so write_as_server turns it back into the server's
// form.
void check_server_frame(std::string_view input) {
  auto frame = deserialize_signaling_server_message(input);
  if (!frame) return;
  std::string written = write_as_server(*frame);
  check_written(written);
  auto again = deserialize_signaling_server_message(written);
  if (!again) fuzz::fail("an accepted server frame, written, reads again", written);
  // The variant index is compared besides the tag, so a frame that keeps its tag but lands in
  // another form is caught before the texts are compared.
  fuzz::require(again->tag() == frame->tag() && again->value.index() == frame->value.index(),
                "a server frame reads back as its variant", written);
  std::string rewritten = write_as_server(*again);
  fuzz::require(rewritten == written, "an accepted server frame, written and read again, is equal", written);
  if (auto message = frame->to_signaling_message()) check_relay(*message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  // Both readers get the same bytes, and each check returns early when its own reader refuses
  // them, so a refusal by one does not keep the other from running.
  check_inbound(input);
  check_server_frame(input);
  return 0;
}
