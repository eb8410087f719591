#include "bin/crossprobe/cli.hpp"

#include "bin/crossprobe/roles.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cstdio>

namespace crossprobe::driver {

namespace {
std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

std::string_view to_text(AuthMode mode) {
  switch (mode) {
    case AuthMode::OneTime: return "one-time";
    case AuthMode::Permanent: return "permanent";
    case AuthMode::Manual: return "manual";
  }
  return "";
}

Result<AuthMode, TextError> parse_mode(std::string_view text) {
  for (AuthMode m : {AuthMode::OneTime, AuthMode::Permanent, AuthMode::Manual}) {
    if (text == to_text(m)) return m;
  }
  return TextError::with(fill_message("未知认证模式: {}", text));
}

void set_arguments(std::vector<std::string> args) { arguments() = std::move(args); }

std::optional<std::string> arg_value(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> arg_value(std::string_view flag) {
  return arg_value(arguments(), flag);
}

Result<void, IoError> print_line(std::string_view line) {
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
      std::fputc('\n', stdout) == EOF) {
    int e = errno ? errno : EIO;
    std::clearerr(stdout);
    return IoError(e, "write standard output");
  }
  if (std::fflush(stdout) != 0) {
    int e = errno ? errno : EIO;
    std::clearerr(stdout);
    return IoError(e, "flush standard output");
  }
  return {};
}

Result<void, IoError> print_stage(std::string_view text) {
  std::string line = "stage=";
  line += text;
  return print_line(line);
}

namespace {
template <class F>
BoxedResult<> run_async(boost::asio::io_context& io, F make_task) {
  auto fut = boost::asio::co_spawn(io, make_task(), boost::asio::use_future);
  return fut.get();
}
}  // namespace

BoxedResult<> dispatch(boost::asio::io_context& io) {
  std::optional<std::string> role = arg_value("--role");
  if (role && *role == "server") {
    return run_async(io, [] { return run_server_role(); });
  }
  if (role && *role == "host") {
    auto endpoint = arg_value("--endpoint");
    if (!endpoint) return BoxedError::text("缺少 --endpoint");
    auto mode_text = arg_value("--mode");
    if (!mode_text) return BoxedError::text("缺少 --mode");
    auto mode = parse_mode(*mode_text);
    if (!mode) return BoxedError(mode.error());
    return run_async(io, [&] { return run_host_role(*endpoint, *mode); });
  }
  if (role && *role == "controller") {
    auto endpoint = arg_value("--endpoint");
    if (!endpoint) return BoxedError::text("缺少 --endpoint");
    auto code = arg_value("--device-code");
    if (!code) return BoxedError::text("缺少 --device-code");
    auto mode_text = arg_value("--mode");
    if (!mode_text) return BoxedError::text("缺少 --mode");
    auto mode = parse_mode(*mode_text);
    if (!mode) return BoxedError(mode.error());
    return run_async(io, [&] { return run_controller_role(*endpoint, *code, *mode); });
  }
  return run_orchestrator(arg_value("--endpoint"));
}

}  // namespace crossprobe::driver
