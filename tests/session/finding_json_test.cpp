#include <gtest/gtest.h>

#include "foundation/json.h"
#include "session/finding_json.h"

namespace {

Finding baseFinding() {
  Finding f;
  f.severity = "clean";
  f.module = "processes";
  f.detail = "java.exe C:\\Java\\bin\\java.exe started 2026-01-02T03:04:05.006Z";
  f.observedAt = "2026-01-02T03:04:05.006Z";
  f.matchKey = "java.exe";
  return f;
}

const char* kHead =
    R"({"severity":"clean","module":"processes","detail":"java.exe C:\\Java\\bin\\java.exe started 2026-01-02T03:04:05.006Z","observedAt":"2026-01-02T03:04:05.006Z")";

// The object as the tree gives it; the direct writer the upload uses must
// give the same bytes.
std::string dumpOf(const Finding& f) {
  const std::string fromTree = json::dump(net::findingToJson(f));
  std::string direct = "prefix";
  net::writeFinding(direct, f);
  EXPECT_EQ(direct, "prefix" + fromTree);
  return fromTree;
}

Evidence evidenceAt(const char* path, const char* name) {
  Evidence e;
  e.present = true;
  e.path = path;
  e.name = name;
  return e;
}

TEST(FindingToJson, PlainFindingHasFourMembersAndNeverTheMatchKey) {
  Finding f = baseFinding();
  f.evidence.path = "C:\\x";  // filled but not marked present
  f.evidence.name = "x";
  EXPECT_EQ(dumpOf(f), std::string(kHead) + "}");
}

TEST(FindingToJson, RuleAndErrorMembersFollowInOrderWhenNotEmpty) {
  Finding f = baseFinding();
  f.ruleId = "r1";
  f.error = "RegOpenKeyEx failed 0x00000005 access denied";
  EXPECT_EQ(dumpOf(f), std::string(kHead) + R"(,"ruleId":"r1","error":"RegOpenKeyEx failed 0x00000005 access denied"})");
  f.title = "Known cheat";
  EXPECT_EQ(dumpOf(f),
            std::string(kHead) + R"(,"ruleId":"r1","title":"Known cheat","error":"RegOpenKeyEx failed 0x00000005 access denied"})");
}

TEST(FindingToJson, WritesTheThreeEvidenceForms) {
  struct Case {
    const char* name;
    Evidence evidence;
    const char* json;
  };
  Evidence file = evidenceAt("C:\\a\\b.jar", "b.jar");
  file.modifiedAt = "2026-01-01T00:00:00.000Z";
  Evidence fileFull = file;
  fileFull.sizeBytes = 18446744073709551615ull;  // above 2^63: still positive
  fileFull.createdAt = "2025-01-01T00:00:00.000Z";
  fileFull.sha256 = std::string(64, 'a');
  fileFull.skipped = "ignored when hashed";
  Evidence fileSkipped = file;
  fileSkipped.skipped = "too_large";
  Evidence history = evidenceAt("C:\\x.exe", "x.exe");
  history.source = "bam";
  history.sizeBytes = 5;           // not part of this form
  history.deletedAt = "ignored";  // source wins
  Evidence historyRun = history;
  historyRun.lastRunAt = "2026-02-02T00:00:00.000Z";
  Evidence deleted = evidenceAt("C:\\gone.txt", "gone.txt");
  deleted.sizeBytes = 5368709120ull;
  deleted.deletedAt = "2026-03-03T00:00:00.000Z";
  deleted.modifiedAt = "not written";

  const Case cases[] = {
      {"file without hash", file,
       R"({"path":"C:\\a\\b.jar","name":"b.jar","sizeBytes":0,"modifiedAt":"2026-01-01T00:00:00.000Z","skipped":""})"},
      {"file with hash", fileFull,
       R"({"path":"C:\\a\\b.jar","name":"b.jar","sizeBytes":1.8446744073709552e+19,"modifiedAt":"2026-01-01T00:00:00.000Z","createdAt":"2025-01-01T00:00:00.000Z","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"},
      {"file skipped", fileSkipped,
       R"({"path":"C:\\a\\b.jar","name":"b.jar","sizeBytes":0,"modifiedAt":"2026-01-01T00:00:00.000Z","skipped":"too_large"})"},
      {"history", history, R"({"path":"C:\\x.exe","name":"x.exe","source":"bam"})"},
      {"history with run", historyRun,
       R"({"path":"C:\\x.exe","name":"x.exe","source":"bam","lastRunAt":"2026-02-02T00:00:00.000Z"})"},
      {"deleted", deleted,
       R"({"path":"C:\\gone.txt","name":"gone.txt","sizeBytes":5368709120,"deletedAt":"2026-03-03T00:00:00.000Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finding f = baseFinding();
    f.evidence = c.evidence;
    EXPECT_EQ(dumpOf(f), std::string(kHead) + ",\"evidence\":" + c.json + "}");
  }
}

TEST(FindingToJson, WritesInstanceAndLaunchers) {
  Finding f = baseFinding();
  f.instance.present = true;
  f.instance.launcher = "lunar";
  f.instance.pid = 4294967295u;
  f.instance.source = "exe_path";
  EXPECT_EQ(dumpOf(f), std::string(kHead) +
                           R"(,"instance":{"launcher":"lunar","minecraftVersion":"","pid":4294967295,"source":"exe_path","detectedBy":[]}})");

  f.instance.minecraftVersion = "1.8.9";
  f.instance.startedAt = "2026-01-01T00:00:00.000Z";
  f.instance.detectedBy = {"java_process", "window_title"};
  f.hasLaunchers = true;
  EXPECT_EQ(dumpOf(f), std::string(kHead) +
                           R"(,"instance":{"launcher":"lunar","minecraftVersion":"1.8.9","pid":4294967295,"source":"exe_path","startedAt":"2026-01-01T00:00:00.000Z","detectedBy":["java_process","window_title"]},"launchers":{"count":0,"installed":[]}})");

  f.instance.present = false;
  f.installedLaunchers = {"lunar", "official"};
  EXPECT_EQ(dumpOf(f), std::string(kHead) + R"(,"launchers":{"count":2,"installed":["lunar","official"]}})");
}

TEST(FindingToJson, WritesEveryTextThroughTheStringWriter) {
  Finding f = baseFinding();
  f.detail = "profile Caf\xE9 \"quoted\" C:\\x\t\x1b \xC3\xA9\xF0\x9F\x98\x80";
  f.ruleId = "r\n";
  f.instance.present = true;
  f.instance.launcher = "\xFF";
  f.instance.detectedBy = {"a\"", "\xE2\x82"};
  f.hasLaunchers = true;
  f.installedLaunchers = {"l\\", "\x01"};
  EXPECT_EQ(dumpOf(f),
            "{\"severity\":\"clean\",\"module\":\"processes\",\"detail\":\"profile Caf\xEF\xBF\xBD \\\"quoted\\\" "
            "C:\\\\x\\t\\u001b \xC3\xA9\xF0\x9F\x98\x80\",\"observedAt\":\"2026-01-02T03:04:05.006Z\",\"ruleId\":\"r\\n\","
            "\"instance\":{\"launcher\":\"\xEF\xBF\xBD\",\"minecraftVersion\":\"\",\"pid\":0,\"source\":\"\","
            "\"detectedBy\":[\"a\\\"\",\"\xEF\xBF\xBD\"]},\"launchers\":{\"count\":2,\"installed\":[\"l\\\\\",\"\\u0001\"]}}");
}

TEST(CompleteBody, HoldsVersionThenNotesInOrder) {
  rules::RuleSet set;
  set.version = "2026.12.1";
  EXPECT_EQ(net::completeBody(set, {}), R"({"rulesVersion":"2026.12.1","incompletePhases":[]})");
  EXPECT_EQ(net::completeBody(set, {"processes", "recycle bin matches capped", "upload"}),
            R"({"rulesVersion":"2026.12.1","incompletePhases":["processes","recycle bin matches capped","upload"]})");
}

}  // namespace
