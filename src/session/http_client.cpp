#include "session/http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/text_utils.h"

namespace {

bool isAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "a.b.c.d", each 0 to 255 written with 1 to 3 digits.
bool isDottedQuad(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && isDigit(text[i]) && i - start < 3) value = value * 10 + (text[i++] - '0');
    if (i == start || value > 255) return false;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

// A port: 1 to 5 digits with a value from 1 to 65535.
std::optional<std::uint16_t> portOf(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool isHostName(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    if (!isAsciiLetterOrDigit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool isIpv6Literal(const std::string& text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  int groups = 0;
  bool compressed = false;
  if (text.compare(0, 2, "::") == 0) {
    compressed = true;
    i = 2;
  } else if (n == 0 || text[0] == ':') {
    return false;
  }
  while (i < n) {
    const std::size_t start = i;
    while (i < n && hexDigitValue(text[i]) >= 0) ++i;
    if (i < n && text[i] == '.') {
      // An IPv4 tail ends the address and stands for two groups.
      if (!isDottedQuad(text.substr(start))) return false;
      groups += 2;
      break;
    }
    if (i == start || i - start > 4) return false;
    ++groups;
    if (i == n) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < n && text[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
    } else if (i == n) {
      return false;  // a single ':' at the end
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

std::optional<ApiEndpoint> parseApiUrl(const std::string& address) {
  static const char scheme[] = "https://";
  const std::size_t schemeLength = sizeof scheme - 1;
  if (address.size() < schemeLength) return std::nullopt;
  for (std::size_t i = 0; i < schemeLength; ++i) {
    const char c = address[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return std::nullopt;
  }
  std::string authority = address.substr(schemeLength);
  // One '/' may end the address (an empty path); any other path is refused.
  if (!authority.empty() && authority.back() == '/') authority.pop_back();

  ApiEndpoint endpoint;
  endpoint.secure = true;
  std::string host;
  std::string rest;  // what follows the host: empty or ":" + port
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos || !isIpv6Literal(authority.substr(1, close - 1))) return std::nullopt;
    // WinHTTP takes an IPv6 literal in its brackets, as it also writes it in the Host header.
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (!isHostName(host)) return std::nullopt;
    if (colon != std::string::npos) rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':') return std::nullopt;
    const auto port = portOf(rest.substr(1));
    if (!port) return std::nullopt;
    endpoint.port = *port;
  }
  endpoint.host = toWide(host);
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

// One request, shared by the caller and the thread that runs it: whichever
// lets go of it last frees it.
struct Exchange {
  Exchange(HINTERNET handle, const std::string& body, const std::string& token,
           std::shared_ptr<std::atomic<int>> abandonedAlive)
      : request(handle), body(body), token(token), abandonedAlive(std::move(abandonedAlive)) {}

  // Whether the caller gave up waiting: no further step is started.
  bool abandoned() {
    std::lock_guard<std::mutex> lock(mutex);
    return gaveUp;
  }

  HINTERNET request;
  const std::string body;
  const std::string token;
  const std::shared_ptr<std::atomic<int>> abandonedAlive;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool gaveUp = false;
  Response response;
};

// Status and body of a request that was opened; {0, ""} on any failure.
Response exchange(Exchange& x) {
  HINTERNET request = x.request;
  DWORD disable = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

  const std::wstring headers = requestHeaders(x.token);
  const DWORD length = static_cast<DWORD>(x.body.size());
  void* data = x.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(x.body.data());
  if (x.abandoned() ||
      !WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(headers.size()), data, length, length, 0))
    return Response{};
  if (x.abandoned() || !WinHttpReceiveResponse(request, nullptr)) return Response{};

  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (x.abandoned() || !WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                                            WINHTTP_NO_HEADER_INDEX))
    return Response{};

  Response response;
  response.status = static_cast<std::int32_t>(status);
  char piece[4096];
  for (;;) {
    DWORD read = 0;
    if (x.abandoned() || !WinHttpReadData(request, piece, sizeof piece, &read)) return Response{};
    if (read == 0) break;
    if (response.body.size() + read > maxResponseBytes) return Response{};
    response.body.append(piece, read);
  }
  return response;
}

// The worker alone ever touches the request handle, and closes it once its
// last call has returned: WinHTTP forbids closing a synchronous request from
// another thread while a call may be under way on it (the handle's value
// could be reused by the next request before the call starts).
void runExchange(const std::shared_ptr<Exchange>& x) {
  Response response;
  try {
    response = exchange(*x);
  } catch (...) {
    response = Response{};  // out of memory for the body: no usable response
  }
  WinHttpCloseHandle(x->request);
  std::lock_guard<std::mutex> lock(x->mutex);
  x->response = std::move(response);
  x->done = true;
  if (x->gaveUp) --*x->abandonedAlive;
  x->finished.notify_all();
}

}  // namespace

// The exchange runs on a thread of its own while the caller waits for it,
// looking at the cancel check every `cancelPoll`. The per-step time-outs do
// not bound everything: a server may trickle its answer, and a TLS handshake
// the server never answers is not always under the receive time-out. A worker
// given up on starts no further step and ends when its current call returns.
Response Client::request(const std::wstring& method, const std::wstring& path, const std::string& body,
                         const std::string& token, std::chrono::milliseconds limit) {
  const std::chrono::milliseconds wait = std::min(cap, limit);
  if (!connection || wait <= std::chrono::milliseconds::zero()) return Response{};
  if (abandonedAlive->load() >= maxAbandonedRequests || (cancelled && cancelled())) return Response{};
  HINTERNET handle = WinHttpOpenRequest(connection, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (!handle) return Response{};
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<Exchange> x;
  std::thread worker;
  try {
    x = std::make_shared<Exchange>(handle, body, token, abandonedAlive);
    worker = std::thread([x] { runExchange(x); });
  } catch (...) {
    WinHttpCloseHandle(handle);  // no worker was started
    return Response{};
  }

  std::unique_lock<std::mutex> lock(x->mutex);
  for (;;) {
    const auto left = wait - std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started);
    if (x->finished.wait_for(lock, std::max(std::chrono::milliseconds::zero(), std::min(left, cancelPoll)),
                             [&x] { return x->done; })) {
      Response response = std::move(x->response);
      lock.unlock();
      worker.join();
      return response;
    }
    if (left <= cancelPoll) break;
    // The check is the caller's: it is not asked while the worker waits on the lock.
    lock.unlock();
    const bool stop = cancelled && cancelled();
    lock.lock();
    if (stop && !x->done) break;
  }
  x->gaveUp = true;
  ++*abandonedAlive;
  lock.unlock();
  worker.detach();
  return Response{};
}

Response Client::post(const std::wstring& path, const std::string& body, const std::string& token,
                      std::chrono::milliseconds limit) {
  return request(L"POST", path, body, token, limit);
}

Response Client::get(const std::wstring& path, const std::string& token, std::chrono::milliseconds limit) {
  return request(L"GET", path, std::string(), token, limit);
}

}  // namespace http
