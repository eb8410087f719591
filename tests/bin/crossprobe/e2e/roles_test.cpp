// The server, host and controller roles started one by one, as a person
// would start them by hand.
#include "bin/crossprobe/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

namespace crossprobe::testing {
namespace {

const char* const kOneTimeSecret = "crossprobe-e2e-one-time-secret-1";

// A server role of its own for one test.
class Server {
 public:
  explicit Server(const Scratch& scratch)
      : child_(Child::spawn(exe(), {exe(), "--role", "server"}, scratch.env(), Stream::pipe(),
                            Stream::file(scratch.path("server.err")))) {
    if (auto line = child_.read_line(10s); line && line->starts_with("READY ")) url_ = line->substr(6);
  }
  const std::string& url() const { return url_; }

 private:
  Child child_;
  std::string url_;
};

struct Host {
  Child child;
  std::string ready_line;
  std::string code;
};

Host start_host(const Scratch& scratch, const std::string& url, const std::string& mode,
                const Environment& env, const std::string& err_name) {
  Host h;
  h.child = Child::spawn(exe(), {exe(), "--role", "host", "--endpoint", url, "--mode", mode}, env,
                         Stream::pipe(), Stream::file(scratch.path(err_name)));
  if (auto line = h.child.read_line(10s)) {
    h.ready_line = *line;
    std::smatch m;
    if (std::regex_search(*line, m, std::regex("code=([0-9]+)"))) h.code = m[1];
  }
  return h;
}

Child start_controller(const Scratch& scratch, const std::string& url, const std::string& code,
                       const std::string& mode, const Environment& env, const std::string& err_name) {
  return Child::spawn(exe(),
                      {exe(), "--role", "controller", "--endpoint", url, "--device-code", code, "--mode", mode},
                      env, Stream::pipe(), Stream::file(scratch.path(err_name)));
}

std::string last_error_line(const std::string& text) {
  std::string found;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with("Error: ")) found = line;
  }
  return found;
}

// The host announces itself on standard output and in its ready file with
// the same text; each host names its file by its own process id, and no
// temporary file stays behind.
TEST(HostRole, AnnouncesItselfInItsOwnReadyFile) {
  Scratch scratch;
  Server server(scratch);
  ASSERT_FALSE(server.url().empty());
  Host a = start_host(scratch, server.url(), "one-time", scratch.env(), "a.err");
  Host b = start_host(scratch, server.url(), "permanent", scratch.env(), "b.err");
  const std::regex ready("HOST_READY code=[0-9]{9} id=ed25519-sha256:[A-Za-z0-9_-]{43} mode=(one-time|permanent)");
  for (Host* h : {&a, &b}) {
    ASSERT_TRUE(std::regex_match(h->ready_line, ready)) << h->ready_line;
    const std::string file = scratch.log_dir() + "/host-ready-" + std::to_string(h->child.pid()) + ".txt";
    // The host prints its line first and writes the file right after, as the
    // orchestrator expects, so the file may lag the line by a moment.
    for (int i = 0; i < 3000 && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(file), h->ready_line);
  }
  EXPECT_NE(a.ready_line, b.ready_line);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(scratch.log_dir())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names.size(), 2u) << "only the two ready files";
}

// One side holds another credential than the other: the host refuses the
// secret (by value, by a single byte at either end, or by length) and both
// roles fail with the handshake's errors.
struct WrongCredentialCase {
  const char* name;
  const char* mode;
  const char* variable;
  std::string host_value;
  std::string controller_value;
};

void PrintTo(const WrongCredentialCase& c, std::ostream* os) { *os << c.name; }

class WrongCredential : public ::testing::TestWithParam<WrongCredentialCase> {};

TEST_P(WrongCredential, FailsTheHandshakeOnBothSides) {
  const WrongCredentialCase& c = GetParam();
  Scratch scratch;
  Server server(scratch);
  ASSERT_FALSE(server.url().empty());
  Host host = start_host(scratch, server.url(), c.mode, scratch.env().set(c.variable, c.host_value), "host.err");
  ASSERT_EQ(host.code.size(), 9u) << host.ready_line;
  Child controller = start_controller(scratch, server.url(), host.code, c.mode,
                                      scratch.env().set(c.variable, c.controller_value), "controller.err");
  Outcome co = controller.finish(60s);
  Outcome ho = host.child.finish(60s);
  EXPECT_TRUE(co.exit.exited && co.exit.code == 1) << co.out;
  EXPECT_TRUE(ho.exit.exited && ho.exit.code == 1) << ho.out;
  EXPECT_EQ(last_error_line(read_file(scratch.path("controller.err"))), "Error: RemoteOneTimePasswordRejected");
  EXPECT_EQ(last_error_line(read_file(scratch.path("host.err"))), "Error: InvalidOneTimeSecret");
  std::vector<std::string> stages = lines_of(co.out);
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), "stage=controller_handshake_start");
  EXPECT_EQ(co.out.find("PASS"), std::string::npos);
  EXPECT_EQ(ho.out.find("PASS"), std::string::npos);
}

std::string with_byte(std::string s, std::size_t at, char c) {
  s[at] = c;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongCredential,
    ::testing::Values(
        WrongCredentialCase{"one_time_last_byte", "one-time", "CROSSPROBE_ONE_TIME_SECRET", kOneTimeSecret,
                            with_byte(kOneTimeSecret, 31, '2')},
        WrongCredentialCase{"one_time_first_byte", "one-time", "CROSSPROBE_ONE_TIME_SECRET", kOneTimeSecret,
                            with_byte(kOneTimeSecret, 0, 'd')},
        WrongCredentialCase{"one_time_prefix", "one-time", "CROSSPROBE_ONE_TIME_SECRET", kOneTimeSecret,
                            std::string(kOneTimeSecret).substr(0, 24)},
        WrongCredentialCase{"permanent_other_password", "permanent", "CROSSPROBE_ACCESS_PASSWORD",
                            "crossprobe-access-pass", "crossprobe-access-pasz"}),
    [](const ::testing::TestParamInfo<WrongCredentialCase>& info) { return info.param.name; });

// A host whose listen ends without a ticket (no controller came within the
// server's listen wait) fails at once and does not listen again.
TEST(HostRole, FailsWhenNoControllerComesWithinTheListenWait) {
  Scratch scratch;
  Server server(scratch);
  ASSERT_FALSE(server.url().empty());
  Host host = start_host(scratch, server.url(), "one-time", scratch.env(), "host.err");
  ASSERT_EQ(host.code.size(), 9u) << host.ready_line;
  Outcome o = host.child.finish(40s);
  EXPECT_TRUE(o.exit.exited && o.exit.code == 1);
  EXPECT_EQ(o.out, "");  // nothing after the HOST_READY line read above
  EXPECT_EQ(last_error_line(read_file(scratch.path("host.err"))), "Error: HostListenIdle");
}

// A device code that no present host has: every resolve attempt is answered
// HOST_OFFLINE, and after the last one the controller fails with that
// answer, inside its own 20 s resolve step.
TEST(ControllerRole, FailsWithTheServersAnswerForAnAbsentHost) {
  Scratch scratch;
  Server server(scratch);
  ASSERT_FALSE(server.url().empty());
  Child controller = start_controller(scratch, server.url(), "000-000-000", "manual", scratch.env(), "c.err");
  Outcome o = controller.finish(40s);
  EXPECT_TRUE(o.exit.exited && o.exit.code == 1);
  EXPECT_EQ(o.out, "stage=controller_resolve_start\n");
  const std::string error = last_error_line(read_file(scratch.path("c.err")));
  EXPECT_TRUE(error.starts_with("Error: ServiceRejected { status: 404, code: \"HOST_OFFLINE\"")) << error;
}

// A controller that vanishes once the session is ready, before the peer
// connection is up: the host does not wait for it without end but fails on
// the session's idle limit.
TEST(HostRole, EndsOnTheIdleLimitWhenItsControllerVanishes) {
  Scratch scratch;
  Server server(scratch);
  ASSERT_FALSE(server.url().empty());
  Host host = start_host(scratch, server.url(), "one-time", scratch.env(), "host.err");
  ASSERT_EQ(host.code.size(), 9u) << host.ready_line;
  Child controller = start_controller(scratch, server.url(), host.code, "one-time", scratch.env(), "controller.err");
  bool ready = false;
  for (int i = 0; i < 10 && !ready; ++i) {
    auto line = controller.read_line(20s);
    if (!line) break;
    if (*line == "stage=controller_webrtc_ready") ready = true;
  }
  ASSERT_TRUE(ready);
  controller.kill(SIGKILL);
  controller.wait(5s);

  Outcome ho = host.child.finish(40s);
  EXPECT_FALSE(ho.exit.timed_out) << "the host must end within 40 s";
  EXPECT_TRUE(ho.exit.exited && ho.exit.code == 1);
  const std::string error = last_error_line(read_file(scratch.path("host.err")));
  // When the controller's offer went out just before it died, the host's
  // answer finds no peer and the server's refusal ends the session first;
  // otherwise nothing arrives and the idle limit ends it. Either way the host
  // does not wait without end.
  EXPECT_TRUE(error.find("HeartbeatTimeout") != std::string::npos ||
              error.find("信令会话心跳超时") != std::string::npos ||
              error.find("INVALID_STATE") != std::string::npos)
      << error;
}

}  // namespace
}  // namespace crossprobe::testing
