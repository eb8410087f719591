/*
 * Turns the process's arguments into one running role and gives the roles their shared output and
 * text helpers. The arguments sit in one process-wide list that must be filled before async_main,
 * which first checks them all as UTF-8 and then picks the role. Server, host and controller run as
 * coroutines on the main scheduler while the calling thread waits for their result; the
 * orchestrator runs directly on the calling thread. Failures come back as values, including
 * exceptions thrown while a role runs.
 */
#include "bin/crossprobe/cli.hpp"

#include "bin/crossprobe/roles.hpp"
#include "bin/crossprobe/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>

namespace crossprobe::driver {

namespace {
// The list has no lock, so it must be set before other threads read it.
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

// Compares against to_text, so the accepted spellings are exactly the printed ones, case included.
// A new mode must be added to this list as well as to the switch.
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
      // The value is not inspected: "--endpoint --mode manual" gives "--mode" as the endpoint, and
      // a lookup of --mode still finds "manual". A flag in last place reads the same as an absent
      // one.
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
    // errno was cleared first because stdio need not set it; EIO then stands in. It is saved
    // before clearerr, which keeps this failure from marking the stream for later calls.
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

// With two threads, a third blocking job waits its turn. As the pool is not destroyed, process
// exit does not join a job that is still running.
boost::asio::any_io_executor blocking_executor() {
  // Made on first use and never torn down: it lives as long as the process.
  static boost::asio::thread_pool* pool = new boost::asio::thread_pool(2);
  return pool->get_executor();
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the rejection
    // below, as do stray continuation bytes and F5 upwards.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which would otherwise read past the end on a sequence cut short.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 AF decodes to 0x2F, which is overlong, ED
    // A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000, beyond the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += len;
  }
  return true;
}

namespace {
// Blocks until the task ends, so other threads must be running io or this never returns. The wait
// also keeps the caller's locals alive for a task that refers to them.
template <class F>
BoxedResult<> run_async(boost::asio::io_context& io, F make_task) {
  auto fut = boost::asio::co_spawn(io, make_task(), boost::asio::use_future);
  try {
    return fut.get();
  } catch (const std::exception& e) {
    // Role code returns its failures as values; this only keeps a stray
    // exception (out of memory, say) from ending the process unreported.
    return BoxedError::text(e.what());
  }
}

BoxedResult<> dispatch(Runtime& runtime) {
  boost::asio::io_context& io = runtime.main();
  std::optional<std::string> role = arg_value("--role");
  if (role && *role == "server") {
    return run_async(io, [&] { return run_server_role(runtime.connection_schedulers()); });
  }
  if (role && *role == "host") {
    auto endpoint = arg_value("--endpoint");
    if (!endpoint) return BoxedError::text("缺少 --endpoint");
    auto mode_text = arg_value("--mode");
    if (!mode_text) return BoxedError::text("缺少 --mode");
    auto mode = parse_mode(*mode_text);
    if (!mode) return BoxedError(mode.error());
    // Settings are checked before the task is started, so a bad one fails the role before any of
    // its work begins.
    if (auto checked = check_mode_settings(*mode); !checked) return BoxedError(checked.error());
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
    if (auto checked = check_mode_settings(*mode); !checked) return BoxedError(checked.error());
    return run_async(io, [&] { return run_controller_role(*endpoint, *code, *mode); });
  }
  // The orchestrator does only blocking work on this thread.
  try {
    // The endpoint is optional here, so its absence is passed on rather than reported. This call
    // bypasses run_async and needs its own catch.
    return run_orchestrator(arg_value("--endpoint"));
  } catch (const std::exception& e) {
    return BoxedError::text(e.what());
  }
}
}  // namespace

std::vector<boost::asio::any_io_executor> Runtime::connection_schedulers() const {
  std::vector<boost::asio::any_io_executor> out;
  if (!one_thread_each) return out;
  // Executors do not own their schedulers, so the Runtime must outlive the returned list.
  for (const auto& s : schedulers) out.push_back(s->get_executor());
  return out;
}

BoxedResult<> async_main(Runtime& runtime) {
  // The logging facade writes "LEVEL message" lines to standard error from
  // the first call on; there is nothing further to install.
  for (const std::string& arg : arguments()) {
    if (!is_valid_utf8(arg)) return BoxedError::text("命令行参数不是有效的 UTF-8");
  }
  return dispatch(runtime);
}

}  // namespace crossprobe::driver
