#include "collectors/system_files.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <unordered_set>
#include <utility>

#include "collectors/finding_builders.h"
#include "collectors/windows_readers.h"
#include "foundation/held_calls.h"
#include "foundation/file_open.h"
#include "foundation/file_paths.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"

namespace {

bool isNtfs(const std::wstring& root) {
  wchar_t fileSystem[261] = {};
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 260)) return false;
  return std::wstring(fileSystem) == L"NTFS";
}

// The MFT segment number of a file reference number; the upper 16 bits are a
// sequence number that says nothing about the enumeration's progress.
std::uint64_t segmentOf(std::uint64_t frn) { return frn & 0x0000FFFFFFFFFFFFull; }

// The root folder of every NTFS volume is record 5 of its MFT.
constexpr std::uint64_t rootFolderSegment = 5;

}  // namespace

UsnEnumCall openUsnVolume(const std::wstring& label) {
  if (!isNtfs(label + L"\\")) return UsnEnumCall();
  // Needs administrator rights; without them the drive is walked.
  OwnedHandle handle(CreateFileW((L"\\\\.\\" + label).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
  if (!handle) return UsnEnumCall();
  // Shared, as the call is copied; the last copy closes the volume.
  const std::shared_ptr<const OwnedHandle> volume = std::make_shared<const OwnedHandle>(std::move(handle));
  return [volume](const UsnEnumInput& input, unsigned char* buffer, std::uint32_t size, std::uint32_t& returned,
                  std::uint32_t& error) {
    UsnEnumInput in = input;  // the call takes a non-const input buffer
    DWORD got = 0;
    if (!DeviceIoControl(volume->get(), FSCTL_ENUM_USN_DATA, &in, sizeof in, buffer, size, &got, nullptr)) {
      error = GetLastError();
      return false;
    }
    returned = got;
    return true;
  };
}

namespace {

void convertByWindows(const wchar_t* name, std::size_t length, std::string& out) {
  const int needed = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  out.resize(needed > 0 ? static_cast<std::size_t>(needed) : 0);
  if (needed > 0) WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), &out[0], needed, nullptr, nullptr);
}

}  // namespace

// Most names are ASCII and are copied as they are; any other is converted
// by Windows itself, so it comes out exactly as everywhere else in the
// program (a lone surrogate included).
void nameToUtf8(const wchar_t* name, std::size_t length, std::string& out) {
  out.resize(length);
  char* bytes = &out[0];
  for (std::size_t i = 0; i < length; ++i) {
    if (name[i] >= 0x80) return convertByWindows(name, length, out);
    bytes[i] = static_cast<char>(name[i]);
  }
}

void usnNameToUtf8(const unsigned char* name, std::size_t length, std::string& out, std::wstring& wide) {
  out.resize(length);
  char* bytes = &out[0];
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char low = name[2 * i];
    if ((low & 0x80) != 0 || name[2 * i + 1] != 0) {
      wide.resize(length);
      std::memcpy(&wide[0], name, 2 * length);  // Windows is little-endian
      return convertByWindows(wide.data(), length, out);
    }
    bytes[i] = static_cast<char>(low);
  }
}

namespace {

// A folder's record in the map: unsigned LEB128 numbers (seven bits a byte,
// low bits first) for the step of its record number from the folder before
// it (zigzag-coded, as an answer out of order steps back; from 0 at each
// mark), its sequence number, its folder's record and sequence numbers and
// its name's length (doubled, plus 1 when its characters take two bytes
// each), then the name's characters.
static_assert(MftFolderMap::defaultBlockLimit * MftFolderMap::blockBytes <= (std::uint64_t{1} << 32),
              "positions in the map fit in 32 bits");
// The longest record, five numbers of at most ten bytes and a name of at
// most 32,767 two-byte characters, fits in a block. (The name's length and
// its width take the same number of bytes whichever the width.)
static_assert(5 * 10 + 2 * 0x7FFF <= MftFolderMap::blockBytes, "a record fits in a block");

unsigned char* putNumber(unsigned char* at, std::uint64_t value) {
  while (value >= 0x80) {
    *at++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<unsigned char>(value);
  return at;
}

const unsigned char* getNumber(const unsigned char* at, std::uint64_t& value) {
  value = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char byte = *at++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return at;
  }
}

std::uint64_t sequenceOf(std::uint64_t frn) { return frn >> 48; }

const unsigned char* bytesAt(const MftFolderMap& map, std::uint32_t position) {
  return map.blocks[position / MftFolderMap::blockBytes].get() + position % MftFolderMap::blockBytes;
}

// Appends one record, its name given as `length` UTF-16 characters,
// little-endian. False when the map has used up its blocks.
bool appendRecord(MftFolderMap& map, std::uint64_t frn, std::uint64_t parent, const unsigned char* name,
                  std::size_t length) {
  length = std::min<std::size_t>(length, 0x7FFF);  // the most a record's 16-bit byte count holds
  // Room for the longest form of this record; a block's tail that is too
  // short for it is left unused.
  const std::size_t room = 5 * 10 + 2 * length;
  if (map.blockEnds.empty() || map.blockEnds.back() + room > MftFolderMap::blockBytes) {
    if (map.blocks.size() >= map.blockLimit) return false;
    map.blocks.emplace_back(new unsigned char[MftFolderMap::blockBytes]);
    map.blockEnds.push_back(0);
  }
  const std::uint32_t used = map.blockEnds.back();
  const auto position = static_cast<std::uint32_t>((map.blocks.size() - 1) * MftFolderMap::blockBytes + used);
  const bool marked = map.count % MftFolderMap::foldersPerMark == 0;
  const auto step = static_cast<std::int64_t>(segmentOf(frn) - (marked ? 0 : segmentOf(map.lastFrn)));

  unsigned char* const start = map.blocks.back().get() + used;
  unsigned char* at = start;
  at = putNumber(at, (static_cast<std::uint64_t>(step) << 1) ^ static_cast<std::uint64_t>(step >> 63));
  at = putNumber(at, sequenceOf(frn));
  at = putNumber(at, segmentOf(parent));
  at = putNumber(at, sequenceOf(parent));
  // Nearly every name is narrow: it is copied so while that holds, and
  // written again in two bytes a character when it turns out not to be.
  unsigned char* const header = at;
  at = putNumber(at, length << 1);
  std::size_t i = 0;
  while (i < length && name[2 * i + 1] == 0) {
    at[i] = name[2 * i];
    ++i;
  }
  if (i == length) {
    at += length;
  } else {
    at = putNumber(header, (length << 1) | 1);
    std::memcpy(at, name, 2 * length);
    at += 2 * length;
  }
  map.blockEnds.back() = used + static_cast<std::uint32_t>(at - start);
  if (marked) map.marks.push_back(MftFolderMark{frn, position});
  map.lastFrn = frn;
  ++map.count;
  return true;
}

// Reads the record at `position`, the one after a folder numbered
// `previous` (0 at a mark); the position of the next record in `next`.
MftFolder readRecord(const MftFolderMap& map, std::uint32_t position, std::uint64_t previous, std::uint32_t& next) {
  const unsigned char* const start = bytesAt(map, position);
  const unsigned char* at = start;
  std::uint64_t step = 0;
  std::uint64_t sequence = 0;
  std::uint64_t parentSegment = 0;
  std::uint64_t parentSequence = 0;
  std::uint64_t header = 0;
  at = getNumber(at, step);
  at = getNumber(at, sequence);
  at = getNumber(at, parentSegment);
  at = getNumber(at, parentSequence);
  MftFolder folder;
  folder.name = position + static_cast<std::uint32_t>(at - start);
  at = getNumber(at, header);
  const std::int64_t delta = static_cast<std::int64_t>(step >> 1) ^ -static_cast<std::int64_t>(step & 1);
  folder.frn = ((segmentOf(previous) + static_cast<std::uint64_t>(delta)) & 0x0000FFFFFFFFFFFFull) | (sequence << 48);
  folder.parent = parentSegment | (parentSequence << 48);
  at += (header >> 1) * ((header & 1) ? 2 : 1);
  next = position + static_cast<std::uint32_t>(at - start);
  // A record never spans two blocks: past a block's end, the next record
  // begins the next block.
  const std::size_t block = position / MftFolderMap::blockBytes;
  if (next - block * MftFolderMap::blockBytes == map.blockEnds[block]) {
    next = static_cast<std::uint32_t>((block + 1) * MftFolderMap::blockBytes);
  }
  return folder;
}

// Calls `visit` with every folder in the map's order.
template <class Visit>
void forEachFolder(const MftFolderMap& map, Visit&& visit) {
  for (std::size_t mark = 0; mark < map.marks.size(); ++mark) {
    std::uint32_t position = map.marks[mark].position;
    std::uint64_t previous = 0;
    const std::size_t end = std::min(map.count, (mark + 1) * MftFolderMap::foldersPerMark);
    for (std::size_t i = mark * MftFolderMap::foldersPerMark; i < end; ++i) {
      std::uint32_t next = 0;
      const MftFolder folder = readRecord(map, position, previous, next);
      visit(folder);
      previous = folder.frn;
      position = next;
    }
  }
}

// Adds a folder whose name is `length` UTF-16 characters, little-endian.
void addFolder(MftFolderMap& map, std::uint64_t frn, std::uint64_t parent, const unsigned char* name,
               std::size_t length) {
  // Once one folder does not fit, none after it is kept either: the map
  // holds the folders that came first.
  if (map.full) return;
  if (map.count == 0 || segmentOf(frn) > segmentOf(map.lastFrn)) {
    if (!appendRecord(map, frn, parent, name, length)) map.full = true;
    return;
  }
  // A repeated number, or one that does not come after the last, only
  // comes from an answer Windows does not give: it waits in the late map,
  // which sealing sorts.
  map.inOrder = false;
  if (!map.late) {
    map.late = std::make_unique<MftFolderMap>();
    map.late->blockLimit = MftFolderMap::lateBlockLimit;
  }
  MftFolderMap& late = *map.late;
  if (late.count > 0 && segmentOf(frn) <= segmentOf(late.lastFrn)) late.inOrder = false;
  if (late.count >= MftFolderMap::lateFolderLimit || !appendRecord(late, frn, parent, name, length)) {
    map.full = true;
  }
}

bool folderBefore(std::uint64_t a, std::uint64_t b) {
  return segmentOf(a) != segmentOf(b) ? segmentOf(a) < segmentOf(b) : a < b;
}

// The blocks that hold a folder's record.
const MftFolderMap& storeOf(const MftFolderMap& map, const MftFolder& folder) {
  return folder.late && map.late ? *map.late : map;
}

// Appends a stored name to `out`.
void appendStoredName(const MftFolderMap& map, std::uint32_t position, std::wstring& out) {
  std::uint64_t header = 0;
  const unsigned char* at = getNumber(bytesAt(map, position), header);
  const std::size_t length = header >> 1;
  const bool wide = (header & 1) != 0;
  const std::size_t start = out.size();
  out.resize(start + length);
  for (std::size_t i = 0; i < length; ++i) {
    out[start + i] = static_cast<wchar_t>(wide ? littleEndian16(at + 2 * i) : at[i]);
  }
}

std::size_t storedNameLength(const MftFolderMap& map, std::uint32_t position) {
  std::uint64_t header = 0;
  getNumber(bytesAt(map, position), header);
  return header >> 1;
}

}  // namespace

void addMftFolder(MftFolderMap& map, std::uint64_t frn, std::uint64_t parent, const wchar_t* name,
                  std::size_t length) {
  std::vector<unsigned char> bytes(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(name[i]);
    bytes[2 * i + 1] = static_cast<unsigned char>(static_cast<std::uint16_t>(name[i]) >> 8);
  }
  addFolder(map, frn, parent, bytes.data(), length);
}

namespace {

// The folders in the blocks of one map (its late map aside), in their order.
std::vector<MftFolder> blockFolders(const MftFolderMap& map, bool late) {
  std::vector<MftFolder> folders;
  folders.reserve(map.count);
  forEachFolder(map, [&](MftFolder folder) {
    folder.late = late;
    folders.push_back(folder);
  });
  return folders;
}

// Sorts a map whose folders came in any order: equal numbers stay in the
// order they came, so the last of each is the one kept. The records are
// written anew in order, names copied over. Only the late map is ever
// sorted, so this takes at most its own size again.
void sortFolders(MftFolderMap& map) {
  if (map.inOrder) return;
  std::vector<MftFolder> folders = blockFolders(map, false);
  std::stable_sort(folders.begin(), folders.end(),
                   [](const MftFolder& a, const MftFolder& b) { return folderBefore(a.frn, b.frn); });
  MftFolderMap sorted;
  sorted.blockLimit = map.blockLimit;
  sorted.full = map.full;
  std::vector<unsigned char> name;
  std::wstring text;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i + 1 < folders.size() && folders[i + 1].frn == folders[i].frn) continue;
    text.clear();
    appendStoredName(map, folders[i].name, text);
    name.resize(2 * text.size());
    if (!text.empty()) std::memcpy(name.data(), text.data(), name.size());
    // Written in another order, the records may pack a little differently.
    if (!appendRecord(sorted, folders[i].frn, folders[i].parent, name.data(), text.size())) {
      sorted.full = true;
      break;
    }
  }
  map = std::move(sorted);
}

std::optional<MftFolder> findInBlocks(const MftFolderMap& map, std::uint64_t frn) {
  // The last mark at or before the number, then the folders after it.
  const auto mark = std::upper_bound(map.marks.begin(), map.marks.end(), frn,
                                     [](std::uint64_t key, const MftFolderMark& m) { return folderBefore(key, m.frn); });
  if (mark == map.marks.begin()) return std::nullopt;
  const std::size_t first = static_cast<std::size_t>(mark - map.marks.begin() - 1) * MftFolderMap::foldersPerMark;
  const std::size_t end = std::min(map.count, first + MftFolderMap::foldersPerMark);
  std::uint32_t position = (mark - 1)->position;
  std::uint64_t previous = 0;
  for (std::size_t i = first; i < end; ++i) {
    std::uint32_t next = 0;
    const MftFolder folder = readRecord(map, position, previous, next);
    if (folder.frn == frn) return folder;
    if (folderBefore(frn, folder.frn)) break;
    previous = folder.frn;
    position = next;
  }
  return std::nullopt;
}

}  // namespace

std::vector<MftFolder> mftFolders(const MftFolderMap& map) {
  std::vector<MftFolder> folders = blockFolders(map, false);
  if (!map.late) return folders;
  // A late folder takes the place of the folder of the same number.
  const std::vector<MftFolder> late = blockFolders(*map.late, true);
  std::vector<MftFolder> merged;
  merged.reserve(folders.size() + late.size());
  std::size_t i = 0;
  for (const MftFolder& folder : late) {
    while (i < folders.size() && folderBefore(folders[i].frn, folder.frn)) merged.push_back(folders[i++]);
    if (i < folders.size() && folders[i].frn == folder.frn) ++i;
    merged.push_back(folder);
  }
  merged.insert(merged.end(), folders.begin() + static_cast<std::ptrdiff_t>(i), folders.end());
  return merged;
}

void sealMftFolders(MftFolderMap& map) {
  // The blocks came in order; the late folders are sorted now.
  if (map.late) sortFolders(*map.late);
}

std::optional<MftFolder> findMftFolder(const MftFolderMap& map, std::uint64_t frn) {
  // A late folder came after any folder of the same number in the blocks.
  // Until sealing has sorted them, the late folders are not looked at.
  if (map.late && map.late->inOrder) {
    std::optional<MftFolder> folder = findInBlocks(*map.late, frn);
    if (folder) {
      folder->late = true;
      return folder;
    }
  }
  return findInBlocks(map, frn);
}

std::wstring mftFolderName(const MftFolderMap& map, const MftFolder& folder) {
  std::wstring name;
  appendStoredName(storeOf(map, folder), folder.name, name);
  return name;
}

// Per record this allocates nothing: folders go into the map's blocks, file
// names through the scan's kept buffers; only a hit copies the file's name.
bool readUsnRecords(const unsigned char* buffer, std::size_t returned, rules::NameMatcher& matcher, MftScan& scan,
                    const StopPredicate& stop) {
  std::size_t offset = 8;  // after the next start number
  while (offset + usnRecordFixedSize <= returned) {
    // Each record is an entry the player may have made.
    if (stop && stop()) return false;
    const unsigned char* record = buffer + offset;
    const std::uint32_t recordLength = littleEndian32(record);
    if (recordLength == 0 || recordLength > returned - offset) break;
    const std::uint16_t nameLength = littleEndian16(record + 56);
    const std::uint16_t nameOffset = littleEndian16(record + 58);
    offset += recordLength;
    // Windows never writes a name outside its record; such a record is
    // ignored rather than read from its neighbour.
    if (static_cast<std::uint32_t>(nameOffset) + nameLength > recordLength) continue;
    const std::uint64_t frn = littleEndian64(record + 8);
    const std::uint64_t parent = littleEndian64(record + 16);
    const std::uint32_t attributes = littleEndian32(record + 52);
    const unsigned char* name = record + nameOffset;
    const std::size_t length = nameLength / 2;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      addFolder(scan.folders, frn, parent, name, length);
      continue;
    }

    ++scan.fileCount;
    usnNameToUtf8(name, length, scan.nameUtf8, scan.wideName);
    scan.hits.clear();
    matcher.match(scan.nameUtf8, scan.hits);
    if (scan.hits.empty()) continue;
    std::wstring wide(length, L'\0');
    for (std::size_t i = 0; i < length; ++i) wide[i] = static_cast<wchar_t>(littleEndian16(name + 2 * i));
    // Into the phase's list at once, under the path the folders read so far
    // give, unread: a failure before the volume is read to its end keeps it.
    std::string detail;
    if (scan.found != nullptr) {
      detail = matchedFileDetail(toUtf8(mftPathOf(scan.label, frn, parent, wide, scan.folders)), "", "");
    }
    for (rules::RuleHit& hit : scan.hits) {
      std::size_t finding = noFinding;
      if (scan.found != nullptr) {
        scan.found->push_back(makeSystemFileFinding(detail, hit));
        finding = scan.found->size() - 1;
      }
      scan.pending.push_back(PendingMatch{frn, parent, wide, std::move(hit), finding});
    }
  }
  return true;
}

UsnEnumStatus enumerateUsn(const UsnEnumCall& call, rules::NameMatcher& matcher, const StopPredicate& stop,
                           MftScan& scan) {
  std::vector<unsigned char> buffer(usnEnumBufferSize, 0);
  UsnEnumInput input;
  bool anyBuffer = false;
  const auto ended = [&scan](UsnEnumStatus status) {
    sealMftFolders(scan.folders);
    return status;
  };
  for (;;) {
    std::uint32_t returned = 0;
    std::uint32_t error = 0;
    if (!call(input, buffer.data(), static_cast<std::uint32_t>(buffer.size()), returned, error)) {
      if (error == ERROR_HANDLE_EOF) return ended(UsnEnumStatus::complete);
      // A volume that never answered is walked instead; one that failed
      // later keeps what it gave, but the rest of it was never read.
      return ended(anyBuffer ? UsnEnumStatus::cutShort : UsnEnumStatus::failed);
    }
    if (returned <= 7) return ended(UsnEnumStatus::complete);
    const bool read =
        readUsnRecords(buffer.data(), std::min<std::size_t>(returned, buffer.size()), matcher, scan, stop);
    anyBuffer = true;
    if (!read) return ended(UsnEnumStatus::cutShort);
    // Asking again from a start that did not move on would go round for
    // ever, or until the deadline.
    const std::uint64_t next = littleEndian64(buffer.data());
    if (segmentOf(next) <= segmentOf(input.startFileReferenceNumber)) return ended(UsnEnumStatus::cutShort);
    input.startFileReferenceNumber = next;
    if (stop()) return ended(UsnEnumStatus::cutShort);
  }
}

std::wstring mftPathOf(const std::wstring& label, std::uint64_t frn, std::uint64_t parent, const std::wstring& name,
                       const MftFolderMap& folders, bool* complete) {
  // The folders above the file, nearest first; the file's own name comes
  // before them.
  std::vector<MftFolder> chain;
  std::unordered_set<std::uint64_t> inChain;
  std::size_t length = label.size();
  bool fileNamed = false;
  std::uint64_t k = frn;
  std::uint64_t up = parent;
  std::size_t nameLength = name.size();
  std::optional<MftFolder> folder;
  // Whether the chain ended at the volume's root folder, whose record the
  // enumeration may or may not have returned; every other end (a missing
  // folder, a circle, the length limit) leaves the path without its top.
  bool reachedRoot = false;
  for (;;) {
    // The root folder is its own parent and adds no name.
    if (up == k) {
      reachedRoot = segmentOf(k) == rootFolderSegment;
      break;
    }
    // A crafted volume can make parents go round in a circle.
    if (!inChain.insert(k).second) break;
    if (length + 1 + nameLength > mftPathCharLimit) break;
    length += 1 + nameLength;
    if (folder) {
      chain.push_back(*folder);
    } else {
      fileNamed = true;
    }
    folder = findMftFolder(folders, up);
    if (!folder) {
      reachedRoot = segmentOf(up) == rootFolderSegment;
      break;
    }
    k = folder->frn;
    up = folder->parent;
    nameLength = storedNameLength(storeOf(folders, *folder), folder->name);
  }
  std::wstring path;
  path.reserve(length);
  path = label;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += L'\\';
    appendStoredName(storeOf(folders, *it), it->name, path);
  }
  if (fileNamed) {
    path += L'\\';
    path += name;
  }
  // A record without a name would leave the path of its folder, which the
  // caller would then date and hash as the file.
  if (complete != nullptr) *complete = fileNamed && !name.empty() && reachedRoot;
  return path;
}

bool appendMftMatches(const std::wstring& label, const MftScan& scan, std::vector<Finding>& findings,
                      const StopPredicate& stop) {
  const std::vector<PendingMatch>& pending = scan.pending;
  bool stopped = false;
  for (std::size_t first = 0; first < pending.size();) {
    // The hits of one file follow each other: it is read and hashed once.
    const PendingMatch& file = pending[first];
    std::size_t end = first + 1;
    while (end < pending.size() && pending[end].frn == file.frn && pending[end].parent == file.parent &&
           pending[end].name == file.name) {
      ++end;
    }

    bool complete = false;
    const std::wstring path = mftPathOf(label, file.frn, file.parent, file.name, scan.folders, &complete);
    if (!stopped && stop()) stopped = true;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    // Past the deadline no file is opened any more. A path without its top
    // folders names some other place, perhaps another file, and one with no
    // name at all the drive's current folder: neither is looked up, and the
    // match keeps its partial path with its size and time unavailable, as
    // one whose lookup was not answered in time (a folder on its way swapped
    // for a link to a share that never answers, say).
    bool read = false;
    if (!stopped && complete) {
      const std::optional<PathAttributes> asked = fileAttributesWithin(path, stop);
      read = asked && asked->found;
      if (read) data = asked->data;
    }
    const std::uint64_t size = read ? fileSizeOf(data.nFileSizeHigh, data.nFileSizeLow) : 0;
    const std::string detail = matchedFileDetail(toUtf8(path), read ? std::to_string(size) : std::string(),
                                                 read ? fileTimeIso(&data.ftLastWriteTime) : std::string());
    // Each hit's finding has its path before the file is opened.
    std::vector<std::size_t> places;
    places.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) {
      if (pending[i].finding < findings.size()) {
        findings[pending[i].finding].detail = detail;
        places.push_back(pending[i].finding);
      } else {
        findings.push_back(makeSystemFileFinding(detail, pending[i].hit));
        places.push_back(findings.size() - 1);
      }
    }
    if (read) {
      Evidence evidence;
      fillMatchedFileRecord(evidence, path, file.name, size, data.ftLastWriteTime, data.ftCreationTime,
                            data.dwFileAttributes, stop);
      for (const std::size_t place : places) findings[place].evidence = evidence;
    }
    first = end;
  }
  return !stopped;
}

std::string matchedFileDetail(const std::string& path, const std::string& sizeText, const std::string& timeText) {
  const std::string size = sizeText.empty() ? std::string("size unavailable") : sizeText + " bytes";
  const std::string time = timeText.empty() ? std::string("unavailable") : timeText;
  return truncateUtf8(path + " " + size + " modified " + time, maxDetailBytes);
}

void fillMatchedFileRecord(Evidence& evidence, const std::wstring& fullPath, const std::wstring& fileName,
                           std::uint64_t sizeBytes, const FILETIME& lastWrite, const FILETIME& creation,
                           std::uint32_t attributes, const StopPredicate& stop) {
  fillFileRecord(evidence, fullPath, fileName, sizeBytes, lastWrite, creation, attributes, stop);
  evidence.path = truncateUtf8(std::move(evidence.path), matchedPathBytes);
}

void appendDriveSummary(const std::string& label, std::uint64_t fileCount, const std::string& method, bool cutShort,
                        std::vector<Finding>& findings, SystemFilesResult& result) {
  findings.push_back(makeFinding("system_files",
                                 label + " " + std::to_string(fileCount) + " entries via " + method +
                                     (cutShort ? " cut short" : " complete"),
                                 ""));
  if (fileCount == 0 && !cutShort) {
    findings.push_back(makeErrorFinding("system_files", label + " returned no entries (access denied or unreadable)"));
  }
  if (cutShort) result.notes.push_back("system files " + label);
}

std::vector<std::wstring> driveRootsOf(const wchar_t* list, std::size_t length) {
  std::vector<std::wstring> roots;
  std::size_t i = 0;
  while (i < length && list[i] != L'\0') {
    std::size_t end = i;
    while (end < length && list[end] != L'\0') ++end;
    roots.emplace_back(list + i, end - i);
    i = end + 1;
  }
  return roots;
}

std::vector<std::wstring> logicalDriveRoots() {
  wchar_t list[512] = {};
  const DWORD length = GetLogicalDriveStringsW(511, list);
  // A list that did not fit is reported as its needed size and not written.
  return driveRootsOf(list, std::min<std::size_t>(length, 511));
}

std::vector<std::wstring> fixedDriveRoots(const std::vector<std::wstring>& roots, const DosDeviceQuery& dosDevice,
                                          const DriveTypeQuery& driveType) {
  std::vector<std::wstring> fixed;
  for (const std::wstring& root : roots) {
    if (root.empty()) continue;
    const ForeignPathKind kind = driveLetterKindOf(root[0], dosDevice);
    if (kind == ForeignPathKind::share || kind == ForeignPathKind::pipe) continue;
    if (driveType(root) == DRIVE_FIXED) fixed.push_back(root);
  }
  return fixed;
}

std::vector<std::wstring> fixedDriveRoots(const std::vector<std::wstring>& roots, const StopPredicate& stop) {
  return fixedDriveRoots(roots, dosDeviceTarget, [&stop](const std::wstring& root) {
    const std::optional<UINT> type =
        callWithin<UINT>(root, [root] { return GetDriveTypeW(root.c_str()); }, stop);
    return type.value_or(static_cast<UINT>(DRIVE_UNKNOWN));
  });
}

void scanDrive(const std::wstring& root, const UsnVolumeOpener& openVolume, rules::NameMatcher& matcher,
               std::vector<Finding>& findings, const StopPredicate& stop, const StopPredicate& walkStop,
               SystemFilesResult& result) {
  const std::wstring label = root.substr(0, 2);
  // Once the deadline has been seen it holds for the rest of the drive.
  bool stopSeen = false;
  const StopPredicate latched = [&] { return stopSeen || (stopSeen = stop()); };
  std::uint64_t fileCount = 0;
  bool cutShort = false;
  bool enumerated = false;
  bool foldersCapped = false;
  {
    MftScan scan;
    scan.found = &findings;
    scan.label = label;
    UsnEnumStatus status = UsnEnumStatus::failed;
    {
      const UsnEnumCall call = openVolume(label);
      if (call) status = enumerateUsn(call, matcher, latched, scan);
    }  // the volume is closed before any file is opened
    if (status != UsnEnumStatus::failed) {
      enumerated = true;
      fileCount = scan.fileCount;
      foldersCapped = scan.folders.full;
      // A cut-short enumeration still reports its matches, with paths as
      // far up as the folders read so far reach.
      const bool resolved = appendMftMatches(label, scan, findings, latched);
      cutShort = status == UsnEnumStatus::cutShort || !resolved;
    }
  }
  if (!enumerated) cutShort = !walkDirectory(root, matcher, findings, fileCount, walkStop);
  appendDriveSummary(toUtf8(label), fileCount, enumerated ? "mft" : "walk", cutShort, findings, result);
  // Every entry was still matched, but a match below a folder that was not
  // kept has a partial path.
  if (foldersCapped) result.notes.push_back("system files " + toUtf8(label) + " folders capped");
}

void scanSystemDrives(const std::vector<std::wstring>& roots, rules::NameMatcher& matcher,
                      std::vector<Finding>& findings, const StopPredicate& stop, SteadyTime walkDeadline,
                      SystemFilesResult& result, SteadyTime shareEnd, const UsnVolumeOpener& openVolume,
                      std::function<SteadyTime()> now) {
  const std::vector<std::wstring> fixed = fixedDriveRoots(roots, stop);
  const std::function<SteadyTime()> clock = now ? now : [] { return std::chrono::steady_clock::now(); };
  SourceShares shares = shareSources(stop, shareEnd, fixed.size(), now);
  const StopPredicate driveStop = sourceStopOf(shares);
  const StopPredicate walkStop = [&] { return sourceOver(shares) || clock() >= walkDeadline; };
  for (const std::wstring& root : fixed) {
    if (!startSource(shares)) break;
    scanDrive(root, openVolume, matcher, findings, driveStop, walkStop, result);
  }
  result.matchesCapped = matcher.capped;
}

void collectSystemFiles(rules::NameMatcher& matcher, std::vector<Finding>& findings, const StopPredicate& stop,
                        SystemFilesResult& result, SteadyTime shareEnd) {
  const std::vector<std::wstring> roots = logicalDriveRoots();
  const auto walkDeadline = std::chrono::steady_clock::now() + systemFilesBudget;
  scanSystemDrives(roots, matcher, findings, stop, walkDeadline, result, shareEnd);
}
