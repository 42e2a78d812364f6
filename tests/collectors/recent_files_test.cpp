#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <winioctl.h>

#include <optional>
#include <string>
#include <vector>

#include "collectors/phases.h"
#include "collectors/recent_files.h"
#include "collectors/registry_fixture.h"
#include "foundation/text_utils.h"
#include "support/temp_files.h"

namespace {

std::wstring recentFolder() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Recent, 0, nullptr, &path);
  std::wstring folder = SUCCEEDED(hr) ? path : L"";
  CoTaskMemFree(path);
  return folder;
}

std::vector<const Finding*> withKeyPrefix(const std::vector<Finding>& findings, const std::string& prefix) {
  std::vector<const Finding*> out;
  for (const Finding& f : findings) {
    if (f.matchKey.rfind(prefix, 0) == 0) out.push_back(&f);
  }
  return out;
}

// A file of `size` bytes that occupies no disk space where sparse files exist.
void writeSparseFile(const std::wstring& path, std::uint64_t size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);  // best effort
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  const BOOL ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  ASSERT_TRUE(ok);
}

WIN32_FILE_ATTRIBUTE_DATA attributesOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  return data;
}

TEST(RecentFileFinding, CombinesSizeHalvesAndLeavesZeroCreationEmpty) {
  WIN32_FIND_DATAW entry = {};
  lstrcpyW(entry.cFileName, L"big \u00e4.lnk");
  entry.nFileSizeHigh = 1;
  entry.nFileSizeLow = 0x40000000;  // 5 GiB in all
  entry.ftLastWriteTime.dwHighDateTime = 0x01d5c119;
  entry.ftLastWriteTime.dwLowDateTime = 0x4b2b74e0;  // 2020-01-02T03:04:05.678Z

  const Finding f = recentFileFinding(L"C:\\Users\\p\\Recent", entry);
  EXPECT_EQ(f.severity, "clean");
  EXPECT_EQ(f.module, "recent_files");
  EXPECT_EQ(f.matchKey, "big \xC3\xA4.lnk");
  EXPECT_TRUE(f.ruleId.empty());
  // The detail still shows what a zero time converts to; the evidence leaves it out.
  EXPECT_EQ(f.detail, "big \xC3\xA4.lnk modified 2020-01-02T03:04:05.678Z created 1601-01-01T00:00:00.000Z");
  EXPECT_FALSE(f.evidence.present);
  EXPECT_EQ(f.evidence.path, "C:\\Users\\p\\Recent\\big \xC3\xA4.lnk");
  EXPECT_EQ(f.evidence.name, "big \xC3\xA4.lnk");
  EXPECT_EQ(f.evidence.sizeBytes, 5368709120ull);
  EXPECT_EQ(f.evidence.modifiedAt, "2020-01-02T03:04:05.678Z");
  EXPECT_EQ(f.evidence.createdAt, "");
  EXPECT_EQ(f.evidence.sha256, "");  // nothing is hashed here
  EXPECT_EQ(f.evidence.skipped, "");
}

TEST(CollectRecentFiles, ReportsFileEntriesAndSkipsSubfolders) {
  const std::wstring folder = recentFolder();
  ASSERT_FALSE(folder.empty());
  const std::wstring prefix = L"dravik-recent-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  const std::wstring small = prefix + L"notes.txt.lnk";
  const std::wstring accented = prefix + L"\u00e4rger.lnk";
  const std::wstring big = prefix + L"big.lnk";
  const std::wstring sub = prefix + L"subfolder";
  test_files::writeFile(folder + L"\\" + small, "shortcut");
  test_files::writeFile(folder + L"\\" + accented, "");
  writeSparseFile(folder + L"\\" + big, 5368709120ull);
  ASSERT_TRUE(CreateDirectoryW((folder + L"\\" + sub).c_str(), nullptr));
  test_files::writeFile(folder + L"\\" + sub + L"\\" + prefix + L"inner.lnk", "x");

  std::vector<Finding> findings;
  const bool listed = collectRecentFiles(findings);

  EXPECT_TRUE(listed);
  const std::vector<const Finding*> ours = withKeyPrefix(findings, toUtf8(prefix));
  EXPECT_EQ(ours.size(), 3u);  // not the subfolder, not what it holds
  const std::pair<std::wstring, std::uint64_t> expected[] = {{small, 8}, {accented, 0}, {big, 5368709120ull}};
  for (const auto& e : expected) {
    const std::string name = toUtf8(e.first);
    const Finding* f = nullptr;
    for (const Finding* candidate : ours) {
      if (candidate->matchKey == name) f = candidate;
    }
    ASSERT_NE(f, nullptr) << name;
    const WIN32_FILE_ATTRIBUTE_DATA data = attributesOf(folder + L"\\" + e.first);
    const std::string modified = fileTimeIso(&data.ftLastWriteTime);
    const std::string created = fileTimeIso(&data.ftCreationTime);
    EXPECT_EQ(f->severity, "clean");
    EXPECT_EQ(f->module, "recent_files");
    EXPECT_TRUE(f->ruleId.empty());
    EXPECT_EQ(f->detail, name + " modified " + modified + " created " + created);
    EXPECT_FALSE(f->evidence.present);
    EXPECT_EQ(f->evidence.path, toUtf8(folder + L"\\" + e.first));
    EXPECT_EQ(f->evidence.name, name);
    EXPECT_EQ(f->evidence.sizeBytes, e.second);
    EXPECT_EQ(f->evidence.modifiedAt, modified);
    EXPECT_EQ(f->evidence.createdAt, created);
    EXPECT_EQ(f->evidence.sha256, "");
  }

  DeleteFileW((folder + L"\\" + small).c_str());
  DeleteFileW((folder + L"\\" + accented).c_str());
  DeleteFileW((folder + L"\\" + big).c_str());
  DeleteFileW((folder + L"\\" + sub + L"\\" + prefix + L"inner.lnk").c_str());
  RemoveDirectoryW((folder + L"\\" + sub).c_str());
}

// Points the user's Recent folder elsewhere for one test and puts the
// original registry values back afterwards (Windows may write the located
// folder to Shell Folders as well).
class RecentFolderRedirect : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = recentFolder();
    ASSERT_FALSE(original_.empty());
    userShell_.emplace(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                       L"Recent");
    shell_.emplace(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                   L"Recent");
  }
  void TearDown() override {
    userShell_.reset();
    shell_.reset();
    EXPECT_EQ(recentFolder(), original_) << "the Recent folder was not put back";
  }

  void redirectTo(const std::wstring& folder) { userShell_->setText(folder); }

  std::wstring original_;
  std::optional<registry_fixture::ScopedValue> userShell_;
  std::optional<registry_fixture::ScopedValue> shell_;
};

TEST_F(RecentFolderRedirect, FolderWithOnlySubfoldersGivesNoFinding) {
  const std::wstring dir = test_files::makeTempDir(L"recent-subfolders");
  ASSERT_TRUE(CreateDirectoryW((dir + L"\\one").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((dir + L"\\two").c_str(), nullptr));
  test_files::writeFile(dir + L"\\one\\inside.lnk", "x");
  redirectTo(dir);
  ASSERT_EQ(recentFolder(), dir);

  std::vector<Finding> findings;
  EXPECT_TRUE(collectRecentFiles(findings));
  EXPECT_TRUE(findings.empty());

  test_files::removeTree(dir);
}

TEST_F(RecentFolderRedirect, MissingFolderGivesReviewFinding) {
  const std::wstring dir = test_files::makeTempDir(L"recent-missing");
  redirectTo(dir + L"\\not-there");

  std::vector<Finding> findings;
  EXPECT_FALSE(collectRecentFiles(findings));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].severity, "review");
  EXPECT_EQ(findings[0].module, "recent_files");
  EXPECT_EQ(findings[0].error, "SHGetKnownFolderPath(Recent) failed");
  EXPECT_EQ(findings[0].detail, "could not read: SHGetKnownFolderPath(Recent) failed");
  EXPECT_TRUE(findings[0].matchKey.empty());

  test_files::removeTree(dir);
}

// Located but not listable: the Recent entry names a file, not a folder.
TEST_F(RecentFolderRedirect, UnlistableFolderGivesFindFirstFileError) {
  const std::wstring dir = test_files::makeTempDir(L"recent-unlistable");
  test_files::writeFile(dir + L"\\plain-file", "x");
  redirectTo(dir + L"\\plain-file");
  if (recentFolder().empty()) {
    test_files::removeTree(dir);
    GTEST_SKIP() << "a Recent folder that is a file is not located here";
  }

  std::vector<Finding> findings;
  EXPECT_FALSE(collectRecentFiles(findings));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].severity, "review");
  EXPECT_EQ(findings[0].module, "recent_files");
  EXPECT_EQ(findings[0].error.rfind("FindFirstFile failed 0x", 0), 0u) << findings[0].error;
  EXPECT_EQ(findings[0].error.size(), std::string("FindFirstFile failed 0x").size() + 8) << findings[0].error;
  EXPECT_EQ(findings[0].detail, "could not read: " + findings[0].error);

  test_files::removeTree(dir);
}

}  // namespace
