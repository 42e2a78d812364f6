// The program's one way to talk to the API: an address check and a small
// synchronous HTTPS client over WinHTTP. Every failure is status 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct ApiEndpoint {
  bool secure = true;
  std::wstring host;
  std::uint16_t port = 443;
};

// Accepts only https addresses with a host, no user name and no path beyond "/".
std::optional<ApiEndpoint> parseApiUrl(const std::string& address);

namespace http {

inline constexpr const wchar_t* userAgent = L"dravik-stub/0.1.0";
inline constexpr std::size_t maxResponseBytes = 1048576;

struct Response {
  std::int32_t status = 0;  // 0 when no usable response was received
  std::string body;
};

// The header block of one request: the two JSON headers, then the bearer
// line when a token is held.
std::wstring requestHeaders(const std::string& token);

class Client {
 public:
  explicit Client(const ApiEndpoint& endpoint);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response request(const std::wstring& method, const std::wstring& path, const std::string& body,
                   const std::string& token);
  Response post(const std::wstring& path, const std::string& body, const std::string& token);
  Response get(const std::wstring& path, const std::string& token);

  bool secure = true;
  void* session = nullptr;     // WinHTTP session handle
  void* connection = nullptr;  // WinHTTP connection handle
};

}  // namespace http
