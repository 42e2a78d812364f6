/*
 * Tests json::parse and json::dump: which bytes and tokens the reader accepts, numbers converted
 * bit for bit as strtod does, a nesting limit of 33 containers, caps on the length of a number
 * token and on the count of values, and hostile or random input. Most tests are tables of Case
 * rows passed to expectCases, which parses each input and compares the dumped compact text, or
 * requires a refusal when no text is given. nested and nestedObjects build documents of an exact
 * depth, and allFinite walks a parsed tree to show that no infinity got through.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace {

// Expected result of one parse: the compact text of the value, or refusal.
struct Case {
  std::string input;
  const char* dumped;  // null: the reader must refuse
};

// Taking the array by reference keeps its length N in the type, so a table of any size can be
// passed without a separate count.
template <size_t N>
void expectCases(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    const std::optional<json::Value> value = json::parse(c.input);
    if (c.dumped == nullptr) {
      EXPECT_FALSE(value.has_value()) << "accepted " << testing::PrintToString(c.input);
    } else if (!value) {
      ADD_FAILURE() << "refused " << testing::PrintToString(c.input);
    } else {
      EXPECT_EQ(json::dump(*value), c.dumped) << "input " << testing::PrintToString(c.input);
    }
  }
}

// For example, nested(2, "1") gives "[[1]]" and nested(3, "") gives "[[[]]]".
std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` nested objects, each holding the next under "k"; the innermost is
// empty, or holds `inner` under "k".
std::string nestedObjects(int depth, const std::string& inner) {
  // Callers pass a depth of at least 1. Trace for depth 2 with inner "1": the loop adds one
  // "{\"k\":", then "{\"k\":1}" follows, then one "}", giving {"k":{"k":1}}, which is two objects.
  std::string s;
  for (int i = 0; i < depth - 1; ++i) s += "{\"k\":";
  s += inner.empty() ? "{}" : "{\"k\":" + inner + "}";
  s += std::string(depth - 1, '}');
  return s;
}

// Strings, booleans and null have empty items and members, so for them the loops find nothing and
// the result is true.
bool allFinite(const json::Value& v) {
  if (v.kind == json::Kind::Number) return std::isfinite(v.number);
  for (const auto& item : v.items) {
    if (!allFinite(item)) return false;
  }
  for (const auto& member : v.members) {
    if (!allFinite(member.second)) return false;
  }
  return true;
}

// Only space, tab, CR and LF count as whitespace. Form feed, vertical tab, NUL, a byte-order mark,
// a no-break space and comments are refused wherever they appear, and input holding only
// whitespace is refused like empty input.
TEST(JsonReader, SkipsOnlyTheFourWhitespaceBytes) {
  const Case cases[] = {
      {" \t\r\n[ 1 ,\t2\n,\r{ \"a\" :\ttrue } ]\r\n ", "[1,2,{\"a\":true}]"},
      {"\n\"x\"\t", "\"x\""},
      {"[ ]", "[]"},
      {"{ \n\t\r}", "{}"},
      {"", nullptr},
      {" \t\r\n", nullptr},
      {"\f1", nullptr},
      {"1\f", nullptr},
      {"\v1", nullptr},
      {"[1,\v2]", nullptr},
      {"{\f}", nullptr},
      {"\xEF\xBB\xBF{}", nullptr},  // byte-order mark
      {std::string("1\0", 2), nullptr},
      {std::string("\0 1", 3), nullptr},
      {std::string("[1,\0 2]", 7), nullptr},
      {"[1,/*c*/2]", nullptr},
      {"// c\n1", nullptr},
      {"1 # c", nullptr},
      {"\xC2\xA0" "1", nullptr},  // no-break space
  };
  expectCases(cases);
}

// Covers trailing and leading commas, a missing colon or value, keys that are not double-quoted
// strings, and brackets that close the wrong kind of container.
TEST(JsonReader, ReadsContainersStrictly) {
  const Case cases[] = {
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {"{\"a\":[1,{\"b\":null}],\"c\":\"d\"}", "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}"},
      {"[1,]", nullptr},
      {"[1 , ]", nullptr},
      {"{\"a\":1,}", nullptr},
      {"[,1]", nullptr},
      {"[,]", nullptr},
      {"{,}", nullptr},
      {"{,\"a\":1}", nullptr},
      {"[", nullptr},
      {"[1", nullptr},
      {"[1,", nullptr},
      {"[1 2]", nullptr},
      {"]", nullptr},
      {"}", nullptr},
      {"{", nullptr},
      {"{\"a\"", nullptr},
      {"{\"a\"}", nullptr},
      {"{\"a\" 1}", nullptr},
      {"{\"a\":}", nullptr},
      {"{\"a\":1", nullptr},
      {"{\"a\":1 \"b\":2}", nullptr},
      {"{a:1}", nullptr},
      {"{'a':1}", nullptr},
      {"{1:1}", nullptr},
      {"[}", nullptr},
      {"{]", nullptr},
      {"[1}", nullptr},
  };
  expectCases(cases);
}

// A literal has to match its lower-case spelling exactly and must not run into further letters, so
// "trueX" and "nullnull" are refused as well as prefixes such as "tru".
TEST(JsonReader, ReadsExactLiteralsOnly) {
  const Case cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {" [true,false,null] ", "[true,false,null]"},
      {"tru", nullptr},
      {"fals", nullptr},
      {"nul", nullptr},
      {"t", nullptr},
      {"[tru]", nullptr},
      {"trueX", nullptr},
      {"nulll", nullptr},
      {"[truex]", nullptr},
      {"{\"a\":falsey}", nullptr},
      {"nullnull", nullptr},
      {"True", nullptr},
      {"FALSE", nullptr},
      {"Null", nullptr},
      {"undefined", nullptr},
  };
  expectCases(cases);
}

// A number is accepted only when strtod reads the whole run of number bytes. That is why "+1",
// "007" and ".5" pass, though strict JSON refuses them. 2^53 + 1 has no exact double, so
// "9007199254740993" rounds to 9007199254740992. "1e-400" underflows to 0 and is still accepted.
TEST(JsonReader, ReadsNumbersTheWayStrtodDoes) {
  const Case cases[] = {
      {"0", "0"},
      {"-12.5", "-12.5"},
      {"1e5", "100000"},
      {"1E+2", "100"},
      {"-1.5e-3", "-0.0015"},
      {"-0", "-0"},
      {"9007199254740993", "9007199254740992"},
      // Accepted because strtod reads them whole.
      {"+1", "1"},
      {"007", "7"},
      {".5", "0.5"},
      {"1.", "1"},
      {"-.5e1", "-5"},
      {"1e-400", "0"},
      // Refused: strtod stops early or reads nothing, or the run ends at a
      // byte outside the number set.
      {"1e", nullptr},
      {"1e+", nullptr},
      {"1E-", nullptr},
      {"-", nullptr},
      {"+", nullptr},
      {".", nullptr},
      {"e5", nullptr},
      {"--1", nullptr},
      {"+-1", nullptr},
      {"1.2.3", nullptr},
      {"1-2", nullptr},
      {"1e5e5", nullptr},
      {"0x10", nullptr},
      {"0X1p3", nullptr},
      {"NaN", nullptr},
      {"nan", nullptr},
      {"Infinity", nullptr},
      {"-Infinity", nullptr},
      {"inf", nullptr},
      {"1,5", nullptr},
      {"1 2", nullptr},
      {"[-]", nullptr},
      {"[1e]", nullptr},
      {"1_000", nullptr},
  };
  expectCases(cases);
}

// JSON has no infinity: a document holding a magnitude beyond a double is
// refused, so no such number ever reaches the writer.
TEST(JsonReader, RefusesMagnitudesBeyondADouble) {
  // 1.8e308 is above the largest double, so strtod gives infinity and the document is refused. The
  // long member value is 1e250 times 1e60, which is 1e310 and overflows in the same way. Underflow
  // only loses precision, so "1e-400" is read as 0.
  const Case cases[] = {
      {"1e999", nullptr},
      {"-1e999", nullptr},
      {"[1E400]", nullptr},
      {"1.8e308", nullptr},
      {"{\"size\":1" + std::string(250, '0') + "e60}", nullptr},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"-1.7976931348623157e308", "-1.7976931348623157e+308"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"4.9406564584124654e-324", "4.9406564584124654e-324"},
  };
  expectCases(cases);
}

// Short numbers are converted without the C library; every value must be
// the one strtod gives, bit for bit, on the forms the reader accepts.
TEST(JsonReader, ConvertsNumbersExactlyAsStrtod) {
  // Hand-picked hard cases: values next to 2^53 and halfway ties, 1e22 and 1e23, which straddle
  // the largest power of ten a double holds exactly, long mantissas that need correct rounding,
  // and texts of 200 to 255 digits.
  std::vector<std::string> texts = {
      "0",   "-0",  "1",   "9007199254740992", "9007199254740993", "9007199254740991.5", "123456789012345678",
      "1e22", "1e23", "5e37", "1e38", "9007199254740992e16", "9007199254740993e16", "4e22", "-1e-22", "1e-23", "0.1", "0.3",  "2.2250738585072014e-308", "123.456e-5", "4503599627370497.5",
      "1.00000000000000011102230246251565404236316680908203125", "0.000000000000000000000000000000000001",
      "99999999999999999999", "12345678901234567890123", "1" + std::string(200, '0'),
      "0." + std::string(200, '0') + "1", "." + std::string(250, '9'), std::string(255, '7'),
  };
  // With a fixed seed the 20000 generated texts are the same on every run, so any failure can be
  // reproduced.
  std::uint32_t state = 2024;
  auto next = [&state]() {
    // The low bits of this linear congruential step repeat quickly, so only the upper bits are
    // used.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    if (next() % 4 == 0) t += "-";
    // There are 0 to 20 whole digits. With none, a fraction is forced, so a text is never just "-"
    // or empty, for example ".37".
    const unsigned whole = next() % 21;
    for (unsigned k = 0; k < whole; ++k) t.push_back(static_cast<char>('0' + next() % 10));
    if (whole == 0 || next() % 2 == 0) {
      t += ".";
      const unsigned fraction = 1 + next() % 20;
      for (unsigned k = 0; k < fraction; ++k) t.push_back(static_cast<char>('0' + next() % 10));
    }
    // The exponent goes up to e329 or E-329. That reaches overflow past e308, which strtod turns
    // into infinity and the reader must refuse, as well as subnormal underflow.
    if (next() % 3 == 0) t += (next() % 2 ? "e" : "E-") + std::to_string(next() % 330);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    char* stop = nullptr;
    const double expected = std::strtod(t.c_str(), &stop);
    const auto value = json::parse(t);
    // An infinite strtod result means the reader must refuse, which matches
    // RefusesMagnitudesBeyondADouble.
    if (!std::isfinite(expected)) {
      EXPECT_FALSE(value.has_value()) << t;
      continue;
    }
    ASSERT_TRUE(value.has_value()) << t;
    ASSERT_EQ(value->kind, json::Kind::Number) << t;
    // Comparing the bytes tells -0 apart from 0, which an equality test on doubles would treat as
    // equal.
    EXPECT_EQ(std::memcmp(&value->number, &expected, sizeof expected), 0)
        << t << " read as " << value->number << ", strtod gives " << expected;
  }
}

// Containers may sit at depths 0 to 32. Any value at depth 33, scalar or container, refuses the
// document.
TEST(JsonReader, LimitsNestingTo33Containers) {
  EXPECT_TRUE(json::parse(nested(33, "")).has_value());
  EXPECT_FALSE(json::parse(nested(34, "")).has_value());
  EXPECT_FALSE(json::parse(nested(33, "1")).has_value());  // the scalar would be depth 33
  EXPECT_FALSE(json::parse(nested(33, "\"s\"")).has_value());
  EXPECT_FALSE(json::parse(nested(33, "null")).has_value());
  EXPECT_TRUE(json::parse(nested(32, "1")).has_value());
  EXPECT_TRUE(json::parse(nested(32, "{}")).has_value());
  // The object itself sits at depth 32, but its member value would be at depth 33.
  EXPECT_FALSE(json::parse(nested(32, "{\"a\":1}")).has_value());

  EXPECT_TRUE(json::parse(nestedObjects(33, "")).has_value());
  EXPECT_FALSE(json::parse(nestedObjects(34, "")).has_value());
  // Trace: 32 openings from the loop, then {"k":1} makes 33 objects, and the 1 lands at depth 33.
  EXPECT_FALSE(json::parse(nestedObjects(33, "1")).has_value());
  EXPECT_TRUE(json::parse(nestedObjects(32, "1")).has_value());

  // Depth is counted along one branch, not across siblings.
  const std::string deep32 = nested(32, "");
  // Each branch holds 33 containers counting the outer list, which is within the limit even though
  // 65 containers appear in total.
  EXPECT_TRUE(json::parse("[" + deep32 + "," + deep32 + "]").has_value());

  const auto value = json::parse(nested(33, ""));
  const json::Value* v = &*value;
  int depth = 0;
  // Walking the first item from the root takes 32 steps to the innermost empty list, so all 33
  // levels are present in the tree.
  while (!v->items.empty()) {
    v = &v->items[0];
    ++depth;
  }
  EXPECT_EQ(depth, 32);
}

TEST(JsonReader, ReadsStringsAndEscapes) {
  const Case cases[] = {
      {"\"\"", "\"\""},
      {"\"abc def\"", "\"abc def\""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\/\"", "\"/\""},
      {"\"\\u0041\"", "\"A\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\\u001B\"", "\"\\u001b\""},
      {"\"\\u00e9\\u00E9\"", "\"\xC3\xA9\xC3\xA9\""},
      {"\"\\u007f\"", "\"\x7F\""},
      {"\"\\u0080\"", "\"\xC2\x80\""},
      {"\"\\u07FF\"", "\"\xDF\xBF\""},
      {"\"\\u0800\"", "\"\xE0\xA0\x80\""},
      {"\"\\uabcd\\uABCD\"", "\"\xEA\xAF\x8D\xEA\xAF\x8D\""},
      {"\"\\uFFFF\"", "\"\xEF\xBF\xBF\""},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\uD800\\uDC00\"", "\"\xF0\x90\x80\x80\""},
      {"\"\\uDBFF\\uDFFF\"", "\"\xF4\x8F\xBF\xBF\""},
      // Raw bytes pass the reader as they are; the writer then replaces
      // what is not UTF-8.
      {"\"\x7F\x80\xC3\xA9\xFF\xFE\"", "\"\x7F\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // Lone or unpaired surrogates.
      {"\"\\uDE00\"", nullptr},
      {"\"\\uDC00x\"", nullptr},
      {"\"\\uD83D\"", nullptr},
      {"\"\\uD83Dx\"", nullptr},
      {"\"\\uD83D\\u0041\"", nullptr},
      {"\"\\uD83D\\uD83D\"", nullptr},
      {"\"\\uD83D\\uE000\"", nullptr},
      {"\"\\uD83D\\n\"", nullptr},
      {"\"\\uD83D\\\"", nullptr},
      {"\"\\uD83D\\uDE0\"", nullptr},
      {"\"\\uD83D\\", nullptr},
      {"\"\\uD83D\\u", nullptr},
      {"\"\\uD83D\\UDE00\"", nullptr},
      // Broken escapes.
      {"\"\\u00\"", nullptr},
      {"\"\\u00G0\"", nullptr},
      {"\"\\u 041\"", nullptr},
      {"\"\\u", nullptr},
      {"\"\\u004", nullptr},
      {"\"\\U0041\"", nullptr},
      {"\"\\x41\"", nullptr},
      {"\"\\'\"", nullptr},
      {"\"\\a\"", nullptr},
      {"\"\\0\"", nullptr},
      {"\"\\", nullptr},
      {"\"\\\"", nullptr},
      // Raw control bytes and unterminated strings.
      {"\"a\tb\"", nullptr},
      {"\"a\nb\"", nullptr},
      {"\"\x1F\"", nullptr},
      {std::string("\"a\0b\"", 5), nullptr},
      {"\"", nullptr},
      {"\"abc", nullptr},
      {"[\"abc]", nullptr},
      {"'abc'", nullptr},
  };
  expectCases(cases);

  // The parsed text keeps invalid UTF-8 bytes unchanged; only dump replaces them.
  const auto raw = json::parse("\"\x80\xC3\xA9\xFF\"");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->text, "\x80\xC3\xA9\xFF");

  const auto nul = json::parse("\"a\\u0000b\"");
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(nul->text, std::string("a\0b", 3));
}

// After the value only whitespace may follow; any other byte, including a second value, refuses
// the document.
TEST(JsonReader, RefusesTrailingBytes) {
  const Case cases[] = {
      {"1 x", nullptr},   {"{}}", nullptr},       {"[]]", nullptr},    {"\"a\"\"b\"", nullptr},
      {"null,", nullptr}, {"{} {}", nullptr},     {"truefalse", nullptr}, {"[] 1", nullptr},
      {"1\r\n", "1"},     {"{}\t ", "{}"},
  };
  expectCases(cases);
}

// Members are kept in document order, duplicates included. find returns the first match, so "k"
// gives 1. It compares whole keys, so "a" does not match the key holding a NUL.
TEST(JsonReader, KeepsMembersInDocumentOrderWithDuplicates) {
  const auto value = json::parse("{\"k\":1,\"z\":\"s\",\"k\":2,\"a\\u0000\":3}");
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->kind, json::Kind::Object);
  ASSERT_EQ(value->members.size(), 4u);
  EXPECT_EQ(value->members[0].first, "k");
  EXPECT_EQ(value->members[1].first, "z");
  EXPECT_EQ(value->members[2].first, "k");
  EXPECT_EQ(value->members[3].first, std::string("a\0", 2));
  EXPECT_EQ(value->find("k")->number, 1);
  EXPECT_EQ(value->members[2].second.number, 2);
  EXPECT_EQ(value->find("z")->asString(), "s");
  EXPECT_EQ(value->find("a"), nullptr);
  EXPECT_EQ(json::dump(*value), "{\"k\":1,\"z\":\"s\",\"k\":2,\"a\\u0000\":3}");
}

TEST(JsonReader, FillsKindsAndFields) {
  const auto value = json::parse("[true,false,null,2.5,\"t\",[1],{\"m\":0}]");
  ASSERT_TRUE(value.has_value());
  const auto& items = value->items;
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].kind, json::Kind::Bool);
  EXPECT_TRUE(items[0].boolValue);
  EXPECT_EQ(items[1].kind, json::Kind::Bool);
  EXPECT_FALSE(items[1].boolValue);
  EXPECT_EQ(items[2].kind, json::Kind::Null);
  EXPECT_EQ(items[3].kind, json::Kind::Number);
  EXPECT_EQ(items[3].number, 2.5);
  EXPECT_EQ(items[4].kind, json::Kind::String);
  EXPECT_EQ(items[4].text, "t");
  EXPECT_EQ(items[5].kind, json::Kind::Array);
  EXPECT_EQ(items[6].kind, json::Kind::Object);
  // Fields of other kinds stay empty.
  EXPECT_TRUE(items[4].items.empty());
  EXPECT_TRUE(items[5].text.empty());
  EXPECT_TRUE(items[6].items.empty());
}

// Outside input must be refused without crashing and without unbounded
// recursion, however it is shaped.
TEST(JsonReaderHostile, RefusesDeepNesting) {
  const std::string brackets(100000, '[');
  EXPECT_FALSE(json::parse(brackets).has_value());
  EXPECT_FALSE(json::parse(brackets + std::string(100000, ']')).has_value());
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(json::parse(objects).has_value());
  std::string mixed;
  for (int i = 0; i < 50000; ++i) mixed += "[{\"\":";
  EXPECT_FALSE(json::parse(mixed).has_value());
}

TEST(JsonReaderHostile, RefusesEveryTruncationOfAContainerDocument) {
  const std::string document =
      " {\"a\":[1,-2.5e3,true,false,null,\"x\\u00e9\\uD83D\\uDE00\\n\\\"\"],\"b\":{\"c\":{}},\"d\":[]} ";
  ASSERT_TRUE(json::parse(document).has_value());
  // The document ends in a space, so the prefix that drops only that space is still valid. That is
  // why the loop stops one byte earlier than the full length.
  for (size_t n = 0; n + 1 < document.size(); ++n) {
    EXPECT_FALSE(json::parse(document.substr(0, n)).has_value()) << "prefix of " << n << " bytes";
  }
}

// No conversion ever sees more than maxNumberLength bytes: a longer number
// token refuses the document at once, however long it is.
TEST(JsonReaderHostile, RefusesNumberTokensLongerThanTheLimit) {
  // The limit counts every byte of the token, including sign, point and exponent. Trace: "-" plus
  // limit-6 digits plus "e-200" is 1 + (limit-6) + 5 = limit bytes, which is accepted; one more
  // digit makes limit+1, which is refused.
  const std::size_t limit = json::maxNumberLength;
  EXPECT_TRUE(json::parse(std::string(limit, '7')).has_value());
  EXPECT_FALSE(json::parse(std::string(limit + 1, '7')).has_value());
  EXPECT_TRUE(json::parse("0." + std::string(limit - 4, '0') + "1").has_value());
  EXPECT_FALSE(json::parse("0." + std::string(limit - 1, '0') + "1").has_value());
  EXPECT_TRUE(json::parse("[-" + std::string(limit - 6, '5') + "e-200]").has_value());
  EXPECT_FALSE(json::parse("[-" + std::string(limit - 5, '5') + "e-200]").has_value());

  // A whole launcher profile file of one digit run, and its variants.
  const std::size_t eightMiB = 8u << 20;
  EXPECT_FALSE(json::parse(std::string(eightMiB, '1')).has_value());
  EXPECT_FALSE(json::parse("{\"profiles\":{\"a\":{\"x\":" + std::string(eightMiB, '9') + "}}}").has_value());
  EXPECT_FALSE(json::parse("1" + std::string(100000, '0')).has_value());
  EXPECT_FALSE(json::parse("0." + std::string(100000, '0') + "1").has_value());
  // The value is finite, but the 5005-byte token is over the limit, so it is refused before any
  // conversion.
  EXPECT_FALSE(json::parse(std::string(5000, '7') + "e-4990").has_value());
}

// Every value costs memory however short its text: a document holding more
// than maxValues of them is refused, whatever their kind.
TEST(JsonReaderHostile, RefusesMoreValuesThanTheLimit) {
  // list(n, e) gives "[e,e,...]" with n copies. With the list itself that is n + 1 values, so
  // maxValues - 1 elements make exactly maxValues values and one more element goes over the limit.
  const auto list = [](std::uint64_t elements, const std::string& element) {
    std::string text = "[";
    for (std::uint64_t i = 0; i < elements; ++i) text += (i ? "," : "") + element;
    return text + "]";
  };
  // The list itself is one value.
  EXPECT_TRUE(json::parse(list(json::maxValues - 1, "0")).has_value());
  EXPECT_FALSE(json::parse(list(json::maxValues, "0")).has_value());
  EXPECT_FALSE(json::parse(list(json::maxValues, "[]")).has_value());
  EXPECT_FALSE(json::parse(list(json::maxValues / 2, "[0]")).has_value());
  std::string members = "{";
  // The object and each {} member value all count, which makes maxValues + 1 values.
  for (std::uint64_t i = 0; i < json::maxValues; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  EXPECT_FALSE(json::parse(members + "}").has_value());

  // The densest rules document the server can send (1 MiB of rules with
  // one-byte texts) stays well inside the limit.
  std::string rules = "{\"version\":\"1\",\"rules\":[";
  const std::string rule = "{\"id\":0,\"type\":0,\"severity\":0,\"title\":0,\"params\":{\"pattern\":0}}";
  while (rules.size() + rule.size() + 3 < (1u << 20)) rules += rule + ",";
  rules += rule + "]}";
  EXPECT_TRUE(json::parse(rules).has_value());

  // A reader that needs fewer values asks for a lower limit: reached, the
  // document is refused as too large, the same document is read below it.
  bool tooMany = false;
  // The third argument lowers the limit, and tooMany tells refusal for size apart from refusal for
  // syntax. 99 elements plus the list make 100 values, which is over 99. The call with 98 elements
  // clears the flag, and the "x" list is refused with the flag still false.
  EXPECT_FALSE(json::parse(list(99, "0"), tooMany, 99).has_value());
  EXPECT_TRUE(tooMany);
  EXPECT_TRUE(json::parse(list(98, "0"), tooMany, 99).has_value());
  EXPECT_FALSE(tooMany);
  EXPECT_FALSE(json::parse(list(98, "x"), tooMany, 99).has_value());
  EXPECT_FALSE(tooMany);
}

TEST(JsonReaderHostile, HandlesHugeNumbersAndTruncatedEscapes) {
  // Many numbers at the limit are each converted, and all of them are read.
  std::string many = "[";
  // Each token is limit-5 digits plus "e-200", which is exactly maxNumberLength bytes.
  for (int i = 0; i < 2000; ++i) many += (i ? "," : "") + std::string(json::maxNumberLength - 5, '3') + "e-200";
  const auto numbers = json::parse(many + "]");
  ASSERT_TRUE(numbers.has_value());
  EXPECT_EQ(numbers->items.size(), 2000u);
  EXPECT_TRUE(allFinite(*numbers));

  EXPECT_FALSE(json::parse(std::string(100000, '-')).has_value());
  EXPECT_FALSE(json::parse(std::string(100000, '.')).has_value());
  EXPECT_FALSE(json::parse("1" + std::string(100000, 'e')).has_value());
  EXPECT_FALSE(json::parse("[" + std::string(100000, '1') + "x]").has_value());

  // Each entry is a prefix of a surrogate-pair escape, tried at the end of the input both alone
  // and inside a list.
  for (const char* escape : {"\\", "\\u", "\\uD", "\\uD8", "\\uD83", "\\uD83D", "\\uD83D\\", "\\uD83D\\u",
                             "\\uD83D\\uD", "\\uD83D\\uDE", "\\uD83D\\uDE0"}) {
    EXPECT_FALSE(json::parse(std::string("\"") + escape).has_value()) << escape;
    EXPECT_FALSE(json::parse(std::string("[\"") + escape).has_value()) << escape;
  }
  std::string manyEscapes = "\"";
  // Each pair decodes to 4 UTF-8 bytes, so 20000 pairs give 80000 bytes. Without the closing quote
  // the same text is refused.
  for (int i = 0; i < 20000; ++i) manyEscapes += "\\uD83D\\uDE00";
  const auto emoji = json::parse(manyEscapes + "\"");
  ASSERT_TRUE(emoji.has_value());
  EXPECT_EQ(emoji->text.size(), 80000u);
  EXPECT_FALSE(json::parse(manyEscapes).has_value());
}

// A deterministic byte soup biased towards JSON tokens: every input must be
// answered, and whatever is accepted must survive a write/read round trip.
TEST(JsonReaderHostile, SurvivesPseudoRandomInput) {
  // The pieces include "9e999", which is refused when it appears as a whole number, so allFinite
  // must hold for every accepted value.
  static const char* const pieces[] = {"[",  "]",  "{",     "}",     ",",     ":",    "\"",     "\\",
                                       "\\u", "D83D", "DE00", "0",   "1",     "-",    "+",      ".",
                                       "e",  "E",  "true",  "false", "null",  " ",    "\t",     "\n",
                                       "\x01", "\xff", "\xc3", "\xa9", "a",   "x",    "\"k\":", "9e999"};
  const size_t pieceCount = sizeof pieces / sizeof pieces[0];
  std::uint32_t state = 12345;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string input;
    // Each input has 0 to 39 pieces, and about one piece in four is a single random byte.
    const unsigned length = next() % 40;
    for (unsigned k = 0; k < length; ++k) {
      if (next() % 4 == 0) {
        input.push_back(static_cast<char>(next() & 0xFF));
      } else {
        input += pieces[next() % pieceCount];
      }
    }
    const auto value = json::parse(input);
    if (!value) continue;
    ++accepted;
    EXPECT_TRUE(allFinite(*value)) << testing::PrintToString(input);  // "9e999" is refused
    // Whatever is accepted must dump to text that parses again and dumps the same, so the writer's
    // output is always readable and stable.
    const std::string once = json::dump(*value);
    const auto again = json::parse(once);
    ASSERT_TRUE(again.has_value()) << testing::PrintToString(input);
    EXPECT_EQ(json::dump(*again), once) << testing::PrintToString(input);
  }
  EXPECT_GT(accepted, 0);  // the soup does reach the accepting paths
}

}  // namespace
