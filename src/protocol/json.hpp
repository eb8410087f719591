// The system's JSON reader and writer.
//
// Reading goes through a document of our own rather than a DOM that keeps one
// value per key: every member is kept (so a repeated key can be refused),
// integers keep their exact kind, nesting is counted, and every string the
// document holds is wiped when it is released (frames carry secrets).
#pragma once

#include "protocol/error.hpp"
#include "protocol/secret.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crossprobe::json {

// The reader's own failure: a short English text of what was wrong.
class JsonError final : public ErrorKind<JsonError> {
 public:
  JsonError() = default;
  // A factory rather than a constructor, so that a result of text is never
  // ambiguous between its value and its error.
  static JsonError with(std::string message) {
    JsonError e;
    e.message_ = std::move(message);
    return e;
  }
  std::string debug() const override { return DebugTuple("Json").text(message_).str(); }
  std::string display() const override { return message_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <class T>
using JsonResult = Result<T, JsonError>;

inline constexpr int kMaxDepth = 127;

class Value {
 public:
  enum class Kind { Null, Bool, Int64, Uint64, Double, String, Array, Object };
  using Member = std::pair<WipingString, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value int64(std::int64_t v);
  static Value uint64(std::uint64_t v);
  static Value dbl(double v);
  static Value string(std::string_view s);
  static Value array();
  static Value object();

  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_array() const { return kind_ == Kind::Array; }

  bool as_bool() const { return bool_; }
  std::int64_t as_int64() const { return i64_; }
  std::uint64_t as_uint64() const { return u64_; }
  double as_double() const { return dbl_; }
  std::string_view as_string() const { return str_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Unsigned integer of a given width: no fraction, no exponent, no sign
  // (but "-0"), and within range.
  std::optional<std::uint64_t> unsigned_value(std::uint64_t max) const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::int64_t i64_ = 0;
  std::uint64_t u64_ = 0;
  double dbl_ = 0;
  WipingString str_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// One JSON text; white space around it allowed, anything else refused.
JsonResult<Value> parse(std::string_view text);
inline JsonResult<Value> parse(std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads the fields of one JSON object by name. Each known key may occur once;
// unknown keys are skipped.
class ObjectReader {
 public:
  // Fails unless the value is an object.
  static JsonResult<ObjectReader> open(const Value& v, std::string_view what = "record");

  // The value of a key, null if missing; fails if the key occurs twice.
  JsonResult<const Value*> find(std::string_view key) const;
  JsonResult<const Value*> required(std::string_view key) const;

  JsonResult<std::string> required_string(std::string_view key) const;
  // Several required strings at once, each into its field, in the order given
  // (the first missing or mistyped one is the error).
  using StringField = std::pair<std::string_view, std::string*>;
  JsonResult<void> required_strings(std::span<const StringField> fields) const;
  JsonResult<SecretString> required_secret_string(std::string_view key) const;
  // Missing (and, when null_ok, null) gives nothing.
  JsonResult<std::optional<std::string>> optional_string(std::string_view key,
                                                         bool null_ok) const;
  JsonResult<bool> required_bool(std::string_view key) const;
  JsonResult<std::uint64_t> required_u64(std::string_view key) const;
  JsonResult<std::uint16_t> required_u16(std::string_view key) const;
  JsonResult<std::uint8_t> required_u8(std::string_view key) const;
  JsonResult<std::optional<std::uint64_t>> optional_u64(std::string_view key,
                                                        bool null_ok) const;
  JsonResult<std::optional<std::uint16_t>> optional_u16(std::string_view key,
                                                        bool null_ok) const;
  JsonResult<std::optional<SecretString>> optional_secret_string(std::string_view key,
                                                                 bool null_ok) const;
  JsonResult<std::vector<std::string>> required_string_list(std::string_view key) const;
  JsonResult<const Value*> required_object(std::string_view key) const;
  JsonResult<const Value*> required_array(std::string_view key) const;

  // An enumeration: the string must equal one wire text exactly.
  template <class E, class Parse>
  JsonResult<E> required_enum(std::string_view key, Parse parse_fn) const {
    auto s = required_string(key);
    if (!s) return s.error();
    std::optional<E> v = parse_fn(*s);
    if (!v) return JsonError::with("unknown value for \"" + std::string(key) + "\"");
    return *v;
  }
  // Missing (and, when null_ok, null) gives nothing; any other value must be
  // one of the wire texts.
  template <class E, class Parse>
  JsonResult<std::optional<E>> optional_enum(std::string_view key, bool null_ok,
                                             Parse parse_fn) const {
    auto s = optional_string(key, null_ok);
    if (!s) return s.error();
    if (!*s) return std::optional<E>();
    std::optional<E> v = parse_fn(**s);
    if (!v) return JsonError::with("unknown value for \"" + std::string(key) + "\"");
    return std::optional<E>(*v);
  }
  template <class E, class Parse>
  JsonResult<std::vector<E>> required_enum_list(std::string_view key, Parse parse_fn) const {
    auto list = required_string_list(key);
    if (!list) return list.error();
    std::vector<E> out;
    for (const auto& s : *list) {
      std::optional<E> v = parse_fn(s);
      if (!v) return JsonError::with("unknown value in \"" + std::string(key) + "\"");
      out.push_back(*v);
    }
    return out;
  }

  const Value& value() const { return *obj_; }

 private:
  explicit ObjectReader(const Value* obj) : obj_(obj) {}
  const Value* obj_;
};

// The "type" tag of a tagged message.
JsonResult<std::string> read_tag(const Value& v);

// Element helpers for values that are not object members.
JsonResult<std::string> string_of(const Value& v, std::string_view what);
JsonResult<std::uint64_t> unsigned_of(const Value& v, std::uint64_t max, std::string_view what);

// Compact writer with the system's minimal escaping. Its buffer is wiped when
// it is released, so it may carry secrets.
class Writer {
 public:
  explicit Writer(std::size_t reserve = 256);
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& boolean(bool b);
  Writer& null();
  // Writes an already-serialized JSON value as is.
  Writer& raw(std::string_view json);

  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    put(v);
    return *this;
  }
  Writer& field_null(std::string_view k) { return key(k).null(); }

  // Output as plain text (the caller owns any wiping of the copy).
  std::string str() const { return std::string(buf_.view()); }
  // Output as secret text.
  SecretString secret() const { return SecretString(buf_.view()); }
  std::string_view view() const { return buf_.view(); }

 private:
  void before_value();
  void put(std::string_view s) { string(s); }
  void put(const std::string& s) { string(s); }
  void put(const char* s) { string(s); }
  void put(bool b) { boolean(b); }
  void put(std::uint64_t v) { u64(v); }
  void put(std::uint32_t v) { u64(v); }
  void put(std::uint16_t v) { u64(v); }
  void put(std::uint8_t v) { u64(v); }
  void put(std::int64_t v) { i64(v); }
  void put(int v) { i64(v); }

  SecretString buf_;
  std::vector<bool> first_;  // one per open container
  bool after_key_ = false;
};

// The "type" member written first in a tagged message's object.
void write_tag_entry(Writer& w, std::string_view tag);

// The escaped form of one string (with its quotes).
std::string escape_string(std::string_view s);

}  // namespace crossprobe::json
