#include "session/http_client.h"

#include <windows.h>
#include <winhttp.h>

#include "foundation/text_utils.h"

std::optional<ApiEndpoint> parseApiUrl(const std::string& address) {
  const std::wstring wide = toWide(address);
  wchar_t host[256] = {};
  wchar_t user[2] = {};
  wchar_t path[8] = {};
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUserName = user;
  parts.dwUserNameLength = 2;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 8;
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  if (parts.dwUserNameLength != 0) return std::nullopt;
  if (parts.dwHostNameLength == 0) return std::nullopt;
  if (parts.dwUrlPathLength > 1) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  ApiEndpoint endpoint;
  endpoint.secure = true;
  endpoint.host.assign(host, parts.dwHostNameLength);
  endpoint.port = parts.nPort;
  return endpoint;
}

namespace http {

std::wstring requestHeaders(const std::string& token) {
  std::wstring headers = L"Content-Type: application/json\r\nAccept: application/json\r\n";
  if (!token.empty()) headers += L"Authorization: Bearer " + toWide(token) + L"\r\n";
  return headers;
}

Client::Client(const ApiEndpoint& endpoint) : secure(endpoint.secure) {
  session = WinHttpOpen(userAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return;
  WinHttpSetTimeouts(session, 5000, 5000, 10000, 10000);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  connection = WinHttpConnect(session, endpoint.host.c_str(), endpoint.port, 0);
}

Client::~Client() {
  if (connection) WinHttpCloseHandle(connection);
  if (session) WinHttpCloseHandle(session);
}

namespace {

// Status and body of a request that was opened; {0, ""} on any failure.
Response exchange(HINTERNET request, const std::string& body, const std::string& token) {
  DWORD disable = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

  const std::wstring headers = requestHeaders(token);
  const DWORD length = static_cast<DWORD>(body.size());
  void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
  if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(headers.size()), data, length, length, 0))
    return Response{};
  if (!WinHttpReceiveResponse(request, nullptr)) return Response{};

  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
    return Response{};

  Response response;
  response.status = static_cast<std::int32_t>(status);
  char piece[4096];
  for (;;) {
    DWORD read = 0;
    if (!WinHttpReadData(request, piece, sizeof piece, &read)) return Response{};
    if (read == 0) break;
    if (response.body.size() + read > maxResponseBytes) return Response{};
    response.body.append(piece, read);
  }
  return response;
}

}  // namespace

Response Client::request(const std::wstring& method, const std::wstring& path, const std::string& body,
                         const std::string& token) {
  if (!connection) return Response{};
  HINTERNET handle = WinHttpOpenRequest(connection, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (!handle) return Response{};
  Response response = exchange(handle, body, token);
  WinHttpCloseHandle(handle);
  return response;
}

Response Client::post(const std::wstring& path, const std::string& body, const std::string& token) {
  return request(L"POST", path, body, token);
}

Response Client::get(const std::wstring& path, const std::string& token) {
  return request(L"GET", path, std::string(), token);
}

}  // namespace http
