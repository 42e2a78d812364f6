/*
 * Helpers for tests that talk to a local HTTPS test API. Endpoints come from environment
 * variables, and POST requests under /_test/ reset the server, queue scripted answers and slow its
 * reads. The recorded requests come back as JSON, and their headers can be looked up by name.
 * reset, script and throttle assert a 200 status, while requests only expects one.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

namespace test_api {

std::string url() {
  // An unset variable gives an empty string, which endpoint turns into localhost on port 443.
  const char* value = std::getenv("DRAVIK_TEST_API");
  return value ? value : "";
}

namespace {
ApiEndpoint localhostAt(const std::string& address) {
  ApiEndpoint result;
  result.secure = true;
  result.host = L"localhost";
  const auto colon = address.rfind(':');
  result.port = colon == std::string::npos ? 443 : static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1));
  return result;
}
}  // namespace

ApiEndpoint endpoint() { return localhostAt(url()); }

ApiEndpoint untrustedEndpoint() {
  const char* value = std::getenv("DRAVIK_TEST_API_UNTRUSTED");
  return localhostAt(value ? value : "");
}

ApiEndpoint closedEndpoint() {
  ApiEndpoint result;
  result.host = L"127.0.0.1";
  // Port 1 on the loopback address; secure keeps whatever ApiEndpoint sets by default.
  result.port = 1;
  return result;
}

void reset(http::Client& client) {
  const http::Response r = client.post(L"/_test/reset", "{}", "");
  // A failing ASSERT here returns from this helper only, and the calling test carries on unless it
  // checks for the fatal failure.
  ASSERT_EQ(r.status, 200) << "the test API does not answer at " << url();
}

void script(http::Client& client, const std::string& path, const std::string& responses) {
  std::string body = "{\"path\":";
  json::writeString(body, path);
  // `responses` is spliced in verbatim, so it must already be valid JSON; only the path is
  // escaped.
  body += ",\"responses\":" + responses + "}";
  const http::Response r = client.post(L"/_test/script", body, "");
  ASSERT_EQ(r.status, 200) << "script refused: " << body;
}

void throttle(http::Client& client, const std::string& path, int bytesPerSecond) {
  std::string body = "{\"path\":";
  json::writeString(body, path);
  body += ",\"rate\":" + std::to_string(bytesPerSecond) + "}";
  const http::Response r = client.post(L"/_test/throttle", body, "");
  ASSERT_EQ(r.status, 200) << "throttle refused: " << body;
}

json::Value requests(http::Client& client) {
  const http::Response r = client.get(L"/_test/requests", "");
  // These checks are non-fatal: on a bad status or an unparsable body the test goes on with an
  // empty Value.
  EXPECT_EQ(r.status, 200);
  auto parsed = json::parse(r.body);
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : json::Value();
}

namespace {
bool sameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Compares byte by byte, ignoring ASCII case; the unsigned char cast keeps bytes above 127
    // from reaching tolower as negative values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
const json::Value* findHeader(const json::Value& request, const std::string& name) {
  const json::Value* headers = request.find("headers");
  if (!headers) return nullptr;
  // Headers come as a list of [name, value] pairs. Entries without exactly two items are skipped,
  // and the first match wins.
  for (const json::Value& pair : headers->items) {
    if (pair.items.size() == 2 && sameNameNoCase(pair.items[0].text, name)) return &pair.items[1];
  }
  return nullptr;
}
}  // namespace

std::string header(const json::Value& request, const std::string& name) {
  const json::Value* value = findHeader(request, name);
  // A missing header and an empty one both give ""; hasHeader tells the two apart.
  return value ? value->text : "";
}

bool hasHeader(const json::Value& request, const std::string& name) { return findHeader(request, name) != nullptr; }

}  // namespace test_api
