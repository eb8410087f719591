// Credential settings held to their rules, run as the real executable: every
// process refuses the setting its mode uses (the orchestrator all of them)
// before any work, naming the variable and the rule, never the value; a value
// at either end of its rule is taken and the work begins.
#include "bin/crossprobe/process.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sys/stat.h>

namespace crossprobe::testing {
namespace {

// Runs the real executable with one malformed credential at a time and checks how it refuses. A
// table of bad values is crossed with the three roles, and each pair becomes one parameterized
// test with its own scratch folder and environment. The last test covers the reverse: bad values
// in variables that a role's mode does not use must not stop it.
const char* const kOneTime = "CROSSPROBE_ONE_TIME_SECRET";
const char* const kAccess = "CROSSPROBE_ACCESS_PASSWORD";
const char* const kManual = "CROSSPROBE_MANUAL_APPROVAL_CREDENTIAL";

const char* const kSecretLength = "长度必须为 16 到 1024 字节";

struct SettingValue {
  const char* name;
  const char* variable;
  std::string value;
  const char* mode;  // the mode that uses the variable
  const char* rule;  // the rule the value breaks; none when it keeps to it
};

const SettingValue kValues[] = {
    {"one_time_15_bytes", kOneTime, "short-secret-15", "one-time", kSecretLength},
    {"one_time_16_bytes", kOneTime, "secret-16-bytes!", "one-time", nullptr},
    {"one_time_1024_bytes", kOneTime, std::string(1024, 's'), "one-time", nullptr},
    {"one_time_1025_bytes", kOneTime, std::string(1025, 's'), "one-time", kSecretLength},
    {"one_time_empty", kOneTime, "", "one-time", kSecretLength},
    {"access_short", kAccess, "short", "permanent", "长期密码长度必须为 8 到 64 个字符"},
    {"access_65_characters", kAccess, std::string(65, 'p'), "permanent", "长期密码长度必须为 8 到 64 个字符"},
    {"access_surrounding_blank", kAccess, " crossprobe-access-pass", "permanent", "长期密码首尾不能包含空格"},
    {"access_one_time_code_shape", kAccess, std::string(26, 'A'), "permanent", "长期密码不能使用临时验证码的格式"},
    {"manual_15_bytes", kManual, "manual-approval", "manual", kSecretLength},
    {"manual_16_bytes", kManual, "manual-approval!", "manual", nullptr},
    {"manual_1024_bytes", kManual, std::string(1024, 'm'), "manual", nullptr},
    {"manual_1025_bytes", kManual, std::string(1025, 'm'), "manual", kSecretLength},
};

enum class Role { Host, Controller, Orchestrator };

struct SettingCase {
  SettingValue setting;
  Role role;
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.setting.name; }

// The endpoint is never reached by a refused setting; one that is taken
// fails there at once, on a port that refuses every connection.
std::vector<std::string> argv_for(Role role, const std::string& mode, const std::string& endpoint) {
  switch (role) {
    case Role::Host: return {exe(), "--role", "host", "--endpoint", endpoint, "--mode", mode};
    case Role::Controller:
      return {exe(), "--role", "controller", "--endpoint", endpoint, "--device-code", "123456789", "--mode", mode};
    case Role::Orchestrator: return {exe(), "--endpoint", endpoint};
  }
  return {};
}

std::vector<SettingCase> all_cases() {
  std::vector<SettingCase> out;
  for (const SettingValue& v : kValues) {
    for (Role r : {Role::Host, Role::Controller, Role::Orchestrator}) out.push_back({v, r});
  }
  return out;
}

// The first line of a role that has begun its work.
std::string first_line_of_work(Role role, const std::string& endpoint) {
  switch (role) {
    case Role::Host: return "HOST_READY code=";
    case Role::Controller: return "stage=controller_resolve_start";
    case Role::Orchestrator: return "server=" + endpoint;
  }
  return {};
}

class CredentialSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(CredentialSetting, IsHeldToItsRuleAtStart) {
  const SettingCase& c = GetParam();
  Scratch scratch;
  ClosedPort endpoint;
  const auto started = Clock::now();
  Outcome o = run(exe(), argv_for(c.role, c.setting.mode, endpoint.url()),
                  scratch.env().set(c.setting.variable, c.setting.value), 60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::cout << "time to end: " << took.count() << " ms\n";

  EXPECT_TRUE(o.exit.exited) << "signal " << o.exit.signal;
  EXPECT_EQ(o.exit.code, 1);
  if (!c.setting.value.empty()) {
    EXPECT_EQ(o.err.find(c.setting.value), std::string::npos);
    EXPECT_EQ(o.out.find(c.setting.value), std::string::npos);
  }
  if (c.setting.rule != nullptr) {
    EXPECT_EQ(o.err, std::string("Error: \"设置 ") + c.setting.variable + " 不符合规则: " + c.setting.rule + "\"\n");
    // Nothing was done before the refusal: no line, no log folder, no child.
    EXPECT_EQ(o.out, "");
    struct stat st {};
    EXPECT_NE(::lstat(scratch.log_dir().c_str(), &st), 0) << "the log folder was made";
  } else {
    // Taken: the work began and failed later, at the endpoint.
    EXPECT_EQ(o.err.find("不符合规则"), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.starts_with(first_line_of_work(c.role, endpoint.url()))) << o.out;
  }
  EXPECT_TRUE(wait_until_no_process_with(scratch.log_dir_entry(), 2s));
}

INSTANTIATE_TEST_SUITE_P(Table, CredentialSetting, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<SettingCase>& info) {
                           const char* role = info.param.role == Role::Host         ? "host"
                                              : info.param.role == Role::Controller ? "controller"
                                                                                    : "orchestrator";
                           return std::string(info.param.setting.name) + "_" + role;
                         });

// A role is not held to a setting that its mode does not use: it starts its
// work and fails later, on the unreachable endpoint.
TEST(BadCredentialSetting, OfAnotherModeDoesNotStopARole) {
  Scratch scratch;
  ClosedPort endpoint;
  Environment env = scratch.env().set(kAccess, "short").set(kManual, "x").set(kOneTime, "y");
  for (Role role : {Role::Host, Role::Controller}) {
    const std::string mode = role == Role::Host ? "one-time" : "manual";
    Environment one = role == Role::Host ? Environment(env).unset(kOneTime) : Environment(env).unset(kManual);
    Outcome o = run(exe(), argv_for(role, mode, endpoint.url()), one, 60s);
    EXPECT_EQ(o.exit.code, 1);
    EXPECT_EQ(o.err.find("不符合规则"), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.starts_with(first_line_of_work(role, endpoint.url()))) << "the role did not start its work";
  }
}

}  // namespace
}  // namespace crossprobe::testing
