// The JSON reader and its typed readers. An accepted document, written
// again, reads back as the same document; every string in it is valid UTF-8;
// a number is read as the nearest double to its text, and finite.
#include "fuzz_check.hpp"
#include "protocol/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

using namespace crossprobe;

namespace {

// Recurses through arrays and objects and writes each value by its kind, so an integer that was
// read as unsigned goes out through u64 and a signed one through i64. Members go out in the order
// the document holds them, which same relies on when it compares by position.
void write_value(json::Writer& w, const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind()) {
    case K::Null: w.null(); break;
    case K::Bool: w.boolean(v.as_bool()); break;
    case K::Int64: w.i64(v.as_int64()); break;
    case K::Uint64: w.u64(v.as_uint64()); break;
    case K::Double: {
      char buf[64];
      // With no format given, to_chars yields the shortest text that reads back as exactly this
      // double, so the round trip loses no digits. 64 bytes are ample for it. The value 2.0 comes
      // out as "2" and is then made "2.0"; 1e+23 already has its 'e' and stays as it is.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_double());
      std::string text(buf, end);
      // A bare integer text would read back as an integer kind.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      w.raw(text);
      break;
    }
    case K::String: w.string(v.as_string()); break;
    case K::Array:
      w.begin_array();
      for (const auto& item : v.items()) write_value(w, item);
      w.end_array();
      break;
    case K::Object:
      w.begin_object();
      for (const auto& [key, value] : v.members()) {
        w.key(std::string_view(key));
        write_value(w, value);
      }
      w.end_object();
      break;
  }
}

// Stricter than numeric equality: the kinds must match first, so an Int64 5 differs from a Uint64
// 5 and from a Double 5.0. Arrays and objects are compared by position, so the same members in
// another order count as a difference.
bool same(const json::Value& a, const json::Value& b) {
  using K = json::Value::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null: return true;
    case K::Bool: return a.as_bool() == b.as_bool();
    case K::Int64: return a.as_int64() == b.as_int64();
    case K::Uint64: return a.as_uint64() == b.as_uint64();
    // -0.0 == 0.0 holds for doubles, so the sign bit is compared too; without it a lost minus sign
    // would go unnoticed.
    case K::Double: return std::signbit(a.as_double()) == std::signbit(b.as_double()) &&
                           a.as_double() == b.as_double();
    case K::String: return a.as_string() == b.as_string();
    case K::Array:
      // The sizes are compared before the loop, which indexes both arrays by the length of the
      // first.
      if (a.items().size() != b.items().size()) return false;
      for (std::size_t i = 0; i < a.items().size(); ++i) {
        if (!same(a.items()[i], b.items()[i])) return false;
      }
      return true;
    case K::Object:
      if (a.members().size() != b.members().size()) return false;
      for (std::size_t i = 0; i < a.members().size(); ++i) {
        if (std::string_view(a.members()[i].first) != std::string_view(b.members()[i].first)) return false;
        if (!same(a.members()[i].second, b.members()[i].second)) return false;
      }
      return true;
  }
  return false;
}

// Walks the whole tree, keys included. The input is handed down unchanged so that a failure deep
// in the tree is reported with the full document.
void check_texts(const json::Value& v, std::string_view input) {
  using K = json::Value::Kind;
  if (v.kind() == K::String) {
    fuzz::require(fuzz::is_valid_utf8(v.as_string()), "an accepted string is valid UTF-8", input);
  } else if (v.kind() == K::Double) {
    fuzz::require(std::isfinite(v.as_double()), "an accepted number is finite", input);
  } else if (v.kind() == K::Array) {
    for (const auto& item : v.items()) check_texts(item, input);
  } else if (v.kind() == K::Object) {
    for (const auto& [key, value] : v.members()) {
      fuzz::require(fuzz::is_valid_utf8(std::string_view(key)), "an accepted key is valid UTF-8", input);
      check_texts(value, input);
    }
  }
}

// A document that is one number: its double is the one the C library reads
// from the same text (correctly rounded).
void check_lone_number(const json::Value& v, std::string_view input) {
  // Integers have kinds of their own and are not checked here; a document that is an array, object
  // or string leaves here as well.
  if (v.kind() != json::Value::Kind::Double) return;
  // Only JSON's four whitespace bytes are trimmed. For " 1.5\n" b is 1 and e is 3, so three
  // characters are kept. Neither search can miss, since the input has already parsed as a number.
  std::size_t b = input.find_first_not_of(" \t\r\n");
  std::size_t e = input.find_last_not_of(" \t\r\n");
  std::string text(input.substr(b, e - b + 1));
  // strtod needs a terminated string, which a string_view does not promise, hence the copy into
  // text.
  double expected = std::strtod(text.c_str(), nullptr);
  fuzz::require(expected == v.as_double() && std::signbit(expected) == std::signbit(v.as_double()),
                "a number reads as the double nearest to its text", input);
}

// The typed readers over an accepted object: whatever they hand back keeps
// to their own rules.
void exercise_typed_readers(const json::Value& v, std::string_view input) {
  auto r = json::ObjectReader::open(v);
  if (!r) return;
  (void)json::read_tag(v);
  // Each reader is tried on each member whatever its kind, so a refusal is an ordinary result;
  // only values handed back are checked. The calls whose results are dropped are there just to run
  // the reader code.
  for (const auto& [key, value] : v.members()) {
    std::string_view k = std::string_view(key);
    if (auto s = r->required_string(k)) {
      fuzz::require(fuzz::is_valid_utf8(*s), "a typed string is valid UTF-8", input);
    }
    if (auto n = r->required_u16(k)) {
      fuzz::require(value.kind() != json::Value::Kind::Double, "a u16 is an integer", input);
    }
    if (auto n = r->required_u8(k)) {
      fuzz::require(*n <= 0xff, "a u8 fits", input);
    }
    (void)r->required_u64(k);
    (void)r->optional_u64(k, true);
    (void)r->optional_u16(k, false);
    (void)r->required_bool(k);
    (void)r->optional_string(k, true);
    (void)r->optional_secret_string(k, true);
    (void)r->required_secret_string(k);
    (void)r->required_object(k);
    (void)r->required_array(k);
    if (auto list = r->required_string_list(k)) {
      for (const auto& s : *list) {
        fuzz::require(fuzz::is_valid_utf8(s), "a listed string is valid UTF-8", input);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  auto doc = json::parse(input);
  if (!doc) return 0;
  // Comes before the writing below: write_value would turn an infinite or NaN double into text
  // that is not JSON.
  check_texts(*doc, input);
  check_lone_number(*doc, input);
  exercise_typed_readers(*doc, input);

  json::Writer w;
  write_value(w, *doc);
  auto again = json::parse(w.view());
  // From here on failures report the written text, not the input, since that is what was read the
  // second time.
  if (!again) fuzz::fail("an accepted document, written, reads again", w.view());
  fuzz::require(same(*doc, *again), "an accepted document, written and read again, is equal", w.view());
  return 0;
}
