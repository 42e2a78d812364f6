#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "collectors/registry_fixture.h"
#include "collectors/windows_readers.h"
#include "foundation/file_paths.h"
#include "foundation/text_utils.h"
#include "rules/file_hash.h"
#include "support/temp_files.h"

namespace {

TEST(WinErrorText, FormatsCodeAndNamesAccessDenied) {
  struct Case {
    const char* what;
    std::uint32_t code;
    const char* expected;
  };
  const Case cases[] = {
      {"FindFirstFile", 5, "FindFirstFile failed 0x00000005 access denied"},
      {"FindFirstFile", 3, "FindFirstFile failed 0x00000003"},
      {"RegOpenKeyEx", 0x80070005u, "RegOpenKeyEx failed 0x80070005"},
      {"CreateToolhelp32Snapshot", 0xffffffffu, "CreateToolhelp32Snapshot failed 0xffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(winErrorText(c.what, c.code), c.expected) << c.what << " " << c.code;
}

TEST(BaseName, TakesTextAfterLastSeparatorOfEitherKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\a/b\\c.exe", "c.exe"},
      {"C:/x\\y/z.jar", "z.jar"},
      {"folder\\", ""},
      {"plain.txt", "plain.txt"},
      {"", ""},
      {"\\\\?\\C:\\\xC3\xA4.lnk", "\xC3\xA4.lnk"},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.first), c.second) << c.first;
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  // An upper-case A with diaeresis (C3 84) stays; the letters around it fold.
  EXPECT_EQ(asciiLower("AB\xC3\x84Z@[`{az"), "ab\xC3\x84z@[`{az");
  EXPECT_EQ(asciiLower("\xC3\x9C" "BER.EXE"), "\xC3\x9C" "ber.exe");
  EXPECT_EQ(asciiLower(""), "");
}

TEST(FiletimeTextAt, ReadsLittleEndianTimeWithinBounds) {
  // 2020-01-02T03:04:05.678Z as a FILETIME, little-endian.
  const unsigned char stamp[8] = {0xe0, 0x74, 0x2b, 0x4b, 0x19, 0xc1, 0xd5, 0x01};
  std::vector<unsigned char> bytes(24, 0xAA);
  std::copy(stamp, stamp + 8, bytes.begin() + 16);

  EXPECT_EQ(filetimeTextAt(bytes.data(), 24, 16), "2020-01-02T03:04:05.678Z");
  EXPECT_EQ(filetimeTextAt(bytes.data(), 23, 16), "");  // one byte short
  EXPECT_EQ(filetimeTextAt(bytes.data(), 23, 30), "");  // offset past the end
  EXPECT_EQ(filetimeTextAt(bytes.data(), 24, static_cast<std::size_t>(-4)), "");  // no wrap-around

  const unsigned char zero[8] = {};
  EXPECT_EQ(filetimeTextAt(zero, 8, 0), "");
  const unsigned char one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(filetimeTextAt(one, 8, 0), "1601-01-01T00:00:00.000Z");
  // Beyond what Windows converts: empty rather than a made-up date.
  const unsigned char huge[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(filetimeTextAt(huge, 8, 0), "");
}

TEST(ByteHelpers, ReadLittleEndianSizesAndCreationTimes) {
  const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(littleEndian16(bytes), 0x0201u);
  EXPECT_EQ(littleEndian32(bytes), 0x04030201u);
  EXPECT_EQ(littleEndian64(bytes), 0x8807060504030201ull);
  EXPECT_EQ(fileSizeOf(1, 0x40000000), 5368709120ull);
  EXPECT_EQ(fileSizeOf(0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFFFFFFFFFFull);

  FILETIME zero = {};
  EXPECT_EQ(creationTimeText(zero), "");
  FILETIME highOnly = {0, 1};  // not zero: the high half counts too
  EXPECT_EQ(creationTimeText(highOnly), "1601-01-01T00:07:09.496Z");
}

TEST(PathUnder, NeverTurnsAnUnsetFolderIntoARootPath) {
  EXPECT_EQ(pathUnder(L"C:\\Users\\x", L"\\.minecraft"), L"C:\\Users\\x\\.minecraft");
  EXPECT_EQ(pathUnder(L"", L"\\.minecraft"), L"");
}

TEST(FolderHelpers, ListAndTellFoldersFromFiles) {
  const std::wstring dir = test_files::makeTempDir(L"readers-list");
  test_files::writeFile(dir + L"\\a.txt", "a");
  EXPECT_TRUE(isDirectory(dir));
  EXPECT_FALSE(isDirectory(dir + L"\\a.txt"));
  EXPECT_FALSE(isDirectory(dir + L"\\missing"));

  WIN32_FIND_DATAW entry;
  HANDLE find = findFirstEntry(dir + L"\\*.txt", entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::wstring(entry.cFileName), L"a.txt");
  EXPECT_FALSE(FindNextFileW(find, &entry));
  FindClose(find);
  EXPECT_EQ(findFirstEntry(dir + L"\\missing\\*", entry), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  test_files::removeTree(dir);
}

TEST(ReadRegString, ReadsOnlyNonEmptyRegSzUpToItsSize) {
  const registry_fixture::ScopedKey root(HKEY_CURRENT_USER, registry_fixture::testKeyPath(L"readers"));
  const auto set = [&root](const wchar_t* name, DWORD type, const void* data, std::size_t bytes) {
    root.set(L"", name, type, data, bytes);
  };
  const std::wstring text = L"Kingston DataTraveler \u00e4";
  set(L"withTerminator", REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  set(L"withoutTerminator", REG_SZ, text.c_str(), text.size() * sizeof(wchar_t));
  const wchar_t embedded[] = L"ab\0cd";
  set(L"embeddedNul", REG_SZ, embedded, sizeof embedded);
  set(L"oddSize", REG_SZ, L"abc", 5);
  set(L"expand", REG_EXPAND_SZ, L"%SystemRoot%", 13 * sizeof(wchar_t));
  set(L"multi", REG_MULTI_SZ, L"one\0two\0", 9 * sizeof(wchar_t));
  const DWORD number = 0x00410041;  // would read as "AA" if taken for text
  set(L"dword", REG_DWORD, &number, sizeof number);
  set(L"binary", REG_BINARY, L"AB", 4);
  set(L"emptySize", REG_SZ, L"", 0);
  set(L"onlyTerminator", REG_SZ, L"", sizeof(wchar_t));
  const std::wstring huge(200000, L'h');
  set(L"huge", REG_SZ, huge.c_str(), (huge.size() + 1) * sizeof(wchar_t));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, root.path().c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);

  const std::size_t roomy = 4096;
  const std::string expected = toUtf8(text);
  EXPECT_EQ(readRegString(key, L"withTerminator", roomy), expected);
  EXPECT_EQ(readRegString(key, L"withoutTerminator", roomy), expected);
  EXPECT_EQ(readRegString(key, L"embeddedNul", roomy), "ab");
  const std::pair<const wchar_t*, const char*> empties[] = {
      {L"expand", "REG_EXPAND_SZ"}, {L"multi", "REG_MULTI_SZ"},   {L"dword", "REG_DWORD"},
      {L"binary", "REG_BINARY"},    {L"emptySize", "size 0"},      {L"onlyTerminator", "terminator only"},
      {L"missing", "missing"},      {L"", "unset default value"}, {L"oddSize", "odd byte count"},
      {L"huge", "past the limit"},
  };
  for (const auto& e : empties) EXPECT_EQ(readRegString(key, e.first, roomy), "") << e.second;

  // The limit counts the stored bytes, terminator included.
  const std::size_t withTerminator = (text.size() + 1) * sizeof(wchar_t);
  EXPECT_EQ(readRegString(key, L"withTerminator", withTerminator), expected);
  EXPECT_EQ(readRegString(key, L"withTerminator", withTerminator - 1), "");
  EXPECT_EQ(readRegString(key, L"withTerminator", 0), "");
  RegCloseKey(key);
}

TEST(ReadFileLimited, ReadsWholeFilesUpToTheLimitOnly) {
  const std::wstring dir = test_files::makeTempDir(L"readlimited");
  test_files::writeFile(dir + L"\\empty", "");
  test_files::writeFile(dir + L"\\ten", std::string("0123456789"));
  test_files::writeFile(dir + L"\\binary", std::string("a\0b\xff", 4));

  const std::optional<std::string> empty = readFileLimited(dir + L"\\empty", 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(readFileLimited(dir + L"\\ten", 10), std::optional<std::string>("0123456789"));
  EXPECT_EQ(readFileLimited(dir + L"\\ten", 9), std::nullopt);  // one over: nothing, not a cut
  EXPECT_EQ(readFileLimited(dir + L"\\binary", 131072), std::optional<std::string>(std::string("a\0b\xff", 4)));
  EXPECT_EQ(readFileLimited(dir + L"\\missing", 100), std::nullopt);
  EXPECT_EQ(readFileLimited(dir, 100), std::nullopt);  // a folder does not open as a file

  // Readers share the file with a writer that still has it open.
  HANDLE writer = CreateFileW((dir + L"\\ten").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(readFileLimited(dir + L"\\ten", 10), std::optional<std::string>("0123456789"));
  CloseHandle(writer);

  test_files::removeTree(dir);
}

TEST(GetEnvW, TreatsEmptyLikeUnset) {
  const std::wstring name = L"DRAVIK_TEST_VARIABLE_" + std::to_wstring(GetCurrentProcessId());
  SetEnvironmentVariableW(name.c_str(), nullptr);
  EXPECT_EQ(getEnvW(name), L"");

  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), L""));
  EXPECT_EQ(getEnvW(name), L"");

  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), L"C:\\Users\\J\u00fcrgen\\AppData"));
  EXPECT_EQ(getEnvW(name), L"C:\\Users\\J\u00fcrgen\\AppData");

  const std::wstring longValue(5000, L'x');
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), longValue.c_str()));
  EXPECT_EQ(getEnvW(name), longValue);

  SetEnvironmentVariableW(name.c_str(), nullptr);
}

TEST(FinalPathOf, ResolvesFilesAndFoldersOnly) {
  const std::wstring dir = test_files::makeTempDir(L"finalpath");
  test_files::writeFile(dir + L"\\file.txt", "x");

  EXPECT_EQ(finalPathOf(dir), std::optional<std::wstring>(L"\\\\?\\" + dir));  // folders open too
  EXPECT_EQ(finalPathOf(dir + L"\\file.txt"), std::optional<std::wstring>(L"\\\\?\\" + dir + L"\\file.txt"));
  EXPECT_EQ(finalPathOf(dir + L"\\missing"), std::nullopt);
  EXPECT_EQ(finalPathOf(L""), std::nullopt);

  test_files::removeTree(dir);
}

TEST(FinalPathOf, ResolvesPathsLongerThanTheFirstBuffer) {
  const std::wstring dir = test_files::makeTempDir(L"finalpath-long");
  // Nested folders until the final path is well past 1,023 characters.
  std::vector<std::wstring> levels;
  std::wstring deep = dir;
  while (deep.size() < 1300) {
    deep += L"\\" + std::wstring(200, static_cast<wchar_t>(L'a' + levels.size()));
    levels.push_back(L"\\\\?\\" + deep);
    ASSERT_TRUE(CreateDirectoryW(levels.back().c_str(), nullptr)) << GetLastError();
  }
  const std::optional<std::wstring> longPath = finalPathOf(levels.back());
  const DWORD error = GetLastError();
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) RemoveDirectoryW(level->c_str());
  test_files::removeTree(dir);

  // Some systems (Wine 8) cannot name a handle beyond MAX_PATH at all; the
  // buffer growth is covered by FinalPathFromQuery below either way.
  if (!longPath && error == ERROR_MORE_DATA) GTEST_SKIP() << "GetFinalPathNameByHandleW stops at MAX_PATH here";
  ASSERT_TRUE(longPath.has_value()) << error;
  EXPECT_GT(longPath->size(), 1023u);
  EXPECT_EQ(*longPath, L"\\\\?\\" + deep);
}

// Names the plain form of a path cannot reach: "x." is "x" there, "aux.txt"
// is the AUX device, and a folder deeper than MAX_PATH is out of reach on a
// Windows without the long-path switch. The extended form reaches each one.
// (Wine has no MAX_PATH limit, so the deep folder shows the calls work there;
// that they are handed the extended form shows in the FileApiPath cases.)
TEST(FileReaders, ReachNamesThePlainFormCannot) {
  const std::wstring dir = test_files::makeTempDir(L"readers-names");
  std::wstring deep = dir;
  while (deep.size() < MAX_PATH + 40) {
    deep += L"\\" + std::wstring(60, L'd');
    ASSERT_TRUE(CreateDirectoryW(extendedPath(deep).c_str(), nullptr)) << GetLastError();
  }
  ASSERT_TRUE(CreateDirectoryW(extendedPath(dir + L"\\sub.").c_str(), nullptr));
  test_files::writeFile(dir + L"\\x", "plain x");
  test_files::writeFile(dir + L"\\sub", "a file beside the folder");
  test_files::writeFile(extendedPath(dir + L"\\x."), "dotted x");
  test_files::writeFile(extendedPath(dir + L"\\aux.txt"), "not a device");
  test_files::writeFile(extendedPath(dir + L"\\y."), "y");
  ASSERT_TRUE(CreateDirectoryW(extendedPath(dir + L"\\only.").c_str(), nullptr));
  test_files::writeFile(extendedPath(deep + L"\\deep.jar"), "deep");

  EXPECT_EQ(readFileLimited(dir + L"\\x.", 100), std::optional<std::string>("dotted x"));
  EXPECT_EQ(readFileLimited(dir + L"\\x", 100), std::optional<std::string>("plain x"));
  EXPECT_EQ(readFileLimited(dir + L"\\aux.txt", 100), std::optional<std::string>("not a device"));
  EXPECT_EQ(readFileLimited(deep + L"\\deep.jar", 100), std::optional<std::string>("deep"));
  EXPECT_EQ(sha256File(dir + L"\\x.").hex, "b5dff6c96efc83935748bbed4307f3c6fd8e6ac83ec68e3c4ede79a4b90ae411");
  EXPECT_EQ(sha256File(deep + L"\\deep.jar").hex, "74611c1d6455b534323a21f8133a6f43dc3a8188e7b946f96dcc28dde932fcb2");

  EXPECT_TRUE(isDirectory(dir + L"\\sub."));
  EXPECT_FALSE(isDirectory(dir + L"\\sub"));
  EXPECT_TRUE(isDirectory(deep));

  WIN32_FIND_DATAW entry;
  HANDLE find = findFirstEntry(deep + L"\\*.jar", entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(std::wstring(entry.cFileName), L"deep.jar");
  FindClose(find);
  find = findFirstEntry(dir + L"\\sub.\\*", entry);  // lists the folder, not the file "sub"
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << GetLastError();
  FindClose(find);

  EXPECT_EQ(finalPathOf(dir + L"\\aux.txt"), std::optional<std::wstring>(L"\\\\?\\" + dir + L"\\aux.txt"));
  // Only "y." and the folder "only." exist (no "y", no "only"), so the plain
  // form would find nothing. Wine drops the final dot from the names it gives
  // back; Windows keeps it.
  for (const std::wstring name : {L"y.", L"only."}) {
    const std::optional<std::wstring> dotted = finalPathOf(dir + L"\\" + name);
    ASSERT_TRUE(dotted.has_value()) << GetLastError();
    const std::wstring exact = L"\\\\?\\" + dir + L"\\" + name;
    EXPECT_TRUE(*dotted == exact || *dotted == exact.substr(0, exact.size() - 1));
  }
  const std::optional<std::wstring> deepFinal = finalPathOf(deep + L"\\deep.jar");
  // Wine 8 cannot name a handle beyond MAX_PATH (ERROR_MORE_DATA); Windows can.
  if (deepFinal || GetLastError() != ERROR_MORE_DATA) {
    EXPECT_EQ(deepFinal, std::optional<std::wstring>(L"\\\\?\\" + deep + L"\\deep.jar"));
  }
  test_files::removeTree(dir);
  EXPECT_EQ(GetFileAttributesW(dir.c_str()), INVALID_FILE_ATTRIBUTES);
}

// A path taken from another process may name a pipe the player serves. The
// readers refuse the device namespace before any open, so the program never
// connects to it as a client (with its administrator token).
TEST(FileReaders, NeverConnectToAPipe) {
  const std::wstring name = L"dravik-readers-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring pipe = L"\\\\.\\pipe\\" + name;
  // One instance: once any client has connected, the next one is refused.
  HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const std::wstring spellings[] = {
      pipe,
      L"//./pipe/" + name,
      L"\\\\?\\pipe\\" + name,
      L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\" + name,
      L"\\\\localhost\\pipe\\" + name,
      L"\\\\?\\UNC\\localhost\\pipe\\" + name,
  };
  for (const std::wstring& path : spellings) {
    EXPECT_EQ(readFileLimited(path, 100), std::nullopt);
    EXPECT_EQ(sha256File(path).skipped, "unreadable");
    EXPECT_EQ(finalPathOf(path), std::nullopt);
    EXPECT_FALSE(isDirectory(path));
  }
  WIN32_FIND_DATAW entry;
  EXPECT_EQ(findFirstEntry(L"\\\\.\\pipe\\*", entry), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));

  // The instance is still free: nothing above connected to it.
  HANDLE client = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  CloseHandle(server);
}

// A path another process named may point at a share on a server the player
// runs: opening it would have the program sign in there with its token (and
// wait on that server). Wine serves "\\server\share" from the prefix's
// dosdevices\unc folder, so a real share path opens here; finalPathOf must
// refuse it all the same, while a drive-letter path still resolves.
TEST(FinalPathOf, NeverOpensAShare) {
  std::wstring prefix = getEnvW(L"WINEPREFIX");
  if (prefix.empty()) GTEST_SKIP() << "no Wine prefix to serve a share from";
  for (wchar_t& c : prefix) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring server = L"dravik-share-" + std::to_wstring(GetCurrentProcessId());
  std::wstring folder = L"\\\\?\\unix" + prefix + L"\\dosdevices\\unc";
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring serverFolder = folder + L"\\" + server;
  ASSERT_TRUE(CreateDirectoryW(serverFolder.c_str(), nullptr)) << GetLastError();
  ASSERT_TRUE(CreateDirectoryW((serverFolder + L"\\share").c_str(), nullptr)) << GetLastError();
  test_files::writeFile(serverFolder + L"\\share\\agent.jar", "agent");

  const std::wstring spellings[] = {
      L"\\\\" + server + L"\\share\\agent.jar",
      L"//" + server + L"/share/agent.jar",
      L"\\\\?\\UNC\\" + server + L"\\share\\agent.jar",
      L"\\\\" + server + L"\\share",
  };
  for (const std::wstring& path : spellings) {
    // The share is really there: a plain open reaches it.
    HANDLE direct = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(direct, INVALID_HANDLE_VALUE) << toUtf8(path);
    if (direct != INVALID_HANDLE_VALUE) CloseHandle(direct);
    EXPECT_EQ(finalPathOf(path), std::nullopt) << toUtf8(path);
  }

  DeleteFileW((serverFolder + L"\\share\\agent.jar").c_str());
  RemoveDirectoryW((serverFolder + L"\\share").c_str());
  RemoveDirectoryW(serverFolder.c_str());
}

// Answers like GetFinalPathNameByHandleW for a name of `length` characters,
// counting its calls; `growBy` makes the name longer after the first call.
struct FakeQuery {
  std::size_t length;
  std::size_t growBy = 0;
  int calls = 0;
  std::vector<DWORD> sizes;

  DWORD operator()(wchar_t* buffer, DWORD size) {
    const std::size_t now = length + (calls++ > 0 ? growBy : 0);
    sizes.push_back(size);
    if (now + 1 > size) return static_cast<DWORD>(now + 1);
    for (std::size_t i = 0; i < now; ++i) buffer[i] = static_cast<wchar_t>(L'a' + i % 26);
    buffer[now] = L'\0';
    return static_cast<DWORD>(now);
  }
};

TEST(FinalPathFromQuery, GrowsTheBufferOnceWhenTooSmall) {
  FakeQuery shortName{1023, 0, 0, {}};
  const std::optional<std::wstring> fits = finalPathFromQuery(std::ref(shortName));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 1023u);
  EXPECT_EQ(shortName.calls, 1);

  FakeQuery longName{1024, 0, 0, {}};
  const std::optional<std::wstring> grown = finalPathFromQuery(std::ref(longName));
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->size(), 1024u);
  EXPECT_EQ(grown->back(), static_cast<wchar_t>(L'a' + 1023 % 26));
  EXPECT_EQ(longName.sizes, (std::vector<DWORD>{1024, 1025}));

  FakeQuery stillGrowing{3000, 10, 0, {}};  // renamed between the calls: no third try
  EXPECT_EQ(finalPathFromQuery(std::ref(stillGrowing)), std::nullopt);
  EXPECT_EQ(stillGrowing.calls, 2);

  EXPECT_EQ(finalPathFromQuery([](wchar_t*, DWORD) -> DWORD { return 0; }), std::nullopt);
  int calls = 0;
  EXPECT_EQ(finalPathFromQuery([&calls](wchar_t*, DWORD) -> DWORD { return calls++ == 0 ? 5000 : 0; }),
            std::nullopt);
}

}  // namespace
