// The controller's side of the session handshake: it sends HELLO and,
// without waiting, PROVE with its credential and its signature, then accepts
// the host's one answer only if it is a CHALLENGE signed by the host key
// that the ticket names.
#pragma once

#include "identity/device_identity.hpp"
#include "identity/device_signature_error.hpp"
#include "protocol/error.hpp"
#include "protocol/handshake_messages.hpp"
#include "protocol/secret.hpp"
#include "protocol/vocabulary.hpp"
#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/handshake/handshake_flow.hpp"
#include "remote_control/handshake/transcript.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace crossprobe {

class ControllerHandshakeError final : public ErrorKind<ControllerHandshakeError> {
 public:
  enum class Code : std::uint8_t {
    InvalidSessionId,
    InvalidControllerFingerprint,
    InvalidHostFingerprint,
    ControllerNonceTooShort,
    SecretTooShort,
    ViewCapabilityRequired,
    ControllerIdentityMismatch,
    HandshakeSignature,
    InvalidTimeout,
    Timeout,
    ChannelUnavailable,
    SerializationFailed,
    EmptyPayload,
    PayloadTooLarge,
    InvalidPayload,
    UnexpectedMessage,
    RemoteOneTimePasswordRejected,
    RemoteProtocolMismatch,
    RemoteAuthenticationUnavailable,
    RemoteAuthenticationRejected,
    RemoteApprovalRejected,
    RemoteApprovalUnavailable,
    WrongSession,
    InvalidChallengeSequence,
    UnexpectedHost,
    InvalidHostNonce,
    MissingChallengeSignature,
    InvalidChallengeSignature,
    KeyDerivationFailed,
    DeviceSignature,
  };
  using enum Code;

  ControllerHandshakeError() = default;
  ControllerHandshakeError(Code c) : code(c) {}  // NOLINT
  static ControllerHandshakeError too_short(Code c, std::size_t minimum) {
    ControllerHandshakeError e(c);
    e.minimum = minimum;
    return e;
  }
  static ControllerHandshakeError payload_too_large(std::size_t actual, std::size_t max) {
    ControllerHandshakeError e(PayloadTooLarge);
    e.actual = actual;
    e.max = max;
    return e;
  }
  static ControllerHandshakeError handshake_signature(HandshakeProofError inner) {
    ControllerHandshakeError e(HandshakeSignature);
    e.proof_error = inner;
    return e;
  }
  static ControllerHandshakeError device_signature(DeviceSignatureError inner) {
    ControllerHandshakeError e(DeviceSignature);
    e.signature_error = inner;
    return e;
  }

  Code code{};
  std::size_t minimum = 0;               // ControllerNonceTooShort, SecretTooShort
  std::size_t actual = 0;                // PayloadTooLarge
  std::size_t max = 0;                   // PayloadTooLarge
  HandshakeProofError proof_error;       // HandshakeSignature
  DeviceSignatureError signature_error;  // DeviceSignature

  std::string debug() const override;
  std::string display() const override;
  const Error* source() const override;
  bool operator==(const ControllerHandshakeError& o) const {
    return code == o.code && minimum == o.minimum && actual == o.actual && max == o.max &&
           proof_error == o.proof_error && signature_error == o.signature_error;
  }
};

inline BoxedError box_controller_handshake_error(ControllerHandshakeError e) { return BoxedError(std::move(e)); }

// The error a REJECT's reason code stands for (exact comparison).
ControllerHandshakeError controller_error_for_reject(std::string_view reason_code);

struct ControllerHandshakeContextFields {
  std::string session_id;
  std::string controller_fingerprint;  // the controller's own device id
  std::string host_fingerprint;        // the ticket's host device id
  std::vector<RemoteCapability> capabilities;
  SecretBytes controller_nonce;  // the ticket's nonce, decoded
  SecretBytes secret;            // the credential presented in PROVE
  DeviceIdentity identity;
  HandshakeAuthentication authentication = HandshakeAuthentication::Password;
  SessionMode mode = SessionMode::RequestControl;
  HandshakeDuration timeout{};
};

// A checked configuration for one run; made only by controller_handshake_context_new.
class ControllerHandshakeContext {
 public:
  const ControllerHandshakeContextFields& fields() const { return fields_; }
  ControllerHandshakeContextFields& fields() { return fields_; }

 private:
  friend Result<ControllerHandshakeContext, ControllerHandshakeError> controller_handshake_context_new(
      ControllerHandshakeContextFields fields);
  explicit ControllerHandshakeContext(ControllerHandshakeContextFields f) : fields_(std::move(f)) {}
  ControllerHandshakeContextFields fields_;
};

Result<ControllerHandshakeContext, ControllerHandshakeError> controller_handshake_context_new(
    ControllerHandshakeContextFields fields);

struct ControllerHandshakeOutcome {
  SecretBytes authorization_key;  // 32 bytes, wiped when released
};

// Runs one handshake on the borrowed channel against the ticket's host key
// (taken by value: a coroutine must not hold a reference its caller may drop).
boost::asio::awaitable<Result<ControllerHandshakeOutcome, ControllerHandshakeError>> run_controller_handshake(
    HandshakeChannel& channel, ControllerHandshakeContext context, DevicePublicKey expected_host_key);

}  // namespace crossprobe
