// The host's side of the session handshake: it waits for the controller's
// HELLO and PROVE, checks them against its ticket and the controller's
// signature, checks the credential through its hooks, and answers with a
// signed CHALLENGE or a REJECT carrying one reason code.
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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace crossprobe {

class HostHandshakeError final : public ErrorKind<HostHandshakeError> {
 public:
  enum class Code : std::uint8_t {
    InvalidSessionId,
    InvalidControllerFingerprint,
    InvalidHostFingerprint,
    HostIdentityMismatch,
    HostNonceInvalid,
    SecretInvalid,
    ViewCapabilityRequired,
    InvalidTimeout,
    Timeout,
    ChannelUnavailable,
    SerializationFailed,
    EmptyPayload,
    PayloadTooLarge,
    InvalidPayload,
    ExpectedHello,
    InvalidProtocolVersion,
    WrongHelloSession,
    InvalidHelloSequence,
    UnexpectedHelloController,
    InvalidControllerNonce,
    ExpectedProve,
    WrongProveSession,
    InvalidProveSequence,
    UnexpectedProveController,
    UnexpectedMode,
    UnexpectedCapabilities,
    InvalidOneTimeSecret,
    SecretVerifierUnavailable,
    ConnectionApprovalUnavailable,
    ConnectionApprovalRejected,
    MissingProveSignature,
    HandshakeSignature,
    KeyDerivationFailed,
    DeviceSignature,
  };
  using enum Code;

  HostHandshakeError() = default;
  HostHandshakeError(Code c) : code(c) {}  // NOLINT
  static HostHandshakeError payload_too_large(std::size_t actual, std::size_t max) {
    HostHandshakeError e(PayloadTooLarge);
    e.actual = actual;
    e.max = max;
    return e;
  }
  static HostHandshakeError handshake_signature(HandshakeProofError inner) {
    HostHandshakeError e(HandshakeSignature);
    e.proof_error = inner;
    return e;
  }
  static HostHandshakeError device_signature(DeviceSignatureError inner) {
    HostHandshakeError e(DeviceSignature);
    e.signature_error = inner;
    return e;
  }

  Code code{};
  std::size_t actual = 0;               // PayloadTooLarge
  std::size_t max = 0;                  // PayloadTooLarge
  HandshakeProofError proof_error;      // HandshakeSignature
  DeviceSignatureError signature_error;  // DeviceSignature

  std::string debug() const override;
  std::string display() const override;
  const Error* source() const override;
  bool operator==(const HostHandshakeError& o) const {
    return code == o.code && actual == o.actual && max == o.max && proof_error == o.proof_error &&
           signature_error == o.signature_error;
  }
};

inline BoxedError box_host_handshake_error(HostHandshakeError e) { return BoxedError(std::move(e)); }

// The reason code a REJECT carries for a failure of the host.
std::string_view host_reject_reason(const HostHandshakeError& error);

enum class SecretVerdict : std::uint8_t { Rejected, Unavailable, Accepted };

// Checks a presented secret. It runs on the blocking pool, so it must be
// safe to call from another thread; the bytes it sees are wiped afterwards.
class SecretVerifier {
 public:
  virtual ~SecretVerifier() = default;
  virtual SecretVerdict verify(std::span<const std::uint8_t> secret) const = 0;
};

struct ConnectionApprovalRequest {
  std::string session_id;
  std::string controller_fingerprint;
  SessionMode requested_mode = SessionMode::View;
  std::vector<RemoteCapability> requested_capabilities;  // as the PROVE lists them
};

struct ConnectionApprovalDecision {
  bool approved = false;
  std::string refusal;  // never shown, logged or sent
  static ConnectionApprovalDecision approve() { return {true, {}}; }
  static ConnectionApprovalDecision refuse(std::string text) { return {false, std::move(text)}; }
};

// Asks the host's user to approve a manual-approval request. The handshake
// runs the request beside itself and stops waiting at its deadline; the
// request then sees a cancellation.
class ConnectionApprovalHandler {
 public:
  virtual ~ConnectionApprovalHandler() = default;
  virtual boost::asio::awaitable<ConnectionApprovalDecision> request(ConnectionApprovalRequest request) = 0;
};

struct HostHandshakeContextFields {
  std::string session_id;
  std::string controller_fingerprint;  // the ticket's controller device id
  std::string host_fingerprint;        // the host's own device id
  std::vector<RemoteCapability> allowed_capabilities;
  SecretBytes host_nonce;  // 16 to 256 fresh random bytes
  DeviceIdentity identity;
  std::shared_ptr<const SecretVerifier> secret_verifier;
  std::shared_ptr<ConnectionApprovalHandler> approval_handler;  // manual-approval hosts only
  HandshakeAuthentication authentication = HandshakeAuthentication::Password;
  SessionMode expected_mode = SessionMode::RequestControl;
  HandshakeDuration timeout{};
};

// A checked configuration for one run; made only by host_handshake_context_new.
class HostHandshakeContext {
 public:
  const HostHandshakeContextFields& fields() const { return fields_; }
  HostHandshakeContextFields& fields() { return fields_; }

 private:
  friend Result<HostHandshakeContext, HostHandshakeError> host_handshake_context_new(
      HostHandshakeContextFields fields);
  explicit HostHandshakeContext(HostHandshakeContextFields f) : fields_(std::move(f)) {}
  HostHandshakeContextFields fields_;
};

Result<HostHandshakeContext, HostHandshakeError> host_handshake_context_new(HostHandshakeContextFields fields);

struct HostHandshakeOutcome {
  std::string session_id;
  DevicePublicKey controller_public_key;
  SecretBytes authorization_key;  // 32 bytes, wiped when released
  HandshakeAuthentication authentication = HandshakeAuthentication::Password;
  SessionMode mode = SessionMode::View;
  std::vector<RemoteCapability> capabilities;
};

// Runs one handshake on the borrowed channel; the secret verifier runs on
// `blocking`, the rest on the calling coroutine's executor. On a failure
// after the time-out check the host sends one REJECT (when it can) before
// it returns the error.
boost::asio::awaitable<Result<HostHandshakeOutcome, HostHandshakeError>> run_host_handshake(
    HandshakeChannel& channel, HostHandshakeContext context, boost::asio::any_io_executor blocking);

}  // namespace crossprobe
