/*
 * Classifies server answers and computes retry waits. batchAnswer sorts a status into accepted,
 * closed or retry; only other statuses read the error code, which splits limitReached from
 * refused. batchBodyNeeded tells the caller beforehand when that body is needed. retryWait turns
 * Retry-After into a wait through retryAfterDelay, which takes whole seconds or an HTTP date. The
 * date is parsed by httpDateSeconds with DateReader and converted by daysFromCivil.
 */
#include "session/answers.h"

#include <algorithm>
#include <cstring>

#include "session/claim.h"

namespace net {

// Status 0 means no answer at all, so it is retried like a timeout or server error.
bool asksAgain(std::int32_t status) { return status == 0 || status == 408 || status == 429 || status >= 500; }

bool batchBodyNeeded(std::int32_t status) {
  // This mirrors batchAnswer: the body is needed exactly where batchAnswer reaches errorCode.
  return !(status >= 200 && status < 300) && status != 410 && !asksAgain(status);
}

BatchAnswer batchAnswer(const http::Response& response) {
  if (response.status >= 200 && response.status < 300) return BatchAnswer::accepted;
  if (response.status == 410) return BatchAnswer::closed;
  if (asksAgain(response.status)) return BatchAnswer::retry;
  return errorCode(response) == "findings_limit" ? BatchAnswer::limitReached : BatchAnswer::refused;
}

namespace {

constexpr std::int64_t secondsPerDay = 86400;

// Reads the HTTP date forms one piece at a time; any mismatch leaves it failed.
struct DateReader {
  const std::string& text;
  std::size_t at = 0;
  bool ok = true;

  bool literal(const char* expected) {
    const std::size_t n = std::strlen(expected);
    // Once a read fails, every later read fails too, so a parse can run to the end and check `ok`
    // once.
    ok = ok && text.compare(at, n, expected) == 0;
    if (ok) at += n;
    return ok;
  }
  // Exactly `digits` digits (a leading space stands for a zero when `spaced`).
  int number(int digits, bool spaced = false) {
    int value = 0;
    // With `spaced`, " 6" reads as 6. A space anywhere else, or the end of the text, fails.
    for (int i = 0; ok && i < digits; ++i, ++at) {
      const char c = at < text.size() ? text[at] : '\0';
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
      } else if (!(spaced && i == 0 && c == ' ')) {
        ok = false;
      }
    }
    return value;
  }
  // One of `names`, as its index.
  int oneOf(const char* const* names, int count) {
    // The first name that is a prefix wins. No name in these lists is a prefix of another, so the
    // order does not matter.
    for (int i = 0; ok && i < count; ++i) {
      const std::size_t n = std::strlen(names[i]);
      if (text.compare(at, n, names[i]) == 0) {
        at += n;
        return i;
      }
    }
    ok = false;
    return 0;
  }
};

const char* const shortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const longDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Years are counted from March, so the leap day ends the year. For 1970-01-01: year 1969, era 4,
  // yearOfEra 369, dayOfYear 306, dayOfEra 135080, and 584388 + 135080 - 719468 = 0.
  year -= month <= 2;
  // Floor division, so a negative year falls in the era below.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

std::optional<std::int64_t> httpDateSeconds(const std::string& text) {
  DateReader r{text};
  int day = 0;
  int month = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  const auto clock = [&] {
    hour = r.number(2);
    r.literal(":");
    minute = r.number(2);
    r.literal(":");
    second = r.number(2);
  };
  // The obsolete form has its comma after a full day name, not at index 3, while the asctime form
  // has no comma at all.
  const bool obsolete = text.size() > 3 && text[3] != ',' && text.find(',') != std::string::npos;
  if (text.size() > 3 && (text[3] == ',' || obsolete)) {
    // "Sun, 06 Nov 1994 08:49:37 GMT", or "Sunday, 06-Nov-94 08:49:37 GMT"
    r.oneOf(obsolete ? longDays : shortDays, 7);
    r.literal(", ");
    const char* separator = obsolete ? "-" : " ";
    day = r.number(2);
    r.literal(separator);
    month = r.oneOf(months, 12) + 1;
    r.literal(separator);
    if (obsolete) {
      const int twoDigits = r.number(2);
      // Years 70-99 map to the 1900s and 00-69 to the 2000s, so "94" gives 1994.
      year = twoDigits < 70 ? 2000 + twoDigits : 1900 + twoDigits;
    } else {
      year = r.number(4);
    }
    r.literal(" ");
    clock();
    r.literal(" GMT");
  } else {  // "Sun Nov  6 08:49:37 1994"
    r.oneOf(shortDays, 7);
    r.literal(" ");
    month = r.oneOf(months, 12) + 1;
    r.literal(" ");
    day = r.number(2, true);
    r.literal(" ");
    clock();
    r.literal(" ");
    year = r.number(4);
  }
  // Requiring `at` to reach the end rejects trailing text. Second 60 is allowed for a leap second.
  if (!r.ok || r.at != text.size() || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  // "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777.
  return daysFromCivil(year, month, day) * secondsPerDay + hour * 3600 + minute * 60 + second;
}

std::optional<std::chrono::milliseconds> retryAfterDelay(const std::string& value,
                                                         std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  const milliseconds longest = std::chrono::hours(24);
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const std::size_t last = value.find_last_not_of(" \t");
  const std::string text = value.substr(first, last - first + 1);
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    std::int64_t seconds = 0;
    for (char c : text) {
      seconds = seconds * 10 + (c - '0');
      // Returns as soon as the count passes a day, so a long run of digits cannot overflow;
      // "999999999999" gives 24 hours.
      if (seconds > secondsPerDay) return longest;
    }
    return milliseconds(seconds * 1000);
  }
  const auto date = httpDateSeconds(text);
  if (!date) return std::nullopt;
  const auto nowMs = std::chrono::duration_cast<milliseconds>(now.time_since_epoch());
  // A date in the past gives a negative wait, which is clamped to zero.
  const milliseconds wait = milliseconds(*date * 1000) - nowMs;
  return std::clamp(wait, milliseconds::zero(), longest);
}

std::chrono::milliseconds retryWait(const http::Response& response, std::chrono::system_clock::time_point now) {
  const auto asked = retryAfterDelay(response.retryAfter, now);
  // A missing or unreadable Retry-After, or one shorter than retryDelay, gives 2000 ms: "1" waits
  // 2000 ms, "5" waits 5000 ms.
  return std::max(retryDelay, asked.value_or(retryDelay));
}

}  // namespace net
