/*
 * Checks how each scan result maps to an outcome that ends well or to a failure with its exit
 * code, and what the plain mode prints for each outcome. Outcome lines are compared whole for
 * unsent findings in English and Spanish. For every outcome that ends well, the transcript is
 * searched for the title and for the sent-results phrase.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/scan.h"
#include "ui/plain_mode.h"
#include "ui/session_outcomes.h"
#include "ui/text_tables.h"

namespace {

using Lines = std::vector<std::string>;

const ui::Links links{"https://dravik.example/terms", "https://dravik.example", "dravik.example"};

// Appends a newline after every line, the last included, so a title followed by "\n" matches only
// a whole first line; an empty list gives an empty string.
std::string joined(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Every scan result either ends well, with exit code 0 in both interfaces,
// or is a failure with its own exit code; a session completed with findings
// the server did not accept ends well, as a complete one does.
TEST(ScanOutcome, EveryResultEndsWellOrFailsWithItsExitCode) {
  // An empty outcome marks a failure; only then is failureExitCode compared.
  struct Case {
    net::ScanResult result;
    std::optional<ui::Outcome> outcome;
    int failureExitCode;  // when there is no outcome
  };
  const Case cases[] = {
      {net::ScanResult::complete, ui::Outcome::complete, 0},
      {net::ScanResult::sessionClosed, ui::Outcome::sessionClosed, 0},
      {net::ScanResult::completeUnsent, ui::Outcome::completeUnsent, 0},
      {net::ScanResult::cancelled, std::nullopt, 1},
      {net::ScanResult::rulesInvalid, std::nullopt, 3},
      {net::ScanResult::rulesUnknownKey, std::nullopt, 4},
      {net::ScanResult::rulesExpired, std::nullopt, 5},
      {net::ScanResult::failed, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    // The result is printed as its number, so a failing case names which enum value broke.
    const int result = static_cast<int>(c.result);
    EXPECT_EQ(ui::scanOutcome(c.result), c.outcome) << result;
    // scanFailure is asked only for results without an outcome; results that end well never reach
    // it here.
    if (!c.outcome) {
      EXPECT_EQ(ui::scanFailure(englishText, c.result).exitCode, c.failureExitCode) << result;
    }
  }
}

TEST(PlainOutcome, UnsentFindingsAreToldInBothLanguages) {
  EXPECT_EQ(plainOutcomeLines(englishText, links, ui::Outcome::completeUnsent),
            (Lines{"Scan complete",
                   "Some results could not be sent. The staff have been told that the results are incomplete.",
                   "",
                   "press any key to exit  \xC2\xB7  You can close this window",
                   "",
                   "Want to run screenshares like this? Learn more at https://dravik.example",
                   "Official domain: dravik.example  \xC2\xB7  Only download this program from there."}));
  EXPECT_EQ(plainOutcomeLines(spanishText, links, ui::Outcome::completeUnsent),
            (Lines{"Escaneo completado",
                   "Algunos resultados no se pudieron enviar. Se avis\xC3\xB3 al staff de que los resultados "
                   "est\xC3\xA1n incompletos.",
                   "",
                   "pulsa cualquier tecla para salir  \xC2\xB7  Puedes cerrar esta ventana",
                   "",
                   "\xC2\xBFQuieres hacer screenshares como este? Conoce m\xC3\xA1s en https://dravik.example",
                   "Dominio oficial: dravik.example  \xC2\xB7  Descarga este programa solo desde ah\xC3\xAD."}));
}

// The transcript of every result that ends well, from the result as the
// plain mode gets it: only a complete scan says that the results were sent.
TEST(PlainOutcome, SaysTheResultsWereSentOnlyWhenTheyWere) {
  // Pairs a language's text table with a phrase that must appear in that language only when the
  // results were sent.
  struct Language {
    const Text& text;
    const char* sent;
  };
  for (const Language& language : {Language{englishText, "were sent"}, Language{spanishText, "se enviaron"}}) {
    for (const net::ScanResult result :
         {net::ScanResult::complete, net::ScanResult::sessionClosed, net::ScanResult::completeUnsent}) {
      const std::optional<ui::Outcome> outcome = ui::scanOutcome(result);
      ASSERT_TRUE(outcome.has_value());
      const std::string transcript = joined(plainOutcomeLines(language.text, links, *outcome));
      // Only complete may contain the phrase: for completeUnsent, find returns npos, giving false,
      // which matches complete being false.
      const bool complete = result == net::ScanResult::complete;
      EXPECT_EQ(transcript.find(language.sent) != std::string::npos, complete) << transcript;
      const char* title =
          result == net::ScanResult::sessionClosed ? language.text.sessionClosedTitle : language.text.scanCompleteTitle;
      // rfind with position 0 returns 0 only when the transcript starts with the title line;
      // sessionClosed opens with its own title, and the other two open with the scan-complete
      // title.
      EXPECT_EQ(transcript.rfind(std::string(title) + "\n", 0), 0u) << transcript;
    }
  }
}

}  // namespace
