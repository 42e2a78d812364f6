#include <windows.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "collectors/diagnose.h"
#include "foundation/text_utils.h"
#include "session/http_client.h"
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

// Puts the console output code page back on every way out of main.
struct CodePageRestore {
  UINT saved;
  ~CodePageRestore() {
    if (saved != 0) SetConsoleOutputCP(saved);
  }
};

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

}  // namespace

// The handler makes an exception unwind main before it leaves the program,
// so the code page guard and the client are destroyed on that way out too.
int main(int argc, char** argv) try {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string domain = build_config::officialDomain;
  const auto options = parseOptions(args, "https://api." + domain);
  if (!options) {
    writeError(usageText);
    return 2;
  }

  CodePageRestore codePage{GetConsoleOutputCP()};
  SetConsoleOutputCP(CP_UTF8);

  if (options->diagnose) {
    // Collected first and written as bytes: the C runtime's text mode would
    // turn each line feed into a carriage return and a line feed.
    std::ostringstream report;
    runDiagnose(report);
    writeOut(report.str());
    return 0;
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
  if (!options->plain && virtualTerminal) return ui::run(&client, caps, text, links, options->noWait);
  return runPlain(client, text, links, options->noWait);
} catch (...) {
  throw;
}
