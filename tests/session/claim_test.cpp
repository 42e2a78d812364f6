#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "foundation/json.h"
#include "rules/file_hash.h"
#include "session/claim.h"
#include "support/test_server.h"

namespace {

std::string ownExeHash() {
  std::vector<wchar_t> path(32768);
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  return sha256File(std::wstring(path.data(), n)).hex;
}

class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(test_api::reset(client)); }
  http::Client client{test_api::endpoint()};
};

TEST_F(ClaimTest, SendsTrimmedUpperCasedCodeVersionAndOwnHashWithoutToken) {
  const std::string hash = ownExeHash();
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(net::ownFileSha256(), hash);

  test_api::script(client, "/v1/claim", R"([{"status":404,"body":"{\"error\":{\"code\":\"code_not_found\"}}"},
      {"status":404,"body":"{\"error\":{\"code\":\"code_not_found\"}}"},
      {"status":404,"body":"{\"error\":{\"code\":\"code_not_found\"}}"}])");
  net::claim(client, "  drvk-ab1c-x y\t\n");
  net::claim(client, "");
  net::claim(client, "DRVK-\xc3\xa9t\xc3\xa9-0000");

  const json::Value requests = test_api::requests(client);
  ASSERT_EQ(requests.items.size(), 3u);
  const char* codes[] = {"DRVK-AB1C-X Y", "", "DRVK-\xc3\xa9T\xc3\xa9-0000"};
  for (size_t i = 0; i < 3; ++i) {
    const json::Value& r = requests.items[i];
    EXPECT_EQ(r.find("method")->text, "POST");
    EXPECT_EQ(r.find("path")->text, "/v1/claim");
    std::string expected = "{\"code\":";
    json::writeString(expected, codes[i]);
    expected += ",\"clientVersion\":\"0.1.0\",\"clientSha256\":\"" + hash + "\"}";
    EXPECT_EQ(r.find("body")->text, expected);
    EXPECT_FALSE(test_api::hasHeader(r, "Authorization"));
    EXPECT_EQ(test_api::header(r, "Content-Type"), "application/json");
  }
}

// A scripted answer of status 200 with this body.
std::string answer200(const std::string& body) {
  std::string answer = R"({"status":200,"body":)";
  json::writeString(answer, body);
  return answer + "}";
}

struct ClaimCase {
  const char* name;
  const char* response;  // one scripted answer of the test API
  net::ClaimStatus status;
};

TEST_F(ClaimTest, TellsEveryAnswerApart) {
  const std::string ok64 = answer200(R"({"sessionId":")" + std::string(64, 'a') + R"(","token":"t"})");
  const std::string id65 = answer200(R"({"sessionId":")" + std::string(65, 'a') + R"(","token":"t"})");
  const ClaimCase cases[] = {
      {"ok", R"({"status":200,"body":"{\"sessionId\":\"Ab-09\",\"token\":\"secret\",\"extra\":1}"})", net::ClaimStatus::ok},
      {"64-byte id", ok64.c_str(), net::ClaimStatus::ok},
      {"65-byte id", id65.c_str(), net::ClaimStatus::serverError},
      {"underscore", R"({"status":200,"body":"{\"sessionId\":\"a_b\",\"token\":\"t\"}"})", net::ClaimStatus::serverError},
      {"dot", R"({"status":200,"body":"{\"sessionId\":\"a.b\",\"token\":\"t\"}"})", net::ClaimStatus::serverError},
      {"slash", R"({"status":200,"body":"{\"sessionId\":\"a/b\",\"token\":\"t\"}"})", net::ClaimStatus::serverError},
      {"empty id", R"({"status":200,"body":"{\"sessionId\":\"\",\"token\":\"t\"}"})", net::ClaimStatus::serverError},
      {"empty token", R"({"status":200,"body":"{\"sessionId\":\"abc\",\"token\":\"\"}"})", net::ClaimStatus::serverError},
      {"token with line break", R"({"status":200,"body":"{\"sessionId\":\"abc\",\"token\":\"t\\r\\nX-Injected: 1\"}"})",
       net::ClaimStatus::serverError},
      {"token with NUL", R"({"status":200,"body":"{\"sessionId\":\"abc\",\"token\":\"t\\u0000\"}"})",
       net::ClaimStatus::serverError},
      {"token with tab", R"({"status":200,"body":"{\"sessionId\":\"abc\",\"token\":\"a\\tb\"}"})",
       net::ClaimStatus::serverError},
      {"token with space", R"({"status":200,"body":"{\"sessionId\":\"abc\",\"token\":\"a b\"}"})",
       net::ClaimStatus::serverError},
      {"token beyond ASCII", R"({"status":200,"body":"{\"sessionId\":\"abc\",\"token\":\"t\u00e9\"}"})",
       net::ClaimStatus::serverError},
      {"number id", R"({"status":200,"body":"{\"sessionId\":12,\"token\":\"t\"}"})", net::ClaimStatus::serverError},
      {"no token", R"({"status":200,"body":"{\"sessionId\":\"abc\"}"})", net::ClaimStatus::serverError},
      {"not json", R"({"status":200,"body":"<html>ok</html>"})", net::ClaimStatus::serverError},
      {"array", R"({"status":200,"body":"[]"})", net::ClaimStatus::serverError},
      {"not found", R"({"status":404,"body":"{\"error\":{\"code\":\"code_not_found\"}}"})", net::ClaimStatus::invalidCode},
      {"invalid", R"({"status":400,"body":"{\"error\":{\"code\":\"invalid_request\"}}"})", net::ClaimStatus::invalidCode},
      {"used", R"({"status":409,"body":"{\"error\":{\"code\":\"code_used\"}}"})", net::ClaimStatus::codeUsed},
      {"expired 410", R"({"status":410,"body":"{\"error\":{\"code\":\"code_expired\"}}"})", net::ClaimStatus::codeExpired},
      {"410 no body", R"({"status":410,"body":""})", net::ClaimStatus::serverError},
      {"500 plain", R"({"status":500,"body":"oops"})", net::ClaimStatus::serverError},
      {"500 names code", R"({"status":500,"body":"{\"error\":{\"code\":\"code_used\"}}"})", net::ClaimStatus::codeUsed},
      {"other code", R"({"status":403,"body":"{\"error\":{\"code\":\"banned\"}}"})", net::ClaimStatus::serverError},
      {"code case", R"({"status":404,"body":"{\"error\":{\"code\":\"CODE_NOT_FOUND\"}}"})", net::ClaimStatus::serverError},
      {"204", R"({"status":204})", net::ClaimStatus::serverError},
      {"301", R"({"status":301,"headers":{"Location":"/v1/other"},"body":""})", net::ClaimStatus::serverError},
      {"hang up", R"({"action":"close"})", net::ClaimStatus::noResponse},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_api::script(client, "/v1/claim", std::string("[") + c.response + "]");
    const net::ClaimResult result = net::claim(client, "DRVK-TEST-CASE");
    EXPECT_EQ(result.status, c.status);
  }
}

TEST_F(ClaimTest, OkCarriesTheSession) {
  test_api::script(client, "/v1/claim", R"([{"status":200,"body":"{\"token\":\"tok\",\"sessionId\":\"s-1\"}"}])");
  const net::ClaimResult result = net::claim(client, "x");
  ASSERT_EQ(result.status, net::ClaimStatus::ok);
  EXPECT_EQ(result.session.id, "s-1");
  EXPECT_EQ(result.session.token, "tok");
}

TEST(ClaimNoServer, NoResponseWhenNothingListens) {
  http::Client client(test_api::closedEndpoint());
  EXPECT_EQ(net::claim(client, "DRVK-AAAA-BBBB").status, net::ClaimStatus::noResponse);
}

TEST(UsableToken, EveryByteMustBeVisibleAscii) {
  std::string allVisible;
  for (int c = 0x21; c <= 0x7e; ++c) allVisible.push_back(static_cast<char>(c));
  EXPECT_TRUE(net::isUsableToken(allVisible));
  EXPECT_TRUE(net::isUsableToken("!"));
  EXPECT_TRUE(net::isUsableToken("~"));
  EXPECT_FALSE(net::isUsableToken(""));
  for (int c : {0x00, 0x09, 0x0a, 0x0d, 0x1f, 0x20, 0x7f, 0x80, 0xc3, 0xff}) {
    EXPECT_FALSE(net::isUsableToken("ab" + std::string(1, static_cast<char>(c)) + "cd")) << "byte " << c;
    EXPECT_FALSE(net::isUsableToken(std::string(1, static_cast<char>(c)))) << "byte " << c;
  }
}

TEST(ClaimRequestBody, LeavesOutTheHashWhenItIsUnknown) {
  EXPECT_EQ(net::claimRequestBody(" ab-c ", ""), R"({"code":"AB-C","clientVersion":"0.1.0"})");
}

TEST(ErrorCode, ReadsOnlyTheNestedStringCode) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"error":{"code":"findings_limit"}})", "findings_limit"},
      {R"({"error":{"code":"a","code":"b"}})", "a"},
      {R"({"error":{"code":7}})", ""},
      {R"({"error":"code_used"})", ""},
      {R"({"code":"code_used"})", ""},
      {R"([{"error":{"code":"x"}}])", ""},
      {"", ""},
      {"{\"error\":{\"code\":\"x\"}} trailing", ""},
  };
  for (const auto& c : cases) {
    http::Response r;
    r.status = 400;
    r.body = c.first;
    EXPECT_EQ(net::errorCode(r), c.second) << c.first;
  }
}

}  // namespace
