/*
 * Converts between UTF-8 and UTF-16 through the Windows code-page calls, formats UTC times as ISO
 * 8601 text, and does small byte-level text jobs: trimming, ASCII upper-casing, UTF-8-safe
 * truncation, hex digit values, control-byte checks and raw writes to standard output. The
 * functions share no state and may be called in any order.
 */
#include "foundation/text_utils.h"

#include <windows.h>

#include <cctype>
#include <cstdio>

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int length = static_cast<int>(wide.size());
  // Called first with no buffer to learn the size needed; zero means the conversion failed, and an
  // empty string comes back.
  const int needed = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed == 0) return std::string();
  std::string out(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, &out[0], needed, nullptr, nullptr);
  return out;
}

std::wstring toWide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int length = static_cast<int>(utf8.size());
  // Same two-call pattern as toUtf8: size first, then the conversion into a string of exactly that
  // size.
  const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  if (needed == 0) return std::wstring();
  std::wstring out(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, &out[0], needed);
  return out;
}

std::string timestampFormat(const SYSTEMTIME& t) {
  char buffer[32];
  // The 24 characters plus the terminator fit in 32 bytes; snprintf cuts rather than overflows.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return buffer;
}

std::string nowIso() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  return timestampFormat(now);
}

std::string fileTimeIso(const FILETIME* fileTime) {
  SYSTEMTIME t;
  if (!FileTimeToSystemTime(fileTime, &t)) return std::string();
  return timestampFormat(t);
}

std::string trim(const std::string& text) {
  size_t i = 0;
  size_t j = text.size();
  while (i < j && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  while (j > i && std::isspace(static_cast<unsigned char>(text[j - 1]))) --j;
  return text.substr(i, j - i);
}

std::string toUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string truncateUtf8(std::string text, std::uint64_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = static_cast<size_t>(limit);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasControlByte(const std::string& text) {
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

void writeOut(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (text.empty()) return;
  const char* p = text.data();
  size_t remaining = text.size();
  while (remaining > 0) {
    DWORD written = 0;
    // WriteFile takes a DWORD length, so each call writes at most 0x7FFFFFFF bytes. A partial
    // write loops on the rest, while a failure or zero bytes written drops what remains.
    const DWORD chunk = remaining > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(remaining);
    if (!WriteFile(out, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    remaining -= written;
  }
}
