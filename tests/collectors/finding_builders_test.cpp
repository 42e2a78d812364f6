#include <gtest/gtest.h>

#include "collectors/finding_builders.h"

namespace {

TEST(MakeErrorFinding, CutsDetailAndErrorTo4096Bytes) {
  const Finding f = makeErrorFinding("processes", std::string(5000, 'x'));
  EXPECT_EQ(f.severity, "review");
  EXPECT_EQ(f.module, "processes");
  EXPECT_EQ(f.error.size(), 4096u);
  EXPECT_EQ(f.detail.size(), 4096u);
  EXPECT_EQ(f.detail.rfind("could not read: ", 0), 0u);
  EXPECT_TRUE(f.matchKey.empty());
}

TEST(MakeFinding, KeepsLongMatchKeyWhole) {
  const Finding f = makeFinding("processes", "detail", std::string(5000, 'k'));
  EXPECT_EQ(f.severity, "clean");
  EXPECT_EQ(f.matchKey.size(), 5000u);
  EXPECT_EQ(f.observedAt.size(), 24u);
}

}  // namespace
