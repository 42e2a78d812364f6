#include <gtest/gtest.h>

#include "ui/text_tables.h"

namespace {

TEST(ParseLang, AcceptsExactlyEsAndEn) {
  EXPECT_EQ(parseLang("es"), Lang::spanish);
  EXPECT_EQ(parseLang("en"), Lang::english);
  for (const char* rejected : {"", "e", "ES", "En", "es-ES", "spa", " es", "en ", "de"}) {
    EXPECT_FALSE(parseLang(rejected).has_value()) << '"' << rejected << '"';
  }
}

}  // namespace
