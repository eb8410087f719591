// The orchestrator's small readers: exit status texts and the device code of
// a ready file.
#include "bin/crossprobe/child_process.hpp"
#include "bin/crossprobe/roles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace crossprobe::driver {
namespace {

TEST(ExitStatusText, NamesEachWayAChildCanEnd) {
  struct Case {
    int raw;
    const char* text;
    bool success;
  };
  const Case cases[] = {
      {0x0000, "exit status: 0", true},
      {0x0100, "exit status: 1", false},
      {0xff00, "exit status: 255", false},
      {0x0009, "signal: 9 (SIGKILL)", false},
      {0x008b, "signal: 11 (SIGSEGV) (core dumped)", false},
      {0x137f, "stopped (not terminated) by signal: 19 (SIGSTOP)", false},
      {0xffff, "continued (WIFCONTINUED)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exit_status_text(ExitStatus{c.raw}), c.text) << std::hex << c.raw;
    EXPECT_EQ(ExitStatus{c.raw}.success(), c.success) << std::hex << c.raw;
  }
}

TEST(ReadyText, YieldsTheDeviceCodeAfterCodeEquals) {
  struct Case {
    const char* text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"HOST_READY code=123456789 id=ed25519-sha256:abc mode=one-time", "123456789"},
      {"HOST_READY\tcode=987654321\nid=x", "987654321"},
      // Unicode white space separates pieces too (no-break space, ideographic space).
      {"HOST_READY\xc2\xa0" "code=111222333\xe3\x80\x80id=x", "111222333"},
      {"  code=1 code=2", "1"},
      {"HOST_READY code= id=x", ""},
      {"HOST_READY xcode=123 id=x", std::nullopt},
      {"HOST_READY CODE=123", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_code_from_ready_text(c.text), c.code) << c.text;
  }
}

// Only a regular file is read as a ready file, and the read never waits: a
// FIFO at the name has no writer, and a link may point anywhere.
TEST(ReadyFile, IsReadOnlyWhenItIsARegularFile) {
  char templ[] = "/tmp/crossprobe-ready-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string dir = templ;
  const std::string line = "HOST_READY code=123456789 id=x mode=one-time";
  { std::ofstream(dir + "/regular") << line; }
  { std::ofstream(dir + "/not-utf8") << "code=1\xff"; }
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir + "/regular").c_str(), (dir + "/link").c_str()), 0);
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  for (const Case& c : {Case{"regular", line}, Case{"fifo", std::nullopt}, Case{"folder", std::nullopt},
                        Case{"link", std::nullopt}, Case{"not-utf8", std::nullopt}, Case{"absent", std::nullopt}}) {
    const std::string path = dir + "/" + c.name;
    auto read = std::async(std::launch::async, [path] { return read_ready_file(path); });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the read waits";
      // Give the blocked open its writer so the test can end.
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    EXPECT_EQ(read.get(), c.text) << c.name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace crossprobe::driver
