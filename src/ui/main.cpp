#include <windows.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "collectors/diagnose.h"
#include "foundation/text_utils.h"
#include "session/http_client.h"
#include "ui/console_control.h"
#include "ui/console_setup.h"
#include "ui/interactive.h"
#include "ui/options.h"
#include "ui/plain_mode.h"
#include "ui/text_tables.h"

namespace {

// Standard error gets the bytes as they are (no newline translation).
void writeError(const char* text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  WriteFile(err, text, static_cast<DWORD>(std::char_traits<char>::length(text)), &written, nullptr);
}

Lang windowsLanguage() {
  const LANGID ui = GetUserDefaultUILanguage();
  return (ui & 0x3ff) == 0x0a ? Lang::spanish : Lang::english;
}

bool enableVirtualTerminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int runProgram(const std::vector<std::string>& args) {
  const std::string domain = build_config::officialDomain;
  const auto options = parseOptions(args, "https://api." + domain);
  if (!options) {
    writeError(usageText);
    return 2;
  }

  // From here on every way out, an exception included, puts the console back
  // as it was found: code page, output mode and input mode.
  const ui::ConsoleKeeper console;

  if (options->diagnose) {
    // Collected first and written as bytes: the C runtime's text mode would
    // turn each line feed into a carriage return and a line feed.
    std::ostringstream report;
    runDiagnose(report);
    // Ctrl+C or Ctrl+Break ends it with 1, the report unwritten when it came
    // in time (the console's handler bounds a report that does not end).
    if (ui::interrupted()) return 1;
    writeOut(report.str());
    return ui::interrupted() ? 1 : 0;
  }

  const Text& text = textFor(options->lang ? *options->lang : windowsLanguage());
  const ui::Links links = ui::makeLinks(domain);
  const auto endpoint = parseApiUrl(options->apiBase);
  if (!endpoint) {
    writeError(apiUrlError);
    return 2;
  }
  http::Client client(*endpoint);

  const bool virtualTerminal = enableVirtualTerminal();
  const ui::Caps caps = ui::computeCaps(virtualTerminal, options->animate, [](const char* name) { return std::getenv(name); });
  // The full-screen interface reads keys from the console: with standard
  // input redirected there is nobody to type, and the plain mode reads lines.
  if (!options->plain && virtualTerminal && console.bothConsoles()) {
    return ui::run(&client, caps, text, links, options->noWait);
  }
  return runPlain(client, text, links, options->noWait);
}

}  // namespace

// Both interfaces turn what goes wrong inside them into their "session
// failed" outcome. Whatever still escapes ends here, after the console was
// put back on the way out: exit code 1, never one of the rules failures'.
int main(int argc, char** argv) {
  try {
    return runProgram(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (...) {
    return 1;
  }
}
