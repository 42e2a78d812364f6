#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "session/answers.h"

namespace {

using std::chrono::milliseconds;

http::Response answer(std::int32_t status, const std::string& body = "", const std::string& retryAfter = "") {
  http::Response response;
  response.status = status;
  response.body = body;
  response.retryAfter = retryAfter;
  return response;
}

TEST(BatchAnswer, TheStatusDecidesAndOnlyARefusalIsRead) {
  const std::string limit = R"({"error":{"code":"findings_limit"}})";
  struct Case {
    std::int32_t status;
    std::string body;
    net::BatchAnswer expected;
    bool bodyNeeded;
  };
  const Case cases[] = {
      {200, "", net::BatchAnswer::accepted, false},
      {201, "not JSON at all", net::BatchAnswer::accepted, false},
      {204, "", net::BatchAnswer::accepted, false},
      {200, limit, net::BatchAnswer::accepted, false},  // accepted: its body cannot undo that
      {410, "", net::BatchAnswer::closed, false},
      {0, "", net::BatchAnswer::retry, false},
      {408, "", net::BatchAnswer::retry, false},
      {429, limit, net::BatchAnswer::retry, false},
      {500, "", net::BatchAnswer::retry, false},
      {503, "", net::BatchAnswer::retry, false},
      {413, limit, net::BatchAnswer::limitReached, true},
      {400, limit, net::BatchAnswer::limitReached, true},
      {400, R"({"error":{"code":"bad_batch"}})", net::BatchAnswer::refused, true},
      {401, "", net::BatchAnswer::refused, true},
      {302, "", net::BatchAnswer::refused, true},
      {100, "", net::BatchAnswer::refused, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::batchAnswer(answer(c.status, c.body)), c.expected) << c.status << " " << c.body;
    EXPECT_EQ(net::batchBodyNeeded(c.status), c.bodyNeeded) << c.status;
  }
}

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
  const std::int64_t sunday = 784111777;  // 1994-11-06 08:49:37 UTC
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
      {"Sunday, 06-Nov-94 08:49:37 GMT", sunday},
      {"Sun Nov  6 08:49:37 1994", sunday},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Wed, 01 Mar 2028 00:00:00 GMT", 1835481600},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Mon, 01 Jan 2024 00:00:00 UTC", std::nullopt},
      {"Mon, 1 Jan 2024 00:00:00 GMT", std::nullopt},
      {"Mon, 32 Jan 2024 00:00:00 GMT", std::nullopt},
      {"Mon, 01 Foo 2024 00:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 24:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 00:00:00 GMT ", std::nullopt},
      {"Mon, 01 Jan 2024 00:00:00", std::nullopt},
      {"Xyz, 01 Jan 2024 00:00:00 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"", std::nullopt},
      {",", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(net::httpDateSeconds(c.text), c.expected) << c.text;
}

TEST(RetryAfter, SecondsOrADateAgainstAFakeClock) {
  // The clock reads 1994-11-06 08:49:30 UTC.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(784111770));
  const milliseconds day = std::chrono::hours(24);
  struct Case {
    const char* value;
    std::optional<milliseconds> expected;
  };
  const Case cases[] = {
      {"5", milliseconds(5000)},
      {" 12\t", milliseconds(12000)},
      {"0", milliseconds(0)},
      {"86400", day},
      {"86401", day},
      {"99999999999999999999999999", day},  // no overflow
      {"Sun, 06 Nov 1994 08:49:37 GMT", milliseconds(7000)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", milliseconds(7000)},
      {"Sun Nov  6 08:49:37 1994", milliseconds(7000)},
      {"Sun, 06 Nov 1994 08:49:00 GMT", milliseconds(0)},  // already past
      {"Fri, 01 Jan 2100 00:00:00 GMT", day},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"5 s", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(net::retryAfterDelay(c.value, now), c.expected) << c.value;

  // The wait before asking again: what the server asks, never less than 2 s.
  EXPECT_EQ(net::retryWait(answer(429), now), milliseconds(2000));
  EXPECT_EQ(net::retryWait(answer(429, "", "1"), now), milliseconds(2000));
  EXPECT_EQ(net::retryWait(answer(429, "", "30"), now), milliseconds(30000));
  EXPECT_EQ(net::retryWait(answer(503, "", "Sun, 06 Nov 1994 08:49:40 GMT"), now), milliseconds(10000));
  EXPECT_EQ(net::retryWait(answer(429, "", "later"), now), milliseconds(2000));
}

}  // namespace
