#include "collectors/system_files.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>

#include "collectors/finding_builders.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"

namespace {

bool isNtfs(const std::wstring& root) {
  wchar_t fileSystem[261] = {};
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 260)) return false;
  return std::wstring(fileSystem) == L"NTFS";
}

// One FSCTL_ENUM_USN_DATA call on an opened volume.
UsnEnumCall usnCallOn(HANDLE volume) {
  return [volume](const UsnEnumInput& input, unsigned char* buffer, std::uint32_t size, std::uint32_t& returned,
                  std::uint32_t& error) {
    UsnEnumInput in = input;  // the call takes a non-const input buffer
    DWORD got = 0;
    if (!DeviceIoControl(volume, FSCTL_ENUM_USN_DATA, &in, sizeof in, buffer, size, &got, nullptr)) {
      error = GetLastError();
      return false;
    }
    returned = got;
    return true;
  };
}

}  // namespace

void readUsnRecords(const unsigned char* buffer, std::size_t returned, MftNodeMap& nodes,
                    rules::NameMatcher& matcher, std::vector<PendingMatch>& pending, std::uint64_t& fileCount) {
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
    MftNode& node = nodes[frn];
    node.name = name;
    node.parent = parent;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) continue;

    ++fileCount;
    hits.clear();
    matcher.match(toUtf8(name), hits);
    for (rules::RuleHit& hit : hits) pending.push_back(PendingMatch{frn, std::move(hit)});
  }
}

UsnEnumStatus enumerateUsn(const UsnEnumCall& call, rules::NameMatcher& matcher, const StopPredicate& stop,
                           MftNodeMap& nodes, std::vector<PendingMatch>& pending, std::uint64_t& fileCount) {
  std::vector<unsigned char> buffer(usnEnumBufferSize, 0);
  UsnEnumInput input;
  bool anyBuffer = false;
  for (;;) {
    std::uint32_t returned = 0;
    std::uint32_t error = 0;
    if (!call(input, buffer.data(), static_cast<std::uint32_t>(buffer.size()), returned, error)) {
      if (error == ERROR_HANDLE_EOF) return UsnEnumStatus::complete;
      // A later failure keeps what was read; only a volume that never
      // answered is walked instead.
      return anyBuffer ? UsnEnumStatus::complete : UsnEnumStatus::failed;
    }
    if (returned <= 7) return UsnEnumStatus::complete;
    readUsnRecords(buffer.data(), std::min<std::size_t>(returned, buffer.size()), nodes, matcher, pending,
                   fileCount);
    anyBuffer = true;
    input.startFileReferenceNumber = littleEndian64(buffer.data());
    if (stop()) return UsnEnumStatus::cutShort;
  }
}

std::wstring mftPathOf(const std::wstring& label, std::uint64_t frn, const MftNodeMap& nodes) {
  std::vector<const std::wstring*> names;
  std::uint64_t k = frn;
  for (std::size_t step = 0; step < mftParentStepLimit; ++step) {
    const auto it = nodes.find(k);
    if (it == nodes.end()) break;
    // The root folder is its own parent and adds no name.
    if (it->second.parent == k) break;
    names.push_back(&it->second.name);
    k = it->second.parent;
  }
  std::wstring path = label;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    path += L'\\';
    path += **name;
  }
  return path;
}

void appendMftMatches(const std::wstring& label, const MftNodeMap& nodes, const std::vector<PendingMatch>& pending,
                      std::vector<Finding>& findings) {
  for (const PendingMatch& match : pending) {
    const std::wstring path = mftPathOf(label, match.frn, nodes);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    const bool read = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
    const std::uint64_t size = read ? fileSizeOf(data.nFileSizeHigh, data.nFileSizeLow) : 0;
    const std::string sizeText = read ? std::to_string(size) : std::string();
    const std::string timeText = read ? fileTimeIso(&data.ftLastWriteTime) : std::string();
    Finding finding = makeSystemFileFinding(matchedFileDetail(toUtf8(path), sizeText, timeText), match.hit);
    if (read) {
      const auto node = nodes.find(match.frn);
      const std::wstring name = node != nodes.end() ? node->second.name : std::wstring();
      fillFileRecord(finding.evidence, path, name, size, data.ftLastWriteTime, data.ftCreationTime);
    }
    findings.push_back(std::move(finding));
  }
}

std::string matchedFileDetail(const std::string& path, const std::string& sizeText, const std::string& timeText) {
  const std::string size = sizeText.empty() ? std::string("size unavailable") : sizeText + " bytes";
  const std::string time = timeText.empty() ? std::string("unavailable") : timeText;
  return truncateUtf8(path + " " + size + " modified " + time, maxDetailBytes);
}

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
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      // Junctions and links lead elsewhere (or back up the tree): the walk
      // stays on the folders that really are below the root.
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
      const std::wstring fullPath = folder + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        folders.push_back(fullPath);
        continue;
      }
      ++fileCount;
      hits.clear();
      matcher.match(toUtf8(name), hits);
      if (hits.empty()) continue;
      const std::uint64_t size = fileSizeOf(entry.nFileSizeHigh, entry.nFileSizeLow);
      const std::string detail =
          matchedFileDetail(toUtf8(fullPath), std::to_string(size), fileTimeIso(&entry.ftLastWriteTime));
      for (const rules::RuleHit& hit : hits) {
        Finding finding = makeSystemFileFinding(detail, hit);
        fillFileRecord(finding.evidence, fullPath, name, size, entry.ftLastWriteTime, entry.ftCreationTime);
        findings.push_back(std::move(finding));
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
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

void scanSystemDrives(const std::vector<std::wstring>& roots, rules::NameMatcher& matcher,
                      std::vector<Finding>& findings, const StopPredicate& stop,
                      std::chrono::steady_clock::time_point walkDeadline, SystemFilesResult& result) {
  const StopPredicate walkStop = [&stop, walkDeadline] {
    return stop() || std::chrono::steady_clock::now() >= walkDeadline;
  };
  for (const std::wstring& root : roots) {
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
    if (stop()) break;
    const std::wstring label = root.substr(0, 2);
    std::uint64_t fileCount = 0;
    bool cutShort = false;
    UsnEnumStatus status = UsnEnumStatus::failed;
    if (isNtfs(root)) {
      // Needs administrator rights; without them the drive is walked.
      HANDLE volume = CreateFileW((L"\\\\.\\" + label).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
      if (volume != INVALID_HANDLE_VALUE) {
        MftNodeMap nodes;
        std::vector<PendingMatch> pending;
        status = enumerateUsn(usnCallOn(volume), matcher, stop, nodes, pending, fileCount);
        CloseHandle(volume);
        // A cut-short enumeration still reports its matches, with paths as
        // far up as the folders read so far reach.
        if (status != UsnEnumStatus::failed) appendMftMatches(label, nodes, pending, findings);
      }
    }
    const bool enumerated = status != UsnEnumStatus::failed;
    cutShort = status == UsnEnumStatus::cutShort;
    if (!enumerated) {
      fileCount = 0;
      cutShort = !walkDirectory(root, matcher, findings, fileCount, walkStop);
    }
    appendDriveSummary(toUtf8(label), fileCount, enumerated ? "mft" : "walk", cutShort, findings, result);
  }
  result.matchesCapped = matcher.capped;
}

void collectSystemFiles(rules::NameMatcher& matcher, std::vector<Finding>& findings, const StopPredicate& stop,
                        SystemFilesResult& result) {
  const std::vector<std::wstring> roots = logicalDriveRoots();
  const auto walkDeadline = std::chrono::steady_clock::now() + systemFilesBudget;
  scanSystemDrives(roots, matcher, findings, stop, walkDeadline, result);
}
