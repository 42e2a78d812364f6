#include "collectors/system_files.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <unordered_set>

#include "collectors/finding_builders.h"
#include "collectors/windows_readers.h"
#include "foundation/file_paths.h"
#include "foundation/text_utils.h"

namespace {

bool isNtfs(const std::wstring& root) {
  wchar_t fileSystem[261] = {};
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 260)) return false;
  return std::wstring(fileSystem) == L"NTFS";
}

// The MFT segment number of a file reference number; the upper 16 bits are a
// sequence number that says nothing about the enumeration's progress.
std::uint64_t segmentOf(std::uint64_t frn) { return frn & 0x0000FFFFFFFFFFFFull; }

}  // namespace

UsnEnumCall openUsnVolume(const std::wstring& label) {
  if (!isNtfs(label + L"\\")) return UsnEnumCall();
  // Needs administrator rights; without them the drive is walked.
  HANDLE handle = CreateFileW((L"\\\\.\\" + label).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return UsnEnumCall();
  const std::shared_ptr<void> volume(handle, [](void* h) { CloseHandle(h); });
  return [volume](const UsnEnumInput& input, unsigned char* buffer, std::uint32_t size, std::uint32_t& returned,
                  std::uint32_t& error) {
    UsnEnumInput in = input;  // the call takes a non-const input buffer
    DWORD got = 0;
    if (!DeviceIoControl(volume.get(), FSCTL_ENUM_USN_DATA, &in, sizeof in, buffer, size, &got, nullptr)) {
      error = GetLastError();
      return false;
    }
    returned = got;
    return true;
  };
}

void readUsnRecords(const unsigned char* buffer, std::size_t returned, rules::NameMatcher& matcher, MftScan& scan) {
  std::vector<rules::RuleHit> hits;
  std::size_t offset = 8;  // after the next start number
  while (offset + usnRecordFixedSize <= returned) {
    const unsigned char* record = buffer + offset;
    const std::uint32_t recordLength = littleEndian32(record);
    if (recordLength == 0 || recordLength > returned - offset) break;
    const std::uint64_t frn = littleEndian64(record + 8);
    const std::uint64_t parent = littleEndian64(record + 16);
    const std::uint32_t attributes = littleEndian32(record + 52);
    const std::uint16_t nameLength = littleEndian16(record + 56);
    const std::uint16_t nameOffset = littleEndian16(record + 58);
    offset += recordLength;
    // Windows never writes a name outside its record; such a record is
    // ignored rather than read from its neighbour.
    if (static_cast<std::uint32_t>(nameOffset) + nameLength > recordLength) continue;

    std::wstring name(nameLength / 2, L'\0');
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<wchar_t>(littleEndian16(record + nameOffset + 2 * i));
    MftNode& node = scan.nodes[frn];
    node.name = name;
    node.parent = parent;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) continue;

    ++scan.fileCount;
    hits.clear();
    matcher.match(toUtf8(name), hits);
    for (rules::RuleHit& hit : hits) scan.pending.push_back(PendingMatch{frn, std::move(hit)});
  }
}

UsnEnumStatus enumerateUsn(const UsnEnumCall& call, rules::NameMatcher& matcher, const StopPredicate& stop,
                           MftScan& scan) {
  std::vector<unsigned char> buffer(usnEnumBufferSize, 0);
  UsnEnumInput input;
  bool anyBuffer = false;
  for (;;) {
    std::uint32_t returned = 0;
    std::uint32_t error = 0;
    if (!call(input, buffer.data(), static_cast<std::uint32_t>(buffer.size()), returned, error)) {
      if (error == ERROR_HANDLE_EOF) return UsnEnumStatus::complete;
      // A volume that never answered is walked instead; one that failed
      // later keeps what it gave, but the rest of it was never read.
      return anyBuffer ? UsnEnumStatus::cutShort : UsnEnumStatus::failed;
    }
    if (returned <= 7) return UsnEnumStatus::complete;
    readUsnRecords(buffer.data(), std::min<std::size_t>(returned, buffer.size()), matcher, scan);
    anyBuffer = true;
    // Asking again from a start that did not move on would go round for
    // ever, or until the deadline.
    const std::uint64_t next = littleEndian64(buffer.data());
    if (segmentOf(next) <= segmentOf(input.startFileReferenceNumber)) return UsnEnumStatus::cutShort;
    input.startFileReferenceNumber = next;
    if (stop()) return UsnEnumStatus::cutShort;
  }
}

std::wstring mftPathOf(const std::wstring& label, std::uint64_t frn, const MftNodeMap& nodes) {
  std::vector<const std::wstring*> names;
  std::unordered_set<std::uint64_t> inChain;
  std::size_t length = label.size();
  std::uint64_t k = frn;
  for (;;) {
    const auto it = nodes.find(k);
    if (it == nodes.end()) break;
    // The root folder is its own parent and adds no name.
    if (it->second.parent == k) break;
    // A crafted volume can make parents go round in a circle.
    if (!inChain.insert(k).second) break;
    if (length + 1 + it->second.name.size() > mftPathCharLimit) break;
    length += 1 + it->second.name.size();
    names.push_back(&it->second.name);
    k = it->second.parent;
  }
  std::wstring path;
  path.reserve(length);
  path = label;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    path += L'\\';
    path += **name;
  }
  return path;
}

bool appendMftMatches(const std::wstring& label, const MftScan& scan, std::vector<Finding>& findings,
                      const StopPredicate& stop) {
  const std::vector<PendingMatch>& pending = scan.pending;
  bool stopped = false;
  for (std::size_t first = 0; first < pending.size();) {
    // The hits of one file follow each other: it is read and hashed once.
    const std::uint64_t frn = pending[first].frn;
    std::size_t end = first + 1;
    while (end < pending.size() && pending[end].frn == frn) ++end;

    const std::wstring path = mftPathOf(label, frn, scan.nodes);
    if (!stopped && stop()) stopped = true;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    // Past the deadline no file is opened any more. A path with no name at
    // all would stand for the drive's current folder, not for the file.
    const bool read = !stopped && path.size() > label.size() &&
                      GetFileAttributesExW(extendedPath(path).c_str(), GetFileExInfoStandard, &data) != 0;
    const std::uint64_t size = read ? fileSizeOf(data.nFileSizeHigh, data.nFileSizeLow) : 0;
    const std::string detail = matchedFileDetail(toUtf8(path), read ? std::to_string(size) : std::string(),
                                                 read ? fileTimeIso(&data.ftLastWriteTime) : std::string());
    Evidence evidence;
    if (read) {
      const auto node = scan.nodes.find(frn);
      const std::wstring name = node != scan.nodes.end() ? node->second.name : std::wstring();
      fillFileRecord(evidence, path, name, size, data.ftLastWriteTime, data.ftCreationTime, data.dwFileAttributes);
    }
    for (std::size_t i = first; i < end; ++i) {
      Finding finding = makeSystemFileFinding(detail, pending[i].hit);
      if (read) finding.evidence = evidence;
      findings.push_back(std::move(finding));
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

WalkEntry walkEntryOf(std::uint32_t attributes, std::uint32_t reparseTag) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A name surrogate (junction, symbolic link, mount point) names another
    // place, maybe one above: following it can loop or leave the tree. Tag 0
    // is no tag Windows gives, so such a point is not known to be safe.
    // Other points (cloud files, deduplicated files, app aliases) are the
    // entry itself and are taken as it is.
    if (reparseTag == 0 || IsReparseTagNameSurrogate(reparseTag)) return WalkEntry::skip;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return WalkEntry::file;
  // Opening such a folder would fetch its listing from the network.
  if (attributes & fileAttributeRecallOnOpen) return WalkEntry::skip;
  return WalkEntry::enterFolder;
}

namespace {

bool isDotName(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

}  // namespace

bool walkDirectory(const std::wstring& root, rules::NameMatcher& matcher, std::vector<Finding>& findings,
                   std::uint64_t& fileCount, const StopPredicate& stop) {
  std::vector<std::wstring> folders{root};
  std::vector<rules::RuleHit> hits;
  while (!folders.empty()) {
    if (stop()) return false;
    std::wstring folder = std::move(folders.back());
    folders.pop_back();
    if (folder.empty() || folder.back() != L'\\') folder += L'\\';

    WIN32_FIND_DATAW entry;
    HANDLE find = findFirstEntry(folder + L"*", entry);
    if (find == INVALID_HANDLE_VALUE) continue;
    bool stopped = false;
    std::size_t listed = 0;
    do {
      // A folder of millions of entries must not outlast the deadline.
      if (++listed % walkStopInterval == 0 && stop()) {
        stopped = true;
        break;
      }
      const wchar_t* name = entry.cFileName;
      if (isDotName(name)) continue;
      const WalkEntry kind = walkEntryOf(entry.dwFileAttributes, entry.dwReserved0);
      if (kind == WalkEntry::skip) continue;
      if (kind == WalkEntry::enterFolder) {
        folders.push_back(folder + name);
        continue;
      }
      ++fileCount;
      hits.clear();
      matcher.match(toUtf8(name), hits);
      if (hits.empty()) continue;

      const std::wstring fullPath = folder + name;
      const std::uint64_t size = fileSizeOf(entry.nFileSizeHigh, entry.nFileSizeLow);
      const std::string detail =
          matchedFileDetail(toUtf8(fullPath), std::to_string(size), fileTimeIso(&entry.ftLastWriteTime));
      // The file is opened once, for all its hits, and not at all once the
      // time is up: its hits are then reported from the listing alone.
      Evidence evidence;
      stopped = stop();
      if (!stopped) {
        fillFileRecord(evidence, fullPath, name, size, entry.ftLastWriteTime, entry.ftCreationTime,
                       entry.dwFileAttributes);
      }
      for (const rules::RuleHit& hit : hits) {
        Finding finding = makeSystemFileFinding(detail, hit);
        if (!stopped) finding.evidence = evidence;
        findings.push_back(std::move(finding));
      }
    } while (!stopped && FindNextFileW(find, &entry));
    FindClose(find);
    if (stopped) return false;
  }
  return true;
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
  {
    MftScan scan;
    UsnEnumStatus status = UsnEnumStatus::failed;
    {
      const UsnEnumCall call = openVolume(label);
      if (call) status = enumerateUsn(call, matcher, latched, scan);
    }  // the volume is closed before any file is opened
    if (status != UsnEnumStatus::failed) {
      enumerated = true;
      fileCount = scan.fileCount;
      // A cut-short enumeration still reports its matches, with paths as
      // far up as the folders read so far reach.
      const bool resolved = appendMftMatches(label, scan, findings, latched);
      cutShort = status == UsnEnumStatus::cutShort || !resolved;
    }
  }
  if (!enumerated) cutShort = !walkDirectory(root, matcher, findings, fileCount, walkStop);
  appendDriveSummary(toUtf8(label), fileCount, enumerated ? "mft" : "walk", cutShort, findings, result);
}

void scanSystemDrives(const std::vector<std::wstring>& roots, rules::NameMatcher& matcher,
                      std::vector<Finding>& findings, const StopPredicate& stop,
                      std::chrono::steady_clock::time_point walkDeadline, SystemFilesResult& result) {
  const StopPredicate walkStop = [&stop, walkDeadline] {
    return stop() || std::chrono::steady_clock::now() >= walkDeadline;
  };
  for (const std::wstring& root : roots) {
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
    if (stop()) break;
    scanDrive(root, openUsnVolume, matcher, findings, stop, walkStop, result);
  }
  result.matchesCapped = matcher.capped;
}

void collectSystemFiles(rules::NameMatcher& matcher, std::vector<Finding>& findings, const StopPredicate& stop,
                        SystemFilesResult& result) {
  const std::vector<std::wstring> roots = logicalDriveRoots();
  const auto walkDeadline = std::chrono::steady_clock::now() + systemFilesBudget;
  scanSystemDrives(roots, matcher, findings, stop, walkDeadline, result);
}
