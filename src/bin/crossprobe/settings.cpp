#include "bin/crossprobe/settings.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace crossprobe::driver {

namespace {
// The variable's value when it is set (even when empty), else the default.
std::string_view setting(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return fallback;
  return value;
}
}  // namespace

std::string driver_log_dir() { return std::string(setting(kLogDirVariable, kDefaultLogDir)); }

SecretBytes driver_one_time_secret() {
  return SecretBytes::from_text(setting(kOneTimeSecretVariable, kDefaultOneTimeSecret));
}

SecretString driver_access_password() {
  return SecretString(setting(kAccessPasswordVariable, kDefaultAccessPassword));
}

SecretBytes manual_approval_credential() {
  return SecretBytes::from_text(setting(kManualApprovalVariable, kDefaultManualApproval));
}

namespace {

// What a credential setting must look like, and the rule as the user reads it.
struct CredentialRule {
  const char* variable;
  std::size_t length;
  bool (*allowed)(unsigned char);
  const char* rule;
};

bool lower_digit_or_hyphen(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
bool visible_ascii(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

// Every text of this shape also keeps the access-password rules (no
// surrounding white space, 8 to 64 characters, never 26 code symbols).
constexpr CredentialRule kOneTimeSecretRule{kOneTimeSecretVariable, 32, lower_digit_or_hyphen,
                                            "必须是 32 个字符，每个为小写字母、数字或连字符"};
constexpr CredentialRule kAccessPasswordRule{kAccessPasswordVariable, 22, lower_digit_or_hyphen,
                                             "必须是 22 个字符，每个为小写字母、数字或连字符"};
constexpr CredentialRule kManualApprovalRule{kManualApprovalVariable, 26, visible_ascii,
                                             "必须是 26 个可见 ASCII 字符"};

Result<void, TextError> check(const CredentialRule& r, std::string_view fallback) {
  const std::string_view value = setting(r.variable, fallback);
  bool fits = value.size() == r.length;
  for (char c : value) fits = fits && r.allowed(static_cast<unsigned char>(c));
  if (fits) return {};
  // The value itself is never shown: it is a credential.
  return TextError::with(std::string("设置 ") + r.variable + " 不符合规则: " + r.rule);
}

}  // namespace

Result<void, TextError> check_mode_settings(AuthMode mode) {
  switch (mode) {
    case AuthMode::OneTime: return check(kOneTimeSecretRule, kDefaultOneTimeSecret);
    case AuthMode::Permanent: return check(kAccessPasswordRule, kDefaultAccessPassword);
    case AuthMode::Manual: return check(kManualApprovalRule, kDefaultManualApproval);
  }
  return {};
}

Result<void, TextError> check_all_settings() {
  for (AuthMode mode : {AuthMode::OneTime, AuthMode::Permanent, AuthMode::Manual}) {
    if (auto checked = check_mode_settings(mode); !checked) return checked;
  }
  return {};
}

Result<void, IoError> create_log_dir() {
  std::string dir = driver_log_dir();
  if (dir.empty()) {
    return IoError(EINVAL, std::string("create log folder: ") + kLogDirVariable + " is empty; it must name a folder");
  }
  // "link/" would name the folder the link points to; the name itself is
  // what must be a folder.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string context = "create log folder " + dir;

  // Every missing component, parents included, is made private; an existing
  // component is left as it is.
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = dir.find('/', at + 1);
    std::string part = dir.substr(0, at);
    while (part.size() > 1 && part.back() == '/') part.pop_back();
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return IoError::last(context);
  }

  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return IoError::last(context);
  if (S_ISLNK(st.st_mode)) return IoError(ELOOP, context + ": a symbolic link, not a folder");
  if (!S_ISDIR(st.st_mode)) return IoError(ENOTDIR, context + ": exists and is not a folder");
  if (st.st_uid != ::geteuid()) {
    return IoError(EPERM, context + ": owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
                              std::to_string(::geteuid()) + ")");
  }
  return {};
}

std::string driver_file_path(std::string_view name) {
  std::string path = driver_log_dir();
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string mode_prefix(AuthMode mode) {
  std::string prefix = "crossprobe-";
  prefix += to_text(mode);
  return prefix;
}

std::string host_log_path(AuthMode mode) { return driver_file_path(mode_prefix(mode) + "-host.log"); }

std::string controller_log_path(AuthMode mode) {
  return driver_file_path(mode_prefix(mode) + "-controller.log");
}

std::string ready_file_name(long pid) { return "host-ready-" + std::to_string(pid) + ".txt"; }

std::string ready_file_path(long pid) { return driver_file_path(ready_file_name(pid)); }

}  // namespace crossprobe::driver
