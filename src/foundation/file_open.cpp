#include "foundation/file_open.h"

#include "foundation/file_paths.h"

namespace {

// SECURITY_SQOS_PRESENT and FILE_FLAG_OPEN_NO_RECALL are the same bit: CreateFileW
// reads it both ways, so every open here asks for identification-level
// impersonation and for no recall at once. Both are named for the reader.
constexpr DWORD safeOpenFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OPEN_NO_RECALL;

}  // namespace

std::uint32_t handleAttributes(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)) return attributesUnknown;
  return info.FileAttributes;
}

HANDLE openExisting(const std::wstring& path, DWORD access, DWORD flags) {
  const std::wstring apiPath = fileApiPath(path);
  if (apiPath.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(apiPath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, flags | safeOpenFlags, nullptr);
}

bool fileAttributesOf(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  const std::wstring apiPath = fileApiPath(path);
  if (apiPath.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return GetFileAttributesExW(apiPath.c_str(), GetFileExInfoStandard, &data) != 0;
}

OpenedContents openContents(const std::wstring& path, std::uint64_t limit, std::uint32_t listedAttributes,
                            HandleAttributesCall attributesOf) {
  OpenedContents result;
  if (isCloudPlaceholder(listedAttributes)) {
    result.status = ContentsStatus::cloudFile;
    return result;
  }
  // Held by the result from here on: every early return closes it.
  result.handle.reset(openExisting(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN));
  if (!result.handle) return result;
  const HANDLE file = result.handle.get();
  // Asked first, before anything else touches the handle: only a regular file
  // is read.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    result.handle.reset();
    return result;
  }
  // No listing said what the file is: its handle does. (When the query fails
  // the no-recall open still keeps the contents where they are.)
  if (listedAttributes == attributesUnknown && isCloudPlaceholder(attributesOf(file))) {
    result.status = ContentsStatus::cloudFile;
    result.handle.reset();
    return result;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) {
    result.handle.reset();
    return result;
  }
  result.size = static_cast<std::uint64_t>(size.QuadPart);
  if (result.size > limit) {
    result.status = ContentsStatus::tooLarge;
    result.handle.reset();
    return result;
  }
  result.status = ContentsStatus::opened;
  return result;
}

bool readUpTo(HANDLE file, unsigned char* buffer, std::size_t size, std::size_t& read) {
  read = 0;
  while (read < size) {
    const std::size_t remaining = size - read;
    const DWORD chunk = remaining > 0x40000000 ? 0x40000000 : static_cast<DWORD>(remaining);
    DWORD got = 0;
    if (!ReadFile(file, buffer + read, chunk, &got, nullptr)) return false;
    if (got == 0) break;  // the file shrank since it was measured
    read += got;
  }
  return true;
}
