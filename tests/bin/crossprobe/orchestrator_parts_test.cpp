// The orchestrator's small readers: exit status texts and the device code of
// a ready file.
#include "bin/crossprobe/child_process.hpp"
#include "bin/crossprobe/roles.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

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

}  // namespace
}  // namespace crossprobe::driver
