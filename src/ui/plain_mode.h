// The line-by-line form of the whole session, for consoles without terminal
// escape sequences or when --plain is given.
#pragma once

#include <string>
#include <vector>

#include "session/http_client.h"
#include "ui/console_setup.h"
#include "ui/session_outcomes.h"
#include "ui/text_tables.h"

// Returns the process exit code.
int runPlain(http::Client& client, const Text& text, const ui::Links& links, bool noWait);

// The lines that close a session that ended well, after the empty line that
// follows the stage labels: title, body, an empty line, the exit hints and
// the two links.
std::vector<std::string> plainOutcomeLines(const Text& text, const ui::Links& links, ui::Outcome outcome);
