#include "foundation/file_open.h"

#include <winioctl.h>
#include <winternl.h>

#include "foundation/file_paths.h"
#include "foundation/held_calls.h"

namespace {

// FILE_FS_DEVICE_INFORMATION and its remote flag, as the driver kit declares
// them (the Windows SDK's headers do not).
struct DeviceInformation {
  ULONG deviceType;
  ULONG characteristics;
};
constexpr ULONG fileRemoteDevice = 0x00000010;
constexpr int fileFsDeviceInformation = 4;

using QueryVolumeInformation = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);

// NtQueryVolumeInformationFile, looked up once; null when ntdll lacks it.
QueryVolumeInformation queryVolumeInformation() {
  static const QueryVolumeInformation query = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? nullptr
                            : reinterpret_cast<QueryVolumeInformation>(
                                  reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryVolumeInformationFile")));
  }();
  return query;
}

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

bool isLocalDiskDevice(std::uint32_t deviceType, std::uint32_t characteristics) {
  if (characteristics & fileRemoteDevice) return false;
  switch (deviceType) {
    case FILE_DEVICE_DISK:
    case FILE_DEVICE_DISK_FILE_SYSTEM:
    case FILE_DEVICE_VIRTUAL_DISK:
    case FILE_DEVICE_CD_ROM:
    case FILE_DEVICE_CD_ROM_FILE_SYSTEM:
      return true;
    default:
      return false;
  }
}

bool isOnLocalDisk(HANDLE handle) {
  // What GetFileType asks too, with the remote flag it leaves out: a file on
  // a share is a "disk" file to it.
  const QueryVolumeInformation query = queryVolumeInformation();
  if (query == nullptr) return false;
  IO_STATUS_BLOCK io = {};
  DeviceInformation device = {};
  if (query(handle, &io, &device, sizeof device, fileFsDeviceInformation) < 0) return false;
  return isLocalDiskDevice(device.deviceType, device.characteristics);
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

std::optional<PathAttributes> fileAttributesWithin(const std::wstring& path, const std::function<bool()>& stop) {
  return callWithin<PathAttributes>(
      path,
      [path] {
        PathAttributes answer;
        answer.found = fileAttributesOf(path, answer.data);
        if (!answer.found) answer.error = GetLastError();
        return answer;
      },
      stop);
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
  // Asked first, before anything else touches the handle: only a file on a
  // local disk is read.
  if (!isOnLocalDisk(file)) {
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

std::optional<OpenedContents> openContentsWithin(const std::wstring& path, std::uint64_t limit,
                                                 std::uint32_t listedAttributes, const std::function<bool()>& stop) {
  if (isCloudPlaceholder(listedAttributes)) {
    OpenedContents refused;
    refused.status = ContentsStatus::cloudFile;
    return refused;
  }
  return callWithin<OpenedContents>(
      path, [path, limit, listedAttributes] { return openContents(path, limit, listedAttributes); }, stop);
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
