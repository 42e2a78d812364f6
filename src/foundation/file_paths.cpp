#include "foundation/file_paths.h"

#include <vector>

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The names of `rest` with "." dropped and ".." taking back the name before
// it, joined by '\' after `root`. Trailing dots and spaces of a name stay: that
// is what the extended form is for.
std::wstring joinResolved(std::wstring root, const std::wstring& rest) {
  std::vector<std::wstring> names;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i])) ++i;
    if (i == start) break;
    const std::wstring name = rest.substr(start, i - start);
    if (name == L".") continue;
    if (name == L"..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  const bool trailingSeparator = !rest.empty() && isSeparator(rest.back());
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (n > 0) root.push_back(L'\\');
    root += names[n];
  }
  // "C:\dir\" stays a folder path; the root itself keeps its one separator.
  if (trailingSeparator && !names.empty()) root.push_back(L'\\');
  return root;
}

}  // namespace

std::wstring extendedPath(const std::wstring& path) {
  // Already extended ("\\?\") or a device path ("\\.\"): taken as they are.
  if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
      isSeparator(path[3])) {
    return path;
  }
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == L':' && isSeparator(path[2])) {
    std::wstring root = L"\\\\?\\";
    root += path[0];
    root += L":\\";
    return joinResolved(root, path.substr(3));
  }
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // \\server\share: the two names after the leading separators are the
    // root, and ".." never climbs above it.
    std::size_t i = 2;
    while (i < path.size() && isSeparator(path[i])) ++i;
    const std::size_t serverStart = i;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    const std::wstring server = path.substr(serverStart, i - serverStart);
    while (i < path.size() && isSeparator(path[i])) ++i;
    const std::size_t shareStart = i;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    const std::wstring share = path.substr(shareStart, i - shareStart);
    if (server.empty() || share.empty()) return path;
    const std::wstring rest = path.substr(i);
    std::wstring root = L"\\\\?\\UNC\\" + server + L"\\" + share;
    const std::wstring joined = joinResolved(std::wstring(), rest);
    if (joined.empty()) return root + (rest.empty() ? L"" : L"\\");
    return root + L"\\" + joined;
  }
  return path;
}
