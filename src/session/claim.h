// Claiming a session code at the API.
#pragma once

#include <cstdint>
#include <string>

#include "session/http_client.h"

namespace net {

inline constexpr const char* appVersion = "0.1.0";

struct Session {
  std::string id;     // 1 to 64 ASCII letters, digits or '-'
  std::string token;  // bearer token of every later request
};

enum class ClaimStatus : std::int32_t {
  ok = 0,
  invalidCode = 1,
  codeUsed = 2,
  codeExpired = 3,
  noResponse = 4,
  serverError = 5,
};

struct ClaimResult {
  ClaimStatus status = ClaimStatus::serverError;
  Session session;  // meaningful only when status is ok
};

ClaimResult claim(http::Client& client, const std::string& code);

// The "code" of an {"error":{"code":...}} body, or empty.
std::string errorCode(const http::Response& response);

// SHA-256 of the running executable, computed once per process; empty when
// it cannot be had.
const std::string& ownFileSha256();

// The pure decisions of a claim, apart from the network.
std::string claimRequestBody(const std::string& code, const std::string& clientSha256);
ClaimResult claimResultFor(const http::Response& response);
bool isValidSessionId(const std::string& id);
// Not empty, every byte visible ASCII (0x21 to 0x7E).
bool isUsableToken(const std::string& token);

}  // namespace net
