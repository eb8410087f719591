/*
 * Validates handshake values, serializes them into the byte strings that get signed, and derives
 * the session key from the same material. A prepare function checks its arguments and returns an
 * input object, and the matching build function turns that object into bytes. The challenge input
 * is made from a prove input, whose transcript is rebuilt and hashed on the way, so the values
 * behind the prove input must still be intact then. Field order, prefixes and labels form the
 * signed format: the signer and the verifier must produce identical bytes.
 */
#include "remote_control/handshake/transcript.hpp"

#include "protocol/base64url.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

namespace crossprobe {

std::string HandshakeProofError::debug() const {
  switch (code) {
    case InvalidSessionId: return "InvalidSessionId";
    case InvalidSequence: return "InvalidSequence";
    case InvalidControllerNonce: return "InvalidControllerNonce";
    case InvalidHostNonce: return "InvalidHostNonce";
    case InvalidSecret: return "InvalidSecret";
    case ViewCapabilityRequired: return "ViewCapabilityRequired";
    case TooManyCapabilities: return "TooManyCapabilities";
    case InvalidHostFingerprint: return "InvalidHostFingerprint";
    case KeyIdentityMismatch: return "KeyIdentityMismatch";
    case DigestFailed: return "DigestFailed";
    case DeviceSignature: return DebugTuple("DeviceSignature").field(signature_error.debug()).str();
  }
  // Reached for a value outside the enumerators above, so that such a code still yields a string.
  return "DigestFailed";
}

std::string HandshakeProofError::display() const {
  switch (code) {
    case InvalidSessionId: return "握手会话 ID 无效";
    case InvalidSequence: return "握手序号必须大于零";
    case InvalidControllerNonce: return "Controller nonce 长度无效";
    case InvalidHostNonce: return "Host nonce 长度无效";
    case InvalidSecret: return "一次性秘密长度无效";
    case ViewCapabilityRequired: return "握手请求必须包含 view_screen 能力";
    case TooManyCapabilities: return "请求能力数量超过上限";
    case InvalidHostFingerprint: return "Host 设备指纹无效";
    case KeyIdentityMismatch: return "签名密钥与 transcript 公开身份不匹配";
    case DigestFailed: return "PROVE transcript 摘要失败";
    case DeviceSignature: return fill_message("设备签名失败: {}", signature_error.display());
  }
  return "PROVE transcript 摘要失败";
}

std::string AuthorizationKeyError::debug() const {
  switch (code) {
    case SecretTooShort: return DebugStruct("SecretTooShort").number("minimum", minimum).str();
    case ControllerNonceTooShort:
      return DebugStruct("ControllerNonceTooShort").number("minimum", minimum).str();
    case HostNonceTooShort: return DebugStruct("HostNonceTooShort").number("minimum", minimum).str();
    case InvalidSessionId: return "InvalidSessionId";
    case ExpandFailed: return "ExpandFailed";
  }
  return "ExpandFailed";
}

namespace {

// The version is two fixed bytes, high byte first, and goes in without a length prefix because its
// width does not vary.
void append_version(SecretBytes& out) {
  out.push_back(0x00);
  out.push_back(0x01);
}

// One minimum is reported for the secret and for both nonces. That is accurate while
// kMinSecretBytes equals kMinNonceBytes; both are 16 now, so a change to one has to be carried
// through here.
AuthorizationKeyError too_short(AuthorizationKeyError::Code code) {
  AuthorizationKeyError e(code);
  e.minimum = kMinSecretBytes;
  return e;
}

bool nonce_length_ok(std::size_t n) { return n >= kMinNonceBytes && n <= kMaxNonceBytes; }

}  // namespace

// The digest is derived from the one-time secret, so it is wiped as well. It is stored by value
// and a move falls back to the copy constructor, which means that each copy holds its own bytes
// and wipes them itself.
ChallengeTranscriptInput::~ChallengeTranscriptInput() {
  sodium_memzero(prove_digest_.data(), prove_digest_.size());
}

// The caller passes the error to report, so one range check serves the controller's nonce and the
// host's. Both ends are inclusive: 16 and 256 pass, 15 and 257 do not.
Result<void, HandshakeProofError> check_nonce_length(std::size_t length, HandshakeProofError error) {
  if (!nonce_length_ok(length)) return error;
  return {};
}

// Compares the given fingerprint with the one that parsing yields for the key. A key that does not
// parse and a fingerprint that differs both come back wrapped as DeviceSignature, with the inner
// error kept.
Result<void, HandshakeProofError> check_key_fingerprint(std::string_view public_key_text,
                                                        std::string_view fingerprint) {
  auto key = parse_device_public_key(public_key_text);
  if (!key) return HandshakeProofError::device_signature(key.error());
  if (auto eq = check_fingerprint_equal(key->fingerprint, fingerprint); !eq) {
    return HandshakeProofError::device_signature(eq.error());
  }
  return {};
}

// The checks run in a fixed order and the first failure is returned, so the order decides which
// error a caller sees when several values are bad. Parsing the public key comes last, after the
// plain length and membership tests.
Result<ProveTranscriptInput, HandshakeProofError> prepare_prove_transcript(
    std::string_view session_id, std::span<const std::uint8_t> controller_nonce,
    std::span<const std::uint8_t> secret, bool manual, SessionMode mode,
    std::span<const RemoteCapability> capabilities, std::string_view controller_public_key,
    std::string_view controller_fingerprint, std::string_view host_fingerprint) {
  if (is_invalid_identifier(session_id)) return HandshakeProofError::InvalidSessionId;
  if (is_invalid_identifier(host_fingerprint)) return HandshakeProofError::InvalidHostFingerprint;
  if (auto ok = check_nonce_length(controller_nonce.size(), HandshakeProofError::InvalidControllerNonce); !ok) {
    return ok.error();
  }
  if (secret.size() < kMinSecretBytes || secret.size() > kMaxSecretBytes) {
    return HandshakeProofError::InvalidSecret;
  }
  // The limit counts list entries, repeats included: 17 entries of ViewScreen are refused although
  // they form a set of one.
  if (capabilities.size() > kMaxRequestedCapabilities) return HandshakeProofError::TooManyCapabilities;
  if (std::find(capabilities.begin(), capabilities.end(), RemoteCapability::ViewScreen) == capabilities.end()) {
    return HandshakeProofError::ViewCapabilityRequired;
  }
  if (auto ok = check_key_fingerprint(controller_public_key, controller_fingerprint); !ok) return ok.error();

  ProveTranscriptInput in;
  in.session_id_ = session_id;
  in.controller_nonce_ = controller_nonce;
  in.secret_ = secret;
  in.manual_ = manual;
  in.mode_ = mode;
  in.capabilities_ = capabilities;
  in.controller_public_key_ = controller_public_key;
  in.controller_fingerprint_ = controller_fingerprint;
  in.host_fingerprint_ = host_fingerprint;
  return in;
}

SecretBytes build_prove_transcript(const ProveTranscriptInput& in) {
  // The capabilities count as a set: order and repeats do not change the bytes.
  std::vector<std::uint8_t> caps;
  caps.reserve(in.capabilities().size());
  // A capability becomes one byte, its enumerator value plus one. Values 2, 0, 2 give 3, 1, 3,
  // then 1, 3, 3 after sorting and 1, 3 after the repeats are removed. std::unique drops adjacent
  // repeats, so the sort has to come first. Renumbering the enumerators would change the signed
  // bytes.
  for (RemoteCapability c : in.capabilities()) caps.push_back(static_cast<std::uint8_t>(c) + 1);
  std::sort(caps.begin(), caps.end());
  caps.erase(std::unique(caps.begin(), caps.end()), caps.end());

  SecretBytes out;
  out.reserve(8 * 9 + kProveTranscriptLabel.size() + 2 + in.session_id().size() + in.controller_nonce().size() +
              in.secret().size() + kManualApprovalMarker.size() + 1 + caps.size() +
              in.controller_public_key().size() + in.controller_fingerprint().size() +
              in.host_fingerprint().size());
  // Length prefixes keep neighbouring fields apart: without them the pair "ab", "c" would give the
  // same bytes as "a", "bc".
  append_length_prefixed(out, kProveTranscriptLabel);
  append_version(out);
  append_length_prefixed(out, in.session_id());
  append_be64(out, in.seq());
  append_length_prefixed(out, in.controller_nonce());
  append_length_prefixed(out, in.secret());
  // Manual approval inserts an extra field, so the same values signed for the other kind of
  // authentication give a different transcript. Without the flag nothing is written here, not even
  // an empty field.
  if (in.manual()) append_length_prefixed(out, kManualApprovalMarker);
  out.push_back(static_cast<std::uint8_t>(in.mode()) + 1);
  append_length_prefixed(out, std::span<const std::uint8_t>(caps));
  append_length_prefixed(out, in.controller_public_key());
  append_length_prefixed(out, in.controller_fingerprint());
  append_length_prefixed(out, in.host_fingerprint());
  return out;
}

Result<ChallengeTranscriptInput, HandshakeProofError> prepare_challenge_transcript(
    const ProveTranscriptInput& prove, std::uint64_t seq, std::span<const std::uint8_t> host_nonce,
    std::string_view host_public_key, std::string_view host_fingerprint) {
  // Zero is refused as a sequence number; other values are accepted and end up in the signed
  // bytes.
  if (seq == 0) return HandshakeProofError::InvalidSequence;
  if (auto ok = check_nonce_length(host_nonce.size(), HandshakeProofError::InvalidHostNonce); !ok) {
    return ok.error();
  }
  if (auto ok = check_key_fingerprint(host_public_key, host_fingerprint); !ok) return ok.error();

  ChallengeTranscriptInput in;
  {
    // The inner block ends the life of the full transcript, which contains the secret, as soon as
    // its 32-byte digest is taken.
    SecretBytes transcript = build_prove_transcript(prove);
    if (crypto_hash_sha256(in.prove_digest_.data(), transcript.data(), transcript.size()) != 0) {
      return HandshakeProofError::DigestFailed;
    }
  }
  in.host_nonce_ = host_nonce;
  in.host_public_key_ = host_public_key;
  in.host_fingerprint_ = host_fingerprint;
  in.seq_ = seq;
  return in;
}

// The prove digest stands in for all the PROVE fields: a change in the controller's nonce, the
// secret or the capability set changes the digest, and with it the bytes the host signs.
SecretBytes build_challenge_transcript(const ChallengeTranscriptInput& in) {
  SecretBytes out;
  out.reserve(8 * 6 + kChallengeTranscriptLabel.size() + 2 + 32 + in.host_nonce().size() +
              in.host_public_key().size() + in.host_fingerprint().size());
  append_length_prefixed(out, kChallengeTranscriptLabel);
  append_version(out);
  append_length_prefixed(out, std::span<const std::uint8_t>(in.prove_digest()));
  append_be64(out, in.seq());
  append_length_prefixed(out, in.host_nonce());
  append_length_prefixed(out, in.host_public_key());
  append_length_prefixed(out, in.host_fingerprint());
  return out;
}

namespace {

// Fetched once; EVP_KDF objects may be shared between threads.
EVP_KDF* hkdf() {
  // A function-local static is initialized once even when several threads arrive together. A
  // failed fetch stays null for the life of the process, which is why the caller tests the pointer
  // on each derivation.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

// Runs the length checks, packs the public values into the salt, and lets OpenSSL derive the key
// from the secret. Just the lower bounds are tested here; the upper bounds are applied in
// prepare_prove_transcript and prepare_challenge_transcript.
Result<SecretBytes, AuthorizationKeyError> derive_authorization_key(std::span<const std::uint8_t> secret,
                                                                    std::span<const std::uint8_t> controller_nonce,
                                                                    std::span<const std::uint8_t> host_nonce,
                                                                    std::string_view session_id) {
  if (secret.size() < kMinSecretBytes) return too_short(AuthorizationKeyError::SecretTooShort);
  if (controller_nonce.size() < kMinNonceBytes) return too_short(AuthorizationKeyError::ControllerNonceTooShort);
  if (host_nonce.size() < kMinNonceBytes) return too_short(AuthorizationKeyError::HostNonceTooShort);
  // Trimming serves this test alone. The salt below takes the session id as given, so surrounding
  // spaces would change the key.
  if (trim_unicode_space(session_id).empty()) return AuthorizationKeyError::InvalidSessionId;

  SecretBytes salt;
  salt.reserve(8 * 4 + kAuthorizationKeyLabel.size() + 2 + session_id.size() + controller_nonce.size() +
               host_nonce.size());
  append_length_prefixed(salt, kAuthorizationKeyLabel);
  append_version(salt);
  append_length_prefixed(salt, session_id);
  append_length_prefixed(salt, controller_nonce);
  append_length_prefixed(salt, host_nonce);

  SecretBytes info;
  // The info value is the label and version appended directly, without the length prefix used in
  // the salt. Both sides must keep this difference to arrive at the same key.
  info.append(kAuthorizationKeyLabel);
  append_version(info);

  EVP_KDF* kdf = hkdf();
  if (kdf == nullptr) return AuthorizationKeyError::ExpandFailed;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return AuthorizationKeyError::ExpandFailed;
  // A writable array, because the parameter constructor takes a non-const char pointer. The size 0
  // passed with it tells OpenSSL to measure the string itself.
  char digest_name[] = "SHA256";
  // The entries point at the buffers and copy nothing, so digest_name, salt, info and the secret
  // must stay alive and unchanged until EVP_KDF_derive returns. With no mode entry, HKDF runs both
  // extract and expand.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes key(kAuthorizationKeyBytes);
  int rc = EVP_KDF_derive(ctx, key.data(), key.size(), params);
  // OpenSSL clears its copy of the secret when the context is freed.
  EVP_KDF_CTX_free(ctx);
  // The result is examined after the context is freed, so success and failure share one release.
  // OpenSSL reports success as 1.
  if (rc != 1) return AuthorizationKeyError::ExpandFailed;
  return key;
}

// Encodes the identity's key again and compares texts, so a different spelling of the same key
// would not match. Both mismatches give the same error.
Result<void, HandshakeProofError> check_transcript_identity(const DeviceIdentity& identity,
                                                            std::string_view public_key_text,
                                                            std::string_view fingerprint) {
  if (encode_identity_public_key(identity) != public_key_text) return HandshakeProofError::KeyIdentityMismatch;
  if (identity.fingerprint() != fingerprint) return HandshakeProofError::KeyIdentityMismatch;
  return {};
}

// Unlike the check of our own identity, a fingerprint mismatch here is reported as DeviceSignature
// with the inner error, while a differing key text gives KeyIdentityMismatch.
Result<void, HandshakeProofError> check_identity_matches(const DevicePublicKey& key,
                                                         std::string_view public_key_text,
                                                         std::string_view fingerprint) {
  if (base64url::encode(key.key) != public_key_text) return HandshakeProofError::KeyIdentityMismatch;
  if (auto eq = check_fingerprint_equal(key.fingerprint, fingerprint); !eq) {
    return HandshakeProofError::device_signature(eq.error());
  }
  return {};
}

}  // namespace crossprobe
