// What the scan makes of the server's answers: which end a step, which are
// asked again, and after how long.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "session/http_client.h"

namespace net {

inline constexpr std::chrono::milliseconds retryDelay{2000};  // the least wait before asking again

// The answer to one findings batch.
enum class BatchAnswer {
  accepted,      // 2xx: the batch is the server's, whatever its body does
  closed,        // 410: the staff closed the session
  retry,         // no answer, 408, 429 or 5xx: the same findings again, after a wait
  limitReached,  // "findings_limit": the server keeps what it has and wants no more
  refused,       // any other status: this batch will not be taken
};

// True for the statuses by which a server asks to be asked again: 408, 429
// and 500 and above (and 0, no answer).
bool asksAgain(std::int32_t status);

// Whether a batch needs the body of an answer with this status: only a
// refusal's, for its error code. Every other status decides alone.
bool batchBodyNeeded(std::int32_t status);
BatchAnswer batchAnswer(const http::Response& response);

// Seconds since 1970 of an HTTP date in any of its three forms:
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and
// "Sun Nov  6 08:49:37 1994". Empty for anything else.
std::optional<std::int64_t> httpDateSeconds(const std::string& text);

// The wait a Retry-After value asks for as of `now`: whole seconds, or the
// time until an HTTP date (none for a date past). Empty when the value is
// neither; a wait of more than a day counts as a day.
std::optional<std::chrono::milliseconds> retryAfterDelay(const std::string& value,
                                                         std::chrono::system_clock::time_point now);

// How long to wait before asking again: what Retry-After asks for, never
// less than `retryDelay`.
std::chrono::milliseconds retryWait(const http::Response& response, std::chrono::system_clock::time_point now);

}  // namespace net
