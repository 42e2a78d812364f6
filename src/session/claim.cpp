/*
 * Claims a session with a code. claim posts the trimmed, upper-cased code, the app version and the
 * SHA-256 of the running executable to /v1/claim, and claimResultFor reads the answer. A 200
 * answer is ok only when its sessionId and token pass their checks. For other answers, known error
 * codes map to statuses and anything else keeps ClaimResult's default status.
 */
#include "session/claim.h"

#include <windows.h>

#include <vector>

#include "foundation/json.h"
#include "foundation/text_utils.h"
#include "rules/file_hash.h"

namespace net {

const std::string& ownFileSha256() {
  // Computed once, on first use. 32768 wide characters fit the longest extended path. A length of
  // 0 means failure and a full buffer means truncation; either gives an empty hash, which
  // claimRequestBody then leaves out.
  static const std::string hash = [] {
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return std::string();
    return sha256File(std::wstring(buffer.data(), length)).hex;
  }();
  return hash;
}

std::string claimRequestBody(const std::string& code, const std::string& clientSha256) {
  json::Value body = json::makeObject();
  // A code typed as " ab12 " is sent as "AB12".
  body.add("code", json::makeString(toUpper(trim(code))));
  body.add("clientVersion", json::makeString(appVersion));
  if (!clientSha256.empty()) body.add("clientSha256", json::makeString(clientSha256));
  return json::dump(body);
}

bool isValidSessionId(const std::string& id) {
  // Accepts 1 to 64 ASCII letters, digits or hyphens, nothing else.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') return false;
  }
  return true;
}

bool isUsableToken(const std::string& token) {
  // The token becomes a request header line: a control byte would let the
  // answer add headers of its own to every later request, a space or a byte
  // beyond ASCII would be read differently by each HTTP stack on the way.
  if (token.empty()) return false;
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string errorCode(const http::Response& response) {
  const auto parsed = json::parse(response.body);
  if (!parsed) return std::string();
  const json::Value* error = parsed->find("error");
  if (!error) return std::string();
  const json::Value* code = error->find("code");
  if (!code) return std::string();
  return code->asString();
}

ClaimResult claimResultFor(const http::Response& response) {
  ClaimResult result;
  if (response.status == 0) {
    result.status = ClaimStatus::noResponse;
    return result;
  }
  if (response.status == 200) {
    const auto parsed = json::parse(response.body);
    // A 200 with an unreadable body, a missing field or a failed check keeps the default status.
    if (!parsed) return result;
    const json::Value* id = parsed->find("sessionId");
    const json::Value* token = parsed->find("token");
    if (!id || !token) return result;
    result.session.id = id->asString();
    result.session.token = token->asString();
    if (isValidSessionId(result.session.id) && isUsableToken(result.session.token)) result.status = ClaimStatus::ok;
    return result;
  }
  const std::string code = errorCode(response);
  // Both codes mean the server has no usable code; codes not named here keep the default status.
  if (code == "invalid_request" || code == "code_not_found") {
    result.status = ClaimStatus::invalidCode;
  } else if (code == "code_used") {
    result.status = ClaimStatus::codeUsed;
  } else if (code == "code_expired") {
    result.status = ClaimStatus::codeExpired;
  }
  return result;
}

ClaimResult claim(http::Client& client, const std::string& code) {
  const std::string body = claimRequestBody(code, ownFileSha256());
  return claimResultFor(client.post(L"/v1/claim", body, std::string()));
}

}  // namespace net
