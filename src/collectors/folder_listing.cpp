#include "collectors/folder_listing.h"

#include <winternl.h>

#include <cstddef>

#include "collectors/windows_readers.h"
#include "foundation/file_open.h"
#include "foundation/file_paths.h"
#include "foundation/held_calls.h"

// The record as the SDK declares it fixes the offsets read below.
static_assert(offsetof(FILE_FULL_DIR_INFO, NextEntryOffset) == 0, "FILE_FULL_DIR_INFO layout");
static_assert(offsetof(FILE_FULL_DIR_INFO, CreationTime) == 8, "FILE_FULL_DIR_INFO layout");
static_assert(offsetof(FILE_FULL_DIR_INFO, LastWriteTime) == 24, "FILE_FULL_DIR_INFO layout");
static_assert(offsetof(FILE_FULL_DIR_INFO, EndOfFile) == 40, "FILE_FULL_DIR_INFO layout");
static_assert(offsetof(FILE_FULL_DIR_INFO, FileAttributes) == 56, "FILE_FULL_DIR_INFO layout");
static_assert(offsetof(FILE_FULL_DIR_INFO, FileNameLength) == 60, "FILE_FULL_DIR_INFO layout");
static_assert(offsetof(FILE_FULL_DIR_INFO, EaSize) == 64, "FILE_FULL_DIR_INFO layout");
static_assert(offsetof(FILE_FULL_DIR_INFO, FileName) == listedEntryFixedSize, "FILE_FULL_DIR_INFO layout");
// The longest name Windows gives (255 characters) fits a batch many times.
static_assert(listedEntryFixedSize + 2 * 255 < listingBatchBytes / 16, "a batch holds many entries");

namespace {

FILETIME fileTimeAt(const unsigned char* at) {
  const std::uint64_t value = littleEndian64(at);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(value);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return time;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path without its trailing separators, but a drive's root ("C:\")
// keeps its own.
std::wstring withoutTrailingSeparator(const std::wstring& path) {
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  if (end > 0 && path[end - 1] == L':') ++end;
  return path.substr(0, end);
}

}  // namespace

bool readListedEntry(const unsigned char* batch, std::size_t size, std::size_t offset, ListedEntry& entry,
                     std::size_t& next) {
  if (offset > size || size - offset < listedEntryFixedSize) return false;
  const unsigned char* record = batch + offset;
  const std::uint32_t nameBytes = littleEndian32(record + 60);
  if (nameBytes > size - offset - listedEntryFixedSize) return false;
  const std::uint32_t link = littleEndian32(record);
  // A link that does not move past this record's fixed part, or that leaves
  // the batch, ends it here rather than read one record twice or out of bounds.
  next = link >= listedEntryFixedSize && link <= size - offset ? offset + link : 0;
  entry.creation = fileTimeAt(record + 8);
  entry.lastWrite = fileTimeAt(record + 24);
  entry.size = littleEndian64(record + 40);
  entry.attributes = littleEndian32(record + 56);
  entry.reparseTag = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? littleEndian32(record + 64) : 0;
  const std::size_t length = nameBytes / 2;
  entry.name.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    entry.name[i] = static_cast<wchar_t>(littleEndian16(record + listedEntryFixedSize + 2 * i));
  }
  return true;
}

OpenedFolder openFolder(const std::wstring& path) {
  OpenedFolder opened;
  // Backup semantics is how CreateFileW opens a folder at all (and a file
  // too: that is told apart below).
  opened.handle.reset(
      openExisting(withoutTrailingSeparator(path), FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_FLAG_BACKUP_SEMANTICS));
  if (!opened.handle) {
    const DWORD code = GetLastError();
    // The listing of a missing folder lacks a part of its path.
    opened.error = code == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : code;
    return opened;
  }
  if (!isOnLocalDisk(opened.handle.get())) {
    opened.handle.reset();
    opened.end = FolderOpenEnd::notLocal;
    return opened;
  }
  const std::uint32_t attributes = handleAttributes(opened.handle.get());
  if (attributes == attributesUnknown || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    opened.handle.reset();
    opened.error = ERROR_DIRECTORY;
    return opened;
  }
  opened.end = FolderOpenEnd::opened;
  return opened;
}

bool namesNoFolder(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY;
}

OpenedFolder openFolderWithin(const std::wstring& path, const std::function<bool()>& stop) {
  std::optional<OpenedFolder> opened = callWithin<OpenedFolder>(path, [path] { return openFolder(path); }, stop);
  if (opened) return std::move(*opened);
  OpenedFolder late;
  late.end = FolderOpenEnd::notInTime;
  return late;
}

OwnedHandle openChildFolder(HANDLE parent, const wchar_t* name, std::size_t length) {
  // A name no folder can have (Windows allows 255 characters) is not asked for.
  if (length == 0 || length > 0x7FFF) return OwnedHandle();
  UNICODE_STRING text;
  text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  text.Buffer = const_cast<PWSTR>(name);
  // As every other open of the program: a server behind the name could only
  // identify it, never act as it.
  SECURITY_QUALITY_OF_SERVICE quality = {};
  quality.Length = sizeof quality;
  quality.ImpersonationLevel = SecurityIdentification;
  quality.ContextTrackingMode = SECURITY_STATIC_TRACKING;
  quality.EffectiveOnly = FALSE;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  attributes.SecurityQualityOfService = &quality;
  IO_STATUS_BLOCK io = {};
  HANDLE folder = nullptr;
  // The access FindFirstFileExW asks for a listing; the reparse point (a link
  // put in place after the parent was listed) is opened as itself.
  const NTSTATUS status =
      NtOpenFile(&folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT);
  if (status < 0) return OwnedHandle();
  return OwnedHandle(folder);
}

std::optional<OwnedHandle> openChildFolderWithin(const std::shared_ptr<const OwnedHandle>& parent,
                                                 const std::wstring& name, const std::function<bool()>& stop) {
  // Named by the child's name alone: only a test's delay looks at it, and
  // the walk has no need to build the full path of a folder to open it.
  return callWithin<OwnedHandle>(
      name, [parent, name] { return openChildFolder(parent->get(), name.data(), name.size()); }, stop);
}

bool readListingBatch(HANDLE folder, unsigned char* batch) {
  return GetFileInformationByHandleEx(folder, FileFullDirectoryInfo, batch, static_cast<DWORD>(listingBatchBytes)) !=
         0;
}

bool nextListedEntry(ListingCursor& cursor, unsigned char* batch, ListedEntry& entry) {
  for (bool fresh = false;; fresh = true) {
    if (cursor.batchLeft) {
      std::size_t next = 0;
      if (readListedEntry(batch, listingBatchBytes, cursor.next, entry, next)) {
        cursor.batchLeft = next != 0;
        cursor.next = next;
        return true;
      }
      cursor.batchLeft = false;
      // A batch just read without one whole record would be read for ever.
      if (fresh) return false;
    }
    if (!readListingBatch(cursor.folder, batch)) return false;
    cursor.batchLeft = true;
    cursor.next = 0;
  }
}

FolderListing listFolder(const std::wstring& path, const std::function<bool()>& stop,
                         const std::function<bool(const ListedEntry&)>& visit) {
  OpenedFolder opened = openFolderWithin(path, stop);
  FolderListing listing{opened.end, opened.error};
  if (opened.end != FolderOpenEnd::opened) return listing;
  const std::unique_ptr<std::uint64_t[]> storage(new std::uint64_t[listingBatchBytes / 8]);
  unsigned char* batch = reinterpret_cast<unsigned char*>(storage.get());
  ListingCursor cursor{opened.handle.get()};
  ListedEntry entry;
  while (nextListedEntry(cursor, batch, entry)) {
    if (entry.name == L"." || entry.name == L"..") continue;
    if (!visit(entry)) break;
  }
  return listing;
}
