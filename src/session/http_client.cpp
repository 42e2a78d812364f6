#include "session/http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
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

namespace {
// The per-step time-outs of WinHttpSetTimeouts, in milliseconds.
constexpr int resolveTimeout = 5000;
constexpr int connectTimeout = 5000;
constexpr int sendTimeout = 10000;
constexpr DWORD receiveTimeout = static_cast<DWORD>(answerReadTimeout.count());  // for each read of the answer
}  // namespace

std::chrono::milliseconds requestTimeLeft(const RequestClock& clock, std::chrono::steady_clock::time_point now,
                                          const RequestRule& rule) {
  using std::chrono::milliseconds;
  // All as offsets from the start, so that a limit of milliseconds::max() is never added to.
  const auto sinceStart = [&clock](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t - clock.started);
  };
  const std::uint64_t floor = rule.uplinkFloor > 0 ? rule.uplinkFloor : 1;
  const milliseconds forBody(static_cast<milliseconds::rep>(
      std::min<std::uint64_t>(clock.bodySize, UINT64_MAX / 1000) * 1000 / floor));
  const milliseconds bySize = rule.cap + forBody;
  const milliseconds byProgress = sinceStart(clock.lastProgress) + rule.cap;
  const milliseconds end = std::min(rule.limit, std::max(bySize, byProgress));
  return end - sinceStart(now);
}

Handles::~Handles() {
  if (connection) WinHttpCloseHandle(connection);
  if (session) WinHttpCloseHandle(session);
}

Client::Client(const ApiEndpoint& endpoint) : secure(endpoint.secure) {
  HINTERNET session = WinHttpOpen(userAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return;
  handles->session = session;
  WinHttpSetTimeouts(session, resolveTimeout, connectTimeout, sendTimeout, receiveTimeout);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  handles->connection = WinHttpConnect(session, endpoint.host.c_str(), endpoint.port, 0);
}

namespace {

// One request, shared by the caller and the thread that runs it: whichever
// lets go of it last frees it, and with it its hold on the session and
// connection handles, which thus outlive every call on the request.
struct Exchange {
  Exchange(HINTERNET handle, std::shared_ptr<Handles> parents, const std::string& body, const std::string& token,
           const RequestRule& rule, std::function<bool(std::int32_t)> bodyNeeded,
           std::shared_ptr<std::atomic<int>> abandonedAlive)
      : parents(std::move(parents)),
        request(handle),
        body(body),
        token(token),
        rule(rule),
        bodyNeeded(std::move(bodyNeeded)),
        abandonedAlive(std::move(abandonedAlive)) {
    clock.started = clock.lastProgress = std::chrono::steady_clock::now();
    clock.bodySize = this->body.size();
  }

  // Whether the caller stopped waiting: no further step is started.
  bool isReleased() {
    std::lock_guard<std::mutex> lock(mutex);
    return released;
  }
  void progressed() {
    std::lock_guard<std::mutex> lock(mutex);
    clock.lastProgress = std::chrono::steady_clock::now();
  }
  std::chrono::milliseconds timeLeft() {
    std::lock_guard<std::mutex> lock(mutex);
    return requestTimeLeft(clock, std::chrono::steady_clock::now(), rule);
  }
  void statusCame(std::int32_t code, std::string retryAfterText) {
    std::lock_guard<std::mutex> lock(mutex);
    status = code;
    retryAfter = std::move(retryAfterText);
    statusAt = std::chrono::steady_clock::now();
    statusSeen = true;
    finished.notify_all();
  }

  const std::shared_ptr<Handles> parents;
  HINTERNET request;
  const std::string body;
  const std::string token;
  const RequestRule rule;
  const std::function<bool(std::int32_t)> bodyNeeded;  // see RequestOptions
  const std::shared_ptr<std::atomic<int>> abandonedAlive;
  std::mutex mutex;
  std::condition_variable finished;  // the status line came, or the worker ended
  RequestClock clock;
  bool statusSeen = false;
  std::int32_t status = 0;
  std::string retryAfter;
  std::chrono::steady_clock::time_point statusAt;
  bool done = false;       // the worker ended
  bool bodyWhole = false;  // set with done: `answerBody` is the whole body
  std::string answerBody;
  bool released = false;   // the caller stopped waiting
  bool counted = false;    // released before the status line came: one of the given-up requests
};

// Gives both the time-out of each read (the receive time-out) and the wait
// for the answer's headers (WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT) the
// time given; the other per-step time-outs keep their values.
void setReceiveTimeouts(HINTERNET request, DWORD milliseconds) {
  WinHttpSetTimeouts(request, resolveTimeout, connectTimeout, sendTimeout, static_cast<int>(milliseconds));
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &milliseconds, sizeof milliseconds);
}

// The Retry-After header's value, or empty when there is none or it is too
// long to be a delay.
std::string retryAfterOf(HINTERNET request) {
  wchar_t text[maxRetryAfterChars + 1];
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::string();
  return toUtf8(std::wstring_view(text, size / sizeof(wchar_t)));
}

// Sends the request and waits for its status line, which it hands to the
// caller (statusCame); then reads the body while the caller still waits.
// False on any failure before the status line.
bool sendAndReceiveStatus(Exchange& x) {
  HINTERNET request = x.request;
  DWORD disable = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

  // The headers go first, then the body piece by piece, so that a request
  // given up on hands over no further piece: the client's next attempt at
  // the same batch never runs beside a copy of itself that is still sending.
  const std::wstring headers = requestHeaders(x.token);
  const DWORD length = static_cast<DWORD>(x.body.size());
  if (x.isReleased() || !WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                            WINHTTP_NO_REQUEST_DATA, 0, length, 0))
    return false;
  for (std::size_t sent = 0; sent < x.body.size();) {
    const DWORD piece = static_cast<DWORD>(std::min(sendPiece, x.body.size() - sent));
    DWORD written = 0;
    if (x.isReleased() || !WinHttpWriteData(request, x.body.data() + sent, piece, &written) || written == 0)
      return false;
    sent += written;
    x.progressed();
  }

  // The last pieces may still sit in the socket buffers while a slow link
  // carries them: the wait for the answer's headers gets the time the rule
  // still allows (at least the receive time-out), not the receive time-out
  // alone. The body's reads go back to that time-out.
  const auto left = x.timeLeft();
  if (left <= std::chrono::milliseconds::zero()) return false;
  setReceiveTimeouts(request, static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(
                                  std::max<std::chrono::milliseconds::rep>(left.count(), receiveTimeout), MAXLONG)));
  if (x.isReleased() || !WinHttpReceiveResponse(request, nullptr)) return false;
  setReceiveTimeouts(request, receiveTimeout);

  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
    return false;
  x.statusCame(static_cast<std::int32_t>(status), retryAfterOf(request));
  return true;
}

// The body, read as it comes: each wait is for what is there, not for a
// whole buffer, so a reader released by the caller stops at its next piece
// of a trickling body (or at the receive time-out of a stalled one).
// False when it is not whole: a read failed, it passed the size limit or
// the caller stopped waiting. `body` null: the body is read to its end (so
// the connection can serve the next request) and not kept, since a reader
// the caller left may go on for a while with what it holds.
bool readBody(Exchange& x, std::string* body) {
  char piece[4096];
  for (;;) {
    DWORD available = 0;
    if (x.isReleased() || !WinHttpQueryDataAvailable(x.request, &available)) return false;
    if (available == 0) return true;
    DWORD read = 0;
    const DWORD wanted = std::min<DWORD>(available, sizeof piece);
    if (x.isReleased() || !WinHttpReadData(x.request, piece, wanted, &read)) return false;
    if (read == 0) return true;
    if (body == nullptr) continue;
    if (body->size() + read > maxResponseBytes) return false;
    body->append(piece, read);
  }
}

// The worker alone ever touches the request handle, and closes it once its
// last call has returned: WinHTTP forbids closing a synchronous request from
// another thread while a call may be under way on it (the handle's value
// could be reused by the next request before the call starts). The worker's
// hold on the session and connection ends after that close.
void runExchange(const std::shared_ptr<Exchange>& x) {
  std::string body;
  bool whole = false;
  try {
    // The status is this thread's own to read: it set it.
    whole = sendAndReceiveStatus(*x) && readBody(*x, !x->bodyNeeded || x->bodyNeeded(x->status) ? &body : nullptr);
  } catch (...) {
    whole = false;  // out of memory for the body: no usable body
  }
  WinHttpCloseHandle(x->request);
  std::lock_guard<std::mutex> lock(x->mutex);
  if (whole) x->answerBody = std::move(body);
  x->bodyWhole = whole;
  x->done = true;
  if (x->counted) --*x->abandonedAlive;
  x->finished.notify_all();
}

// The answer the caller gets once the worker ended or the status line
// decided (under the exchange's lock).
Response answerOf(Exchange& x, bool statusDecides) {
  Response response;
  if (!x.statusSeen || !(statusDecides || (x.done && x.bodyWhole))) return response;
  response.status = x.status;
  response.retryAfter = std::move(x.retryAfter);
  if (x.done && x.bodyWhole) response.body = std::move(x.answerBody);
  return response;
}

}  // namespace

// The exchange runs on a thread of its own while the caller waits for it,
// looking at the cancel check and the time rule every `cancelPoll`. The
// per-step time-outs do not bound everything: a server may trickle its
// answer, and a TLS handshake the server never answers is not always under
// the receive time-out. A worker released starts no further step (no
// further piece of the body, no further read) and ends when its current
// call returns.
Response Client::request(const std::wstring& method, const std::wstring& path, const std::string& body,
                         const std::string& token, const RequestOptions& options) {
  // A copy, so that the parents outlive the request even should the client go first.
  const std::shared_ptr<Handles> parents = handles;
  if (!parents || !parents->connection || options.limit <= std::chrono::milliseconds::zero()) return Response{};
  const int givenUpAllowed = maxAbandonedRequests + (options.essential ? essentialReserve : 0);
  if (abandonedAlive->load() >= givenUpAllowed || (cancelled && cancelled())) return Response{};
  HINTERNET handle = WinHttpOpenRequest(parents->connection, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (!handle) return Response{};
  RequestRule rule;
  rule.cap = cap;
  rule.limit = options.limit;
  rule.uplinkFloor = uplinkFloor;
  std::shared_ptr<Exchange> x;
  std::thread worker;
  try {
    x = std::make_shared<Exchange>(handle, parents, body, token, rule, options.bodyNeeded, abandonedAlive);
    worker = std::thread([x] { runExchange(x); });
  } catch (...) {
    WinHttpCloseHandle(handle);  // no worker was started
    return Response{};
  }

  // Whether the status line that came answers the request without its body.
  const auto statusDecides = [&options, &x] {
    return x->statusSeen && options.bodyNeeded && !options.bodyNeeded(x->status);
  };
  std::unique_lock<std::mutex> lock(x->mutex);
  for (;;) {
    if (x->done) break;
    if (statusDecides()) {
      // Its body is kept only when it is whole soon after.
      x->finished.wait_until(lock, x->statusAt + statusBodyGrace, [&x] { return x->done; });
      break;
    }
    const auto left = requestTimeLeft(x->clock, std::chrono::steady_clock::now(), x->rule);
    if (x->finished.wait_for(lock, std::max(std::chrono::milliseconds::zero(), std::min(left, cancelPoll)),
                             [&] { return x->done || statusDecides(); }))
      continue;
    if (!requestMayContinue(x->clock, std::chrono::steady_clock::now(), x->rule)) break;
    // The check is the caller's: it is not asked while the worker waits on the lock.
    lock.unlock();
    const bool stop = cancelled && cancelled();
    lock.lock();
    if (stop && !x->done) break;
  }
  Response response = answerOf(*x, statusDecides());
  if (x->done) {
    lock.unlock();
    worker.join();
    return response;
  }
  x->released = true;
  if (!x->statusSeen) {
    x->counted = true;
    ++*abandonedAlive;
  }
  lock.unlock();
  worker.detach();
  return response;
}

Response Client::post(const std::wstring& path, const std::string& body, const std::string& token,
                      const RequestOptions& options) {
  return request(L"POST", path, body, token, options);
}

Response Client::get(const std::wstring& path, const std::string& token, const RequestOptions& options) {
  return request(L"GET", path, std::string(), token, options);
}

}  // namespace http
