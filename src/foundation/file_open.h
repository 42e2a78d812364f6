// Opening files and folders whose paths the program did not choose: a folder
// listing, the player's settings or another process named them. Every file
// call of the collectors and of hashing goes through here, so the rules of
// opening hold everywhere at once:
// - the path goes to Windows in the extended form (no MAX_PATH limit, names
//   ending in a dot or a space and reserved names reach the file they name)
//   and device-namespace and relative paths are refused (fileApiPath);
// - a server behind the path (a pipe, a share) may identify the program but
//   never act with its token;
// - a cloud file is never downloaded or recalled;
// - a handle comes back only when it is on a local disk: a path that leads,
//   through a link or a redirection, to a share (or to a pipe or another
//   device) opens, but is closed at once, so nothing read from it can wait
//   on a server.
// The ...Within forms make the open on a worker of the calling thread and
// wait for it only while the caller's stop allows (held_calls.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/win_handles.h"

// CreateFileW(OPEN_EXISTING) on fileApiPath(path), shared for reading, writing
// and deleting, with `flags` added to the safety flags above. A refused path
// is not opened: INVALID_HANDLE_VALUE with ERROR_INVALID_NAME.
HANDLE openExisting(const std::wstring& path, DWORD access, DWORD flags);

// GetFileAttributesExW (GetFileExInfoStandard) on fileApiPath(path): the
// attributes, size and times of a file or folder without opening it. A
// refused path is not asked about: false with ERROR_INVALID_NAME.
bool fileAttributesOf(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA& data);

// What fileAttributesOf answered: the attributes, or the error of the call.
struct PathAttributes {
  bool found = false;
  DWORD error = 0;  // GetLastError() of a failed call
  WIN32_FILE_ATTRIBUTE_DATA data = {};
};
// fileAttributesOf on this thread's worker: none when it was not answered in
// time. Asking only for attributes breaks no oplock, but a link on the way to
// a share that never answers holds it.
std::optional<PathAttributes> fileAttributesWithin(const std::wstring& path, const std::function<bool()>& stop);

// True for the device of a local disk volume, as FileFsDeviceInformation
// describes it (a disk, a virtual disk or a CD-ROM, not marked remote): not a
// share's redirector, a pipe, a console or any other device.
bool isLocalDiskDevice(std::uint32_t deviceType, std::uint32_t characteristics);
// isLocalDiskDevice of the device an open handle is on; false when it cannot
// be told. Asked of the I/O manager, which answers from the device itself:
// the file system, and a share's server, are not asked.
bool isOnLocalDisk(HANDLE handle);

enum class ContentsStatus {
  opened,      // `handle` is open; read at most `size` bytes
  unreadable,  // not opened, not a regular file on a disk, or not measurable
  tooLarge,    // larger than the limit: nothing was read
  cloudFile,   // contents not on this computer: nothing was read
};

struct OpenedContents {
  ContentsStatus status = ContentsStatus::unreadable;
  OwnedHandle handle;  // closed with the record
  std::uint64_t size = 0;  // measured once opened: reading stops there
};

// The attributes of an open file (GetFileInformationByHandleEx), or
// attributesUnknown when it cannot say.
std::uint32_t handleAttributes(HANDLE file);
using HandleAttributesCall = std::uint32_t (*)(HANDLE file);

// Opens a file for reading its contents sequentially. Only a file on a local
// disk is opened for reading (isOnLocalDisk: no share, pipe, console or other
// device). A cloud placeholder is refused from `listedAttributes` without
// being opened, or, when no listing gave them (attributesUnknown), from
// `attributesOf` the opened handle before anything is read.
OpenedContents openContents(const std::wstring& path, std::uint64_t limit, std::uint32_t listedAttributes,
                            HandleAttributesCall attributesOf = handleAttributes);
// openContents on this thread's worker: none when the open was not answered
// in time. A placeholder known from `listedAttributes` is refused without a
// call.
std::optional<OpenedContents> openContentsWithin(const std::wstring& path, std::uint64_t limit,
                                                 std::uint32_t listedAttributes, const std::function<bool()>& stop);

// Reads up to `size` bytes into `buffer` with as many ReadFile calls as it
// takes; `read` is what arrived (fewer when the file ends first). False when
// a read fails.
bool readUpTo(HANDLE file, unsigned char* buffer, std::size_t size, std::size_t& read);
