/*
 * Drives the UI controller through a harness that stands in for the event loop, the claim request
 * and the scan. The test thread sends key events as the UI thread would, while ui::scanThread runs
 * on a worker and walks through consent, code entry, claim, scan and result. Results are read from
 * the shared ui::State: the screen and error fields under its mutex, progress and stage as
 * atomics. Further tests cover the ticker, cancellable sleeps, runSession's ways out and the
 * routing of Windows console control events.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <new>
#include <stdexcept>

#include "screen_text.h"
#include "ui/console_control.h"
#include "ui/controller.h"
#include "ui/frame_render.h"
#include "ui/interactive.h"
#include "ui/text_tables.h"
#include "ui/theme.h"

namespace {

using namespace std::chrono;
using ftxui::Event;

const ui::Links links{"https://dravik.example/terms", "https://dravik.example", "dravik.example"};

// A claim answered ok with the given session id; refused carries an empty session.
net::ClaimResult claimed(const char* id = "sess-1") { return {net::ClaimStatus::ok, {id, "token-1"}}; }
net::ClaimResult refused(net::ClaimStatus status) { return {status, {}}; }

// Polls every 2 ms until the deadline and checks once more after it, so a condition that comes
// true during the last sleep still passes.
bool eventually(const std::function<bool()>& condition, milliseconds timeout = milliseconds(5000)) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return condition();
}

// The controller with stand-ins for the loop and the network; the test
// thread plays the UI thread.
struct Harness {
  // noWait goes to the state. The tests show that with it set, the scan thread ends the loop
  // itself on the result screen.
  explicit Harness(bool noWait = false) : state(links, noWait) {}
  // Joins the worker before any member is destroyed, so the scan thread never outlives the state
  // or controller it uses.
  ~Harness() { shutDown(); }

  ui::State state;
  // Counted from the controller's callbacks: exits counts the calls that ask the loop to end.
  std::atomic<int> refreshes{0};
  std::atomic<int> exits{0};
  std::atomic<bool> done{false};

  std::mutex claimsMutex;
  // Claim answers are consumed front first, and once they run out a claim gets serverError.
  std::deque<net::ClaimResult> claimAnswers;
  std::vector<std::string> claimedCodes;
  // Runs before claimsMutex is taken, so a test can hold a claim open here without holding that
  // lock.
  std::function<void()> duringClaim = [] {};
  std::function<net::ScanResult(const net::ScanCallbacks&)> scanBehaviour = [](const net::ScanCallbacks&) {
    return net::ScanResult::complete;
  };
  std::string scannedSession;

  // Declared after every member its callbacks reach, so those already exist when the controller is
  // built. worker comes last and is joined in the destructor.
  ui::Controller controller{
      state,
      englishText,
      [this] { ++refreshes; },
      [this] { ++exits; },
      [this](const std::string& code) {
        duringClaim();
        std::lock_guard<std::mutex> lock(claimsMutex);
        claimedCodes.push_back(code);
        net::ClaimResult answer = claimAnswers.empty() ? refused(net::ClaimStatus::serverError) : claimAnswers.front();
        if (!claimAnswers.empty()) claimAnswers.pop_front();
        return answer;
      },
      [this](const net::Session& session, const net::ScanCallbacks& callbacks) {
        scannedSession = session.id;
        return scanBehaviour(callbacks);
      },
  };
  std::thread worker;

  void start() {
    worker = std::thread([this] {
      ui::scanThread(controller);
      done = true;
    });
  }
  // What `run` does once the loop has ended.
  void shutDown() {
    // Clearing the ticker flag and then cancelling every wait lets a scan thread blocked anywhere
    // return, so the join can finish.
    state.tickerRunning = false;
    ui::cancelAll(state);
    if (worker.joinable()) worker.join();
  }

  // Every event a test sends must be reported as handled, including events that change nothing.
  void key(const Event& event) { EXPECT_TRUE(ui::onEvent(controller, event)); }
  void type(const std::string& text) { key(Event::Character(text)); }
  ui::Screen screen() {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Copied under the mutex because the scan thread changes the screen.
    return state.screen;
  }
  bool on(ui::Screen s) {
    return eventually([&] { return screen() == s; });
  }
  std::string codeError() {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.codeError;
  }
  bool claimBusy() {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.claimBusy;
  }
  // The code is typed only after the scan thread has switched to code entry, because characters
  // typed on the consent screen are not kept.
  void consentAndSubmit(const std::string& code) {
    key(Event::Return);
    ASSERT_TRUE(on(ui::Screen::codeEntry));
    type(code);
    key(Event::Return);
  }
};

TEST(FormatCode, HyphensBeforeTheFifthAndNinthCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"ABCD", "ABCD"},          {"ABCDE", "ABCD-E"},
      {"ABCDEFGH", "ABCD-EFGH"}, {"ABCDEFGHI", "ABCD-EFGH-I"}, {"AB12CD34EF56", "AB12-CD34-EF56"},
  };
  // Hyphens go after the 4th and 8th characters, so 9 characters become groups of 4, 4 and 1.
  for (const auto& c : cases) EXPECT_EQ(ui::formatCode(c.first), c.second) << c.first;
}

TEST(KeyHandling, TypingKeepsTwelveUpperCaseLettersAndDigits) {
  Harness h;
  h.state.screen = ui::Screen::codeEntry;
  // Letters are upper-cased and '-' and ' ' are dropped, which gives the 13 characters
  // AB12CD34EF567; only the first 12 are kept.
  h.type("ab-12 cd34ef567");  // a paste arrives as one character event
  EXPECT_EQ(h.state.typedCode, "AB12CD34EF56");
  h.type("Z");
  EXPECT_EQ(h.state.typedCode, "AB12CD34EF56") << "full: further characters are ignored";
  h.key(Event::Backspace);
  h.type("z");
  EXPECT_EQ(h.state.typedCode, "AB12CD34EF5Z");
  // Fourteen backspaces on 12 characters: the extra two leave the empty code as it is.
  for (int i = 0; i < 14; ++i) h.key(Event::Backspace);
  EXPECT_EQ(h.state.typedCode, "");
  // Non-ASCII letters, punctuation, arrow keys and custom events add nothing.
  h.type("é");
  h.type("_");
  h.key(Event::ArrowLeft);
  h.key(Event::Custom);
  h.type("q");
  EXPECT_EQ(h.state.typedCode, "Q");
  EXPECT_EQ(h.exits, 0);
}

TEST(KeyHandling, ReturnSubmitsOnlyATypedCodeAndNothingActsDuringAClaim) {
  Harness h;
  h.state.screen = ui::Screen::codeEntry;
  h.key(Event::Return);
  EXPECT_FALSE(h.state.submittedCode.has_value()) << "nothing typed";

  h.state.codeError = "old error";
  h.type("drvktest0001");
  h.key(Event::Return);
  // The code is submitted with hyphens, while typedCode keeps the raw twelve characters.
  EXPECT_EQ(h.state.submittedCode, std::optional<std::string>("DRVK-TEST-0001"));
  EXPECT_TRUE(h.state.claimBusy);
  EXPECT_EQ(h.state.codeError, "") << "cleared on submit";
  EXPECT_EQ(h.state.typedCode, "DRVKTEST0001") << "kept for correction";

  // Clearing submittedCode as the scan thread would, while claimBusy stays set, shows that edits
  // and Return are ignored during a claim.
  h.state.submittedCode.reset();
  h.key(Event::Backspace);
  h.type("X");
  h.key(Event::Return);
  EXPECT_EQ(h.state.typedCode, "DRVKTEST0001");
  EXPECT_FALSE(h.state.submittedCode.has_value());

  h.key(ui::ctrlC);  // Ctrl+C still acts
  EXPECT_TRUE(h.state.cancel);
  EXPECT_EQ(h.exits, 1);
}

TEST(KeyHandling, ConsentNeedsReturnAndScanningIgnoresKeys) {
  Harness h;
  h.type("y");
  h.key(Event::Escape);
  EXPECT_FALSE(h.state.consentGiven);
  h.key(Event::Return);
  EXPECT_TRUE(h.state.consentGiven);

  h.state.screen = ui::Screen::scanning;
  // On the scanning screen, keys neither leave nor cancel.
  for (const Event& e : {Event::Return, Event::Escape, Event::Character("q"), Event::Backspace}) h.key(e);
  EXPECT_EQ(h.exits, 0);
  EXPECT_FALSE(h.state.cancel);
}

TEST(KeyHandling, ResultScreenLeavesOnReturnEscapeOrACharacter) {
  struct Case {
    Event event;
    bool leaves;
  };
  const Case cases[] = {
      {Event::Return, true},     {Event::Escape, true},   {Event::Character("q"), true}, {ui::ctrlC, true},
      {Event::Backspace, false}, {Event::ArrowUp, false}, {Event::Custom, false},        {Event::F1, false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.state.screen = ui::Screen::result;
    // Each case gets a fresh harness, so exits counts this one event only.
    h.key(c.event);
    EXPECT_EQ(h.exits, c.leaves ? 1 : 0) << c.event.input();
  }
}

TEST(ScanThread, WholeRoadToScanCompleteWithThePause) {
  Harness h;
  h.claimAnswers = {claimed("sess-7")};
  std::vector<std::pair<double, int>> seen;
  h.scanBehaviour = [&](const net::ScanCallbacks& callbacks) {
    EXPECT_FALSE(callbacks.cancelled());
    callbacks.progress(0.05, net::Stage::preparing);
    seen.emplace_back(h.state.progress.load(), h.state.stage.load());
    callbacks.progress(0.5, net::Stage::working);
    seen.emplace_back(h.state.progress.load(), h.state.stage.load());
    return net::ScanResult::complete;
  };
  h.start();
  EXPECT_EQ(h.screen(), ui::Screen::consent);
  // Copied before the run so the check below can see that the scan timer restarted.
  const auto scanStartBefore = h.state.scanStart;
  h.consentAndSubmit("DRVK-TEST-0001");
  // Stage 2 with a full bar is the pause after a complete scan. The screen must still be scanning,
  // and the result screen must take at least a second to follow.
  ASSERT_TRUE(eventually([&] { return h.state.stage == 2 && h.state.progress == 1.0; }));
  const auto pauseSeen = steady_clock::now();
  EXPECT_EQ(h.screen(), ui::Screen::scanning) << "the full bar stays up during the pause";
  ASSERT_TRUE(h.on(ui::Screen::result));
  EXPECT_GE(steady_clock::now() - pauseSeen, milliseconds(1000));
  ASSERT_TRUE(eventually([&] { return h.done.load(); }));

  EXPECT_EQ(h.claimedCodes, std::vector<std::string>{"DRVK-TEST-0001"});
  EXPECT_EQ(h.scannedSession, "sess-7");
  // Each report was visible in the state as soon as progress returned: preparing shows as stage 0
  // and working as stage 1.
  EXPECT_EQ(seen, (std::vector<std::pair<double, int>>{{0.05, 0}, {0.5, 1}}));
  EXPECT_GT(h.state.scanStart, scanStartBefore);
  EXPECT_EQ(h.state.exitCode, 0);
  EXPECT_EQ(h.state.outcome, ui::Outcome::complete);
  EXPECT_FALSE(h.state.finalIsError);
  EXPECT_EQ(h.state.finalMessage, "");
  EXPECT_EQ(h.exits, 0) << "the result screen waits for a key";
  EXPECT_GE(h.refreshes, 6);
  h.key(Event::Character("x"));
  EXPECT_EQ(h.exits, 1);
}

TEST(ScanThread, NoWaitSkipsThePauseAndEndsTheLoop) {
  for (const auto result : {net::ScanResult::complete, net::ScanResult::sessionClosed}) {
    Harness h(true);
    h.claimAnswers = {claimed()};
    h.scanBehaviour = [&](const net::ScanCallbacks&) { return result; };
    h.start();
    const auto start = steady_clock::now();
    h.consentAndSubmit("DRVKTEST0001");
    ASSERT_TRUE(eventually([&] { return h.done.load(); }));
    // With noWait the whole session, result screen included, ends well within the one-second
    // pause.
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
    EXPECT_EQ(h.screen(), ui::Screen::result);
    EXPECT_EQ(h.state.exitCode, 0);
    EXPECT_EQ(h.state.outcome,
              result == net::ScanResult::complete ? ui::Outcome::complete : ui::Outcome::sessionClosed);
    EXPECT_EQ(h.exits, 1);
  }
}

// A session completed with findings the server did not accept (the upload
// ran out of time, or "findings_limit") ends well, after the same pause as a
// complete one, and the page it leaves says so in either language without
// saying that the results were sent.
TEST(ScanThread, UnsentFindingsEndWellWithoutClaimingTheResultsWereSent) {
  Harness h;
  h.claimAnswers = {claimed()};
  h.scanBehaviour = [](const net::ScanCallbacks& callbacks) {
    callbacks.progress(0.6, net::Stage::working);
    return net::ScanResult::completeUnsent;
  };
  h.start();
  h.consentAndSubmit("DRVKTEST0001");
  ASSERT_TRUE(eventually([&] { return h.state.stage == 2 && h.state.progress == 1.0; }));
  EXPECT_EQ(h.screen(), ui::Screen::scanning) << "the pause of a complete scan";
  ASSERT_TRUE(h.on(ui::Screen::result));
  ASSERT_TRUE(eventually([&] { return h.done.load(); }));
  EXPECT_EQ(h.state.exitCode, 0);
  EXPECT_FALSE(h.state.finalIsError);
  EXPECT_EQ(h.exits, 0) << "the result screen waits for a key";

  // Colours without animation. The page is drawn at 120 by 40 from the final state.
  const ui::Caps caps{true, true, true, false};
  struct Case {
    const Text& text;
    const char* sent;  // the words that say the results were sent
  };
  for (const Case& c : {Case{englishText, "were sent"}, Case{spanishText, "se enviaron"}}) {
    const auto page = screen_text::render(
        ui::renderFrame(caps, ui::makeTheme(caps), c.text, h.state, 120, 40, h.state.uiStart), 120, 40);
    const std::string words = page.flow();
    EXPECT_TRUE(page.contains(c.text.scanCompleteTitle)) << page.all();
    EXPECT_NE(words.find(c.text.scanUnsentBody), std::string::npos) << page.all();
    // The flowed text must not contain the words for results that were sent anywhere.
    EXPECT_EQ(words.find(c.sent), std::string::npos) << page.all();
  }
}

TEST(ScanThread, TwoInvalidCodesStayThenTheThirdEndsTheRoad) {
  Harness h;
  h.claimAnswers = {refused(net::ClaimStatus::invalidCode), refused(net::ClaimStatus::invalidCode),
                    refused(net::ClaimStatus::invalidCode)};
  std::atomic<bool> holdClaim{false};
  // While holdClaim is set the claim blocks, so the test can look at the state in the middle of a
  // claim.
  h.duringClaim = [&] {
    while (holdClaim) std::this_thread::sleep_for(milliseconds(1));
  };
  h.start();
  h.consentAndSubmit("AAAA");
  ASSERT_TRUE(eventually([&] { return h.codeError() == englishText.codeInvalid && !h.claimBusy(); }));
  EXPECT_EQ(h.screen(), ui::Screen::codeEntry);
  EXPECT_EQ(h.state.typedCode, "AAAA");

  holdClaim = true;
  h.type("B");
  h.key(Event::Return);
  EXPECT_EQ(h.codeError(), "") << "a new submit clears the error";
  EXPECT_TRUE(h.claimBusy());
  // This Return arrives while claimBusy is set; the recorded codes below show that it started no
  // claim.
  h.key(Event::Return);  // ignored while the claim runs
  holdClaim = false;
  ASSERT_TRUE(eventually([&] { return h.codeError() == englishText.codeInvalid && !h.claimBusy(); }));
  EXPECT_EQ(h.screen(), ui::Screen::codeEntry);

  // The third invalid answer ends the session with tooManyAttempts instead of offering another
  // try.
  h.key(Event::Return);
  ASSERT_TRUE(h.on(ui::Screen::result));
  ASSERT_TRUE(eventually([&] { return h.done.load(); }));
  // The retyped code AAAAB is sent formatted as "AAAA-B", twice.
  EXPECT_EQ(h.claimedCodes, (std::vector<std::string>{"AAAA", "AAAA-B", "AAAA-B"}));
  EXPECT_EQ(h.state.finalMessage, englishText.tooManyAttempts);
  EXPECT_TRUE(h.state.finalIsError);
  EXPECT_EQ(h.state.exitCode, 1);
  EXPECT_EQ(h.exits, 0);
}

TEST(ScanThread, ClaimFailuresGoStraightToTheResultScreen) {
  // A status outside the named values (9) maps to the server-error message. Each case answers
  // invalidCode first, so the failure comes on the second submit.
  const std::pair<net::ClaimStatus, const char*> cases[] = {
      {net::ClaimStatus::codeUsed, englishText.codeUsed},
      {net::ClaimStatus::codeExpired, englishText.codeExpired},
      {net::ClaimStatus::noResponse, englishText.cannotConnect},
      {net::ClaimStatus::serverError, englishText.serverError},
      {static_cast<net::ClaimStatus>(9), englishText.serverError},
  };
  for (const auto& c : cases) {
    Harness h(true);
    h.claimAnswers = {refused(net::ClaimStatus::invalidCode), refused(c.first)};
    h.start();
    h.consentAndSubmit("AAAA");
    ASSERT_TRUE(eventually([&] { return h.codeError() == englishText.codeInvalid && !h.claimBusy(); }));
    h.key(Event::Return);
    ASSERT_TRUE(eventually([&] { return h.done.load(); }));
    EXPECT_EQ(h.screen(), ui::Screen::result);
    EXPECT_EQ(h.state.finalMessage, c.second);
    EXPECT_TRUE(h.state.finalIsError);
    EXPECT_EQ(h.state.exitCode, 1);
    EXPECT_EQ(h.exits, 1) << "--no-wait ends the loop";
    EXPECT_EQ(h.scannedSession, "") << "no scan after a failed claim";
  }
}

TEST(ScanThread, ScanFailuresShowTheirMessageAndExitCode) {
  struct Case {
    net::ScanResult result;
    const char* message;
    int exitCode;
  };
  // The three rules failures get exit codes 3, 4 and 5. A failed or cancelled scan that no key
  // interrupted shows sessionFailed and exits with 1.
  const Case cases[] = {
      {net::ScanResult::rulesInvalid, englishText.rulesBadSignature, 3},
      {net::ScanResult::rulesUnknownKey, englishText.rulesUnknownKey, 4},
      {net::ScanResult::rulesExpired, englishText.rulesExpired, 5},
      {net::ScanResult::failed, englishText.sessionFailed, 1},
      {net::ScanResult::cancelled, englishText.sessionFailed, 1},
  };
  for (const Case& c : cases) {
    Harness h;
    h.claimAnswers = {claimed()};
    h.scanBehaviour = [&](const net::ScanCallbacks&) { return c.result; };
    h.start();
    h.consentAndSubmit("DRVKTEST0001");
    ASSERT_TRUE(eventually([&] { return h.done.load(); }));
    EXPECT_EQ(h.screen(), ui::Screen::result);
    EXPECT_EQ(h.state.finalMessage, c.message);
    EXPECT_TRUE(h.state.finalIsError);
    EXPECT_EQ(h.state.outcome, ui::Outcome::complete);
    EXPECT_EQ(h.state.exitCode, c.exitCode);
    EXPECT_EQ(h.exits, 0);
    h.key(Event::Return);
    EXPECT_EQ(h.exits, 1);
  }
}

TEST(ScanThread, CtrlCEndsEveryWaitWithoutAResultScreen) {
  {  // at consent
    Harness h;
    h.start();
    h.key(ui::ctrlC);
    ASSERT_TRUE(eventually([&] { return h.done.load(); }, milliseconds(1000)));
    EXPECT_EQ(h.screen(), ui::Screen::consent);
    EXPECT_EQ(h.state.exitCode, 1);
    EXPECT_EQ(h.exits, 1);
  }
  {  // waiting for a code
    Harness h;
    h.start();
    h.key(Event::Return);
    ASSERT_TRUE(h.on(ui::Screen::codeEntry));
    h.key(ui::ctrlC);
    ASSERT_TRUE(eventually([&] { return h.done.load(); }, milliseconds(1000)));
    EXPECT_EQ(h.screen(), ui::Screen::codeEntry);
    EXPECT_TRUE(h.claimedCodes.empty());
  }
  {  // during the pause after a complete scan
    Harness h;
    h.claimAnswers = {claimed()};
    h.start();
    h.consentAndSubmit("DRVKTEST0001");
    // Stage 2 means the scan has returned and the pause has begun; the cancel must cut the pause
    // short within 500 ms.
    ASSERT_TRUE(eventually([&] { return h.state.stage == 2; }));
    h.key(ui::ctrlC);
    ASSERT_TRUE(eventually([&] { return h.done.load(); }, milliseconds(500)));
    EXPECT_EQ(h.screen(), ui::Screen::scanning);
    EXPECT_EQ(h.state.exitCode, 1);
  }
  {  // while a phase runs: a scan that still completes shows nothing, no pause
    Harness h;
    h.claimAnswers = {claimed()};
    h.scanBehaviour = [&](const net::ScanCallbacks& callbacks) {
      // The scan spins until it is cancelled and then reports complete anyway; the controller must
      // not show that result.
      callbacks.progress(0.15, net::Stage::working);
      while (!callbacks.cancelled()) std::this_thread::sleep_for(milliseconds(1));
      return net::ScanResult::complete;
    };
    h.start();
    h.consentAndSubmit("DRVKTEST0001");
    ASSERT_TRUE(eventually([&] { return h.state.stage == 1; }));
    h.key(ui::ctrlC);
    ASSERT_TRUE(eventually([&] { return h.done.load(); }, milliseconds(500)));
    EXPECT_EQ(h.screen(), ui::Screen::scanning);
    EXPECT_LT(h.state.progress.load(), 1.0) << "no full bar after a cancel";
    EXPECT_EQ(h.state.exitCode, 1);
  }
  {  // during a retry wait inside the scan
    Harness h;
    h.claimAnswers = {claimed()};
    std::atomic<bool> sleeping{false};
    h.scanBehaviour = [&](const net::ScanCallbacks& callbacks) {
      callbacks.progress(0.05, net::Stage::preparing);
      while (!callbacks.cancelled()) {
        sleeping = true;
        // A cancellable 2-second wait, which the cancel must end long before it expires.
        callbacks.sleep(2000);
      }
      return net::ScanResult::cancelled;
    };
    h.start();
    h.consentAndSubmit("DRVKTEST0001");
    ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
    const auto pressed = steady_clock::now();
    h.key(ui::ctrlC);
    ASSERT_TRUE(eventually([&] { return h.done.load(); }, milliseconds(1500)));
    EXPECT_LT(steady_clock::now() - pressed, milliseconds(1000)) << "the 2-second wait ends at once";
    EXPECT_EQ(h.screen(), ui::Screen::scanning);
    EXPECT_EQ(h.state.exitCode, 1);
  }
}

TEST(ScanThread, CtrlCDuringAClaimLeavesAtOnceAndNothingFollowsTheCutShortClaim) {
  // The client's wait for the claim ends with the cancel (`run` ties the two),
  // as status 0; a claim may also have been answered just then. The loop ends
  // at once and the scan thread right after the claim returns, whatever it
  // returned: no result screen, no scan, exit code 1.
  for (const net::ClaimStatus status :
       {net::ClaimStatus::noResponse, net::ClaimStatus::ok, net::ClaimStatus::invalidCode, net::ClaimStatus::codeUsed}) {
    // In each round the claim blocks until the cancel flag is set and then returns the chosen
    // status, and no status may lead anywhere.
    Harness h;
    h.claimAnswers = {status == net::ClaimStatus::ok ? claimed() : refused(status)};
    std::atomic<bool> inClaim{false};
    h.duringClaim = [&] {
      inClaim = true;
      while (!h.state.cancel) std::this_thread::sleep_for(milliseconds(1));
    };
    h.start();
    h.consentAndSubmit("DRVKTEST0001");
    ASSERT_TRUE(eventually([&] { return inClaim.load(); }));
    h.key(ui::ctrlC);
    // The exit request comes from the key itself, before the claim has returned.
    EXPECT_EQ(h.exits, 1);
    ASSERT_TRUE(eventually([&] { return h.done.load(); }, milliseconds(1000)));
    EXPECT_EQ(h.screen(), ui::Screen::codeEntry) << static_cast<int>(status);
    EXPECT_EQ(h.codeError(), "") << static_cast<int>(status);
    EXPECT_EQ(h.scannedSession, "") << "no scan after a cancel";
    EXPECT_EQ(h.state.exitCode, 1);
  }
}

TEST(ScanThread, ProgressReportsNeverWaitForAFrame) {
  Harness h;
  h.claimAnswers = {claimed()};
  std::atomic<bool> frameHeld{false};
  std::atomic<bool> reported{false};
  // The scan waits until the test holds the state mutex, and only then reports progress.
  h.scanBehaviour = [&](const net::ScanCallbacks& callbacks) {
    while (!frameHeld) std::this_thread::sleep_for(milliseconds(1));
    callbacks.progress(0.3, net::Stage::working);
    reported = true;
    return net::ScanResult::complete;
  };
  h.start();
  h.consentAndSubmit("DRVKTEST0001");
  ASSERT_TRUE(h.on(ui::Screen::scanning));
  {
    // Only atomics are read inside this block; calling h.screen() here would lock the same
    // non-recursive mutex on this thread and deadlock.
    std::lock_guard<std::mutex> frame(h.state.mutex);  // as the render function holds it
    frameHeld = true;
    // The report finishes while the mutex is held, so progress and stage must not be published
    // under that mutex.
    EXPECT_TRUE(eventually([&] { return reported.load(); }, milliseconds(1000)));
    EXPECT_EQ(h.state.progress.load(), 0.3);
    EXPECT_EQ(h.state.stage.load(), 1);
  }
}

TEST(ScanThread, ShutdownWithoutAKeyStillEndsTheThread) {
  // The loop can end without Ctrl+C (a key on the result screen, a signal):
  // the shutdown's own cancel must wake the scan thread wherever it waits.
  for (int round = 0; round < 50; ++round) {
    // Fifty rounds let the cancel land before, during and after the thread starts waiting, and it
    // must take effect in every case.
    Harness h;
    h.start();
    ui::cancelAll(h.state);  // the shutdown's cancel; its join follows in the destructor
    ASSERT_TRUE(eventually([&] { return h.done.load(); }, milliseconds(1000))) << "round " << round;
  }
}

TEST(SleepFor, WaitsTheTimeUnlessCancelled) {
  ui::State state(links, false);
  auto start = steady_clock::now();
  ui::sleepFor(state, 60);
  EXPECT_GE(steady_clock::now() - start, milliseconds(60));
  // The cancel persists, so a later 5-second sleep returns at once.
  ui::cancelAll(state);
  start = steady_clock::now();
  ui::sleepFor(state, 5000);
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
}

TEST(Ticker, FastWithAnimationSlowWithout) {
  // Counts ticker callbacks during a window and stops the ticker through tickerRunning alone.
  auto countIn = [](bool animate, milliseconds window) {
    ui::State state(links, false);
    std::atomic<int> count{0};
    const ui::Caps caps{true, true, true, animate};
    std::thread ticker([&] { ui::tickerThread(caps, state, [&] { ++count; }); });
    std::this_thread::sleep_for(window);
    const int seen = count;
    state.tickerRunning = false;
    ticker.join();
    return seen;
  };
  const int fast = countIn(true, milliseconds(450));
  // 450 ms with animation must give between 4 and 7 redraws.
  EXPECT_GE(fast, 4);
  EXPECT_LE(fast, 7);
  EXPECT_EQ(countIn(false, milliseconds(300)), 1) << "the first redraw at once, the next after a second";

  // Stopped as `runSession` stops it, a ticker without animations does not
  // sleep out its second: a Ctrl+C must end the program well within it.
  ui::State state(links, false);
  const ui::Caps still{true, true, true, false};
  std::thread ticker([&] { ui::tickerThread(still, state, [] {}); });
  std::this_thread::sleep_for(milliseconds(100));
  const auto stopped = steady_clock::now();
  state.tickerRunning = false;
  // cancelAll wakes the ticker from its one-second wait, so the join returns well within 300 ms.
  ui::cancelAll(state);
  ticker.join();
  EXPECT_LT(steady_clock::now() - stopped, milliseconds(300));
}

TEST(KeyHandling, ConsentScrollKeysStayInTheRangeTheLastFrameFound) {
  Harness h;
  // consentScrollMax starts at 0, so until a frame sets the range every key keeps the position at
  // 0.
  h.key(Event::PageDown);
  EXPECT_EQ(h.state.consentScroll, 0) << "nothing to scroll before a frame found a range";
  h.state.consentScrollMax = 10;
  h.state.consentPageRows = 5;
  // A page moves consentPageRows − 1 = 4 rows: 1 → 5 → 9, then the next step is clamped at 10, and
  // PageUp from 10 gives 6. Positions stay between 0 and 10, and 'j' does not scroll.
  const std::pair<Event, int> steps[] = {
      {Event::ArrowDown, 1}, {Event::PageDown, 5},  {Event::PageDown, 9}, {Event::ArrowDown, 10},
      {Event::ArrowDown, 10}, {Event::PageUp, 6},   {Event::ArrowUp, 5},  {Event::Home, 0},
      {Event::ArrowUp, 0},    {Event::End, 10},     {Event::Character("j"), 10},
  };
  for (const auto& step : steps) {
    h.key(step.first);
    EXPECT_EQ(h.state.consentScroll, step.second) << step.first.input();
  }
  EXPECT_FALSE(h.state.consentGiven);
  h.key(Event::Return);
  EXPECT_TRUE(h.state.consentGiven) << "Return consents wherever the text stands";
}

TEST(ScanThread, AnExceptionIsTheSessionFailedResult) {
  struct Case {
    const char* name;
    bool inClaim;
    std::function<void()> fail;
  };
  // Exceptions of any type, from the claim or from the scan, must end as sessionFailed with exit
  // code 1 on a result screen that waits for a key.
  const Case cases[] = {
      {"bad_alloc in the scan", false, [] { throw std::bad_alloc(); }},
      {"runtime_error in the scan", false, [] { throw std::runtime_error("phase"); }},
      {"bad_alloc in the claim", true, [] { throw std::bad_alloc(); }},
      {"anything in the claim", true, [] { throw 42; }},
  };
  for (const Case& c : cases) {
    Harness h;
    h.claimAnswers = {claimed()};
    if (c.inClaim) {
      // The claim callback runs duringClaim first, so its throw leaves the queued answer unused.
      h.duringClaim = c.fail;
    } else {
      h.scanBehaviour = [&](const net::ScanCallbacks& callbacks) {
        callbacks.progress(0.15, net::Stage::working);
        c.fail();
        return net::ScanResult::complete;
      };
    }
    h.start();
    h.consentAndSubmit("DRVKTEST0001");
    ASSERT_TRUE(eventually([&] { return h.done.load(); })) << c.name;
    EXPECT_EQ(h.screen(), ui::Screen::result) << c.name;
    EXPECT_EQ(h.state.finalMessage, englishText.sessionFailed) << c.name;
    EXPECT_TRUE(h.state.finalIsError);
    EXPECT_EQ(h.state.exitCode, 1) << c.name;
    EXPECT_EQ(h.exits, 0) << "the result screen waits for a key";
  }
  {  // after a cancel nothing more is shown
    Harness h;
    h.claimAnswers = {claimed()};
    h.scanBehaviour = [&](const net::ScanCallbacks& callbacks) -> net::ScanResult {
      while (!callbacks.cancelled()) std::this_thread::sleep_for(milliseconds(1));
      // Thrown only after the Ctrl+C, so the screen must stay on scanning with no result shown.
      throw std::runtime_error("late");
    };
    h.start();
    h.consentAndSubmit("DRVKTEST0001");
    ASSERT_TRUE(h.on(ui::Screen::scanning));
    h.key(ui::ctrlC);
    ASSERT_TRUE(eventually([&] { return h.done.load(); }));
    EXPECT_EQ(h.screen(), ui::Screen::scanning);
    EXPECT_EQ(h.state.exitCode, 1);
  }
}

TEST(RunSession, EveryWayOutJoinsBothThreadsAndAFailedLoopIsTheSessionFailedOutcome) {
  const ui::Caps caps{true, true, true, true};
  std::vector<std::string> shown;
  auto show = [&](const char* message) { shown.push_back(message); };

  {  // the loop fails while the scan thread waits for consent
    Harness h;
    const auto start = steady_clock::now();
    // The loop throws at once. runSession must report sessionFailed once through show, cancel both
    // threads and return 1 within 2 seconds.
    const int code = ui::runSession(caps, h.controller, [] { throw std::bad_alloc(); }, show);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(shown, std::vector<std::string>{englishText.sessionFailed});
    EXPECT_TRUE(h.state.cancel) << "the threads were told to stop";
    EXPECT_FALSE(h.state.tickerRunning);
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  }
  shown.clear();
  {  // the loop fails after the result screen was reached: that outcome stands
    Harness h(true);
    h.claimAnswers = {claimed()};
    const int code = ui::runSession(
        caps, h.controller,
        [&] {
          h.consentAndSubmit("DRVKTEST0001");
          // An ASSERT failing here returns from the lambda only, which skips the throw.
          ASSERT_TRUE(h.on(ui::Screen::result));
          throw std::runtime_error("frame");
        },
        show);
    // The result was decided before the throw, so exit code 0 stands and nothing is shown.
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(shown.empty());
  }
  {  // a loop that ends normally returns what the session decided
    Harness h;
    h.claimAnswers = {refused(net::ClaimStatus::codeUsed)};
    const int code = ui::runSession(
        caps, h.controller,
        [&] {
          h.consentAndSubmit("DRVKTEST0001");
          ASSERT_TRUE(h.on(ui::Screen::result));
          h.key(Event::Return);
        },
        show);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(h.state.finalMessage, englishText.codeUsed);
    EXPECT_TRUE(shown.empty());
    EXPECT_GE(h.exits, 1);
  }
}

TEST(ControlEvents, CtrlCAndCtrlBreakInterruptOtherEventsPassOn) {
  ui::InterruptRoute route;
  int interrupts = 0;
  route.interrupt = [&] { ++interrupts; };
  // Ctrl+C and Ctrl+Break are taken and call interrupt; close, logoff and shutdown return false,
  // so Windows handles those.
  EXPECT_TRUE(ui::routeControlEvent(route, CTRL_C_EVENT));
  EXPECT_TRUE(ui::routeControlEvent(route, CTRL_BREAK_EVENT));
  for (const DWORD other : {DWORD{CTRL_CLOSE_EVENT}, DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}}) {
    EXPECT_FALSE(ui::routeControlEvent(route, other)) << other;
  }
  EXPECT_EQ(interrupts, 2);
  route.interrupt = nullptr;
  EXPECT_TRUE(ui::routeControlEvent(route, CTRL_BREAK_EVENT)) << "taken, so Windows does not end the program";

  // Through the route, Ctrl+Break does what the Ctrl+C key does, on every screen.
  for (const ui::Screen screen : {ui::Screen::consent, ui::Screen::codeEntry, ui::Screen::scanning}) {
    Harness h;
    h.start();
    if (screen != ui::Screen::consent) {
      h.key(Event::Return);
      ASSERT_TRUE(h.on(ui::Screen::codeEntry));
    }
    if (screen == ui::Screen::scanning) {
      // The answers and the scan behaviour are set before the code is submitted, while the scan
      // thread is still waiting for it.
      h.claimAnswers = {claimed()};
      h.scanBehaviour = [&](const net::ScanCallbacks& callbacks) {
        while (!callbacks.cancelled()) callbacks.sleep(2000);
        return net::ScanResult::cancelled;
      };
      h.type("DRVKTEST0001");
      h.key(Event::Return);
      ASSERT_TRUE(h.on(ui::Screen::scanning));
    }
    // The route is emptied right after the event, so nothing reaches a harness that is about to be
    // destroyed.
    route.interrupt = [&h] { ui::interrupt(h.controller); };
    EXPECT_TRUE(ui::routeControlEvent(route, CTRL_BREAK_EVENT));
    route.interrupt = nullptr;
    ASSERT_TRUE(eventually([&] { return h.done.load(); }, milliseconds(1000))) << static_cast<int>(screen);
    EXPECT_EQ(h.exits, 1);
    EXPECT_EQ(h.state.exitCode, 1);
  }
}

TEST(ControlEvents, NoInterruptReachesAnInterfaceOnceItsRouteWasEmptied) {
  // Windows runs each control event on a thread of its own, at any moment,
  // also while the interface is being taken down: once the route is emptied,
  // no interrupt may touch what it pointed to.
  ui::InterruptRoute route;
  std::atomic<int> lateCalls{0};
  std::atomic<int> calls{0};
  for (int round = 0; round < 50; ++round) {
    Harness h;
    h.start();
    std::atomic<bool> alive{true};
    {
      std::lock_guard<std::mutex> lock(route.mutex);
      // lateCalls counts calls that start after alive turned false. It stays 0 only if no
      // interrupt runs once the route has been emptied under route.mutex.
      route.interrupt = [&] {
        if (!alive) ++lateCalls;
        ui::interrupt(h.controller);
        ++calls;
      };
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> events;
    for (int t = 0; t < 3; ++t) {
      // One thread sends Ctrl+Break and two send Ctrl+C, all without pause.
      events.emplace_back([&, t] {
        while (!stop) ui::routeControlEvent(route, t == 0 ? CTRL_BREAK_EVENT : CTRL_C_EVENT);
      });
    }
    // The route is emptied 200 µs plus 73 µs per round after the start: 200 µs in round 0 and 3777
    // µs in round 49.
    std::this_thread::sleep_for(microseconds(200 + 73 * round));
    {
      std::lock_guard<std::mutex> lock(route.mutex);
      route.interrupt = nullptr;
    }
    alive = false;
    // The harness shuts down while the event threads still run, so only the emptied route keeps
    // them away from it.
    h.shutDown();
    stop = true;
    for (std::thread& t : events) t.join();
    EXPECT_TRUE(h.done);
  }
  EXPECT_EQ(lateCalls, 0);
  // Shows that the route was exercised at all.
  EXPECT_GT(calls, 0);
}

}  // namespace
