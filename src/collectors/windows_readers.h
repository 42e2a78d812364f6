// Small readers of Windows state and the text helpers every collector
// shares. None keeps state or reports an error itself: a failed read gives an
// empty or absent result and the calling phase decides what that means.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// "<what> failed 0x%08lx", plus " access denied" for error 5.
std::string winErrorText(const std::string& what, std::uint32_t code);

// UTF-8 text of a REG_SZ value, up to its first NUL; empty when missing, of
// another type (REG_EXPAND_SZ and REG_MULTI_SZ included), empty, of an odd
// byte count, unreadable, or larger than `maxBytes` (terminator included).
// The size is asked first and a value past `maxBytes` is never read; one that
// grows past the size asked before it is read fails as unreadable.
std::string readRegString(HKEY key, const std::wstring& valueName, std::size_t maxBytes);
// The whole file, or nothing when it cannot be opened, is no regular file on
// a disk, is a cloud file whose contents are not here, or is larger than
// `limit` bytes. A file exactly at the limit is read; never more than the size
// it had when opened.
std::optional<std::string> readFileLimited(const std::wstring& path, std::uint64_t limit);
// readFileLimited with the open made on a worker of this thread and waited
// for while `stop` allows (foundation/held_calls.h); the reading happens here.
struct LimitedRead {
  bool inTime = true;  // false: the open was not answered in time, nothing read
  std::optional<std::string> content;
};
LimitedRead readFileLimitedWithin(const std::wstring& path, std::uint64_t limit, const std::function<bool()>& stop);
// The variable's value; empty when unset or set to the empty text.
std::wstring getEnvW(const std::wstring& name);
// Win32 image path of a process opened with at least
// PROCESS_QUERY_LIMITED_INFORMATION, as UTF-8; empty on failure.
std::string imagePathOfHandle(HANDLE process);
// Win32 image path of a process id; empty when it cannot be opened or queried.
std::wstring imagePathOfPid(std::uint32_t pid);
// Normalised final path of a file or folder in the \\?\ form Windows
// returns ("\\?\C:\..."); nothing when the path is not on a local drive
// (see isLocalDrivePath: no share is named), is refused (see fileApiPath),
// leads (through a link) anywhere but a local disk, cannot be opened or
// resolved.
std::optional<std::wstring> finalPathOf(const std::wstring& path);
// The buffer handling of finalPathOf: `query` behaves like
// GetFinalPathNameByHandleW on one open handle (characters written, or the
// size needed with its terminator when the buffer is too small, 0 on failure).
std::optional<std::wstring> finalPathFromQuery(const std::function<DWORD(wchar_t*, DWORD)>& query);

// Starts a folder listing the way every phase lists: basic information (no
// short names) and the large-fetch hint. `pattern` is the folder followed by
// a wildcard, such as "C:\\x\\*", or a path without one, which gives the
// entry of that file or folder itself (a link's own, not its target's); it is
// listed through its extended form, and a refused path (see fileApiPath)
// fails with ERROR_INVALID_NAME.
HANDLE findFirstEntry(const std::wstring& pattern, WIN32_FIND_DATAW& entry);
// True when the path exists and is a folder (false for a refused path).
bool isDirectory(const std::wstring& path);

// The entry of a path itself, as its folder's listing gives it: a link's own
// attributes and reparse tag, not its target's.
struct PathEntry {
  bool found = false;
  std::uint32_t attributes = 0;
  std::uint32_t reparseTag = 0;  // when attributes has FILE_ATTRIBUTE_REPARSE_POINT
};
// findFirstEntry of the path (no wildcard) on a worker of this thread,
// waited for while `stop` allows; none when it was not answered in time.
std::optional<PathEntry> pathEntryWithin(const std::wstring& path, const std::function<bool()>& stop);
// `base` followed by `suffix`, or empty when `base` is empty (an unset
// folder variable must not turn into a path at the root of the drive).
std::wstring pathUnder(const std::wstring& base, const wchar_t* suffix);

// A file size given as Windows' two 32-bit halves.
inline std::uint64_t fileSizeOf(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }
// Timestamp of a creation time; empty when it is zero, i.e. not recorded.
std::string creationTimeText(const FILETIME& creation);

// Little-endian integers in bytes read from disk, the registry or another
// process; the caller checks the bounds.
inline std::uint16_t littleEndian16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t littleEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t littleEndian64(const unsigned char* p) {
  return static_cast<std::uint64_t>(littleEndian32(p)) | (static_cast<std::uint64_t>(littleEndian32(p + 4)) << 32);
}

// Timestamp of the little-endian FILETIME at `offset`; empty when the bytes
// end before it or the stored value is 0 (a time that was never set).
std::string filetimeTextAt(const unsigned char* bytes, std::size_t count, std::size_t offset);
// The text after the last '\' or '/'; the whole text when it has neither.
std::string baseName(const std::string& path);
// Lowers 'A' to 'Z' only; UTF-8 sequences stay byte for byte.
std::string asciiLower(std::string text);
