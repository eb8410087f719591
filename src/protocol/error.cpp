/*
 * Builds the debug and display texts of errors. DebugTuple and DebugStruct grow one string field
 * by field, with any_ choosing between the opening bracket and a comma, and IoError passes its
 * number and context through DebugStruct.
 */
#include "protocol/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace crossprobe {

namespace {
void append_code_escape(std::string& out, unsigned code) {
  // Callers pass codes up to 0x9f, so the longest text is six characters plus the NUL.
  char buf[12];
  std::snprintf(buf, sizeof buf, "\\u{%x}", code);
  out += buf;
}
}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are two bytes, 0xC2 then 0x80 to 0x9F; U+009B alone is
    // a terminal's CSI, so they are escaped like the one-byte controls.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        append_code_escape(out, next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_code_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

DebugTuple::DebugTuple(std::string_view name) : out_(name) {}

DebugTuple& DebugTuple::field(std::string_view debug_text) {
  out_ += any_ ? ", " : "(";
  out_ += debug_text;
  any_ = true;
  return *this;
}

// Closes a copy, so more fields can follow a call. Without fields no bracket was opened and the
// bare name is returned.
std::string DebugTuple::str() const { return any_ ? out_ + ")" : out_; }

DebugStruct::DebugStruct(std::string_view name) : out_(name) {}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view debug_text) {
  out_ += any_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += debug_text;
  any_ = true;
  return *this;
}

std::string DebugStruct::str() const { return any_ ? out_ + " }" : out_; }

std::string fill_message(std::string_view message, std::string_view value) {
  auto at = message.find("{}");
  if (at == std::string_view::npos) return std::string(message);
  std::string out(message.substr(0, at));
  out += value;
  out += message.substr(at + 2);
  return out;
}

IoError::IoError(int errno_value, std::string context)
    : errno_(errno_value), context_(std::move(context)) {}

// errno is read only here, after the caller has built the context, so nothing in between may
// change it.
IoError IoError::last(std::string context) { return IoError(errno, std::move(context)); }

std::string IoError::debug() const {
  return DebugStruct("Os")
      .signed_number("code", errno_)
      .text("message", std::strerror(errno_))
      .text("context", context_)
      .str();
}

std::string IoError::display() const {
  std::string out = context_;
  // An empty context leaves out the separator too; with "open" and error 2 the text starts "open:
  // " and ends "(os error 2)".
  if (!out.empty()) out += ": ";
  out += std::strerror(errno_);
  out += " (os error " + std::to_string(errno_) + ")";
  return out;
}

}  // namespace crossprobe
