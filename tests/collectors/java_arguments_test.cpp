/*
 * Checks how a Java process's executable path and argument list are read: whether it is the game,
 * its launcher, its main class and version, which "jvm_arg" rules its arguments match, and which
 * paths are only labelled and never opened. The fixtures build temporary folders and turn them
 * into final paths with finalPathOf or appendFinalPath, so trust and attribution are compared on
 * resolved paths. A JvmArgMatcher keeps per-rule hit counts across calls, so the tests that reuse
 * one matcher depend on call order. Stop predicates count their asks, so each test can stop the
 * matching at an exact point.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectors/java_arguments.h"
#include "collectors/served_pipe.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "rules/name_matching.h"
#include "support/temp_files.h"

namespace {

using Args = std::vector<std::string>;

// Folds only 'a' to 'z', so the case-insensitivity checks change the ASCII letters of a temp path
// and leave any other characters as they are.
std::wstring upper(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

TEST(IsMinecraftJava, ExecutablePathOrAnyArgumentDecides) {
  struct Case {
    const char* exe;
    Args args;
    bool expected;
  };
  // The expectations show that letter case is ignored ("BADLION",
  // "Net.Minecraft.Client.Main.Main", "LUNAR") and that a marker may sit in the executable path,
  // the class name or any argument value. A plain server jar with no marker, or nothing at all,
  // gives false.
  const Case cases[] = {
      {"C:\\Users\\a\\.lunarclient\\jre\\bin\\javaw.exe", {}, true},
      {"C:\\Program Files\\BADLION Client\\javaw.exe", {}, true},
      {"C:\\Java\\bin\\javaw.exe", {"-Xmx2G", "Net.Minecraft.Client.Main.Main"}, true},
      {"", {"-cp", "launchwrapper-1.12.jar"}, true},
      {"", {"--gameDir", "C:\\x\\LUNAR"}, true},
      {"C:\\Java\\bin\\java.exe", {"-jar", "server.jar", "nogui"}, false},
      {"", {}, false},
      // Only ASCII letters fold: a Cyrillic look-alike is not the word.
      {"", {"\xD0\x9C" "inecraft"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isMinecraftJava(c.exe, c.args), c.expected) << c.exe;
}

TEST(LauncherFromPath, FirstMarkerInFixedOrderWins) {
  // The first path also contains ".minecraft" but yields "lunar", so that marker is tested before
  // the official one. Both "SK-LAUNCHER" and "SKlauncher" give the same kind, and a path with no
  // marker, or an empty one, gives "".
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\a\\AppData\\Roaming\\.minecraft\\Lunar", "lunar"},
      {"C:\\Games\\Badlion Client\\minecraft", "badlion"},
      {"D:\\SK-LAUNCHER\\app.exe", "sklauncher"},
      {"C:\\Users\\a\\SKlauncher\\sklauncher.jar", "sklauncher"},
      {"C:\\Program Files (x86)\\Minecraft Launcher\\MinecraftLauncher.exe", "official"},
      {"C:\\Program Files\\Java\\bin\\javaw.exe", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(launcherFromPath(c.first), c.second) << c.first;
}

TEST(MainClassOf, SkipsJvmOptionsAndTheirValues) {
  // Option values are skipped only after the exact spellings shown (-cp, --add-opens,
  // --module-path, -p, --limit-modules, -m); any other leading '-' word is skipped alone. After
  // -jar the next argument is returned whatever it is, and an empty argument in class position is
  // returned as the empty class rather than skipped.
  const std::pair<Args, const char*> cases[] = {
      {{"-Xmx2G", "-cp", "a.jar;b.jar", "net.minecraft.client.main.Main", "--username", "x"},
       "net.minecraft.client.main.Main"},
      {{"-jar", "launcher.jar"}, "launcher.jar"},
      {{"-jar", "-weird"}, "-weird"},  // whatever follows -jar
      {{"-jar"}, ""},
      {{"-cp"}, ""},
      {{"-Xmx1G", "", "net.minecraft.client.main.Main"}, ""},
      {{"--add-opens", "java.base/java.io=ALL-UNNAMED", "--module-path", "mods", "-p", "x", "--limit-modules",
        "java.base", "-m", "a/b.Main", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
       "cpw.mods.bootstraplauncher.BootstrapLauncher"},
      // Only the exact option spellings take a value.
      {{"-CP", "a.jar", "Main"}, "a.jar"},
      {{"-Dx=1", "-XX:+UseG1GC"}, ""},
      {{}, ""},
  };
  // Labels a failure by its expected value, since the argument lists have no single printable
  // form.
  for (const auto& c : cases) EXPECT_EQ(mainClassOf(c.first), c.second) << c.second;
}

TEST(GameVersionOf, OptionFirstThenVersionsFolderElement) {
  // The --version value wins wherever it stands. Otherwise the first path element after a
  // "versions" element, in any case and with either slash, is taken up to the next separator or
  // ';'. "MyVersions" is not such an element, and "versions" with nothing after it gives "".
  const std::pair<Args, const char*> cases[] = {
      {{"--version", "1.20.1"}, "1.20.1"},
      {{"-cp", "C:\\m\\versions\\1.8.9\\1.8.9.jar", "--version", "fabric-1.20"}, "fabric-1.20"},
      {{"-Djava.library.path=C:\\Users\\a\\.minecraft\\versions\\1.8.9\\natives"}, "1.8.9"},
      {{"C:\\.minecraft\\Versions\\1.12.2\\1.12.2.jar"}, "1.12.2"},
      {{"a.jar;C:/mc/VERSIONS/Forge 1.16.5/x.jar"}, "Forge 1.16.5"},
      {{"versions/1.7.10;rest"}, "1.7.10"},
      {{"C:\\MyVersions\\1.0\\a.jar"}, ""},
      {{"C:\\.minecraft\\versions"}, ""},
      {{"C:\\.minecraft\\versions\\"}, ""},
      // A "versions" that does not count does not hide a later one.
      {{"C:\\versionsx\\versions\\;C:\\b\\versions\\1.19\\c.jar"}, "1.19"},
      {{"--version"}, ""},
      {{"x", "--version"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gameVersionOf(c.first), c.second) << c.second;
}

// Builds a rule in the field order of rules::Rule: id, type, severity, a title of "title <id>",
// then the pattern.
rules::Rule rule(const char* id, const char* type, const char* severity, const char* pattern) {
  return rules::Rule{id, type, severity, std::string("title ") + id, pattern};
}


TEST(MatchJvmArgs, EveryJvmArgRuleInArgumentThenRuleOrder) {
  rules::RuleSet set;
  // r2 has another type and r4's type differs only in case; r4's "x" does occur in "-Xmx2G", so
  // its absence shows the type is compared exactly, while "CHEAT" matching "cheat.jar" and
  // "--cheat" shows patterns are matched without regard to case.
  set.rules = {rule("r1", "jvm_arg", "high", "-javaagent:"), rule("r2", "process_name", "high", "agent"),
               rule("r3", "jvm_arg", "medium", "CHEAT"), rule("r4", "JVM_ARG", "high", "x")};
  const Args args = {"-javaagent:C:\\nowhere-dravik\\cheat.jar", "-Xmx2G", "--cheat"};
  const std::vector<JvmArgMatch> matches = matchJvmArgs(set, args, {});
  // Matches come argument by argument and, within an argument, in rule order: args[0] gives r1
  // then r3, args[1] gives none, args[2] gives r3.
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].ruleId, "r1");
  EXPECT_EQ(matches[0].title, "title r1");
  EXPECT_EQ(matches[0].severity, "high");
  EXPECT_EQ(matches[0].argument, args[0]);
  EXPECT_EQ(matches[1].ruleId, "r3");
  EXPECT_EQ(matches[1].argument, args[0]);
  EXPECT_EQ(matches[2].ruleId, "r3");
  EXPECT_EQ(matches[2].severity, "medium");
  EXPECT_EQ(matches[2].argument, "--cheat");

  // An empty pattern is contained in every argument.
  rules::RuleSet empty;
  empty.rules = {rule("e", "jvm_arg", "low", "")};
  // Both "a" and the empty argument match, and an empty argument list gives no match at all.
  EXPECT_EQ(matchJvmArgs(empty, {"a", ""}, {}).size(), 2u);
  EXPECT_TRUE(matchJvmArgs(set, {}, {}).empty());
}

// Puts a trusted ".minecraft" beside ".minecraft2", which shares its name as a prefix, plus a jar
// outside both. The two rules each match any "-javaagent:" argument naming a jar, so an argument
// counts 2 when examined and 0 when its file is inside the trusted folder.
class TrustedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_files::makeTempDir(L"dravik-jvmargs");
    trusted_ = root_ + L"\\.minecraft";
    CreateDirectoryW(trusted_.c_str(), nullptr);
    CreateDirectoryW((root_ + L"\\.minecraft2").c_str(), nullptr);
    test_files::writeFile(trusted_ + L"\\agent.jar", "jar");
    test_files::writeFile(root_ + L"\\.minecraft2\\agent.jar", "jar");
    test_files::writeFile(root_ + L"\\outside.jar", "jar");
    // The trusted list holds the folder's final path; the size check confirms the folder existed
    // when it was resolved.
    appendFinalPath(folders_, trusted_);
    ASSERT_EQ(folders_.size(), 1u);
    set_.rules = {rule("agent", "jvm_arg", "high", "agent"), rule("jar", "jvm_arg", "low", ".jar")};
  }
  void TearDown() override { test_files::removeTree(root_); }

  std::size_t matchCount(const std::wstring& path, const std::string& suffix = "") {
    // Builds "-javaagent:<path><suffix>"; a suffix starting with '=' tests that the agent options
    // are cut off before the path is looked at.
    return matchJvmArgs(set_, {"-javaagent:" + toUtf8(path) + suffix}, folders_).size();
  }

  std::wstring root_;
  std::wstring trusted_;
  std::vector<std::wstring> folders_;
  rules::RuleSet set_;
};

TEST_F(TrustedFolderTest, FileInsideTrustedFolderIsNeverExamined) {
  EXPECT_EQ(matchCount(trusted_ + L"\\agent.jar", "=options"), 0u);
  EXPECT_EQ(matchCount(trusted_ + L"\\agent.jar"), 0u);
  // Containment ignores letter case and is decided on final paths.
  EXPECT_EQ(matchCount(upper(trusted_) + L"\\AGENT.JAR"), 0u);
  // The "sub" folder does not exist, yet the path still resolves to the trusted jar, so trust is
  // decided on the final path and not on the text.
  EXPECT_EQ(matchCount(root_ + L"\\sub\\..\\.minecraft\\agent.jar"), 0u);
  std::vector<std::wstring> upperFolders = {upper(folders_[0])};
  EXPECT_TRUE(matchJvmArgs(set_, {"-javaagent:" + toUtf8(trusted_) + "\\agent.jar"}, upperFolders).empty());
}

TEST_F(TrustedFolderTest, EverythingElseIsMatchedNormally) {
  EXPECT_EQ(matchCount(root_ + L"\\outside.jar", "=x"), 2u);
  // Containment ends at a separator: ".minecraft2\agent.jar" starts with the trusted text but is
  // not inside the folder.
  EXPECT_EQ(matchCount(root_ + L"\\.minecraft2\\agent.jar"), 2u);  // shares a prefix only
  // A file that does not exist has no final path, so it cannot be shown to be inside the folder
  // and is matched.
  EXPECT_EQ(matchCount(trusted_ + L"\\missing-agent.jar"), 2u);    // no final path
  // The trusted folder itself, named as the path, is not inside itself and is matched.
  EXPECT_EQ(matchCount(trusted_, "=agent.jar"), 2u);               // the folder itself
  // No value after ':' or before '=' ends the test too.
  EXPECT_EQ(matchJvmArgs(set_, {"-javaagent:=agent.jar"}, folders_).size(), 2u);
  // Without a leading '-' the argument is no option.
  EXPECT_EQ(matchJvmArgs(set_, {"x:" + toUtf8(trusted_) + "\\agent.jar"}, folders_).size(), 2u);
  // An empty trusted folder text trusts nothing.
  EXPECT_EQ(matchJvmArgs(set_, {"-javaagent:" + toUtf8(trusted_) + "\\agent.jar"}, {L""}).size(), 2u);
}

// The temporary folder, without its closing separator.
std::wstring tempFolder() {
  // GetTempPathW returns the folder with a closing backslash; the loop strips it so callers can
  // append "\name" without doubling it.
  wchar_t base[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, base);
  std::wstring folder = base;
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return folder;
}

// What the drive letters of an imagined computer stand for.
std::wstring imaginedDosDevice(wchar_t letter) {
  // Stands in for the drive-letter query so the test controls what each letter maps to. A letter
  // with no entry gives "", which the expectations treat as another kind of drive.
  switch (letter) {
    case L'C': return L"\\Device\\HarddiskVolume3";
    case L'D': return L"\\Device\\CdRom0";
    case L'E': return L"\\Device\\Harddisk1\\DP(1)0-0+7";
    case L'N': return L"\\Device\\LanmanRedirector\\;N:00000000000d3c1a\\server\\share";
    case L'M': return L"\\Device\\Mup\\;WebDavRedirector\\host\\dav";
    case L'R': return L"\\Device\\RdpDr\\;R:1\\tsclient\\C";
    case L'P': return L"\\Device\\NamedPipe\\dravik";
    case L'S': return L"\\??\\C:\\Games";     // subst onto a local drive
    case L'T': return L"\\??\\N:\\folder";    // subst onto a network drive
    case L'L': return L"\\??\\L:\\loop";      // a subst that names itself
    case L'V': return L"\\Device\\VeraCryptVolumeV";
    default: return L"";
  }
}

TEST(ClassifyForeignPath, OnlyAbsolutePathsOnLocalDrivesAreLocal) {
  using K = ForeignPathKind;
  // The expected kinds show how targets are followed: S, a subst onto C, counts as a local drive
  // and T, onto N, as a share; L names itself and ends as another drive without looping. Only the
  // last path element is checked against device names, so "C:\nul\agent.jar" stays local while
  // "nul", "aux .jar", "com1", "COM¹", "conin$" and "con:stream" as last elements are devices;
  // "com0", "com10" and "console.jar" are not.
  const std::pair<const wchar_t*, K> cases[] = {
      {L"", K::empty},
      {L"C:\\Users\\a\\AppData\\Roaming\\.minecraft\\agent.jar", K::localDrive},
      {L"c:/users/a/agent.jar", K::localDrive},
      {L"C:\\x\\..\\..\\agent.jar", K::localDrive},
      {L"\\\\?\\C:\\x\\agent.jar", K::localDrive},
      {L"//?/c:/x/agent.jar", K::localDrive},
      {L"\\\\?\\C:\\x\\nul", K::localDrive},  // the extended form takes names literally
      {L"D:\\agent.jar", K::localDrive},
      {L"E:\\agent.jar", K::localDrive},
      {L"S:\\agent.jar", K::localDrive},
      {L"N:\\agent.jar", K::share},
      {L"M:\\agent.jar", K::share},
      {L"R:\\agent.jar", K::share},
      {L"T:\\agent.jar", K::share},
      {L"P:\\agent.jar", K::pipe},
      {L"V:\\agent.jar", K::otherDrive},
      {L"Q:\\agent.jar", K::otherDrive},
      {L"L:\\agent.jar", K::otherDrive},
      // Relative to the other process's folders, which are not ours.
      {L"agent.jar", K::relative},
      {L"..\\agent.jar", K::relative},
      {L".\\\\.\\pipe\\x", K::relative},
      {L"\\Users\\a\\agent.jar", K::relative},
      {L"/Users/a/agent.jar", K::relative},
      {L"C:agent.jar", K::relative},
      {L"C:", K::relative},
      {L"NUL", K::relative},
      // Shares.
      {L"\\\\server\\share\\agent.jar", K::share},
      {L"//server/share/agent.jar", K::share},
      {L"\\\\127.0.0.1\\c$\\agent.jar", K::share},
      {L"\\\\localhost\\pipe\\dravik", K::share},
      {L"\\\\?\\UNC\\server\\share\\agent.jar", K::share},
      {L"\\\\.\\unc\\server\\share\\agent.jar", K::share},
      {L"\\??\\UNC\\server\\share\\agent.jar", K::share},
      // Pipes.
      {L"\\\\.\\pipe\\dravik", K::pipe},
      {L"//./PIPE/dravik", K::pipe},
      {L"\\\\?\\pipe\\dravik", K::pipe},
      {L"\\??\\pipe\\dravik", K::pipe},
      // Other devices.
      {L"\\\\.\\C:\\agent.jar", K::device},
      {L"\\\\.\\PhysicalDrive0", K::device},
      {L"\\\\.\\pipe", K::device},
      {L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\dravik", K::device},
      {L"\\\\?\\Volume{0ab1c2d3-0000-0000-0000-100000000000}\\agent.jar", K::device},
      {L"\\\\?\\C:", K::device},
      {L"\\\\?\\", K::device},
      {L"\\\\.", K::device},
      {L"\\??\\C:\\agent.jar", K::device},
      {L"C:\\x\\nul", K::device},
      {L"C:\\x\\NUL.jar", K::device},
      {L"C:/x/aux .jar", K::device},
      {L"C:\\x\\com1", K::device},
      {L"C:\\x\\Lpt9.txt", K::device},
      {L"C:\\x\\COM\u00b9", K::device},
      {L"C:\\x\\conin$", K::device},
      {L"C:\\x\\con:stream", K::device},
      {L"C:\\x\\nul\\", K::device},
      {L"C:\\nul\\agent.jar", K::localDrive},
      {L"C:\\x\\com10", K::localDrive},
      {L"C:\\x\\com0", K::localDrive},
      {L"C:\\x\\console.jar", K::localDrive},
      {L"C:\\x\\agent.jar:stream", K::localDrive},
  };
  // Counts the lookups for each path so the check below can tell which paths reach the
  // drive-letter query.
  for (const auto& c : cases) {
    int asked = 0;
    const DosDeviceQuery query = [&asked](wchar_t letter) {
      ++asked;
      return imaginedDosDevice(letter);
    };
    EXPECT_EQ(classifyForeignPath(c.first, query), c.second) << toUtf8(c.first);
    // Only the letter of a drive path is looked up.
    const std::wstring path = c.first;
    // A drive path is a letter, a colon and a separator, or one of the two extended forms used
    // above. For example "C:agent.jar" has no separator and costs no lookup, and "C:\x\nul" is
    // found to be a device before its letter is looked up, so asked stays 0 for both.
    const bool drivePath = (path.size() > 2 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
                           path.rfind(L"\\\\?\\C:\\", 0) == 0 || path.rfind(L"//?/c:/", 0) == 0;
    EXPECT_EQ(asked > 0, drivePath && c.second != ForeignPathKind::device) << toUtf8(c.first);
  }
}

TEST(ClassifyForeignPath, ThisComputersDrivesAndLabels) {
  // Uses the real query: this computer is expected to have a C drive, and the temp folder must be
  // on a local drive.
  EXPECT_FALSE(dosDeviceTarget(L'C').empty());
  EXPECT_EQ(classifyForeignPath(tempFolder() + L"\\agent.jar", dosDeviceTarget), ForeignPathKind::localDrive);
  for (const wchar_t* path : {L"\\\\.\\pipe\\x", L"\\\\server\\share\\x", L"agent.jar", L""}) {
    EXPECT_NE(classifyForeignPath(path, dosDeviceTarget), ForeignPathKind::localDrive) << toUtf8(path);
  }
  // Only share, pipe and device kinds carry a label; the loop below checks that every other kind
  // gives "".
  EXPECT_EQ(unopenedPathLabel(ForeignPathKind::share), "network share path");
  EXPECT_EQ(unopenedPathLabel(ForeignPathKind::pipe), "pipe path");
  EXPECT_EQ(unopenedPathLabel(ForeignPathKind::device), "device path");
  for (const ForeignPathKind kind : {ForeignPathKind::empty, ForeignPathKind::relative, ForeignPathKind::localDrive,
                                     ForeignPathKind::otherDrive}) {
    EXPECT_EQ(unopenedPathLabel(kind), "");
  }

  // Executable path, then the first game folder, then "-x:path" arguments;
  // each label once.
  EXPECT_EQ(unopenedPathLabels("\\\\server\\s\\javaw.exe",
                               {"-javaagent:\\\\.\\pipe\\p", "--gameDir", "\\\\?\\GLOBALROOT\\x", "-javaagent:\\\\.\\pipe\\q",
                                "-XX:+UseG1GC", "-javaagent:C:\\a.jar", "-javaagent:agent.jar", "--gameDir",
                                "\\\\s2\\x"}),
            (Args{"network share path", "device path", "pipe path"}));
  // A local executable and relative arguments produce no label.
  EXPECT_EQ(unopenedPathLabels("C:\\Java\\javaw.exe", {"-javaagent:a.jar", "--gameDir", ".minecraft", "Main"}),
            Args{});
}

TEST(ForeignPaths, APipeNamedInTheArgumentsIsNeverOpened) {
  // The check itself: opening the name, even without any access right, is a
  // connection the server sees.
  {
    // Shows the witness works: opening the pipe's name with no access rights still registers as a
    // connection, so connected() staying false below proves nothing opened it.
    test_files::ServedPipe control(test_files::pipeName(L"-control"));
    ASSERT_TRUE(control.listening());
    HANDLE client = CreateFileW(control.name().c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(client);
    EXPECT_TRUE(control.connected());
  }

  test_files::ServedPipe served(test_files::pipeName(L""));
  ASSERT_TRUE(served.listening());
  const std::string name = toUtf8(served.name());
  std::string forward = name;
  for (char& c : forward) c = c == '\\' ? '/' : c;
  // Drops the first 9 characters of the pipe name, the "\\.\pipe\" prefix (2 + 1 + 1 + 4 + 1), and
  // names the same pipe through GLOBALROOT.
  const std::string rooted = "\\\\?\\GLOBALROOT\\Device\\NamedPipe\\" + name.substr(9);
  const Args args = {"-javaagent:" + name + "=x", "-javaagent:" + forward, "-javaagent:" + rooted,
                     "-Xbootclasspath/a:" + name, "--gameDir", name, "net.minecraft.client.main.Main"};

  rules::RuleSet set;
  // The empty pattern matches every argument, so each argument gets exactly one match and its
  // pathNotOpened label can be read by index.
  set.rules = {rule("any", "jvm_arg", "low", "")};
  const std::wstring trusted = tempFolder();
  const std::vector<JvmArgMatch> matches = matchJvmArgs(set, args, {finalPathOf(trusted).value()});
  ASSERT_EQ(matches.size(), args.size());
  EXPECT_EQ(matches[0].pathNotOpened, "pipe path");
  EXPECT_EQ(matches[1].pathNotOpened, "pipe path");
  EXPECT_EQ(matches[2].pathNotOpened, "device path");
  EXPECT_EQ(matches[5].pathNotOpened, "");  // no "-x:" option: its text is only matched

  const std::vector<LauncherLocation> locations = {{finalPathOf(trusted).value(), "official"}};
  // The pipe executable and pipe game folder are not opened, so the attribution falls through to
  // the main class.
  const LauncherAttribution a = attributeLauncher(served.name(), args, locations);
  EXPECT_EQ(a.via, "main_class");
  EXPECT_EQ(attributeLauncher(toWide(forward), {"--gameDir", forward, "x"}, locations).via, "main_class");
  EXPECT_EQ(unopenedPathLabels(name, args), (Args{"pipe path", "device path"}));

  // After every matching, attribution and labelling call above, the server must never have seen a
  // connection.
  EXPECT_FALSE(served.connected());
}

TEST(ForeignPaths, RelativeFoldersAreNotResolvedAgainstThisProgramsFolder) {
  const std::wstring root = test_files::makeTempDir(L"dravik-relative");
  CreateDirectoryW((root + L"\\.minecraft").c_str(), nullptr);
  test_files::writeFile(root + L"\\.minecraft\\agent.jar", "jar");
  const std::vector<LauncherLocation> locations = {{finalPathOf(root + L"\\.minecraft").value(), "official"}};
  const std::vector<std::wstring> trusted = {locations[0].path};
  rules::RuleSet set;
  set.rules = {rule("agent", "jvm_arg", "high", "-javaagent:")};

  // The working folder is switched to the root so that a relative ".minecraft" would resolve to a
  // real launcher location if paths were resolved against this program's folder.
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(root.c_str()));
  // Our own folder holds a .minecraft too: that must not vouch for the
  // other process's ".minecraft".
  const LauncherAttribution a = attributeLauncher(L"", {"--gameDir", ".minecraft", "Main"}, locations);
  const std::size_t relativeMatches = matchJvmArgs(set, {"-javaagent:.minecraft\\agent.jar"}, trusted).size();
  const std::size_t absoluteMatches =
      matchJvmArgs(set, {"-javaagent:" + toUtf8(root) + "\\.minecraft\\agent.jar"}, trusted).size();
  // The results are kept in variables and checked only after the folder is restored and the tree
  // removed, so no expectation runs while the process is still inside the root.
  SetCurrentDirectoryW(saved);
  test_files::removeTree(root);

  EXPECT_EQ(a.via, "main_class");
  // The relative agent path is not resolved, so it is not trusted and matches; the same file named
  // absolutely is inside the trusted folder and does not.
  EXPECT_EQ(relativeMatches, 1u);
  EXPECT_EQ(absoluteMatches, 0u);
}

TEST(MatchJvmArgs, EachRuleRecordsAtMostItsCapOverTheWholePhase) {
  rules::RuleSet set;
  set.rules = {rule("all", "jvm_arg", "low", ""), rule("x", "jvm_arg", "high", "X")};
  // Caps each rule at 3 hits for this matcher. The first call gives "all" three hits (a, x1, b)
  // and "x" one (x1, matched without regard to case): 4 matches, and nothing dropped yet, so not
  // capped.
  JvmArgMatcher matcher = jvmArgMatcherOf(set, 3);
  bool stopped = false;
  const std::vector<JvmArgMatch> first = matchJvmArgs(matcher, {"a", "x1", "b"}, {}, nullptr, stopped);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_FALSE(matcher.capped);
  // The counts carry over to the next process of the phase.
  const std::vector<JvmArgMatch> second = matchJvmArgs(matcher, {"x2", "x3", "x4"}, {}, nullptr, stopped);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].ruleId, "x");
  EXPECT_EQ(second[0].argument, "x2");
  EXPECT_EQ(second[1].argument, "x3");
  EXPECT_TRUE(matcher.capped);
  EXPECT_FALSE(stopped);

  // One argument list alone gets the cap of name rules.
  const Args many(150, "-Dcheat=1");
  // "-Dcheat=1" has no 'x', so only "all" matches; its 150 hits are cut to 100, the cap applied to
  // a single argument list.
  EXPECT_EQ(matchJvmArgs(set, many, {}).size(), 100u);
}

// The deadline is asked before each argument and before and after each
// final-path lookup; from the first "stop" on nothing more is examined, but
// the argument whose lookup it ended is still reported: without an answer
// its path is not known to be trusted, and holding the lookup up must not
// hide it.
TEST(MatchJvmArgs, DeadlineIsAskedBeforeEachArgumentAndEachLookup) {
  const std::wstring dir = tempFolder();
  const Args args = {"-javaagent:agent.jar", "-javaagent:" + toUtf8(dir) + "\\dravik-missing-a.jar", "-Xmx2G",
                     "-javaagent:" + toUtf8(dir) + "\\dravik-missing-b.jar", "-javaagent:late.jar"};
  rules::RuleSet set;
  set.rules = {rule("agent", "jvm_arg", "high", "-javaagent:")};
  // Asks in order: args[0], args[1], before and after its lookup, args[2],
  // args[3], before and after its lookup, args[4]. A relative path and an
  // argument no rule matches cost no lookup.
  struct Case {
    int goOn;  // answers of "go on" before the first "stop"
    std::size_t matches;
  };
  // A case with goOn k answers "go on" to asks 1 to k and "stop" to ask k + 1. For k = 2 the stop
  // comes before args[1]'s lookup: args[0] and args[1] are reported, 2 matches in 3 asks. Only k =
  // 9 lets all nine asks pass, giving 4 matches and no stop.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 3}, {9, 4}};
  for (const Case& c : cases) {
    JvmArgMatcher matcher = jvmArgMatcherOf(set, 100);
    int calls = 0;
    bool stopped = false;
    const std::vector<JvmArgMatch> matches =
        matchJvmArgs(matcher, args, {}, [&] { return ++calls > c.goOn; }, stopped);
    EXPECT_EQ(calls, std::min(c.goOn + 1, 9)) << c.goOn;
    EXPECT_EQ(stopped, c.goOn < 9) << c.goOn;
    ASSERT_EQ(matches.size(), c.matches) << c.goOn;
    // "-Xmx2G" matches no rule, so the reported arguments skip args[2].
    const Args matched = {args[0], args[1], args[3], args[4]};
    for (std::size_t i = 0; i < matches.size(); ++i) EXPECT_EQ(matches[i].argument, matched[i]) << c.goOn;
  }
}

TEST(MatchJvmArgs, NoLookupForAnArgumentWhoseRulesAreAllFull) {
  const std::string agent = "-javaagent:" + toUtf8(tempFolder()) + "\\dravik-missing.jar";
  rules::RuleSet set;
  set.rules = {rule("agent", "jvm_arg", "high", "-javaagent:"), rule("jar", "jvm_arg", "low", ".jar")};
  // A cap of 1 means one hit fills each rule.
  JvmArgMatcher matcher = jvmArgMatcherOf(set, 1);
  int calls = 0;
  const std::function<bool()> counting = [&calls] { return ++calls, false; };
  bool stopped = false;
  // Each argument is asked about once, and once before and after its lookup.
  EXPECT_EQ(matchJvmArgs(matcher, {agent}, {}, counting, stopped).size(), 2u);
  // One argument, one missing file: an ask before the argument, one before and one after its
  // final-path lookup. Both rules match, each reaching its cap without dropping anything, so
  // capped stays false.
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(matcher.capped);
  // Both rules are full now: the same argument costs no lookup.
  EXPECT_TRUE(matchJvmArgs(matcher, {agent, agent}, {}, counting, stopped).empty());
  // Both arguments are asked about once each (3 + 2 = 5) and no lookup runs; their matches are
  // dropped, which sets capped.
  EXPECT_EQ(calls, 5);
  EXPECT_TRUE(matcher.capped);
  EXPECT_FALSE(stopped);

  // One rule still under its cap keeps the lookup.
  JvmArgMatcher half = jvmArgMatcherOf(set, 1);
  // Presets the "agent" rule as full. The ".jar" rule can still match, so the lookup runs: 3 asks
  // (5 + 3 = 8), one match, and the dropped "agent" match sets capped.
  half.entries[0].hits = 1;
  ASSERT_EQ(matchJvmArgs(half, {agent}, {}, counting, stopped).size(), 1u);
  EXPECT_EQ(calls, 8);
  EXPECT_TRUE(half.capped);
}

TEST(AppendFinalPath, AddsOnlyExistingPathsInFinalForm) {
  const std::wstring dir = test_files::makeTempDir(L"dravik-final");
  std::vector<std::wstring> folders;
  // An empty path and a missing folder are skipped without adding anything.
  appendFinalPath(folders, L"");
  appendFinalPath(folders, dir + L"\\missing");
  EXPECT_TRUE(folders.empty());
  appendFinalPath(folders, dir);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], finalPathOf(dir).value());
  // The final form starts with the "\\?\" prefix, which the containment and attribution checks
  // compare against.
  EXPECT_EQ(folders[0].rfind(L"\\\\?\\", 0), 0u);
  test_files::removeTree(dir);
}

class AttributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_files::makeTempDir(L"dravik-attr");
    for (const wchar_t* sub : {L"\\Badlion Client", L"\\Badlion Client\\jre", L"\\.minecraft", L"\\.lunarclient",
                               L"\\elsewhere"}) {
      CreateDirectoryW((root_ + sub).c_str(), nullptr);
    }
    test_files::writeFile(root_ + L"\\Badlion Client\\jre\\javaw.exe", "exe");
    test_files::writeFile(root_ + L"\\elsewhere\\javaw.exe", "exe");
    // An empty location is never matched; the lunar entry comes first but
    // holds nothing the tests use.
    locations_.push_back(LauncherLocation{L"", "sklauncher"});
    add(L"\\.lunarclient", "lunar");
    add(L"\\Badlion Client", "badlion");
    add(L"\\.minecraft", "official");
  }
  void TearDown() override { test_files::removeTree(root_); }

  void add(const std::wstring& sub, const char* kind) {
    // A launcher location is stored as the folder's final path, so the folder must exist when the
    // fixture is set up.
    const std::optional<std::wstring> path = finalPathOf(root_ + sub);
    ASSERT_TRUE(path.has_value());
    locations_.push_back(LauncherLocation{*path, kind});
  }

  std::wstring root_;
  std::vector<LauncherLocation> locations_;
};

TEST_F(AttributionTest, ExecutableFolderDecidesBeforeArguments) {
  // The executable lies under the badlion location, which outweighs a lunar brand and a lunar main
  // class; the --version value is still read from the arguments.
  const LauncherAttribution a = attributeLauncher(root_ + L"\\Badlion Client\\jre\\javaw.exe",
                                                  {"-Dminecraft.launcher.brand=lunarclient", "--version", "1.8.9",
                                                   "com.moonsworth.lunar.genesis.Genesis"},
                                                  locations_);
  EXPECT_EQ(a.launcher, "badlion");
  EXPECT_EQ(a.via, "exe_path");
  EXPECT_EQ(a.version, "1.8.9");

  // The location itself counts too, in any letter case of the location.
  std::vector<LauncherLocation> upperLocations = {{upper(locations_[2].path), "badlion"}};
  EXPECT_EQ(attributeLauncher(root_ + L"\\Badlion Client", {}, upperLocations).via, "exe_path");
}

TEST_F(AttributionTest, GameFolderThenBrandThenMainClass) {
  const std::string outside = toUtf8(root_ + L"\\elsewhere\\javaw.exe");
  const std::string mcDir = toUtf8(root_ + L"\\.minecraft");
  struct Case {
    Args args;
    const char* launcher;
    const char* via;
  };
  // The order is the game folder, then the brand option, reported with the same "game_dir" via,
  // then the main class, then "unknown". An empty brand falls through to the next clue.
  // "--gamedir" is not the option, so its value is taken as the main class and yields "other".
  const Case cases[] = {
      {{"--gameDir", mcDir, "-Dminecraft.launcher.brand=lunar"}, "official", "game_dir"},
      // Only the first --gameDir is looked at; a missing folder falls through.
      {{"--gameDir", toUtf8(root_ + L"\\missing"), "--gameDir", mcDir, "Main"}, "other", "main_class"},
      {{"--gamedir", mcDir}, "other", "main_class"},  // a value is the class here: --gamedir is no option
      {{"-Dminecraft.launcher.brand=Lunar Client 3.2", "Main"}, "lunar", "game_dir"},
      {{"-Dminecraft.launcher.brand=badlion"}, "badlion", "game_dir"},
      {{"-Dminecraft.launcher.brand=SKlauncher"}, "sklauncher", "game_dir"},
      {{"-Dminecraft.launcher.brand=sk-launcher"}, "sklauncher", "game_dir"},
      {{"-Dminecraft.launcher.brand=minecraft-launcher-2"}, "official", "game_dir"},
      {{"-Dminecraft.launcher.brand=MineCraft"}, "official", "game_dir"},
      {{"-Dminecraft.launcher.brand=minecraft2"}, "other", "game_dir"},
      {{"-Dminecraft.launcher.brand=MyLauncher"}, "other", "game_dir"},
      {{"-Dminecraft.launcher.brand=", "net.minecraft.client.main.Main"}, "official", "main_class"},
      {{"-Dminecraft.launcher.brand=", "-Dminecraft.launcher.brand=badlion"}, "badlion", "game_dir"},
      {{"com.moonsworth.lunar.genesis.Genesis"}, "lunar", "main_class"},
      {{"-cp", "x.jar", "net.badlion.client.Wrapper"}, "badlion", "main_class"},
      {{"net.minecraft.client.main.Main"}, "official", "main_class"},
      {{"net.minecraftforge.Main"}, "other", "main_class"},
      {{"cpw.mods.bootstraplauncher.BootstrapLauncher"}, "other", "main_class"},
      {{"-Xmx2G"}, "unknown", "unknown"},
      {{}, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    // The executable is in a folder that is no launcher location, so each case starts at the game
    // folder clue.
    const LauncherAttribution a = attributeLauncher(toWide(outside), c.args, locations_);
    EXPECT_EQ(a.launcher, c.launcher) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(a.via, c.via) << (c.args.empty() ? "" : c.args[0]);
  }
  // A missing or empty executable path only skips the first clue.
  EXPECT_EQ(attributeLauncher(L"", {"--gameDir", mcDir, "x"}, locations_).launcher, "official");
  EXPECT_EQ(attributeLauncher(root_ + L"\\nope.exe", {"--gameDir", mcDir, "x"}, locations_).via, "game_dir");
  // --gameDir in last place has no folder.
  EXPECT_EQ(attributeLauncher(L"", {"Main", "--gameDir"}, locations_).via, "main_class");
  // Without locations no folder clue applies.
  EXPECT_EQ(attributeLauncher(L"", {"--gameDir", mcDir, "x"}, {}).via, "main_class");
}

}  // namespace
