// A host and a controller (or a scripted peer) on an in-memory channel pair,
// with the frames each side sends recorded, and the hooks the tests need.
#pragma once

#include "identity/device_signature.hpp"
#include "protocol/base64url.hpp"
#include "protocol/handshake_messages.hpp"
#include "remote_control/controller_handshake/controller_handshake.hpp"
#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/host_handshake/host_handshake.hpp"
#include "services/one_time_password/access_password.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace crossprobe {
// Readable failures.
inline void PrintTo(const HostHandshakeError& e, std::ostream* os) { *os << e.debug(); }
inline void PrintTo(const ControllerHandshakeError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace crossprobe

namespace crossprobe::test {

using namespace std::chrono_literals;

// The same base64url text with the lowest bit of its last character set.
inline std::string with_unused_bit_set(std::string text) {
  // The index is OR-ed with 1, so 'A' (index 0) becomes 'B' (1) and 'B' stays 'B'. The text must
  // not be empty and must end in an alphabet character. In the text of 32 bytes, 43 characters
  // carry 258 bits for 256, so this bit carries no data.
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  text.back() = alphabet[alphabet.find(text.back()) | 1];
  return text;
}
using Msg = SessionHandshakeMessage;
using HostResult = Result<HostHandshakeOutcome, HostHandshakeError>;
using ControllerResult = Result<ControllerHandshakeOutcome, ControllerHandshakeError>;

// Records what one side sends, and may change, drop or cut it on the way.
class TapChannel final : public HandshakeChannel {
 public:
  // Drop and DropAndClose both report success to the sender, so the loss looks like one that
  // happens on the link.
  enum class Action { Forward, Drop, DropAndClose };
  using Tamper = std::function<Action(std::string& frame)>;

  // An empty tamper means that frames are forwarded unchanged. The tap keeps a reference to the
  // inner end, which must outlive it.
  TapChannel(InMemoryHandshakeChannel& inner, Tamper tamper = {}) : inner_(inner), tamper_(std::move(tamper)) {}

  boost::asio::awaitable<bool> send(std::span<const std::uint8_t> bytes) override {
    // The tamper gets its own copy of the bytes, which it may rewrite in place. The copy lives in
    // the coroutine frame, so it stays valid while the inner send is suspended.
    std::string frame(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    Action action = tamper_ ? tamper_(frame) : Action::Forward;
    if (action == Action::DropAndClose) {
      // The sender still sees true here and meets the closed channel at a later operation.
      inner_.close();
      co_return true;
    }
    if (action == Action::Drop) co_return true;
    bool ok = co_await inner_.send(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    // A frame is recorded after tampering and after the inner end took it, so sent() lists what
    // went out rather than what the side tried to send. The lock is taken after the co_await, so
    // it is not held across a suspension.
    if (ok) {
      std::lock_guard lock(mutex_);
      sent_.push_back(frame);
    }
    co_return ok;
  }
  // Receiving is passed through untouched. To alter what one side receives, put the tamper on the
  // other side's tap.
  boost::asio::awaitable<HandshakeChannelEvent> next_event() override { return inner_.next_event(); }

  // Returns a copy made under the lock, so the caller can read it while a handshake thread is
  // still appending.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  InMemoryHandshakeChannel& inner_;
  Tamper tamper_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// The test host's verifier: equal length and equal bytes, in constant time.
class FixedVerifier final : public SecretVerifier {
 public:
  explicit FixedVerifier(SecretBytes expected) : expected_(std::move(expected)) {}
  SecretVerdict verify(std::span<const std::uint8_t> secret) const override {
    // Counted before the comparison, so rejected secrets are counted as well as accepted ones.
    calls.fetch_add(1);
    return expected_.equals(secret) ? SecretVerdict::Accepted : SecretVerdict::Rejected;
  }
  // Mutable because verify is const, and atomic so that a test may read it from another thread
  // than the one verifying.
  mutable std::atomic<int> calls{0};

 private:
  SecretBytes expected_;
};

// Takes its verdict from a callable, for tests that need a verdict other than a plain comparison
// gives, or want to see the bytes passed in.
class FunctionVerifier final : public SecretVerifier {
 public:
  explicit FunctionVerifier(std::function<SecretVerdict(std::span<const std::uint8_t>)> f) : f_(std::move(f)) {}
  SecretVerdict verify(std::span<const std::uint8_t> secret) const override { return f_(secret); }

 private:
  std::function<SecretVerdict(std::span<const std::uint8_t>)> f_;
};

// Notes each request before answering it, so a test can check what was asked even when the answer
// never comes.
class ScriptedApproval final : public ConnectionApprovalHandler {
 public:
  enum class Answer { Approve, Refuse, Never };
  explicit ScriptedApproval(Answer a) : answer_(a) {}
  boost::asio::awaitable<ConnectionApprovalDecision> request(ConnectionApprovalRequest request) override {
    {
      // The inner block releases the lock before the co_await below. A coroutine may resume on
      // another thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    if (answer_ == Answer::Approve) co_return ConnectionApprovalDecision::approve();
    if (answer_ == Answer::Refuse) co_return ConnectionApprovalDecision::refuse("not now");
    // Answer::Never waits on a timer of one hour, far beyond the 30 s the runs below allow, so in
    // practice the wait ends by cancellation.
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 1h);
    // With as_tuple the cancellation arrives as an error code instead of an exception, which lets
    // the next line record it.
    auto [ec] = co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) cancelled.store(true);
    co_return ConnectionApprovalDecision::refuse("gave up");
  }
  // Public because tests must hold it while they read requests.
  std::mutex mutex;
  std::vector<ConnectionApprovalRequest> requests;
  // Set when a Never wait is aborted; a timer that runs out leaves it false.
  std::atomic<bool> cancelled{false};

 private:
  Answer answer_;
};

// OneTime and Permanent both run as HandshakeAuthentication::Password and differ in where the
// secret comes from. Manual switches both sides to ManualApproval and adds an approval handler.
enum class CredentialKind { OneTime, Permanent, Manual };

inline constexpr std::string_view kOneTimeSecretText = "k3-one-time-secret-for-the-tests";  // 32 bytes
// Not used as the secret itself: Peers derives the secret from it and the host fingerprint.
inline constexpr std::string_view kAccessPassword = "access-pw-for-tests-01";
inline constexpr std::string_view kManualCredential = "manual-approval-credential";  // 26 bytes

// Generates a new identity at each call, so a second call also serves as a stranger to the first.
inline DeviceIdentity fresh_identity() { return std::move(generate_device_identity().value()); }

// One host and one controller configured alike, as the two roles would from
// one ticket; each test changes what it needs before building the contexts.
struct Peers {
  // The default member initializers have run before this body, so host_identity already exists
  // when the Permanent branch needs its fingerprint.
  explicit Peers(CredentialKind k = CredentialKind::OneTime) : kind(k) {
    switch (kind) {
      case CredentialKind::OneTime:
        // The two sides hold separate copies, so a test can alter controller_secret and leave the
        // host's intact.
        host_secret = SecretBytes::from_text(kOneTimeSecretText);
        controller_secret = host_secret;
        break;
      case CredentialKind::Permanent:
        // Both derivations take the host's fingerprint, the controller's included, since the two
        // secrets must come out equal. A test that replaces host_identity afterwards has to derive
        // them again.
        host_secret = derive_access_password_secret(kAccessPassword, host_identity.fingerprint()).value();
        controller_secret = derive_access_password_secret(kAccessPassword, host_identity.fingerprint()).value();
        break;
      case CredentialKind::Manual:
        host_secret = SecretBytes::from_text(kManualCredential);
        controller_secret = host_secret;
        // Both sides must name the same kind: the host refuses a PROVE whose authentication
        // differs from its own.
        host_authentication = controller_authentication = HandshakeAuthentication::ManualApproval;
        approval = std::make_shared<ScriptedApproval>(ScriptedApproval::Answer::Approve);
        break;
    }
    host_nonce = SecretBytes(32);
    controller_nonce = SecretBytes(32);
    for (std::size_t i = 0; i < 32; ++i) {
      // Fixed, non-overlapping patterns: the host nonce runs from 0xa0 to 0xbf and the controller
      // nonce from 0x10 to 0x2f, so a mix-up of the two changes the result and a run can be
      // repeated with the same nonces.
      host_nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
      controller_nonce[i] = static_cast<std::uint8_t>(0x10 + i);
    }
  }

  CredentialKind kind;
  DeviceIdentity host_identity = fresh_identity();
  DeviceIdentity controller_identity = fresh_identity();
  std::string session_id = "session-abc";
  std::vector<RemoteCapability> host_capabilities = capabilities_for_mode(SessionMode::RequestControl, true);
  std::vector<RemoteCapability> controller_capabilities = capabilities_for_mode(SessionMode::RequestControl, true);
  SecretBytes host_secret, controller_secret, host_nonce, controller_nonce;
  HandshakeAuthentication host_authentication = HandshakeAuthentication::Password;
  HandshakeAuthentication controller_authentication = HandshakeAuthentication::Password;
  SessionMode host_mode = SessionMode::RequestControl;
  SessionMode controller_mode = SessionMode::RequestControl;
  // Left null, it is filled in when host_context() runs, so a host_secret changed before that
  // still takes effect. A test that wants to read the call count supplies its own.
  std::shared_ptr<const SecretVerifier> verifier;  // default: FixedVerifier(host_secret)
  std::shared_ptr<ScriptedApproval> approval;
  // Both timeouts lie well under the 30 s run limit, so a stalled side ends with its own error and
  // not as an unfinished run.
  HandshakeDuration host_timeout = 5s;
  HandshakeDuration controller_timeout = 5s;
  // The host key the controller's ticket names; default: the host's own.
  std::optional<DevicePublicKey> expected_host_key;
  // Changes the host fingerprint the controller's context is built with. It is independent of
  // expected_host_key, the key handed to the controller's run.
  std::optional<std::string> controller_host_fingerprint;  // default: the host's

  std::string host_fingerprint() const { return host_identity.fingerprint(); }
  std::string controller_fingerprint() const { return controller_identity.fingerprint(); }
  // Encodes and parses the key again, to get it in the form a peer would hold. Call it before
  // host_context(), which moves the identity away.
  DevicePublicKey host_key() const {
    return parse_device_public_key(encode_identity_public_key(host_identity)).value();
  }

  // Consumes the host identity.
  HostHandshakeContext host_context() {
    // Read before the identity is moved out below. The context also needs controller_identity's
    // fingerprint, so host_context() must run before controller_context().
    std::string fp = host_identity.fingerprint();
    auto ctx = host_handshake_context_new(HostHandshakeContextFields{
        .session_id = session_id,
        .controller_fingerprint = controller_identity.fingerprint(),
        .host_fingerprint = fp,
        .allowed_capabilities = host_capabilities,
        .host_nonce = host_nonce,
        .identity = std::move(host_identity),
        .secret_verifier = verifier ? verifier : std::make_shared<FixedVerifier>(host_secret),
        .approval_handler = approval,
        .authentication = host_authentication,
        .expected_mode = host_mode,
        .timeout = host_timeout,
    });
    return std::move(ctx.value());
  }

  // Consumes the controller identity.
  ControllerHandshakeContext controller_context(const std::string& host_fp) {
    // The host fingerprint comes in as a parameter because host_identity has normally been moved
    // away by now.
    std::string fp = controller_identity.fingerprint();
    auto ctx = controller_handshake_context_new(ControllerHandshakeContextFields{
        .session_id = session_id,
        .controller_fingerprint = fp,
        .host_fingerprint = controller_host_fingerprint.value_or(host_fp),
        .capabilities = controller_capabilities,
        .controller_nonce = controller_nonce,
        .secret = controller_secret,
        .identity = std::move(controller_identity),
        .authentication = controller_authentication,
        .mode = controller_mode,
        .timeout = controller_timeout,
    });
    return std::move(ctx.value());
  }
};

// Runs the io_context (and the blocking pool) until every spawned task is
// done, at most `limit`; false when something was still running.
inline bool run_until_done(boost::asio::io_context& io, std::chrono::seconds limit = 30s) {
  // run_for returns early once no work is left, and the context then counts as stopped. When the
  // limit ends the run instead, stopped() is false.
  io.run_for(limit);
  return io.stopped();
}

// An empty optional means that the side did not finish in time, which is different from a Result
// holding an error. Test the optional first, then the Result.
struct PairRun {
  std::optional<HostResult> host;
  std::optional<ControllerResult> controller;
  std::vector<std::string> host_sent;        // frames the host put on the wire
  std::vector<std::string> controller_sent;  // frames that reached the host
};

// Host against controller; `tamper` sits on the controller's sending side.
inline PairRun run_pair(Peers& s, TapChannel::Tamper tamper = {}, int threads = 1) {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(2);
  auto [host_end, controller_end] = make_in_memory_channel_pair(io.get_executor());
  TapChannel host_tap(*host_end);
  TapChannel controller_tap(*controller_end, std::move(tamper));
  // Key and fingerprint are taken before host_context() empties the identity. value_or evaluates
  // s.host_key() even when an override is set.
  DevicePublicKey expected = s.expected_host_key.value_or(s.host_key());
  std::string host_fp = s.host_fingerprint();

  // The context is built here, while the arguments are evaluated, but the handshake does not run
  // until run_for below. This spawn must stay ahead of the controller's, whose context consumes an
  // identity the host's context reads.
  auto host_future = boost::asio::co_spawn(
      io, run_host_handshake(host_tap, s.host_context(), blocking.get_executor()), boost::asio::use_future);
  auto controller_future = boost::asio::co_spawn(
      io, run_controller_handshake(controller_tap, s.controller_context(host_fp), expected), boost::asio::use_future);
  std::vector<std::thread> extra;
  // The calling thread counts as one, so threads = 4 starts three more and threads = 1 starts
  // none.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run_for(30s); });
  io.run_for(30s);
  // Joined before the futures and taps are read, so no handler is still running on these threads.
  for (auto& t : extra) t.join();

  PairRun out;
  // Polls instead of waiting: nothing drives the io_context any more, so get() on an unfinished
  // side would block forever.
  if (host_future.wait_for(0s) == std::future_status::ready) out.host = host_future.get();
  if (controller_future.wait_for(0s) == std::future_status::ready) out.controller = controller_future.get();
  out.host_sent = host_tap.sent();
  out.controller_sent = controller_tap.sent();
  blocking.join();
  return out;
}

// Reads a recorded frame back.
inline Msg read_frame(const std::string& text) { return std::move(session_message_from_slice(text).value()); }

// Gives the reason of the first REJECT in the list, or nullopt without one. Frames that do not
// parse are skipped.
inline std::optional<std::string> reject_reason_of(const std::vector<std::string>& frames) {
  for (const auto& f : frames) {
    auto m = session_message_from_slice(f);
    if (m && m->is<Msg::Reject>()) return m->get_if<Msg::Reject>()->reason_code;
  }
  return std::nullopt;
}

}  // namespace crossprobe::test

namespace crossprobe::test {

// Frames a controller would send, built from the peers' values, for tests
// that play the controller by hand.
inline Msg::Hello make_hello(const Peers& s) {
  Msg::Hello h;
  h.session_id = s.session_id;
  // The controller numbers its own frames, HELLO as 1 and PROVE as 2.
  h.seq = 1;
  h.nonce = base64url::encode_secret(s.controller_nonce.span());
  h.device_fingerprint = s.controller_fingerprint();
  return h;
}

// Builds a PROVE whose signature matches its fields. A test that changes a signed field afterwards
// must sign again, or the signature no longer fits. The host fingerprint is a parameter, so a test
// can name another host.
inline Msg::Prove make_prove(const Peers& s, const std::string& host_fp) {
  Msg::Prove p;
  p.session_id = s.session_id;
  p.seq = 2;
  p.one_time_secret = base64url::encode_secret(s.controller_secret.span());
  p.authentication = s.controller_authentication;
  p.requested_mode = s.controller_mode;
  p.requested_capabilities = s.controller_capabilities;
  p.controller_public_key = encode_identity_public_key(s.controller_identity);
  p.controller_fingerprint = s.controller_fingerprint();
  // The transcript takes the raw nonce and secret, not their base64url text, and reads the key and
  // fingerprint from p, which is why those fields are filled in first.
  auto input = prepare_prove_transcript(s.session_id, s.controller_nonce.span(), s.controller_secret.span(),
                                        s.controller_authentication == HandshakeAuthentication::ManualApproval,
                                        s.controller_mode, s.controller_capabilities, p.controller_public_key,
                                        p.controller_fingerprint, host_fp);
  if (input) {
    SecretBytes transcript = build_prove_transcript(*input);
    p.signature = sign_device_payload(s.controller_identity, DeviceSignaturePurpose::Proof, transcript.span()).value();
  } else {
    // Reached when the values are refused for a transcript, so that a frame can still be built
    // from them. 86 characters are the unpadded base64url length of 64 bytes.
    p.signature = std::string(86, 'A');  // well-formed text, no valid signature
  }
  return p;
}

// Copies the bytes out, since the view would dangle once the temporary buffer is destroyed.
inline std::string text_of(Msg m) { return std::string(session_message_to_vec(m).view()); }

struct HostAlone {
  std::optional<HostResult> result;
  std::vector<std::string> sent;
};

// Runs the host alone: `events` are what its channel reports, in order
// (frames as messages); nothing more comes after them, and the channel stays
// open until the host has finished.
inline HostAlone run_host_alone(Peers& s, std::vector<HandshakeChannelEvent> events) {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(2);
  auto [host_end, peer_end] = make_in_memory_channel_pair(io.get_executor());
  // All events are queued before the host starts, so it finds them in order without a peer
  // running.
  for (auto& e : events) host_end->inject(std::move(e));
  TapChannel tap(*host_end);
  // Consumes the host identity but leaves the controller's, so make_hello and make_prove still
  // work on s afterwards.
  auto future = boost::asio::co_spawn(io, run_host_handshake(tap, s.host_context(), blocking.get_executor()),
                                      boost::asio::use_future);
  io.run_for(30s);
  HostAlone out;
  if (future.wait_for(0s) == std::future_status::ready) out.result = future.get();
  out.sent = tap.sent();
  blocking.join();
  return out;
}

// Wraps the text without parsing it, so malformed frames can be fed to the host too.
inline HandshakeChannelEvent frame_event(std::string_view text) {
  return HandshakeChannelEvent::message(SecretBytes::from_text(text));
}

}  // namespace crossprobe::test
