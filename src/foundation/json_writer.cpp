#include "foundation/json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace json {

Value& Value::add(std::string key, Value value) {
  members.emplace_back(std::move(key), std::move(value));
  return *this;
}

const Value* Value::find(const std::string& key) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& member : members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

std::string Value::asString() const { return kind == Kind::String ? text : std::string(); }

Value makeString(std::string text) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(text);
  return v;
}

Value makeObject() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

namespace {

// Bytes copied as they are: printable ASCII and DEL, except the quote and the
// backslash. Everything else needs an escape or a UTF-8 check.
struct PlainBytes {
  bool plain[256];
  constexpr PlainBytes() : plain() {
    for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  }
};
constexpr PlainBytes plainBytes;

// The letter after the backslash for each ASCII byte that needs an escape;
// 'u' means the six-byte form \u00XX.
struct EscapeLetters {
  char letter[0x80];
  constexpr EscapeLetters() : letter() {
    for (int b = 0; b < 0x20; ++b) letter[b] = 'u';
    letter['"'] = '"';
    letter['\\'] = '\\';
    letter['\b'] = 'b';
    letter['\t'] = 't';
    letter['\n'] = 'n';
    letter['\f'] = 'f';
    letter['\r'] = 'r';
  }
};
constexpr EscapeLetters escapeLetters;

// True when none of the eight bytes in `v` needs attention: no byte below
// 0x20 or from 0x80, no quote, no backslash. Each test sets the high bit of
// a byte lane when some lane matches; only whether any lane does matters.
bool eightPlainBytes(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const std::uint64_t control = (v - ones * 0x20) & ~v;
  const std::uint64_t quote = ((v ^ (ones * 0x22)) - ones) & ~(v ^ (ones * 0x22));
  const std::uint64_t backslash = ((v ^ (ones * 0x5C)) - ones) & ~(v ^ (ones * 0x5C));
  return ((v | control | quote | backslash) & highs) == 0;
}

// Length of the well-formed UTF-8 sequence that starts at p (lead byte 0x80
// or above), or, when it is ill-formed, minus the length of its maximal
// subpart: the longest start of a well-formed sequence before the first byte
// that cannot continue it (at least the lead byte itself). Overlong forms,
// encoded surrogates and code points above U+10FFFF are ill-formed.
int utf8Sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  int length = 0;
  unsigned char low = 0x80;  // range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong three-byte forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong four-byte forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;  // a continuation byte, C0, C1 or F5 to FF: never a lead
  }
  for (int i = 1; i < length; ++i) {
    if (p + i >= end) return -i;
    const unsigned char b = p[i];
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return -i;
  }
  return length;
}

}  // namespace

void writeString(std::string& out, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  // The literal is put together in a small buffer and appended in pieces, so
  // no byte costs a call or a capacity check of its own; plain text is
  // looked at and copied eight bytes at a time.
  char buffer[512];
  constexpr std::size_t full = sizeof buffer - 16;  // leaves room for the longest piece and the quote
  std::size_t used = 0;
  buffer[used++] = '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* const end = p + s.size();
  while (p < end) {
    if (used >= full) {
      out.append(buffer, used);
      used = 0;
    }
    while (end - p >= 8 && used + 8 <= full) {
      std::uint64_t eight;
      std::memcpy(&eight, p, 8);
      if (!eightPlainBytes(eight)) break;
      std::memcpy(buffer + used, p, 8);
      used += 8;
      p += 8;
    }
    while (p < end && used < full && plainBytes.plain[*p]) buffer[used++] = static_cast<char>(*p++);
    if (p == end || used >= full) continue;
    const unsigned char b = *p;
    if (b >= 0x80) {
      // Text from the computer need not be UTF-8: each ill-formed part
      // becomes one U+FFFD, so every body stays valid JSON.
      const int length = utf8Sequence(p, end);
      if (length > 0) {
        for (int i = 0; i < length; ++i) buffer[used++] = static_cast<char>(p[i]);
        p += length;
      } else {
        buffer[used++] = '\xEF';
        buffer[used++] = '\xBF';
        buffer[used++] = '\xBD';
        p += -length;
      }
      continue;
    }
    ++p;
    const char letter = escapeLetters.letter[b];
    buffer[used++] = '\\';
    buffer[used++] = letter;
    if (letter == 'u') {
      buffer[used++] = '0';
      buffer[used++] = '0';
      buffer[used++] = hex[b >> 4];
      buffer[used++] = hex[b & 0x0F];
    }
  }
  buffer[used++] = '"';
  out.append(buffer, used);
}

void writeNumber(std::string& out, double number) {
  // Infinities and NaN have no JSON form.
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // Whole numbers below 10^17 are what "%.17g" prints as plain digits; they
  // are the sizes, ids and counts the program sends, so they skip snprintf.
  if (number == std::floor(number) && std::fabs(number) < 1e17 && !(number == 0 && std::signbit(number))) {
    char digits[24];
    char* p = digits + sizeof digits;
    const bool negative = number < 0;
    std::uint64_t whole = static_cast<std::uint64_t>(negative ? -number : number);
    do {
      *--p = static_cast<char>('0' + whole % 10);
      whole /= 10;
    } while (whole != 0);
    if (negative) *--p = '-';
    out.append(p, static_cast<std::size_t>(digits + sizeof digits - p));
    return;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", number);
  out += buffer;
}

void writeValue(std::string& out, const Value& value) {
  switch (value.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += value.boolValue ? "true" : "false"; break;
    case Kind::Number: writeNumber(out, value.number); break;
    case Kind::String: writeString(out, value.text); break;
    case Kind::Array: {
      out.push_back('[');
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        writeValue(out, value.items[i]);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      out.push_back('{');
      for (size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        writeString(out, value.members[i].first);
        out.push_back(':');
        writeValue(out, value.members[i].second);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string dump(const Value& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

}  // namespace json
