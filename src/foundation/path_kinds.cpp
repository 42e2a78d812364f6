#include "foundation/path_kinds.h"

#include <windows.h>

#include <cwchar>

#include "foundation/file_paths.h"

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t lowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// True when `text` holds `word` at `at`, ASCII letters in any case.
bool wordAt(const std::wstring& text, std::size_t at, const wchar_t* word) {
  const std::size_t length = std::wcslen(word);
  if (at > text.size() || text.size() - at < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (lowerAscii(text[at + i]) != lowerAscii(word[i])) return false;
  }
  return true;
}

// True when `text` holds `word` anywhere, ASCII letters in any case.
bool containsWord(const std::wstring& text, const wchar_t* word) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (wordAt(text, at, word)) return true;
  }
  return false;
}

// `word` at `at` as a whole path element, followed by a separator.
bool elementAt(const std::wstring& text, std::size_t at, const wchar_t* word) {
  const std::size_t end = at + std::wcslen(word);
  return wordAt(text, at, word) && end < text.size() && isSeparator(text[end]);
}

// "C:" followed by a separator at `at`.
bool drivePathAt(const std::wstring& text, std::size_t at) {
  return text.size() > at + 2 && isAsciiLetter(text[at]) && text[at + 1] == L':' && isSeparator(text[at + 2]);
}

// Names Windows turns into a device in any folder, with any extension and
// trailing spaces: "C:\mods\nul.jar" opens the null device.
bool isDosDeviceName(const std::wstring& lastElement) {
  std::wstring name = lastElement.substr(0, lastElement.find_first_of(L".:"));
  while (!name.empty() && name.back() == L' ') name.pop_back();
  for (const wchar_t* fixed : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"}) {
    if (name.size() == std::wcslen(fixed) && wordAt(name, 0, fixed)) return true;
  }
  if (name.size() != 4 || !(wordAt(name, 0, L"com") || wordAt(name, 0, L"lpt"))) return false;
  const wchar_t digit = name[3];
  // Windows counts the superscript digits one to three as port numbers too.
  return (digit >= L'1' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
}

std::wstring lastElementOf(const std::wstring& path) {
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  return path.substr(start, end - start);
}

// What a drive letter stands for, from its DOS device target. A letter that
// redirects to a folder of another letter ("subst") is followed a few steps.
ForeignPathKind driveLetterKind(wchar_t letter, const DosDeviceQuery& dosDevice, int depth) {
  const std::wstring target = dosDevice(static_cast<wchar_t>(letter >= L'a' ? letter - L'a' + L'A' : letter));
  if (target.empty()) return ForeignPathKind::otherDrive;
  for (const wchar_t* local : {L"\\Device\\Harddisk", L"\\Device\\CdRom", L"\\Device\\Floppy"}) {
    if (wordAt(target, 0, local)) return ForeignPathKind::localDrive;
  }
  if (wordAt(target, 0, L"\\Device\\NamedPipe")) return ForeignPathKind::pipe;
  if (wordAt(target, 0, L"\\Device\\Mup") || wordAt(target, 0, L"\\Device\\RdpDr") ||
      wordAt(target, 0, L"\\??\\UNC\\") || wordAt(target, 0, L"\\DosDevices\\UNC\\")) {
    return ForeignPathKind::share;
  }
  // LanmanRedirector, WebDavRedirector and the redirectors of other network
  // file systems, which many name a "Rdr" (VBoxMiniRdr, NfsRdr).
  if (wordAt(target, 0, L"\\Device\\") && (containsWord(target, L"redirector") || containsWord(target, L"rdr"))) {
    return ForeignPathKind::share;
  }
  for (const wchar_t* prefix : {L"\\??\\", L"\\DosDevices\\", L"\\GLOBAL??\\"}) {
    const std::size_t at = std::wcslen(prefix);
    if (wordAt(target, 0, prefix) && drivePathAt(target, at) && depth < 4) {
      return driveLetterKind(target[at], dosDevice, depth + 1);
    }
  }
  return ForeignPathKind::otherDrive;
}

// The part after a "\\?\", "\\.\" or "\??\" prefix, starting at `at`.
ForeignPathKind prefixedKind(const std::wstring& path, std::size_t at) {
  if (elementAt(path, at, L"UNC")) return ForeignPathKind::share;
  if (elementAt(path, at, L"pipe")) return ForeignPathKind::pipe;
  return ForeignPathKind::device;
}

}  // namespace

std::wstring dosDeviceTarget(wchar_t driveLetter) {
  const wchar_t name[] = {driveLetter, L':', L'\0'};
  // Volume and redirector targets are short; one that does not fit is no
  // volume this program knows.
  std::wstring target(4096, L'\0');
  if (QueryDosDeviceW(name, &target[0], static_cast<DWORD>(target.size())) == 0) return std::wstring();
  target.resize(std::wcslen(target.c_str()));  // the first of the list: the mapping in force
  return target;
}

ForeignPathKind driveLetterKindOf(wchar_t letter, const DosDeviceQuery& dosDevice) {
  return driveLetterKind(letter, dosDevice, 0);
}

ForeignPathKind classifyForeignPath(const std::wstring& path, const DosDeviceQuery& dosDevice) {
  if (path.empty()) return ForeignPathKind::empty;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // "\\?\" and "\\.\" hand the rest to the object manager; anything else
    // after two separators names a server.
    const bool prefixed =
        path.size() >= 3 && (path[2] == L'?' || path[2] == L'.') && (path.size() == 3 || isSeparator(path[3]));
    if (!prefixed) return ForeignPathKind::share;
    if (path[2] == L'?' && drivePathAt(path, 4)) return driveLetterKind(path[4], dosDevice, 0);
    return prefixedKind(path, 4);
  }
  if (isSeparator(path[0])) {
    // "\??\" is passed to the object manager as it is.
    if (path.size() >= 4 && path[1] == L'?' && path[2] == L'?' && isSeparator(path[3])) return prefixedKind(path, 4);
    return ForeignPathKind::relative;  // rooted on the other process's current drive
  }
  if (!drivePathAt(path, 0)) return ForeignPathKind::relative;
  if (isDosDeviceName(lastElementOf(path))) return ForeignPathKind::device;
  return driveLetterKind(path[0], dosDevice, 0);
}

bool isLocalDrivePath(const std::wstring& path) {
  if (!isDriveLetterPath(path)) return false;
  // The file calls take the path literally ("\\?\"), so a reserved name
  // such as "aux.txt" is an ordinary file here; only the letter matters.
  const wchar_t letter = path[0] == L'\\' ? path[4] : path[0];
  return driveLetterKind(letter, dosDeviceTarget, 0) == ForeignPathKind::localDrive;
}
