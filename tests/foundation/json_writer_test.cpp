#include <gtest/gtest.h>

#include "foundation/json.h"

namespace {

json::Value number(double n) {
  json::Value v;
  v.kind = json::Kind::Number;
  v.number = n;
  return v;
}

TEST(JsonWriter, WritesObjectMembersCompactlyInOrder) {
  json::Value object = json::makeObject();
  object.add("a", number(1)).add("b", json::makeString(""));
  EXPECT_EQ(json::dump(object), "{\"a\":1,\"b\":\"\"}");
}

}  // namespace
