// What the two handshake signatures cover: the PROVE transcript (signed by
// the controller) and the CHALLENGE transcript (signed by the host, bound to
// the PROVE transcript by its digest), and the session authorization key
// that both sides derive afterwards.
#pragma once

#include "identity/device_identity.hpp"
#include "identity/device_signature_error.hpp"
#include "identity/length_prefixed.hpp"
#include "protocol/error.hpp"
#include "protocol/secret.hpp"
#include "protocol/vocabulary.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace crossprobe {

inline constexpr std::string_view kProveTranscriptLabel = "morvane.remote-control/prove-transcript/v1";
inline constexpr std::string_view kChallengeTranscriptLabel =
    "morvane.remote-control/challenge-transcript/v1";
inline constexpr std::string_view kAuthorizationKeyLabel = "morvane.remote-control/authorization-key/v1";
inline constexpr std::string_view kManualApprovalMarker = "manual-approval/v1";

inline constexpr std::size_t kMinNonceBytes = 16;
inline constexpr std::size_t kMaxNonceBytes = 256;
inline constexpr std::size_t kMinSecretBytes = 16;
inline constexpr std::size_t kMaxSecretBytes = 1024;
inline constexpr std::size_t kMaxRequestedCapabilities = 16;
inline constexpr std::size_t kAuthorizationKeyBytes = 32;
inline constexpr std::uint64_t kProveSequence = 2;

class HandshakeProofError final : public ErrorKind<HandshakeProofError> {
 public:
  enum class Code : std::uint8_t {
    InvalidSessionId,
    InvalidSequence,
    InvalidControllerNonce,
    InvalidHostNonce,
    InvalidSecret,
    ViewCapabilityRequired,
    TooManyCapabilities,
    InvalidHostFingerprint,
    KeyIdentityMismatch,
    DigestFailed,
    DeviceSignature,
  };
  using enum Code;

  HandshakeProofError() = default;
  HandshakeProofError(Code c) : code(c) {}  // NOLINT
  static HandshakeProofError device_signature(DeviceSignatureError inner) {
    HandshakeProofError e(DeviceSignature);
    e.signature_error = inner;
    return e;
  }

  Code code{};
  DeviceSignatureError signature_error;  // DeviceSignature only

  std::string debug() const override;
  std::string display() const override;
  const Error* source() const override { return code == DeviceSignature ? &signature_error : nullptr; }
  bool operator==(const HandshakeProofError& o) const { return code == o.code && signature_error == o.signature_error; }
};

// Internal to the key derivation; both handshake sides replace it by their
// own KeyDerivationFailed, so its display form is only its name.
class AuthorizationKeyError final : public ErrorKind<AuthorizationKeyError> {
 public:
  enum class Code : std::uint8_t {
    SecretTooShort,
    ControllerNonceTooShort,
    HostNonceTooShort,
    InvalidSessionId,
    ExpandFailed,
  };
  using enum Code;
  AuthorizationKeyError() = default;
  AuthorizationKeyError(Code c) : code(c) {}  // NOLINT
  Code code{};
  std::size_t minimum = 0;  // the three TooShort variants
  std::string debug() const override;
  std::string display() const override { return debug(); }
  bool operator==(const AuthorizationKeyError& o) const { return code == o.code && minimum == o.minimum; }
};

// The validated inputs of the PROVE transcript. It refers to the caller's
// values and copies none, so they must outlive it.
class ProveTranscriptInput {
 public:
  std::string_view session_id() const { return session_id_; }
  std::span<const std::uint8_t> controller_nonce() const { return controller_nonce_; }
  std::span<const std::uint8_t> secret() const { return secret_; }
  bool manual() const { return manual_; }
  SessionMode mode() const { return mode_; }
  std::span<const RemoteCapability> capabilities() const { return capabilities_; }
  std::string_view controller_public_key() const { return controller_public_key_; }
  std::string_view controller_fingerprint() const { return controller_fingerprint_; }
  std::string_view host_fingerprint() const { return host_fingerprint_; }
  std::uint64_t seq() const { return kProveSequence; }

 private:
  friend Result<ProveTranscriptInput, HandshakeProofError> prepare_prove_transcript(
      std::string_view, std::span<const std::uint8_t>, std::span<const std::uint8_t>, bool, SessionMode,
      std::span<const RemoteCapability>, std::string_view, std::string_view, std::string_view);
  ProveTranscriptInput() = default;

  std::string_view session_id_;
  std::span<const std::uint8_t> controller_nonce_;
  std::span<const std::uint8_t> secret_;
  bool manual_ = false;
  SessionMode mode_ = SessionMode::View;
  std::span<const RemoteCapability> capabilities_;
  std::string_view controller_public_key_;
  std::string_view controller_fingerprint_;
  std::string_view host_fingerprint_;
};

// The validated inputs of the CHALLENGE transcript: it refers to the
// caller's texts and nonce and holds the digest of the PROVE transcript.
class ChallengeTranscriptInput {
 public:
  ChallengeTranscriptInput(const ChallengeTranscriptInput&) = default;
  ChallengeTranscriptInput& operator=(const ChallengeTranscriptInput&) = default;
  ~ChallengeTranscriptInput();

  std::span<const std::uint8_t> host_nonce() const { return host_nonce_; }
  std::string_view host_public_key() const { return host_public_key_; }
  std::string_view host_fingerprint() const { return host_fingerprint_; }
  std::span<const std::uint8_t, 32> prove_digest() const { return prove_digest_; }
  std::uint64_t seq() const { return seq_; }

 private:
  friend Result<ChallengeTranscriptInput, HandshakeProofError> prepare_challenge_transcript(
      const ProveTranscriptInput&, std::uint64_t, std::span<const std::uint8_t>, std::string_view,
      std::string_view);
  ChallengeTranscriptInput() = default;

  std::span<const std::uint8_t> host_nonce_;
  std::string_view host_public_key_;
  std::string_view host_fingerprint_;
  std::array<std::uint8_t, 32> prove_digest_{};
  std::uint64_t seq_ = 0;
};

Result<ProveTranscriptInput, HandshakeProofError> prepare_prove_transcript(
    std::string_view session_id, std::span<const std::uint8_t> controller_nonce,
    std::span<const std::uint8_t> secret, bool manual, SessionMode mode,
    std::span<const RemoteCapability> capabilities, std::string_view controller_public_key,
    std::string_view controller_fingerprint, std::string_view host_fingerprint);

// The transcripts hold the secret (or its digest), so they are wiped.
SecretBytes build_prove_transcript(const ProveTranscriptInput& input);

Result<ChallengeTranscriptInput, HandshakeProofError> prepare_challenge_transcript(
    const ProveTranscriptInput& prove, std::uint64_t seq, std::span<const std::uint8_t> host_nonce,
    std::string_view host_public_key, std::string_view host_fingerprint);

SecretBytes build_challenge_transcript(const ChallengeTranscriptInput& input);

// HKDF-SHA256 of the secret, salted with the session id and both nonces.
Result<SecretBytes, AuthorizationKeyError> derive_authorization_key(std::span<const std::uint8_t> secret,
                                                                    std::span<const std::uint8_t> controller_nonce,
                                                                    std::span<const std::uint8_t> host_nonce,
                                                                    std::string_view session_id);

// Our own identity must be the one the transcript names.
Result<void, HandshakeProofError> check_transcript_identity(const DeviceIdentity& identity,
                                                            std::string_view public_key_text,
                                                            std::string_view fingerprint);

// A peer's parsed key must be the one the transcript names.
Result<void, HandshakeProofError> check_identity_matches(const DevicePublicKey& key,
                                                         std::string_view public_key_text,
                                                         std::string_view fingerprint);

// The key text must parse and be the key of the fingerprint.
Result<void, HandshakeProofError> check_key_fingerprint(std::string_view public_key_text,
                                                        std::string_view fingerprint);

// 16 to 256 bytes, else the caller's error.
Result<void, HandshakeProofError> check_nonce_length(std::size_t length, HandshakeProofError error);

}  // namespace crossprobe
