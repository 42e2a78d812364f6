#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "collectors/java_arguments.h"
#include "collectors/java_discovery.h"
#include "collectors/sleeping_child.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "foundation/worker_lane.h"
#include "support/blocked_workers.h"

namespace {

using Args = std::vector<std::string>;

TEST(RedactJavaArgs, MasksAccountValuesInBothForms) {
  const std::pair<Args, Args> cases[] = {
      {{"--accessToken", "eyJhbGciOi.x.y", "--version", "1.20.1"}, {"--accessToken", "***", "--version", "1.20.1"}},
      // A value that is itself an account option still masks what follows.
      {{"--accessToken", "--username", "Steve"}, {"--accessToken", "***", "***"}},
      {{"--username", "--accessToken", "eyJ.x"}, {"--username", "***", "***"}},
      {{"--uuid=0123abcd", "--uuid="}, {"--uuid=***", "--uuid=***"}},
      {{"--username=Steve", "--username"}, {"--username=***", "--username"}},
      {{"--USERNAME", "Steve", "--Uuid=1", "--usernameX", "Steve", "--username:Steve"},
       {"--USERNAME", "Steve", "--Uuid=1", "--usernameX", "Steve", "--username:Steve"}},
      {{"-Dx=--username", "Steve"}, {"-Dx=--username", "Steve"}},
      // Every account option of a launch line, in both forms.
      {{"--session", "token:eyJhbGciOi.x.y:0123abcd", "--xuid", "2535400000000000", "--clientId", "Y2xpZW50",
        "--userProperties", "{\"twitch_access_token\":[\"abc\"]}", "--profileProperties", "{}", "--password",
        "hunter2", "--proxyUser", "me", "--proxyPass", "pw"},
       {"--session", "***", "--xuid", "***", "--clientId", "***", "--userProperties", "***", "--profileProperties",
        "***", "--password", "***", "--proxyUser", "***", "--proxyPass", "***"}},
      {{"--session=token:a:b", "--xuid=1", "--clientId=c", "--userProperties={}", "--profileProperties={}",
        "--password=p", "--proxyUser=u", "--proxyPass=p"},
       {"--session=***", "--xuid=***", "--clientId=***", "--userProperties=***", "--profileProperties=***",
        "--password=***", "--proxyUser=***", "--proxyPass=***"}},
      {{"--Session", "token:a:b", "--sessionX", "x"}, {"--Session", "token:a:b", "--sessionX", "x"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Args args = c.first;
    redactJavaArgs(args);
    EXPECT_EQ(args, c.second) << (c.first.empty() ? "" : c.first[0]);
  }
}

struct OptionCase {
  const char* option;  // as written, without a value
  bool masked;
};

// The option with its value in the next argument and joined by '='.
void expectMaskedInBothForms(const OptionCase& c) {
  const std::string option = c.option;
  Args separate = {option, "secret", "--version", "1.20.1"};
  redactJavaArgs(separate);
  EXPECT_EQ(separate, (Args{option, c.masked ? "***" : "secret", "--version", "1.20.1"})) << option;

  Args joined = {option + "=secret", "--version", "1.20.1"};
  redactJavaArgs(joined);
  EXPECT_EQ(joined, (Args{option + (c.masked ? "=***" : "=secret"), "--version", "1.20.1"})) << option;
}

// The game takes any unambiguous abbreviation of an option: one of at least
// four letters that begins a masked option is masked as the option is, in
// both forms.
TEST(RedactJavaArgs, MasksAbbreviationsOfAtLeastFourLetters) {
  const OptionCase cases[] = {
      {"--accessTok", true},
      {"--acce", true},  // four letters
      {"--sess", true},
      {"--user", true},  // begins "username" and "userProperties"
      {"--usern", true},
      {"--profileProp", true},
      {"--proxyU", true},
      {"--proxy", true},  // begins both proxy credentials
      {"--clie", true},
      {"--xuid", true},  // the whole name is four letters
      {"--acc", false},   // three letters
      {"--ses", false},
      {"--use", false},
      {"--userType", false},    // a game option that no masked one begins with
      {"--proxyHost", false},
      {"--accessTokens", false},  // longer than the option
      {"--sessions", false},
      {"--Sess", false},  // another letter case
      {"--accesstok", false},
      {"--", false},
      {"-sess", false},  // after one dash only the full names
      {"---sess", false},
  };
  for (const OptionCase& c : cases) expectMaskedInBothForms(c);
  // An abbreviation as the value of another masked option still masks what follows.
  Args chained = {"--accessTok", "--sess", "token:a:b"};
  redactJavaArgs(chained);
  EXPECT_EQ(chained, (Args{"--accessTok", "***", "***"}));
}

// The game also reads "-name value" and "-name=value" as "--name": the full
// names are masked in that form too, letter case as written, but no
// abbreviation, so that JVM options ("-client", "-server") stay options.
TEST(RedactJavaArgs, MasksFullNamesAfterOneHyphen) {
  const OptionCase cases[] = {
      {"-username", true},   {"-uuid", true},          {"-accessToken", true},       {"-session", true},
      {"-xuid", true},       {"-clientId", true},      {"-userProperties", true},    {"-profileProperties", true},
      {"-password", true},   {"-proxyUser", true},     {"-proxyPass", true},
      {"-AccessToken", false},  // another letter case
      {"-USERNAME", false},
      {"-accessTok", false},  // abbreviations take only two hyphens
      {"-sess", false},
      {"-user", false},
      {"-client", false},  // JVM options
      {"-server", false},
      {"-Xmx2G", false},
      {"-usernameX", false},
      {"-", false},
  };
  for (const OptionCase& c : cases) expectMaskedInBothForms(c);

  const std::pair<Args, Args> lists[] = {
      // Next to the end of the list: no value to mask, or an empty one.
      {{"--version", "1.20.1", "-accessToken"}, {"--version", "1.20.1", "-accessToken"}},
      {{"-uuid=", "-session="}, {"-uuid=***", "-session=***"}},
      // A value that is itself an account option, in either form, still masks what follows.
      {{"-accessToken", "-username", "Steve"}, {"-accessToken", "***", "***"}},
      {{"-username", "--accessTok", "eyJ.x"}, {"-username", "***", "***"}},
      {{"--uuid", "-accessToken=eyJ.x"}, {"--uuid", "-accessToken=***"}},
      {{"-Dx=-accessToken", "tok", "-username:Steve", "---accessToken", "tok"},
       {"-Dx=-accessToken", "tok", "-username:Steve", "---accessToken", "tok"}},
  };
  for (const auto& list : lists) {
    Args args = list.first;
    redactJavaArgs(args);
    EXPECT_EQ(args, list.second) << list.first[0];
  }
}

// What the JVM takes as the value of its own option before the main class
// ("-cp", "-jar") is no account option, whatever its name: read as one it
// would mask the main class, and the rules would not see which class runs.
TEST(RedactJavaArgs, LeavesWhatTheJvmRunsInSight) {
  struct Case {
    Args args;
    Args masked;
    const char* mainClass;
  };
  const Case cases[] = {
      {{"-client", "-server", "-Xmx2G", "-cp", "a.jar", "net.minecraft.client.main.Main", "-accessToken", "tok"},
       {"-client", "-server", "-Xmx2G", "-cp", "a.jar", "net.minecraft.client.main.Main", "-accessToken", "***"},
       "net.minecraft.client.main.Main"},
      // A class path folder named like an account option.
      {{"-cp", "--accessToken", "net.cheat.Main", "--username", "Steve"},
       {"-cp", "--accessToken", "net.cheat.Main", "--username", "***"}, "net.cheat.Main"},
      {{"-classpath", "-uuid", "net.cheat.Main"}, {"-classpath", "-uuid", "net.cheat.Main"}, "net.cheat.Main"},
      {{"-p", "--sess", "-cp", "x.jar", "net.cheat.Main"}, {"-p", "--sess", "-cp", "x.jar", "net.cheat.Main"},
       "net.cheat.Main"},
      // A jar named like one.
      {{"-jar", "-session", "-accessToken", "tok"}, {"-jar", "-session", "-accessToken", "***"}, "-session"},
      // After "-m <module>" the arguments are the program's, whatever the JVM would make of them.
      {{"-m", "game/net.cheat.Main", "-cp", "--accessToken", "tok"},
       {"-m", "game/net.cheat.Main", "-cp", "--accessToken", "***"}, nullptr},
      // A JVM option as an account value is masked as any value is.
      {{"-cp", "a.jar", "Main", "--username", "-cp", "--accessToken", "tok"},
       {"-cp", "a.jar", "Main", "--username", "***", "--accessToken", "***"}, "Main"},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    redactJavaArgs(args);
    EXPECT_EQ(args, c.masked) << c.args[1];
    if (c.mainClass != nullptr) {
      EXPECT_EQ(mainClassOf(args), c.mainClass) << c.args[1];
    }
  }
}

TEST(SplitCommandLine, DropsTheProgramAndKeepsQuotedSpaces) {
  EXPECT_TRUE(splitCommandLine(L"").empty());
  EXPECT_TRUE(splitCommandLine(L"\"C:\\Java\\bin\\javaw.exe\"").empty());
  EXPECT_EQ(splitCommandLine(L"\"C:\\Program Files\\Java\\javaw.exe\" -cp \"C:\\a b\\x.jar;y.jar\" Main \"\""),
            (Args{"-cp", "C:\\a b\\x.jar;y.jar", "Main", ""}));
  EXPECT_EQ(splitCommandLine(L"java.exe --username \x00e9l\x00e8ve"), (Args{"--username", "\xC3\xA9l\xC3\xA8ve"}));
}

// Real-looking command lines of the common launchers, through the whole
// analysis: split, mask, attribute.
TEST(JavaCommandLines, AreMaskedAndAttributed) {
  struct Case {
    const wchar_t* commandLine;
    const char* launcher;
    const char* via;
    const char* version;
    const char* mainClass;
    Args masked;  // options whose value must read "***", or joined forms as they must read
  };
  const Case cases[] = {
      {L"\"C:\\Users\\Steve\\AppData\\Roaming\\.minecraft\\runtime\\java-runtime-gamma\\bin\\javaw.exe\" "
       L"-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump "
       L"-Djava.library.path=C:\\Users\\Steve\\AppData\\Roaming\\.minecraft\\bin\\6f8a1c "
       L"-Dminecraft.launcher.brand=minecraft-launcher -Dminecraft.launcher.version=2.3.173 "
       L"-cp C:\\Users\\Steve\\AppData\\Roaming\\.minecraft\\libraries\\a.jar;"
       L"C:\\Users\\Steve\\AppData\\Roaming\\.minecraft\\versions\\1.20.1\\1.20.1.jar -Xmx2G "
       L"net.minecraft.client.main.Main --username Steve --version 1.20.1 "
       L"--gameDir C:\\Users\\Steve\\AppData\\Roaming\\.minecraft --uuid 0123abcd4567 "
       L"--accessToken eyJhbGciOiJIUzI1NiJ9.e30.x --userType msa --versionType release",
       "official", "game_dir", "1.20.1", "net.minecraft.client.main.Main",
       {"--username", "--uuid", "--accessToken"}},
      {L"\"C:\\Users\\Steve\\.lunarclient\\jre\\zulu17\\bin\\javaw.exe\" --add-modules jdk.naming.dns "
       L"--add-exports jdk.naming.dns/com.sun.jndi.dns=java.naming -Djna.boot.library.path=natives "
       L"--add-opens java.base/java.io=ALL-UNNAMED -Xms3072m -Xmx3072m -Djava.library.path=natives "
       L"-cp lunar-lang.jar;lunar-emote.jar;lunar.jar;optifine-0.1.0-SNAPSHOT-all.jar "
       L"com.moonsworth.lunar.genesis.Genesis --version 1.8.9 --accessToken 0 --assetIndex 1.8 "
       L"--userProperties {} --gameDir C:\\Users\\Steve\\AppData\\Roaming\\.minecraft "
       L"--launcherVersion 3.2.3 --workingDirectory . --classpathDir . --width 854 --height 480",
       "lunar", "main_class", "1.8.9", "com.moonsworth.lunar.genesis.Genesis", {"--accessToken"}},
      {L"\"C:\\Program Files\\Java\\jdk-17\\bin\\javaw.exe\" -Xmx4G "
       L"-Dminecraft.launcher.brand=SKlauncher -Dminecraft.launcher.version=3.2.3 "
       L"-cp C:\\Users\\Steve\\AppData\\Roaming\\.minecraft\\versions\\1.19.4\\1.19.4.jar "
       L"net.minecraft.client.main.Main --username=Alex --uuid=77aa --accessToken=offline --version 1.19.4",
       "sklauncher", "game_dir", "1.19.4", "net.minecraft.client.main.Main",
       {"--username=***", "--uuid=***", "--accessToken=***"}},
      {L"javaw.exe -Xmx2G -Dminecraft.launcher.brand=Badlion -cp \"C:\\Users\\Steve\\AppData\\Roaming\\Badlion "
       L"Client\\libraries\\a.jar\" net.minecraft.launchwrapper.Launch --version 1.8.9 --username Steve",
       "badlion", "game_dir", "1.8.9", "net.minecraft.launchwrapper.Launch", {"--username"}},
      // Started by hand: no launcher brand, version only from the jar path.
      {L"java -Xmx1G -cp C:\\mc\\versions\\1.12.2\\1.12.2.jar;C:\\mc\\libraries\\lwjgl.jar "
       L"net.minecraft.client.main.Main --username Steve --accessToken abc",
       "official", "main_class", "1.12.2", "net.minecraft.client.main.Main",
       {"--username", "--accessToken"}},
      {L"java -jar forge-1.20.1-installer.jar", "other", "main_class", "", "forge-1.20.1-installer.jar", {}},
  };
  for (const Case& c : cases) {
    Args args = splitCommandLine(c.commandLine);
    ASSERT_FALSE(args.empty());
    redactJavaArgs(args);
    const LauncherAttribution a = attributeLauncher(L"", args, {});
    EXPECT_EQ(a.launcher, c.launcher) << c.mainClass;
    EXPECT_EQ(a.via, c.via) << c.mainClass;
    EXPECT_EQ(a.version, c.version) << c.mainClass;
    EXPECT_EQ(mainClassOf(args), c.mainClass);
    EXPECT_EQ(isMinecraftJava("", args), std::string(c.mainClass).find("forge") == std::string::npos)
        << c.mainClass;
    for (const std::string& option : c.masked) {
      if (option.find('=') != std::string::npos) {
        EXPECT_NE(std::find(args.begin(), args.end(), option), args.end()) << option;
        continue;
      }
      const auto at = std::find(args.begin(), args.end(), option);
      ASSERT_NE(at, args.end()) << option;
      ASSERT_NE(at + 1, args.end()) << option;
      EXPECT_EQ(*(at + 1), "***") << option;
    }
  }
}

TEST(TitleNamesGame, LooksForTheMarkersInAnyLetterCase) {
  const std::pair<const char*, bool> cases[] = {
      {"Minecraft 1.20.1 - Multiplayer (3rd-party Server)", true},
      {"MINECRAFT* 1.8.9", true},
      {"Lunar Client (1.8.9-abc/master)", true},
      {"Badlion Client", true},
      {"minecraft", true},
      {"Untitled - Notepad", false},
      {"Mine craft", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(titleNamesGame(c.first), c.second) << c.first;
}

TEST(WmiRows, IdMustBeANonZeroThirtyTwoBitIntegerAndLaterRowsWin) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 1234;
  EXPECT_EQ(wmiProcessId(S_OK, v), 1234u);
  EXPECT_EQ(wmiProcessId(static_cast<HRESULT>(0x80041002), v), 0u);  // not found
  EXPECT_EQ(wmiProcessId(S_FALSE, v), 0u);
  v.vt = VT_UI4;
  v.ulVal = 0xFFFFFFF0u;
  EXPECT_EQ(wmiProcessId(S_OK, v), 0xFFFFFFF0u);
  v.vt = VT_I2;
  v.iVal = 12;
  EXPECT_EQ(wmiProcessId(S_OK, v), 0u);
  v.vt = VT_NULL;
  EXPECT_EQ(wmiProcessId(S_OK, v), 0u);

  WmiQueryResult result;
  storeWmiRow(result, 0, WmiProcess{L"java.exe", L"", L""}, nullptr);
  EXPECT_TRUE(result.processes.empty());
  storeWmiRow(result, 7, WmiProcess{L"java.exe", L"C:\\a\\java.exe", L"java a"}, nullptr);
  storeWmiRow(result, 7, WmiProcess{L"javaw.exe", L"", L"javaw b"}, nullptr);
  ASSERT_EQ(result.processes.size(), 1u);
  EXPECT_EQ(result.processes[7].name, L"javaw.exe");
  EXPECT_EQ(result.processes[7].executablePath, L"");
  EXPECT_EQ(result.processes[7].commandLine, L"javaw b");
  EXPECT_FALSE(result.capped);
}

// A player can start Java processes by the thousand: past the cap a new
// process's row stays only when a rule looks for something in its command
// line, within room of its own; a kept process still takes its later row.
TEST(WmiRows, PastTheCapOnlyFlaggedRowsStay) {
  const WmiRowFlagged agents = [](const std::wstring& commandLine) {
    return commandLine.find(L"-javaagent:") != std::wstring::npos;
  };
  WmiQueryResult result;
  for (std::uint32_t pid = 1; pid <= 3; ++pid) storeWmiRow(result, pid, WmiProcess{L"java.exe", L"", L"a"}, agents, 3);
  EXPECT_FALSE(result.capped);
  storeWmiRow(result, 2, WmiProcess{L"javaw.exe", L"", L"b"}, agents, 3);
  EXPECT_FALSE(result.capped);
  EXPECT_EQ(result.processes[2].commandLine, L"b");
  storeWmiRow(result, 4, WmiProcess{L"java.exe", L"", L"c"}, agents, 3);
  EXPECT_TRUE(result.capped);
  EXPECT_EQ(result.processes.count(4), 0u);
  // Flagged rows past the cap, until twice the cap are kept.
  for (std::uint32_t pid = 5; pid <= 10; ++pid) {
    storeWmiRow(result, pid, WmiProcess{L"java.exe", L"", L"java -javaagent:x.jar Main"}, agents, 3);
  }
  EXPECT_EQ(result.processes.size(), 6u);
  for (std::uint32_t pid = 5; pid <= 7; ++pid) EXPECT_EQ(result.processes.count(pid), 1u) << pid;
  EXPECT_EQ(result.processes.count(8), 0u);
  // Without a flag test the cap alone decides.
  WmiQueryResult plain;
  for (std::uint32_t pid = 1; pid <= 5; ++pid) storeWmiRow(plain, pid, WmiProcess{L"j", L"", L"-javaagent:"}, nullptr, 3);
  EXPECT_EQ(plain.processes.size(), 3u);
  EXPECT_TRUE(plain.capped);
}

// WMI calls fed with rows, answering on the query's thread as the service
// would: `rows` rows, then the end.
struct FakeWmi {
  std::uint32_t rows = 0;
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<std::uint32_t> served{0};
};

WmiCalls fakeWmiCalls(const std::shared_ptr<FakeWmi>& fake) {
  WmiCalls calls;
  calls.open = [fake] {
    ++fake->opened;
    return S_OK;
  };
  calls.next = [fake](long, std::uint32_t& pid, WmiProcess& row) {
    if (fake->served >= fake->rows) return WmiNext::end;
    pid = ++fake->served;
    row = WmiProcess{L"javaw.exe", L"", pid % 2 ? L"javaw.exe -javaagent:a.jar Main" : L"javaw.exe Main"};
    return WmiNext::row;
  };
  calls.close = [fake] { ++fake->closed; };
  return calls;
}

TEST(QueryWmi, RowsComeInAsReadAndTheCapsHold) {
  const WmiRowFlagged agents = [](const std::wstring& commandLine) {
    return commandLine.find(L"-javaagent:") != std::wstring::npos;
  };
  struct Case {
    std::uint32_t rows;
    std::size_t kept;
    bool capped;
  };
  // Plain rows up to the cap, then only flagged ones (every second row) up
  // to twice the cap.
  const Case cases[] = {{0, 0, false}, {wmiRowCap, wmiRowCap, false}, {wmiRowCap + 10, wmiRowCap + 5, true},
                        {5000, 2 * wmiRowCap, true}};
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeWmi>();
    fake->rows = c.rows;
    const WmiQueryResult result = queryWmi(fakeWmiCalls(fake), agents, nullptr);
    EXPECT_TRUE(result.ok) << c.rows;
    EXPECT_EQ(result.hr, S_OK) << c.rows;
    EXPECT_FALSE(result.stopped) << c.rows;
    EXPECT_EQ(result.processes.size(), c.kept) << c.rows;
    EXPECT_EQ(result.capped, c.capped) << c.rows;
    EXPECT_EQ(fake->opened, 1) << c.rows;
    EXPECT_EQ(fake->closed, 1) << c.rows;
  }

  // A failed connection: its HRESULT, no rows, and what it made released.
  auto failing = std::make_shared<FakeWmi>();
  WmiCalls calls = fakeWmiCalls(failing);
  calls.open = [] { return static_cast<HRESULT>(0x80041003); };
  const WmiQueryResult refused = queryWmi(calls, nullptr, nullptr);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.hr, static_cast<HRESULT>(0x80041003));
  EXPECT_FALSE(refused.stopped);
  EXPECT_EQ(failing->closed, 1);
}

// The stop is asked before each row taken: after N answers of "go on" no
// row after the Nth is kept.
TEST(QueryWmi, StopIsAskedBeforeEachRow) {
  for (const int goOn : {1, 3, 40}) {
    auto fake = std::make_shared<FakeWmi>();
    fake->rows = 50;
    int asked = 0;
    int rowsSeen = 0;
    const WmiQueryResult result = queryWmi(fakeWmiCalls(fake), nullptr, [&] { return ++asked > goOn; });
    rowsSeen = static_cast<int>(result.processes.size());
    EXPECT_TRUE(result.stopped) << goOn;
    EXPECT_LE(rowsSeen, goOn) << goOn;
    EXPECT_EQ(asked, goOn + 1) << goOn;
    // The rows kept are the first ones read.
    for (int pid = 1; pid <= rowsSeen; ++pid) EXPECT_EQ(result.processes.count(pid), 1u) << goOn;
  }
}

// The query with a stop that answers true `after` from now; `waited` is how
// long it took.
WmiQueryResult queryStoppedAfter(const WmiCalls& calls, std::chrono::milliseconds after,
                                 std::chrono::steady_clock::duration& waited) {
  const auto start = std::chrono::steady_clock::now();
  const WmiQueryResult result =
      queryWmi(calls, nullptr, [start, after] { return std::chrono::steady_clock::now() - start >= after; });
  waited = std::chrono::steady_clock::now() - start;
  return result;
}

TEST(QueryWmi, AConnectionThatNeverAnswersIsGivenUp) {
  ASSERT_TRUE(test_files::settleBlockedWorkers());
  auto held = std::make_shared<test_files::Gate>();
  auto fake = std::make_shared<FakeWmi>();
  WmiCalls calls = fakeWmiCalls(fake);
  calls.open = [held] {
    held->wait();
    return S_OK;
  };
  std::chrono::steady_clock::duration waited{};
  const WmiQueryResult result = queryStoppedAfter(calls, std::chrono::milliseconds(300), waited);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.hr, wmiTimedOut);
  EXPECT_TRUE(result.stopped);
  EXPECT_TRUE(result.processes.empty());
  EXPECT_EQ(held->entered, 1);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  // The connection's thread is left blocked, and counted, until it returns;
  // it then releases what it made and ends.
  EXPECT_EQ(blockedWorkers(), 1u);
  held->release();
  EXPECT_TRUE(test_files::settleBlockedWorkers());
  for (int i = 0; i < 100 && fake->closed == 0; ++i) Sleep(10);
  EXPECT_EQ(fake->closed, 1);
}

// An enumerator that never gives a row: whether it answers each wait with
// its time-out or never returns, the query ends at the stop with the rows it
// had.
TEST(QueryWmi, AnEnumeratorThatNeverAnswersEndsAtTheStop) {
  ASSERT_TRUE(test_files::settleBlockedWorkers());
  for (const bool returns : {true, false}) {
    SCOPED_TRACE(returns ? "each wait times out" : "the call never returns");
    auto held = std::make_shared<test_files::Gate>();
    auto waits = std::make_shared<std::atomic<int>>(0);
    auto longestWait = std::make_shared<std::atomic<long>>(0);
    auto fake = std::make_shared<FakeWmi>();
    WmiCalls calls = fakeWmiCalls(fake);
    calls.next = [held, waits, longestWait, returns, fake](long wait, std::uint32_t& pid, WmiProcess& row) {
      if (fake->served < 2) {
        pid = ++fake->served;
        row = WmiProcess{L"javaw.exe", L"", L"javaw.exe Main"};
        return WmiNext::row;
      }
      ++*waits;
      if (wait > *longestWait) *longestWait = wait;
      if (!returns) held->wait();
      Sleep(static_cast<DWORD>(wait));
      return WmiNext::timedOut;
    };
    std::chrono::steady_clock::duration waited{};
    const WmiQueryResult result = queryStoppedAfter(calls, std::chrono::milliseconds(400), waited);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.processes.size(), 2u);
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    if (returns) {
      // Each wait of the enumerator is bounded, and the thread sees that it
      // was given up on between two of them.
      EXPECT_GE(*waits, 2);
      EXPECT_EQ(*longestWait, wmiNextWaitMilliseconds);
      EXPECT_TRUE(test_files::settleBlockedWorkers());
      EXPECT_EQ(fake->closed, 1);
    } else {
      EXPECT_EQ(blockedWorkers(), 1u);
      held->release();
      EXPECT_TRUE(test_files::settleBlockedWorkers());
    }
  }
}

TEST(ReadProcessCommandLine, ReadsTheEnvironmentBlock) {
  // Our own process: the block holds what GetCommandLineW reports.
  EXPECT_EQ(readProcessCommandLine(GetCurrentProcessId()), std::wstring(GetCommandLineW()));
  EXPECT_EQ(readProcessCommandLine(0), L"");
  EXPECT_EQ(readProcessCommandLine(0xFFFFFFF0u), L"");
}

const JavaProcess* findPid(const std::vector<JavaProcess>& processes, DWORD pid) {
  for (const JavaProcess& p : processes) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

const wchar_t* const childArguments =
    L"-Xmx2G -cp versions\\1.20.1\\1.20.1.jar net.minecraft.client.main.Main --username Steve "
    L"--version 1.20.1 --uuid=0123 --accessToken secretToken";
const Args childArgs = {"--dravik-sleeping-child", "-Xmx2G", "-cp", "versions\\1.20.1\\1.20.1.jar",
                        "net.minecraft.client.main.Main", "--username", "***", "--version", "1.20.1",
                        "--uuid=***", "--accessToken", "***"};

// Every Java process of a walk that must run to its end.
std::vector<JavaProcess> findAll(const WmiQueryResult& wmi, const std::vector<LauncherLocation>& locations = {}) {
  bool stopped = false;
  bool capped = false;
  std::string error;
  std::vector<JavaProcess> found = findJavaProcesses(wmi, locations, [] { return false; }, stopped, capped, error);
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(capped);
  EXPECT_EQ(error, "");
  return found;
}

// The processes a walk of the WMI rows alone lists (no snapshot), with what
// the walk came to in `walk`.
std::vector<JavaProcess> walkRows(const WmiQueryResult& wmi, const WindowTitleMap& titles, JavaWalk& walk,
                                  const StopPredicate& stop = nullptr) {
  static const std::vector<LauncherLocation> noLocations;
  std::vector<JavaProcess> listed;
  walk.wmi = &wmi;
  walk.titles = &titles;
  walk.locations = &noLocations;
  walk.found = [&listed](const JavaProcess& process, bool isListed, const StopPredicate&) {
    if (isListed) listed.push_back(process);
  };
  walkWmiRows(walk, stop);
  return listed;
}

// A child with the name and command line one test needs, ended after it.
class JavaChildTest : public ::testing::Test {
 protected:
  void TearDown() override { test_files::stopSleepingChild(child_); }
  DWORD pid() const { return child_.info.dwProcessId; }

  test_files::SleepingChild child_;
};

// One plain javaw.exe child for the tests that need no particular name or
// command line: every start copies and launches the test program again.
class SharedJavaChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_files::startSleepingChild(child_, L"dravik-rt", L"javaw.exe", L"-Xmx1G --username=Steve");
  }
  static void TearDownTestSuite() { test_files::stopSleepingChild(child_); }
  void SetUp() override { ASSERT_NE(child_.info.hProcess, nullptr) << "the child did not start"; }
  static DWORD pid() { return child_.info.dwProcessId; }

  static test_files::SleepingChild child_;
  // Its command line as read from its own memory, masked.
  static const Args pebArgs;
};

test_files::SleepingChild SharedJavaChild::child_;
const Args SharedJavaChild::pebArgs = {"--dravik-sleeping-child", "-Xmx1G", "--username=***"};

TEST_F(JavaChildTest, SnapshotFindsJavaNameAndReadsItsCommandLine) {
  // Letter case of the name is kept, and does not stop it counting as Java;
  // the folder name is an image marker.
  test_files::startSleepingChild(child_, L"dravik-Minecraft-rt", L"JavaW.exe", childArguments);
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<JavaProcess> found = findAll(WmiQueryResult{true, 0, {}});
  const JavaProcess* p = findPid(found, pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "JavaW.exe");
  EXPECT_EQ(p->imagePath, toUtf8(child_.path));
  EXPECT_FALSE(p->wmiFound);
  EXPECT_FALSE(p->wmiHasPath);
  EXPECT_FALSE(p->wmiHasCommandLine);
  EXPECT_EQ(p->commandLineSource, "peb");
  EXPECT_EQ(p->args, childArgs);
  EXPECT_EQ(p->signals, (Args{"java_process", "image_path", "arguments"}));
  EXPECT_EQ(p->windowTitle, "");
  EXPECT_EQ(p->launcher, "official");
  EXPECT_EQ(p->via, "main_class");
  EXPECT_EQ(p->version, "1.20.1");

  // This test program itself is no Java process.
  EXPECT_EQ(findPid(found, GetCurrentProcessId()), nullptr);
}

TEST_F(SharedJavaChild, WmiRowSuppliesPathAndCommandLine) {
  // WMI's texts win over what the process itself would tell.
  WmiQueryResult wmi{true, 0, {}};
  const std::wstring wmiPath = child_.dir + L"\\bin\\javaw.exe";
  wmi.processes[pid()] = WmiProcess{L"javaw.exe", wmiPath,
                                    L"javaw.exe -Dminecraft.launcher.brand=SKlauncher Main --accessToken=abc"};
  std::vector<JavaProcess> found = findAll(wmi);
  const JavaProcess* p = findPid(found, pid());
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->wmiFound);
  EXPECT_TRUE(p->wmiHasPath);
  EXPECT_TRUE(p->wmiHasCommandLine);
  EXPECT_EQ(p->imagePath, toUtf8(wmiPath));
  EXPECT_EQ(p->commandLineSource, "wmi");
  EXPECT_EQ(p->args, (Args{"-Dminecraft.launcher.brand=SKlauncher", "Main", "--accessToken=***"}));
  EXPECT_EQ(p->signals, (Args{"java_process", "arguments"}));
  EXPECT_EQ(p->launcher, "sklauncher");

  // A row without a command line: the environment block is read instead.
  wmi.processes[pid()] = WmiProcess{L"javaw.exe", L"", L""};
  found = findAll(wmi);
  p = findPid(found, pid());
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->wmiFound);
  EXPECT_FALSE(p->wmiHasPath);
  EXPECT_FALSE(p->wmiHasCommandLine);
  EXPECT_EQ(p->imagePath, toUtf8(child_.path));
  EXPECT_EQ(p->commandLineSource, "peb");
  EXPECT_EQ(p->args, pebArgs);
  EXPECT_EQ(p->signals, (Args{"java_process"}));
  EXPECT_EQ(p->launcher, "unknown");
}

TEST_F(JavaChildTest, ExecutableInKnownLauncherFolderIsAttributedByPath) {
  test_files::startSleepingChild(child_, L"dravik-rt", L"java.exe", L"-Dminecraft.launcher.brand=badlion Main");
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<LauncherLocation> locations = {{finalPathOf(child_.dir).value(), "lunar"}};
  const std::vector<JavaProcess> found = findAll(WmiQueryResult{}, locations);
  const JavaProcess* p = findPid(found, pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->launcher, "lunar");
  EXPECT_EQ(p->via, "exe_path");
  // "badlion" in the arguments marks it as the game as well.
  EXPECT_EQ(p->signals, (Args{"java_process", "arguments"}));
}

TEST_F(JavaChildTest, OtherNamesNeedAMarker) {
  // Neither "java" without ".exe" nor a look-alike counts by name.
  test_files::startSleepingChild(child_, L"dravik-rt", L"java", L"-Xmx1G");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(findPid(findAll(WmiQueryResult{}), pid()), nullptr);
}

TEST_F(JavaChildTest, ArgumentsAloneSelectAProcess) {
  test_files::startSleepingChild(child_, L"dravik-rt", L"helper.exe", L"--gameDir C:\\Games\\Lunar");
  ASSERT_FALSE(HasFatalFailure());
  // The command line WMI gave decides selection before any memory is read.
  WmiQueryResult wmi{true, 0, {}};
  wmi.processes[pid()] = WmiProcess{L"helper.exe", L"", L"helper.exe --gameDir C:\\Games\\Lunar"};
  const std::vector<JavaProcess> found = findAll(wmi);
  const JavaProcess* p = findPid(found, pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->signals, (Args{"arguments"}));
  EXPECT_EQ(p->commandLineSource, "wmi");
  // Without WMI the arguments are not looked at before selection: only the
  // name, the image path and window titles can select it.
  EXPECT_EQ(findPid(findAll(WmiQueryResult{}), pid()), nullptr);
}

// Where the child keeps its process parameters (64-bit layout): the PEB
// address and the parameters pointer stored in it.
struct RemoteBlock {
  std::uint64_t peb = 0;
  std::uint64_t parameters = 0;
};

RemoteBlock remoteBlockOf(HANDLE process) {
  using Query = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  RemoteBlock block;
  unsigned char basic[48] = {};
  ULONG returned = 0;
  if (query == nullptr || query(process, 0, basic, sizeof basic, &returned) != 0) return block;
  std::memcpy(&block.peb, basic + 8, sizeof block.peb);
  ReadProcessMemory(process, reinterpret_cast<LPCVOID>(block.peb + 0x20), &block.parameters,
                    sizeof block.parameters, nullptr);
  return block;
}

template <typename T>
bool writeRemote(HANDLE process, std::uint64_t address, T value) {
  return WriteProcessMemory(process, reinterpret_cast<LPVOID>(address), &value, sizeof value, nullptr) != FALSE;
}

TEST_F(JavaChildTest, DamagedEnvironmentBlockIsReadWithinItsBounds) {
  test_files::startSleepingChild(child_, L"dravik-rt", L"javaw.exe", L"-Xmx1G");
  ASSERT_FALSE(HasFatalFailure());
  HANDLE child = child_.info.hProcess;
  const RemoteBlock block = remoteBlockOf(child);
  ASSERT_NE(block.parameters, 0u);

  // A command line at the very end of a page the child owns, followed by a
  // page that cannot be read.
  void* page = VirtualAllocEx(child, nullptr, 2 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(page, nullptr);
  DWORD oldProtection = 0;
  ASSERT_TRUE(VirtualProtectEx(child, static_cast<char*>(page) + 4096, 4096, PAGE_NOACCESS, &oldProtection));
  const std::wstring text = L"javaw.exe --accessToken abc";
  const std::uint16_t bytes = static_cast<std::uint16_t>(text.size() * sizeof(wchar_t));
  const std::uint64_t textAt = reinterpret_cast<std::uint64_t>(page) + 4096 - bytes;
  ASSERT_TRUE(WriteProcessMemory(child, reinterpret_cast<LPVOID>(textAt), text.data(), bytes, nullptr));

  struct Case {
    std::uint16_t length;
    std::uint64_t buffer;
    std::wstring expected;
  };
  const Case cases[] = {
      {bytes, textAt, text},
      // An odd length: whole characters only, and the text stays terminated.
      {static_cast<std::uint16_t>(bytes - 1), textAt, text.substr(0, text.size() - 1)},
      {1, textAt, L""},
      {0, textAt, L""},
      {bytes, 0, L""},
      {bytes, 0x10, L""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeRemote(child, block.parameters + 0x70, c.length));
    ASSERT_TRUE(writeRemote(child, block.parameters + 0x78, c.buffer));
    const std::wstring line = readProcessCommandLine(child_.info.dwProcessId);
    EXPECT_TRUE(line == c.expected) << c.length << ": " << line.size() << " characters";
    EXPECT_EQ(std::wcslen(line.c_str()), line.size()) << c.length;
  }

  // The largest length the block can state, running past the readable page:
  // the read is refused as a whole, and never yields more than was asked.
  ASSERT_TRUE(writeRemote(child, block.parameters + 0x70, std::uint16_t(0xFFFF)));
  ASSERT_TRUE(writeRemote(child, block.parameters + 0x78, textAt));
  const std::wstring longest = readProcessCommandLine(child_.info.dwProcessId);
  EXPECT_LE(longest.size(), 0xFFFFu / 2);
  EXPECT_TRUE(longest.empty() || longest.compare(0, text.size(), text) == 0);

  // A command line in a view of a file (here the child's own image, which
  // is readable) is not read: a page of such a view may have to come from a
  // share that never answers. The same text in private memory is.
  std::uint64_t imageBase = 0;
  ASSERT_TRUE(ReadProcessMemory(child, reinterpret_cast<LPCVOID>(block.peb + 0x10), &imageBase, sizeof imageBase,
                                nullptr));
  ASSERT_TRUE(writeRemote(child, block.parameters + 0x70, std::uint16_t(32)));
  ASSERT_TRUE(writeRemote(child, block.parameters + 0x78, imageBase));
  EXPECT_EQ(readProcessCommandLine(child_.info.dwProcessId), L"");
  ASSERT_TRUE(writeRemote(child, block.parameters + 0x78, textAt));
  EXPECT_EQ(readProcessCommandLine(child_.info.dwProcessId), text.substr(0, 16));

  // A parameters pointer that is null or leads nowhere.
  for (const std::uint64_t parameters : {std::uint64_t(0), std::uint64_t(0x10)}) {
    ASSERT_TRUE(writeRemote(child, block.peb + 0x20, parameters));
    EXPECT_EQ(readProcessCommandLine(child_.info.dwProcessId), L"") << parameters;
  }
}

TEST(FindJavaProcesses, StopBeforeTheFirstEntryGivesNothing) {
  bool stopped = false;
  bool capped = false;
  std::string error;
  int calls = 0;
  const std::vector<JavaProcess> found =
      findJavaProcesses(WmiQueryResult{}, {}, [&calls] { return ++calls, true; }, stopped, capped, error);
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(stopped);
  EXPECT_EQ(error, "");
  EXPECT_EQ(calls, 1);
}

TEST_F(SharedJavaChild, StopIsAskedOncePerEntryAndNeverResetsTheFlag) {
  int entries = 0;
  bool stopped = true;  // never reset by a run that is not stopped
  bool capped = true;
  std::string error;
  const std::vector<JavaProcess> all =
      findJavaProcesses(WmiQueryResult{}, {}, [&entries] { return ++entries, false; }, stopped, capped, error);
  EXPECT_TRUE(capped);
  EXPECT_TRUE(stopped);
  EXPECT_NE(findPid(all, pid()), nullptr);
  EXPECT_GT(entries, 1);

  // A stop during the walk ends it at once.
  int calls = 0;
  stopped = false;
  const std::vector<JavaProcess> partial =
      findJavaProcesses(WmiQueryResult{}, {}, [&calls] { return ++calls >= 2; }, stopped, capped, error);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(calls, 2);
  EXPECT_LE(partial.size(), 1u);
  EXPECT_EQ(error, "");
}

TEST_F(SharedJavaChild, JavaProcessesFromWmiMakesEveryRowARecord) {
  WmiQueryResult wmi{true, 0, {}};
  wmi.processes[101] = WmiProcess{L"", L"C:\\Users\\a\\AppData\\Roaming\\.minecraft\\runtime\\javaw.exe",
                                  L"javaw.exe --version 1.20.1 net.minecraft.client.main.Main --uuid u"};
  wmi.processes[0xFFFFFFF0u] = WmiProcess{L"java.exe", L"", L""};
  wmi.processes[pid()] = WmiProcess{L"javaw.exe", L"", L""};
  const WindowTitleMap titles = {{101, "Minecraft 1.20.1"}};
  JavaWalk walk;
  const std::vector<JavaProcess> found = walkRows(wmi, titles, walk);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_FALSE(walk.capped);
  EXPECT_FALSE(walk.stopped);

  const JavaProcess* a = findPid(found, 101);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "java");
  EXPECT_EQ(a->imagePath, "C:\\Users\\a\\AppData\\Roaming\\.minecraft\\runtime\\javaw.exe");
  EXPECT_TRUE(a->wmiFound && a->wmiHasPath && a->wmiHasCommandLine);
  EXPECT_EQ(a->commandLineSource, "wmi");
  EXPECT_EQ(a->args, (Args{"--version", "1.20.1", "net.minecraft.client.main.Main", "--uuid", "***"}));
  // No image or argument signals on this path, whatever the row says.
  EXPECT_EQ(a->signals, (Args{"window_title", "java_process"}));
  EXPECT_EQ(a->windowTitle, "Minecraft 1.20.1");
  EXPECT_EQ(a->version, "1.20.1");
  EXPECT_EQ(a->launcher, "other");  // "1.20.1", after "--version", is taken as the main class
  EXPECT_EQ(a->via, "main_class");

  const JavaProcess* gone = findPid(found, 0xFFFFFFF0u);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->name, "java.exe");
  EXPECT_FALSE(gone->wmiHasPath || gone->wmiHasCommandLine);
  EXPECT_EQ(gone->commandLineSource, "none");
  EXPECT_TRUE(gone->args.empty());
  EXPECT_EQ(gone->signals, (Args{"java_process"}));
  EXPECT_EQ(gone->launcher, "unknown");

  const JavaProcess* peb = findPid(found, pid());
  ASSERT_NE(peb, nullptr);
  EXPECT_EQ(peb->commandLineSource, "peb");
  EXPECT_EQ(peb->args, pebArgs);
}

// A window class of this test program for as long as it lives.
struct TestWindowClass {
  explicit TestWindowClass(const wchar_t* className) : name(className) {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = name;
    RegisterClassW(&windowClass);
  }
  ~TestWindowClass() { UnregisterClassW(name, instance); }
  TestWindowClass(const TestWindowClass&) = delete;
  TestWindowClass& operator=(const TestWindowClass&) = delete;
  HWND create(const wchar_t* title) const {
    return CreateWindowExW(0, name, title, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, instance, nullptr);
  }

  const wchar_t* const name;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
};

// Windows of this program never select it, whatever their title says.
TEST(WindowTitles, ThisProgramsOwnWindowsAreSkipped) {
  const TestWindowClass windowClass(L"DravikJavaTitleTest");
  HWND own = windowClass.create(L"Minecraft 1.20.1");
  if (own == nullptr) GTEST_SKIP() << "no window can be created here (error " << GetLastError() << ")";
  ShowWindow(own, SW_SHOWNOACTIVATE);

  WindowTitleScan scan;
  EnumWindows(collectWindowTitles, reinterpret_cast<LPARAM>(&scan));
  EXPECT_EQ(scan.titles.count(GetCurrentProcessId()), 0u);
  EXPECT_EQ(findPid(findAll(WmiQueryResult{}), GetCurrentProcessId()), nullptr);

  DestroyWindow(own);
}

// Another process's visible window whose title names the game selects that
// process by title alone. Its thread never answers a message: reading the
// title of another process's window must not need one.
TEST_F(JavaChildTest, VisibleGameWindowOfAnotherProcessSelectsIt) {
  test_files::startSleepingChild(child_, L"dravik-rt", L"helper.exe", test_files::childWindowFlag);
  ASSERT_FALSE(HasFatalFailure());
  WindowTitleScan scan;
  for (int attempt = 0; attempt < 50 && scan.titles.count(pid()) == 0; ++attempt) {
    scan.titles.clear();
    EnumWindows(collectWindowTitles, reinterpret_cast<LPARAM>(&scan));
    if (scan.titles.count(pid()) == 0) Sleep(100);
  }
  if (scan.titles.count(pid()) == 0) GTEST_SKIP() << "the child's window did not appear";
  EXPECT_EQ(scan.titles[pid()], toUtf8(test_files::childWindowTitle));
  EXPECT_FALSE(scan.capped);

  // Past the cap of titles the process is kept without its title, so it is
  // still selected; past the cap of processes it is left out, with a note.
  WindowTitleScan full;
  full.cap = 0;
  EnumWindows(collectWindowTitles, reinterpret_cast<LPARAM>(&full));
  ASSERT_EQ(full.titles.count(pid()), 1u);
  EXPECT_EQ(full.titles[pid()], "");
  EXPECT_FALSE(full.capped);
  WindowTitleScan none;
  none.cap = 0;
  none.pidCap = 0;
  EnumWindows(collectWindowTitles, reinterpret_cast<LPARAM>(&none));
  EXPECT_TRUE(none.titles.empty());
  EXPECT_TRUE(none.capped);

  const std::vector<JavaProcess> found = findAll(WmiQueryResult{});
  const JavaProcess* p = findPid(found, pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->signals, (Args{"window_title"}));
  EXPECT_EQ(p->windowTitle, toUtf8(test_files::childWindowTitle));
  EXPECT_EQ(p->commandLineSource, "peb");

  // The walk selects it by a title kept without its text just the same.
  const WmiQueryResult noRows;
  const std::vector<LauncherLocation> noLocations;
  JavaWalk walk;
  walk.wmi = &noRows;
  walk.titles = &full.titles;
  walk.locations = &noLocations;
  std::vector<JavaProcess> walked;
  walk.found = [&walked](const JavaProcess& process, bool, const StopPredicate&) { walked.push_back(process); };
  walkJavaProcesses(walk, nullptr);
  const JavaProcess* untitled = findPid(walked, pid());
  ASSERT_NE(untitled, nullptr);
  EXPECT_EQ(untitled->signals, (Args{"window_title"}));
  EXPECT_EQ(untitled->windowTitle, "");
}

TEST(WindowTitles, PastTheCapAProcessIsKeptWithoutItsTitle) {
  WindowTitleScan scan;
  scan.cap = 2;
  scan.pidCap = 3;
  recordWindowTitle(scan, 1, "Minecraft 1.8.9");
  recordWindowTitle(scan, 2, "Lunar Client");
  recordWindowTitle(scan, 1, "Minecraft 1.20.1");  // a later window of the same process
  recordWindowTitle(scan, 3, "Badlion");            // past the cap: kept without its text
  recordWindowTitle(scan, 3, "Badlion again");
  EXPECT_FALSE(scan.capped);
  recordWindowTitle(scan, 4, "Minecraft");          // past every cap
  EXPECT_TRUE(scan.capped);
  EXPECT_EQ(scan.titles, (WindowTitleMap{{1, "Minecraft 1.20.1"}, {2, "Lunar Client"}, {3, ""}}));
}

TEST(WalkWmiRows, SkipsThisProgramAndCapsTheList) {
  WmiQueryResult wmi{true, 0, {}};
  wmi.processes[GetCurrentProcessId()] = WmiProcess{L"java.exe", L"", L"java.exe Main"};
  // Ids no process has: nothing is read from them.
  for (std::uint32_t i = 0; i < javaProcessCap + 50; ++i) {
    wmi.processes[0xFFFF0000u + i * 4] = WmiProcess{L"javaw.exe", L"", L"javaw.exe Main"};
  }
  JavaWalk walk;
  const std::vector<JavaProcess> found = walkRows(wmi, {}, walk);
  EXPECT_EQ(found.size(), javaProcessCap);
  EXPECT_TRUE(walk.capped);
  EXPECT_EQ(findPid(found, GetCurrentProcessId()), nullptr);

  wmi.processes.clear();
  wmi.processes[GetCurrentProcessId()] = WmiProcess{L"java.exe", L"", L"java.exe Main"};
  JavaWalk own;
  EXPECT_TRUE(walkRows(wmi, {}, own).empty());
  EXPECT_FALSE(own.capped);
}

// The walk's stop is asked before each WMI row: after N answers of "go on",
// the first N rows are kept and the rest are not read.
TEST(WalkWmiRows, StopIsAskedBeforeEachRow) {
  WmiQueryResult wmi{true, 0, {}};
  for (std::uint32_t i = 0; i < 5; ++i) wmi.processes[0xFFFF0000u + i * 4] = WmiProcess{L"javaw.exe", L"", L""};
  for (const int goOn : {0, 1, 3, 5}) {
    int calls = 0;
    JavaWalk walk;
    const std::vector<JavaProcess> found = walkRows(wmi, {}, walk, [&] { return ++calls > goOn; });
    EXPECT_EQ(found.size(), static_cast<std::size_t>(goOn)) << goOn;
    EXPECT_EQ(walk.stopped, goOn < 5) << goOn;
    EXPECT_EQ(calls, goOn < 5 ? goOn + 1 : 5) << goOn;
  }
}

// Each process of a walk has its own share of the walk's time: one whose
// arguments make every final-path lookup slow stops at its share, and the
// processes after it are still looked at, each within its own.
TEST(WalkWmiRows, EachProcessHasItsOwnShare) {
  SteadyTime clock{};
  const auto now = [&clock] { return clock; };
  WmiQueryResult wmi{true, 0, {}};
  std::wstring flood = L"javaw.exe";
  for (int i = 0; i < 200; ++i) flood += L" -javaagent:C:\\agents\\a" + std::to_wstring(i) + L".jar";
  // Unordered: which row comes first is the map's choice.
  wmi.processes[0xFFFF0000u] = WmiProcess{L"javaw.exe", L"", flood};
  wmi.processes[0xFFFF0004u] = WmiProcess{L"javaw.exe", L"", L"javaw.exe -javaagent:C:\\x\\cheat.jar Main"};
  wmi.processes[0xFFFF0008u] = WmiProcess{L"javaw.exe", L"", flood};

  rules::RuleSet set;
  set.rules = {rules::Rule{"agent", "jvm_arg", "high", "Java agent", "-javaagent:"}};
  JvmArgMatcher matcher = jvmArgMatcherOf(set, 1000);
  std::map<std::uint32_t, std::size_t> matched;
  std::map<std::uint32_t, bool> stoppedIn;
  JavaWalk walk;
  walk.pastCap = true;
  // Each lookup costs a second.
  walk.lookup = [&clock](const std::wstring&, const std::function<bool()>&) {
    clock += std::chrono::seconds(1);
    return std::optional<std::wstring>();
  };
  const std::vector<std::wstring> trusted = {L"\\\\?\\C:\\games"};
  static const std::vector<LauncherLocation> noLocations;
  const WindowTitleMap titles;
  walk.wmi = &wmi;
  walk.titles = &titles;
  walk.locations = &noLocations;
  walk.found = [&](const JavaProcess& process, bool, const StopPredicate& stop) {
    bool stopped = false;
    matchJvmArgs(matcher, process.args, trusted, stop, stopped, walk.lookup,
                 [&](JvmArgMatch&&) { ++matched[process.pid]; });
    stoppedIn[process.pid] = stopped;
  };
  const StopPredicate never = [] { return false; };
  walkWmiRows(walk, never, SteadyTime{} + std::chrono::seconds(90), now);

  // 90 s for three rows: the first may take 30 s, the second half of what
  // is left, the last all the rest.
  ASSERT_EQ(matched.size(), 3u);
  EXPECT_EQ(matched[0xFFFF0004u], 1u) << "the process after a flooded one is still matched";
  EXPECT_FALSE(stoppedIn[0xFFFF0004u]);
  EXPECT_TRUE(stoppedIn[0xFFFF0000u]);
  EXPECT_TRUE(stoppedIn[0xFFFF0008u]);
  EXPECT_LE(clock, SteadyTime{} + std::chrono::seconds(91));  // one lookup past the end at most
  EXPECT_TRUE(walk.shareSpent);
  EXPECT_FALSE(walk.stopped);
}

// The window scan asks before each window and ends the enumeration at the
// first "stop"; a stop there ends the discovery with nothing found.
TEST(WindowTitles, StopIsAskedBeforeEachWindow) {
  const TestWindowClass windowClass(L"DravikWindowStopTest");
  std::vector<HWND> windows;
  for (int i = 0; i < 3; ++i) {
    HWND window = windowClass.create(L"plain");
    if (window != nullptr) windows.push_back(window);
  }
  if (windows.size() == 3) {
    for (const int goOn : {0, 1, 2}) {
      int calls = 0;
      WindowTitleScan scan;
      scan.stop = [&] { return ++calls > goOn; };
      EnumWindows(collectWindowTitles, reinterpret_cast<LPARAM>(&scan));
      EXPECT_TRUE(scan.stopped) << goOn;
      EXPECT_EQ(calls, goOn + 1) << goOn << ": no window after the stop";
    }
    int calls = 0;
    WindowTitleScan scan;
    scan.stop = [&] { return ++calls, false; };
    EnumWindows(collectWindowTitles, reinterpret_cast<LPARAM>(&scan));
    EXPECT_FALSE(scan.stopped);
    EXPECT_GE(calls, 3);

    bool stopped = false;
    bool capped = false;
    std::string error;
    int asked = 0;
    EXPECT_TRUE(findJavaProcesses(WmiQueryResult{}, {}, [&] { return ++asked > 1; }, stopped, capped, error).empty());
    EXPECT_TRUE(stopped);
    EXPECT_EQ(asked, 2) << "the snapshot is not taken";
  }
  for (HWND window : windows) DestroyWindow(window);
  if (windows.size() != 3) GTEST_SKIP() << "no window can be created here";
}

// What this machine's WMI gives for a running javaw.exe: either an unusable
// query with its HRESULT, or a row for the child.
TEST_F(SharedJavaChild, QueryJavaProcessesWmiListsItOrSaysWhyNot) {
  const WmiQueryResult wmi = queryJavaProcessesWmi();

  if (!wmi.ok) {
    EXPECT_TRUE(FAILED(wmi.hr)) << std::hex << wmi.hr;
    EXPECT_TRUE(wmi.processes.empty());
    return;
  }
  EXPECT_EQ(wmi.hr, S_OK);
  EXPECT_FALSE(wmi.stopped);
  EXPECT_FALSE(wmi.capped);
  const auto row = wmi.processes.find(pid());
  ASSERT_NE(row, wmi.processes.end());
  EXPECT_EQ(asciiLower(toUtf8(row->second.name)), "javaw.exe");
  for (const auto& entry : wmi.processes) {
    const std::string name = asciiLower(toUtf8(entry.second.name));
    EXPECT_TRUE(name == "java.exe" || name == "javaw.exe") << name;
  }

  // A stop at once gives the query up before it answered: no row, and the
  // time-out in place of its HRESULT (unless it answered first).
  int calls = 0;
  const WmiQueryResult stopped = queryJavaProcessesWmi([&calls] { return ++calls, true; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_TRUE(stopped.processes.empty());
  EXPECT_EQ(calls, 1);
  if (!stopped.ok) {
    EXPECT_EQ(stopped.hr, wmiTimedOut);
  }
}

}  // namespace
