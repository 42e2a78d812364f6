// Access to the local HTTPS test API from a test executable.
#pragma once

#include <string>

#include "foundation/json.h"
#include "session/http_client.h"

namespace test_api {

// Where the test API listens (from DRAVIK_TEST_API, set by with_server.py).
std::string url();
ApiEndpoint endpoint();
// A second server on localhost whose certificate is not trusted.
ApiEndpoint untrustedEndpoint();
// An address on this computer where nothing listens.
ApiEndpoint closedEndpoint();

void reset(http::Client& client);
// Queues answers (a JSON array of response objects) for one path.
void script(http::Client& client, const std::string& path, const std::string& responses);
// Has the server read request bodies on this path at `bytesPerSecond`.
void throttle(http::Client& client, const std::string& path, int bytesPerSecond);
// The requests recorded since the last reset, oldest first.
json::Value requests(http::Client& client);
// Value of the first header with this name (case-insensitive), or empty.
std::string header(const json::Value& request, const std::string& name);
bool hasHeader(const json::Value& request, const std::string& name);

}  // namespace test_api
