#include "collectors/known_folders.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/text_utils.h"

namespace {

std::wstring knownFolderPathAsked(const KNOWNFOLDERID& id, DWORD flags) {
  PWSTR located = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, flags, nullptr, &located);
  // Windows asks callers to free the text whether or not the call succeeded,
  // also when copying it runs out of memory.
  const std::unique_ptr<wchar_t, void (*)(void*)> freed(located, CoTaskMemFree);
  std::wstring path;
  if (SUCCEEDED(result) && located != nullptr) path = located;
  return path;
}

}  // namespace

std::wstring knownFolderPath(const KNOWNFOLDERID& id) {
  // KF_FLAG_DONT_VERIFY: a lookup only; the folder is neither created nor
  // touched, and a missing one is reported as missing by the caller.
  return knownFolderPathAsked(id, KF_FLAG_DONT_VERIFY);
}

std::wstring verifiedKnownFolderPath(const KNOWNFOLDERID& id) {
  // Without KF_FLAG_CREATE nothing is created: a missing folder fails.
  return knownFolderPathAsked(id, 0);
}

std::wstring systemWindowsFolder() {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const UINT length = GetSystemWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return std::wstring();
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    // Too small: the answer is the size needed, terminator included.
    buffer.resize(length);
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return std::wstring();
}

namespace {

// Reads `digits` hex digits of `text` from `at`; false on anything else.
bool readHex(const std::string& text, std::size_t at, std::size_t digits, std::uint32_t& value) {
  value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = hexDigitValue(text[at + i]);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

}  // namespace

std::optional<KnownFolderPrefix> splitKnownFolderPrefix(const std::string& path) {
  // "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 "}": 38 characters.
  constexpr std::size_t idLength = 38;
  if (path.size() < idLength || path[0] != '{' || path[idLength - 1] != '}') return std::nullopt;
  if (path[9] != '-' || path[14] != '-' || path[19] != '-' || path[24] != '-') return std::nullopt;
  if (path.size() > idLength && path[idLength] != '\\') return std::nullopt;

  KnownFolderPrefix prefix{};
  std::uint32_t value = 0;
  if (!readHex(path, 1, 8, value)) return std::nullopt;
  prefix.id.Data1 = value;
  if (!readHex(path, 10, 4, value)) return std::nullopt;
  prefix.id.Data2 = static_cast<std::uint16_t>(value);
  if (!readHex(path, 15, 4, value)) return std::nullopt;
  prefix.id.Data3 = static_cast<std::uint16_t>(value);
  // The last two groups are eight single bytes, written as 2 + 6.
  const std::size_t byteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (std::size_t i = 0; i < 8; ++i) {
    if (!readHex(path, byteAt[i], 2, value)) return std::nullopt;
    prefix.id.Data4[i] = static_cast<unsigned char>(value);
  }
  prefix.rest = path.substr(idLength);
  return prefix;
}

std::string resolveKnownFolderPrefix(const std::string& path, const KnownFolderResolver& resolve) {
  const std::optional<KnownFolderPrefix> prefix = splitKnownFolderPrefix(path);
  if (!prefix || !resolve) return path;
  const std::wstring folder = resolve(prefix->id);
  if (folder.empty()) return path;
  return toUtf8(folder) + prefix->rest;
}
