#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collectors/java_processes.h"
#include "collectors/phases.h"
#include "collectors/served_pipe.h"
#include "collectors/sleeping_child.h"
#include "collectors/user_folders_fixture.h"
#include "foundation/text_utils.h"
#include "foundation/worker_lane.h"
#include "support/blocked_workers.h"
#include "support/failing_stop.h"
#include "support/temp_files.h"

namespace {

using Args = std::vector<std::string>;

JavaProcess process(const char* name, std::uint32_t pid, Args args, const char* source) {
  JavaProcess p;
  p.name = name;
  p.pid = pid;
  p.args = std::move(args);
  p.commandLineSource = source;
  return p;
}

TEST(WmiErrorText, ShowsTheHresultAsUnsignedHex) {
  EXPECT_EQ(wmiErrorText(static_cast<HRESULT>(0x80041003)), "WMI unavailable 0x80041003");
  EXPECT_EQ(wmiErrorText(REGDB_E_CLASSNOTREG), "WMI unavailable 0x80040154");
  EXPECT_EQ(wmiErrorText(1), "WMI unavailable 0x00000001");
}

TEST(JavaProcessDetail, NamesWhatIsKnownAndWhatIsNot) {
  JavaProcess titleOnly = process("Minecraft.Windows.exe", 42, {}, "none");
  EXPECT_EQ(javaProcessDetail(titleOnly), "Minecraft.Windows.exe pid 42 unknown main unavailable args 0 (arguments unavailable)");

  JavaProcess fromPeb = process("javaw.exe", 7, {"-Xmx2G", "net.minecraft.client.main.Main", "--version", "1.20.1"}, "peb");
  fromPeb.launcher = "official";
  fromPeb.version = "1.20.1";
  EXPECT_EQ(javaProcessDetail(fromPeb), "javaw.exe pid 7 official 1.20.1 main net.minecraft.client.main.Main args 4");

  // A peb or wmi command line that split into nothing is not "unavailable".
  EXPECT_EQ(javaProcessDetail(process("java.exe", 8, {}, "wmi")), "java.exe pid 8 unknown main unavailable args 0");
  EXPECT_EQ(javaProcessDetail(process("java.exe", 9, {"-Xmx1G", "-cp"}, "wmi")),
            "java.exe pid 9 unknown main unknown args 2");

  // Paths that were not opened say what they name, each kind once.
  JavaProcess hostile = process("javaw.exe", 10,
                                {"-javaagent:\\\\.\\pipe\\a", "-javaagent:\\\\.\\pipe\\b", "Main",
                                 "--gameDir", "\\\\server\\share\\mc"},
                                "peb");
  EXPECT_EQ(javaProcessDetail(hostile),
            "javaw.exe pid 10 unknown main Main args 5 (network share path not opened) (pipe path not opened)");
}

TEST(JvmArgMatchDetail, SaysWhatAPathThatWasNotOpenedNames) {
  EXPECT_EQ(jvmArgMatchDetail({"r", "t", "high", "-javaagent:\\\\.\\pipe\\x", "pipe path"}, 4, ""),
            "-javaagent:\\\\.\\pipe\\x pid 4 started unavailable (pipe path not opened)");
  EXPECT_EQ(jvmArgMatchDetail({"r", "t", "high", "-Xmx2G", ""}, 4, "2024-05-01T10:00:00.000Z"),
            "-Xmx2G pid 4 started 2024-05-01T10:00:00.000Z");
}

rules::RuleSet agentRules() {
  rules::RuleSet set;
  set.rules = {
      rules::Rule{"agent", "jvm_arg", "high", "Java agent", "-javaagent:"},
      rules::Rule{"name", "process_name", "high", "Name rule", "javaagent"},
      rules::Rule{"cheat", "jvm_arg", "medium", "Cheat jar", "cheat"},
      rules::Rule{"token", "jvm_arg", "low", "Token option", "--accesstoken"},
  };
  return set;
}

TEST(JavaProcessFindings, ProcessFindingThenOneFindingPerRuleMatch) {
  JavaProcess p = process("javaw.exe", 1234, {"-javaagent:C:\\x\\cheat.jar", "Main", "--accessToken=***"}, "peb");
  p.launcher = "lunar";
  p.version = "1.8.9";
  p.via = "game_dir";
  p.signals = {"java_process", "arguments"};
  const Finding f = javaProcessFinding(p, "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(f.module, "java_processes");
  EXPECT_EQ(f.severity, "clean");
  EXPECT_EQ(f.detail, "javaw.exe pid 1234 lunar 1.8.9 main Main args 3");
  EXPECT_EQ(f.matchKey, "");
  EXPECT_FALSE(f.observedAt.empty());
  EXPECT_TRUE(f.instance.present);
  EXPECT_EQ(f.instance.launcher, "lunar");
  EXPECT_EQ(f.instance.minecraftVersion, "1.8.9");
  EXPECT_EQ(f.instance.pid, 1234u);
  EXPECT_EQ(f.instance.startedAt, "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(f.instance.source, "game_dir");
  EXPECT_EQ(f.instance.detectedBy, (Args{"java_process", "arguments"}));
  // A version of any length from the arguments is cut in the Instance block.
  p.version = std::string(maxVersionBytes - 1, 'v') + "\xC3\xA9";
  EXPECT_EQ(javaProcessFinding(p, "").instance.minecraftVersion, std::string(maxVersionBytes - 1, 'v'));

  JvmArgMatcher matcher = jvmArgMatcherOf(agentRules(), rules::ruleHitCap);
  bool stopped = false;
  std::vector<Finding> matches;
  for (const JvmArgMatch& match : matchJvmArgs(matcher, p.args, {}, nullptr, stopped)) {
    matches.push_back(jvmArgFinding(match, p.pid, "2024-05-01T10:00:00.000Z"));
  }
  EXPECT_FALSE(stopped);
  const char* expected[][4] = {
      {"agent", "high", "Java agent", "-javaagent:C:\\x\\cheat.jar"},
      {"cheat", "medium", "Cheat jar", "-javaagent:C:\\x\\cheat.jar"},
      {"token", "low", "Token option", "--accessToken=***"},
  };
  ASSERT_EQ(matches.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Finding& m = matches[i];
    EXPECT_EQ(m.ruleId, expected[i][0]);
    EXPECT_EQ(m.severity, expected[i][1]);
    EXPECT_EQ(m.title, expected[i][2]);
    EXPECT_EQ(m.detail, std::string(expected[i][3]) + " pid 1234 started 2024-05-01T10:00:00.000Z");
    EXPECT_EQ(m.module, "java_processes");
    EXPECT_FALSE(m.observedAt.empty());
    EXPECT_FALSE(m.instance.present);
    EXPECT_FALSE(m.evidence.present);
    EXPECT_EQ(m.error, "");
  }

  // Long arguments are cut on a character boundary: 4093 + 2 bytes fit,
  // the second two-byte character does not.
  const std::string longArg = std::string(4093, 'a') + "\xC3\xA9\xC3\xA9";
  const Finding cut = jvmArgFinding(JvmArgMatch{"r", "t", "low", longArg, ""}, 5, "");
  EXPECT_EQ(cut.detail, std::string(4093, 'a') + "\xC3\xA9");
}

// Each process as the walk finds it: a listed process's finding, then its
// rule findings, each put in the list as it is made; a process past the cap
// gets its rule findings alone.
TEST(ReportJavaProcess, ListedProcessesComeWithTheirMatchesThosePastTheCapWithTheirMatchesAlone) {
  // An empty pattern would match any argument there was.
  rules::RuleSet set = agentRules();
  set.rules.push_back(rules::Rule{"all", "jvm_arg", "low", "All", ""});
  JvmArgMatcher matcher = jvmArgMatcherOf(set, rules::ruleHitCap);
  int stopCalls = 0;
  const StopPredicate stop = [&stopCalls] { return ++stopCalls, false; };

  // Ids no process has: no start time can be read.
  JavaProcess bare = process("javaw.exe", 0xFFFFFFF0u, {}, "none");
  bare.signals = {"window_title"};
  const JavaProcess plain = process("java.exe", 0xFFFFFFF4u, {"x"}, "peb");
  const JavaProcess hidden = process("javaw.exe", 0xFFFFFFF8u, {"-javaagent:a.jar"}, "wmi");
  std::vector<Finding> findings;
  findings.push_back(makeFinding("earlier", "x", ""));
  bool stopped = false;
  reportJavaProcess(bare, true, stop, matcher, {}, finalPathHere, findings, stopped);
  reportJavaProcess(plain, true, stop, matcher, {}, finalPathHere, findings, stopped);
  reportJavaProcess(hidden, false, stop, matcher, {}, finalPathHere, findings, stopped);
  // Asked once per argument; a process with none is not matched at all.
  EXPECT_EQ(stopCalls, 2);
  EXPECT_FALSE(stopped);

  ASSERT_EQ(findings.size(), 6u);
  EXPECT_EQ(findings[0].module, "earlier");
  EXPECT_EQ(findings[1].instance.pid, bare.pid);
  EXPECT_EQ(findings[1].instance.startedAt, "");
  EXPECT_EQ(findings[1].instance.source, "unknown");
  EXPECT_EQ(findings[1].instance.launcher, "unknown");
  EXPECT_EQ(findings[1].instance.detectedBy, (Args{"window_title"}));
  EXPECT_EQ(findings[2].instance.pid, plain.pid);
  EXPECT_EQ(findings[3].ruleId, "all");
  EXPECT_EQ(findings[3].detail, "x pid 4294967284 started unavailable");
  EXPECT_EQ(findings[4].ruleId, "agent");
  EXPECT_EQ(findings[4].detail, "-javaagent:a.jar pid 4294967288 started unavailable");
  EXPECT_FALSE(findings[4].instance.present);
  EXPECT_EQ(findings[5].ruleId, "all");
  EXPECT_EQ(findings[5].detail, findings[4].detail);

  // Once the stop answers true, the arguments are not matched: the listed
  // process keeps its own finding.
  int calls = 0;
  const StopPredicate passed = [&calls] { return ++calls, true; };
  std::vector<Finding> late;
  reportJavaProcess(plain, true, passed, matcher, {}, finalPathHere, late, stopped);
  reportJavaProcess(hidden, false, passed, matcher, {}, finalPathHere, late, stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_TRUE(late[0].instance.present);
}

TEST(CollectJavaProcesses, DeadlineAlreadyPassedAppendsNothing) {
  std::vector<Finding> findings;
  bool cutShort = false;
  PhaseResult result;
  int calls = 0;
  collectJavaProcesses(agentRules(), findings, [&calls] { return ++calls > 0; }, cutShort, result);
  EXPECT_TRUE(cutShort);
  EXPECT_TRUE(findings.empty());
  EXPECT_TRUE(result.notes.empty());
  EXPECT_EQ(calls, 1);
}

class CollectJavaProcessesTest : public test_files::UserFoldersFixture {
 protected:
  void TearDown() override {
    test_files::stopSleepingChild(child_);
    UserFoldersFixture::TearDown();
  }
  test_files::SleepingChild child_;
};

TEST_F(CollectJavaProcessesTest, ReportsARunningJavaProcessWithItsRuleMatches) {
  // An agent inside the game folder is trusted; one elsewhere is reported.
  mkdir(L"roaming\\.minecraft");
  const std::wstring trustedAgent = path(L"roaming\\.minecraft\\optifine-agent.jar");
  const std::wstring otherAgent = path(L"cheat-agent.jar");
  test_files::writeFile(trustedAgent, "jar");
  test_files::writeFile(otherAgent, "jar");
  test_files::startSleepingChild(child_, L"dravik-rt", L"javaw.exe",
                             L"\"-javaagent:" + trustedAgent + L"=x\" \"-javaagent:" + otherAgent +
                                 L"\" -cp versions\\1.8.9\\a.jar net.minecraft.client.main.Main "
                                 L"--username Steve --accessToken secret");
  ASSERT_FALSE(HasFatalFailure());
  FILETIME creation, exit, kernel, user;
  ASSERT_TRUE(GetProcessTimes(child_.info.hProcess, &creation, &exit, &kernel, &user));
  const std::string started = fileTimeIso(&creation);
  const std::string pid = std::to_string(child_.info.dwProcessId);

  std::vector<Finding> findings;
  bool cutShort = false;
  PhaseResult result;
  int stopCalls = 0;
  collectJavaProcesses(agentRules(), findings, [&stopCalls] { return ++stopCalls < 0; }, cutShort, result);
  EXPECT_FALSE(cutShort);
  EXPECT_TRUE(result.notes.empty());
  EXPECT_GT(stopCalls, 1);  // once before the phase, once per snapshot entry

  std::size_t at = findings.size();
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (findings[i].instance.present && findings[i].instance.pid == child_.info.dwProcessId) at = i;
  }
  ASSERT_LT(at, findings.size());
  const Finding& f = findings[at];
  EXPECT_EQ(f.detail, "javaw.exe pid " + pid + " official 1.8.9 main net.minecraft.client.main.Main args 10");
  EXPECT_EQ(f.instance.startedAt, started);
  EXPECT_EQ(f.instance.source, "main_class");
  EXPECT_EQ(f.instance.detectedBy, (Args{"java_process", "arguments"}));

  // Its rule findings follow it directly: the outside agent only; the
  // account option is masked before matching.
  ASSERT_GE(findings.size(), at + 4);
  const std::string otherArg = "-javaagent:" + toUtf8(otherAgent);
  EXPECT_EQ(findings[at + 1].ruleId, "agent");
  EXPECT_EQ(findings[at + 1].detail, otherArg + " pid " + pid + " started " + started);
  EXPECT_EQ(findings[at + 2].ruleId, "cheat");
  EXPECT_EQ(findings[at + 2].detail, findings[at + 1].detail);
  EXPECT_EQ(findings[at + 3].ruleId, "token");
  EXPECT_EQ(findings[at + 3].detail, "--accessToken pid " + pid + " started " + started);
  if (findings.size() > at + 4) {
    EXPECT_TRUE(findings[at + 4].ruleId.empty());
  }

  for (const Finding& finding : findings) {
    EXPECT_EQ(finding.module, "java_processes");
    EXPECT_EQ(finding.detail.find("secret"), std::string::npos);
    EXPECT_EQ(finding.detail.find("Steve"), std::string::npos);
    // The only error this phase can report here is an unusable WMI.
    if (!finding.error.empty()) {
      EXPECT_EQ(finding.error.rfind("WMI unavailable 0x", 0), 0u) << finding.error;
    }
  }
}

TEST_F(CollectJavaProcessesTest, HostileArgumentsAreCappedMaskedAndNeverOpened) {
  test_files::ServedPipe served(test_files::pipeName(L"-phase"));
  ASSERT_TRUE(served.listening());
  std::wstring arguments = L"-javaagent:" + served.name() + L" --session token:sessionSecret:0123 --xuid xuidSecret";
  for (int i = 0; i < 120; ++i) arguments += L" -Dcheat." + std::to_wstring(i) + L"=1";
  test_files::startSleepingChild(child_, L"dravik-rt", L"javaw.exe", arguments);
  ASSERT_FALSE(HasFatalFailure());
  const std::string pid = std::to_string(child_.info.dwProcessId);

  rules::RuleSet set = agentRules();
  set.rules.push_back(rules::Rule{"all", "jvm_arg", "low", "Every argument", ""});
  std::vector<Finding> findings;
  bool cutShort = false;
  PhaseResult result;
  collectJavaProcesses(set, findings, [] { return false; }, cutShort, result);
  EXPECT_FALSE(cutShort);
  EXPECT_EQ(result.notes, std::vector<std::string>{"java processes matches capped"});
  EXPECT_FALSE(served.connected());

  std::size_t cheat = 0;
  std::size_t every = 0;
  bool processFound = false;
  for (const Finding& f : findings) {
    EXPECT_EQ(f.detail.find("Secret"), std::string::npos) << f.detail;
    if (f.instance.present && f.instance.pid == child_.info.dwProcessId) {
      processFound = true;
      EXPECT_NE(f.detail.find(" (pipe path not opened)"), std::string::npos) << f.detail;
    }
    if (f.ruleId == "cheat") ++cheat;
    if (f.ruleId == "all") ++every;
    if (f.ruleId == "agent") {
      EXPECT_EQ(f.detail.rfind("-javaagent:" + toUtf8(served.name()) + " pid " + pid + " started ", 0), 0u)
          << f.detail;
      EXPECT_NE(f.detail.find(" (pipe path not opened)"), std::string::npos) << f.detail;
    }
  }
  EXPECT_TRUE(processFound);
  EXPECT_EQ(cheat, 100u);
  EXPECT_EQ(every, 100u);
}

}  // namespace

namespace {

// `count` Java processes as WMI would list them, under ids no process has,
// each started with a Java agent.
WmiQueryResult agentProcesses(std::size_t count) {
  WmiQueryResult wmi{true, 0, {}};
  for (std::uint32_t i = 0; i < count; ++i) {
    wmi.processes[0xFFFF0000u + i * 4] = WmiProcess{L"javaw.exe", L"", L"javaw.exe -javaagent:cheat.jar Main"};
  }
  return wmi;
}

// A walk of `wmi` (and the snapshot) without window titles or launcher
// folders that goes past the cap, each process found given to `found`.
JavaWalk walkOver(const WmiQueryResult& wmi, JavaProcessFound found) {
  static const WindowTitleMap noTitles;
  static const std::vector<LauncherLocation> noLocations;
  JavaWalk walk;
  walk.wmi = &wmi;
  walk.titles = &noTitles;
  walk.locations = &noLocations;
  walk.pastCap = true;
  walk.found = std::move(found);
  return walk;
}

}  // namespace

// A hundred decoys listed first must not keep the game's arguments from the
// rules: the processes past the cap are not reported but still checked.
TEST(ReportJavaProcess, ProcessesPastTheCapStillMeetTheRules) {
  const WmiQueryResult wmi = agentProcesses(javaProcessCap + 50);
  rules::RuleSet set;
  set.rules = {rules::Rule{"agent", "jvm_arg", "high", "Java agent", "-javaagent:"}};
  JvmArgMatcher matcher = jvmArgMatcherOf(set, 1000);
  std::vector<Finding> findings;
  bool argsStopped = false;
  std::vector<std::uint32_t> listed;
  JavaWalk walk = walkOver(wmi, [&](const JavaProcess& found, bool isListed, const StopPredicate& stop) {
    if (isListed) listed.push_back(found.pid);
    reportJavaProcess(found, isListed, stop, matcher, {}, finalPathHere, findings, argsStopped);
  });
  walkWmiRows(walk, nullptr);
  ASSERT_EQ(listed.size(), javaProcessCap);
  EXPECT_TRUE(walk.capped);
  EXPECT_FALSE(walk.stopped);
  EXPECT_FALSE(argsStopped);
  EXPECT_EQ(matcher.entries[0].hits, javaProcessCap + 50);

  ASSERT_EQ(findings.size(), javaProcessCap * 2 + 50);
  std::set<std::uint32_t> pids;
  for (std::size_t i = 0; i < javaProcessCap; ++i) {
    const Finding& own = findings[2 * i];
    EXPECT_TRUE(own.instance.present);
    EXPECT_EQ(own.instance.pid, listed[i]);
    EXPECT_EQ(findings[2 * i + 1].detail, "-javaagent:cheat.jar pid " + std::to_string(listed[i]) +
                                              " started unavailable");
    pids.insert(listed[i]);
  }
  for (std::size_t i = javaProcessCap * 2; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    EXPECT_EQ(f.ruleId, "agent");
    EXPECT_EQ(f.module, "java_processes");
    EXPECT_FALSE(f.instance.present);
    // "-javaagent:cheat.jar pid <id> started unavailable", of a process not reported.
    const std::size_t at = f.detail.find(" pid ");
    ASSERT_NE(at, std::string::npos) << f.detail;
    const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(f.detail.substr(at + 5)));
    EXPECT_TRUE(pids.insert(pid).second) << f.detail;
  }
  EXPECT_EQ(pids.size(), javaProcessCap + 50);
}

// The game, found first, is matched at once: a deadline that passes while
// the rest of the processes are still being walked (a flood of them) leaves
// its Java agent in the findings.
TEST_F(CollectJavaProcessesTest, AProcessIsMatchedWhenItIsFound) {
  test_files::startSleepingChild(child_, L"dravik-rt", L"javaw.exe", L"-javaagent:C:\\x\\cheat.jar Main");
  ASSERT_FALSE(HasFatalFailure());
  const DWORD childPid = child_.info.dwProcessId;

  rules::RuleSet set;
  set.rules = {rules::Rule{"agent", "jvm_arg", "high", "Java agent", "-javaagent:"}};
  JvmArgMatcher matcher = jvmArgMatcherOf(set, rules::ruleHitCap);
  std::vector<Finding> findings;
  bool childFound = false;
  bool argsStopped = false;
  const WmiQueryResult noRows;
  JavaWalk walk = walkOver(noRows, [&](const JavaProcess& found, bool listed, const StopPredicate& stop) {
    reportJavaProcess(found, listed, stop, matcher, {}, finalPathHere, findings, argsStopped);
    if (found.pid == childPid) childFound = true;
  });
  walkJavaProcesses(walk, [&childFound] { return childFound; });
  ASSERT_TRUE(childFound);

  // Nothing is found after the deadline: the child's findings are the last.
  ASSERT_GE(findings.size(), 2u);
  const Finding& own = findings[findings.size() - 2];
  const Finding& agent = findings.back();
  EXPECT_EQ(own.instance.pid, childPid);
  EXPECT_EQ(agent.ruleId, "agent");
  EXPECT_EQ(agent.detail.rfind("-javaagent:C:\\x\\cheat.jar pid " + std::to_string(childPid) + " started ", 0), 0u)
      << agent.detail;
  EXPECT_EQ(agent.detail.find("unavailable"), std::string::npos) << agent.detail;
}

// A clock that moves only when a test moves it.
struct FakeClock {
  SteadyTime time{};
  std::function<SteadyTime()> reading() {
    return [this] { return time; };
  }
};

// The phase's sources fed with values: each reports that it ran and, when
// it is the flooded one, reads one entry a second until its stop says so.
// The walk finds one Java process with a Java agent.
struct SourcesRun {
  FakeClock clock;
  std::string flooded;
  std::vector<std::string> ran;
  int floodEntries = 0;

  void flood(const std::string& source, const StopPredicate& stop) {
    ran.push_back(source);
    if (source != flooded) return;
    while (!stop()) {
      ++floodEntries;
      clock.time += std::chrono::seconds(1);
    }
  }

  JavaPhaseSources sources() {
    JavaPhaseSources sources;
    sources.wmi = [this](const WmiRowFlagged&, const StopPredicate& stop) {
      flood("wmi", stop);
      WmiQueryResult wmi;
      wmi.ok = true;
      wmi.stopped = flooded == "wmi";
      return wmi;
    };
    sources.folders = [this](const StopPredicate& stop) {
      flood("folders", stop);
      return flooded == "folders" ? std::optional<JavaFolders>() : std::optional<JavaFolders>(JavaFolders{});
    };
    sources.windows = [this](const StopPredicate& stop) {
      flood("windows", stop);
      WindowTitleScan scan;
      scan.stopped = flooded == "windows";
      return scan;
    };
    sources.walk = [this](JavaWalk& walk, const StopPredicate& stop, SteadyTime, std::function<SteadyTime()>) {
      ran.push_back("walk");
      if (stop()) return;
      walk.found(process("javaw.exe", 0xFFFFFFF0u, {"-javaagent:cheat.jar", "Main"}, "wmi"), true, stop);
    };
    sources.lookup = finalPathHere;
    return sources;
  }
};

// One flooded source cannot keep the sources after it from running: it
// stops at its share (a quarter of what is left, counting itself and the
// sources after it) and the walk still finds the game's Java agent.
TEST(RunJavaPhase, AFloodedSourceStopsAtItsShareAndTheNextSourcesStillRun) {
  struct Case {
    const char* flooded;
    int entries;  // one a second: the flooded source's share, in seconds
  };
  // At 0 s, a third of 120 s for the second of three sources left, half
  // of it for the third of two.
  const Case cases[] = {{"wmi", 30}, {"folders", 40}, {"windows", 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flooded);
    SourcesRun run;
    run.flooded = c.flooded;
    const StopPredicate phaseStop = [&run] { return run.clock.time >= SteadyTime{} + std::chrono::seconds(120); };
    SourceShares shares =
        shareSources(phaseStop, SteadyTime{} + std::chrono::seconds(120), javaPhaseSources, run.clock.reading());
    std::vector<Finding> findings;
    bool cutShort = false;
    PhaseResult result;
    runJavaPhase(run.sources(), agentRules(), findings, shares, cutShort, result);
    EXPECT_EQ(run.ran, (std::vector<std::string>{"wmi", "folders", "windows", "walk"}));
    EXPECT_EQ(run.floodEntries, c.entries);
    EXPECT_TRUE(cutShort);
    EXPECT_TRUE(result.notes.empty());
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_TRUE(findings[0].instance.present);
    EXPECT_EQ(findings[1].ruleId, "agent");
    EXPECT_EQ(findings[2].ruleId, "cheat");
  }

  // Nothing flooded: every source runs, nothing is cut short.
  SourcesRun calm;
  const StopPredicate never = [] { return false; };
  SourceShares shares = shareSources(never, SteadyTime{} + std::chrono::seconds(120), javaPhaseSources,
                                     calm.clock.reading());
  std::vector<Finding> findings;
  bool cutShort = false;
  PhaseResult result;
  runJavaPhase(calm.sources(), agentRules(), findings, shares, cutShort, result);
  EXPECT_FALSE(cutShort);
  EXPECT_EQ(calm.ran.size(), 4u);
  EXPECT_EQ(findings.size(), 3u);
}

// A WMI service that never answers (stopped, suspended) holds the query
// only for the WMI source's share: the phase says so, and its later sources
// still run. Whether the connection or the enumerator is held, the query's
// thread is left blocked and the scan goes on.
TEST(RunJavaPhase, AWmiServiceThatNeverAnswersEndsAtTheQuerysShare) {
  struct Case {
    const char* held;
    bool errorFinding;  // the connection never answered: the query gives its time-out
  };
  const Case cases[] = {{"connection", true}, {"enumerator", false}};
  ASSERT_TRUE(test_files::settleBlockedWorkers());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    const auto held = std::make_shared<test_files::Gate>();
    const bool holdConnection = std::string(c.held) == "connection";
    WmiCalls calls;
    calls.open = [held, holdConnection] {
      if (holdConnection) held->wait();
      return S_OK;
    };
    calls.next = [held](long, std::uint32_t&, WmiProcess&) {
      held->wait();
      return WmiNext::end;
    };
    calls.close = [] {};

    SourcesRun run;
    JavaPhaseSources sources = run.sources();
    sources.wmi = [&calls, &run](const WmiRowFlagged& flagged, const StopPredicate& stop) {
      run.ran.push_back("wmi");
      return queryWmi(calls, flagged, stop);
    };
    // 1.6 s for the phase: the query's share is a quarter of it.
    const auto start = std::chrono::steady_clock::now();
    const StopPredicate never = [] { return false; };
    SourceShares shares = shareSources(never, start + std::chrono::milliseconds(1600), javaPhaseSources);
    std::vector<Finding> findings;
    bool cutShort = false;
    PhaseResult result;
    SteadyTime walkStarted{};
    const auto walk = sources.walk;
    sources.walk = [&](JavaWalk& w, const StopPredicate& stop, SteadyTime end, std::function<SteadyTime()> now) {
      walkStarted = std::chrono::steady_clock::now();
      walk(w, stop, end, std::move(now));
    };
    runJavaPhase(sources, agentRules(), findings, shares, cutShort, result);

    EXPECT_TRUE(cutShort);
    EXPECT_EQ(run.ran, (std::vector<std::string>{"wmi", "folders", "windows", "walk"}));
    const auto queryTook = walkStarted - start;
    EXPECT_GE(queryTook, std::chrono::milliseconds(400));
    EXPECT_LT(queryTook, std::chrono::milliseconds(1000));
    const std::size_t extra = c.errorFinding ? 1 : 0;
    ASSERT_EQ(findings.size(), 3u + extra);  // the process, its two matches
    if (c.errorFinding) {
      EXPECT_EQ(findings[0].error, "WMI unavailable 0x800705b4");
      EXPECT_EQ(findings[0].severity, "review");
    }
    EXPECT_EQ(findings[extra + 1].ruleId, "agent");

    held->release();
  }
  EXPECT_TRUE(test_files::settleBlockedWorkers());
}

// A match, once made, is in the findings: a stop that fails (out of memory,
// or any error) at its first ask after the game's Java agent was matched
// leaves that match behind.
TEST_F(CollectJavaProcessesTest, AMatchMadeBeforeAFailureIsKept) {
  test_files::startSleepingChild(child_, L"dravik-rt", L"javaw.exe", L"-javaagent:C:\\x\\cheat.jar Main");
  ASSERT_FALSE(HasFatalFailure());
  const std::string childPid = std::to_string(child_.info.dwProcessId);
  const auto agentOfChild = [&childPid](const Finding& f) {
    return f.ruleId == "agent" && f.detail.find(" pid " + childPid + " ") != std::string::npos;
  };
  for (const bool outOfMemory : {false, true}) {
    SCOPED_TRACE(outOfMemory ? "std::bad_alloc" : "std::runtime_error");
    std::vector<Finding> findings;
    bool cutShort = false;
    PhaseResult result;
    const StopPredicate failing = test_files::stopFailingOnce(
        [&] { return std::any_of(findings.begin(), findings.end(), agentOfChild); }, outOfMemory);
    EXPECT_TRUE(test_files::endsInFailure(
        [&] { collectJavaProcesses(agentRules(), findings, failing, cutShort, result); }, outOfMemory));
    EXPECT_EQ(std::count_if(findings.begin(), findings.end(), agentOfChild), 1);
  }
}
