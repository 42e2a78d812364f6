#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "foundation/text_utils.h"

namespace json {
namespace {

bool isWhitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// A string byte that is copied as it is: not the closing quote, not an
// escape, not a raw control byte.
bool isPlainStringByte(char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Converts a run of number bytes that is one whole number in the form the C
// library's strtod reads ([+-] digits [. digits] [e|E [+-] digits], at least
// one mantissa digit; "+1", "007", ".5" and "1." included). False for any
// other run, and for a magnitude beyond the range of a double: JSON cannot
// write infinity, so such a document is refused rather than carried.
// The run is at most maxNumberLength bytes, so the conversion is bounded.
bool convertNumber(const char* p, std::size_t length, double& result) {
  const char* const end = p + length;
  const char* const start = p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // Up to 19 significant digits fit a 64-bit integer; `exponent` scales them.
  std::uint64_t mantissa = 0;
  int significant = 0;
  int exponent = 0;
  bool dropped = false;  // a nonzero digit beyond the 19 kept
  int digits = 0;
  for (; p < end && isDigit(*p); ++p, ++digits) {
    if (significant < 19) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
      if (mantissa != 0) ++significant;
    } else {
      ++exponent;
      dropped = dropped || *p != '0';
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end && isDigit(*p); ++p, ++digits) {
      if (significant < 19) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
        if (mantissa != 0) ++significant;
        --exponent;
      } else {
        dropped = dropped || *p != '0';
      }
    }
  }
  if (digits == 0) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negativeExponent = false;
    if (p < end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
    if (p == end || !isDigit(*p)) return false;
    int written = 0;
    for (; p < end && isDigit(*p); ++p) {
      if (written < 100000) written = written * 10 + (*p - '0');  // saturates far past any double
    }
    exponent += negativeExponent ? -written : written;
  }
  if (p != end) return false;

  if (mantissa == 0 && !dropped) {
    result = negative ? -0.0 : 0.0;
    return true;
  }
  // Both the mantissa and the power of ten are exact doubles here, so one
  // multiplication or division rounds correctly, as strtod does.
  static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t exactLimit = std::uint64_t{1} << 53;  // every integer up to here is a double
  if (!dropped && mantissa <= exactLimit && exponent > 22 && exponent <= 22 + 16) {
    // "1e23": move the excess powers of ten into the mantissa while it stays exact.
    while (exponent > 22 && mantissa <= exactLimit / 10) {
      mantissa *= 10;
      --exponent;
    }
  }
  if (!dropped && mantissa <= exactLimit && exponent >= -22 && exponent <= 22) {
    const double m = static_cast<double>(mantissa);
    const double value = exponent >= 0 ? m * powers[exponent] : m / powers[-exponent];
    result = negative ? -value : value;
    return true;
  }
  char buffer[maxNumberLength + 1];
  std::memcpy(buffer, start, length);
  buffer[length] = '\0';
  char* stop = nullptr;
  result = std::strtod(buffer, &stop);
  return stop == buffer + length && std::isfinite(result);
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads four hexadecimal digits at pos; false when any is missing or invalid.
bool readHex4(const std::string& s, std::uint64_t pos, std::uint32_t& value) {
  if (s.size() < 4 || pos > s.size() - 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigitValue(s[pos + i]);
    if (d < 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

bool matchLiteral(const std::string& s, std::uint64_t pos, const char* literal) {
  const size_t n = std::strlen(literal);
  return s.size() >= n && pos <= s.size() - n && s.compare(pos, n, literal) == 0;
}

}  // namespace

void Reader::skipWhitespace() {
  while (pos < text->size() && isWhitespace((*text)[pos])) ++pos;
}

bool Reader::readString(std::string& out) {
  const std::string& s = *text;
  const std::uint64_t size = s.size();
  ++pos;  // opening quote
  if (pos >= size) return false;
  while (pos < size) {
    // Copy the run of bytes that need no attention in one piece.
    const std::uint64_t run = pos;
    while (pos < size && isPlainStringByte(s[pos])) ++pos;
    if (pos != run) out.append(s, run, pos - run);
    if (pos >= size) break;
    const char c = s[pos++];
    if (c == '"') return true;
    if (c != '\\') return false;  // a raw control byte
    if (pos >= size) return false;
    const char e = s[pos++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t v = 0;
        if (!readHex4(s, pos, v)) return false;
        pos += 4;
        if (v >= 0xDC00 && v <= 0xDFFF) return false;
        if (v >= 0xD800 && v <= 0xDBFF) {
          std::uint32_t w = 0;
          if (pos >= size || s[pos] != '\\') return false;
          if (pos + 1 >= size || s[pos + 1] != 'u') return false;
          if (!readHex4(s, pos + 2, w)) return false;
          if (w < 0xDC00 || w > 0xDFFF) return false;
          pos += 6;
          appendUtf8(out, 0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00));
        } else {
          appendUtf8(out, v);
        }
        break;
      }
      default: return false;
    }
  }
  return false;  // end of text before the closing quote
}

bool Reader::readValue(Value& out, int depth) {
  const std::string& s = *text;
  if (depth > maxDepth) return false;
  if (++values > valueLimit) return false;
  if (pos >= s.size()) return false;
  const char c = s[pos];
  if (c == '"') {
    out.kind = Kind::String;
    return readString(out.text);
  }
  if (c == 't') {
    out.kind = Kind::Bool;
    out.boolValue = true;
    if (!matchLiteral(s, pos, "true")) return false;
    pos += 4;
    return true;
  }
  if (c == 'f') {
    out.kind = Kind::Bool;
    out.boolValue = false;
    if (!matchLiteral(s, pos, "false")) return false;
    pos += 5;
    return true;
  }
  if (c == 'n') {
    if (!matchLiteral(s, pos, "null")) return false;
    pos += 4;
    return true;
  }
  if (c == '[') {
    out.kind = Kind::Array;
    ++pos;
    skipWhitespace();
    if (pos < s.size() && s[pos] == ']') {
      ++pos;
      return true;
    }
    for (;;) {
      skipWhitespace();
      // Read in place: the element is not touched again until it is complete.
      out.items.emplace_back();
      if (!readValue(out.items.back(), depth + 1)) return false;
      skipWhitespace();
      if (pos >= s.size()) return false;
      if (s[pos] == ',') {
        ++pos;
        continue;
      }
      if (s[pos] == ']') {
        ++pos;
        return true;
      }
      return false;
    }
  }
  if (c == '{') {
    out.kind = Kind::Object;
    ++pos;
    skipWhitespace();
    if (pos < s.size() && s[pos] == '}') {
      ++pos;
      return true;
    }
    for (;;) {
      skipWhitespace();
      if (pos >= s.size() || s[pos] != '"') return false;
      out.members.emplace_back();
      auto& member = out.members.back();
      if (!readString(member.first)) return false;
      skipWhitespace();
      if (pos >= s.size() || s[pos] != ':') return false;
      ++pos;
      skipWhitespace();
      if (!readValue(member.second, depth + 1)) return false;
      skipWhitespace();
      if (pos >= s.size()) return false;
      if (s[pos] == ',') {
        ++pos;
        continue;
      }
      if (s[pos] == '}') {
        ++pos;
        return true;
      }
      return false;
    }
  }
  // Number: the longest run of number bytes, which must be a number whole.
  // Past the longest number converted the run need not be looked at.
  std::uint64_t end = pos;
  while (end < s.size() && end - pos <= maxNumberLength && isNumberByte(s[end])) ++end;
  const std::uint64_t length = end - pos;
  if (length == 0 || length > maxNumberLength) return false;
  const bool converted = convertNumber(s.data() + pos, static_cast<std::size_t>(length), out.number);
  pos = end;
  out.kind = Kind::Number;
  return converted;
}

std::optional<Value> parse(const std::string& text) {
  bool tooManyValues = false;
  return parse(text, tooManyValues);
}

std::optional<Value> parse(const std::string& text, bool& tooManyValues, std::uint64_t valueLimit) {
  Reader reader;
  reader.text = &text;
  reader.pos = 0;
  reader.valueLimit = valueLimit;
  reader.skipWhitespace();
  Value value;
  tooManyValues = false;
  if (!reader.readValue(value, 0)) {
    // Only the count refuses a value past the limit, and reading ends there.
    tooManyValues = reader.values > valueLimit;
    return std::nullopt;
  }
  reader.skipWhitespace();
  if (reader.pos != text.size()) return std::nullopt;
  return value;
}

}  // namespace json
