#include "collectors/windows_readers.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "foundation/file_open.h"
#include "foundation/file_paths.h"
#include "foundation/held_calls.h"
#include "foundation/path_kinds.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"

std::string winErrorText(const std::string& what, std::uint32_t code) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "0x%08lx", static_cast<unsigned long>(code));
  std::string text = what + " failed " + digits;
  if (code == ERROR_ACCESS_DENIED) text += " access denied";
  return text;
}

std::string readRegString(HKEY key, const std::wstring& valueName, std::size_t maxBytes) {
  DWORD type = 0;
  DWORD size = 0;
  // The size alone first: a value of megabytes is turned down unread.
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::string();
  if (type != REG_SZ || size == 0 || size > maxBytes) return std::string();
  // Whole characters only: an odd byte count does not fit the buffer and
  // reads as unreadable instead of writing past it.
  std::vector<wchar_t> buffer(size / 2, L'\0');
  if (buffer.empty()) return std::string();
  // Read with the size just learnt: a value that grew since fails with
  // ERROR_MORE_DATA instead of costing more.
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::string();
  }
  // A value stored with or without its terminator reads the same; one that
  // shrank since gives what it holds now.
  const std::size_t stored = std::min<std::size_t>(bytes / sizeof(wchar_t), buffer.size());
  std::size_t length = 0;
  while (length < stored && buffer[length] != L'\0') ++length;
  return toUtf8(std::wstring_view(buffer.data(), length));
}

namespace {

// The content of a file openContents gave, read up to its measure.
std::optional<std::string> contentOf(const OpenedContents& file) {
  if (file.status != ContentsStatus::opened) return std::nullopt;
  // Sized by the measure taken at opening: a file that grows meanwhile is
  // not followed past it.
  std::string content(static_cast<std::size_t>(file.size), '\0');
  std::size_t filled = 0;
  readUpTo(file.handle.get(), reinterpret_cast<unsigned char*>(&content[0]), content.size(), filled);
  // A file that shrank, or whose read failed partway, gives what was read.
  content.resize(filled);
  return content;
}

}  // namespace

std::optional<std::string> readFileLimited(const std::wstring& path, std::uint64_t limit) {
  return contentOf(openContents(path, limit, attributesUnknown));
}

LimitedRead readFileLimitedWithin(const std::wstring& path, std::uint64_t limit, const std::function<bool()>& stop) {
  LimitedRead read;
  const std::optional<OpenedContents> file = openContentsWithin(path, limit, attributesUnknown, stop);
  if (!file) {
    read.inTime = false;
    return read;
  }
  read.content = contentOf(*file);
  return read;
}

std::wstring getEnvW(const std::wstring& name) {
  const DWORD needed = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (needed == 0) return std::wstring();
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(name.c_str(), &value[0], needed);
  // A value that grew between the calls does not fit: treat it as unread.
  if (length >= needed) return std::wstring();
  value.resize(length);
  return value;
}

namespace {

// Long enough for any Win32 path, extended-length ones included.
constexpr DWORD imagePathCapacity = 32768;

std::wstring queryImagePath(HANDLE process) {
  std::wstring path(imagePathCapacity, L'\0');
  DWORD size = imagePathCapacity;
  if (!QueryFullProcessImageNameW(process, 0, &path[0], &size)) return std::wstring();
  path.resize(size < imagePathCapacity ? size : 0);
  return path;
}

}  // namespace

std::string imagePathOfHandle(HANDLE process) {
  return toUtf8(queryImagePath(process));
}

std::wstring imagePathOfPid(std::uint32_t pid) {
  const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::wstring();
  return queryImagePath(process.get());
}

std::optional<std::wstring> finalPathFromQuery(const std::function<DWORD(wchar_t*, DWORD)>& query) {
  std::wstring buffer(1024, L'\0');
  DWORD length = query(&buffer[0], static_cast<DWORD>(buffer.size()));
  if (length >= buffer.size()) {
    // Too small: the result is the size needed, terminator included.
    buffer.assign(length, L'\0');
    length = query(&buffer[0], static_cast<DWORD>(buffer.size()));
    if (length >= buffer.size()) length = 0;
  }
  if (length == 0) return std::nullopt;
  buffer.resize(length);
  return buffer;
}

std::optional<std::wstring> finalPathOf(const std::wstring& path) {
  // The paths asked about here are mostly other processes' (an agent's jar,
  // a game folder, an executable) or folders the player can redirect: only
  // paths on a local drive are opened, never a letter mapped to a share.
  if (!isLocalDrivePath(path)) return std::nullopt;
  // No access rights are needed to ask for the name; backup semantics let
  // folders open too.
  const OwnedHandle handle(openExisting(path, 0, FILE_FLAG_BACKUP_SEMANTICS));
  if (!handle) return std::nullopt;
  // A link on the way may lead to a share: its name is not asked of it.
  if (!isOnLocalDisk(handle.get())) return std::nullopt;
  const HANDLE opened = handle.get();
  return finalPathFromQuery(
      [opened](wchar_t* buffer, DWORD size) { return GetFinalPathNameByHandleW(opened, buffer, size, 0); });
}

HANDLE findFirstEntry(const std::wstring& pattern, WIN32_FIND_DATAW& entry) {
  const std::wstring apiPattern = fileApiPath(pattern);
  if (apiPattern.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return FindFirstFileExW(apiPattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                          FIND_FIRST_EX_LARGE_FETCH);
}

bool isDirectory(const std::wstring& path) {
  const std::wstring apiPath = fileApiPath(path);
  if (apiPath.empty()) return false;
  const DWORD attributes = GetFileAttributesW(apiPath.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<PathEntry> pathEntryWithin(const std::wstring& path, const std::function<bool()>& stop) {
  return callWithin<PathEntry>(
      path,
      [path] {
        PathEntry found;
        WIN32_FIND_DATAW entry;
        const OwnedFind find(findFirstEntry(path, entry));
        if (!find) return found;
        found.found = true;
        found.attributes = entry.dwFileAttributes;
        found.reparseTag = entry.dwReserved0;
        return found;
      },
      stop);
}

std::wstring pathUnder(const std::wstring& base, const wchar_t* suffix) {
  return base.empty() ? std::wstring() : base + suffix;
}

std::string creationTimeText(const FILETIME& creation) {
  if (creation.dwLowDateTime == 0 && creation.dwHighDateTime == 0) return std::string();
  return fileTimeIso(&creation);
}

std::string filetimeTextAt(const unsigned char* bytes, std::size_t count, std::size_t offset) {
  if (offset > count || count - offset < 8) return std::string();
  const std::uint64_t value = littleEndian64(bytes + offset);
  if (value == 0) return std::string();
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return fileTimeIso(&time);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}
