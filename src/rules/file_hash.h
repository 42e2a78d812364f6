// SHA-256 of one file's contents, read-only, with a size limit.
#pragma once

#include <cstdint>
#include <string>

struct FileHash {
  std::string hex;      // 64 lowercase hex digits; empty when not hashed
  std::string skipped;  // "too_large" or "unreadable" when `hex` is empty
};

inline constexpr std::uint64_t maxHashedFileSize = 67108864;  // 64 MiB

FileHash sha256File(const std::wstring& path);

// Lowercase hexadecimal text of a byte buffer, high digit first.
std::string toHex(const unsigned char* bytes, std::size_t count);
