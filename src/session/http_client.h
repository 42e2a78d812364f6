// The program's one way to talk to the API: an address check and a small
// synchronous HTTPS client over WinHTTP. Every failure is status 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct ApiEndpoint {
  bool secure = true;
  std::wstring host;  // a name, a dotted address, or a bracketed IPv6 literal
  std::uint16_t port = 443;
};

// Accepts only "https://" + host + optional ":port" + optional "/": a host of
// ASCII letters, digits, '-' and '.' (at most 255), or a bracketed IPv6
// literal, and a port of 1 to 5 digits from 1 to 65535. Nothing else: no user
// name, path, query, fragment, white space or other byte. The check is the
// program's own, so WinHTTP never sees an address it would read otherwise.
std::optional<ApiEndpoint> parseApiUrl(const std::string& address);

// True when the text is an IPv6 address in the textual forms of RFC 4291
// (with "::" at most once, and an IPv4 tail allowed), without zone or brackets.
bool isIpv6Literal(const std::string& text);

namespace http {

inline constexpr const wchar_t* userAgent = L"dravik-stub/0.1.0";
inline constexpr std::size_t maxResponseBytes = 1048576;
// The time a request is given from its start and again from each piece of
// its body that WinHTTP takes; only those pieces count as progress. The
// connection, the TLS handshake and the first piece come within it of the
// start, each later piece within it of the one before, and the answer's
// status line, and the body when the caller reads it, within it of the last
// piece (or by the end of the size allowance below, when that is later). So
// a claim or a rules download is answered in full within 30 s or counts as
// no answer. The per-step time-outs alone do not bound a server that answers
// slowly, or one that never finishes the TLS handshake.
inline constexpr std::chrono::milliseconds requestCap{30000};
// The slowest uplink a request body is waited for: on top of the cap a
// request is allowed one second for every this many bytes of its body. The
// client sees no progress while the body sits in the socket buffers (they
// may hold hundreds of kilobytes), so progress alone cannot tell a slow
// reader from a dead one; callers keep bodies small (a findings batch is at
// most 64 KiB) so that this allowance stays near a minute.
inline constexpr std::size_t slowUplinkBytesPerSecond = 2048;
// A body is handed to WinHTTP in pieces of this size: a request given up on
// hands over no further piece (what the system already took may still be
// delivered). At the slowest uplink one piece frees its room in the socket
// buffer within the send time-out (10 s).
inline constexpr std::size_t sendPiece = 16384;
// How often the wait for a request looks at the cancel check.
inline constexpr std::chrono::milliseconds cancelPoll{50};
// Requests given up on before their status line came whose worker is still
// inside a WinHTTP call. Past this many a request answers status 0 without
// opening another: a link that swallows requests cannot pile up threads and
// sockets. A worker left reading the body of an answer whose status line
// came does not count: it ends at its next read (each read is bounded by
// the receive time-out).
inline constexpr int maxAbandonedRequests = 2;
// How many more given-up requests an essential request (the completion) is
// still opened beside: the staff are told how the scan ended whatever the
// upload left behind.
inline constexpr int essentialReserve = 2;
// How long an answer that its status line decides waits for its body: a
// body whole by then is kept (and the connection can serve the next
// request), one that is not is left unread.
inline constexpr std::chrono::milliseconds statusBodyGrace{500};
// The longest wait for one read of an answer: a worker released while it
// reads ends by then.
inline constexpr std::chrono::milliseconds answerReadTimeout{10000};
// The longest Retry-After value kept; a longer one is not a delay.
inline constexpr std::size_t maxRetryAfterChars = 64;
inline constexpr std::chrono::milliseconds noLimit = std::chrono::milliseconds::max();

// The times that decide whether a request running is still waited for.
struct RequestClock {
  std::chrono::steady_clock::time_point started;
  // When the last piece of the body was taken by WinHTTP; `started` before.
  std::chrono::steady_clock::time_point lastProgress;
  std::size_t bodySize = 0;
};

struct RequestRule {
  std::chrono::milliseconds cap = requestCap;
  std::chrono::milliseconds limit = std::chrono::milliseconds::max();  // the caller's, for the whole request
  std::size_t uplinkFloor = slowUplinkBytesPerSecond;                  // bytes a second
};

// The time the request may still take from `now`: it ends at the later of
// `started` + cap + bodySize / uplinkFloor and `lastProgress` + cap, and never
// after `started` + limit. Zero or less: give up.
std::chrono::milliseconds requestTimeLeft(const RequestClock& clock, std::chrono::steady_clock::time_point now,
                                          const RequestRule& rule);
inline bool requestMayContinue(const RequestClock& clock, std::chrono::steady_clock::time_point now,
                               const RequestRule& rule) {
  return requestTimeLeft(clock, now, rule) > std::chrono::milliseconds::zero();
}

struct Response {
  std::int32_t status = 0;  // 0 when no usable response was received
  std::string body;         // whole, or empty
  std::string retryAfter;   // the Retry-After header as sent; empty when none
};

// What a caller asks of one request.
struct RequestOptions {
  // Bounds this one request as a whole, for a caller with a deadline of its
  // own; zero or less gives status 0 without a request.
  std::chrono::milliseconds limit = noLimit;
  // The statuses whose body the caller reads; empty: every status. For any
  // other status the status line answers the request: it is returned once
  // it has come, with its body only when that was whole within
  // `statusBodyGrace`, so a body that trickles cannot turn an answer into
  // none.
  std::function<bool(std::int32_t)> bodyNeeded;
  // Opened beside up to `essentialReserve` more given-up requests.
  bool essential = false;
};

// The header block of one request: the two JSON headers, then the bearer
// line when a token is held.
std::wstring requestHeaders(const std::string& token);

// The WinHTTP session and connection handles, shared by the client and
// every request still running: a request given up on may still be inside a
// call on its own handle in its worker, and Windows does not promise that
// such a call goes on once the request's parents are closed from another
// thread. The last owner to let go closes the connection, then the session.
struct Handles {
  Handles() = default;
  ~Handles();
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  void* session = nullptr;     // WinHTTP session handle
  void* connection = nullptr;  // WinHTTP connection handle
};

class Client {
 public:
  explicit Client(const ApiEndpoint& endpoint);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response request(const std::wstring& method, const std::wstring& path, const std::string& body,
                   const std::string& token, const RequestOptions& options = {});
  Response post(const std::wstring& path, const std::string& body, const std::string& token,
                const RequestOptions& options = {});
  Response get(const std::wstring& path, const std::string& token, const RequestOptions& options = {});

  bool secure = true;
  // Never empty after construction; its connection is null when it could
  // not be opened, and then every request answers status 0.
  std::shared_ptr<Handles> handles = std::make_shared<Handles>();
  // The time rule of each request; tests shorten it.
  std::chrono::milliseconds cap = requestCap;
  std::size_t uplinkFloor = slowUplinkBytesPerSecond;
  // Asked while a request is waited for (set by the interface to its cancel
  // flag): once it answers true the wait ends at once with status 0, so a
  // Ctrl+C is not held up by a server that does not answer. May be empty.
  std::function<bool()> cancelled;
  // Workers of requests given up on before their status line came that
  // have not ended yet. Shared with them, as they may outlive the client.
  std::shared_ptr<std::atomic<int>> abandonedAlive = std::make_shared<std::atomic<int>>(0);
};

}  // namespace http
