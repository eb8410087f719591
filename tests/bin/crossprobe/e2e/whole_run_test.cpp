// Whole runs of the real executable: the orchestrator with its own server
// child or against a separately started server, and the ways a run fails.
#include "bin/crossprobe/process.hpp"
#include "protocol/base64url.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <set>
#include <thread>

namespace crossprobe::testing {
namespace {

const char* const kModes[] = {"one-time", "permanent", "manual"};

// The credential settings a run uses; empty members keep the defaults.
struct Credentials {
  std::string one_time_secret = "crossprobe-e2e-one-time-secret-1";
  std::string access_password = "crossprobe-access-pass";
  std::string manual_approval = "crossprobe-manual-approval";
};

Environment with_credentials(Environment env, const Credentials& c, bool set) {
  if (set) {
    env.set("CROSSPROBE_ONE_TIME_SECRET", c.one_time_secret);
    env.set("CROSSPROBE_ACCESS_PASSWORD", c.access_password);
    env.set("CROSSPROBE_MANUAL_APPROVAL_CREDENTIAL", c.manual_approval);
  } else {
    env.unset("CROSSPROBE_ONE_TIME_SECRET");
    env.unset("CROSSPROBE_ACCESS_PASSWORD");
    env.unset("CROSSPROBE_MANUAL_APPROVAL_CREDENTIAL");
  }
  return env;
}

std::string b64(const std::string& text) {
  return base64url::encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of a log that the role wrote to standard output (the logger's
// and the WebRTC stack's standard-error lines are interleaved with them).
std::vector<std::string> progress_lines(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(log)) {
    if (line.starts_with("HOST_READY") || line.starts_with("stage=") || line.starts_with("PASS ")) {
      out.push_back(line);
    }
  }
  return out;
}

// Every credential text (and the form a frame would carry it in) is absent
// from every file of the log folder and from the orchestrator's output.
void expect_no_credential_text(const std::string& log_dir, const Outcome& o, const Credentials& c) {
  std::vector<std::string> needles = {c.one_time_secret, b64(c.one_time_secret),
                                      c.access_password, b64(c.access_password),
                                      c.manual_approval, b64(c.manual_approval)};
  std::vector<std::pair<std::string, std::string>> haystacks = {{"stdout", o.out}, {"stderr", o.err}};
  for (const std::string& name : files_in(log_dir)) {
    haystacks.emplace_back(name, read_file(log_dir + "/" + name));
  }
  for (const auto& [name, text] : haystacks) {
    for (const std::string& needle : needles) {
      EXPECT_EQ(text.find(needle), std::string::npos) << "credential text in " << name;
    }
  }
}

// One mode's host and controller logs of a passing run.
void expect_passing_mode_logs(const std::string& log_dir, const std::string& mode,
                              const std::string& signaling_endpoint) {
  const std::string host = read_file(log_dir + "/crossprobe-" + mode + "-host.log");
  const std::string controller = read_file(log_dir + "/crossprobe-" + mode + "-controller.log");

  std::vector<std::string> h = progress_lines(host);
  const bool manual = mode == "manual";
  ASSERT_EQ(h.size(), manual ? 4u : 3u) << host;
  std::smatch m;
  const std::regex ready("HOST_READY code=([0-9]{9}) id=(ed25519-sha256:[A-Za-z0-9_-]{43}) mode=" + mode);
  EXPECT_TRUE(std::regex_match(h[0], m, ready)) << h[0];
  EXPECT_EQ(lines_of(host).front(), h[0]) << "HOST_READY is the first line";
  const std::regex ticket("stage=host_ticket session=(\\S+)");
  ASSERT_TRUE(std::regex_match(h[1], m, ticket)) << h[1];
  const std::string session = m[1];
  if (manual) {
    EXPECT_EQ(h[2], "stage=manual_approval_requested session=" + session);
  }
  EXPECT_EQ(h.back(), "PASS mode=" + mode + " role=host");

  std::vector<std::string> c = progress_lines(controller);
  ASSERT_EQ(c.size(), 8u) << controller;
  EXPECT_EQ(c[0], "stage=controller_resolve_start");
  const std::string ticket_prefix =
      "stage=controller_ticket session=" + session + " signaling=" + signaling_endpoint + " transport=";
  EXPECT_EQ(c[1].rfind(ticket_prefix, 0), 0u) << c[1];
  EXPECT_GT(c[1].size(), ticket_prefix.size());
  const std::vector<std::string> rest = {
      "stage=controller_signaling_connect_start", "stage=controller_signaling_connected",
      "stage=controller_webrtc_ready",            "stage=controller_data_channels_ready",
      "stage=controller_handshake_start",         "stage=PASS mode=" + mode + " role=controller"};
  EXPECT_EQ(std::vector<std::string>(c.begin() + 2, c.end()), rest);
  EXPECT_EQ(controller.find("Error: "), std::string::npos) << controller;
  EXPECT_EQ(host.find("Error: "), std::string::npos) << host;
}

// The orchestrator's output and folder after a passing run.
void expect_passing_run(const Scratch& scratch, const Outcome& o, const std::string& server_url,
                        LeftoverChildren& leftovers) {
  EXPECT_TRUE(o.exit.exited && o.exit.code == 0)
      << "status " << o.exit.code << " signal " << o.exit.signal << "\n" << o.out << o.err;
  std::vector<std::string> lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 5u) << o.out;
  EXPECT_EQ(lines[0], "server=" + server_url);
  const std::string dir = scratch.log_dir();
  for (int i = 0; i < 3; ++i) {
    std::string mode = kModes[i];
    EXPECT_EQ(lines[1 + i], "mode=" + mode + " host=exit status: 0 controller=exit status: 0 logs=" +
                                dir + "/crossprobe-" + mode + "-host.log," + dir + "/crossprobe-" +
                                mode + "-controller.log");
  }
  EXPECT_EQ(lines[4], "ALL_PASS logs=" + dir);
  EXPECT_EQ(o.err, "");

  std::smatch m;
  ASSERT_TRUE(std::regex_match(server_url, m, std::regex("http://(127\\.0\\.0\\.1:[0-9]+)"))) << server_url;
  const std::string signaling = "ws://" + m[1].str() + "/v1/signaling/ws";
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    expect_passing_mode_logs(dir, mode, signaling);
  }
  for (const std::string& name : files_in(dir)) {
    EXPECT_EQ(name.find("host-ready-"), std::string::npos) << "left in the log folder: " << name;
  }
  // Every child was reaped before the orchestrator ended: none was left for
  // the test to reap, and none runs on.
  EXPECT_EQ(leftovers.take(), std::vector<std::string>{});
  EXPECT_TRUE(processes_with_env_entry(scratch.log_dir_entry()).empty());
}

struct RunCase {
  const char* name;
  bool set_credentials;
  Credentials credentials;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class WholeRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(WholeRun, PassesEveryModeAndLeavesNothingBehind) {
  LeftoverChildren leftovers;
  Scratch scratch;
  const RunCase& rc = GetParam();
  Environment env = with_credentials(scratch.env(), rc.credentials, rc.set_credentials);
  Outcome o = run(exe(), {exe()}, env, 120s);
  std::vector<std::string> lines = lines_of(o.out);
  ASSERT_FALSE(lines.empty()) << o.err;
  ASSERT_TRUE(lines[0].starts_with("server=")) << o.out;
  expect_passing_run(scratch, o, lines[0].substr(7), leftovers);
  std::vector<std::string> expected_files = {"crossprobe-manual-controller.log", "crossprobe-manual-host.log",
                                             "crossprobe-one-time-controller.log", "crossprobe-one-time-host.log",
                                             "crossprobe-permanent-controller.log", "crossprobe-permanent-host.log",
                                             "crossprobe-server.log"};
  EXPECT_EQ(files_in(scratch.log_dir()), expected_files);
  expect_no_credential_text(scratch.log_dir(), o, rc.credentials);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WholeRun,
    ::testing::Values(RunCase{"built_in_credentials", false, Credentials{}},
                      RunCase{"credentials_from_settings", true,
                              Credentials{"0123456789abcdefghij-klmnopqrst", "user-chosen-password-77",
                                          "manual-approval-from-settings"}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A server started apart, named by --endpoint: no server child, the URL shown
// as given, and the server still serving after the run.
TEST(WholeRunAgainstExternalServer, PassesEveryModeAndLeavesTheServerRunning) {
  LeftoverChildren leftovers;
  Scratch scratch;
  Child server = Child::spawn(exe(), {exe(), "--role", "server"}, scratch.env(), Stream::pipe(),
                              Stream::file(scratch.path("server.log")));
  ASSERT_TRUE(server.started());
  auto ready = server.read_line(10s);
  ASSERT_TRUE(ready && ready->starts_with("READY http://")) << ready.value_or("<none>");
  const std::string url = ready->substr(6);

  Outcome o = run(exe(), {exe(), "--endpoint", url}, scratch.env(), 120s);
  EXPECT_TRUE(server.running()) << "the orchestrator must not stop a server it did not start";
  server.kill();
  server.wait(5s);
  expect_passing_run(scratch, o, url, leftovers);
  const std::vector<std::string> names = files_in(scratch.log_dir());
  EXPECT_EQ(std::count(names.begin(), names.end(), "crossprobe-server.log"), 0);
}

// A mode in which only the host fails ends the run after its summary line;
// the modes after it never start, the server child is stopped, and the
// reader sees the mode named. The permanent host's log is a FIFO whose
// reader goes away once the host has its ticket: the host's passing line
// then has nowhere to go, while its controller passes.
TEST(WholeRunFailures, AModeWhoseHostAloneFailsEndsTheRunAndStopsTheServer) {
  LeftoverChildren leftovers;
  Scratch scratch;
  ASSERT_EQ(::mkdir(scratch.log_dir().c_str(), 0700), 0);
  const std::string dir = scratch.log_dir();
  // A log of a mode that the run will not reach keeps its old content.
  { std::ofstream(dir + "/crossprobe-manual-host.log") << "old"; }
  const std::string host_log = dir + "/crossprobe-permanent-host.log";
  ASSERT_EQ(::mkfifo(host_log.c_str(), 0600), 0);
  int reader = ::open(host_log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string host_output;
  std::thread drain([&] {
    const auto deadline = Clock::now() + 60s;
    char buf[4096];
    while (host_output.find("stage=host_ticket") == std::string::npos && Clock::now() < deadline) {
      ssize_t n = ::read(reader, buf, sizeof buf);
      if (n > 0) {
        host_output.append(buf, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    ::close(reader);
  });
  Outcome o = run(exe(), {exe()}, scratch.env(), 120s);
  drain.join();

  EXPECT_TRUE(o.exit.exited);
  EXPECT_EQ(o.exit.code, 1);
  std::vector<std::string> lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 3u) << o.out << o.err;
  EXPECT_TRUE(lines[1].starts_with("mode=one-time host=exit status: 0 controller=exit status: 0 "));
  EXPECT_EQ(lines[2], "mode=permanent host=exit status: 1 controller=exit status: 0 logs=" + host_log + "," + dir +
                          "/crossprobe-permanent-controller.log");
  EXPECT_EQ(o.err, "Error: \"双进程测试失败: permanent\"\n");
  EXPECT_TRUE(host_output.starts_with("HOST_READY code=")) << host_output;
  EXPECT_NE(read_file(dir + "/crossprobe-permanent-controller.log").find("stage=PASS mode=permanent role=controller"),
            std::string::npos);
  EXPECT_EQ(read_file(dir + "/crossprobe-manual-host.log"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir + "/crossprobe-manual-controller.log"));
  EXPECT_EQ(leftovers.take(), std::vector<std::string>{}) << "the server child was stopped but not reaped";
  EXPECT_TRUE(processes_with_env_entry(scratch.log_dir_entry()).empty());
  // The FIFO has no writer left; a reader of the folder would wait on it.
  ::unlink(host_log.c_str());
  expect_no_credential_text(dir, o, Credentials{});
  EXPECT_EQ(host_output.find(Credentials{}.access_password), std::string::npos);
}

// Ready files left under the process ids that the run's children get (a
// file, a FIFO, a link to a file) are never taken for a host's answer: the
// run passes, and each host's earlier file is gone. The run has a process-id
// namespace of its own, so the ids its processes get are those counted from 1
// and no other process on the machine can take one of them first; a file is
// left under each of the first few thousand.
struct LeftFileCase {
  const char* name;
  // Leaves the file at `path`; `stale` is a file with a ready line of no host.
  std::function<bool(const std::string& path, const std::string& stale)> leave;
};

void PrintTo(const LeftFileCase& c, std::ostream* os) { *os << c.name; }

class WholeRunReadyFiles : public ::testing::TestWithParam<LeftFileCase> {};

TEST_P(WholeRunReadyFiles, LeftUnderTheHostsProcessIdsAreNotTakenForTheirAnswers) {
  LeftoverChildren leftovers;
  Scratch scratch;
  const std::string dir = scratch.log_dir();
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string stale = scratch.path("stale.txt");
  { std::ofstream(stale) << "HOST_READY code=000000000 id=ed25519-sha256:stale mode=one-time"; }
  // Far more ids than a run's processes and threads take.
  constexpr long kLeft = 6000;
  std::vector<std::string> planted;
  for (long pid = 1; pid <= kLeft; ++pid) {
    const std::string path = dir + "/host-ready-" + std::to_string(pid) + ".txt";
    ASSERT_TRUE(GetParam().leave(path, stale)) << path;
    planted.push_back(path);
  }

  Outcome o = run(kUnshare, in_own_pid_namespace({exe()}), scratch.env(), 120s);

  std::vector<std::string> gone;
  for (const std::string& path : planted) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec) && !std::filesystem::exists(path, ec)) {
      gone.push_back(path.substr(path.rfind('/') + 1));
    }
    std::filesystem::remove(path, ec);
  }
  EXPECT_EQ(gone.size(), 3u) << "each of the three hosts had a file left under its id\n"
                             << ::testing::PrintToString(gone) << "\n" << o.err;
  std::vector<std::string> lines = lines_of(o.out);
  ASSERT_FALSE(lines.empty()) << o.err;
  ASSERT_TRUE(lines[0].starts_with("server=")) << o.out;
  expect_passing_run(scratch, o, lines[0].substr(7), leftovers);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WholeRunReadyFiles,
    ::testing::Values(
        LeftFileCase{"file_with_a_ready_line",
                     [](const std::string& path, const std::string& stale) {
                       return std::filesystem::copy_file(stale, path);
                     }},
        LeftFileCase{"fifo", [](const std::string& path, const std::string&) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        LeftFileCase{"link_to_a_file_with_a_ready_line",
                     [](const std::string& path, const std::string& stale) {
                       return ::symlink(stale.c_str(), path.c_str()) == 0;
                     }}),
    [](const ::testing::TestParamInfo<LeftFileCase>& info) { return info.param.name; });

// A server that is not there (its port refuses every connection): the host
// announces itself, then fails its listen; the controller fails its resolve;
// the mode fails.
TEST(WholeRunFailures, AServerThatIsGoneFailsTheFirstMode) {
  Scratch scratch;
  ClosedPort gone;
  const std::string url = gone.url();
  Outcome o = run(exe(), {exe(), "--endpoint", url}, scratch.env(), 60s);
  EXPECT_TRUE(o.exit.exited);
  EXPECT_EQ(o.exit.code, 1);
  std::vector<std::string> lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 2u) << o.out;
  EXPECT_EQ(lines[0], "server=" + url);
  EXPECT_TRUE(lines[1].starts_with("mode=one-time host=exit status: 1 controller=exit status: 1 logs="))
      << lines[1];
  EXPECT_EQ(o.err, "Error: \"双进程测试失败: one-time\"\n");
  const std::string host = read_file(scratch.log_dir() + "/crossprobe-one-time-host.log");
  const std::string controller = read_file(scratch.log_dir() + "/crossprobe-one-time-controller.log");
  EXPECT_NE(host.find("Error: Request("), std::string::npos) << host;
  EXPECT_NE(controller.find("Error: Request("), std::string::npos) << controller;
  EXPECT_TRUE(wait_until_no_process_with(scratch.log_dir_entry(), 2s));
}

}  // namespace
}  // namespace crossprobe::testing
