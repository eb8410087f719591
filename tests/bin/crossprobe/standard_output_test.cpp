// Progress lines on a redirected standard output: they reach the reader at
// once, and a reader that has gone away fails the role instead of killing it.
#include "bin/crossprobe/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

namespace crossprobe::testing {
namespace {

struct ClosedPipeCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const ClosedPipeCase& c, std::ostream* os) { *os << c.name; }

class ClosedStandardOutput : public ::testing::TestWithParam<ClosedPipeCase> {};

// A role whose first line meets a pipe without a reader ends with status 1
// and the write error, not with the broken-pipe signal.
// Standard output redirected to a file: the first stage line is in the file
// while the controller still waits for the server's answer.
TEST(StandardOutput, AStageLineReachesARedirectedFileAtOnce) {
  Scratch scratch;
  SilentListener server;
  const std::string out = scratch.path("controller.out");
  Child c = Child::spawn(exe(),
                         {exe(), "--role", "controller", "--endpoint", server.url(), "--device-code",
                          "123 456-789", "--mode", "one-time"},
                         scratch.env(), Stream::file(out), Stream::null());
  ASSERT_TRUE(c.started());
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    text = read_file(out);
  }
  EXPECT_EQ(text, "stage=controller_resolve_start\n");
  EXPECT_TRUE(c.running()) << "the line must arrive before the process ends";
  // The code with a blank and a hyphen was accepted and the resolve sent.
  for (int i = 0; i < 500 && !server.connection_waiting(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.connection_waiting());
  c.kill();
  c.wait(5s);
}

TEST_P(ClosedStandardOutput, EndsTheRoleWithStatusOne) {
  Scratch scratch;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  std::vector<std::string> argv{exe()};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  Child c = Child::spawn(exe(), argv, scratch.env(), Stream::from_fd(p[1]), Stream::pipe());
  ::close(p[1]);
  ASSERT_TRUE(c.started());
  Outcome o = c.finish(30s);
  EXPECT_TRUE(o.exit.exited) << "ended by signal " << o.exit.signal;
  EXPECT_EQ(o.exit.code, 1);
  EXPECT_EQ(o.err.rfind("Error: Os { code: 32, message: \"Broken pipe\"", 0), 0u) << o.err;
  // A server child that the orchestrator started does not outlive it.
  EXPECT_TRUE(wait_until_no_process_with(scratch.log_dir_entry(), 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Roles, ClosedStandardOutput,
    ::testing::Values(ClosedPipeCase{"controller",
                                     {"--role", "controller", "--endpoint", "http://127.0.0.1:9",
                                      "--device-code", "123456789", "--mode", "one-time"}},
                      ClosedPipeCase{"host", {"--role", "host", "--endpoint", "http://127.0.0.1:9", "--mode", "manual"}},
                      ClosedPipeCase{"server", {"--role", "server"}},
                      ClosedPipeCase{"orchestrator_with_its_server", {}},
                      ClosedPipeCase{"orchestrator_with_endpoint", {"--endpoint", "http://127.0.0.1:9"}}),
    [](const ::testing::TestParamInfo<ClosedPipeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace crossprobe::testing

namespace crossprobe::testing {
namespace {

// A role started with its standard output closed: the descriptor number is
// not handed to anything else the process opens, so the first line fails
// just as a write to a closed output does.
class ClosedStandardOutputDescriptor : public ::testing::TestWithParam<ClosedPipeCase> {};

TEST_P(ClosedStandardOutputDescriptor, FailsTheFirstLineWithBadDescriptor) {
  Scratch scratch;
  std::vector<std::string> argv{exe()};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  Child c = Child::spawn(exe(), argv, scratch.env(), Stream::closed(), Stream::pipe());
  ASSERT_TRUE(c.started());
  Outcome o = c.finish(30s);
  EXPECT_TRUE(o.exit.exited) << "ended by signal " << o.exit.signal;
  EXPECT_EQ(o.exit.code, 1);
  EXPECT_EQ(o.err, "Error: Os { code: 9, message: \"Bad file descriptor\", context: \"write standard output\" }\n");
  EXPECT_TRUE(wait_until_no_process_with(scratch.log_dir_entry(), 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Roles, ClosedStandardOutputDescriptor,
    ::testing::Values(ClosedPipeCase{"server", {"--role", "server"}},
                      ClosedPipeCase{"host", {"--role", "host", "--endpoint", "http://127.0.0.1:9", "--mode", "one-time"}},
                      ClosedPipeCase{"controller",
                                     {"--role", "controller", "--endpoint", "http://127.0.0.1:9",
                                      "--device-code", "123456789", "--mode", "one-time"}},
                      ClosedPipeCase{"orchestrator", {}}),
    [](const ::testing::TestParamInfo<ClosedPipeCase>& info) { return info.param.name; });

// What a descriptor of a running process is: the name it is open on, and
// whether it was opened for reading only.
struct OpenDescriptor {
  std::string name;
  bool read_only = false;
};

OpenDescriptor descriptor_of(pid_t pid, int fd) {
  OpenDescriptor d;
  std::error_code ec;
  d.name = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
  // "flags:\t0100000": the open flags in octal.
  const std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  auto at = info.find("flags:");
  if (at != std::string::npos) {
    d.read_only = (std::stoul(info.substr(at + 6), nullptr, 8) & O_ACCMODE) == O_RDONLY;
  }
  return d;
}

// A server started with standard input and standard error closed announces
// itself, keeps serving, and writes nothing but its READY line to its
// output, even when a request makes it log. Each closed descriptor is held by
// /dev/null, open for reading only, so nothing the server opens later takes
// its number and a log line meets a descriptor it cannot write to.
TEST(ClosedStandardDescriptors, LeaveTheServerServingWithOnlyItsReadyLine) {
  Scratch scratch;
  Child c = Child::spawn(exe(), {exe(), "--role", "server"}, scratch.env(), Stream::pipe(), Stream::closed(),
                         /*close_input=*/true);
  ASSERT_TRUE(c.started());
  auto ready = c.read_line(10s);
  ASSERT_TRUE(ready && ready->starts_with("READY http://127.0.0.1:")) << ready.value_or("<none>");
  for (int fd : {0, 2}) {
    const OpenDescriptor d = descriptor_of(c.pid(), fd);
    EXPECT_EQ(d.name, "/dev/null") << "descriptor " << fd;
    EXPECT_TRUE(d.read_only) << "descriptor " << fd;
  }
  // A request the server answers, on a descriptor it opened after start.
  const unsigned port = static_cast<unsigned>(std::stoul(ready->substr(ready->rfind(':') + 1)));
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(s, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(c.running());
  c.kill();
  Outcome o = c.finish(5s);
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace crossprobe::testing
