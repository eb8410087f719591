/*
 * Turns JSON text into a Value tree and writes JSON text back out. parse() runs Boost.JSON's event
 * parser, and Builder turns its events into a tree by keeping a stack of open containers and
 * handing each finished value to its parent. ObjectReader then looks up members of that tree by
 * name and reports a missing, repeated or mistyped one as a JsonError. It holds a pointer into the
 * tree, so the tree must outlive it. Writer goes the other way: its calls append to one buffer in
 * document order, and before_value() works out the commas from the state left by earlier calls.
 */
#include "protocol/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace crossprobe::json {

// Each factory sets the kind and the one field that belongs to it; the others keep their defaults.
// The as_...() accessors do not check the kind, so callers test it first.
Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
Value Value::int64(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Int64;
  v.i64_ = i;
  return v;
}
Value Value::uint64(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Uint64;
  v.u64_ = u;
  return v;
}
Value Value::dbl(double d) {
  Value v;
  v.kind_ = Kind::Double;
  v.dbl_ = d;
  return v;
}
Value Value::string(std::string_view s) {
  Value v;
  v.kind_ = Kind::String;
  v.str_.assign(s.data(), s.size());
  return v;
}
Value Value::array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}
Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

// Nested values are wiped by their own destructors when items_ and members_ are destroyed after
// this body; the keys are plain pair members of this value, so they are wiped here.
Value::~Value() {
  // The whole capacity: a moved-from short string keeps its bytes in place.
  sodium_memzero(str_.data(), str_.capacity());
  for (auto& m : members_) {
    if (!m.first.empty()) sodium_memzero(m.first.data(), m.first.size());
  }
}

// An integer that fits a signed 64-bit number arrives as Int64 and a larger one as Uint64, so both
// kinds are tried. With max 0xffff, 65535 is returned while 65536 and -1 give nothing. 5.0 is a
// Double and gives nothing either, although its value is whole.
std::optional<std::uint64_t> Value::unsigned_value(std::uint64_t max) const {
  if (kind_ == Kind::Int64) {
    if (i64_ < 0) return std::nullopt;
    auto u = static_cast<std::uint64_t>(i64_);
    if (u > max) return std::nullopt;
    return u;
  }
  if (kind_ == Kind::Uint64) {
    if (u64_ > max) return std::nullopt;
    return u64_;
  }
  return std::nullopt;
}

namespace {

namespace bj = boost::json;
using bj::error_code;
using bj::string_view;

// Builds our document from the parser's events and counts nesting itself.
class Builder {
 public:
  // The parser requires these limits from its handler. The largest size_t in effect switches them
  // off, leaving the length of the input as the bound.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  // A container goes on the stack when it begins and reaches its parent when it ends, so a
  // half-read container is never part of the result.
  bool on_array_begin(error_code& ec) { return open(Value::array(), ec); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code& ec) { return open(Value::object(), ec); }
  bool on_object_end(std::size_t, error_code&) { return close(); }

  // The parser may deliver one string in several pieces. They gather in part_ until on_string or
  // on_key brings the last one.
  bool on_string_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    Value v = Value::string(std::string_view(part_.data(), part_.size()));
    wipe_part();
    return add(std::move(v));
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The key waits in the slot of the innermost open object until its value is complete, which may
  // be after a whole nested container has been read.
  bool on_key(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    keys_.back().assign(part_.data(), part_.size());
    wipe_part();
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The integer was converted exactly, so its text is not needed. Any pieces gathered must still
  // be dropped, or they would stand in front of the digits of the next double.
  bool on_int64(std::int64_t i, string_view, error_code&) {
    number_.clear();
    return add(Value::int64(i));
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number_.clear();
    return add(Value::uint64(u));
  }
  // The parser's own conversion is fast but not always correctly rounded, and
  // it turns magnitudes beyond a double into infinity: the value is read again
  // from the number's source text.
  bool on_double(double, string_view s, error_code& ec) {
    // s is just the last piece of the number, so it is joined to the earlier ones before the text
    // is read.
    number_.append(s.data(), s.size());
    std::optional<double> d = read_finite_double(number_);
    number_.clear();
    if (!d) {
      // The flag lets parse() tell this failure from the parser's own errors. 1e400, for example,
      // reads as infinity and ends here.
      out_of_range = true;
      ec = bj::error::exponent_overflow;
      return false;
    }
    return add(Value::dbl(*d));
  }
  bool on_bool(bool b, error_code&) { return add(Value::boolean(b)); }
  bool on_null(error_code&) { return add(Value::null()); }
  // Comments are turned off in the parser options; returning false would stop the parse in any
  // case.
  bool on_comment_part(string_view, error_code&) { return false; }
  bool on_comment(string_view, error_code&) { return false; }

  // Both flags are read by parse() after the run to choose the error text. result is filled when a
  // value completes with no container open, which is the root.
  bool too_deep = false;
  bool out_of_range = false;
  std::optional<Value> result;

  // A parse that fails in the middle of a string leaves its first pieces in part_, so they are
  // wiped here.
  ~Builder() { wipe_part(); }

 private:
  bool open(Value v, error_code& ec) {
    // Tested before the push: the 127th container finds 126 open and is accepted, the 128th finds
    // 127 and is refused.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      too_deep = true;
      ec = bj::error::too_deep;
      return false;
    }
    stack_.push_back(std::move(v));
    // Arrays get a key slot too, though they never use it, so that stack_ and keys_ stay the same
    // length and their last entries belong together.
    keys_.emplace_back();
    return true;
  }
  // Both entries are popped before add(), so that the parent is on top again. For {"a":[1]},
  // closing the array uncovers the object and its waiting key "a", and the array is stored under
  // it.
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(v));
  }
  bool add(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_array()) {
      top.items().push_back(std::move(v));
    } else {
      // Appended without looking for an equal key, so repeats stay in the tree and
      // ObjectReader::find can refuse them.
      top.members().emplace_back(std::move(keys_.back()), std::move(v));
      // A moved-from string has an unspecified value, so the slot is emptied for the next key.
      keys_.back().clear();
    }
    return true;
  }
  void wipe_part() {
    // clear() resets the length but leaves the bytes in memory, so they are overwritten first.
    if (!part_.empty()) sodium_memzero(part_.data(), part_.size());
    part_.clear();
  }

  // The correctly rounded double of a JSON number's text, or nothing when its
  // magnitude is beyond the largest finite double (a value below the smallest
  // one rounds to zero, as it should). strtod_l with the "C" locale, so that a
  // locale set by anyone else cannot change what a decimal point is.
  static std::optional<double> read_finite_double(const std::string& text) {
    // Created on the first call and kept for the life of the process; initialization of a local
    // static is thread-safe.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (c_locale == locale_t(0)) return std::nullopt;
    double d = ::strtod_l(text.c_str(), nullptr, c_locale);
    // Infinity is the test rather than errno, because strtod may also report a range error for
    // tiny values. 1e-400 gives 0 and is accepted, 1e400 gives infinity and is not.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }

  // The open containers, outermost first, with one entry in keys_ for each.
  std::vector<Value> stack_;
  std::vector<WipingString> keys_;
  WipingString part_;
  std::string number_;
};

// The four characters JSON allows as white space. isspace would also accept vertical tab and form
// feed.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

JsonResult<Value> parse(std::string_view text) {
  bj::parse_options opts;
  // With 128 here, the 128th container gets past the parser's own check and reaches Builder, whose
  // refusal sets too_deep and so selects our message.
  opts.max_depth = std::size_t(kMaxDepth) + 1;  // our builder counts the real limit
  opts.allow_comments = false;
  opts.allow_trailing_commas = false;
  opts.allow_invalid_utf8 = false;
  bj::basic_parser<Builder> p(opts);
  error_code ec;
  // The first argument says that no more input follows, so a text that ends inside a value is an
  // error and not a pause.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // A refusal by Builder also sets ec, so its flags are looked at before the general error branch.
  if (p.handler().too_deep) return JsonError::with("nesting deeper than 127 levels");
  // One text for every number beyond a double, whether the parser noticed it in
  // the exponent or the value was found infinite afterwards.
  if (p.handler().out_of_range || ec == bj::error::exponent_overflow)
    return JsonError::with("number out of the range of a double");
  if (ec) {
    if (ec == bj::error::extra_data) return JsonError::with("trailing characters after the JSON value");
    return JsonError::with(ec.message());
  }
  // The parser may stop after the complete value and return how much it consumed. The rest must be
  // white space: "{} " passes, "{} x" does not.
  for (std::size_t i = n; i < text.size(); ++i) {
    if (!is_json_space(text[i])) return JsonError::with("trailing characters after the JSON value");
  }
  if (!p.handler().result) return JsonError::with("no JSON value");
  return std::move(*p.handler().result);
}

// The reader keeps the address of v and copies nothing, so v must stay alive and unmoved while the
// reader or a pointer obtained from it is in use.
JsonResult<ObjectReader> ObjectReader::open(const Value& v, std::string_view what) {
  if (!v.is_object()) return JsonError::with("expected an object for " + std::string(what));
  return ObjectReader(&v);
}

// The scan goes on after a match because a second one has to be noticed. A missing key is a
// success that holds a null pointer, so callers check the result first and the pointer second.
JsonResult<const Value*> ObjectReader::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : obj_->members()) {
    if (std::string_view(k.data(), k.size()) == key) {
      if (found) return JsonError::with("duplicate field `" + std::string(key) + "`");
      found = &v;
    }
  }
  return found;
}

// On success the pointer is never null, which is why callers dereference twice without another
// test. A JSON null counts as present and is left to the caller's type check.
JsonResult<const Value*> ObjectReader::required(std::string_view key) const {
  auto f = find(key);
  if (!f) return f.error();
  if (!*f) return JsonError::with("missing field `" + std::string(key) + "`");
  return *f;
}

JsonResult<std::string> string_of(const Value& v, std::string_view what) {
  if (!v.is_string()) return JsonError::with("expected a string for `" + std::string(what) + "`");
  return std::string(v.as_string());
}

// A wrong kind, a negative number and one above max all give the same error text.
JsonResult<std::uint64_t> unsigned_of(const Value& v, std::uint64_t max, std::string_view what) {
  auto u = v.unsigned_value(max);
  if (!u) return JsonError::with("expected an unsigned integer in range for `" + std::string(what) + "`");
  return *u;
}

JsonResult<std::string> ObjectReader::required_string(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.error();
  return string_of(**v, key);
}

// Fields are written as they are read, so after a failure the earlier targets already hold their
// new values and the later ones are untouched.
JsonResult<void> ObjectReader::required_strings(std::span<const StringField> fields) const {
  for (const auto& [key, field] : fields) {
    auto s = required_string(key);
    if (!s) return s.error();
    *field = std::move(*s);
  }
  return {};
}

// Does not go through string_of, which would put the secret into an ordinary std::string on the
// way.
JsonResult<SecretString> ObjectReader::required_secret_string(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.error();
  if (!(*v)->is_string()) return JsonError::with("expected a string for `" + std::string(key) + "`");
  return SecretString((*v)->as_string());
}

// A missing key gives an empty optional, and so does null when null_ok is set. With null_ok off,
// null falls through to string_of and is an error.
JsonResult<std::optional<std::string>> ObjectReader::optional_string(std::string_view key,
                                                                     bool null_ok) const {
  auto v = find(key);
  if (!v) return v.error();
  if (!*v) return std::optional<std::string>();
  if ((*v)->is_null() && null_ok) return std::optional<std::string>();
  auto s = string_of(**v, key);
  if (!s) return s.error();
  return std::optional<std::string>(std::move(*s));
}

JsonResult<bool> ObjectReader::required_bool(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.error();
  if ((*v)->kind() != Value::Kind::Bool)
    return JsonError::with("expected a boolean for `" + std::string(key) + "`");
  return (*v)->as_bool();
}

JsonResult<std::uint64_t> ObjectReader::required_u64(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.error();
  return unsigned_of(**v, std::numeric_limits<std::uint64_t>::max(), key);
}

JsonResult<std::uint16_t> ObjectReader::required_u16(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.error();
  // The limit makes the narrowing cast below lossless: 65535 passes and 65536 is refused rather
  // than wrapped to 0.
  auto u = unsigned_of(**v, 0xffff, key);
  if (!u) return u.error();
  return static_cast<std::uint16_t>(*u);
}

JsonResult<std::uint8_t> ObjectReader::required_u8(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.error();
  auto u = unsigned_of(**v, 0xff, key);
  if (!u) return u.error();
  return static_cast<std::uint8_t>(*u);
}

// With null_ok off, a null reaches unsigned_of and fails there as a value that is not an integer.
JsonResult<std::optional<std::uint64_t>> ObjectReader::optional_u64(std::string_view key,
                                                                    bool null_ok) const {
  auto v = find(key);
  if (!v) return v.error();
  if (!*v || ((*v)->is_null() && null_ok)) return std::optional<std::uint64_t>();
  auto u = unsigned_of(**v, std::numeric_limits<std::uint64_t>::max(), key);
  if (!u) return u.error();
  return std::optional<std::uint64_t>(*u);
}

JsonResult<std::optional<std::uint16_t>> ObjectReader::optional_u16(std::string_view key,
                                                                    bool null_ok) const {
  auto v = find(key);
  if (!v) return v.error();
  if (!*v || ((*v)->is_null() && null_ok)) return std::optional<std::uint16_t>();
  auto u = unsigned_of(**v, 0xffff, key);
  if (!u) return u.error();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*u));
}

JsonResult<std::optional<SecretString>> ObjectReader::optional_secret_string(
    std::string_view key, bool null_ok) const {
  auto v = find(key);
  if (!v) return v.error();
  if (!*v || ((*v)->is_null() && null_ok)) return std::optional<SecretString>();
  if (!(*v)->is_string()) return JsonError::with("expected a string for `" + std::string(key) + "`");
  return std::optional<SecretString>(SecretString((*v)->as_string()));
}

// One element that is not a string fails the whole list. Order and repeats are kept, and an empty
// array gives an empty list.
JsonResult<std::vector<std::string>> ObjectReader::required_string_list(
    std::string_view key) const {
  auto v = required_array(key);
  if (!v) return v.error();
  std::vector<std::string> out;
  for (const auto& item : (*v)->items()) {
    auto s = string_of(item, key);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

JsonResult<const Value*> ObjectReader::required_object(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.error();
  if (!(*v)->is_object()) return JsonError::with("expected an object for `" + std::string(key) + "`");
  return *v;
}

JsonResult<const Value*> ObjectReader::required_array(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.error();
  if (!(*v)->is_array()) return JsonError::with("expected an array for `" + std::string(key) + "`");
  return *v;
}

// Looks at the "type" member alone, so a caller can learn which message it has before reading the
// other fields.
JsonResult<std::string> read_tag(const Value& v) {
  auto r = ObjectReader::open(v, "tagged message");
  if (!r) return r.error();
  return r->required_string("type");
}

// ---- writer ----

Writer::Writer(std::size_t reserve) { buf_.str().reserve(reserve); }

// Runs before every key and value. In {"a":1,"b":2} key "a" finds the flag true and writes no
// comma, the value 1 follows its key and just clears after_key_, and key "b" finds the flag false
// and writes the comma. At the top level first_ is empty and nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) buf_.str().push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  // Must come before the push, since the comma depends on the enclosing container's entry and not
  // on the new one.
  before_value();
  buf_.str().push_back('{');
  first_.push_back(true);
  return *this;
}
// Needs a matching begin_object(), because popping an empty first_ is undefined. The parent's flag
// was cleared at the beginning, so its next entry gets a comma.
Writer& Writer::end_object() {
  buf_.str().push_back('}');
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  buf_.str().push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  buf_.str().push_back(']');
  first_.pop_back();
  return *this;
}
namespace {
// A template so that the writer's secret buffer and a plain std::string share the same escaping.
// Quote, backslash and control bytes below 0x20 are escaped; all others, UTF-8 sequences included,
// are copied unchanged.
template <class Out>
void append_escaped(Out& out, std::string_view s) {
  out.push_back('"');
  // Runs of bytes that need no escape go in one append.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a byte of 0x80 or more would be negative and be taken for a control
    // character without this cast.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies what was passed over since the last escape, then restarts behind the current byte.
    // For a, newline, b this writes a at i = 1, sets run to 2, and leaves b to the append after
    // the loop.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out.append(buf);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}
}  // namespace

// Exactly one value must follow. If another key came instead, after_key_ would still be set and
// that key would lose its comma.
Writer& Writer::key(std::string_view k) {
  before_value();
  append_escaped(buf_.str(), k);
  buf_.str().push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_escaped(buf_.str(), s);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  buf_.str().append(std::to_string(v));
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  buf_.str().append(std::to_string(v));
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  buf_.str().append(b ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  before_value();
  buf_.str().append("null");
  return *this;
}

// The text is not checked or escaped, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  buf_.str().append(json.data(), json.size());
  return *this;
}

// To be called straight after begin_object(), as the writer keeps members in call order.
void write_tag_entry(Writer& w, std::string_view tag) { w.field("type", tag); }

std::string escape_string(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

}  // namespace crossprobe::json
