/*
 * Tests the scan session against a scripted test server: fetching the rules, running the
 * collection phases, uploading findings in batches and sending the completion. Recorder supplies
 * the cancel, progress and sleep callbacks and logs what the scan asks of them. The fixtures
 * ScanTest, PhaseListTest and UploadTest wrap net::scanWithin, net::scanWith and
 * net::uploadFindings against a client whose server is reset before each test. A test scripts the
 * answers for each path with test_api::script, runs the scan, then reads the recorded requests
 * back to check their order, bodies, retry waits and the completion's incompletePhases list.
 * Several tests rely on real sleeps and wall-clock deadlines, and some create real files or arm
 * failing_allocations so that allocations fail.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collectors/minecraft_files.h"
#include "foundation/json.h"
#include "foundation/text_utils.h"
#include "rules/rule_set.h"
#include "session/finding_json.h"
#include "session/scan.h"
#include "support/temp_files.h"
#include "support/test_server.h"
#include "failing_allocations.h"

namespace {

using namespace std::chrono_literals;

// The session id in these paths must match the "s-1" session the fixture builds, or requestsTo
// finds no requests.
const char* kFindingsPath = "/v1/sessions/s-1/findings";
const char* kCompletePath = "/v1/sessions/s-1/complete";

// Records what the scan reports and answers its polls.
struct Recorder {
  // One entry per progress call, in call order, holding the fraction and stage exactly as the scan
  // passed them.
  std::vector<std::pair<double, net::Stage>> reports;
  // The milliseconds the scan asked to wait. Only realWait is slept, so a requested 3000 ms wait
  // costs nothing unless a test sets realWait.
  std::vector<int> sleeps;
  std::chrono::milliseconds realWait{0};  // each retry wait really waits this long
  int cancelAtPoll = -1;  // cancel at this poll (0 = first); a phase's stop polls count too
  // Counts every call of the cancelled callback, including the polls a phase makes through its
  // stop predicate.
  int polls = 0;
  std::function<bool()> cancelWhen;  // cancel whenever this holds
  // Runs after the report is recorded, so a test can hold the scan at a chosen fraction.
  std::function<void(double)> onProgress;

  // The lambdas capture this, so the Recorder must outlive the scan that uses the callbacks.
  net::ScanCallbacks callbacks() {
    net::ScanCallbacks c;
    // The old value of polls is compared, so cancelAtPoll 0 cancels the very first poll; the
    // default -1 never matches because polls starts at 0 and only grows. polls is incremented even
    // when cancelWhen decides.
    c.cancelled = [this] { return polls++ == cancelAtPoll || (cancelWhen && cancelWhen()); };
    c.progress = [this](double f, net::Stage s) {
      reports.emplace_back(f, s);
      if (onProgress) onProgress(f);
    };
    c.sleep = [this](int ms) {
      sleeps.push_back(ms);
      // A real wait keeps the deadline tests honest: with 100 ms per retry, a 3 s budget allows a
      // bounded number of retries instead of an instant loop.
      std::this_thread::sleep_for(realWait);
    };
    return c;
  }
  // Drops the stages so tests can compare only the sequence of fractions.
  std::vector<double> fractions() const {
    std::vector<double> out;
    for (const auto& r : reports) out.push_back(r.first);
    return out;
  }
};

// A script of the same answer `count` times.
std::string repeated(const std::string& answer, int count) {
  // For example, repeated("{a}", 3) builds "[{a},{a},{a}]" and a count of 0 builds "[]"; only the
  // first element goes without a comma.
  std::string script = "[";
  for (int i = 0; i < count; ++i) script += (i ? "," : "") + answer;
  return script + "]";
}

// Progress fractions are computed, so compare them with a tolerance.
void expectFractions(const std::vector<double>& actual, const std::vector<double>& expected) {
  // ASSERT returns at once on a size mismatch, so the loop below never indexes past the end of
  // expected.
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  // A tolerance of 1e-9 absorbs rounding from fractions computed as sums or ratios.
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << "report " << i;
}

class ScanTest : public ::testing::Test {
 protected:
  // reset clears the server's scripted answers and recorded requests, so each test starts with an
  // empty request log.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(test_api::reset(client)); }

  // The budget is the whole scan's time; 60 s leaves every phase and request far from any
  // deadline.
  net::ScanResult runScan(Recorder& recorder, std::chrono::steady_clock::duration budget = 60s) {
    return net::scanWithin(client, session, recorder.callbacks(), budget);
  }
  // Keeps only the requests whose path matches exactly, in the order the server recorded them.
  std::vector<json::Value> requestsTo(const std::string& path) {
    std::vector<json::Value> out;
    for (const json::Value& r : test_api::requests(client).items) {
      if (r.find("path")->text == path) out.push_back(r);
    }
    return out;
  }

  // The token "tok-1" becomes the "Bearer tok-1" header that every request is checked for.
  http::Client client{test_api::endpoint()};
  net::Session session{"s-1", "tok-1"};
};

// The rules of most tests: one process rule that fires on this test program.
const char* kRulesForThisProgram =
    R"([{"status":200,"rules":"valid","ruleList":[{"id":"p1","type":"process_name","severity":"high",
        "title":"test program","params":{"pattern":"SESSION_TESTS.EXE"}}]}])";

// The default server answers stand for every request not scripted here, so the scan goes through
// all phases on the real machine.
TEST_F(ScanTest, CompleteScanUploadsFindingsWithRuleMatchesAndCompletes) {
  test_api::script(client, "/v1/rules", kRulesForThisProgram);
  Recorder recorder;
  ASSERT_EQ(runScan(recorder), net::ScanResult::complete);

  const json::Value all = test_api::requests(client);
  // At least the rules GET, one findings batch and the completion.
  ASSERT_GE(all.items.size(), 3u);
  EXPECT_EQ(all.items.front().find("method")->text, "GET");
  EXPECT_EQ(all.items.front().find("path")->text, "/v1/rules");
  EXPECT_EQ(all.items.back().find("path")->text, kCompletePath);
  for (const json::Value& r : all.items) {
    EXPECT_EQ(test_api::header(r, "Authorization"), "Bearer tok-1") << r.find("path")->text;
    EXPECT_EQ(test_api::header(r, "Content-Type"), "application/json");
  }

  // The rule match first, then the processes (this program among them).
  std::vector<json::Value> uploaded;
  // Each batch body must have exactly one member, "findings", and the findings of all batches are
  // joined in order.
  for (const json::Value& batch : requestsTo(kFindingsPath)) {
    const auto body = json::parse(batch.find("body")->text);
    ASSERT_TRUE(body.has_value());
    ASSERT_EQ(body->members.size(), 1u);
    const json::Value* findings = body->find("findings");
    ASSERT_NE(findings, nullptr);
    for (const json::Value& f : findings->items) uploaded.push_back(f);
  }
  // The rule pattern is upper case while the detail starts with the lowercase program name, so the
  // match does not depend on case.
  ASSERT_GE(uploaded.size(), 2u);
  const json::Value& match = uploaded.front();
  EXPECT_EQ(match.find("module")->text, "process_name");
  EXPECT_EQ(match.find("ruleId")->text, "p1");
  EXPECT_EQ(match.find("severity")->text, "high");
  EXPECT_EQ(match.find("detail")->text.rfind("session_tests.exe ", 0), 0u);
  EXPECT_EQ(uploaded[1].find("module")->text, "processes");
  // Only the first finding carries a ruleId; the entries from the processes phase follow it
  // without one.
  for (size_t i = 1; i < uploaded.size(); ++i) EXPECT_EQ(uploaded[i].find("ruleId"), nullptr) << i;
  // matchKey is never serialised into an uploaded finding, whether or not a rule used it.
  for (const json::Value& f : uploaded) EXPECT_EQ(f.find("matchKey"), nullptr);

  const std::vector<json::Value> completion = requestsTo(kCompletePath);
  ASSERT_EQ(completion.size(), 1u);
  EXPECT_EQ(completion[0].find("body")->text, R"({"rulesVersion":"2026.12.14-1","incompletePhases":[]})");

  // 0.05 comes before the rules fetch, then each of the nine phases reports its own fraction, 0.45
  // follows the collection, 0.95 the upload, 0.97 comes before the completion and 1.0 after it:
  // fourteen reports in all.
  expectFractions(recorder.fractions(), {0.05, 0.15, 0.3, 0.35, 0.36, 0.37, 0.38, 0.39, 0.395, 0.4, 0.45, 0.95, 0.97, 1.0});
  EXPECT_EQ(recorder.reports.front().second, net::Stage::preparing);
  EXPECT_EQ(recorder.reports[1].second, net::Stage::working);
  EXPECT_EQ(recorder.reports[11].second, net::Stage::working);
  EXPECT_EQ(recorder.reports[12].second, net::Stage::finishing);
  EXPECT_EQ(recorder.reports[13].second, net::Stage::finishing);
  // No request had to be retried, so the scan never asked for a wait.
  EXPECT_TRUE(recorder.sleeps.empty());
}

// The first poll comes after the 0.05 report and before the rules request; cancelling there leaves
// the server untouched.
TEST_F(ScanTest, CancelAtFirstPollSendsNothing) {
  Recorder recorder;
  recorder.cancelAtPoll = 0;
  EXPECT_EQ(runScan(recorder), net::ScanResult::cancelled);
  EXPECT_EQ(recorder.fractions(), std::vector<double>{0.05});
  EXPECT_TRUE(test_api::requests(client).items.empty());
}

TEST_F(ScanTest, RulesProblemsEndTheScanBeforeAnyPhase) {
  // Transport and HTTP failures of the rules request end as failed; bodies that are not valid
  // signed rules end as rulesInvalid; an unknown key and expired rules each have their own result.
  const std::pair<const char*, net::ScanResult> cases[] = {
      {R"({"status":404,"body":"{}"})", net::ScanResult::failed},
      {R"({"status":500,"body":"{}"})", net::ScanResult::failed},
      {R"({"action":"close"})", net::ScanResult::failed},
      {R"({"status":200,"body":"not json"})", net::ScanResult::rulesInvalid},
      {R"({"status":200,"body":"{\"version\":\"1\"}"})", net::ScanResult::rulesInvalid},
      {R"({"status":200,"rules":"unsigned"})", net::ScanResult::rulesInvalid},
      {R"({"status":200,"rules":"tampered"})", net::ScanResult::rulesInvalid},
      {R"({"status":200,"rules":"other_key"})", net::ScanResult::rulesInvalid},
      {R"({"status":200,"rules":"unknown_key"})", net::ScanResult::rulesUnknownKey},
      {R"({"status":200,"rules":"expired"})", net::ScanResult::rulesExpired},
  };
  // Each case makes exactly one request and never gets past 0.05, so even a 500 is not retried for
  // the rules.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // SetUp runs once per test, so the server is reset here for every case.
    test_api::reset(client);
    test_api::script(client, "/v1/rules", std::string("[") + c.first + "]");
    Recorder recorder;
    EXPECT_EQ(runScan(recorder), c.second);
    EXPECT_EQ(recorder.fractions(), std::vector<double>{0.05});
    EXPECT_EQ(test_api::requests(client).items.size(), 1u);
  }
}

// A 429 with Retry-After 3 leads to a 3000 ms wait; a 408 without the header gets the default 2000
// ms; the third answer succeeds.
TEST_F(ScanTest, RulesAreAskedAgainWhenTheServerAsksToWait) {
  test_api::script(client, "/v1/rules", R"([{"status":429,"headers":{"Retry-After":"3"},"body":""},
      {"status":408,"body":""},{"status":200,"rules":"valid"}])");
  Recorder recorder;
  EXPECT_EQ(runScan(recorder), net::ScanResult::complete);
  EXPECT_EQ(recorder.sleeps, (std::vector<int>{3000, 2000}));

  // A wait past the collection time is not waited: the scan cannot go on.
  test_api::reset(client);
  // A 120 s Retry-After goes past what is left of the collection time, so the scan fails without
  // sleeping and without asking again.
  test_api::script(client, "/v1/rules", R"([{"status":429,"headers":{"Retry-After":"120"},"body":""}])");
  Recorder late;
  EXPECT_EQ(runScan(late), net::ScanResult::failed);
  EXPECT_TRUE(late.sleeps.empty());
  EXPECT_EQ(test_api::requests(client).items.size(), 1u);
}

// A 503 and a dropped connection are each retried after 2000 ms, and every attempt sends the same
// body byte for byte.
TEST_F(ScanTest, ServerErrorsAreRetriedWithTheSameFindings) {
  test_api::script(client, "/v1/rules", kRulesForThisProgram);
  test_api::script(client, kFindingsPath, R"([{"status":503,"body":""},{"action":"close"},{"status":200,"body":"{}"}])");
  Recorder recorder;
  EXPECT_EQ(runScan(recorder), net::ScanResult::complete);
  EXPECT_EQ(recorder.sleeps, (std::vector<int>{2000, 2000}));
  const std::vector<json::Value> batches = requestsTo(kFindingsPath);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].find("body")->text, batches[1].find("body")->text);
  EXPECT_EQ(batches[1].find("body")->text, batches[2].find("body")->text);
}

TEST_F(ScanTest, BatchAnswersDecideTheOutcome) {
  // Every answer but 410 leads to the completion: the staff hear how the
  // scan ended, and "upload" when findings are missing that they did not
  // refuse as too many.
  struct Case {
    const char* answer;
    net::ScanResult result;
    const char* notes;  // of the completion; none: no completion
  };
  // 410 ends the scan as sessionClosed with no completion. 400 and 401 give completeUnsent with
  // the "upload" note. A 413 findings_limit gives completeUnsent without a note. A 202 whose body
  // is not JSON still counts as accepted, because the status alone decides.
  const Case cases[] = {
      {R"({"status":410,"body":""})", net::ScanResult::sessionClosed, nullptr},
      {R"({"status":400,"body":"{\"error\":{\"code\":\"bad_batch\"}}"})", net::ScanResult::completeUnsent,
       R"(["upload"])"},
      {R"({"status":401,"body":""})", net::ScanResult::completeUnsent, R"(["upload"])"},
      {R"({"status":413,"body":"{\"error\":{\"code\":\"findings_limit\"}}"})", net::ScanResult::completeUnsent,
       "[]"},
      {R"({"status":202,"body":"not even JSON"})", net::ScanResult::complete, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    test_api::reset(client);
    test_api::script(client, "/v1/rules", kRulesForThisProgram);
    test_api::script(client, kFindingsPath, std::string("[") + c.answer + "]");
    Recorder recorder;
    EXPECT_EQ(runScan(recorder), c.result);
    // None of these answers is retried: the one batch request is all the server sees.
    EXPECT_EQ(requestsTo(kFindingsPath).size(), 1u);
    const std::vector<json::Value> completion = requestsTo(kCompletePath);
    // A null notes entry means the case expects no completion request at all.
    ASSERT_EQ(completion.size(), c.notes ? 1u : 0u);
    if (!completion.empty()) {
      EXPECT_EQ(completion[0].find("body")->text,
                std::string(R"({"rulesVersion":"2026.12.14-1","incompletePhases":)") + c.notes + "}");
    }
  }
}

// The first part: a 500 is retried once after 2000 ms, and the 410 that follows ends the scan as
// sessionClosed while still reporting 1.0.
TEST_F(ScanTest, CompletionIsRetriedUntilTheDeadline) {
  test_api::script(client, "/v1/rules", kRulesForThisProgram);
  test_api::script(client, kCompletePath, R"([{"status":500,"body":""},{"status":410,"body":""}])");
  Recorder closedRecorder;
  EXPECT_EQ(runScan(closedRecorder), net::ScanResult::sessionClosed);
  EXPECT_EQ(closedRecorder.sleeps, std::vector<int>{2000});
  EXPECT_EQ(closedRecorder.fractions().back(), 1.0);

  test_api::reset(client);
  // 200 failing answers are more than the 3 s budget can use up at 100 ms per wait, so the script
  // never runs out.
  test_api::script(client, kCompletePath, repeated(R"({"status":500,"body":""})", 200));
  Recorder recorder;
  recorder.realWait = 100ms;
  // The completion keeps failing until the deadline, so the result is failed and the last report
  // stays at 0.97.
  EXPECT_EQ(runScan(recorder, 3s), net::ScanResult::failed);
  EXPECT_GE(requestsTo(kCompletePath).size(), 3u);
  EXPECT_EQ(recorder.fractions().back(), 0.97);
}

// A zero budget skips every phase, yet each phase's fraction is still reported and the rules are
// still fetched.
TEST_F(ScanTest, SpentBudgetSkipsEveryPhaseAndStillCompletes) {
  Recorder recorder;
  EXPECT_EQ(runScan(recorder, 0s), net::ScanResult::complete);
  // No phase started, so nothing was found and nothing is sent.
  EXPECT_TRUE(requestsTo(kFindingsPath).empty());
  const std::vector<json::Value> completion = requestsTo(kCompletePath);
  ASSERT_EQ(completion.size(), 1u);
  EXPECT_EQ(completion[0].find("body")->text,
            R"({"rulesVersion":"2026.12.14-1","incompletePhases":["processes","recent files","minecraft files",)"
            R"("java processes","execution history","recycle bin","temp files","usb history","system files"]})");
  // With no findings there is no upload, so 0.95 is missing between 0.45 and 0.97.
  expectFractions(recorder.fractions(), {0.05, 0.15, 0.3, 0.35, 0.36, 0.37, 0.38, 0.39, 0.395, 0.4, 0.45, 0.97, 1.0});
}

TEST_F(ScanTest, DeadlineDuringCollectionStillUploadsWhatWasFound) {
  test_api::script(client, "/v1/rules", kRulesForThisProgram);
  Recorder recorder;
  const auto start = std::chrono::steady_clock::now();
  // An eighth of the 8 s is the upload's: hold the scan before its last
  // phase until the 7 s of collection are spent.
  recorder.onProgress = [start](double f) {
    // The exact comparison works because 0.4 is the phase's fixed fraction, passed on unchanged.
    if (f == 0.4) std::this_thread::sleep_until(start + 7300ms);
  };
  EXPECT_EQ(runScan(recorder, 8s), net::ScanResult::complete);
  const std::vector<json::Value> batches = requestsTo(kFindingsPath);
  // The upload still runs after a collection that hit its deadline, and the rule match leads the
  // first batch.
  ASSERT_FALSE(batches.empty());
  const auto first = json::parse(batches[0].find("body")->text);
  ASSERT_TRUE(first.has_value());
  const json::Value& match = first->find("findings")->items.at(0);
  EXPECT_EQ(match.find("ruleId")->text, "p1");
  const std::vector<json::Value> completion = requestsTo(kCompletePath);
  ASSERT_EQ(completion.size(), 1u);
  const auto body = json::parse(completion[0].find("body")->text);
  ASSERT_TRUE(body.has_value());
  const std::vector<json::Value>& notes = body->find("incompletePhases")->items;
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().text, "system files");  // never started, still listed
  // All findings were sent within the upload's own time, so no "upload" note is added.
  for (const json::Value& note : notes) EXPECT_NE(note.text, "upload");
}

// With no cancelled callback, polls simply answer "not cancelled" and the scan runs to completion.
TEST_F(ScanTest, WithoutCancelCallbackTheScanIsNeverCancelled) {
  Recorder recorder;
  net::ScanCallbacks callbacks = recorder.callbacks();
  callbacks.cancelled = nullptr;
  EXPECT_EQ(net::scanWithin(client, session, callbacks, 60s), net::ScanResult::complete);
}

// A phase of a test scan: its fraction, module, note and what it does.
net::ScanPhase testPhase(double fraction, const std::string& name, std::function<void(net::PhaseContext&)> run,
                         bool early = false) {
  // The note is the name plus " phase", so a failed or skipped test phase appears as, for example,
  // "third phase" in incompletePhases.
  net::ScanPhase phase;
  phase.fraction = fraction;
  phase.module = name;
  phase.note = name + " phase";
  phase.early = early;
  phase.run = std::move(run);
  return phase;
}

// A finding with no ruleId counts as a plain entry; the fixed observedAt keeps batch bodies
// identical between attempts.
Finding plainFinding(const std::string& module, const std::string& detail) {
  Finding f;
  f.severity = "clean";
  f.module = module;
  f.detail = detail;
  f.observedAt = "2026-01-01T00:00:00.000Z";
  return f;
}

// Setting ruleId is what makes a finding a rule match that travels ahead of the plain entries.
Finding ruleMatch(const std::string& module, const std::string& ruleId) {
  Finding f = plainFinding(module, "match of " + ruleId);
  f.severity = "high";
  f.ruleId = ruleId;
  f.title = "rule " + ruleId;
  return f;
}

class PhaseListTest : public ScanTest {
 protected:
  // Unlike runScan, the caller chooses the phases and the reserve, the part of the budget held
  // back from collection.
  net::ScanResult runPhases(Recorder& recorder, const std::vector<net::ScanPhase>& phases,
                            std::chrono::steady_clock::duration budget = 60s,
                            std::chrono::steady_clock::duration reserve = 10s) {
    return net::scanWith(client, session, recorder.callbacks(), phases, budget, reserve);
  }
  // Every uploaded finding object, batch after batch.
  std::vector<json::Value> uploaded() {
    std::vector<json::Value> out;
    for (const json::Value& batch : requestsTo(kFindingsPath)) {
      const auto body = json::parse(batch.find("body")->text);
      EXPECT_TRUE(body.has_value());
      if (!body) continue;
      for (const json::Value& f : body->find("findings")->items) out.push_back(f);
    }
    return out;
  }
  // The recorder's callbacks, memory given back at the report of `fraction`
  // (the one after a phase that ran out of memory, once its failure was
  // recorded): `failed` gets the allocations that failed until then.
  net::ScanCallbacks memoryBackAt(Recorder& recorder, double fraction, int& failed) {
    net::ScanCallbacks callbacks = recorder.callbacks();
    // progress is copied before it is replaced, so the wrapper calls the recorder's callback and
    // not itself.
    const auto progress = callbacks.progress;
    callbacks.progress = [progress, fraction, &failed](double f, net::Stage s) {
      if (failed < 0 && f == fraction) failed = failing_allocations::failures();
      failing_allocations::arm(false);
      progress(f, s);
    };
    return callbacks;
  }
  // When the number of completions is not one, a readable string is returned instead of failing,
  // so EXPECT_EQ shows what went wrong.
  std::string notes() {
    const std::vector<json::Value> completion = requestsTo(kCompletePath);
    if (completion.size() != 1) return "completions: " + std::to_string(completion.size());
    const auto body = json::parse(completion[0].find("body")->text);
    return body ? json::dump(*body->find("incompletePhases")) : "unreadable";
  }
};

// Each phase fails in its own way: a std exception, bad_alloc, a thrown int, and a normal return
// that leaves a note.
TEST_F(PhaseListTest, ExceptionOutOfAPhaseIsOneIncompletePhaseAndTheScanGoesOn) {
  const std::vector<net::ScanPhase> phases = {
      testPhase(0.15, "first", [](net::PhaseContext& c) {
        c.findings.push_back(plainFinding("first", "found before the throw"));
        c.notes.push_back("first partial");
        throw std::runtime_error("broken reader");
      }, true),
      testPhase(0.2, "second", [](net::PhaseContext& c) {
        c.findings.push_back(plainFinding("second", "dropped to free memory"));
        c.findings.push_back(ruleMatch("second", "r-2"));
        c.findings.push_back(plainFinding("second", "dropped as well"));
        throw std::bad_alloc();
      }),
      testPhase(0.25, "third", [](net::PhaseContext&) { throw 42; }),
      testPhase(0.3, "fourth", [](net::PhaseContext& c) {
        c.findings.push_back(plainFinding("fourth", "fourth ran"));
        c.notes.push_back("fourth cut short");
      }),
  };
  Recorder recorder;
  // None of these failures stops the scan; every phase still runs and the result is complete.
  ASSERT_EQ(runPhases(recorder, phases), net::ScanResult::complete);

  // What a phase appended before it threw is kept, its error finding follows;
  // out of memory, only its rule matches are kept.
  std::vector<std::string> sent;
  for (const json::Value& f : uploaded()) {
    const json::Value* error = f.find("error");
    sent.push_back(f.find("module")->text + "|" + f.find("severity")->text + "|" + f.find("detail")->text + "|" +
                   (error ? error->text : "-"));
  }
  // The error finding's detail and its error field both hold this prefix plus the reason. A thrown
  // int becomes "unknown exception" and bad_alloc becomes "out of memory".
  const std::string prefix = "phase stopped by an unexpected error: ";
  // The r-2 match of the out-of-memory phase leads the list; the second phase's plain entries are
  // gone, and each error finding sits where that phase's entries would be.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "second|high|match of r-2|-",
                      "first|clean|found before the throw|-",
                      "first|review|" + prefix + "broken reader|" + prefix + "broken reader",
                      "second|review|" + prefix + "out of memory|" + prefix + "out of memory",
                      "third|review|" + prefix + "unknown exception|" + prefix + "unknown exception",
                      "fourth|clean|fourth ran|-",
                  }));
  // A failed phase gives its one note in place of the notes it had made.
  EXPECT_EQ(notes(), R"(["first phase","second phase","third phase","fourth cut short"])");
  // Failed phases still report their fractions, in phase order, before 0.45.
  expectFractions(recorder.fractions(), {0.05, 0.15, 0.2, 0.25, 0.3, 0.45, 0.95, 0.97, 1.0});
}

// Rule matches are moved ahead of the plain entries before batching, so a server that refuses the
// second batch still has every match.
TEST_F(PhaseListTest, RuleMatchesTravelFirstAndSurviveAFindingsLimit) {
  test_api::script(client, "/v1/rules",
                   R"([{"status":200,"rules":"valid","ruleList":[{"id":"p-cheat","type":"process_name",)"
                   R"("severity":"high","title":"cheat","params":{"pattern":"cheat.exe"}}]}])");
  test_api::script(client, kFindingsPath,
                   R"([{"status":200,"body":"{}"},{"status":413,"body":"{\"error\":{\"code\":\"findings_limit\"}}"}])");
  const std::vector<net::ScanPhase> phases = {
      testPhase(0.15, "processes", [](net::PhaseContext& c) {
        Finding process = plainFinding("processes", "cheat.exe pid 7");
        process.matchKey = "cheat.exe";
        c.findings.push_back(process);
      }, true),
      testPhase(0.35, "flood", [](net::PhaseContext& c) {
        // 600 plain entries with r-mid after entry 300 and r-last at the end; with the process
        // entry and the p-cheat match made from its matchKey, that gives 604 findings, so 500 go
        // in the first batch and 104 in the second.
        for (int i = 0; i < 600; ++i) {
          c.findings.push_back(plainFinding("flood", "entry " + std::to_string(i)));
          if (i == 300) c.findings.push_back(ruleMatch("flood", "r-mid"));
        }
        c.findings.push_back(ruleMatch("flood", "r-last"));
      }),
  };
  Recorder recorder;
  // The second batch gets 413 findings_limit, so the result is completeUnsent.
  ASSERT_EQ(runPhases(recorder, phases), net::ScanResult::completeUnsent);
  EXPECT_EQ(requestsTo(kFindingsPath).size(), 2u);
  // Both batches were sent, only the first accepted: it holds every match,
  // then the rest in the order found.
  const std::vector<json::Value> sent = uploaded();
  ASSERT_EQ(sent.size(), 604u);
  std::vector<std::string> head;
  for (size_t i = 0; i < 5; ++i) {
    const json::Value* rule = sent[i].find("ruleId");
    head.push_back((rule ? rule->text : "") + "|" + sent[i].find("detail")->text);
  }
  // r-mid and r-last were found during the phases; the p-cheat match is made by rule application
  // after collection, so it follows them although its process entry was found first.
  EXPECT_EQ(head, (std::vector<std::string>{"r-mid|match of r-mid", "r-last|match of r-last",
                                            "p-cheat|cheat.exe pid 7", "|cheat.exe pid 7", "|entry 0"}));
  for (size_t i = 3; i < sent.size(); ++i) EXPECT_EQ(sent[i].find("ruleId"), nullptr) << i;
  // Index 4 holds entry 0, so index 503 holds entry 499: the plain entries stay contiguous once
  // r-mid is moved out of them.
  EXPECT_EQ(sent[503].find("detail")->text, "entry 499");
  // A findings_limit refusal is not counted as a failed upload, so no note is added.
  EXPECT_EQ(notes(), "[]");
}

// A player floods the Recent folder to bury a flagged shortcut: the plain
// entries stop at the cap with a note, the flagged ones are still matched
// and their matches travel first.
TEST_F(PhaseListTest, RecentFilesFloodIsCappedButItsRuleMatchesAreSent) {
  PWSTR located = nullptr;
  // The real Recent folder of the current user, so the recent_files phase reads it as it would in
  // a scan.
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Recent, 0, nullptr, &located)));
  const std::wstring folder = located;
  CoTaskMemFree(located);
  // Listings come sorted by name: the flagged names sort after the plain ones.
  const std::wstring prefix = L"dravik-scanflood-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  struct Created {
    std::vector<std::wstring> paths;
    // The destructor deletes only what was created, even when an ASSERT below returns early.
    ~Created() {
      for (const std::wstring& path : paths) DeleteFileW(path.c_str());
    }
  } flood;
  std::vector<std::wstring>& created = flood.paths;
  const auto create = [&created](const std::wstring& path) {
    // CREATE_NEW fails if the name already exists, so only files this test made are recorded and
    // later deleted.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    CloseHandle(file);
    created.push_back(path);
  };
  // 200 more plain files than recentFilesCap, named to sort before the three flagged .lnk files.
  for (std::size_t i = 0; i < recentFilesCap + 200; ++i) create(folder + L"\\" + prefix + L"plain-" + std::to_wstring(i));
  for (int i = 0; i < 3; ++i) create(folder + L"\\" + prefix + L"x-flagged-" + std::to_wstring(i) + L".lnk");
  // A file that could not be created makes the test stop here instead of checking a smaller flood.
  ASSERT_EQ(created.size(), recentFilesCap + 203);

  test_api::script(client, "/v1/rules",
                   R"([{"status":200,"rules":"valid","ruleList":[{"id":"f-flagged","type":"filename_term",)"
                   R"("severity":"high","title":"flagged","params":{"pattern":")" +
                       toUtf8(prefix) + R"(x-flagged-*.lnk"}}]}])");
  // The recorded requests must stay readable: the server takes one batch.
  test_api::script(client, kFindingsPath,
                   R"([{"status":200,"body":"{}"},{"status":413,"body":"{\"error\":{\"code\":\"findings_limit\"}}"}])");
  // Only the real recent_files phase runs, so the cap and the rule matching are the production
  // code's own.
  std::vector<net::ScanPhase> phases;
  for (const net::ScanPhase& phase : net::scanPhases()) {
    if (phase.module == "recent_files") phases.push_back(phase);
  }
  ASSERT_EQ(phases.size(), 1u);
  Recorder recorder;
  // The 413 on the second batch makes the result completeUnsent but leaves the first batch's
  // matches delivered.
  ASSERT_EQ(runPhases(recorder, phases), net::ScanResult::completeUnsent);

  // Two batches went out, the first accepted: the matches lead it.
  EXPECT_EQ(requestsTo(kFindingsPath).size(), 2u);
  const std::vector<json::Value> sent = uploaded();
  ASSERT_GT(sent.size(), 3u);
  // The first three findings are the filename_term matches, in the order the flagged files were
  // listed; everything after them is a plain recent_files entry.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const bool match = i < 3;
    EXPECT_EQ(sent[i].find("module")->text, match ? "filename_term" : "recent_files") << i;
    if (match) {
      EXPECT_EQ(sent[i].find("detail")->text.rfind(toUtf8(prefix) + "x-flagged-" + std::to_string(i) + ".lnk ", 0), 0u);
    }
  }
  // The phase's cap note is the only incomplete entry; the findings limit adds no "upload" note.
  EXPECT_EQ(notes(), R"(["recent files capped"])");
}

// A rule match with a chosen severity, used to check how severities are ranked.
Finding ruleMatchOf(const std::string& ruleId, const std::string& severity) {
  Finding f = ruleMatch("m", ruleId);
  f.severity = severity;
  return f;
}

TEST(PutRuleMatchesFirst, SendsMatchesBySeverityThenTheRestEachInTheOrderFound) {
  // Decoys planted for low-severity rules come before the one high match in
  // the scan's order; a server's findings limit must not drop it.
  std::vector<Finding> findings = {plainFinding("m", "a"),       ruleMatchOf("low-1", "low"),
                                   ruleMatchOf("odd", "review"), ruleMatchOf("low-2", "low"),
                                   plainFinding("m", "b"),       ruleMatchOf("med", "medium"),
                                   ruleMatchOf("high", "high"),  ruleMatchOf("upper", "HIGH"),
                                   plainFinding("m", "c")};
  // orderOf gives pointers to the findings, so reordering never moves or copies a Finding.
  net::FindingOrder ordered = net::orderOf(findings);
  net::putRuleMatchesFirst(ordered);
  std::vector<std::string> order;
  for (const Finding* f : ordered) order.push_back(f->ruleId.empty() ? f->detail : f->ruleId);
  // Severities are compared byte for byte: "HIGH" is not "high".
  EXPECT_EQ(order, (std::vector<std::string>{"high", "med", "low-1", "low-2", "odd", "upper", "a", "b", "c"}));
}

// Each remaining phase may run until now plus an equal part of the time left: for example, at 100
// s with 110 s left and two phases, 100 + 110 / 2 = 155 s.
TEST(PhaseShareEnd, EachPhaseGetsAnEqualPartOfWhatIsLeft) {
  const std::chrono::steady_clock::time_point t0{};
  const auto end = t0 + 210s;
  struct Case {
    std::chrono::steady_clock::duration now;
    std::size_t left;
    std::chrono::steady_clock::duration expected;
  };
  using Duration = std::chrono::steady_clock::duration;
  const Case cases[] = {
      {0s, 9, Duration(210s) / 9},       // the first of nine phases
      {1s, 8, 1s + Duration(209s) / 8},  // time the first left unused goes to the rest
      {100s, 2, 155s},             // half of the 110 s left
      {100s, 1, 210s},             // the last phase gets all that is left
      {100s, 0, 210s},
      {210s, 3, 210s},             // nothing left: its share is already over
      {230s, 3, 210s},             // past the end: never later than it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::phaseShareEnd(t0 + c.now, end, c.left), t0 + c.expected)
        << std::chrono::duration<double>(c.now).count() << " s, " << c.left << " left";
  }
}

// A 4 s budget with a 3 s reserve leaves 1 s of collection; with two phases the first one's share
// ends at about 0.5 s.
TEST_F(PhaseListTest, CollectionStopsBeforeTheDeadlineSoTheUploadStillSends) {
  bool secondRan = false;
  double stopSeenAfter = -1;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<net::ScanPhase> phases = {
      testPhase(0.15, "first", [&](net::PhaseContext& c) {
        c.findings.push_back(ruleMatch("first", "r-1"));
        // A phase that works until it is told to stop, then notes it; then
        // one step that does not poll runs past the collection time.
        while (!c.stop() && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
        stopSeenAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        c.findings.push_back(plainFinding("first", "found until the stop"));
        c.notes.push_back("first cut short");
        // This step does not poll and runs to about 1.1 s, past the collection's end, so the
        // second phase is never started.
        std::this_thread::sleep_for(600ms);
      }),
      testPhase(0.2, "second", [&](net::PhaseContext&) { secondRan = true; }),
  };
  Recorder recorder;
  ASSERT_EQ(runPhases(recorder, phases, 4s, 3s), net::ScanResult::complete);
  // Its share: half of the one second of collection time.
  EXPECT_GE(stopSeenAfter, 0.45);
  EXPECT_LT(stopSeenAfter, 0.9);
  EXPECT_FALSE(secondRan);
  // Everything found is sent: the deadline of the upload has not passed.
  const std::vector<json::Value> sent = uploaded();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].find("detail")->text, "found until the stop");
  // The phase that never started is listed too.
  EXPECT_EQ(notes(), R"(["first cut short","second phase"])");
}

// A 5 s budget with a 1 s reserve leaves 4 s for four phases. The first phase's share ends at 4 /
// 4 = 1 s, the second's at 1 + 3 / 3 = 2 s, and the quick phase's unused time passes to the last.
TEST_F(PhaseListTest, AFloodedPhaseStopsAtItsShareAndTheLaterPhasesStillRun) {
  // Each flooded phase works until its stop predicate says its share is
  // spent; a quick phase leaves its time to the ones after it.
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> stoppedAt;
  const auto flood = [&](const std::string& name) {
    return [&, name](net::PhaseContext& c) {
      while (!c.stop() && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
      stoppedAt.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      c.notes.push_back(name + " cut short");
    };
  };
  bool lastRan = false;
  const std::vector<net::ScanPhase> phases = {
      testPhase(0.15, "one", flood("one")),
      testPhase(0.2, "two", flood("two")),
      testPhase(0.25, "quick", [](net::PhaseContext& c) { c.findings.push_back(plainFinding("quick", "x")); }),
      testPhase(0.3, "last", [&](net::PhaseContext& c) {
        // The last phase has about 2 s left, so its stop must not yet be true.
        EXPECT_FALSE(c.stop());
        lastRan = true;
      }),
  };
  Recorder recorder;
  // Four seconds of collection: the first phase gets a quarter, the second a
  // third of the three left, the quick one leaves its share to the last.
  ASSERT_EQ(runPhases(recorder, phases, 5s, 1s), net::ScanResult::complete);
  ASSERT_EQ(stoppedAt.size(), 2u);
  EXPECT_NEAR(stoppedAt[0], 1.0, 0.25);
  EXPECT_NEAR(stoppedAt[1], 2.0, 0.3);
  EXPECT_TRUE(lastRan);
  // Phases that finished without notes add nothing to incompletePhases.
  EXPECT_EQ(notes(), R"(["one cut short","two cut short"])");
}

TEST_F(PhaseListTest, APhaseOutOfMemoryIsRecordedWithoutAllocating) {
  // The phase exhausted memory and nothing can be allocated while its
  // failure is recorded: its rule match and the error finding still travel,
  // and the scan completes.
  const std::vector<net::ScanPhase> phases = {
      testPhase(0.15, "before", [](net::PhaseContext& c) { c.findings.push_back(plainFinding("before", "kept")); }),
      testPhase(0.2, "exhausted", [](net::PhaseContext& c) {
        c.findings.push_back(plainFinding("exhausted", "dropped"));
        c.findings.push_back(ruleMatch("exhausted", "r-1"));
        // From here on every allocation fails until the next progress report disarms them in
        // memoryBackAt.
        failing_allocations::arm(true);
        throw std::bad_alloc();
      }),
      testPhase(0.25, "after", [](net::PhaseContext& c) { c.findings.push_back(plainFinding("after", "ran")); }),
  };
  Recorder recorder;
  int failedWhileRecording = -1;
  // failedWhileRecording is taken at 0.25, the report of the next phase, after the failure of the
  // exhausted phase has been recorded.
  ASSERT_EQ(net::scanWith(client, session, memoryBackAt(recorder, 0.25, failedWhileRecording), phases, 60s, 10s),
            net::ScanResult::complete);
  // Zero failed allocations means recording the out-of-memory failure never asked for memory.
  EXPECT_EQ(failedWhileRecording, 0);
  std::vector<std::string> sent;
  for (const json::Value& f : uploaded()) sent.push_back(f.find("module")->text + "|" + f.find("detail")->text);
  // The exhausted phase's rule match travels first and its error finding keeps its place; its
  // plain "dropped" entry is gone.
  EXPECT_EQ(sent, (std::vector<std::string>{"exhausted|match of r-1", "before|kept",
                                            "exhausted|phase stopped by an unexpected error: out of memory",
                                            "after|ran"}));
  EXPECT_EQ(notes(), R"(["exhausted phase"])");
}

// The Minecraft-files phase puts a mod's hash match in the scan's list the
// moment it is made: when the phase fails at its very last step, on an error
// or out of memory, the match is still uploaded beside the phase's error.
TEST_F(PhaseListTest, AMinecraftPhaseThatFailsAtItsLastStepStillSendsItsMatch) {
  // The game folder holds one mod whose content the sha256 rule below matches, a resource pack and
  // a launcher profiles file with two profiles.
  const std::wstring root = test_files::makeTempDir(L"dravik-scan-game");
  for (const wchar_t* folder : {L"\\mods", L"\\resourcepacks"}) CreateDirectoryW((root + folder).c_str(), nullptr);
  test_files::writeFile(root + L"\\mods\\cheat.jar", "abc");
  test_files::writeFile(root + L"\\resourcepacks\\p.zip", "zip");
  test_files::writeFile(root + L"\\launcher_profiles.json", R"({"profiles":{"a":{},"b":{}}})");
  const char* const rules =
      R"([{"status":200,"rules":"valid","ruleList":[{"id":"m1","type":"sha256","severity":"high","title":"cheat mod",)"
      R"("params":{"pattern":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}]}])";
  // A detector that finds no launchers keeps the phase to the temporary folder.
  const LauncherDetector noLaunchers = [](const StopPredicate&, SteadyTime, std::function<SteadyTime()>) {
    return LauncherDetection{};
  };
  // How many times the phase asks its stop when nothing stops it.
  int lastAsk = 0;
  {
    rules::RuleSet ruleSet;
    ruleSet.rules = {rules::Rule{"m1", "sha256", "high", "cheat mod",
                                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}};
    const std::vector<HashRule> hashRules = hashRulesOf(ruleSet);
    std::vector<Finding> findings;
    HashMatchContext context{hashRules, findings};
    PhaseResult result;
    // ++lastAsk < 0 is never true, so this run counts polls without stopping.
    readMinecraftSources({root}, noLaunchers, context, result, [&lastAsk] { return ++lastAsk < 0; });
  }
  for (const bool outOfMemory : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(test_api::reset(client));
    test_api::script(client, "/v1/rules", rules);
    const std::vector<net::ScanPhase> phases = {
        testPhase(0.35, "minecraft_files", [&](net::PhaseContext& c) {
          const std::vector<HashRule> hashRules = hashRulesOf(c.ruleSet);
          HashMatchContext context{hashRules, c.findings};
          PhaseResult result;
          int asked = 0;
          const StopPredicate failing = [&] {
            // The poll count is incremented before both comparisons, so exactly the last poll
            // throws: bad_alloc in the out-of-memory round, runtime_error otherwise. Every other
            // poll defers to the phase's own stop.
            if (++asked == lastAsk && outOfMemory) throw std::bad_alloc();
            if (asked == lastAsk) throw std::runtime_error("reader broke");
            return c.stop();
          };
          readMinecraftSources({root}, noLaunchers, context, result, failing, c.shareEnd);
        }),
    };
    Recorder recorder;
    ASSERT_EQ(runPhases(recorder, phases), net::ScanResult::complete);
    std::vector<std::string> sent;
    for (const json::Value& f : uploaded()) {
      const json::Value* rule = f.find("ruleId");
      if (rule != nullptr) sent.push_back(rule->text + "|" + f.find("evidence")->find("name")->text);
      if (f.find("error") != nullptr) sent.push_back(f.find("error")->text);
    }
    const std::string error = std::string("phase stopped by an unexpected error: ") +
                              (outOfMemory ? "out of memory" : "reader broke");
    // The match made before the throw is uploaded beside the error finding, in both rounds.
    EXPECT_EQ(sent, (std::vector<std::string>{"m1|cheat.jar", error})) << outOfMemory;
    // The failed phase lists only its default note.
    EXPECT_EQ(notes(), R"(["minecraft_files phase"])") << outOfMemory;
  }
  test_files::removeTree(root);
}

// A 1 s budget with a 500 ms reserve; the phase sleeps 1.3 s, past the whole budget.
TEST_F(PhaseListTest, CollectionPastTheDeadlineStillSendsTheFirstBatchThenNotesTheUpload) {
  // A phase that overruns the whole budget (a step that never polls): what
  // it found still goes out, rule matches first, in one batch.
  const std::vector<net::ScanPhase> phases = {
      testPhase(0.15, "overrun", [](net::PhaseContext& c) {
        for (int i = 0; i < 600; ++i) c.findings.push_back(plainFinding("overrun", "entry " + std::to_string(i)));
        c.findings.push_back(ruleMatch("overrun", "r-1"));
        std::this_thread::sleep_for(1300ms);
      }),
  };
  // It may take its grace to be answered.
  test_api::script(client, kFindingsPath, R"([{"delay":2,"status":200,"body":"{}"}])");
  Recorder recorder;
  ASSERT_EQ(runPhases(recorder, phases, 1s, 500ms), net::ScanResult::completeUnsent);
  const std::vector<json::Value> batches = requestsTo(kFindingsPath);
  ASSERT_EQ(batches.size(), 1u);
  const std::vector<json::Value> sent = uploaded();
  // 601 findings were found; only the first batch of 500 went out, led by r-1, and the upload then
  // stopped with an "upload" note.
  ASSERT_EQ(sent.size(), 500u);
  EXPECT_EQ(sent[0].find("ruleId")->text, "r-1");
  EXPECT_EQ(notes(), R"(["upload"])");
}

// The first two phases' entries are matched by rule application only after
// the collection: when one of them runs out of memory, the entries a name
// rule matches stay (without allocating) and are still reported.
TEST_F(PhaseListTest, AnEarlyPhaseOutOfMemoryKeepsTheEntriesRuleApplicationWillReport) {
  test_api::script(client, "/v1/rules",
                   R"([{"status":200,"rules":"valid","ruleList":[{"id":"p-cheat","type":"process_name",)"
                   R"("severity":"high","title":"cheat","params":{"pattern":"cheat*.exe"}}]}])");
  // processes is an early phase: its entries are matched against name rules only after collection.
  const std::vector<net::ScanPhase> phases = {
      testPhase(0.15, "processes", [](net::PhaseContext& c) {
        Finding plain = plainFinding("processes", "notepad.exe pid 1");
        plain.matchKey = "notepad.exe";
        c.findings.push_back(plain);
        Finding flagged = plainFinding("processes", "cheat-client.exe pid 2");
        flagged.matchKey = "cheat-client.exe";
        c.findings.push_back(flagged);
        // Allocations fail from here until the next report, at 0.2.
        failing_allocations::arm(true);
        throw std::bad_alloc();
      }, true),
      testPhase(0.2, "after", [](net::PhaseContext& c) { c.findings.push_back(plainFinding("after", "ran")); }),
  };
  Recorder recorder;
  int failedWhileRecording = -1;
  ASSERT_EQ(net::scanWith(client, session, memoryBackAt(recorder, 0.2, failedWhileRecording), phases, 60s, 10s),
            net::ScanResult::complete);
  EXPECT_EQ(failedWhileRecording, 0);
  std::vector<std::string> sent;
  for (const json::Value& f : uploaded()) sent.push_back(f.find("module")->text + "|" + f.find("detail")->text);
  // The notepad entry is dropped; the cheat-client entry survives because the name rule matches
  // it, and rule application then adds its process_name match ahead of it.
  EXPECT_EQ(sent, (std::vector<std::string>{"process_name|cheat-client.exe pid 2", "processes|cheat-client.exe pid 2",
                                            "processes|phase stopped by an unexpected error: out of memory",
                                            "after|ran"}));
  EXPECT_EQ(notes(), R"(["processes phase"])");
}

// Rule application reports at most 100 entries of each name rule, as every
// other matcher does, and says so to staff.
TEST_F(PhaseListTest, NameRulesReportAHundredEntriesEachAndSaySoWhenCapped) {
  // f-any matches every .lnk key, f-rare only rare.lnk, p-one the one process.
  test_api::script(client, "/v1/rules",
                   R"([{"status":200,"rules":"valid","ruleList":[)"
                   R"({"id":"f-any","type":"filename_term","severity":"low","title":"any","params":{"pattern":"*.lnk"}},)"
                   R"({"id":"f-rare","type":"filename_term","severity":"high","title":"rare","params":{"pattern":"rare*"}},)"
                   R"({"id":"p-one","type":"process_name","severity":"high","title":"one","params":{"pattern":"one.exe"}}]}])");
  const std::vector<net::ScanPhase> phases = {
      testPhase(0.15, "processes", [](net::PhaseContext& c) {
        Finding process = plainFinding("processes", "one.exe pid 1");
        process.matchKey = "one.exe";
        c.findings.push_back(process);
      }, true),
      testPhase(0.3, "recent_files", [](net::PhaseContext& c) {
        // 250 decoys come before rare.lnk, so f-any alone would have more than 100 matches to
        // report.
        for (int i = 0; i < 250; ++i) {
          Finding recent = plainFinding("recent_files", "decoy " + std::to_string(i));
          recent.matchKey = "decoy" + std::to_string(i) + ".lnk";
          c.findings.push_back(recent);
        }
        Finding rare = plainFinding("recent_files", "rare after the flood");
        rare.matchKey = "rare.lnk";
        c.findings.push_back(rare);
      }, true),
  };
  Recorder recorder;
  ASSERT_EQ(runPhases(recorder, phases), net::ScanResult::complete);
  std::map<std::string, int> perRule;
  for (const json::Value& f : uploaded()) {
    if (const json::Value* rule = f.find("ruleId")) ++perRule[rule->text];
  }
  // f-any stops at 100 while f-rare, found after the flood, still gets its one match.
  EXPECT_EQ(perRule, (std::map<std::string, int>{{"f-any", 100}, {"f-rare", 1}, {"p-one", 1}}));
  // The cap note comes from rule application, and only f-any reached the cap.
  EXPECT_EQ(notes(), R"(["recent files matches capped"])");
}

TEST_F(PhaseListTest, NoRequestRunsPastTheDeadlineButTheFirstOfEachHasItsGrace) {
  // A server that holds the second batch for longer than the budget has
  // left: the batch is given up when the upload's time ends (a third of the
  // reserve before the deadline), and the completion still goes out and is
  // answered before the deadline.
  const std::vector<net::ScanPhase> phases = {
      testPhase(0.15, "one", [](net::PhaseContext& c) {
        c.findings.push_back(ruleMatch("one", "r-1"));
        for (int i = 0; i < 500; ++i) c.findings.push_back(plainFinding("one", "entry " + std::to_string(i)));
      }),
  };
  // The first batch of 500 is accepted at once; the second is held for 8 s, far longer than the 3
  // s budget.
  test_api::script(client, kFindingsPath, R"([{"status":200,"body":"{}"},{"delay":8,"status":200,"body":"{}"}])");
  Recorder held;
  auto start = std::chrono::steady_clock::now();
  // The upload ends a third of the 1 s reserve before the deadline, at about 2.67 s, which is why
  // the run must take between 2.6 s and 3.0 s.
  EXPECT_EQ(runPhases(held, phases, 3s, 1s), net::ScanResult::completeUnsent);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 2.6);
  EXPECT_LT(seconds, 3.0) << "the batch was not given up at the upload's end";
  EXPECT_EQ(requestsTo(kFindingsPath).size(), 2u);
  EXPECT_EQ(notes(), R"(["upload"])");

  // The deadline passed during the collection: the one completion attempt
  // still waits for a slow answer, up to its grace.
  test_api::reset(client);
  // The completion answer is delayed 2 s while the 1 s deadline has already passed.
  test_api::script(client, kCompletePath, R"([{"delay":2,"status":200,"body":"{}"}])");
  const std::vector<net::ScanPhase> slow = {
      testPhase(0.15, "slow", [](net::PhaseContext&) { std::this_thread::sleep_for(1500ms); }),
  };
  Recorder late;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(runPhases(late, slow, 1s, 500ms), net::ScanResult::complete);
  // The one completion attempt is bounded by the deadline plus requestGrace, and its success still
  // reports 1.0.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + net::requestGrace);
  EXPECT_EQ(late.fractions().back(), 1.0);
}

TEST_F(PhaseListTest, ACancelDuringAPhaseStopsItAtItsNextPoll) {
  // Ctrl+C in the interface while a long phase runs: the program waits for
  // the scan thread, so the phase has to stop at its next step, not at the
  // end of the collection time.
  std::atomic<bool> cancel{false};
  bool laterRan = false;
  const std::vector<net::ScanPhase> phases = {
      testPhase(0.15, "long", [](net::PhaseContext& c) {
        c.findings.push_back(ruleMatch("long", "r-1"));
        const auto start = std::chrono::steady_clock::now();
        while (!c.stop() && std::chrono::steady_clock::now() - start < 20s) std::this_thread::sleep_for(10ms);
        c.notes.push_back("long cut short");
      }),
      testPhase(0.2, "later", [&](net::PhaseContext&) { laterRan = true; }),
  };
  Recorder recorder;
  recorder.cancelWhen = [&cancel] { return cancel.load(); };
  std::thread ctrlC([&cancel] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const net::ScanResult result = runPhases(recorder, phases, 60s, 10s);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before any check, so the thread never outlives the captured flag.
  ctrlC.join();
  EXPECT_EQ(result, net::ScanResult::cancelled);
  EXPECT_LT(std::chrono::duration<double>(took).count(), 3.0);
  EXPECT_FALSE(laterRan);
  // A cancelled scan sends neither the findings nor the completion.
  EXPECT_TRUE(requestsTo(kFindingsPath).empty());
  EXPECT_TRUE(requestsTo(kCompletePath).empty());

  // A cancel that the callback answers only once, to the phase's stop poll,
  // still ends the scan: the phase stopped for it.
  test_api::reset(client);
  bool inPhase = false;
  bool answered = false;
  Recorder once;
  // Answers true once only, and only while the quick phase is polling, so a cancel seen through a
  // phase's stop must be remembered by the scan.
  once.cancelWhen = [&] {
    if (!inPhase || answered) return false;
    answered = true;
    return true;
  };
  const std::vector<net::ScanPhase> quick = {
      testPhase(0.15, "quick", [&](net::PhaseContext& c) {
        inPhase = true;
        EXPECT_TRUE(c.stop());
        inPhase = false;
      }),
  };
  EXPECT_EQ(runPhases(once, quick), net::ScanResult::cancelled);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(requestsTo(kCompletePath).empty());
}

TEST_F(PhaseListTest, UnexpectedErrorsOutsidePhasesEndAsFailed) {
  const std::vector<net::ScanPhase> phases = {
      testPhase(0.15, "one", [](net::PhaseContext& c) { c.findings.push_back(plainFinding("one", "x")); }),
  };
  struct Case {
    const char* name;
    const char* batchAnswer;
    std::function<void(net::ScanCallbacks&)> sabotage;
    size_t completions;
  };
  // Each case makes a callback throw outside any phase: progress at 0.97 just before the
  // completion, sleep after a 503 on the batch, and the very first poll.
  const Case cases[] = {
      {"progress before the completion", nullptr,
       [](net::ScanCallbacks& c) {
         auto progress = c.progress;
         c.progress = [progress](double f, net::Stage s) {
           if (f == 0.97) throw std::bad_alloc();
           progress(f, s);
         };
       },
       0},
      {"retry wait", R"([{"status":503,"body":""}])",
       [](net::ScanCallbacks& c) { c.sleep = [](int) { throw std::runtime_error("no timer"); }; }, 0},
      {"poll", nullptr,
       [](net::ScanCallbacks& c) { c.cancelled = []() -> bool { throw 7; }; },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_api::reset(client);
    if (c.batchAnswer) test_api::script(client, kFindingsPath, c.batchAnswer);
    Recorder recorder;
    net::ScanCallbacks callbacks = recorder.callbacks();
    c.sabotage(callbacks);
    net::ScanResult result = net::ScanResult::complete;
    // No exception may escape scanWith; each case ends as failed without sending a completion.
    EXPECT_NO_THROW(result = net::scanWith(client, session, callbacks, phases, 60s, 10s));
    EXPECT_EQ(result, net::ScanResult::failed);
    EXPECT_EQ(requestsTo(kCompletePath).size(), c.completions);
  }
}

TEST(ScanPhases, FixedOrderWithTheirProgressAndNotes) {
  std::vector<std::string> listed;
  for (const net::ScanPhase& phase : net::scanPhases()) {
    // std::to_string prints six decimals, so the first five characters are, for example, "0.395"
    // or "0.150".
    listed.push_back(std::to_string(phase.fraction).substr(0, 5) + " " + phase.module + " / " + phase.note +
                     (phase.early ? " (early)" : ""));
    // Every phase must have a run function.
    EXPECT_TRUE(static_cast<bool>(phase.run)) << phase.module;
  }
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "0.150 processes / processes (early)",
                        "0.300 recent_files / recent files (early)",
                        "0.350 minecraft_files / minecraft files",
                        "0.360 java_processes / java processes",
                        "0.370 execution_history / execution history",
                        "0.380 recycle_bin / recycle bin",
                        "0.390 temp_files / temp files",
                        "0.395 usb_history / usb history",
                        "0.400 system_files / system files",
                    }));
}

TEST(ScanPhases, EarlyPhasesStopWhenAskedAndNoteIt) {
  rules::RuleSet ruleSet;
  // Wildcard rules make every process and every file relevant, so an early phase cannot skip
  // entries for lack of a matching rule.
  ruleSet.rules = {rules::Rule{"p", "process_name", "high", "any process", "*"},
                   rules::Rule{"f", "filename_term", "high", "any file", "*"}};
  const std::vector<net::ScanPhase> phases = net::scanPhases();
  ASSERT_GE(phases.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(phases[i].module);
    int polls = 0;
    // false on the first poll, true from the second, counting each call.
    const StopPredicate stop = [&polls] { return polls++ >= 1; };  // true from the second entry on
    std::vector<Finding> findings;
    std::vector<std::string> notes;
    // No shareEnd is given, so the phase depends only on this stop predicate.
    net::PhaseContext context{ruleSet, findings, stop, notes};
    phases[i].run(context);
    // Each early phase polls once per entry and stops at the second poll, keeping at most the one
    // entry read before it and noting only its own note.
    EXPECT_EQ(polls, 2);
    EXPECT_LE(findings.size(), 1u);
    EXPECT_EQ(notes, std::vector<std::string>{phases[i].note});
  }
}

TEST_F(ScanTest, CancelBeforeCompletionSendsNoCompletion) {
  Recorder recorder;
  // The poll before the completion, which follows its 0.97 report.
  recorder.cancelWhen = [&recorder] { return recorder.reports.back().first == 0.97; };
  EXPECT_EQ(runScan(recorder), net::ScanResult::cancelled);
  // The real processes phase found entries, so one batch went out before the cancel.
  EXPECT_EQ(requestsTo(kFindingsPath).size(), 1u);
  EXPECT_TRUE(requestsTo(kCompletePath).empty());
}

TEST_F(ScanTest, CancelBetweenBatchesStopsBeforeCompletion) {
  test_api::script(client, kFindingsPath, R"([{"status":503,"body":""}])");
  Recorder recorder;
  // The 503 makes the scan sleep, and the poll after that sleep, just before the retry, cancels.
  recorder.cancelWhen = [&recorder] { return !recorder.sleeps.empty(); };  // the poll before the retry
  EXPECT_EQ(runScan(recorder), net::ScanResult::cancelled);
  EXPECT_EQ(requestsTo(kFindingsPath).size(), 1u);
  EXPECT_TRUE(requestsTo(kCompletePath).empty());
}

// The detail "p<i>" lets the upload tests check that findings keep their order across batches.
Finding smallFinding(int i) {
  Finding f;
  f.severity = "clean";
  f.module = "processes";
  f.detail = "p" + std::to_string(i);
  f.observedAt = "2026-01-01T00:00:00.000Z";
  return f;
}

std::vector<Finding> manyFindings(int n) {
  std::vector<Finding> findings;
  for (int i = 0; i < n; ++i) findings.push_back(smallFinding(i));
  return findings;
}

class UploadTest : public ScanTest {
 protected:
  net::ScanResult upload(Recorder& recorder, const std::vector<Finding>& findings,
                         std::chrono::steady_clock::duration budget = 60s) {
    // uploadFindings takes an absolute deadline, so the budget here is turned into now plus
    // budget.
    return net::uploadFindings(client, session, recorder.callbacks(), net::orderOf(findings),
                               std::chrono::steady_clock::now() + budget, notes);
  }
  // The upload appends its incomplete notes here; tests that run several cases clear it between
  // them.
  std::vector<std::string> notes;
};

TEST_F(UploadTest, ManyFindingsTravelInOrderedBatchesWithProgress) {
  Recorder recorder;
  // 1001 findings split into 500, 500 and 1.
  EXPECT_EQ(upload(recorder, manyFindings(1001)), net::ScanResult::complete);
  const std::vector<json::Value> batches = requestsTo(kFindingsPath);
  ASSERT_EQ(batches.size(), 3u);
  int next = 0;
  for (const json::Value& batch : batches) {
    const auto body = json::parse(batch.find("body")->text);
    ASSERT_TRUE(body.has_value());
    for (const json::Value& f : body->find("findings")->items) EXPECT_EQ(f.find("detail")->text, "p" + std::to_string(next++));
  }
  EXPECT_EQ(next, 1001);
  const std::vector<double> fractions = recorder.fractions();
  ASSERT_EQ(fractions.size(), 3u);
  // Progress runs from 0.5 to 0.95 by the share sent: after 500 of 1001 it is 0.5 + 0.45 × 500 /
  // 1001, about 0.7248.
  EXPECT_NEAR(fractions[0], 0.5 + 0.45 * 500 / 1001, 1e-12);
  EXPECT_NEAR(fractions[1], 0.5 + 0.45 * 1000 / 1001, 1e-12);
  EXPECT_DOUBLE_EQ(fractions[2], 0.95);
  EXPECT_TRUE(notes.empty());
}

TEST_F(UploadTest, RetryResendsTheBatchThatFailed) {
  // 700 findings: the first batch of 500 is accepted, the second of 200 gets a 502 and is sent
  // again unchanged after 2000 ms.
  test_api::script(client, kFindingsPath, R"([{"status":200,"body":"{}"},{"status":502,"body":""}])");
  Recorder recorder;
  EXPECT_EQ(upload(recorder, manyFindings(700)), net::ScanResult::complete);
  const std::vector<json::Value> batches = requestsTo(kFindingsPath);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_NE(batches[0].find("body")->text, batches[1].find("body")->text);
  EXPECT_EQ(batches[1].find("body")->text, batches[2].find("body")->text);
  EXPECT_EQ(recorder.sleeps, std::vector<int>{2000});
}

TEST_F(UploadTest, FindingsLimitDropsTheRestWithoutANote) {
  test_api::script(client, kFindingsPath,
                   R"([{"status":200,"body":"{}"},{"status":413,"body":"{\"error\":{\"code\":\"findings_limit\"}}"}])");
  Recorder recorder;
  // 1200 findings: the second batch gets 413, so the third is never sent and no note is added.
  EXPECT_EQ(upload(recorder, manyFindings(1200)), net::ScanResult::completeUnsent);
  EXPECT_EQ(requestsTo(kFindingsPath).size(), 2u);
  EXPECT_TRUE(notes.empty());
}

TEST_F(UploadTest, DeadlineEndsRetriesWithANote) {
  test_api::script(client, kFindingsPath, repeated(R"({"status":503,"body":""})", 200));
  Recorder recorder;
  recorder.realWait = 100ms;
  // Retries go on while a wait of 2 s still ends before the upload's end.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(upload(recorder, manyFindings(3), 3s), net::ScanResult::completeUnsent);
  // A 2 s wait started after about 1 s would pass the 3 s end, so retries stop well before 1.5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(notes, std::vector<std::string>{"upload"});
  // Every wait requested is the default 2000 ms; at 100 ms real time each, at least three retries
  // fit.
  EXPECT_GE(recorder.sleeps.size(), 3u);
  for (int ms : recorder.sleeps) EXPECT_EQ(ms, 2000);
}

TEST_F(UploadTest, AServerAskingToWaitIsWaitedForAndAskedAgain) {
  struct Case {
    const char* answer;
    int wait;  // milliseconds asked of the sleep
  };
  // Retry-After is read as whole seconds, on 503 as well as on 429. A value of 0 or one that does
  // not parse falls back to the default 2000 ms.
  const Case cases[] = {
      {R"({"status":429,"body":""})", 2000},
      {R"({"status":429,"headers":{"Retry-After":"5"},"body":""})", 5000},
      {R"({"status":408,"body":""})", 2000},
      {R"({"status":503,"headers":{"Retry-After":"3"},"body":""})", 3000},
      {R"({"status":429,"headers":{"Retry-After":"0"},"body":""})", 2000},  // never sooner than usual
      {R"({"status":429,"headers":{"Retry-After":"soon"},"body":""})", 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    test_api::reset(client);
    notes.clear();
    test_api::script(client, kFindingsPath, std::string("[") + c.answer + "]");
    Recorder recorder;
    EXPECT_EQ(upload(recorder, manyFindings(3)), net::ScanResult::complete);
    EXPECT_EQ(recorder.sleeps, std::vector<int>{c.wait});
    const std::vector<json::Value> batches = requestsTo(kFindingsPath);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].find("body")->text, batches[1].find("body")->text);
    EXPECT_TRUE(notes.empty());
  }

  // A wait that would pass the upload's end is not waited: what is left is
  // noted and the completion can follow at once.
  test_api::reset(client);
  // 120 s is past the 60 s deadline, so the scan does not wait: one request, completeUnsent and an
  // "upload" note.
  test_api::script(client, kFindingsPath, R"([{"status":429,"headers":{"Retry-After":"120"},"body":""}])");
  Recorder recorder;
  EXPECT_EQ(upload(recorder, manyFindings(3)), net::ScanResult::completeUnsent);
  EXPECT_TRUE(recorder.sleeps.empty());
  EXPECT_EQ(requestsTo(kFindingsPath).size(), 1u);
  EXPECT_EQ(notes, std::vector<std::string>{"upload"});
}

TEST_F(UploadTest, BatchAnsweredByItsStatusIsNotSentAgainWhateverItsBodyDoes) {
  // Every 2xx answer trickles its body at one byte a second.
  const std::string trickled = R"({"status":200,"trickle":1,"body":")" + std::string(200, 'x') + R"("})";
  test_api::script(client, kFindingsPath, repeated(trickled, 3));
  Recorder recorder;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(upload(recorder, manyFindings(1001)), net::ScanResult::complete);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  const std::vector<json::Value> batches = requestsTo(kFindingsPath);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_NE(batches[0].find("body")->text, batches[1].find("body")->text);
  EXPECT_TRUE(recorder.sleeps.empty());
  // No worker is left waiting on an abandoned request once the upload ends.
  EXPECT_EQ(client.abandonedAlive->load(), 0);
}

TEST_F(ScanTest, CompletionIsOpenedBesideTwoGivenUpRequests) {
  // Two requests given up on whose workers still wait for late answers: an
  // ordinary request is refused unsent, the completion still goes out.
  http::Client control(test_api::endpoint());
  test_api::script(control, "/held", R"([{"delay":3,"status":200},{"delay":3,"status":200}])");
  test_api::script(control, kCompletePath, R"([{"status":429,"headers":{"Retry-After":"1"},"body":""}])");
  for (int i = 0; i < 2; ++i) {
    const auto at = std::chrono::steady_clock::now() + 200ms;
    // Each post is cancelled after 200 ms while the server holds it for 3 s, so it is given up
    // with status 0 and its worker keeps waiting.
    client.cancelled = [at] { return std::chrono::steady_clock::now() >= at; };
    EXPECT_EQ(client.post(L"/held", "{}", "t").status, 0) << i;
  }
  client.cancelled = nullptr;
  ASSERT_EQ(client.abandonedAlive->load(), 2);
  // With two abandoned requests still alive, an ordinary post is refused without being sent:
  // /refused never appears in the paths below.
  EXPECT_EQ(client.post(L"/refused", "{}", "t").status, 0);

  Recorder recorder;
  const std::string body = R"({"rulesVersion":"v","incompletePhases":["upload"]})";
  EXPECT_EQ(net::completeSession(client, session, recorder.callbacks(), body, std::chrono::steady_clock::now() + 60s),
            net::ScanResult::complete);
  // The 429 asked for 1 s, but the wait is never shorter than the default 2000 ms.
  EXPECT_EQ(recorder.sleeps, std::vector<int>{2000});
  std::vector<std::string> paths;
  std::string sent;
  for (const json::Value& r : test_api::requests(control).items) {
    paths.push_back(r.find("path")->text);
    sent = r.find("body")->text;
  }
  // The two completion attempts reached the server beside the two held requests, and the last one
  // carried the given body.
  EXPECT_EQ(paths, (std::vector<std::string>{"/held", "/held", kCompletePath, kCompletePath}));
  EXPECT_EQ(sent, body);
}

TEST_F(ScanTest, CompletionWhoseBodyTricklesIsSentOnce) {
  test_api::script(client, kCompletePath, R"([{"status":200,"trickle":1,"body":"{\"status\":\"completed\"}"}])");
  Recorder recorder;
  const auto start = std::chrono::steady_clock::now();
  // completeSession reports only 1.0 itself; 0.97 belongs to the scan that calls it.
  EXPECT_EQ(net::completeSession(client, session, recorder.callbacks(), "{}", start + 60s), net::ScanResult::complete);
  // A trickled body would take many seconds, so the 2 s bound shows the status alone ends the
  // request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(requestsTo(kCompletePath).size(), 1u);
  EXPECT_EQ(recorder.fractions(), std::vector<double>{1.0});
}

TEST_F(UploadTest, EmptyListSendsNothing) {
  Recorder recorder;
  // An empty list makes no request and no progress report, not even 0.95.
  EXPECT_EQ(upload(recorder, {}), net::ScanResult::complete);
  EXPECT_TRUE(test_api::requests(client).items.empty());
  EXPECT_TRUE(recorder.reports.empty());
}

TEST(BuildBatch, TakesAtMost500Findings) {
  const std::vector<Finding> findings = manyFindings(1001);
  std::vector<size_t> counts;
  // Each batch is built from next onwards; the loop moves on by the count the batch took.
  for (size_t next = 0; next < findings.size();) {
    const net::FindingsBatch batch = net::buildBatch(net::orderOf(findings), next);
    ASSERT_TRUE(json::parse(batch.body).has_value());
    counts.push_back(batch.count);
    next += batch.count;
  }
  EXPECT_EQ(counts, (std::vector<size_t>{500, 500, 1}));
  const net::FindingsBatch first = net::buildBatch(net::orderOf(findings), 0);
  // The body opens with "findings" and the finding's fields in a fixed order, starting with
  // severity, module and detail.
  EXPECT_EQ(first.body.rfind("{\"findings\":[{\"severity\":\"clean\",\"module\":\"processes\",\"detail\":\"p0\"", 0), 0u);
  EXPECT_EQ(first.body.substr(first.body.size() - 3), "}]}");
}

TEST(BuildBatch, KeepsWithinTheByteBoundButSendsAHugeFindingAlone) {
  Finding huge = smallFinding(0);
  // A 4 MiB detail alone is larger than maxBatchBytes, yet it is sent by itself so the batches
  // still move forward.
  huge.detail.assign(4 * 1024 * 1024, 'x');
  std::vector<Finding> findings = {huge, smallFinding(1), smallFinding(2)};
  net::FindingsBatch batch = net::buildBatch(net::orderOf(findings), 0);
  EXPECT_EQ(batch.count, 1u);
  EXPECT_GT(batch.body.size(), net::maxBatchBytes);

  // Fill a batch up to the byte exactly: the finding that would pass it waits.
  const size_t objectSize = json::dump(net::findingToJson(smallFinding(1))).size();
  Finding first = smallFinding(0);
  const size_t head = std::string("{\"findings\":[").size();
  const size_t firstObject = json::dump(net::findingToJson(first)).size();
  // The body is head + first object + one comma + second object + the two closing bytes "]}".
  // Padding first's detail by the rest makes the body exactly maxBatchBytes; 'y' needs no JSON
  // escaping, so each added character is one byte.
  first.detail += std::string(net::maxBatchBytes - (head + firstObject + 2) - (objectSize + 1), 'y');
  findings = {first, smallFinding(1), smallFinding(2)};
  batch = net::buildBatch(net::orderOf(findings), 0);
  EXPECT_EQ(batch.count, 2u);
  EXPECT_EQ(batch.body.size(), net::maxBatchBytes);

  // One byte more and the second finding waits for the next batch.
  findings[0].detail += "y";
  batch = net::buildBatch(net::orderOf(findings), 0);
  EXPECT_EQ(batch.count, 1u);
}

}  // namespace

namespace {

TEST(BuildBatch, EachAttemptIsAllowedNearAMinuteSoAStallLeavesTimeToRetry) {
  // 900 findings of about 800 bytes, as a launcher profiles file of long
  // names makes them. Under the client's own rule, with a fake clock: the
  // time each batch attempt is allowed before it is given up.
  std::vector<Finding> findings;
  // Each finding is about 800 bytes, so batches are bounded by bytes as well as by count.
  for (int i = 0; i < 900; ++i) {
    Finding f = smallFinding(i);
    f.module = "minecraft_files";
    f.detail = "profile slow-" + std::to_string(i) + "-" + std::string(740, 'n');
    findings.push_back(f);
  }
  // An arbitrary fixed time point stands in for the start of each attempt, so the allowance does
  // not depend on the real clock.
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const http::RequestRule rule;
  const net::FindingOrder order = net::orderOf(findings);
  net::BatchWriter writer;
  std::chrono::milliseconds longest{0};
  std::size_t bytes = 0;
  for (std::size_t first = 0; first < findings.size();) {
    // The same writer is reused for every batch; each batch is checked against both
    // maxBatchFindings and maxBatchBytes.
    const net::FindingsBatch& batch = net::batchAt(writer, order, first);
    ASSERT_GT(batch.count, 0u);
    EXPECT_LE(batch.count, net::maxBatchFindings);
    EXPECT_LE(batch.body.size(), net::maxBatchBytes);
    http::RequestClock clock;
    clock.started = clock.lastProgress = t0;
    clock.bodySize = batch.body.size();
    // The time a fresh attempt with this body size is allowed under the client's default rule; the
    // largest over all batches is kept.
    longest = std::max(longest, http::requestTimeLeft(clock, t0, rule));
    bytes += batch.body.size();
    first += batch.count;
  }
  EXPECT_LE(longest, 62s);
  // An attempt lost to a stall, with its retry wait, and the whole upload
  // at 8,000 B/s still fit in what a quick scan leaves of the upload's time
  // (30 s for the claim, the rules and the phases).
  const auto atSlowLink = std::chrono::milliseconds(bytes * 1000 / 8000);
  // One attempt lost to a stall, plus its retry wait, plus the upload at that speed must fit in
  // the budget minus the completion reserve and the 30 s of a quick scan.
  EXPECT_LT(longest + net::retryDelay + atSlowLink, net::scanBudget - net::completionReserve - 30s);
}

}  // namespace
