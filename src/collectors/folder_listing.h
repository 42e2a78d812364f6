// Listing a folder through an open handle: the walk opens each folder
// relative to the handle of the folder it is in, so Windows looks up one name
// per folder rather than the folder's whole path (which made a chain of
// nested folders cost the square of its depth), and a folder swapped for a
// link after it was listed is opened as the link itself, never followed.
// The listing comes in batches of FILE_FULL_DIR_INFO records, read here from
// their bytes.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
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

// The folder at `path` (a path the caller chose, in any form fileApiPath
// accepts), opened for listing. A link at the path itself is followed: a
// walk's root may be one.
OwnedHandle openFolder(const std::wstring& path);

// The folder `name` in the folder open as `parent`, opened for listing
// without following a reparse point. Invalid when it cannot be opened.
OwnedHandle openChildFolder(HANDLE parent, const wchar_t* name, std::size_t length);

// Reads the next batch of the listing of `folder` into `batch` (of
// `listingBatchBytes` bytes, 8-byte aligned). False at the listing's end or
// when it cannot be read further.
bool readListingBatch(HANDLE folder, unsigned char* batch);
