#include <gtest/gtest.h>

#include <string>
#include <utility>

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

std::string quoted(const std::string& s) {
  std::string out;
  json::writeString(out, s);
  return out;
}

TEST(JsonWriter, WritesObjectMembersCompactlyInOrder) {
  json::Value object = json::makeObject();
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
      {"\xff", "\xff"},                          // invalid UTF-8 passes unchanged
      {"\x80\xc3", "\x80\xc3"},
      {"a\tb\x0b\x1b\"c\\d/e", "a\\tb\\u000b\\u001b\\\"c\\\\d/e"},
      {std::string("a\0b", 3), "a\\u0000b"},  // a NUL does not end the text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.in), "\"" + c.out + "\"") << "input " << testing::PrintToString(c.in);
  }
}

TEST(JsonWriter, CopiesEveryByteOutsideTheEscapeSetUnchanged) {
  for (int b = 0x20; b <= 0xFF; ++b) {
    if (b == 0x22 || b == 0x5C) continue;
    const std::string s(1, static_cast<char>(b));
    EXPECT_EQ(quoted(s), "\"" + s + "\"") << "byte " << b;
  }
  for (int b = 0x00; b < 0x20; ++b) {
    const std::string out = quoted(std::string(1, static_cast<char>(b)));
    EXPECT_EQ(out[1], '\\') << "byte " << b;
    EXPECT_TRUE(out.size() == 4 || out.size() == 8) << "byte " << b;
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
  EXPECT_EQ(found, &object.members[0].second);
  EXPECT_EQ(found->number, 1);
}

TEST(JsonValue, FindComparesWholeKeysByteForByte) {
  json::Value object = json::makeObject();
  object.add(std::string("a\0b", 3), number(1)).add("ab", number(2)).add("A", number(3));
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
  EXPECT_EQ(notString.asString(), "");
  EXPECT_EQ(json::Value().asString(), "");
}

TEST(JsonValue, CopiesDeepAndMovesWhole) {
  json::Value original = json::makeObject();
  original.add("list", array({json::makeString("a"), number(2)})).add("s", json::makeString("text"));

  json::Value copy = original;
  copy.members[0].second.items[0].text = "changed";
  copy.add("extra", json::Value());
  EXPECT_EQ(json::dump(original), "{\"list\":[\"a\",2],\"s\":\"text\"}");
  EXPECT_EQ(json::dump(copy), "{\"list\":[\"changed\",2],\"s\":\"text\",\"extra\":null}");

  json::Value moved = std::move(original);
  EXPECT_EQ(json::dump(moved), "{\"list\":[\"a\",2],\"s\":\"text\"}");
  EXPECT_TRUE(original.members.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
