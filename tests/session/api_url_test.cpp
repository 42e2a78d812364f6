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
      {"HTTPS://Api.Example.org", true, L"Api.Example.org", 443},
      {"https://a-b.c-d.example:65535/", true, L"a-b.c-d.example", 65535},
      {"https://localhost:1", true, L"localhost", 1},
      {"https://[::1]", true, L"[::1]", 443},
      {"https://[::1]:8443/", true, L"[::1]", 8443},
      {"https://[2001:db8::a:1]:9", true, L"[2001:db8::a:1]", 9},
      {"https://[1:2:3:4:5:6:7:8]", true, L"[1:2:3:4:5:6:7:8]", 443},
      {"https://[::ffff:127.0.0.1]", true, L"[::ffff:127.0.0.1]", 443},
      // Ports: digits only, 1 to 65535.
      {"https://api.example.org:0", false, nullptr, 0},
      {"https://api.example.org:65536", false, nullptr, 0},
      {"https://api.example.org:", false, nullptr, 0},
      {"https://api.example.org:+443", false, nullptr, 0},
      {"https://api.example.org:44 3", false, nullptr, 0},
      {"https://api.example.org:0x1bb", false, nullptr, 0},
      {"https://api.example.org:4430000", false, nullptr, 0},
      {"https://api.example.org:443:443", false, nullptr, 0},
      // Nothing after the host but a port and one '/'.
      {"https://api.example.org?x=1", false, nullptr, 0},
      {"https://api.example.org/?x=1", false, nullptr, 0},
      {"https://api.example.org#top", false, nullptr, 0},
      {"https://api.example.org//", false, nullptr, 0},
      {"https://api.example.org\\", false, nullptr, 0},
      {"https://api.example.org/ ", false, nullptr, 0},
      {" https://api.example.org", false, nullptr, 0},
      {"https://api example.org", false, nullptr, 0},
      {"https://api.example.org\t", false, nullptr, 0},
      {"https://@api.example.org", false, nullptr, 0},
      {"https://api.example.org@evil.example", false, nullptr, 0},
      {"https://api_1.example.org", false, nullptr, 0},
      {"https://api.example.org%2f", false, nullptr, 0},
      {"https://b\xc3\xbc" "cher.example", false, nullptr, 0},
      {"https:api.example.org", false, nullptr, 0},
      {"https:/api.example.org", false, nullptr, 0},
      {"https://:443", false, nullptr, 0},
      {"https:///", false, nullptr, 0},
      // IPv6 only as a whole literal in brackets.
      {"https://::1", false, nullptr, 0},
      {"https://[::1", false, nullptr, 0},
      {"https://[]", false, nullptr, 0},
      {"https://[::1]x", false, nullptr, 0},
      {"https://[::1]:", false, nullptr, 0},
      {"https://[fe80::1%25eth0]", false, nullptr, 0},
      {"https://[api.example.org]", false, nullptr, 0},
      {"https://[1:2:3:4:5:6:7:8:9]", false, nullptr, 0},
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

TEST(ParseApiUrl, RejectsHostLongerThan255Bytes) {
  EXPECT_FALSE(parseApiUrl("https://" + std::string(300, 'a') + ".example").has_value());
  EXPECT_TRUE(parseApiUrl("https://" + std::string(200, 'a') + ".example").has_value());
  EXPECT_TRUE(parseApiUrl("https://" + std::string(255, 'a')).has_value());
  EXPECT_FALSE(parseApiUrl("https://" + std::string(256, 'a')).has_value());
  // A NUL inside the text must not end the check early.
  EXPECT_FALSE(parseApiUrl(std::string("https://api.example.org\0/evil", 29)).has_value());
}

TEST(Ipv6Literal, AcceptsTheTextualFormsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8", true},
      {"fe80::abcd:EF01", true},
      {"::ffff:192.0.2.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"", false},
      {":", false},
      {":1", false},
      {"1:", false},
      {":::", false},
      {"1::2::3", false},
      {"1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7:8::", false},
      {"12345::", false},
      {"g::1", false},
      {"::1.2.3", false},
      {"::1.2.3.256", false},
      {"::1.2.3.4.5", false},
      {"1.2.3.4", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"::1.2.3.4:5", false},
      {"::1%1", false},
      {" ::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIpv6Literal(c.first), c.second) << c.first;
}

}  // namespace
