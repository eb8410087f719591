#include "protocol/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace crossprobe::log {

bool enabled(Level level) {
  return level == Level::Error || level == Level::Warn || level == Level::Info;
}

void write(Level level, std::string_view message) {
  if (!enabled(level)) return;
  std::string line;
  line.reserve(message.size() + 8);
  line += level == Level::Error ? "ERROR" : level == Level::Warn ? "WARN" : "INFO";
  line += ' ';
  line += message;
  line += '\n';
  // One write per line so that lines of different threads never interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace crossprobe::log
