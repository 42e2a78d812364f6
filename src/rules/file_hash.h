// SHA-256 of one file's contents, read-only, with a size limit.
#pragma once

#include <cstdint>
#include <string>

// attributesUnknown and isCloudPlaceholder, which callers pass and test.
#include "foundation/file_paths.h"

struct FileHash {
  std::string hex;      // 64 lowercase hex digits; empty when not hashed
  std::string skipped;  // "too_large" or "unreadable" when `hex` is empty
};

inline constexpr std::uint64_t maxHashedFileSize = 67108864;  // 64 MiB

// The reason given instead of a hash for a file whose contents are not on
// this computer.
inline constexpr const char* cloudFileSkipped = "cloud file not downloaded";

// `listedAttributes` are the file's attributes as a folder listing gave
// them; a cloud placeholder is then not opened at all.
FileHash sha256File(const std::wstring& path, std::uint32_t listedAttributes = attributesUnknown);

// Lowercase hexadecimal text of a byte buffer, high digit first.
std::string toHex(const unsigned char* bytes, std::size_t count);
