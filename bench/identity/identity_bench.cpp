// One Argon2id derivation, one signature, one verification, and one whole
// in-memory handshake per credential kind.
#include "identity/device_identity.hpp"
#include "identity/device_signature.hpp"
#include "identity/secure_random.hpp"
#include "remote_control/controller_handshake/controller_handshake.hpp"
#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/host_handshake/host_handshake.hpp"
#include "services/one_time_password/access_password.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <vector>

namespace crossprobe {
namespace {

using namespace std::chrono_literals;

// Times the identity primitives and the handshake built on them with Google Benchmark. The
// derivation, signing and verification benchmarks prepare their inputs before the loop, so only
// the call itself is measured. The handshake benchmark builds identities, secrets, nonces and
// contexts inside the loop, because each run consumes them by move, and all of that setup counts
// in its time. Two small classes supply the host's secret check and approval answer, so no
// handshake waits for a person.
void BM_Argon2idDerivation(benchmark::State& state) {
  for (auto _ : state) {
    auto secret = derive_access_password_secret("access-pw-for-bench-01", "ed25519-sha256:bench-host");
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_Argon2idDerivation)->Unit(benchmark::kMillisecond);

// A payload the size of a PROVE transcript.
std::vector<std::uint8_t> transcript_sized_payload() { return std::vector<std::uint8_t>(330, 0x5a); }

void BM_Sign(benchmark::State& state) {
  auto id = generate_device_identity().value();
  auto payload = transcript_sized_payload();
  for (auto _ : state) {
    // The result stays wrapped and goes straight to DoNotOptimize, which keeps the compiler from
    // dropping the call as unused.
    auto sig = sign_device_payload(id, DeviceSignaturePurpose::Proof, payload);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  auto id = generate_device_identity().value();
  // The key goes through its encoded form because verification takes a parsed public key, not an
  // identity. Parsing happens once and is not timed.
  auto key = parse_device_public_key(encode_identity_public_key(id)).value();
  auto payload = transcript_sized_payload();
  auto sig = sign_device_payload(id, DeviceSignaturePurpose::Proof, payload).value();
  for (auto _ : state) {
    // Purpose and payload match those used for signing, so the loop measures a signature that
    // belongs to its input.
    auto ok = verify_device_signature(key, DeviceSignaturePurpose::Proof, payload, sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond);

// Accepts exactly the one secret it was built with. It takes ownership of that secret, so the
// caller can move its copy in.
class Fixed final : public SecretVerifier {
 public:
  explicit Fixed(SecretBytes s) : s_(std::move(s)) {}
  SecretVerdict verify(std::span<const std::uint8_t> secret) const override {
    return s_.equals(secret) ? SecretVerdict::Accepted : SecretVerdict::Rejected;
  }

 private:
  SecretBytes s_;
};

// Approves at once: the coroutine reaches co_return without awaiting anything, so the manual kind
// measures the protocol and not a wait for an answer.
class Approve final : public ConnectionApprovalHandler {
 public:
  boost::asio::awaitable<ConnectionApprovalDecision> request(ConnectionApprovalRequest) override {
    co_return ConnectionApprovalDecision::approve();
  }
};

// The values travel as integer benchmark arguments and are cast back from state.range(0), so a
// report line with kind:1 is the permanent kind.
enum Kind { kOneTime, kPermanent, kManual };

// One whole handshake: both contexts (the permanent kind derives its secret
// on each side, as the roles do), both sides over the in-memory pair.
void BM_Handshake(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  // Created once for all iterations, so starting its two threads is not part of the timed loop.
  boost::asio::thread_pool blocking(2);
  const auto caps = capabilities_for_mode(SessionMode::RequestControl, true);
  for (auto _ : state) {
    // A context that has run out of work must be restarted before it can run again; a fresh one
    // per iteration avoids that and carries nothing over.
    boost::asio::io_context io;
    auto host_id = generate_device_identity().value();
    auto controller_id = generate_device_identity().value();
    // The fingerprints, and the host key below, must be taken before the identities are moved into
    // the contexts.
    const std::string host_fp = host_id.fingerprint(), controller_fp = controller_id.fingerprint();
    auto host_key = parse_device_public_key(encode_identity_public_key(host_id)).value();
    SecretBytes host_secret, controller_secret;
    auto auth = HandshakeAuthentication::Password;
    std::shared_ptr<ConnectionApprovalHandler> approval;
    // Both sides derive from the same password and the host's fingerprint, so the secrets agree.
    // Two derivations therefore count in each permanent iteration; the other kinds copy one ready
    // secret instead.
    if (kind == kPermanent) {
      host_secret = derive_access_password_secret("access-pw-for-bench-01", host_fp).value();
      controller_secret = derive_access_password_secret("access-pw-for-bench-01", host_fp).value();
    } else {
      host_secret = SecretBytes::from_text(kind == kManual ? "manual-approval-credential" : "one-time-secret-of-32-bytes-0123");
      controller_secret = host_secret;
    }
    // For the other two kinds the handler stays null and the authentication stays Password.
    if (kind == kManual) {
      auth = HandshakeAuthentication::ManualApproval;
      approval = std::make_shared<Approve>();
    }
    SecretBytes host_nonce(32), controller_nonce(32);
    if (!fill_secure_random(host_nonce.span()) || !fill_secure_random(controller_nonce.span())) {
      // SkipWithError does not leave the loop by itself, so the break has to follow.
      state.SkipWithError("no random source");
      break;
    }
    auto host_ctx = host_handshake_context_new({
        .session_id = "session-bench",
        .controller_fingerprint = controller_fp,
        .host_fingerprint = host_fp,
        .allowed_capabilities = caps,
        .host_nonce = std::move(host_nonce),
        .identity = std::move(host_id),
        .secret_verifier = std::make_shared<Fixed>(std::move(host_secret)),
        .approval_handler = approval,
        .authentication = auth,
        .expected_mode = SessionMode::RequestControl,
        .timeout = 20s,
    });
    auto controller_ctx = controller_handshake_context_new({
        .session_id = "session-bench",
        .controller_fingerprint = controller_fp,
        .host_fingerprint = host_fp,
        .capabilities = caps,
        .controller_nonce = std::move(controller_nonce),
        .secret = std::move(controller_secret),
        .identity = std::move(controller_id),
        .authentication = auth,
        .mode = SessionMode::RequestControl,
        .timeout = 20s,
    });
    auto [host_end, controller_end] = make_in_memory_channel_pair(io.get_executor());
    // Both flags start false, so a side that has not finished when the run ends counts as failed.
    bool host_ok = false, controller_ok = false;
    boost::asio::co_spawn(io, run_host_handshake(*host_end, std::move(host_ctx.value()), blocking.get_executor()),
                          [&](std::exception_ptr, auto r) { host_ok = bool(r); });
    boost::asio::co_spawn(io, run_controller_handshake(*controller_end, std::move(controller_ctx.value()), host_key),
                          [&](std::exception_ptr, auto r) { controller_ok = bool(r); });
    // Returns as soon as both coroutines are done. The 30 s cap lies above the 20 s timeout given
    // to both contexts, which leaves a stalled handshake time to report its own failure first.
    io.run_for(30s);
    if (!host_ok || !controller_ok) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}
BENCHMARK(BM_Handshake)->Arg(kOneTime)->Arg(kPermanent)->Arg(kManual)->ArgName("kind")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace crossprobe
