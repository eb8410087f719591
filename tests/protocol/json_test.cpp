/*
 * Fixes the behaviour of the JSON layer: parse turns text into a Value tree, ObjectReader takes
 * typed fields out of an object, and Writer produces compact text. Faults of syntax, UTF-8,
 * nesting depth and number range are caught by parse, whereas wrong types, missing keys and
 * repeated keys surface only when a field is asked for. The tests follow that split, checking
 * first what parse lets through, then what the field readers make of it, and last the writer,
 * whose output is parsed again. Most tests are tables whose failure output names the offending
 * row.
 */
#include "protocol/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

namespace crossprobe::json {
namespace {

// Puts all openers before all closers, so nested(2, '[', ']') is "[[]]".
std::string nested(int depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// Wraps depth - 1 objects around an innermost {}, so a depth of 3 gives {"a":{"a":{}}}. The depth
// must be at least 1: for 0 the count of closing braces would be -1, which turns into a huge size.
std::string nested_objects(int depth) {
  std::string out;
  for (int i = 1; i < depth; ++i) out += R"({"a":)";
  out += "{}";
  out += std::string(depth - 1, '}');
  return out;
}

TEST(JsonReader, NestingStopsAt127Levels) {
  EXPECT_TRUE(parse(nested(127, '[', ']')));
  EXPECT_FALSE(parse(nested(128, '[', ']')));
  EXPECT_TRUE(parse(nested_objects(127)));
  EXPECT_FALSE(parse(nested_objects(128)));
  // The limit counts arrays and objects together, the outermost as one.
  std::string mixed = R"({"k":)" + nested(126, '[', ']') + "}";
  // One object around 126 arrays makes 127 levels and passes; one more array makes 128 and fails.
  EXPECT_TRUE(parse(mixed));
  EXPECT_FALSE(parse(R"({"k":)" + nested(127, '[', ']') + "}"));
  // Far deeper input fails cleanly too.
  EXPECT_FALSE(parse(std::string(100000, '[')));
}

TEST(JsonReader, TextRules) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // In the raw literals a backslash reaches the parser and is tested as a JSON escape. In the
  // ordinary literals C++ has already turned \x01, \t or \xC3 into the byte itself, which is how
  // raw control characters and broken UTF-8 get into the text.
  const Case cases[] = {
      {"white space after the value", "{} \t\r\n", true},
      {"white space before the value", " \n{}", true},
      {"trailing letter", "{}x", false},
      {"second value", "{}{}", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"trailing comma in array", "[1,]", false},
      {"comment", "{}/**/", false},
      {"line comment", "[1]//x", false},
      {"empty", "", false},
      {"only blanks", "  ", false},
      {"form feed is no JSON blank", "{}\f", false},
      {"NaN", "[NaN]", false},
      {"leading zero", "[01]", false},
      {"plus sign", "[+1]", false},
      {"single quotes", "['a']", false},
      {"unquoted key", "{a:1}", false},
      {"raw control character in a string", "[\"a\x01\"]", false},
      {"raw tab in a string", "[\"a\tb\"]", false},
      {"unknown escape", R"(["\x41"])", false},
      {"short unicode escape", R"(["\u12"])", false},
      {"paired surrogates", R"(["\ud83d\ude00"])", true},
      {"lone high surrogate", R"(["\ud800"])", false},
      {"lone low surrogate", R"(["\udc00"])", false},
      {"high surrogate then letter", R"(["\ud800\u0041"])", false},
      {"high surrogate then raw text", R"(["\ud800abc"])", false},
      {"valid UTF-8", "[\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"]", true},
      {"bad continuation byte", "[\"\xC3\x28\"]", false},
      {"overlong form", "[\"\xC0\xAF\"]", false},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", false},
      {"beyond U+10FFFF", "[\"\xF4\x90\x80\x80\"]", false},
      {"truncated sequence", "[\"\xE4\xB8\"]", false},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}", false},
      {"invalid UTF-8 outside strings", "[1]\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(parse(c.text)), c.ok) << c.what;
  }
  auto pair = parse(R"(["\ud83d\ude00\u00e9\/"])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->items()[0].as_string(), "\xF0\x9F\x98\x80\xC3\xA9/");
}

TEST(JsonReader, UnsignedFieldsTakeOnlyIntegersInRange) {
  struct Case {
    const char* number;
    bool u16_ok;
    bool u64_ok;
    std::uint64_t value;
  };
  // The spelling decides, not the numeric value: "-0" is an integer and reads as 0, while "-0.0"
  // and "1.0" are refused. The value column counts only where u64_ok is true.
  const Case cases[] = {
      {"0", true, true, 0},
      {"-0", true, true, 0},
      {"65535", true, true, 65535},
      {"65536", false, true, 65536},
      {"18446744073709551615", false, true, 18446744073709551615ull},
      {"18446744073709551616", false, false, 0},
      {"-1", false, false, 0},
      {"1.0", false, false, 0},
      {"1e0", false, false, 0},
      {"1E2", false, false, 0},
      {"-0.0", false, false, 0},
      {"0.5", false, false, 0},
      {"\"1\"", false, false, 0},
      {"true", false, false, 0},
      {"null", false, false, 0},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"n":)") + c.number + "}";
    auto doc = parse(text);
    // Every row is valid JSON, including those that both readers refuse, so a refusal below comes
    // from the field reader and not from parse.
    ASSERT_TRUE(doc) << text;
    auto r = ObjectReader::open(*doc);
    ASSERT_TRUE(r);
    // The same key is read twice through one reader, once per width; reading a field does not use
    // it up.
    auto u16 = r->required_u16("n");
    auto u64 = r->required_u64("n");
    EXPECT_EQ(bool(u16), c.u16_ok) << c.number;
    EXPECT_EQ(bool(u64), c.u64_ok) << c.number;
    if (u64) {
      EXPECT_EQ(*u64, c.value) << c.number;
    }
  }
}

// A number's text next to the compiler's reading of the same text, which is
// the correctly rounded double.
#define NUMBER(text) \
  { #text, text }

// NUMBER(0.1) expands to { "0.1", 0.1 }, so text and expected value cannot drift apart. Rows
// written out by hand are those where the text is not a suitable C++ literal for the value.
TEST(JsonReader, DecimalsReadAsTheCorrectlyRoundedDouble) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      NUMBER(0.1),
      NUMBER(-0.0),
      NUMBER(23445853463659.930e-14),
      NUMBER(729.27700900931384),
      NUMBER(8.3844110200328628e18),
      NUMBER(2.2250738585072011e-308),
      NUMBER(1.7976931348623157e308),
      NUMBER(4.9e-324),
      {"1e-400", 0.0},  // below the smallest double: zero, not a failure
      {"-1e-400", -0.0},
      {"18446744073709551616", 0x1p64},  // one past the unsigned range: a double
      // Found by fuzzing: read one unit in the last place off.
      NUMBER(3E30),
      NUMBER(2.5e120),
      NUMBER(9.822337203685647e+23),
  };
  for (const auto& c : cases) {
    auto doc = parse(std::string("[") + c.text + "]");
    ASSERT_TRUE(doc) << c.text;
    const Value& v = doc->items()[0];
    // This also covers 18446744073709551616, which is written as an integer but has to be stored
    // as a double.
    ASSERT_EQ(v.kind(), Value::Kind::Double) << c.text;
    // Compares bit patterns, because == would take -0.0 for 0.0, and because a result that is off
    // by one unit in the last place must fail.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_double()), std::bit_cast<std::uint64_t>(c.value))
        << c.text;
  }
}
#undef NUMBER

TEST(JsonReader, NumbersBeyondADoubleAreRefusedWherever) {
  // 400 nines exceed the largest double, about 1.8e308, without any exponent, so the range check
  // must cover plain digits as well.
  const std::string digits400(400, '9');
  const std::string numbers[] = {
      "1e400",
      "-1e400",
      "1.7976931348623159e308",  // rounds past the largest double
      digits400,
      "-" + digits400,
      digits400 + ".5",
      "1e99999999999999999999",
      // Found by fuzzing: read as infinity.
      "72e622",
      "478184275e5693087",
  };
  for (const auto& n : numbers) {
    // Puts the number at the top level, in an array, under a key nobody reads and deep inside
    // other values. The refusal must come from parse itself and not wait until the field is used.
    const std::string places[] = {
        n,
        "[" + n + "]",
        R"({"unknown":)" + n + R"(,"n":1})",
        R"({"n":1,"deep":[{"x":[)" + n + "]}]}",
    };
    for (const auto& text : places) {
      auto doc = parse(text);
      ASSERT_FALSE(doc) << text;
      EXPECT_EQ(doc.error().message(), "number out of the range of a double") << text;
    }
  }
}

TEST(JsonReader, ObjectReaderKeyRules) {
  // b and u both occur twice, yet parse and open succeed. The repeat is reported only when b is
  // asked for, and u is never asked for.
  auto doc = parse(R"({"a":"x","b":"y","b":"z","u":1,"u":[2],"n":null,"o":{},"l":["p",3]})");
  ASSERT_TRUE(doc);
  auto r = ObjectReader::open(*doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->required_string("a"), "x");
  // A known key twice is refused; the same for an unknown key costs nothing.
  auto twice = r->required_string("b");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `b`");
  EXPECT_EQ(r->required_string("missing").error().message(), "missing field `missing`");
  EXPECT_FALSE(r->required_string("n"));
  // The star unwraps the outer result, so this line expects success with an empty optional.
  // Without the star, as on the next line, the read itself must fail. The flag decides only
  // whether null is allowed; an absent key is accepted either way.
  EXPECT_FALSE(*r->optional_string("n", true));
  EXPECT_FALSE(r->optional_string("n", false));
  EXPECT_FALSE(*r->optional_string("absent", false));
  EXPECT_FALSE(*r->optional_u16("n", true));
  EXPECT_FALSE(*r->optional_secret_string("absent", true));
  EXPECT_TRUE(r->required_object("o"));
  EXPECT_FALSE(r->required_object("l"));
  EXPECT_FALSE(r->required_string_list("l"));  // 3 is no string
  EXPECT_FALSE(r->required_bool("a"));
  EXPECT_FALSE(ObjectReader::open(Value::array()));

  // The tag is found although it is not the first key.
  auto tagged = parse(R"({"x":1,"type":"T"})");
  EXPECT_EQ(*read_tag(*tagged), "T");
  EXPECT_EQ(read_tag(*parse(R"({"x":1})")).error().message(), "missing field `type`");
  EXPECT_FALSE(read_tag(*parse(R"({"type":"T","type":"T"})")));
  EXPECT_FALSE(read_tag(*parse(R"({"type":null})")));
  EXPECT_FALSE(read_tag(*parse(R"(["T"])")));
}

TEST(JsonWriter, CompactWithMinimalEscaping) {
  Writer w;
  w.begin_object();
  write_tag_entry(w, "T");
  w.field("slash", "a/b");
  w.field("text", "中文 é");
  w.field("controls", std::string("\x01\x08\x0c\n\r\t\x1f\x7f", 8));
  w.field("quote", "\"\\");
  w.field("big", std::uint64_t{18446744073709551615ull});
  w.field("yes", true);
  w.field_null("none");
  // The calls chain on the same writer, which sets the commas itself, also after a nested array
  // has been closed.
  w.key("list").begin_array().u64(1).string("k\"ey").begin_array().end_array().end_array();
  w.key("o\nbj").begin_object().end_object();
  w.end_object();
  // The 0x7f byte has its own ordinary literal, as a raw literal would keep \x7f as four
  // characters.
  const std::string expected =
      R"({"type":"T","slash":"a/b","text":"中文 é","controls":"\u0001\b\f\n\r\t\u001f)"
      "\x7f"
      R"(","quote":"\"\\","big":18446744073709551615,"yes":true,"none":null,)"
      R"("list":[1,"k\"ey",[]],"o\nbj":{}})";
  EXPECT_EQ(w.view(), expected);
  // The explicit length is needed, since a string built from "\0" alone would be empty.
  EXPECT_EQ(escape_string(std::string("\0", 1)), R"("\u0000")");

  // What the writer emits reads back to the same texts.
  auto doc = parse(w.view());
  ASSERT_TRUE(doc);
  auto r = ObjectReader::open(*doc);
  EXPECT_EQ(*r->required_string("controls"), std::string("\x01\x08\x0c\n\r\t\x1f\x7f", 8));
  EXPECT_EQ(*r->required_string("text"), "中文 é");
}

}  // namespace
}  // namespace crossprobe::json
