// The rendezvous server's own error kind and its wall clock.
#pragma once

#include "protocol/error.hpp"

#include <cstdint>
#include <string>

namespace crossprobe::rendezvous {

class RendezvousServerError final : public ErrorKind<RendezvousServerError> {
 public:
  enum class Code : std::uint8_t {
    InvalidSignalingEndpoint,
    InsecureSignalingEndpoint,
    InvalidIceServer,  // carries a text
    InvalidTicketTtl,
    InvalidHostListenWait,
    InvalidSystemTime,
    RandomSource,
    Listen,  // carries a text
  };
  using enum Code;

  RendezvousServerError() = default;
  RendezvousServerError(Code c) : code_(c) {}  // NOLINT: fieldless variants convert
  static RendezvousServerError invalid_ice_server(std::string text) {
    return with_text(InvalidIceServer, std::move(text));
  }
  static RendezvousServerError listen(std::string text) { return with_text(Listen, std::move(text)); }

  Code code() const { return code_; }
  const std::string& text() const { return text_; }

  std::string debug() const override;
  std::string display() const override;
  bool operator==(const RendezvousServerError& o) const {
    return code_ == o.code_ && text_ == o.text_;
  }

 private:
  static RendezvousServerError with_text(Code c, std::string text) {
    RendezvousServerError e(c);
    e.text_ = std::move(text);
    return e;
  }
  Code code_ = InvalidSignalingEndpoint;
  std::string text_;
};

// The wall clock in whole seconds since the Unix epoch; fails when the clock
// reads earlier than the epoch.
Result<std::uint64_t, RendezvousServerError> unix_time_secs();

inline BoxedError box_rendezvous_server_error(RendezvousServerError e) {
  return BoxedError(std::move(e));
}

}  // namespace crossprobe::rendezvous
