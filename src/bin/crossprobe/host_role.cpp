// The host of one test session: announce the device code, wait once at the
// rendezvous service for a ticket, join the signaling session, and answer the
// controller's handshake on the control data channel.
#include "bin/crossprobe/control_channel.hpp"
#include "bin/crossprobe/roles.hpp"
#include "bin/crossprobe/settings.hpp"
#include "identity/device_code.hpp"
#include "identity/device_identity.hpp"
#include "identity/device_signature.hpp"
#include "identity/host_listen_proof.hpp"
#include "identity/secure_random.hpp"
#include "remote_control/host_handshake/host_handshake.hpp"
#include "remote_control/rendezvous_client/rendezvous_client.hpp"
#include "remote_control/signaling_client/signaling_client.hpp"
#include "services/one_time_password/access_password.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace crossprobe::driver {

namespace {

using namespace std::chrono_literals;

// The controller is started only after the host's ready file has been read, with a further 2 s
// pause for an external server, so the listen has to stay open well beyond the controller's start.
constexpr auto kListenRequestTimeout = 25s;
constexpr auto kHandshakeTimeout = 20s;
constexpr std::size_t kHostNonceBytes = 32;
// The name and the platform go both into the signed proof and into the listen request; the two
// uses must stay identical.
constexpr std::string_view kHostDisplayName = "crossprobe-host";
constexpr std::string_view kHostPlatform = "windows";

// Accepts exactly the run's credential. Equal lengths are compared in
// constant time, whatever the position of the first differing byte.
class FixedSecretVerifier final : public SecretVerifier {
 public:
  explicit FixedSecretVerifier(SecretBytes credential) : credential_(std::move(credential)) {}
  SecretVerdict verify(std::span<const std::uint8_t> presented) const override {
    return credential_.equals(presented) ? SecretVerdict::Accepted : SecretVerdict::Rejected;
  }

 private:
  SecretBytes credential_;
};

// Approves every manual-approval request at once, after telling the reader
// of standard output about it.
class AutoApprovalHandler final : public ConnectionApprovalHandler {
 public:
  boost::asio::awaitable<ConnectionApprovalDecision> request(
      ConnectionApprovalRequest request) override {
    auto printed = print_line("stage=manual_approval_requested session=" + request.session_id);
    request.requested_capabilities.clear();
    if (!printed) {
      // The reader never learnt of the request: refuse, and let the role
      // fail with the write error.
      std::lock_guard lock(mutex_);
      // The handler may run on another worker thread than the role that later reads this field,
      // hence the lock.
      print_failure_ = printed.error();
      co_return ConnectionApprovalDecision::refuse("approval line not written");
    }
    co_return ConnectionApprovalDecision::approve();
  }

  // Empty when no approval was asked for or its line was written. Returns a copy, so the caller
  // holds nothing that the lock guards.
  std::optional<IoError> print_failure() const {
    std::lock_guard lock(mutex_);
    return print_failure_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<IoError> print_failure_;
};

// Writes the ready file whole under a temporary name and renames it into
// place, so the orchestrator never reads a file that is not complete.
Result<void, IoError> write_ready_file(std::string_view text) {
  if (auto made = create_log_dir(); !made) return made.error();
  // The orchestrator looks for the file under the process id of the child it started, so the name
  // must come from this process's own id.
  const long pid = static_cast<long>(::getpid());
  const std::string path = ready_file_path(pid);
  // For a ready file named N the temporary is .N.tmp. Both must lie on one file system, or the
  // rename fails.
  const std::string temp = driver_file_path(std::string(".").append(ready_file_name(pid)).append(".tmp"));
  // O_TRUNC empties a leftover of the same name, O_NOFOLLOW refuses a symbolic link there, and
  // 0600 keeps the file to its owner.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return IoError::last("create ready file " + temp);
  // The error is built first because close and unlink may overwrite errno. A descriptor already
  // closed is marked by -1 and left alone.
  auto fail = [&](const char* what) {
    IoError e = IoError::last(std::string(what) + " " + temp);
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  const char* p = text.data();
  std::size_t left = text.size();
  // One write may take only part of the text: if 40 of 60 bytes go out, p moves on by 40 and the
  // loop runs again for the other 20. An interrupted write is simply repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write ready file");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Closing can report a write error that came late, so it is checked before the rename. The
  // descriptor is set to -1 even on failure, because its number may already belong to another
  // thread's file.
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close ready file");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    IoError e = IoError::last("move ready file " + temp + " into place as " + path);
    ::unlink(temp.c_str());
    return e;
  }
  return {};
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; cast to unsigned, -1 s would become a huge number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

boost::asio::awaitable<BoxedResult<>> run_host_role(std::string endpoint, AuthMode mode) {
  const std::string mode_text(to_text(mode));

  auto identity = generate_device_identity();
  if (!identity) co_return BoxedError(identity.error());
  const std::string device_id = identity->fingerprint();
  auto code = derive_device_code(device_id);
  if (!code) co_return BoxedError(code.error());

  // The orchestrator splits this text at white space and takes what follows "code=" in the first
  // piece that starts with it: "HOST_READY code=X id=Y mode=Z" gives X. Keep that prefix and the
  // spaces between the fields.
  const std::string ready_line = "HOST_READY code=" + *code + " id=" + device_id + " mode=" + mode_text;
  if (auto printed = print_line(ready_line); !printed) co_return BoxedError(printed.error());
  // The file appears before the listen request is sent, so it tells a reader the code but not that
  // the server knows the host yet.
  if (auto written = write_ready_file(ready_line); !written) co_return BoxedError(written.error());

  auto rendezvous = rendezvous_client_new(endpoint + "/v1/rendezvous/host/listen", kListenRequestTimeout);
  if (!rendezvous) co_return BoxedError(rendezvous.error());

  const std::string public_key = encode_identity_public_key(*identity);
  // Read once and used for both the signed payload and the request; a second reading could fall in
  // the next second and no longer match the signature.
  const std::uint64_t issued_at = unix_seconds_now();
  const std::vector<std::uint8_t> proof =
      build_host_listen_proof_payload(device_id, public_key, kHostDisplayName, kHostPlatform, issued_at);
  auto signature = sign_device_payload(*identity, DeviceSignaturePurpose::Proof, proof);
  if (!signature) co_return BoxedError(RendezvousPayloadError(RendezvousPayloadError::InvalidHostProof));
  auto request = verify_host_listen_request(device_id, public_key, std::string(kHostDisplayName),
                                            std::string(kHostPlatform), issued_at, *signature);
  if (!request) co_return BoxedError(request.error());

  // One listen, bounded by its request time-out and ended earlier by the
  // server's listen wait; no second attempt.
  auto ticket = co_await listen_for_ticket(std::move(*rendezvous), std::move(*request));
  if (!ticket) co_return BoxedError(ticket.error());
  if (auto printed = print_line("stage=host_ticket session=" + ticket->session_id); !printed) {
    co_return BoxedError(printed.error());
  }

  auto config = signaling_client_config_new(ticket->signaling_endpoint, ticket->session_id,
                                            SignalingRole::Host, ticket->bearer_token,
                                            ticket->transport);
  // The client stays a plain local here: the host awaits its steps directly, so none is abandoned
  // while still using it.
  auto client = co_await connect_signaling_client(std::move(config));
  if (!client) co_return BoxedError(client.error());
  if (auto ready = co_await wait_for_session_ready(client->events()); !ready) {
    co_return std::move(ready).error();
  }
  auto channels = co_await wait_data_channels(*client);
  if (!channels) co_return BoxedError(channels.error());

  SecretBytes credential;
  HandshakeAuthentication authentication = HandshakeAuthentication::Password;
  // Stays null in the password modes, which the check after the handshake relies on.
  std::shared_ptr<AutoApprovalHandler> approval;
  switch (mode) {
    case AuthMode::OneTime:
      credential = driver_one_time_secret();
      break;
    case AuthMode::Permanent: {
      // The host's own device id salts the derivation.
      auto derived = derive_access_password_secret(driver_access_password().view(), device_id);
      if (!derived) co_return BoxedError(derived.error());
      credential = std::move(*derived);
      break;
    }
    case AuthMode::Manual:
      credential = manual_approval_credential();
      authentication = HandshakeAuthentication::ManualApproval;
      // The role keeps a share besides the one in the context, so that it can ask for a print
      // failure once the handshake is over.
      approval = std::make_shared<AutoApprovalHandler>();
      break;
  }

  SecretBytes host_nonce(kHostNonceBytes);
  if (!fill_secure_random(host_nonce.span())) {
    co_return BoxedError(DeviceSignatureError(DeviceSignatureError::RandomSourceFailed));
  }

  // The controller's fingerprint and the allowed capabilities come from the ticket, the host's
  // fingerprint from its own identity. Nonce, identity and credential are moved and spent here.
  auto context = host_handshake_context_new(HostHandshakeContextFields{
      .session_id = ticket->session_id,
      .controller_fingerprint = ticket->controller_device_id,
      .host_fingerprint = device_id,
      .allowed_capabilities = ticket->capabilities,
      .host_nonce = std::move(host_nonce),
      .identity = std::move(*identity),
      .secret_verifier = std::make_shared<FixedSecretVerifier>(std::move(credential)),
      .approval_handler = approval,
      .authentication = authentication,
      .expected_mode = SessionMode::RequestControl,
      .timeout = kHandshakeTimeout,
  });
  if (!context) co_return BoxedError(context.error());

  ControlChannel control(channels->control);
  {
    // The outcome (the authorization key with it) is released unused.
    auto outcome = co_await run_host_handshake(control, std::move(*context), blocking_executor());
    // Looked at before the outcome: an unwritten approval line makes the handler refuse, and the
    // handshake's own error would then hide the write error that caused it.
    if (approval) {
      if (auto failed = approval->print_failure()) co_return BoxedError(*failed);
    }
    if (!outcome) co_return BoxedError(outcome.error());
  }

  if (auto printed = print_line("PASS mode=" + mode_text + " role=host"); !printed) {
    co_return BoxedError(printed.error());
  }
  // Whatever the close reports, the run has passed.
  (void)co_await close_signaling_client(std::move(*client), "e2e_complete");
  co_return BoxedResult<>{};
}

}  // namespace crossprobe::driver
