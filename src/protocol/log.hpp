// The logging facade. One logger per process writes "LEVEL message" lines to
// standard error; Debug and Trace are dropped.
#pragma once

#include <string_view>

namespace crossprobe::log {

enum class Level { Error, Warn, Info, Debug, Trace };

bool enabled(Level level);
void write(Level level, std::string_view message);

inline void error(std::string_view m) { write(Level::Error, m); }
inline void warn(std::string_view m) { write(Level::Warn, m); }
inline void info(std::string_view m) { write(Level::Info, m); }
inline void debug(std::string_view m) { write(Level::Debug, m); }

}  // namespace crossprobe::log
