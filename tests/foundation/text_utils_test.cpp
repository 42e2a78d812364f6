#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <string>

#include "foundation/text_utils.h"
#include "support/temp_files.h"

namespace {

TEST(TruncateUtf8, CutsOnlyOnSequenceBoundaries) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string expected;
  };
  const std::string eAcute = "a\xC3\xA9";            // a é
  const std::string emoji = "ab\xF0\x9F\x98\x80" "c";  // a b U+1F600 c
  const Case cases[] = {
      {"abc", 3, "abc"},  // length equal to the limit
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"", 0, ""},
      {"abc", 2, "ab"},
      {eAcute, 3, eAcute},
      {eAcute, 2, "a"},
      {eAcute, 1, "a"},
      {"\xC3\xA9x", 1, ""},  // the cut walks back to 0
      {emoji, 2, "ab"},      // right before a four-byte lead: exactly the limit
      {emoji, 3, "ab"},
      {emoji, 4, "ab"},
      {emoji, 5, "ab"},
      {emoji, 6, "ab\xF0\x9F\x98\x80"},
      {"\xE2\x80\x94\xE2\x80\x94", 4, "\xE2\x80\x94"},
      {"\x80\x80\x80", 2, ""},     // continuation bytes only
      {"a\xC3" "b", 2, "a\xC3"},  // no validation beyond the boundary rule
      {"\xFF\xFF", 1, "\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncateUtf8(c.text, c.limit), c.expected)
        << testing::PrintToString(c.text) << " limit " << c.limit;
  }

  const std::string longText(5000, 'x');
  EXPECT_EQ(truncateUtf8(longText, 4096).size(), 4096u);
  EXPECT_EQ(truncateUtf8(std::string(4095, 'x') + "\xC3\xA9", 4096), std::string(4095, 'x'));
}

TEST(TruncateUtf8, ACutTextKeepsNoRoomOfTheWholeOne) {
  // A finding keeps what this returns: a 4 KiB detail cut from a 96 KiB
  // path must not hold the path's storage.
  std::string path(98304, 'p');
  EXPECT_LT(truncateUtf8(path, 4096).capacity(), 4096u + 64u);
  EXPECT_LT(truncateUtf8(std::move(path), 1024).capacity(), 1024u + 64u);
}

TEST(Trim, RemovesCLocaleWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"abc", "abc"},
      {"  DRVK-1234-ABCD\r\n", "DRVK-1234-ABCD"},
      {"\va b\f", "a b"},  // inner white space stays
      {"\t x \t y \n", "x \t y"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not white space
      {"\x85x\xA0", "\x85x\xA0"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(ToUpper, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(toUpper("drvk-ab12-xyz9"), "DRVK-AB12-XYZ9");
  EXPECT_EQ(toUpper("\xC3\xA9\xC3\xBF"), "\xC3\xA9\xC3\xBF");  // é ÿ stay as they are
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string expected(1, static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b));
    EXPECT_EQ(toUpper(in), expected) << "byte " << b;
  }
}

TEST(HexDigitValue, ReadsBothCasesAndRefusesTheRest) {
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& c : cases) EXPECT_EQ(hexDigitValue(c.first), c.second) << c.first;
}

TEST(HasControlByte, FindsC0BytesAndDeleteOnly) {
  EXPECT_FALSE(hasControlByte(""));
  EXPECT_FALSE(hasControlByte("plain text ~ caf\xc3\xa9 \xff"));
  for (const std::string& control : {std::string(1, '\0'), std::string("a\tb"), std::string("line\n"),
                                    std::string("\r"), std::string("\x1f"), std::string("x\x7f")}) {
    EXPECT_TRUE(hasControlByte(control)) << static_cast<int>(control.back());
  }
}

TEST(Timestamps, NowIsUtcMillisecondText) {
  const std::string first = nowIso();
  ASSERT_EQ(first.size(), 24u) << first;
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[7], '-');
  EXPECT_EQ(first[10], 'T');
  EXPECT_EQ(first[13], ':');
  EXPECT_EQ(first[16], ':');
  EXPECT_EQ(first[19], '.');
  EXPECT_EQ(first[23], 'Z');
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22}) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first[i]))) << first;
  }
  EXPECT_GE(first, "2020");
  EXPECT_GE(nowIso(), first);  // texts compare in time order

  // The same instant as a file time gives the same text as the clock.
  SYSTEMTIME now;
  GetSystemTime(&now);
  FILETIME asFileTime;
  ASSERT_TRUE(SystemTimeToFileTime(&now, &asFileTime));
  EXPECT_EQ(fileTimeIso(&asFileTime), timestampFormat(now));
}

TEST(Timestamps, FileTimeTable) {
  struct Case {
    unsigned long long ticks;  // 100 ns since 1601-01-01 UTC
    const char* expected;
  };
  const Case cases[] = {
      {0, "1601-01-01T00:00:00.000Z"},  // zero is a time, not a missing one
      {116444736000000000ull, "1970-01-01T00:00:00.000Z"},
      {116444736000000000ull + 12345679999ull, "1970-01-01T00:20:34.567Z"},
      {133485408000000000ull, "2024-01-01T00:00:00.000Z"},
      {0x7FFFFFFFFFFFFFFFull, "30828-09-14T02:48:05.477Z"},  // a year above 9999 is printed in full
      {0x8000000000000000ull, ""},                           // Windows refuses to convert it
  };
  for (const Case& c : cases) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(c.ticks);
    ft.dwHighDateTime = static_cast<DWORD>(c.ticks >> 32);
    EXPECT_EQ(fileTimeIso(&ft), c.expected) << c.ticks;
  }
}

TEST(Timestamps, FormatFillsEveryField) {
  SYSTEMTIME t = {};
  t.wYear = 2024;
  t.wMonth = 2;
  t.wDayOfWeek = 6;  // not printed
  t.wDay = 29;
  t.wHour = 23;
  t.wMinute = 5;
  t.wSecond = 9;
  t.wMilliseconds = 7;
  EXPECT_EQ(timestampFormat(t), "2024-02-29T23:05:09.007Z");
}

TEST(Utf16, ConvertsBothWays) {
  struct Case {
    std::wstring wide;
    std::string utf8;
  };
  const Case cases[] = {
      {L"", ""},
      {L"abc", "abc"},
      {L"\u00e9\u2014", "\xC3\xA9\xE2\x80\x94"},
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},  // lengths are passed explicitly
      {std::wstring(1, L'\0'), std::string(1, '\0')},
      {L"C:\\Users\\j\u00f6rg\\AppData", "C:\\Users\\j\xC3\xB6rg\\AppData"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toUtf8(c.wide), c.utf8) << testing::PrintToString(c.utf8);
    EXPECT_EQ(toWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
  }
  // Invalid input is substituted, not refused.
  EXPECT_EQ(toWide("a\xFF" "b"), L"a\xFFFD" L"b");
  EXPECT_EQ(toUtf8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
  // A view of part of a buffer converts only its own characters.
  const wchar_t buffer[] = L"name.exe\0garbage";
  EXPECT_EQ(toUtf8(std::wstring_view(buffer, 4)), "name");
}

// Points standard output at a file for the duration of `write`, then
// returns what was written there.
template <typename Write>
std::string captureStdout(Write write) {
  const std::wstring dir = test_files::makeTempDir(L"stdout");
  const std::wstring path = dir + L"\\out.txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  write();
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(file);

  const std::string bytes = test_files::readFile(path);
  test_files::removeTree(dir);
  return bytes;
}

TEST(WriteOut, WritesTheBytesToTheCurrentStandardOutput) {
  const std::string big(300000, 'z');
  const std::string captured = captureStdout([&] {
    writeOut("");
    writeOut("line \xC3\xA9\n");
    writeOut(std::string("nul\0byte", 8));
    writeOut(big);
  });
  EXPECT_EQ(captured, "line \xC3\xA9\n" + std::string("nul\0byte", 8) + big);
}

TEST(WriteOut, StopsQuietlyWhenTheHandleCannotBeWritten) {
  const std::wstring dir = test_files::makeTempDir(L"stdout");
  const std::wstring path = dir + L"\\read-only-handle.txt";
  test_files::writeFile(path, "keep");
  HANDLE readOnly = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, readOnly);
  writeOut("lost");  // WriteFile fails: must return, not retry forever
  SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
  writeOut("lost");
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(readOnly);

  EXPECT_EQ(test_files::readFile(path), "keep");
  test_files::removeTree(dir);
}

}  // namespace
