// The face that every error kind of the system shares, the result type that
// carries them, and the boxed error that the driver's role flows return.
#pragma once

#include <boost/system/result.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace crossprobe {

// Every error kind answers three questions: how it looks to a developer
// (debug form), how it reads to a person (display form), and what caused it.
class Error {
 public:
  virtual ~Error() = default;
  virtual std::string debug() const = 0;
  virtual std::string display() const = 0;
  virtual const Error* source() const { return nullptr; }
  virtual std::unique_ptr<Error> clone() const = 0;
};

// CRTP helper so that each kind gets clone() for free.
template <class Derived>
class ErrorKind : public Error {
 public:
  std::unique_ptr<Error> clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

template <class T, class E>
using Result = boost::system::result<T, E>;

// Reached only when code calls value() on a failed result, which the system
// never does on purpose; it keeps boost::system::result usable with our kinds.
template <class E>
  requires std::derived_from<E, Error>
[[noreturn]] void throw_exception_from_error(const E& e, const boost::source_location&) {
  throw std::runtime_error(e.debug());
}

// Debug-form helpers shared by all kinds.
// A text in double quotes with quotation mark, reverse solidus and control
// characters escaped; other bytes (Chinese text included) as they are.
std::string debug_quote(std::string_view text);

// Builds "Name(a, b)".
class DebugTuple {
 public:
  explicit DebugTuple(std::string_view name);
  DebugTuple& field(std::string_view debug_text);
  DebugTuple& text(std::string_view value) { return field(debug_quote(value)); }
  DebugTuple& number(std::uint64_t value) { return field(std::to_string(value)); }
  DebugTuple& signed_number(std::int64_t value) { return field(std::to_string(value)); }
  std::string str() const;

 private:
  std::string out_;
  bool any_ = false;
};

// Builds "Name { a: 1, b: \"x\" }".
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name);
  DebugStruct& field(std::string_view name, std::string_view debug_text);
  DebugStruct& text(std::string_view name, std::string_view value) {
    return field(name, debug_quote(value));
  }
  DebugStruct& number(std::string_view name, std::uint64_t value) {
    return field(name, std::to_string(value));
  }
  DebugStruct& signed_number(std::string_view name, std::int64_t value) {
    return field(name, std::to_string(value));
  }
  std::string str() const;

 private:
  std::string out_;
  bool any_ = false;
};

// Replaces the first "{}" of a message with a value.
std::string fill_message(std::string_view message, std::string_view value);

// A fixed text of the driver used as an error: display is the text, debug is
// the quoted text.
class TextError final : public ErrorKind<TextError> {
 public:
  TextError() = default;
  static TextError with(std::string text) {
    TextError e;
    e.text_ = std::move(text);
    return e;
  }
  std::string debug() const override { return debug_quote(text_); }
  std::string display() const override { return text_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// An operating-system error (spawning, files, standard streams).
class IoError final : public ErrorKind<IoError> {
 public:
  IoError() = default;
  IoError(int errno_value, std::string context);
  static IoError last(std::string context);  // from errno
  std::string debug() const override;
  std::string display() const override;
  int code() const { return errno_; }

 private:
  int errno_ = 0;
  std::string context_;
};

// The one generic error of the driver: owns a value of any error kind.
class BoxedError {
 public:
  template <class E>
    requires std::derived_from<std::remove_cvref_t<E>, Error>
  BoxedError(E&& e)  // NOLINT: implicit boxing is the point
      : inner_(std::make_unique<std::remove_cvref_t<E>>(std::forward<E>(e))) {}
  explicit BoxedError(std::unique_ptr<Error> inner) : inner_(std::move(inner)) {}
  BoxedError() : inner_(std::make_unique<TextError>()) {}
  static BoxedError text(std::string t) { return BoxedError(TextError::with(std::move(t))); }

  BoxedError(BoxedError&&) noexcept = default;
  BoxedError& operator=(BoxedError&&) noexcept = default;
  BoxedError(const BoxedError& other) : inner_(other.inner_->clone()) {}
  BoxedError& operator=(const BoxedError& other) {
    inner_ = other.inner_->clone();
    return *this;
  }

  std::string debug() const { return inner_->debug(); }
  std::string display() const { return inner_->display(); }
  const Error* source() const { return inner_->source(); }
  const Error& get() const { return *inner_; }
  // The boxed value as its own kind, or null.
  template <class E>
  const E* as() const {
    return dynamic_cast<const E*>(inner_.get());
  }

 private:
  std::unique_ptr<Error> inner_;
};

template <class E>
  requires std::derived_from<E, BoxedError>
[[noreturn]] void throw_exception_from_error(const E& e, const boost::source_location&) {
  throw std::runtime_error(e.debug());
}

[[noreturn]] inline void throw_exception_from_error(const BoxedError& e,
                                                    const boost::source_location&) {
  throw std::runtime_error(e.debug());
}

template <class T = void>
using BoxedResult = Result<T, BoxedError>;

}  // namespace crossprobe
