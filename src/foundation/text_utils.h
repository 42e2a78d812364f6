// Text, time and console helpers shared by every part of the program.
// Strings are UTF-8; wide strings exist only next to Windows calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct _FILETIME;
struct _SYSTEMTIME;

// A view, so that a name Windows wrote into a buffer needs no wide copy.
std::string toUtf8(std::wstring_view wide);
std::wstring toWide(const std::string& utf8);

// UTC timestamp "YYYY-MM-DDTHH:MM:SS.mmmZ" of a SYSTEMTIME.
std::string timestampFormat(const _SYSTEMTIME& time);
std::string nowIso();
// Empty when Windows cannot convert the file time; a zero time is 1601-01-01.
std::string fileTimeIso(const _FILETIME* fileTime);

// Removes C-locale white space at both ends.
std::string trim(const std::string& text);
// Upper-cases the ASCII letters a to z only.
std::string toUpper(std::string text);
// Cuts to at most `limit` bytes without splitting a UTF-8 sequence. A text
// that was cut comes back in storage of its new length: the limits bound
// what findings keep, and the room of a 96 KiB path must not stay behind a
// 4 KiB detail.
std::string truncateUtf8(std::string text, std::uint64_t limit);

// Value of one hexadecimal digit (either case), or -1.
int hexDigitValue(char c);
// True when the text holds a byte 0x00-0x1F or 0x7F.
bool hasControlByte(const std::string& text);

// Writes the bytes to standard output as they are.
void writeOut(const std::string& text);
