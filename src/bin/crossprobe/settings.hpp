// The driver's settings and files. Every process of one run reads the
// settings the same way (from its environment, which children inherit, or the
// built-in defaults), so the orchestrator passes none of them on the command
// line. The credentials are never printed or logged.
#pragma once

#include "bin/crossprobe/cli.hpp"
#include "protocol/error.hpp"
#include "protocol/secret.hpp"

#include <string>
#include <string_view>

namespace crossprobe::driver {

// Names of the environment variables that override the defaults.
inline constexpr const char* kLogDirVariable = "CROSSPROBE_LOG_DIR";
inline constexpr const char* kOneTimeSecretVariable = "CROSSPROBE_ONE_TIME_SECRET";
inline constexpr const char* kAccessPasswordVariable = "CROSSPROBE_ACCESS_PASSWORD";
inline constexpr const char* kManualApprovalVariable = "CROSSPROBE_MANUAL_APPROVAL_CREDENTIAL";

// Built-in values, used when the variable is not set.
inline constexpr std::string_view kDefaultLogDir = "/tmp/crossprobe-e2e";
inline constexpr std::string_view kDefaultOneTimeSecret = "crossprobe-e2e-one-time-secret-1";
inline constexpr std::string_view kDefaultAccessPassword = "crossprobe-access-pass";
inline constexpr std::string_view kDefaultManualApproval = "crossprobe-manual-approval";

// The folder of the log and ready files.
std::string driver_log_dir();
// The one-time secret's bytes (controller's credential, host's expected secret).
SecretBytes driver_one_time_secret();
// The access password of the permanent mode.
SecretString driver_access_password();
// The credential of the manual mode.
SecretBytes manual_approval_credential();

// The credential setting that a mode uses, or all three, checked against its
// rule. The error names the variable and the rule, never the value.
Result<void, TextError> check_mode_settings(AuthMode mode);
Result<void, TextError> check_all_settings();

// Creates the log folder and its missing parents, private to the user. An
// existing folder is accepted only if it is a real folder of this user, since
// the files inside must not be reachable by anyone else.
Result<void, IoError> create_log_dir();

// Paths of the driver's files inside the log folder.
std::string driver_file_path(std::string_view name);
std::string mode_prefix(AuthMode mode);
std::string host_log_path(AuthMode mode);
std::string controller_log_path(AuthMode mode);
std::string ready_file_name(long pid);
std::string ready_file_path(long pid);

}  // namespace crossprobe::driver
