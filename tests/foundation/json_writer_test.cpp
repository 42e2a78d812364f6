/*
 * Tests the JSON writer and the Value type byte for byte, so whitespace, member order, escapes and
 * number text are all pinned. The local helpers set a kind and its payload field directly, while
 * makeObject, makeString and add build the rest. The string tests cover the escape set and the
 * replacement of each ill-formed UTF-8 part by U+FFFD. A seeded random run checks the output
 * against Windows' strict UTF-8 decoder and a parse round trip. The number tests hold writeNumber
 * to "%.17g" text and write non-finite values as null.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace {

json::Value number(double n) {
  json::Value v;
  v.kind = json::Kind::Number;
  v.number = n;
  return v;
}

json::Value boolean(bool b) {
  json::Value v;
  v.kind = json::Kind::Bool;
  v.boolValue = b;
  return v;
}

json::Value array(std::initializer_list<json::Value> items) {
  json::Value v;
  v.kind = json::Kind::Array;
  v.items = items;
  return v;
}

// writeString appends to the string it is given, so starting from an empty one leaves just the
// literal with its quotes: "a\tb" becomes "\"a\\tb\"".
std::string stringLiteral(const std::string& s) {
  std::string out;
  json::writeString(out, s);
  return out;
}

TEST(JsonWriter, WritesObjectMembersCompactlyInOrder) {
  json::Value object = json::makeObject();
  // add returns the object itself, so calls chain; dump writes members in the order added, with no
  // space after ':' or ','.
  object.add("a", number(1)).add("b", json::makeString(""));
  EXPECT_EQ(json::dump(object), "{\"a\":1,\"b\":\"\"}");
}

TEST(JsonWriter, WritesEveryKindWithoutWhitespace) {
  EXPECT_EQ(json::dump(json::Value()), "null");
  EXPECT_EQ(json::dump(boolean(true)), "true");
  EXPECT_EQ(json::dump(boolean(false)), "false");
  EXPECT_EQ(json::dump(array({})), "[]");
  EXPECT_EQ(json::dump(json::makeObject()), "{}");

  json::Value inner = json::makeObject();
  inner.add("x", array({json::Value(), boolean(false)})).add("y", json::makeObject());
  json::Value outer = array({number(1), json::makeString("two"), std::move(inner), array({array({})})});
  EXPECT_EQ(json::dump(outer), "[1,\"two\",{\"x\":[null,false],\"y\":{}},[[]]]");
}

TEST(JsonWriter, DumpAppendsToNothingButWriteValueAppends) {
  std::string out = "prefix:";
  // Unlike dump, writeValue and writeString extend the text already there, so "prefix:" stays in
  // front of 7 and "s".
  json::writeValue(out, number(7));
  json::writeString(out, "s");
  EXPECT_EQ(out, "prefix:7\"s\"");
}

TEST(JsonWriter, EscapesExactlyTheDocumentedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b", "\\b"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x0b", "\\u000b"},
      {"\x0e", "\\u000e"},
      {"\x1b", "\\u001b"},
      {"\x1f", "\\u001f"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {" ~", " ~"},
      {"\xc3\xa9", "\xc3\xa9"},                  // é stays raw UTF-8
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // four-byte sequence
      {"\xff", "\xef\xbf\xbd"},                  // not UTF-8: U+FFFD
      {"a\tb\x0b\x1b\"c\\d/e", "a\\tb\\u000b\\u001b\\\"c\\\\d/e"},
      {std::string("a\0b", 3), "a\\u0000b"},  // a NUL does not end the text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stringLiteral(c.in), "\"" + c.out + "\"") << "input " << testing::PrintToString(c.in);
  }
}

TEST(JsonWriter, CopiesEveryAsciiByteOutsideTheEscapeSetUnchanged) {
  // Every byte from space through DEL, except the quote (0x22) and the backslash (0x5C), must come
  // out as itself between the quotes.
  for (int b = 0x20; b <= 0x7F; ++b) {
    if (b == 0x22 || b == 0x5C) continue;
    const std::string s(1, static_cast<char>(b));
    EXPECT_EQ(stringLiteral(s), "\"" + s + "\"") << "byte " << b;
  }
  for (int b = 0x00; b < 0x20; ++b) {
    const std::string out = stringLiteral(std::string(1, static_cast<char>(b)));
    EXPECT_EQ(out[1], '\\') << "byte " << b;
    EXPECT_TRUE(out.size() == 4 || out.size() == 8) << "byte " << b;
  }
  // No byte of 0x80 and above is a character on its own.
  for (int b = 0x80; b <= 0xFF; ++b) {
    EXPECT_EQ(stringLiteral(std::string(1, static_cast<char>(b))), "\"\xEF\xBF\xBD\"") << "byte " << b;
  }
}

// Text from the computer may be any bytes: every ill-formed part becomes one
// U+FFFD (the standard's maximal-subpart replacement), well-formed UTF-8
// stays as it is.
TEST(JsonWriter, ReplacesIllFormedUtf8WithMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // In the standard's example, F1 80 80 is one cut four-byte sequence and so one R, E1 80 is a
  // second and the C2 before b a third; the overlong C0 AF gives two, because C0 starts no
  // sequence and each of its bytes is a part on its own.
  const Case cases[] = {
      {"lone Latin-1 byte in a profile name", "Caf\xE9 1.8", "Caf" + R + " 1.8"},
      {"Latin-1 byte before ASCII", "\xE9t\xE9", R + "t" + R},
      {"the standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"overlong two-byte slash", "\xC0\xAF", R + R},
      {"overlong two-byte NUL", "\xC1\x80", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"encoded high surrogate", "\xED\xA0\x80", R + R + R},
      {"encoded low surrogate", "\xED\xBF\xBF", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"F5 lead", "\xF5\x80", R + R},
      {"cut three-byte sequence then ASCII", "\xE2\x82x", R + "x"},
      {"cut four-byte sequence at the end", "a\xF0\x9F\x98", "a" + R},
      {"cut sequence before another lead", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"lead byte before a quote", "\xC3\"", R + "\\\""},
      {"lead byte before a control byte", "\xE2\n", R + "\\n"},
      {"stray continuations", "\x80\xBF\x80", R + R + R},
      {"U+0080 and U+07FF", "\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"U+0800, U+D7FF, U+E000, U+FFFF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
       "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"U+10000 and U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"U+FFFD itself", R, R},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stringLiteral(c.in), "\"" + c.out + "\"") << c.name;
  }
  // Keys pass the same writer.
  json::Value object = json::makeObject();
  // The stray 0xFF in the key and the lone lead 0xC3 in the value each become one R.
  object.add("k\xFF", json::makeString("\xC3"));
  EXPECT_EQ(json::dump(object), "{\"k" + R + "\":\"" + R + "\"}");
}

// Whatever the bytes, the output is valid UTF-8 (as Windows' strict decoder
// sees it), and writing the text read back from it changes nothing.
TEST(JsonWriter, AlwaysWritesValidUtf8) {
  const auto strictlyValid = [](const std::string& s) {
    // The empty string is accepted separately because the call reports zero for it; with
    // MB_ERR_INVALID_CHARS any ill-formed byte also makes it return zero.
    return s.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                            nullptr, 0) > 0;
  };
  // The oracle itself refuses what it must.
  ASSERT_FALSE(strictlyValid("\xC0\xAF"));
  ASSERT_FALSE(strictlyValid("\xED\xA0\x80"));
  ASSERT_FALSE(strictlyValid("\xE9"));
  ASSERT_TRUE(strictlyValid("\xF4\x8F\xBF\xBF"));

  static const unsigned char bytes[] = {0x00, 0x0A, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                        0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4,
                                        0xF5, 0xFF};
  // A fixed seed gives the same 20000 inputs on every run, so a failure reproduces.
  std::uint32_t state = 7;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    // Lengths run from 0 to 11 bytes, and each byte is picked from the set above.
    const unsigned length = next() % 12;
    for (unsigned k = 0; k < length; ++k) in.push_back(static_cast<char>(bytes[next() % sizeof bytes]));
    const std::string out = stringLiteral(in);
    ASSERT_TRUE(strictlyValid(out)) << testing::PrintToString(in);
    // Parsing the output and writing the parsed text again must give the same bytes, so
    // replacement and escaping are settled after one pass.
    const auto back = json::parse(out);
    ASSERT_TRUE(back.has_value()) << testing::PrintToString(in);
    EXPECT_EQ(stringLiteral(back->text), out) << testing::PrintToString(in);
    // NUL, newline, quote and backslash are the only bytes in the set that the writer escapes, so
    // well-formed input without them must come back only wrapped in quotes; the explicit length of
    // 4 keeps the NUL in the search set.
    if (strictlyValid(in) && in.find_first_of(std::string("\0\n\"\\", 4)) == std::string::npos) {
      EXPECT_EQ(out, "\"" + in + "\"") << testing::PrintToString(in);
    }
  }
}

TEST(JsonWriter, EscapesKeysLikeValues) {
  json::Value object = json::makeObject();
  object.add("k\"\n\x1b", json::makeString("v\\"));
  EXPECT_EQ(json::dump(object), "{\"k\\\"\\n\\u001b\":\"v\\\\\"}");
}

TEST(JsonWriter, WritesNumbersWithSeventeenSignificantDigits) {
  struct Case {
    double value;
    const char* text;
  };
  // "%.17g" switches to exponent form once the decimal exponent reaches 17 or falls below -4:
  // 99999999999999984 (exponent 16) stays plain while 1e17 becomes 1e+17, and 0.0001 stays plain
  // while 0.00001 does not.
  const Case cases[] = {
      {0, "0"},
      {12345, "12345"},
      {0.5, "0.5"},
      {-1, "-1"},
      {-0.0, "-0"},
      {4294967295.0, "4294967295"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is not representable
      {99999999999999984.0, "99999999999999984"},  // largest double below 10^17
      {1e17, "1e+17"},
      {1.5e300, "1.5000000000000001e+300"},
      {0.1, "0.10000000000000001"},
      {0.0001, "0.0001"},
      {0.00001, "1.0000000000000001e-05"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::dump(number(c.value)), c.text) << c.text;
  }
}

// Whole numbers skip snprintf; the text must still be exactly "%.17g".
TEST(JsonWriter, WritesWholeNumbersAsSnprintfDoes) {
  std::vector<double> values = {0, 1, -1, 9, 10, -10, 4294967296.0, 9007199254740992.0, 9007199254740994.0,
                                99999999999999984.0, -99999999999999984.0, 1e17, 1e17 + 16, 1e18, 1e300,
                                18446744073709551615.0, 0.5, -0.5, 1e-300, 123456.75};
  // These are the powers of two up to 2^63 with their neighbours; above 2^53 a neighbour such as p
  // + 1 rounds back to p.
  for (int e = 0; e < 64; ++e) {
    const double p = std::ldexp(1.0, e);
    values.insert(values.end(), {p, p - 1, p + 1, -p, -(p + 1)});
  }
  std::uint64_t state = 99;
  for (int i = 0; i < 5000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Shifting by a varying amount spreads values from small integers up to near 2^64. The second
    // value, divided by 1024, is negative and often has a fraction, so whole and non-whole numbers
    // are both compared with snprintf.
    values.push_back(static_cast<double>(state >> (state % 64)));
    values.push_back(-static_cast<double>(state >> 10) / 1024.0);
  }
  for (double value : values) {
    // 32 bytes hold the longest "%.17g" text, such as "-1.7976931348623157e+308" at 24 characters
    // plus the terminator.
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.17g", value);
    std::string out;
    json::writeNumber(out, value);
    EXPECT_EQ(out, expected);
  }
}

// JSON has no infinity or NaN; the writer never emits text that is not JSON.
TEST(JsonWriter, WritesNonFiniteNumbersAsNull) {
  json::Value list = array({number(std::numeric_limits<double>::infinity()),
                            number(-std::numeric_limits<double>::infinity()),
                            number(std::numeric_limits<double>::quiet_NaN()), number(1)});
  // The finite 1 after them is still written normally, and the parse check confirms the whole
  // output is JSON.
  EXPECT_EQ(json::dump(list), "[null,null,null,1]");
  ASSERT_TRUE(json::parse(json::dump(list)).has_value());
}

TEST(JsonValue, DefaultIsAnEmptyNull) {
  const json::Value v;
  EXPECT_EQ(v.kind, json::Kind::Null);
  EXPECT_FALSE(v.boolValue);
  EXPECT_EQ(v.number, 0);
  EXPECT_TRUE(v.text.empty());
  EXPECT_TRUE(v.items.empty());
  EXPECT_TRUE(v.members.empty());
  EXPECT_EQ(static_cast<std::uint32_t>(json::Kind::Object), 5u);
}

TEST(JsonValue, KeepsDuplicateKeysAndFindsTheFirst) {
  json::Value object = json::makeObject();
  object.add("k", number(1)).add("other", number(2)).add("k", number(3));
  EXPECT_EQ(json::dump(object), "{\"k\":1,\"other\":2,\"k\":3}");
  ASSERT_EQ(object.members.size(), 3u);
  const json::Value* found = object.find("k");
  ASSERT_NE(found, nullptr);
  // find returns a pointer into members, and with duplicate keys it points at the first one added,
  // although dump writes all three.
  EXPECT_EQ(found, &object.members[0].second);
  EXPECT_EQ(found->number, 1);
}

TEST(JsonValue, FindComparesWholeKeysByteForByte) {
  json::Value object = json::makeObject();
  object.add(std::string("a\0b", 3), number(1)).add("ab", number(2)).add("A", number(3));
  // Keys are compared over their whole length: a key holding a NUL byte matches neither its prefix
  // "a" nor "ab", and "A" differs from "a".
  EXPECT_EQ(object.find("a"), nullptr);
  EXPECT_EQ(object.find("abc"), nullptr);
  EXPECT_EQ(object.find(""), nullptr);
  ASSERT_NE(object.find(std::string("a\0b", 3)), nullptr);
  EXPECT_EQ(object.find(std::string("a\0b", 3))->number, 1);
  EXPECT_EQ(object.find("ab")->number, 2);
  EXPECT_EQ(object.find("A")->number, 3);
}

TEST(JsonValue, FindOnNonObjectsIsNull) {
  // Members stored on a value of another kind are not looked at.
  json::Value notObject = json::makeObject();
  notObject.add("k", number(1));
  for (json::Kind kind : {json::Kind::Null, json::Kind::Bool, json::Kind::Number, json::Kind::String,
                          json::Kind::Array}) {
    // The members stay stored while only kind changes, so find must check the kind before it
    // searches.
    notObject.kind = kind;
    EXPECT_EQ(notObject.find("k"), nullptr) << static_cast<int>(kind);
  }
  EXPECT_EQ(array({}).find("k"), nullptr);
  EXPECT_EQ(json::makeString("k").find("k"), nullptr);
  EXPECT_EQ(json::Value().find("k"), nullptr);
}

TEST(JsonValue, AsStringOnlyForStrings) {
  EXPECT_EQ(json::makeString("abc").asString(), "abc");
  json::Value notString = json::makeString("abc");
  notString.kind = json::Kind::Number;
  // The text "abc" is still stored, but with kind set to Number asString gives the empty string.
  EXPECT_EQ(notString.asString(), "");
  EXPECT_EQ(json::Value().asString(), "");
}

TEST(JsonValue, CopiesDeepAndMovesWhole) {
  json::Value original = json::makeObject();
  original.add("list", array({json::makeString("a"), number(2)})).add("s", json::makeString("text"));

  json::Value copy = original;
  // The change is two levels down in the copy, so an unchanged original shows that nested items
  // and members are not shared.
  copy.members[0].second.items[0].text = "changed";
  copy.add("extra", json::Value());
  EXPECT_EQ(json::dump(original), "{\"list\":[\"a\",2],\"s\":\"text\"}");
  EXPECT_EQ(json::dump(copy), "{\"list\":[\"changed\",2],\"s\":\"text\",\"extra\":null}");

  json::Value moved = std::move(original);
  EXPECT_EQ(json::dump(moved), "{\"list\":[\"a\",2],\"s\":\"text\"}");
  // The moved-from original has no members left, so the member list was taken and not duplicated.
  EXPECT_TRUE(original.members.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
