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
// start, each later piece within it of the one before, and the whole answer,
// its status and its body, within it of the last piece (or by the end of the
// size allowance below, when that is later). The per-step time-outs alone do
// not bound a server that answers slowly, or one that never finishes the TLS
// handshake.
inline constexpr std::chrono::milliseconds requestCap{30000};
// The slowest uplink a request body is waited for: on top of the cap a
// request is allowed one second for every this many bytes of its body. The
// client sees no progress while the body sits in the socket buffers (they
// may hold hundreds of kilobytes), so progress alone cannot tell a slow
// reader from a dead one.
inline constexpr std::size_t slowUplinkBytesPerSecond = 2048;
// A body is handed to WinHTTP in pieces of this size: a request given up on
// sends no further piece. At the slowest uplink one piece frees its room in
// the socket buffer within the send time-out (10 s).
inline constexpr std::size_t sendPiece = 16384;
// How often the wait for a request looks at the cancel check.
inline constexpr std::chrono::milliseconds cancelPoll{50};
// Requests given up on whose worker is still inside a WinHTTP call. Past
// this many a request answers status 0 without opening another: a link that
// swallows requests cannot pile up threads and sockets.
inline constexpr int maxAbandonedRequests = 2;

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
  std::string body;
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

  // `limit` bounds this one request as a whole, for a caller with a deadline
  // of its own; zero or less gives status 0 without a request.
  Response request(const std::wstring& method, const std::wstring& path, const std::string& body,
                   const std::string& token, std::chrono::milliseconds limit = noLimit);
  Response post(const std::wstring& path, const std::string& body, const std::string& token,
                std::chrono::milliseconds limit = noLimit);
  Response get(const std::wstring& path, const std::string& token, std::chrono::milliseconds limit = noLimit);

  static constexpr std::chrono::milliseconds noLimit = std::chrono::milliseconds::max();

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
  // Workers of requests given up on that have not ended yet. Shared with
  // them, as they may outlive the client.
  std::shared_ptr<std::atomic<int>> abandonedAlive = std::make_shared<std::atomic<int>>(0);
};

}  // namespace http
