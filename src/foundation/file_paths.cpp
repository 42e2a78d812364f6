#include "foundation/file_paths.h"

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool isDrivePath(const std::wstring& path, std::size_t at) {
  return path.size() >= at + 3 && isDriveLetter(path[at]) && path[at + 1] == L':' && isSeparator(path[at + 2]);
}

// True when path[begin, end) is `lowered` ignoring the case of ASCII letters.
bool nameIs(const std::wstring& path, std::size_t begin, std::size_t end, const wchar_t* lowered) {
  std::size_t i = begin;
  for (; i < end && *lowered != L'\0'; ++i, ++lowered) {
    wchar_t c = path[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != *lowered) return false;
  }
  return i == end && *lowered == L'\0';
}

std::size_t nameEnd(const std::wstring& path, std::size_t i) {
  while (i < path.size() && !isSeparator(path[i])) ++i;
  return i;
}

// A UNC path's server and share, the first two names from `at`. Windows hands
// the share names "pipe" and "mailslot" (and the IPC$ share behind them) to
// the pipe and mailslot drivers, so they name no folder.
bool isFileShare(const std::wstring& path, std::size_t at) {
  const std::size_t serverEnd = nameEnd(path, at);
  if (serverEnd == at || serverEnd == path.size()) return false;
  const std::size_t shareStart = serverEnd + 1;
  const std::size_t shareEnd = nameEnd(path, shareStart);
  return shareEnd > shareStart && !nameIs(path, shareStart, shareEnd, L"pipe") &&
         !nameIs(path, shareStart, shareEnd, L"mailslot") && !nameIs(path, shareStart, shareEnd, L"ipc$");
}

// Appends the names of path[from, end) to `out`, each after a '\', with "."
// dropped and ".." taking back the name before it, never below `out` as it
// was (the root). Trailing dots and spaces of a name stay: that is what the
// extended form is for. True when a name remains and the path ended in a
// separator (a folder path keeps its final '\').
bool appendResolved(std::wstring& out, const std::wstring& path, std::size_t from) {
  const std::size_t floor = out.size();
  std::size_t i = from;
  while (i < path.size()) {
    while (i < path.size() && isSeparator(path[i])) ++i;
    const std::size_t start = i;
    i = nameEnd(path, i);
    if (i == start) break;
    if (i - start == 1 && path[start] == L'.') continue;
    if (i - start == 2 && path[start] == L'.' && path[start + 1] == L'.') {
      const std::size_t last = out.rfind(L'\\');
      out.resize(last == std::wstring::npos || last < floor ? floor : last);
      continue;
    }
    out.push_back(L'\\');
    out.append(path, start, i - start);
  }
  return out.size() > floor && !path.empty() && isSeparator(path.back());
}

}  // namespace

std::wstring extendedPath(const std::wstring& path) {
  // Already extended ("\\?\") or a device path ("\\.\"): taken as they are.
  if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
      isSeparator(path[3])) {
    return path;
  }
  std::wstring out;
  if (isDrivePath(path, 0)) {
    out.reserve(path.size() + 5);
    out.append(L"\\\\?\\");
    out.push_back(path[0]);
    out.push_back(L':');
    // Each name brings its '\'; the root alone keeps its own.
    const bool folder = appendResolved(out, path, 3);
    if (folder || out.size() == 6) out.push_back(L'\\');
    return out;
  }
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // \\server\share: the two names after the leading separators are the
    // root, and ".." never climbs above it.
    std::size_t serverStart = 2;
    while (serverStart < path.size() && isSeparator(path[serverStart])) ++serverStart;
    const std::size_t serverEnd = nameEnd(path, serverStart);
    std::size_t shareStart = serverEnd;
    while (shareStart < path.size() && isSeparator(path[shareStart])) ++shareStart;
    const std::size_t shareEnd = nameEnd(path, shareStart);
    if (serverEnd == serverStart || shareEnd == shareStart) return path;
    out.reserve(path.size() + 8);
    out.append(L"\\\\?\\UNC\\");
    out.append(path, serverStart, serverEnd - serverStart);
    out.push_back(L'\\');
    out.append(path, shareStart, shareEnd - shareStart);
    const std::size_t root = out.size();
    if (appendResolved(out, path, shareEnd) || (out.size() == root && shareEnd < path.size())) out.push_back(L'\\');
    return out;
  }
  return path;
}

bool isCloudPlaceholder(std::uint32_t attributes) {
  // FILE_ATTRIBUTE_OFFLINE: the contents were moved to remote storage.
  constexpr std::uint32_t offline = 0x00001000;
  return attributes != attributesUnknown && (attributes & (fileAttributeRecallOnDataAccess | offline)) != 0;
}

std::wstring fileApiPath(const std::wstring& path) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    const bool devicePrefix = path.size() >= 3 && (path[2] == L'?' || path[2] == L'.') &&
                              (path.size() == 3 || isSeparator(path[3]));
    if (!devicePrefix) {
      std::wstring extended = extendedPath(path);
      return extended.compare(0, 8, L"\\\\?\\UNC\\") == 0 && isFileShare(extended, 8) ? extended : std::wstring();
    }
    // Of the device namespace only the two literal forms of ordinary paths
    // pass, spelled exactly as Windows takes them literally.
    if (path.compare(0, 4, L"\\\\?\\") != 0) return std::wstring();
    if (path.size() >= 7 && isDrivePath(path, 4) && path[6] == L'\\') return path;
    if (path.size() >= 8 && nameIs(path, 4, 8, L"unc\\") && isFileShare(path, 8)) return path;
    return std::wstring();
  }
  return isDrivePath(path, 0) ? extendedPath(path) : std::wstring();
}

bool isDriveLetterPath(const std::wstring& path) {
  return isDrivePath(path, 0) || (path.compare(0, 4, L"\\\\?\\") == 0 && isDrivePath(path, 4) && path[6] == L'\\');
}
