// The command line of the real executable: arguments in, standard error and
// exit status out.
#include "bin/crossprobe/process.hpp"
#include "bin/crossprobe/settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace crossprobe::testing {
namespace {

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;  // after argument 0
  std::string stderr_text;        // the whole standard error
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

// A log folder that cannot be made: the orchestrator's first step fails on
// it at once, which shows that the orchestrator (and no other role) ran.
const std::string kUnmakeableLogDir = "/dev/null/crossprobe-logs";
const std::string kOrchestratorRan =
    "Error: Os { code: 20, message: \"Not a directory\", context: \"create log folder " +
    kUnmakeableLogDir + "\" }\n";

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, EndsWithTheTextErrorAndStatusOne) {
  const CommandLineCase& c = GetParam();
  std::vector<std::string> argv{exe()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Outcome o = run(exe(), argv, Environment().set("CROSSPROBE_LOG_DIR", kUnmakeableLogDir), 20s);
  EXPECT_TRUE(o.exit.exited) << "signal " << o.exit.signal;
  EXPECT_EQ(o.exit.code, 1);
  EXPECT_EQ(o.err, c.stderr_text);
  EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        CommandLineCase{"host_without_endpoint",
                        {"--role", "host", "--mode", "one-time"},
                        "Error: \"缺少 --endpoint\"\n"},
        CommandLineCase{"host_without_mode",
                        {"--role", "host", "--endpoint", "http://127.0.0.1:9"},
                        "Error: \"缺少 --mode\"\n"},
        CommandLineCase{"host_endpoint_flag_last",
                        {"--role", "host", "--mode", "one-time", "--endpoint"},
                        "Error: \"缺少 --endpoint\"\n"},
        CommandLineCase{"host_flag_joined_with_equals_is_not_the_flag",
                        {"--role", "host", "--endpoint=http://127.0.0.1:9", "--mode", "one-time"},
                        "Error: \"缺少 --endpoint\"\n"},
        CommandLineCase{"host_mode_in_other_letter_case",
                        {"--role", "host", "--endpoint", "http://127.0.0.1:9", "--mode", "One-Time"},
                        "Error: \"未知认证模式: One-Time\"\n"},
        CommandLineCase{"host_first_of_two_modes_wins",
                        {"--role", "host", "--mode", "Manual", "--endpoint", "e", "--mode", "manual"},
                        "Error: \"未知认证模式: Manual\"\n"},
        CommandLineCase{"host_empty_mode",
                        {"--role", "host", "--endpoint", "e", "--mode", ""},
                        "Error: \"未知认证模式: \"\n"},
        CommandLineCase{"controller_without_endpoint",
                        {"--role", "controller", "--device-code", "123456789", "--mode", "manual"},
                        "Error: \"缺少 --endpoint\"\n"},
        CommandLineCase{"controller_without_device_code",
                        {"--role", "controller", "--endpoint", "http://127.0.0.1:9", "--mode",
                         "permanent"},
                        "Error: \"缺少 --device-code\"\n"},
        CommandLineCase{"controller_device_code_checked_before_mode",
                        {"--role", "controller", "--endpoint", "e", "--mode", "bogus"},
                        "Error: \"缺少 --device-code\"\n"},
        CommandLineCase{"controller_without_mode",
                        {"--role", "controller", "--endpoint", "e", "--device-code", "1"},
                        "Error: \"缺少 --mode\"\n"},
        CommandLineCase{"controller_unknown_mode",
                        {"--role", "controller", "--endpoint", "e", "--device-code", "1", "--mode",
                         "一次性"},
                        "Error: \"未知认证模式: 一次性\"\n"},
        // The debug form of a text error escapes quotes, backslashes and
        // control characters and keeps other text as it is.
        CommandLineCase{"mode_text_with_characters_to_escape",
                        {"--role", "host", "--endpoint", "e", "--mode", "a\"b\\c\nd\te\x1b"},
                        "Error: \"未知认证模式: a\\\"b\\\\c\\nd\\te\\u{1b}\"\n"},
        CommandLineCase{"argument_that_is_not_utf8",
                        {"--role", "host", "--endpoint", "\xff\xfe", "--mode", "one-time"},
                        "Error: \"命令行参数不是有效的 UTF-8\"\n"},
        CommandLineCase{"no_role_runs_the_orchestrator", {}, kOrchestratorRan},
        CommandLineCase{"role_in_other_letter_case_runs_the_orchestrator",
                        {"--role", "Server"},
                        kOrchestratorRan},
        CommandLineCase{"empty_role_runs_the_orchestrator", {"--role", ""}, kOrchestratorRan},
        CommandLineCase{"role_flag_last_runs_the_orchestrator", {"--role"}, kOrchestratorRan},
        CommandLineCase{"unknown_role_runs_the_orchestrator",
                        {"--role", "hostess", "--mode", "nonsense"},
                        kOrchestratorRan}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

// Argument 0 is the program's own path and is never searched for a flag.
TEST(CommandLineArgumentZero, IsNotTakenAsAFlag) {
  Outcome o = run(exe(), {"--role", "host"},
                  Environment().set("CROSSPROBE_LOG_DIR", kUnmakeableLogDir), 20s);
  EXPECT_TRUE(o.exit.exited);
  EXPECT_EQ(o.exit.code, 1);
  EXPECT_EQ(o.err, kOrchestratorRan);
}

// Each flag is searched on its own: the endpoint is the text "--mode", the
// mode is the one given, and the run fails later, at the endpoint check.
TEST(CommandLineFlags, AreReadIndependentlyOfEachOther) {
  Scratch scratch;
  Outcome o = run(exe(), {exe(), "--role", "host", "--endpoint", "--mode", "one-time"}, scratch.env(), 20s);
  EXPECT_TRUE(o.exit.exited);
  EXPECT_EQ(o.exit.code, 1);
  std::vector<std::string> lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 1u) << o.out;
  EXPECT_TRUE(lines[0].starts_with("HOST_READY code=")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" mode=one-time")) << lines[0];
  EXPECT_EQ(o.err, "Error: InvalidEndpoint\n");
}

// The log folder is made with its missing parents, private to the user; an
// existing folder of the user is accepted, a symbolic link in its place or a
// plain file is not.
TEST(LogFolder, IsCreatedPrivateWithItsParents) {
  Scratch scratch;
  std::string dir = scratch.path("a/b/logs");
  mode_t old_mask = ::umask(022);
  ::setenv("CROSSPROBE_LOG_DIR", dir.c_str(), 1);
  auto made = driver::create_log_dir();
  auto again = driver::create_log_dir();
  ::unsetenv("CROSSPROBE_LOG_DIR");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(again) << again.error().debug();
  for (const std::string& p : {scratch.path("a"), scratch.path("a/b"), dir}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST(LogFolder, RefusesASymbolicLinkOrAFileInItsPlace) {
  Scratch scratch;
  ASSERT_EQ(::mkdir(scratch.path("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(scratch.path("elsewhere").c_str(), scratch.path("link").c_str()), 0);
  { std::ofstream(scratch.path("plain")) << "x"; }
  struct Case {
    std::string dir;
    int code;
  };
  for (const Case& c : {Case{scratch.path("link"), ELOOP}, Case{scratch.path("plain"), ENOTDIR},
                        Case{scratch.path("plain/logs"), ENOTDIR}}) {
    ::setenv("CROSSPROBE_LOG_DIR", c.dir.c_str(), 1);
    auto made = driver::create_log_dir();
    ::unsetenv("CROSSPROBE_LOG_DIR");
    ASSERT_FALSE(made) << c.dir;
    EXPECT_EQ(made.error().code(), c.code) << c.dir;
    EXPECT_NE(made.error().display().find("create log folder " + c.dir), std::string::npos);
  }
}

// What is wrong with a log folder is said in the error: a link named with a
// trailing slash is still a link, an empty setting names no folder, and a
// folder of another user is not this user's.
TEST(LogFolder, SaysWhatIsWrongWithIt) {
  Scratch scratch;
  ASSERT_EQ(::mkdir(scratch.path("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(scratch.path("elsewhere").c_str(), scratch.path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(scratch.path("theirs").c_str(), 0700), 0);
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  const bool can_give_away = ::chown(scratch.path("theirs").c_str(), other, static_cast<gid_t>(-1)) == 0;
  struct Case {
    std::string dir;
    int code;
    std::string says;
  };
  std::vector<Case> cases = {
      {scratch.path("link/"), ELOOP, "create log folder " + scratch.path("link") + ": a symbolic link, not a folder"},
      {scratch.path("link//"), ELOOP, "a symbolic link, not a folder"},
      {"", EINVAL, "create log folder: CROSSPROBE_LOG_DIR is empty; it must name a folder"},
  };
  if (can_give_away) {
    cases.push_back({scratch.path("theirs"), EPERM,
                     "create log folder " + scratch.path("theirs") + ": owned by user " + std::to_string(other) +
                         ", not by this user (" + std::to_string(::geteuid()) + ")"});
  }
  for (const Case& c : cases) {
    ::setenv("CROSSPROBE_LOG_DIR", c.dir.c_str(), 1);
    auto made = driver::create_log_dir();
    ::unsetenv("CROSSPROBE_LOG_DIR");
    ASSERT_FALSE(made) << c.dir;
    EXPECT_EQ(made.error().code(), c.code) << c.dir;
    EXPECT_NE(made.error().display().find(c.says), std::string::npos) << made.error().display();
  }
  // Nothing was made where the link points.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path("elsewhere")));
}

// A ready file that cannot be moved into place: the error names the
// temporary file and the name it should have had. The host is held between
// fork and its program's start, so the folder in the way is made under the
// id it really has.
TEST(HostReadyFile, ThatCannotBeMovedIntoPlaceNamesBothFiles) {
  Scratch scratch;
  ASSERT_EQ(::mkdir(scratch.log_dir().c_str(), 0700), 0);
  Child host = Child::spawn_held(
      exe(), {exe(), "--role", "host", "--endpoint", "http://127.0.0.1:9", "--mode", "one-time"}, scratch.env());
  ASSERT_TRUE(host.started());
  const std::string pid = std::to_string(host.pid());
  const std::string target = scratch.log_dir() + "/host-ready-" + pid + ".txt";
  const std::string temp = scratch.log_dir() + "/.host-ready-" + pid + ".txt.tmp";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  host.release();
  Outcome o = host.finish(30s);
  EXPECT_TRUE(o.exit.exited) << "signal " << o.exit.signal;
  EXPECT_EQ(o.exit.code, 1);
  EXPECT_EQ(o.err, "Error: Os { code: 21, message: \"Is a directory\", context: \"move ready file " + temp +
                       " into place as " + target + "\" }\n");
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

}  // namespace
}  // namespace crossprobe::testing
