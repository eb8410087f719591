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

Result<void, IoError> create_log_dir() {
  const std::string dir = driver_log_dir();
  const std::string context = "create log folder " + dir;
  if (dir.empty()) return IoError(ENOENT, context);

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
  if (S_ISLNK(st.st_mode)) return IoError(ELOOP, context);
  if (!S_ISDIR(st.st_mode)) return IoError(ENOTDIR, context);
  if (st.st_uid != ::geteuid()) return IoError(EPERM, context);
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
