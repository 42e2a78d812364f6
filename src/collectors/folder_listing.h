// Listing a folder through an open handle: the walk opens each folder
// relative to the handle of the folder it is in, so Windows looks up one name
// per folder rather than the folder's whole path (which made a chain of
// nested folders cost the square of its depth), and a folder swapped for a
// link after it was listed is opened as the link itself, never followed.
// The listing comes in batches of FILE_FULL_DIR_INFO records, read here from
// their bytes.
//
// Every listing of a phase goes through here: the folder is opened on a
// worker and waited for only while the caller's stop allows (held_calls.h),
// since the player can hold an open of their folder up without bound; the
// batches are then read from the open handle, which is on a local disk, on
// the caller's thread.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/win_handles.h"

// Bytes of one batch of a listing: room for about 150 entries of ordinary
// names, and always for the longest single entry.
inline constexpr std::size_t listingBatchBytes = 16384;
// The fixed part of a FILE_FULL_DIR_INFO record, up to where its name starts.
inline constexpr std::size_t listedEntryFixedSize = 68;

// One entry of a listing, as its record gives it.
struct ListedEntry {
  std::wstring name;  // storage reused from entry to entry
  std::uint32_t attributes = 0;
  // The reparse tag when `attributes` has FILE_ATTRIBUTE_REPARSE_POINT: a
  // record of a reparse point carries it where others carry the size of
  // their extended attributes.
  std::uint32_t reparseTag = 0;
  std::uint64_t size = 0;
  FILETIME lastWrite = {};
  FILETIME creation = {};
};

// Reads the record at `offset` of a batch of `size` bytes into `entry`.
// False when no whole record lies there (its fixed part or its name would
// pass the batch's end). `next` is the offset of the record after it, or 0
// when it is the last of the batch (as it is when its link would not move
// forward past its own fixed part, or would leave the batch).
bool readListedEntry(const unsigned char* batch, std::size_t size, std::size_t offset, ListedEntry& entry,
                     std::size_t& next);

// How opening a folder for its listing ended.
enum class FolderOpenEnd {
  opened,
  failed,     // refused: `error` says why, as a listing of the folder would
  notLocal,   // it is on a share (or no disk at all): closed again, unlisted
  notInTime,  // the open was not answered in time
};

struct OpenedFolder {
  FolderOpenEnd end = FolderOpenEnd::failed;
  OwnedHandle handle;  // open when `end` is opened
  // The error FindFirstFileExW gives for the folder's listing: a missing
  // folder is a missing part of the listing's path (ERROR_PATH_NOT_FOUND),
  // a file is no folder name (ERROR_DIRECTORY).
  DWORD error = 0;
};

// The folder at `path` (a path the caller chose, in any form fileApiPath
// accepts), opened for listing. A link at the path itself is followed: a
// walk's root may be one, and a game folder moved elsewhere with a junction
// is one; but the folder it leads to must be on a local disk.
OpenedFolder openFolder(const std::wstring& path);
// True for the errors of a path that names no folder: nothing there, or a
// file.
bool namesNoFolder(DWORD error);
// openFolder on this thread's worker, waited for while `stop` allows.
OpenedFolder openFolderWithin(const std::wstring& path, const std::function<bool()>& stop);

// The folder `name` in the folder open as `parent`, opened for listing
// without following a reparse point. Invalid when it cannot be opened.
OwnedHandle openChildFolder(HANDLE parent, const wchar_t* name, std::size_t length);
// openChildFolder on this thread's worker, waited for while `stop` allows;
// none when it was not answered in time. The call holds its own reference to
// the parent, which the caller may close meanwhile.
std::optional<OwnedHandle> openChildFolderWithin(const std::shared_ptr<const OwnedHandle>& parent,
                                                 const std::wstring& name, const std::function<bool()>& stop);

// Reads the next batch of the listing of `folder` into `batch` (of
// `listingBatchBytes` bytes, 8-byte aligned). False at the listing's end or
// when it cannot be read further.
bool readListingBatch(HANDLE folder, unsigned char* batch);

// How far a listing is read: its folder and where its current batch (whose
// bytes the reader keeps) goes on.
struct ListingCursor {
  HANDLE folder = INVALID_HANDLE_VALUE;
  std::size_t next = 0;    // offset of the next record in the batch
  bool batchLeft = false;  // the batch holds records not yet taken
};

// The next entry of the listing ("." and ".." too), reading a new batch into
// `batch` when the last one is used up. False at the listing's end.
bool nextListedEntry(ListingCursor& cursor, unsigned char* batch, ListedEntry& entry);

// How a listFolder ended: the open's end and error (see OpenedFolder).
struct FolderListing {
  FolderOpenEnd end = FolderOpenEnd::failed;
  DWORD error = 0;
};

// Opens the folder at `path` with openFolderWithin and hands `visit` each of
// its entries but "." and "..", as Windows lists them, until `visit` returns
// false or the listing ends. Nothing is entered.
FolderListing listFolder(const std::wstring& path, const std::function<bool()>& stop,
                         const std::function<bool(const ListedEntry&)>& visit);
