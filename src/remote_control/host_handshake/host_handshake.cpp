/*
 * Runs the host's side of the session handshake: it receives HELLO and PROVE, checks the
 * credential, derives the session key and answers with CHALLENGE. run_host_handshake puts a
 * HostRun under one deadline, and the steps hand back either an outcome or the first error met.
 * Once that run is over, an error is reduced to a coarse reason code and sent as one REJECT. The
 * secret verifier and the approval request run as separate tasks that own what they need, because
 * either may finish after the handshake has given up on it.
 */
#include "remote_control/host_handshake/host_handshake.hpp"

#include "identity/device_signature.hpp"
#include "protocol/base64url.hpp"
#include "protocol/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

namespace crossprobe {

namespace {

struct Variant {
  std::string_view name;
  std::string_view message;
};

// Rows are looked up by the numeric value of HostHandshakeError::Code, so they must follow the
// order of that enum. A row out of place gives wrong names and texts without any failure. The {}
// marks are filled in by display().
constexpr std::array<Variant, 34> kVariants{{
    {"InvalidSessionId", "握手会话 ID 无效"},
    {"InvalidControllerFingerprint", "Controller 设备指纹无效"},
    {"InvalidHostFingerprint", "Host 设备指纹无效"},
    {"HostIdentityMismatch", "Host 设备身份与签名密钥不匹配"},
    {"HostNonceInvalid", "Host nonce 长度无效"},
    {"SecretInvalid", "一次性秘密长度无效"},
    {"ViewCapabilityRequired", "握手请求必须包含 view_screen 能力"},
    {"InvalidTimeout", "握手超时时间必须大于零"},
    {"Timeout", "握手执行超时"},
    {"ChannelUnavailable", "控制 DataChannel 不可用"},
    {"SerializationFailed", "握手消息序列化失败"},
    {"EmptyPayload", "握手消息为空"},
    {"PayloadTooLarge", "握手消息超过 {} 字节: {}"},
    {"InvalidPayload", "握手消息格式无效"},
    {"ExpectedHello", "Host 等待 HELLO 时收到错误的消息类型"},
    {"InvalidProtocolVersion", "HELLO 协议版本无效"},
    {"WrongHelloSession", "HELLO 属于其他会话"},
    {"InvalidHelloSequence", "HELLO 序号无效"},
    {"UnexpectedHelloController", "HELLO Controller 指纹与票据不匹配"},
    {"InvalidControllerNonce", "HELLO Controller nonce 无效"},
    {"ExpectedProve", "Host 等待 PROVE 时收到错误的消息类型"},
    {"WrongProveSession", "PROVE 属于其他会话"},
    {"InvalidProveSequence", "PROVE 序号无效"},
    {"UnexpectedProveController", "PROVE Controller 指纹与 HELLO 或票据不匹配"},
    {"UnexpectedMode", "PROVE 请求模式与票据不匹配"},
    {"UnexpectedCapabilities", "PROVE 请求能力与票据不匹配"},
    {"InvalidOneTimeSecret", "PROVE 一次性秘密无效"},
    {"SecretVerifierUnavailable", "一次性秘密验证服务不可用"},
    {"ConnectionApprovalUnavailable", "被控端未配置连接确认"},
    {"ConnectionApprovalRejected", "连接申请被被控端拒绝或超时"},
    {"MissingProveSignature", "PROVE 设备签名缺失或无效"},
    {"HandshakeSignature", "握手 transcript 构造、签名或身份校验失败: {}"},
    {"KeyDerivationFailed", "会话授权密钥派生失败"},
    {"DeviceSignature", "设备签名密钥无效: {}"},
}};

// The index is not range-checked, so a code without a row would read past the table.
const Variant& variant_of(HostHandshakeError::Code c) { return kVariants[static_cast<std::size_t>(c)]; }

}  // namespace

std::string HostHandshakeError::debug() const {
  switch (code) {
    case PayloadTooLarge: return DebugStruct("PayloadTooLarge").number("actual", actual).number("max", max).str();
    case HandshakeSignature: return DebugTuple("HandshakeSignature").field(proof_error.debug()).str();
    case DeviceSignature: return DebugTuple("DeviceSignature").field(signature_error.debug()).str();
    default: return std::string(variant_of(code).name);
  }
}

std::string HostHandshakeError::display() const {
  const std::string_view message = variant_of(code).message;
  switch (code) {
    case PayloadTooLarge:
      // The inner call fills the first mark with the limit and the outer call fills the remaining
      // one with the real size. With max 10 and actual 12 the text names 10 first and 12 after the
      // colon.
      return fill_message(fill_message(message, std::to_string(max)), std::to_string(actual));
    case HandshakeSignature: return fill_message(message, proof_error.display());
    case DeviceSignature: return fill_message(message, signature_error.display());
    default: return std::string(message);
  }
}

// The returned pointer refers to a member of this error, so it is valid for as long as this object
// is.
const Error* HostHandshakeError::source() const {
  if (code == HandshakeSignature) return &proof_error;
  if (code == DeviceSignature) return &signature_error;
  return nullptr;
}

// Decides how much the controller learns. Five codes have a reason of their own and the rest,
// timeouts and signature failures among them, collapse into kAuthenticationFailed; the exact code
// stays in the host's result. A secret of the wrong length (SecretInvalid) also falls into the
// general reason, unlike one the verifier rejects.
std::string_view host_reject_reason(const HostHandshakeError& error) {
  switch (error.code) {
    case HostHandshakeError::InvalidOneTimeSecret: return reject_reason::kInvalidOneTimePassword;
    case HostHandshakeError::SecretVerifierUnavailable: return reject_reason::kAuthenticationUnavailable;
    case HostHandshakeError::ConnectionApprovalUnavailable: return reject_reason::kApprovalUnavailable;
    case HostHandshakeError::ConnectionApprovalRejected: return reject_reason::kHostRejected;
    case HostHandshakeError::InvalidProtocolVersion: return reject_reason::kProtocolVersionMismatch;
    default: return reject_reason::kAuthenticationFailed;
  }
}

// Checks the host's own settings before any message is exchanged. The timeout, the verifier and
// the approval handler are not examined here: the timeout is tested when the run starts, the other
// two when the credential step needs them.
Result<HostHandshakeContext, HostHandshakeError> host_handshake_context_new(HostHandshakeContextFields f) {
  if (is_invalid_identifier(f.session_id)) return HostHandshakeError::InvalidSessionId;
  if (is_invalid_identifier(f.controller_fingerprint)) return HostHandshakeError::InvalidControllerFingerprint;
  if (is_invalid_identifier(f.host_fingerprint)) return HostHandshakeError::InvalidHostFingerprint;
  // The signing identity has to own the fingerprint that the transcripts will name.
  if (f.identity.fingerprint() != f.host_fingerprint) return HostHandshakeError::HostIdentityMismatch;
  if (f.host_nonce.size() < kMinNonceBytes || f.host_nonce.size() > kMaxNonceBytes) {
    return HostHandshakeError::HostNonceInvalid;
  }
  if (std::find(f.allowed_capabilities.begin(), f.allowed_capabilities.end(), RemoteCapability::ViewScreen) ==
      f.allowed_capabilities.end()) {
    return HostHandshakeError::ViewCapabilityRequired;
  }
  return HostHandshakeContext(std::move(f));
}

namespace {

using HostResult = Result<HostHandshakeOutcome, HostHandshakeError>;
using Msg = SessionHandshakeMessage;

// One value handed over from another task or thread; the sender may finish
// after the receiver has given up.
template <class T>
using Handover = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

// Delivers the verifier's verdict, or none when the blocking task ends
// without one (it threw, or the pool dropped it unrun).
class VerdictSender {
 public:
  explicit VerdictSender(std::shared_ptr<Handover<SecretVerdict>> ch) : ch_(std::move(ch)) {}
  // Leaves the source with a null channel, so destroying a moved-from sender delivers nothing. The
  // task is moved on its way into the pool, and without this an empty verdict could arrive ahead
  // of the real one.
  VerdictSender(VerdictSender&& o) noexcept : ch_(std::move(o.ch_)) {}
  VerdictSender(const VerdictSender&) = delete;
  ~VerdictSender() { send(std::nullopt); }
  void send(std::optional<SecretVerdict> v) {
    if (!ch_) return;
    // try_send does not wait, so a pool thread is not held up by a receiver that has gone.
    // Resetting the pointer afterwards turns the destructor's send into a no-op once a verdict was
    // delivered.
    ch_->try_send(boost::system::error_code{}, v);
    ch_.reset();
  }

 private:
  std::shared_ptr<Handover<SecretVerdict>> ch_;
};

// The verifier gets its own copy of the secret, owned (and wiped) by the
// blocking task, so a handshake that stops waiting leaves nothing behind.
boost::asio::awaitable<std::optional<SecretVerdict>> verify_on_blocking_pool(
    std::shared_ptr<const SecretVerifier> verifier, std::span<const std::uint8_t> secret,
    boost::asio::any_io_executor blocking) {
  // Without a verifier the result is empty, which the caller reports as SecretVerifierUnavailable.
  if (!verifier) co_return std::nullopt;
  // Room for one value lets the verdict be stored before the receive below begins. The task and
  // this coroutine share ownership, so a late verdict still finds a live channel.
  auto ch = std::make_shared<Handover<SecretVerdict>>(co_await boost::asio::this_coro::executor, 1);
  // The span points into HostRun, which may be destroyed while the task is still queued or
  // running; the copy is therefore made here, before the post.
  boost::asio::post(blocking, [sender = VerdictSender(ch), verifier = std::move(verifier),
                               copy = SecretBytes(secret)]() mutable {
    std::optional<SecretVerdict> verdict;
    // An exception from the verifier leaves the verdict empty, so it counts as unavailable and not
    // as a wrong password.
    try {
      verdict = verifier->verify(copy.span());
    } catch (...) {
    }
    // The copy is cleared before the verdict goes out, so the handshake does not resume while this
    // task still holds the secret.
    copy.clear();
    sender.send(verdict);
  });
  // With as_tuple a cancelled wait comes back as an error code, and the function returns normally
  // with no verdict.
  auto [ec, verdict] = co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return verdict;
}

// The approval request runs as its own task beside the handshake: the
// handshake can then stop waiting at its deadline whatever the handler does,
// and tells the request so by a cancellation.
struct ApprovalWait {
  // Capacity one lets the answer be stored when nobody is receiving yet, or any more.
  explicit ApprovalWait(const boost::asio::any_io_executor& ex) : ch(ex, 1) {}
  Handover<ConnectionApprovalDecision> ch;
  // A cancellation_signal has no locking of its own, so connecting its slot and emitting it must
  // not overlap.
  boost::asio::cancellation_signal cancel;
};

// Starts the request on its own strand and waits for its answer through a channel. An empty return
// covers two cases, a request that threw and a wait that was cancelled; the caller treats both as
// a refusal.
boost::asio::awaitable<std::optional<ConnectionApprovalDecision>> ask_approval(
    std::shared_ptr<ConnectionApprovalHandler> handler, ConnectionApprovalRequest request) {
  // One strand for the request and its cancellation, so the two never race.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto wait = std::make_shared<ApprovalWait>(strand);
  auto asked = handler->request(std::move(request));
  // The completion handler captures both shared pointers, so the channel, the signal and the
  // approval handler live until the request has really ended, even after this coroutine has left.
  boost::asio::co_spawn(
      strand, std::move(asked),
      boost::asio::bind_cancellation_slot(
          wait->cancel.slot(), [wait, handler](std::exception_ptr e, ConnectionApprovalDecision d) {
            std::optional<ConnectionApprovalDecision> out;
            // On an exception the decision argument carries no answer, so an empty value is sent
            // in its place.
            if (!e) out = std::move(d);
            wait->ch.try_send(boost::system::error_code{}, std::move(out));
          }));
  auto [ec, decision] = co_await wait->ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  // The error code is set when the wait itself was cut short. A request that failed arrives
  // without an error code, as an empty decision.
  if (ec) {
    // Abandoned: the request hears of it and its answer is dropped.
    boost::asio::post(strand, [wait] { wait->cancel.emit(boost::asio::cancellation_type::terminal); });
    co_return std::nullopt;
  }
  co_return std::move(decision);
}

// Compares the two lists as sets, but a repeat in the request is refused: ViewScreen twice against
// an allowed ViewScreen gives one unique entry for two requested, hence false. Repeats in the
// allowed list do no harm.
bool capabilities_match(const std::vector<RemoteCapability>& requested,
                        const std::vector<RemoteCapability>& allowed) {
  std::vector<RemoteCapability> unique;
  for (RemoteCapability c : requested) {
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);
  }
  if (unique.size() < requested.size()) return false;
  auto contains = [](const std::vector<RemoteCapability>& list, RemoteCapability c) {
    return std::find(list.begin(), list.end(), c) != list.end();
  };
  for (RemoteCapability c : requested) {
    if (!contains(allowed, c)) return false;
  }
  // The second direction refuses a request for less than the ticket allows, so a match means
  // equality and not a subset.
  for (RemoteCapability c : allowed) {
    if (!contains(requested, c)) return false;
  }
  return true;
}

// Translates the outcome of a receive into the host's error; empty means that the frame can be
// parsed.
std::optional<HostHandshakeError> frame_error(const ReceivedFrame& frame) {
  switch (frame.status) {
    case ReceivedFrame::Status::Frame: return std::nullopt;
    case ReceivedFrame::Status::ChannelUnavailable: return HostHandshakeError::ChannelUnavailable;
    case ReceivedFrame::Status::Empty: return HostHandshakeError::EmptyPayload;
    case ReceivedFrame::Status::TooLarge:
      return HostHandshakeError::payload_too_large(frame.actual, kMaxHandshakeFrameBytes);
  }
  return HostHandshakeError::ChannelUnavailable;
}

// Steps 3 to 8: everything that runs under the deadline.
class HostRun {
 public:
  // Keeps references to the channel and to the context's fields, so both must outlive the run.
  // run_host_handshake holds the context in its own coroutine frame for that reason.
  HostRun(HandshakeChannel& channel, HostHandshakeContext& context, boost::asio::any_io_executor blocking)
      : channel_(channel), ctx_(context.fields()), blocking_(std::move(blocking)) {}

  // Exceptions are caught here because the deadline's || waits for the first branch that succeeds:
  // a throw that escaped would not end the race, and the failure would surface only when the timer
  // fired.
  boost::asio::awaitable<void> run(std::optional<HostResult>& out) {
    try {
      out = co_await steps();
    } catch (...) {
      // Only reached when the steps are abandoned or the channel itself throws.
      out = HostResult(HostHandshakeError::ChannelUnavailable);
    }
  }

 private:
  // Each failed check leaves with its error, and the first one decides the reason sent back. The
  // order matters: the approval prompt and the password check come after the PROVE signature has
  // been verified against the key of the expected controller, so neither is triggered by a peer
  // that cannot sign with it.
  boost::asio::awaitable<HostResult> steps() {
    // HELLO
    auto hello_frame = co_await receive_handshake_frame(channel_);
    if (auto e = frame_error(hello_frame)) co_return *e;
    auto hello_msg = session_message_from_slice(hello_frame.bytes.span());
    hello_frame.bytes.clear();
    if (!hello_msg) co_return HostHandshakeError::InvalidPayload;
    auto* hello = hello_msg->get_if<Msg::Hello>();
    if (hello == nullptr) co_return HostHandshakeError::ExpectedHello;
    log::info("Host 握手阶段: HELLO 已接收");
    // The version is compared ahead of the other fields, so a controller with another version gets
    // the specific mismatch reason even if more of its HELLO differs.
    if (hello->protocol_version != kProtocolVersion) co_return HostHandshakeError::InvalidProtocolVersion;
    if (hello->session_id != ctx_.session_id) co_return HostHandshakeError::WrongHelloSession;
    // The controller's messages are numbered 1 for HELLO and 2 for PROVE. The host's reply uses
    // its own count and starts at 1 again.
    if (hello->seq != 1) co_return HostHandshakeError::InvalidHelloSequence;
    if (hello->device_fingerprint != ctx_.controller_fingerprint) {
      co_return HostHandshakeError::UnexpectedHelloController;
    }
    // The limits apply to the decoded bytes, not to the text. These bytes later enter both the
    // transcript and the key's salt.
    std::optional<SecretBytes> nonce = base64url::decode_canonical(hello->nonce.view());
    if (!nonce || nonce->size() < kMinNonceBytes || nonce->size() > kMaxNonceBytes) {
      co_return HostHandshakeError::InvalidControllerNonce;
    }
    controller_nonce_ = std::move(*nonce);
    // Copied out because the next statement replaces the message; the hello pointer must not be
    // used after that.
    const std::string hello_fingerprint = hello->device_fingerprint;
    hello_msg = Msg(Msg::Hello{});  // the HELLO is done with; its nonce text goes now

    // PROVE
    auto prove_frame = co_await receive_handshake_frame(channel_);
    if (auto e = frame_error(prove_frame)) co_return *e;
    auto prove_msg = session_message_from_slice(prove_frame.bytes.span());
    prove_frame.bytes.clear();
    if (!prove_msg) co_return HostHandshakeError::InvalidPayload;
    Msg::Prove* prove = prove_msg->get_if<Msg::Prove>();
    if (prove == nullptr) co_return HostHandshakeError::ExpectedProve;
    log::info("Host 握手阶段: PROVE 已接收");
    if (prove->session_id != ctx_.session_id) co_return HostHandshakeError::WrongProveSession;
    if (prove->seq != kProveSequence) co_return HostHandshakeError::InvalidProveSequence;
    if (prove->controller_fingerprint != ctx_.controller_fingerprint ||
        prove->controller_fingerprint != hello_fingerprint) {
      co_return HostHandshakeError::UnexpectedProveController;
    }
    // A different kind of authentication is reported with the same error as a different mode.
    if (prove->requested_mode != ctx_.expected_mode || prove->authentication != ctx_.authentication) {
      co_return HostHandshakeError::UnexpectedMode;
    }
    if (!capabilities_match(prove->requested_capabilities, ctx_.allowed_capabilities)) {
      co_return HostHandshakeError::UnexpectedCapabilities;
    }
    // The signature's form is tested here but acted on further down, so that the secret's text is
    // dropped from the message before either error returns. If both are bad, the missing signature
    // is the one reported.
    const bool signature_ok = is_plausible_signature_text(prove->signature);
    std::optional<HostHandshakeError> secret_error;
    // Text that does not decode gives InvalidOneTimeSecret, and decoded bytes outside 16 to 1024
    // give SecretInvalid, so 15 bytes fail and 16 pass. The last test encodes the bytes again and
    // compares, which leaves one accepted spelling for a given secret.
    if (std::optional<SecretBytes> raw = base64url::decode(prove->one_time_secret.view()); !raw) {
      secret_error = HostHandshakeError::InvalidOneTimeSecret;
    } else if (raw->size() < kMinSecretBytes || raw->size() > kMaxSecretBytes) {
      secret_error = HostHandshakeError::SecretInvalid;
    } else if (base64url::encode_secret(raw->span()).view() != prove->one_time_secret.view()) {
      secret_error = HostHandshakeError::InvalidOneTimeSecret;
    } else {
      secret_ = std::move(*raw);
    }
    prove->one_time_secret = SecretString{};
    if (!signature_ok) co_return HostHandshakeError::MissingProveSignature;
    if (secret_error) co_return *secret_error;

    auto controller_key = parse_device_public_key(prove->controller_public_key);
    if (!controller_key) co_return HostHandshakeError::device_signature(controller_key.error());
    // The PROVE fingerprint already equals the one in the context, so a match here ties the
    // supplied key to the expected controller.
    if (auto eq = check_fingerprint_equal(controller_key->fingerprint, prove->controller_fingerprint); !eq) {
      co_return HostHandshakeError::device_signature(eq.error());
    }
    const bool manual = prove->authentication == HandshakeAuthentication::ManualApproval;
    // The session id and host fingerprint come from the host's context and the nonce from the
    // earlier HELLO, so a controller that signed other values fails the signature check. The
    // result refers to secret_, controller_nonce_ and strings inside prove_msg; none of them may
    // change until the challenge input has been prepared.
    auto prove_input = prepare_prove_transcript(
        ctx_.session_id, controller_nonce_.span(), secret_.span(), manual, prove->requested_mode,
        prove->requested_capabilities, prove->controller_public_key, prove->controller_fingerprint,
        ctx_.host_fingerprint);
    if (!prove_input) co_return HostHandshakeError::handshake_signature(prove_input.error());
    // Adds the exact comparison of the key's text with the encoding of the parsed key.
    if (auto ok = check_identity_matches(*controller_key, prove_input->controller_public_key(),
                                         prove_input->controller_fingerprint());
        !ok) {
      co_return HostHandshakeError::handshake_signature(ok.error());
    }
    {
      SecretBytes transcript = build_prove_transcript(*prove_input);
      if (auto ok = verify_device_signature(*controller_key, DeviceSignaturePurpose::Proof, transcript.span(),
                                            prove->signature);
          !ok) {
        co_return HostHandshakeError::handshake_signature(HandshakeProofError::device_signature(ok.error()));
      }
    }

    // Credential
    if (manual) {
      log::warn("Host 握手阶段: 手动确认申请已到达");
      // Tested before a request is built, so a host without a handler answers with its own reason
      // and not as a rejection by the user.
      if (!ctx_.approval_handler) co_return HostHandshakeError::ConnectionApprovalUnavailable;
      ConnectionApprovalRequest request{ctx_.session_id, ctx_.controller_fingerprint, prove->requested_mode,
                                        prove->requested_capabilities};
      auto decision = co_await ask_approval(ctx_.approval_handler, std::move(request));
      // No answer, a failed request and an explicit refusal are treated alike.
      if (!decision || !decision->approved) co_return HostHandshakeError::ConnectionApprovalRejected;
      log::info("Host 握手阶段: 连接申请已获被控端确认");
    } else {
      auto verdict = co_await verify_on_blocking_pool(ctx_.secret_verifier, secret_.span(), blocking_);
      // A missing verdict and an explicit Unavailable are kept apart from Rejected, so the
      // controller is not told that its password is wrong when it could not be checked.
      if (!verdict || *verdict == SecretVerdict::Unavailable) {
        co_return HostHandshakeError::SecretVerifierUnavailable;
      }
      if (*verdict == SecretVerdict::Rejected) co_return HostHandshakeError::InvalidOneTimeSecret;
      log::info("Host 握手阶段: 访问密码校验通过");
    }

    // The key comes before the CHALLENGE: once the controller holds a
    // CHALLENGE it takes the handshake as passed, so nothing may fail after.
    auto key = derive_authorization_key(secret_.span(), controller_nonce_.span(), ctx_.host_nonce.span(),
                                        ctx_.session_id);
    if (!key) co_return HostHandshakeError::KeyDerivationFailed;

    // CHALLENGE
    const std::string host_key_text = encode_identity_public_key(ctx_.identity);
    // The sequence number 1 is covered by the signature and has to equal the seq written into the
    // message below. This call also builds the PROVE transcript a second time in order to hash it.
    auto challenge_input =
        prepare_challenge_transcript(*prove_input, 1, ctx_.host_nonce.span(), host_key_text, ctx_.host_fingerprint);
    if (!challenge_input) co_return HostHandshakeError::handshake_signature(challenge_input.error());
    if (auto ok = check_transcript_identity(ctx_.identity, host_key_text, ctx_.host_fingerprint); !ok) {
      co_return HostHandshakeError::handshake_signature(ok.error());
    }
    // Starts out as an error because the real value is assigned inside the block, which exists to
    // end the transcript's life right after signing.
    Result<std::string, DeviceSignatureError> signature = DeviceSignatureError::InvalidSignature;
    {
      SecretBytes transcript = build_challenge_transcript(*challenge_input);
      signature = sign_device_payload(ctx_.identity, DeviceSignaturePurpose::Challenge, transcript.span());
    }
    if (!signature) {
      co_return HostHandshakeError::handshake_signature(HandshakeProofError::device_signature(signature.error()));
    }
    // The fields repeat the signed values, since the controller needs the same ones to rebuild the
    // transcript.
    Msg::Challenge challenge;
    challenge.session_id = ctx_.session_id;
    challenge.seq = 1;
    challenge.host_nonce = base64url::encode_secret(ctx_.host_nonce.span());
    challenge.host_public_key = host_key_text;
    challenge.host_fingerprint = ctx_.host_fingerprint;
    challenge.signature = std::move(*signature);
    SecretBytes bytes = session_message_to_vec(Msg(std::move(challenge)));
    // The same size rule that receive_handshake_frame applies to incoming frames is checked before
    // sending.
    switch (check_frame_size(bytes.size())) {
      case FrameSize::Empty: co_return HostHandshakeError::EmptyPayload;
      case FrameSize::TooLarge:
        co_return HostHandshakeError::payload_too_large(bytes.size(), kMaxHandshakeFrameBytes);
      case FrameSize::Ok: break;
    }
    if (!co_await channel_.send(bytes.span())) co_return HostHandshakeError::ChannelUnavailable;
    log::info("Host 握手阶段: CHALLENGE 已发送");
    log::info("Host 握手阶段: 认证完成");

    // Filled in after the send has succeeded. Mode and capabilities are taken from the context; by
    // now they agree with the request, and the context's list is the one handed on.
    HostHandshakeOutcome outcome;
    outcome.session_id = ctx_.session_id;
    outcome.controller_public_key = std::move(*controller_key);
    outcome.authorization_key = std::move(*key);
    outcome.authentication = prove->authentication;
    outcome.mode = ctx_.expected_mode;
    outcome.capabilities = ctx_.allowed_capabilities;
    co_return outcome;
  }

  HandshakeChannel& channel_;
  HostHandshakeContextFields& ctx_;
  boost::asio::any_io_executor blocking_;
  // Both buffers stay empty until their message has passed its checks. They are members so that
  // the spans in the prove input remain valid across the waits.
  SecretBytes controller_nonce_;
  SecretBytes secret_;
};

}  // namespace

boost::asio::awaitable<HostResult> run_host_handshake(HandshakeChannel& channel, HostHandshakeContext context,
                                                      boost::asio::any_io_executor blocking) {
  // A zero or negative timeout returns at once: nothing is read from the channel and no REJECT is
  // sent.
  if (context.fields().timeout <= HandshakeDuration::zero()) co_return HostHandshakeError::InvalidTimeout;
  const std::string reject_session = context.fields().session_id;

  std::optional<HostResult> result;
  {
    // The block destroys the run, and the nonce and secret it holds, before the result is examined
    // and a REJECT goes out.
    HostRun run(channel, context, std::move(blocking));
    bool finished = false;
    try {
      finished = co_await run_before_deadline(run.run(result), context.fields().timeout);
    } catch (...) {
      // Marked as finished so that this error is not replaced by Timeout just below.
      result = HostResult(HostHandshakeError::ChannelUnavailable);
      finished = true;
    }
    // An abandoned run still writes a result while it unwinds, typically ChannelUnavailable from
    // its cancelled receive. Whatever it wrote is replaced, so a missed deadline shows up as
    // Timeout.
    if (!finished || !result) result = HostResult(HostHandshakeError::Timeout);
  }
  if (*result) co_return std::move(*result);

  // Refusal: one REJECT with the reason code; its send is not bounded by the
  // deadline and its result does not change the error.
  const HostHandshakeError error = result->error();
  const std::string_view reason = host_reject_reason(error);
  log::warn(std::string("Host 握手拒绝: reason_code=") + std::string(reason));
  Msg::Reject reject;
  reject.session_id = reject_session;
  reject.seq = 1;
  reject.reason_code = std::string(reason);
  SecretBytes bytes = session_message_to_vec(Msg(std::move(reject)));
  // A REJECT that breaks the size rule is dropped without notice, and the caller still gets the
  // original error.
  if (check_frame_size(bytes.size()) == FrameSize::Ok) {
    // A channel that throws here must not hide the reason for the refusal, so the exception ends
    // at this point.
    try {
      (void)co_await channel.send(bytes.span());
    } catch (...) {
    }
  }
  co_return error;
}

}  // namespace crossprobe
