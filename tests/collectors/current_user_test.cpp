/*
 * Checks that currentUserSid returns the text form of an account SID and that sameAsciiName
 * ignores case for ASCII letters only.
 */
#include <gtest/gtest.h>

#include <string>

#include "collectors/current_user.h"

namespace {

TEST(CurrentUserSid, IsTheTextFormOfAnAccountSid) {
  const std::wstring sid = currentUserSid();
  ASSERT_GT(sid.size(), 8u);
  EXPECT_EQ(sid.rfind(L"S-1-5-", 0), 0u);
  // Only an uppercase S, digits and dashes may appear anywhere in the SID.
  EXPECT_EQ(sid.find_first_not_of(L"S-0123456789"), std::wstring::npos);
}

TEST(SameAsciiName, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(sameAsciiName(L"S-1-5-21-9", L"s-1-5-21-9"));
  EXPECT_TRUE(sameAsciiName(L"{CEBFF5CD-ACE2}", L"{cebff5cd-ace2}"));
  EXPECT_FALSE(sameAsciiName(L"S-1-5-21-9", L"S-1-5-21-90"));
  EXPECT_FALSE(sameAsciiName(L"\u00c4", L"\u00e4"));
  EXPECT_TRUE(sameAsciiName(L"", L""));
}

}  // namespace
