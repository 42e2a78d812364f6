/*
 * Exercises http::Client against a scripted local test server and against endpoints named by
 * environment variables, covering status and body pass-through, redirects left unfollowed, a 1 MiB
 * body ceiling, the headers sent, the overall cap and per-request limit, cancellation, the bound
 * on requests given up on, and the time allowed for slow uploads. Fixture tests first reset the
 * server, then script a list of answers that a path gives in turn, send requests, and read back
 * test_api::requests to see what actually arrived. Status 0 with an empty body is what every
 * failure case here expects: network error, bad server, cap, cancel or refusal. Timing tests leave
 * slack around each configured delay.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "foundation/json.h"
#include "session/http_client.h"
#include "support/test_server.h"

namespace {

// A request bounded by `limit` as a whole.
http::RequestOptions within(std::chrono::milliseconds limit) {
  // Only the limit changes; every other option keeps its default, so the helper narrows one
  // request's overall bound and nothing else.
  http::RequestOptions options;
  options.limit = limit;
  return options;
}

// Each test starts from a reset server, so scripted answers and recorded requests from earlier
// tests do not leak in; ASSERT_NO_FATAL_FAILURE stops the test if the reset itself fails.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(test_api::reset(client)); }
  // Built by its member initializer before SetUp runs, so SetUp can already use it to reach the
  // server.
  http::Client client{test_api::endpoint()};
};

TEST_F(HttpClientTest, ReturnsStatusAndBodyOfEveryAnswer) {
  // The scripted answers are given one per request, in order, which is why the five identical GETs
  // below see five different answers.
  test_api::script(client, "/a", R"([{"status":200,"body":"{\"ok\":true}"},
      {"status":404,"body":"{\"error\":{\"code\":\"x\"}}"},{"status":503,"body":"down"},{"status":204},
      {"status":429,"headers":{"Retry-After":"Sun, 06 Nov 1994 08:49:37 GMT"},"body":"slow down"}])");
  http::Response r = client.get(L"/a", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  r = client.get(L"/a", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"x\"}}");
  r = client.get(L"/a", "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "down");
  r = client.get(L"/a", "");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // A 204 without a Retry-After header leaves retryAfter empty.
  EXPECT_EQ(r.retryAfter, "");
  r = client.get(L"/a", "");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "slow down");
  // The Retry-After value comes back as raw header text, here an HTTP date, not parsed into a
  // delay.
  EXPECT_EQ(r.retryAfter, "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(HttpClientTest, DoesNotFollowRedirects) {
  // Reset inside the loop, so the second status does not find the first iteration's script or
  // recorded request.
  for (int status : {301, 302}) {
    test_api::reset(client);
    test_api::script(client, "/moved",
                     "[{\"status\":" + std::to_string(status) + ",\"headers\":{\"Location\":\"/target\"},\"body\":\"\"}]");
    const http::Response r = client.post(L"/moved", "{}", "");
    EXPECT_EQ(r.status, status);
    const json::Value requests = test_api::requests(client);
    // One recorded request means the Location header was not followed to /target.
    ASSERT_EQ(requests.items.size(), 1u);
    EXPECT_EQ(requests.items[0].find("path")->text, "/moved");
  }
}

TEST_F(HttpClientTest, AcceptsBodyOfExactlyOneMebibyteAndRefusesOneByteMore) {
  // 1048576 bytes is exactly 1 MiB; the second answer is one byte over.
  test_api::script(client, "/big", R"([{"status":200,"fill":{"byte":"a","length":1048576}},
      {"status":200,"fill":{"byte":"b","length":1048577}}])");
  http::Response r = client.get(L"/big", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1048576u);
  EXPECT_EQ(r.body.find_first_not_of('a'), std::string::npos);
  r = client.get(L"/big", "");
  // An oversized body is refused whole: status 0 and an empty body rather than a truncated one.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpClientTest, SendsJsonHeadersUserAgentAndBearerOnlyWithToken) {
  // UTF-8 bytes plus a literal backslash escape, so the check below proves the body reaches the
  // server byte for byte.
  const std::string body = "{\"text\":\"caf\xc3\xa9 \xe2\x80\x94 \\u0000\"}";
  // Neither path is scripted, and both answer 404; only the recorded requests matter here.
  ASSERT_EQ(client.post(L"/v1/echo", body, "tok-123").status, 404);
  ASSERT_EQ(client.get(L"/v1/plain", "").status, 404);

  const json::Value requests = test_api::requests(client);
  ASSERT_EQ(requests.items.size(), 2u);
  const json::Value& post = requests.items[0];
  EXPECT_EQ(post.find("method")->text, "POST");
  EXPECT_EQ(post.find("path")->text, "/v1/echo");
  EXPECT_EQ(post.find("body")->text, body);
  EXPECT_EQ(test_api::header(post, "Content-Type"), "application/json");
  EXPECT_EQ(test_api::header(post, "Accept"), "application/json");
  EXPECT_EQ(test_api::header(post, "User-Agent"), "dravik-stub/0.1.0");
  EXPECT_EQ(test_api::header(post, "Authorization"), "Bearer tok-123");

  const json::Value& get = requests.items[1];
  EXPECT_EQ(get.find("method")->text, "GET");
  EXPECT_EQ(get.find("body")->text, "");
  // Content-Type goes out even on a GET with no body.
  EXPECT_EQ(test_api::header(get, "Content-Type"), "application/json");
  EXPECT_EQ(test_api::header(get, "Accept"), "application/json");
  EXPECT_FALSE(test_api::hasHeader(get, "Authorization"));
}

TEST(RequestHeaders, AddsBearerLineOnlyForNonEmptyToken) {
  // Each header line ends in CRLF; an empty token leaves out the Authorization line.
  EXPECT_EQ(http::requestHeaders(""), L"Content-Type: application/json\r\nAccept: application/json\r\n");
  EXPECT_EQ(http::requestHeaders("abc"),
            L"Content-Type: application/json\r\nAccept: application/json\r\nAuthorization: Bearer abc\r\n");
}

TEST_F(HttpClientTest, ServerMisbehaviourGivesStatusZero) {
  // "close" drops the connection and "garbage" answers with bytes that are not HTTP; both must
  // come out as status 0.
  test_api::script(client, "/bad", R"([{"action":"close"},{"action":"garbage"}])");
  for (int i = 0; i < 2; ++i) {
    const http::Response r = client.get(L"/bad", "");
    EXPECT_EQ(r.status, 0) << "answer " << i;
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(HttpClientTest, StalledBodyEndsWithinTheReceiveTimeout) {
  // The body stalls for 12 s; finishing under 11.5 s shows the client's own timeout ended the
  // wait, not the server.
  test_api::script(client, "/slow", R"([{"stall":12,"status":200,"body":"late"}])");
  const auto start = std::chrono::steady_clock::now();
  const http::Response r = client.get(L"/slow", "");
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(seconds, 11.5);
}

TEST_F(HttpClientTest, UnusableClientAnswersStatusZeroWithoutNetwork) {
  http::Client unusable(test_api::endpoint());
  // handles is shared; swapping in a default-constructed Handles leaves the connection null, so no
  // request can be sent.
  ASSERT_NE(unusable.handles->connection, nullptr);
  unusable.handles = std::make_shared<http::Handles>();  // as when the connection could not be opened
  EXPECT_EQ(unusable.get(L"/v1/rules", "t").status, 0);
  EXPECT_EQ(unusable.post(L"/v1/claim", "{}", "").status, 0);
  // The fixture client's log stays empty, confirming nothing reached the server.
  EXPECT_EQ(test_api::requests(client).items.size(), 0u);
}

TEST_F(HttpClientTest, CertificateNotTrustedGivesStatusZero) {
  // The untrusted endpoint exists only when the test runner sets this variable.
  ASSERT_NE(std::getenv("DRAVIK_TEST_API_UNTRUSTED"), nullptr);
  http::Client untrusted(test_api::untrustedEndpoint());
  const http::Response r = untrusted.get(L"/v1/rules", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  // The same server path still answers 200 through the trusted endpoint, so the failure above
  // comes from the certificate.
  EXPECT_EQ(client.get(L"/v1/rules", "").status, 200);  // the trusted one answers
}

// An endpoint named by an environment variable that with_server.py sets.
std::optional<ApiEndpoint> endpointFrom(const char* variable) {
  const char* value = std::getenv(variable);
  // Empty when the variable is unset, and also when parseApiUrl rejects its text.
  return value ? parseApiUrl(value) : std::nullopt;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HttpClientCap, ServerThatNeverSpeaksEndsAtTheCap) {
  const auto silent = endpointFrom("DRAVIK_TEST_SILENT");
  ASSERT_TRUE(silent.has_value());
  http::Client client(*silent);
  // With a 2000 ms cap the elapsed time must fall between 1.9 s and 4.0 s: the cap ends the wait,
  // not a longer timeout.
  client.cap = std::chrono::milliseconds(2000);
  const auto start = std::chrono::steady_clock::now();
  const http::Response r = client.post(L"/v1/claim", "{}", "");
  const double seconds = secondsSince(start);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 4.0);
}

TEST_F(HttpClientTest, CapCoversTheWaitForTheAnswerAndTheClientStaysUsable) {
  // Every single wait stays under the per-step time-outs; the whole does not.
  test_api::script(client, "/slow", R"([{"delay":3,"status":200,"body":"late"},{"stall":3,"status":200,"body":"late"}])");
  // Each scripted wait of about 3 s is below every per-step timeout but above this 1.5 s cap, so
  // only the cap can end it.
  client.cap = std::chrono::milliseconds(1500);
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const http::Response r = client.get(L"/slow", "");
    const double seconds = secondsSince(start);
    EXPECT_EQ(r.status, 0) << "answer " << i;
    EXPECT_EQ(r.body, "");
    EXPECT_LT(seconds, 2.9) << "answer " << i;
  }
  // Both workers given up on end when the late answers come; then the client
  // works again.
  const auto start = std::chrono::steady_clock::now();
  while (client.abandonedAlive->load() > 0 && secondsSince(start) < 10) Sleep(50);
  // abandonedAlive counts workers still inside a call after the client stopped waiting; once they
  // end, the default cap is restored and the client is used again.
  client.cap = http::requestCap;
  const http::Response r = client.get(L"/_test/requests", "");
  EXPECT_EQ(r.status, 200);
}

TEST_F(HttpClientTest, LimitShortensTheCapForOneRequest) {
  test_api::script(client, "/slow", R"([{"delay":4,"status":200,"body":"late"}])");
  auto start = std::chrono::steady_clock::now();
  // A 1000 ms limit is shorter than the client's cap, so this request ends near 1 s.
  http::Response r = client.get(L"/slow", "", within(std::chrono::milliseconds(1000)));
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(secondsSince(start), 0.9);
  EXPECT_LT(secondsSince(start), 2.5) << "not the client's cap of " << client.cap.count() << " ms";

  // No time left: no request at all.
  start = std::chrono::steady_clock::now();
  // A zero or negative limit leaves no time, so the client returns at once without sending; the
  // log check below proves /v1/none never arrived.
  for (const std::chrono::milliseconds none : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
    r = client.post(L"/v1/none", "{}", "t", within(none));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_LT(secondsSince(start), 0.5);
  for (const json::Value& q : test_api::requests(client).items) EXPECT_NE(q.find("path")->text, "/v1/none");

  // A limit longer than the cap leaves the cap.
  client.cap = std::chrono::milliseconds(1000);
  start = std::chrono::steady_clock::now();
  test_api::script(client, "/slow", R"([{"delay":4,"status":200,"body":"late"}])");
  // With a 1000 ms cap and a 20000 ms limit, the smaller bound wins and the request ends within
  // 2.5 s.
  EXPECT_EQ(client.get(L"/slow", "", within(std::chrono::milliseconds(20000))).status, 0);
  EXPECT_LT(secondsSince(start), 2.5);
}

// A cancel check that starts answering true `after` the request began.
std::function<bool()> cancelAfter(std::chrono::milliseconds after) {
  // The deadline is fixed when cancelAfter is called, which the tests do right before sending.
  const auto at = std::chrono::steady_clock::now() + after;
  return [at] { return std::chrono::steady_clock::now() >= at; };
}

TEST(HttpClientCancel, CancelEndsTheWaitAtOnce) {
  // Whether the server never speaks or answers late, the wait ends within a
  // poll of the cancel, long before the cap.
  const auto silent = endpointFrom("DRAVIK_TEST_SILENT");
  ASSERT_TRUE(silent.has_value());
  http::Client quiet(*silent);
  http::Client late(test_api::endpoint());
  test_api::script(late, "/late", R"([{"delay":2,"status":200,"body":"late"}])");
  // One server never answers and the other answers after 2 s; both waits must end between 0.29 s
  // and 0.6 s, just after the cancel turns true at 300 ms.
  for (http::Client* client : {&quiet, &late}) {
    client->cancelled = cancelAfter(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    const http::Response r = client->post(client == &quiet ? L"/v1/claim" : L"/late", "{}", "");
    const double seconds = secondsSince(start);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    EXPECT_GE(seconds, 0.29);
    EXPECT_LT(seconds, 0.6);
  }
}

TEST(HttpClientCancel, CancelledBeforehandOpensNoRequest) {
  http::Client client(test_api::endpoint());
  ASSERT_NO_FATAL_FAILURE(test_api::reset(client));
  // Already cancelled, so nothing is sent; the check is cleared before requests() so the log query
  // itself is not cancelled.
  client.cancelled = [] { return true; };
  EXPECT_EQ(client.post(L"/v1/none", "{}", "t").status, 0);
  client.cancelled = nullptr;
  EXPECT_EQ(test_api::requests(client).items.size(), 0u);
}

TEST(HttpClientCancel, AtMostTwoAbandonedRequestsAndThenNoneUntilOneEnds) {
  http::Client control(test_api::endpoint());
  ASSERT_NO_FATAL_FAILURE(test_api::reset(control));
  // A separate control client scripts and reads the log, so those calls do not go through the
  // client whose count of given-up requests is being filled.
  test_api::script(control, "/held", R"([{"delay":3,"status":200},{"delay":3,"status":200}])");
  http::Client client(test_api::endpoint());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    client.cancelled = cancelAfter(std::chrono::milliseconds(200));
    EXPECT_EQ(client.get(L"/held", "").status, 0) << i;
  }
  // Each cancelled request leaves a worker waiting for its 3 s answer: two are alive now.
  EXPECT_EQ(client.abandonedAlive->load(), 2);
  // Two workers still wait for their answers: the third is refused unsent,
  // unless it is essential.
  client.cancelled = nullptr;
  // An ordinary third request is refused unsent while two are given up on; an essential one still
  // goes out and meets the unscripted 404.
  EXPECT_EQ(client.get(L"/third", "").status, 0);
  http::RequestOptions essential;
  essential.essential = true;
  EXPECT_EQ(client.get(L"/essential", "", essential).status, 404);
  // Everything so far took under 1.5 s, so the refusal answered at once instead of waiting for a
  // worker.
  EXPECT_LT(secondsSince(start), 1.5);

  // Once the late answers came, the workers are gone and the client works.
  while (client.abandonedAlive->load() > 0 && secondsSince(start) < 10) Sleep(50);
  EXPECT_EQ(client.abandonedAlive->load(), 0);
  EXPECT_EQ(client.get(L"/fourth", "").status, 404);
  std::vector<std::string> paths;
  for (const json::Value& q : test_api::requests(control).items) paths.push_back(q.find("path")->text);
  // /third is missing: it never reached the server.
  EXPECT_EQ(paths, (std::vector<std::string>{"/held", "/held", "/essential", "/fourth"}));
}

TEST(HttpClientCancel, EssentialRequestsHaveAReserveOfTheirOwn) {
  // Beside four given-up requests even an essential one is refused.
  http::Client control(test_api::endpoint());
  ASSERT_NO_FATAL_FAILURE(test_api::reset(control));
  test_api::script(control, "/held", R"([{"delay":3,"status":200},{"delay":3,"status":200},
      {"delay":3,"status":200},{"delay":3,"status":200}])");
  http::Client client(test_api::endpoint());
  http::RequestOptions essential;
  essential.essential = true;
  // Essential requests can leave four given-up workers; a fifth essential one is then refused
  // unsent.
  for (int i = 0; i < 4; ++i) {
    client.cancelled = cancelAfter(std::chrono::milliseconds(200));
    EXPECT_EQ(client.get(L"/held", "", essential).status, 0) << i;
  }
  client.cancelled = nullptr;
  EXPECT_EQ(client.abandonedAlive->load(), 4);
  EXPECT_EQ(client.get(L"/refused", "", essential).status, 0);
  const auto start = std::chrono::steady_clock::now();
  while (client.abandonedAlive->load() > 0 && secondsSince(start) < 10) Sleep(50);
  for (const json::Value& q : test_api::requests(control).items) EXPECT_NE(q.find("path")->text, "/refused");
}

TEST_F(HttpClientTest, StatusLineAnswersWhenItsBodyTrickles) {
  // Status and headers at once, then the body at one byte a second.
  const std::string trickled = R"({"status":200,"trickle":1,"body":")" + std::string(300, 'x') + R"("})";
  test_api::script(client, "/accepted", "[" + trickled + "," + trickled + "," + trickled + "]");
  http::RequestOptions statusDecides;
  // With bodyNeeded false for every status, the client answers as soon as the status line arrives
  // and leaves the body unread.
  statusDecides.bodyNeeded = [](std::int32_t) { return false; };
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const http::Response r = client.post(L"/accepted", "{}", "t", statusDecides);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "") << i;  // not whole: left unread
    EXPECT_LT(secondsSince(start), 1.5) << i;
  }
  // The three readers left on trickling bodies are not given-up requests:
  // later requests open as ever.
  EXPECT_EQ(client.abandonedAlive->load(), 0);
  // A body no status needs is read to its end and not kept, even whole at
  // once (a reader left on it holds nothing meanwhile); one a status needs
  // is kept.
  test_api::script(client, "/quick", R"([{"status":201,"body":"{\"ok\":1}"},{"status":201,"body":"{\"ok\":1}"}])");
  // Even a body that arrives whole is read to its end and dropped when no status needs it.
  http::Response r = client.post(L"/quick", "{}", "t", statusDecides);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "");
  http::RequestOptions needsIt;
  needsIt.bodyNeeded = [](std::int32_t) { return true; };
  r = client.post(L"/quick", "{}", "t", needsIt);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"ok\":1}");  // whole at once: kept

  // A caller that needs the body: a trickle is no answer once the rule's
  // time is spent, and its reader does not count either.
  test_api::script(client, "/needed", "[" + trickled + "]");
  // Here the body is needed, so a trickle is no answer: with a 1.5 s cap the request ends between
  // 1.4 s and 2.5 s with status 0.
  client.cap = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  r = client.get(L"/needed", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_GE(secondsSince(start), 1.4);
  EXPECT_LT(secondsSince(start), 2.5);
  EXPECT_EQ(client.abandonedAlive->load(), 0);
  client.cap = http::requestCap;
  EXPECT_EQ(client.get(L"/_test/requests", "").status, 200);
}

TEST(HttpClientCancel, RequestGivenUpOnKeepsTheConnectionOpenAfterTheClientIsGone) {
  // The worker of a request given up on is still inside its call when the
  // client goes: the session and connection stay open until it has ended.
  http::Client control(test_api::endpoint());
  ASSERT_NO_FATAL_FAILURE(test_api::reset(control));
  test_api::script(control, "/held", R"([{"delay":2,"status":200,"body":"late"}])");
  // The weak_ptr watches the handles without keeping them alive, so their lifetime is decided only
  // by the client and its worker.
  std::weak_ptr<http::Handles> handles;
  const auto start = std::chrono::steady_clock::now();
  {
    http::Client client(test_api::endpoint());
    handles = client.handles;
    client.cancelled = cancelAfter(std::chrono::milliseconds(200));
    EXPECT_EQ(client.get(L"/held", "").status, 0);
    EXPECT_EQ(client.abandonedAlive->load(), 1);
  }
  // The client is gone, but the worker given up on still holds the session and connection.
  EXPECT_FALSE(handles.expired()) << "closed under the worker";
  while (!handles.expired() && secondsSince(start) < 10) Sleep(50);
  EXPECT_TRUE(handles.expired()) << "never closed once the worker ended";
  // They close only after the 2 s scripted answer ends the worker.
  EXPECT_GE(secondsSince(start), 1.9);
  std::vector<std::string> paths;
  for (const json::Value& q : test_api::requests(control).items) paths.push_back(q.find("path")->text);
  EXPECT_EQ(paths, std::vector<std::string>{"/held"});
}

TEST(RequestTimeLeft, SizeAllowanceProgressAndLimit) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A fixed point in time, so the results depend only on the offsets in the table and not on the
  // real clock.
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
  struct Case {
    const char* what;
    std::size_t body;
    seconds progressAt;  // lastProgress after t0
    http::RequestRule rule;
    seconds now;            // after t0
    milliseconds expected;  // time left
  };
  const http::RequestRule standard;
  http::RequestRule limited;
  limited.limit = seconds(60);
  http::RequestRule fast;  // a floor of 1 MiB/s, so that progress outlasts the size allowance
  fast.uplinkFloor = 1048576;
  http::RequestRule noFloor;
  noFloor.uplinkFloor = 0;
  // Time left is the earlier of the limit and the later of two bounds, started plus cap plus body
  // size over the floor, and last progress plus cap. The default rule has a 30 s cap and a 2048
  // B/s floor: 409600 bytes gives 30 + 200 = 230 s, so 1 s is left at 229. 3 MiB gives 30 + 1536 =
  // 1566 s, leaving 566 s at 1000. At 1 MiB/s, progress at 100 s extends the bound to 130 s. A
  // zero floor counts as 1 B/s: 10 bytes gives 40 s.
  const Case cases[] = {
      {"no body: the cap", 0, seconds(0), standard, seconds(29), milliseconds(1000)},
      {"no body: at the cap", 0, seconds(0), standard, seconds(30), milliseconds(0)},
      {"400 KiB: one second per 2 KiB", 409600, seconds(0), standard, seconds(229), milliseconds(1000)},
      {"400 KiB: past it", 409600, seconds(0), standard, seconds(231), milliseconds(-1000)},
      {"3 MiB at the floor", 3145728, seconds(0), standard, seconds(1000), milliseconds(566000)},
      {"a body but no progress counted", 409600, seconds(0), standard, seconds(100), milliseconds(130000)},
      {"the caller's limit comes first", 409600, seconds(0), limited, seconds(59), milliseconds(1000)},
      {"the limit ends even a moving request", 409600, seconds(50), limited, seconds(60), milliseconds(0)},
      {"progress outlasts the size allowance", 1048576, seconds(100), fast, seconds(129), milliseconds(1000)},
      {"but only by the cap", 1048576, seconds(100), fast, seconds(131), milliseconds(-1000)},
      {"size allowance when progress is older", 1048576, seconds(0), fast, seconds(30), milliseconds(1000)},
      {"a floor of zero counts as one byte a second", 10, seconds(0), noFloor, seconds(39), milliseconds(1000)},
  };
  for (const Case& c : cases) {
    http::RequestClock clock;
    clock.started = t0;
    clock.lastProgress = t0 + c.progressAt;
    clock.bodySize = c.body;
    EXPECT_EQ(http::requestTimeLeft(clock, t0 + c.now, c.rule).count(), c.expected.count()) << c.what;
    // A request may continue only while time left is above zero; exactly zero already ends it.
    EXPECT_EQ(http::requestMayContinue(clock, t0 + c.now, c.rule), c.expected.count() > 0) << c.what;
  }
}

TEST_F(HttpClientTest, BodyReadSlowlyIsNotCutWhileItMoves) {
  // 400 KB at 200 KB/s: two seconds, four times the cap. A body this size
  // is allowed the cap plus 200 s at the slowest uplink.
  test_api::throttle(client, "/slow-reader", 200000);
  // The 400000-byte body at 200000 B/s needs about 2 s, four times this cap; the size allowance
  // keeps the upload going.
  client.cap = std::chrono::milliseconds(500);
  const std::string body = "{\"findings\":\"" + std::string(400000, 'f') + "\"}";
  const auto start = std::chrono::steady_clock::now();
  const http::Response r = client.post(L"/slow-reader", body, "t");
  EXPECT_GE(secondsSince(start), 1.5);
  EXPECT_EQ(r.status, 404);
  client.cap = http::requestCap;
  const json::Value requests = test_api::requests(client);
  ASSERT_EQ(requests.items.size(), 1u);
  // The server received the whole body, not a cut-off one.
  EXPECT_EQ(requests.items[0].find("body")->text, body);
}

TEST_F(HttpClientTest, BodyThatStopsMovingIsGivenUpAfterItsAllowance) {
  // The server takes 1000 bytes a second: the body stays in the socket
  // buffers and no piece moves. With a floor of 64 KiB/s the 64 KiB body is
  // allowed the cap plus one second.
  test_api::throttle(client, "/stuck", 1000);
  client.cap = std::chrono::milliseconds(300);
  // 65536 bytes at a 65536 B/s floor allows 1 s on top of the 0.3 s cap, about 1.3 s, hence the
  // 1.25 s to 2.0 s bounds.
  client.uplinkFloor = 65536;
  const auto start = std::chrono::steady_clock::now();
  const http::Response r = client.post(L"/stuck", std::string(65536, 'x'), "t");
  const double seconds = secondsSince(start);
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(seconds, 1.25);
  EXPECT_LT(seconds, 2.0);
}

TEST_F(HttpClientTest, RequestGivenUpOnStopsSendingItsBody) {
  // 24 MB at 5 MB/s, cancelled after 300 ms: the worker sends no further
  // piece, so the server sees the body end early and never a whole request.
  // (The socket buffers here take several megabytes at once: a smaller body
  // would be through them before the cancel.)
  test_api::throttle(client, "/cut", 5000000);
  // 24000000 bytes at 5000000 B/s would take about 4.8 s; the cancel comes at 0.3 s.
  const std::size_t size = 24000000;
  client.cancelled = cancelAfter(std::chrono::milliseconds(300));
  EXPECT_EQ(client.post(L"/cut", std::string(size, 'c'), "t").status, 0);
  client.cancelled = nullptr;
  json::Value incomplete;
  const auto start = std::chrono::steady_clock::now();
  // The server reports the cut upload only after it notices the body ending, so poll for up to 8
  // s.
  while (incomplete.items.empty() && secondsSince(start) < 8) {
    Sleep(100);
    const http::Response r = client.get(L"/_test/incomplete", "");
    ASSERT_EQ(r.status, 200);
    incomplete = *json::parse(r.body);
  }
  ASSERT_EQ(incomplete.items.size(), 1u) << "the body did not end early";
  EXPECT_EQ(incomplete.items[0].find("path")->text, "/cut");
  // Less than half the body arrived, so the worker stopped sending soon after the cancel.
  EXPECT_LT(incomplete.items[0].find("received")->number, static_cast<double>(size) / 2);
  EXPECT_EQ(test_api::requests(client).items.size(), 0u);
}

TEST(HttpClientIpv6, BracketedLiteralReachesTheServer) {
  const char* url = std::getenv("DRAVIK_TEST_API_IPV6");
  // The runner sets this URL only where an IPv6 loopback exists; elsewhere the test is skipped.
  if (!url) GTEST_SKIP() << "no IPv6 loopback on this computer";
  const auto endpoint = parseApiUrl(url);
  ASSERT_TRUE(endpoint.has_value()) << url;
  // The parsed host keeps its brackets, as an IPv6 literal needs in a URL.
  EXPECT_EQ(endpoint->host, L"[::1]");
  http::Client client(*endpoint);
  const http::Response r = client.post(L"/_test/reset", "{}", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
}

TEST(HttpClientUnreachable, RefusedConnectionGivesStatusZero) {
  // Nothing listens on this endpoint, so the connection is refused and the client answers status
  // 0.
  http::Client client(test_api::closedEndpoint());
  const http::Response r = client.get(L"/v1/rules", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
}

}  // namespace
