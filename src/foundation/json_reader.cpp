#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "foundation/text_utils.h"

namespace json {
namespace {

bool isWhitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool isNumberByte(char c) { return c != '\0' && std::strchr("+-.eE0123456789", c) != nullptr; }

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
  ++pos;  // opening quote
  if (pos >= s.size()) return false;
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == '"') return true;
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos >= s.size()) return false;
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
          if (pos >= s.size() || s[pos] != '\\') return false;
          if (pos + 1 >= s.size() || s[pos + 1] != 'u') return false;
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
      Value element;
      if (!readValue(element, depth + 1)) return false;
      out.items.push_back(std::move(element));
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
      std::string key;
      if (!readString(key)) return false;
      skipWhitespace();
      if (pos >= s.size() || s[pos] != ':') return false;
      ++pos;
      skipWhitespace();
      Value member;
      if (!readValue(member, depth + 1)) return false;
      out.members.emplace_back(std::move(key), std::move(member));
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
  // Number: the longest run of number bytes, which strtod must consume whole.
  std::uint64_t end = pos;
  while (end < s.size() && isNumberByte(s[end])) ++end;
  if (end == pos) return false;
  const std::string run = s.substr(pos, end - pos);
  pos = end;
  char* stop = nullptr;
  const double number = std::strtod(run.c_str(), &stop);
  out.kind = Kind::Number;
  out.number = number;
  return stop == run.c_str() + run.size();
}

std::optional<Value> parse(const std::string& text) {
  Reader reader;
  reader.text = &text;
  reader.pos = 0;
  reader.skipWhitespace();
  Value value;
  if (!reader.readValue(value, 0)) return std::nullopt;
  reader.skipWhitespace();
  if (reader.pos != text.size()) return std::nullopt;
  return value;
}

}  // namespace json
