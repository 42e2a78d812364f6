// The line-by-line form of the whole session, for consoles without terminal
// escape sequences or when --plain is given.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "session/claim.h"
#include "session/http_client.h"
#include "session/scan.h"
#include "ui/console_setup.h"
#include "ui/queued_output.h"
#include "ui/session_outcomes.h"
#include "ui/text_tables.h"

// Returns the process exit code.
int runPlain(http::Client& client, const Text& text, const ui::Links& links, bool noWait);

// What the plain session talks to: standard input (one line; false at its
// end), the server (the claim and the scan) and standard output (one text
// written as it is). Tests stand in for each.
struct PlainSides {
  std::function<bool(std::string& line)> readLine;
  std::function<net::ClaimResult(const std::string& code)> claim;
  std::function<net::ScanResult(const net::Session& session, const net::ScanCallbacks& callbacks)> scan;
  std::function<void(const std::string& text)> write;
};

// The plain session over `sides`, as runPlain runs it. Its output is written
// by a thread of its own (ui/queued_output.h), in order, so that the session
// never waits for the console; at the end it waits for what is still queued
// at most `drainLimit`. Returns the exit code.
int runPlainSession(const PlainSides& sides, const Text& text, const ui::Links& links, bool noWait,
                    std::chrono::milliseconds drainLimit = ui::queuedOutputDrainLimit);

// The lines that close a session that ended well, after the empty line that
// follows the stage labels: title, body, an empty line, the exit hints and
// the two links.
std::vector<std::string> plainOutcomeLines(const Text& text, const ui::Links& links, ui::Outcome outcome);
