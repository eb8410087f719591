/*
 * Runs the controller's half of the session handshake as one coroutine raced against a deadline,
 * and turns each way it can end into an error with a debug form and a Chinese message. A checked
 * context is built first; the run then sends HELLO and PROVE back to back and waits for a single
 * answer. PROVE's signed transcript is kept for the whole run, because the transcript the host
 * must sign is built on top of it. The authorization key is derived only after that signature
 * verifies. The steps fill an optional result owned by the outer coroutine, which reads it after
 * the race.
 */
#include "remote_control/controller_handshake/controller_handshake.hpp"

#include "identity/device_signature.hpp"
#include "protocol/base64url.hpp"
#include "protocol/log.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace crossprobe {

namespace {

struct Variant {
  std::string_view name;
  std::string_view message;
};

// Indexed by the numeric value of the error code, so the entries must stay in the enum's order:
// Timeout is enumerator 9 and its row is at index 9. A new code needs its row at the same position
// and the array size raised with it; swapped rows still compile and give the wrong text.
constexpr std::array<Variant, 30> kVariants{{
    {"InvalidSessionId", "握手会话 ID 无效"},
    {"InvalidControllerFingerprint", "Controller 设备指纹无效"},
    {"InvalidHostFingerprint", "Host 设备指纹无效"},
    {"ControllerNonceTooShort", "Controller nonce 不得少于 {} 字节"},
    {"SecretTooShort", "一次性秘密不得少于 {} 字节"},
    {"ViewCapabilityRequired", "握手请求必须包含 view_screen 能力"},
    {"ControllerIdentityMismatch", "Controller 设备身份与签名密钥不匹配"},
    {"HandshakeSignature", "握手 transcript 构造、签名或身份校验失败: {}"},
    {"InvalidTimeout", "握手超时时间必须大于零"},
    {"Timeout", "握手执行超时，未收到被控端响应；请确认被控端保持在线并检查双方网络"},
    {"ChannelUnavailable", "控制 DataChannel 不可用"},
    {"SerializationFailed", "握手消息序列化失败"},
    {"EmptyPayload", "握手消息为空"},
    {"PayloadTooLarge", "握手消息超过 {} 字节: {}"},
    {"InvalidPayload", "握手消息格式无效"},
    {"UnexpectedMessage", "Controller 等待 CHALLENGE 时收到错误的消息类型"},
    {"RemoteOneTimePasswordRejected", "访问密码错误；若使用一次性密码，它可能已过期或已使用"},
    {"RemoteProtocolMismatch", "远端程序版本不兼容，请更新两台电脑到同一版本"},
    {"RemoteAuthenticationUnavailable", "远端暂时无法验证访问密码"},
    {"RemoteAuthenticationRejected", "远端拒绝了握手认证"},
    {"RemoteApprovalRejected", "被控端拒绝了连接申请或未在规定时间内确认"},
    {"RemoteApprovalUnavailable", "被控端当前无法显示连接确认"},
    {"WrongSession", "CHALLENGE 属于其他会话"},
    {"InvalidChallengeSequence", "CHALLENGE 序号无效"},
    {"UnexpectedHost", "CHALLENGE Host 指纹与票据不匹配"},
    {"InvalidHostNonce", "CHALLENGE Host nonce 无效"},
    {"MissingChallengeSignature", "CHALLENGE 设备签名缺失或无效"},
    {"InvalidChallengeSignature", "CHALLENGE 设备签名验证失败"},
    {"KeyDerivationFailed", "会话授权密钥派生失败"},
    {"DeviceSignature", "设备签名密钥无效: {}"},
}};

// The index is not range-checked; it relies on there being a row for each enumerator.
const Variant& variant_of(ControllerHandshakeError::Code c) { return kVariants[static_cast<std::size_t>(c)]; }

}  // namespace

std::string ControllerHandshakeError::debug() const {
  switch (code) {
    case ControllerNonceTooShort:
    case SecretTooShort: return DebugStruct(variant_of(code).name).number("minimum", minimum).str();
    case PayloadTooLarge: return DebugStruct("PayloadTooLarge").number("actual", actual).number("max", max).str();
    case HandshakeSignature: return DebugTuple("HandshakeSignature").field(proof_error.debug()).str();
    case DeviceSignature: return DebugTuple("DeviceSignature").field(signature_error.debug()).str();
    default: return std::string(variant_of(code).name);
  }
}

std::string ControllerHandshakeError::display() const {
  const std::string_view message = variant_of(code).message;
  switch (code) {
    case ControllerNonceTooShort:
    case SecretTooShort: return fill_message(message, std::to_string(minimum));
    case PayloadTooLarge:
      // The text names the limit before the actual size, so max is filled in by the inner call and
      // actual by the outer one.
      return fill_message(fill_message(message, std::to_string(max)), std::to_string(actual));
    case HandshakeSignature: return fill_message(message, proof_error.display());
    case DeviceSignature: return fill_message(message, signature_error.display());
    default: return std::string(message);
  }
}

// The pointer refers to a member of this error, so it is valid only while this object lives. Codes
// that wrap no inner error return null.
const Error* ControllerHandshakeError::source() const {
  if (code == HandshakeSignature) return &proof_error;
  if (code == DeviceSignature) return &signature_error;
  return nullptr;
}

ControllerHandshakeError controller_error_for_reject(std::string_view reason) {
  if (reason == reject_reason::kInvalidOneTimePassword) return ControllerHandshakeError::RemoteOneTimePasswordRejected;
  if (reason == reject_reason::kProtocolVersionMismatch) return ControllerHandshakeError::RemoteProtocolMismatch;
  if (reason == reject_reason::kAuthenticationUnavailable) {
    return ControllerHandshakeError::RemoteAuthenticationUnavailable;
  }
  if (reason == reject_reason::kHostRejected) return ControllerHandshakeError::RemoteApprovalRejected;
  if (reason == reject_reason::kApprovalUnavailable) return ControllerHandshakeError::RemoteApprovalUnavailable;
  // A reason that equals none of the constants, including one this build does not know, still ends
  // the handshake, as a general authentication refusal.
  return ControllerHandshakeError::RemoteAuthenticationRejected;
}

// The checks run in order and the first failure is the one reported. The fields are taken by value
// and moved into the context only once all checks have passed.
Result<ControllerHandshakeContext, ControllerHandshakeError> controller_handshake_context_new(
    ControllerHandshakeContextFields f) {
  using E = ControllerHandshakeError;
  if (is_invalid_identifier(f.session_id)) return E::InvalidSessionId;
  if (is_invalid_identifier(f.controller_fingerprint)) return E::InvalidControllerFingerprint;
  if (is_invalid_identifier(f.host_fingerprint)) return E::InvalidHostFingerprint;
  // Ties the claimed device id to the key that will sign PROVE, so a mismatch shows up here,
  // before anything is sent.
  if (f.identity.fingerprint() != f.controller_fingerprint) return E::ControllerIdentityMismatch;
  // Exactly kMinNonceBytes is accepted; one byte less is refused, and the error carries the
  // minimum for its message.
  if (f.controller_nonce.size() < kMinNonceBytes) return E::too_short(E::ControllerNonceTooShort, kMinNonceBytes);
  if (f.secret.size() < kMinSecretBytes) return E::too_short(E::SecretTooShort, kMinSecretBytes);
  if (std::find(f.capabilities.begin(), f.capabilities.end(), RemoteCapability::ViewScreen) == f.capabilities.end()) {
    return E::ViewCapabilityRequired;
  }
  return ControllerHandshakeContext(std::move(f));
}

namespace {

using E = ControllerHandshakeError;
using ControllerResult = Result<ControllerHandshakeOutcome, ControllerHandshakeError>;
using Msg = SessionHandshakeMessage;

// Holds references only; the channel, the context and the host key must all outlive the run.
class ControllerRun {
 public:
  ControllerRun(HandshakeChannel& channel, ControllerHandshakeContext& context, const DevicePublicKey& host_key)
      : channel_(channel), ctx_(context.fields()), host_key_(host_key) {}

  // Hands its result over through `out`, which stays empty until the steps end, so the caller can
  // tell an unfinished run from a failed one.
  boost::asio::awaitable<void> run(std::optional<ControllerResult>& out) {
    try {
      out = co_await steps();
    } catch (...) {
      // Only reached when the steps are abandoned or the channel itself throws.
      out = ControllerResult(E::ChannelUnavailable);
    }
  }

 private:
  // Serializes, checks the size and sends one frame.
  boost::asio::awaitable<std::optional<E>> send_frame(const Msg& message) {
    SecretBytes bytes = session_message_to_vec(message);
    // Checked before sending, so an empty or oversized frame never reaches the channel.
    switch (check_frame_size(bytes.size())) {
      case FrameSize::Empty: co_return E(E::EmptyPayload);
      case FrameSize::TooLarge: co_return E::payload_too_large(bytes.size(), kMaxHandshakeFrameBytes);
      case FrameSize::Ok: break;
    }
    if (!co_await channel_.send(bytes.span())) co_return E(E::ChannelUnavailable);
    co_return std::nullopt;
  }

  boost::asio::awaitable<ControllerResult> steps() {
    // HELLO
    {
      Msg::Hello hello;
      hello.protocol_version = kProtocolVersion;
      hello.session_id = ctx_.session_id;
      hello.seq = 1;
      hello.nonce = base64url::encode_secret(ctx_.controller_nonce.span());
      hello.device_fingerprint = ctx_.controller_fingerprint;
      // A value here means failure: send_frame returns the error, or nothing when the frame went
      // out.
      if (auto e = co_await send_frame(Msg(std::move(hello)))) co_return *e;
    }
    log::info("Controller 握手阶段: HELLO 已发送");

    // PROVE, right after HELLO
    const std::string key_text = encode_identity_public_key(ctx_.identity);
    const bool manual = ctx_.authentication == HandshakeAuthentication::ManualApproval;
    // The signed input uses the same context values that are copied into the PROVE message below;
    // a field changed in one place must be changed in the other, or the signature no longer covers
    // what is sent.
    auto prove_input =
        prepare_prove_transcript(ctx_.session_id, ctx_.controller_nonce.span(), ctx_.secret.span(), manual,
                                 ctx_.mode, ctx_.capabilities, key_text, ctx_.controller_fingerprint,
                                 ctx_.host_fingerprint);
    if (!prove_input) co_return E::handshake_signature(prove_input.error());
    if (auto ok = check_transcript_identity(ctx_.identity, prove_input->controller_public_key(),
                                            prove_input->controller_fingerprint());
        !ok) {
      co_return E::handshake_signature(ok.error());
    }
    // Only a starting value, so the result can outlive the block below; the signing call
    // overwrites it. The block releases the transcript before PROVE is sent.
    Result<std::string, DeviceSignatureError> signature = DeviceSignatureError::InvalidSignature;
    {
      SecretBytes transcript = build_prove_transcript(*prove_input);
      signature = sign_device_payload(ctx_.identity, DeviceSignaturePurpose::Proof, transcript.span());
    }
    if (!signature) co_return E::handshake_signature(HandshakeProofError::device_signature(signature.error()));
    {
      Msg::Prove prove;
      prove.session_id = ctx_.session_id;
      prove.seq = kProveSequence;
      prove.one_time_secret = base64url::encode_secret(ctx_.secret.span());
      prove.authentication = ctx_.authentication;
      prove.requested_mode = ctx_.mode;
      prove.requested_capabilities = ctx_.capabilities;
      prove.controller_public_key = key_text;
      prove.controller_fingerprint = ctx_.controller_fingerprint;
      prove.signature = std::move(*signature);
      Msg message(std::move(prove));
      auto sent = co_await send_frame(message);
      // The frame (and its secret text) is wiped as it goes, sent or not.
      message = Msg(Msg::Hello{});
      if (sent) co_return *sent;
    }
    log::info("Controller 握手阶段: PROVE 已发送");

    // The host's one answer
    ReceivedFrame frame = co_await receive_handshake_frame(channel_);
    switch (frame.status) {
      case ReceivedFrame::Status::Frame: break;
      case ReceivedFrame::Status::ChannelUnavailable: co_return E::ChannelUnavailable;
      case ReceivedFrame::Status::Empty: co_return E::EmptyPayload;
      case ReceivedFrame::Status::TooLarge: co_return E::payload_too_large(frame.actual, kMaxHandshakeFrameBytes);
    }
    auto answer = session_message_from_slice(frame.bytes.span());
    // Dropped before the parse result is looked at, so the raw frame goes on the failure path too.
    frame.bytes.clear();
    if (!answer) co_return E::InvalidPayload;
    log::info("Controller 握手阶段: 已收到 Host 响应");

    // A REJECT must name this session and carry sequence 1 before its reason is read; otherwise
    // the mismatch is reported instead of the reason.
    if (const auto* reject = answer->get_if<Msg::Reject>()) {
      if (reject->session_id != ctx_.session_id) co_return E::WrongSession;
      if (reject->seq != 1) co_return E::InvalidChallengeSequence;
      co_return controller_error_for_reject(reject->reason_code);
    }
    const auto* challenge = answer->get_if<Msg::Challenge>();
    if (challenge == nullptr) co_return E::UnexpectedMessage;

    if (challenge->session_id != ctx_.session_id) co_return E::WrongSession;
    if (challenge->seq != 1) co_return E::InvalidChallengeSequence;
    if (challenge->host_fingerprint != ctx_.host_fingerprint) co_return E::UnexpectedHost;
    // Looks only at the form of the signature text; the cryptographic check comes further down,
    // once the transcript can be built.
    if (!is_plausible_signature_text(challenge->signature)) co_return E::MissingChallengeSignature;
    std::optional<SecretBytes> host_nonce = base64url::decode_canonical(challenge->host_nonce.view());
    // Text that does not decode and a nonce that is too short give the same error.
    if (!host_nonce || host_nonce->size() < kMinNonceBytes) co_return E::InvalidHostNonce;
    // Builds on the PROVE input, which ties the host's signature to this exchange. The literal 1
    // is the sequence number already checked above.
    auto challenge_input = prepare_challenge_transcript(*prove_input, 1, host_nonce->span(),
                                                        challenge->host_public_key, challenge->host_fingerprint);
    if (!challenge_input) co_return E::handshake_signature(challenge_input.error());
    // The key and fingerprint in the CHALLENGE must match the expected host key. The signature is
    // then verified with that expected key, not with one taken from the message, and either
    // failure gives the same error.
    if (!check_identity_matches(host_key_, challenge_input->host_public_key(), challenge_input->host_fingerprint())) {
      co_return E::InvalidChallengeSignature;
    }
    {
      SecretBytes transcript = build_challenge_transcript(*challenge_input);
      if (!verify_device_signature(host_key_, DeviceSignaturePurpose::Challenge, transcript.span(),
                                   challenge->signature)) {
        co_return E::InvalidChallengeSignature;
      }
    }

    // Mixes the secret, both nonces and the session id, so a fresh nonce from either side gives a
    // different key even when the secret is reused.
    auto key = derive_authorization_key(ctx_.secret.span(), ctx_.controller_nonce.span(), host_nonce->span(),
                                        ctx_.session_id);
    if (!key) co_return E::KeyDerivationFailed;
    log::info("Controller 握手阶段: 认证完成");
    ControllerHandshakeOutcome outcome;
    outcome.authorization_key = std::move(*key);
    co_return outcome;
  }

  HandshakeChannel& channel_;
  ControllerHandshakeContextFields& ctx_;
  const DevicePublicKey& host_key_;
};

}  // namespace

boost::asio::awaitable<ControllerResult> run_controller_handshake(HandshakeChannel& channel,
                                                                  ControllerHandshakeContext context,
                                                                  DevicePublicKey expected_host_key) {
  // Zero and negative timeouts are refused before any frame is sent.
  if (context.fields().timeout <= HandshakeDuration::zero()) co_return E::InvalidTimeout;
  // Declared before the run that writes into it; both live in this coroutine's frame, as do the
  // context and host key the run refers to.
  std::optional<ControllerResult> result;
  ControllerRun run(channel, context, expected_host_key);
  bool finished = false;
  try {
    finished = co_await run_before_deadline(run.run(result), context.fields().timeout);
  } catch (...) {
    // Exceptions from the steps are already handled inside run(), so this catches what the
    // deadline wait itself throws.
    co_return E::ChannelUnavailable;
  }
  // A run that finished without leaving a result is also reported as a timeout.
  if (!finished || !result) co_return E::Timeout;
  co_return std::move(*result);
}

}  // namespace crossprobe
