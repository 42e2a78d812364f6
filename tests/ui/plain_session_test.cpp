#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/claim.h"
#include "session/scan.h"
#include "ui/plain_mode.h"
#include "ui/session_outcomes.h"
#include "ui/text_tables.h"

namespace {

using Texts = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const ui::Links links{"https://dravik.example/terms", "https://dravik.example", "dravik.example"};

// What the output side got, shared with the writer's thread, which may
// outlive the test's frame; `held` keeps every write waiting until the test
// releases it, as a console with a QuickEdit selection does (10 s at most,
// then no more: a session that waited for its console fails the test rather
// than hanging it).
struct Sink {
  std::mutex lock;
  std::condition_variable changed;
  Texts written;
  bool held = false;
  int waiting = 0;  // writes that came while held

  void write(const std::string& text) {
    std::unique_lock<std::mutex> guard(lock);
    ++waiting;
    changed.notify_all();
    if (!changed.wait_for(guard, std::chrono::seconds(10), [this] { return !held; })) held = false;
    --waiting;
    written.push_back(text);
    changed.notify_all();
  }
  void release() {
    const std::lock_guard<std::mutex> guard(lock);
    held = false;
    changed.notify_all();
  }
  // Waits (at most `limit`) until `count` texts were written.
  Texts writtenWhen(std::size_t count, milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, limit, [&] { return written.size() >= count; });
    return written;
  }
};

// One session as the player and the server play it: the answers typed, what
// the claims say, and how the scan ends.
struct Script {
  const char* name;
  std::vector<net::ClaimStatus> claims;  // the last one stands for every later claim
  net::ScanResult scan;
  int exitCode;
};

// Standing in for the player, the server and the console: typed lines are
// "" (enter) and then a code for each claim.
struct Sides {
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  int lines = 0;
  std::size_t claims = 0;
  int scans = 0;
  std::vector<std::string> codes;

  PlainSides of(const Script& script) {
    PlainSides sides;
    sides.readLine = [this](std::string& line) {
      line = lines++ == 0 ? "" : "CODE-" + std::to_string(lines);
      return true;
    };
    sides.claim = [this, &script](const std::string& code) {
      codes.push_back(code);
      net::ClaimResult result;
      result.status = script.claims[std::min(claims++, script.claims.size() - 1)];
      return result;
    };
    sides.scan = [this, &script](const net::Session&, const net::ScanCallbacks& callbacks) {
      ++scans;
      for (const net::Stage stage : {net::Stage::preparing, net::Stage::working, net::Stage::working,
                                     net::Stage::finishing}) {
        callbacks.progress(0.5, stage);
      }
      return script.scan;
    };
    sides.write = [sink = sink](const std::string& text) { sink->write(text); };
    return sides;
  }
};

// The texts the plain mode writes for a script, one per write, as it wrote
// them before its output was queued: the banner, the code prompt (with the
// invalid-code line after each refused code), the stage labels, then the
// end the scan came to.
Texts expectedTexts(const Text& text, const Script& script) {
  Texts out;
  const auto line = [&out](const std::string& l) { out.push_back(l + "\n"); };
  line(links.domain);
  line(std::string(60, '-'));
  line(text.acceptTerms);
  line(links.termsUrl);
  line("");
  line(text.whatThisReads);
  for (const char* reads : ui::readsLines(text)) line(std::string("  - ") + reads);
  line("");
  line(text.readOnlyNote);
  line("");
  line(std::string(text.continueLabel) + " [enter] / " + text.exitLabel + " [ctrl+c]");
  for (std::size_t attempt = 0; attempt < static_cast<std::size_t>(ui::maxClaimAttempts); ++attempt) {
    line("");
    out.push_back(std::string(text.sessionCodeLabel) + " (" + text.codePlaceholder + ")\n> ");
    const net::ClaimStatus status = script.claims[std::min(attempt, script.claims.size() - 1)];
    if (status == net::ClaimStatus::ok) break;
    if (status != net::ClaimStatus::invalidCode) {
      line(ui::claimFailureMessage(text, status));
      return out;
    }
    line(text.codeInvalid);
    if (attempt + 1 == static_cast<std::size_t>(ui::maxClaimAttempts)) {
      line(text.tooManyAttempts);
      return out;
    }
  }
  line("");
  for (const int stage : {0, 1, 2}) line(ui::stageLabel(text, stage));
  line("");
  if (const std::optional<ui::Outcome> outcome = ui::scanOutcome(script.scan)) {
    for (const std::string& l : plainOutcomeLines(text, links, *outcome)) line(l);
    return out;
  }
  const ui::ScanFailure failure = ui::scanFailure(text, script.scan);
  if (failure.exitCode == 1) {
    line(failure.message);
    return out;
  }
  // The closing links, as an outcome ends with them.
  const std::vector<std::string> outcomeLines = plainOutcomeLines(text, links, ui::Outcome::complete);
  line("");
  line(failure.message);
  line("");
  for (std::size_t i = 3; i < outcomeLines.size(); ++i) line(outcomeLines[i]);
  return out;
}

const Script scripts[] = {
    {"complete after an invalid code", {net::ClaimStatus::invalidCode, net::ClaimStatus::ok},
     net::ScanResult::complete, 0},
    {"unsent", {net::ClaimStatus::ok}, net::ScanResult::completeUnsent, 0},
    {"rules expired", {net::ClaimStatus::ok}, net::ScanResult::rulesExpired, 5},
    {"scan failed", {net::ClaimStatus::ok}, net::ScanResult::failed, 1},
    {"code used", {net::ClaimStatus::codeUsed}, net::ScanResult::complete, 1},
    {"too many invalid codes", {net::ClaimStatus::invalidCode}, net::ScanResult::complete, 1},
};

// Each text is written once, whole and in order, the same as before the
// output was queued; the run ends when the last one is written.
TEST(PlainSession, WritesEveryTextInOrder) {
  for (const Text* text : {&englishText, &spanishText}) {
    for (const Script& script : scripts) {
      Sides sides;
      EXPECT_EQ(runPlainSession(sides.of(script), *text, links, true), script.exitCode) << script.name;
      EXPECT_EQ(sides.sink->written, expectedTexts(*text, script)) << script.name;
      EXPECT_EQ(sides.scans, script.claims.back() == net::ClaimStatus::ok ? 1 : 0) << script.name;
    }
  }
}

// A console that never takes a write (a QuickEdit selection held, an output
// pipe nobody reads) holds neither the scan nor the end: the scan side is
// called, the exit code comes back once the drain limit is spent, and the
// texts still come out, in order, when the console lets them.
TEST(PlainSession, AHeldConsoleHoldsNeitherTheScanNorTheEnd) {
  const milliseconds drainLimit(300);
  for (const Script& script : {scripts[0], scripts[2]}) {
    Sides sides;
    sides.sink->held = true;
    const auto start = Clock::now();
    const int code = runPlainSession(sides.of(script), englishText, links, true, drainLimit);
    const auto took = Clock::now() - start;
    EXPECT_EQ(code, script.exitCode) << script.name;
    EXPECT_EQ(sides.scans, 1) << script.name;
    EXPECT_EQ(sides.codes.size(), script.claims.size()) << script.name;
    EXPECT_GE(took, drainLimit) << script.name << ": the queued output is waited for";
    EXPECT_LT(took, drainLimit + milliseconds(500)) << script.name;
    {
      const std::lock_guard<std::mutex> guard(sides.sink->lock);
      EXPECT_TRUE(sides.sink->written.empty()) << script.name;
      EXPECT_EQ(sides.sink->waiting, 1) << script.name << ": one write is held, the rest wait in the queue";
    }
    sides.sink->release();
    const Texts expected = expectedTexts(englishText, script);
    EXPECT_EQ(sides.sink->writtenWhen(expected.size(), milliseconds(2000)), expected) << script.name;
  }
}

}  // namespace
