#include "bin/crossprobe/settings.hpp"

#include "remote_control/handshake/transcript.hpp"
#include "services/one_time_password/access_password.hpp"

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

// A setting that breaks its rule, named with the rule; the value itself is
// never shown: it is a credential.
TextError broken_rule(const char* variable, std::string_view rule) {
  return TextError::with(fill_message(fill_message("设置 {} 不符合规则: {}", variable), rule));
}

// A secret that the handshake carries must fit its length rule, or the run
// would fail only once a whole connection stands.
Result<void, TextError> check_secret_length(const char* variable, std::string_view fallback) {
  const std::size_t length = setting(variable, fallback).size();
  if (length >= kMinSecretBytes && length <= kMaxSecretBytes) return {};
  return broken_rule(variable, fill_message(fill_message("长度必须为 {} 到 {} 字节", std::to_string(kMinSecretBytes)),
                                            std::to_string(kMaxSecretBytes)));
}

// The password rules are those of its derivation; a derivation that passes
// them is cheap enough to run once at start.
Result<void, TextError> check_access_password() {
  auto derived = derive_access_password_secret(driver_access_password().view(), "");
  if (derived) return {};
  return broken_rule(kAccessPasswordVariable, derived.error().display());
}

}  // namespace

Result<void, TextError> check_mode_settings(AuthMode mode) {
  switch (mode) {
    case AuthMode::OneTime: return check_secret_length(kOneTimeSecretVariable, kDefaultOneTimeSecret);
    case AuthMode::Permanent: return check_access_password();
    case AuthMode::Manual: return check_secret_length(kManualApprovalVariable, kDefaultManualApproval);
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
