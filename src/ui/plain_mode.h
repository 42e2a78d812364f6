// The line-by-line form of the whole session, for consoles without terminal
// escape sequences or when --plain is given.
#pragma once

#include "session/http_client.h"
#include "ui/console_setup.h"
#include "ui/text_tables.h"

// Returns the process exit code.
int runPlain(http::Client& client, const Text& text, const ui::Links& links, bool noWait);
