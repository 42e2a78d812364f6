#include <gtest/gtest.h>

#include "session/http_client.h"

namespace {

struct UrlCase {
  const char* address;
  bool accepted;
  const wchar_t* host;
  int port;
};

TEST(ParseApiUrl, AcceptsOnlyHttpsHostWithOptionalSlashAndPort) {
  const UrlCase cases[] = {
      {"https://api.example.org", true, L"api.example.org", 443},
      {"https://api.example.org/", true, L"api.example.org", 443},
      {"https://api.example.org:8443", true, L"api.example.org", 8443},
      {"https://127.0.0.1:9", true, L"127.0.0.1", 9},
      {"http://api.example.org", false, nullptr, 0},
      {"https://api.example.org/v1", false, nullptr, 0},
      {"https://api.example.org/a/longer/path", false, nullptr, 0},
      {"https://user@api.example.org", false, nullptr, 0},
      {"https://user:secret@api.example.org", false, nullptr, 0},
      {"https://", false, nullptr, 0},
      {"", false, nullptr, 0},
      {"api.example.org", false, nullptr, 0},
      {"--plain", false, nullptr, 0},
      {"ftp://api.example.org", false, nullptr, 0},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.address);
    const auto endpoint = parseApiUrl(c.address);
    ASSERT_EQ(endpoint.has_value(), c.accepted);
    if (!endpoint) continue;
    EXPECT_TRUE(endpoint->secure);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
  }
}

TEST(ParseApiUrl, RejectsHostLongerThanItsBuffer) {
  EXPECT_FALSE(parseApiUrl("https://" + std::string(300, 'a') + ".example").has_value());
  EXPECT_TRUE(parseApiUrl("https://" + std::string(200, 'a') + ".example").has_value());
}

}  // namespace
