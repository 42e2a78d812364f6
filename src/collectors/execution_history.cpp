#include "collectors/execution_history.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "collectors/current_user.h"
#include "collectors/finding_builders.h"
#include "collectors/folder_listing.h"
#include "collectors/known_folders.h"
#include "collectors/windows_readers.h"
#include "foundation/path_kinds.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"
#include "rules/name_matching.h"

namespace {

const char* const phaseId = "execution_history";

// Texts cut for the evidence; the detail keeps the whole path.
constexpr std::uint64_t evidencePathBytes = 1024;
constexpr std::uint64_t evidenceNameBytes = 260;

const wchar_t* const prefetchSwitchKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";
const wchar_t* const bamKey = L"SYSTEM\\CurrentControlSet\\Services\\bam\\State\\UserSettings";
const wchar_t* const userAssistKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\UserAssist";
constexpr std::size_t knownFolderCacheSize = 128;

// Every value of the BAM and UserAssist trees that is a candidate record.
using ValueParser =
    std::function<std::optional<ExecutionEntry>(std::wstring_view, const unsigned char*, std::size_t)>;

// How one of the two registry sources lays out its tree: the per-subkey key
// holding the values is the subkey itself (bam) or its "Count" key
// (userassist, where a GUID without one is simply not a record).
struct TreeLayout {
  std::string prefix;  // "bam: " or "userassist: "
  std::wstring valueKeySuffix;
  bool skipMissingValueKey;
};

// The longest key name the registry stores, and its terminator.
constexpr DWORD subkeyNameUnits = 255 + 1;

// The buffers of one walk, made once at their largest sizes and reused for
// every value: what a value costs does not depend on what the player stored
// in it, nor on the sizes the key claims for its longest name and data.
struct ValueBuffers {
  std::vector<wchar_t> name = std::vector<wchar_t>(longestValueName + 1);
  std::vector<unsigned char> data = std::vector<unsigned char>(valueDataLimit);
};

// Reads the REG_BINARY values of one per-subkey key through `parse`, asking
// `stop` before each. A value whose name or data does not fit the buffers
// fails to enumerate and is skipped like any other index that fails.
void readValues(HKEY key, const ValueParser& parse, ValueBuffers& buffers, const StopPredicate& stop,
                EntryFeed& feed) {
  DWORD valueCount = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &valueCount, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    return;
  }
  for (DWORD index = 0; index < valueCount; ++index) {
    if (stop()) return;
    DWORD nameLength = static_cast<DWORD>(buffers.name.size());
    DWORD dataLength = static_cast<DWORD>(buffers.data.size());
    DWORD type = 0;
    if (RegEnumValueW(key, index, buffers.name.data(), &nameLength, nullptr, &type, buffers.data.data(),
                      &dataLength) != ERROR_SUCCESS) {
      continue;
    }
    if (type != REG_BINARY) continue;
    const std::optional<ExecutionEntry> entry =
        parse(std::wstring_view(buffers.name.data(), nameLength), buffers.data.data(), dataLength);
    if (entry) takeEntry(feed, *entry);
  }
}

// One subkey of a tree: the key that holds its values opened and read under
// the subkey's share. An error worth reporting replaces `error`; a subkey
// asked for by name (`listed` false) may simply not be there.
void readSubkey(HKEY top, const std::wstring& name, bool listed, const TreeLayout& layout, const ValueParser& parse,
                ValueBuffers& buffers, const StopPredicate& stop, EntryFeed& feed, std::string& error) {
  const std::wstring valueKeyPath = name + layout.valueKeySuffix;
  OwnedKey valueKey;
  const LONG status = RegOpenKeyExW(top, valueKeyPath.c_str(), 0, KEY_READ, valueKey.put());
  if (status != ERROR_SUCCESS) {
    if (status == ERROR_FILE_NOT_FOUND && (layout.skipMissingValueKey || !listed)) return;
    // The walk goes on: the other users' records are still worth reading.
    error = layout.prefix + winErrorText("RegOpenKeyEx", static_cast<std::uint32_t>(status));
    return;
  }
  readValues(valueKey.get(), parse, buffers, stop, feed);
}

// Each subkey is a source of its own inside the running source: a user (or
// GUID) flooded with values stops at its share and the next one is still
// read. `firstSubkey`, when the tree has it, goes first and is passed over
// at its own place in the listing (a share that ends at once).
std::string walkTree(HKEY root, const std::wstring& subkey, const TreeLayout& layout,
                     const std::function<void()>& onRootOpened, const ValueParser& parse,
                     const std::wstring& firstSubkey, EntryFeed& feed) {
  OwnedKey top;
  const LONG opened = RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, top.put());
  if (opened == ERROR_FILE_NOT_FOUND) return layout.prefix + "not present";
  if (opened != ERROR_SUCCESS) return layout.prefix + winErrorText("RegOpenKeyEx", static_cast<std::uint32_t>(opened));
  if (onRootOpened) onRootOpened();

  DWORD subkeyCount = 0;
  const LONG queried = RegQueryInfoKeyW(top.get(), nullptr, nullptr, nullptr, &subkeyCount, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  if (queried != ERROR_SUCCESS) {
    return layout.prefix + winErrorText("RegQueryInfoKey", static_cast<std::uint32_t>(queried));
  }

  std::string error;
  ValueBuffers buffers;
  // The subkey read first (the running user's, the likeliest to hold a
  // match) has at most half of the source's time, whatever number of
  // subkeys the player adds beside it; the others share what is left.
  if (!firstSubkey.empty()) {
    SourceShares halves = shareSources(feed.stop, feed.end, 2, feed.now);
    if (startSource(halves)) {
      readSubkey(top.get(), firstSubkey, false, layout, parse, buffers, sourceStopOf(halves), feed, error);
    }
    if (halves.anyShareSpent) feed.subkeyCutShort = true;
  }
  SourceShares subkeys = shareSources(feed.stop, feed.end, subkeyCount, feed.now);
  const StopPredicate subkeyStop = sourceStopOf(subkeys);
  wchar_t subkeyName[subkeyNameUnits];
  for (DWORD index = 0; index < subkeyCount; ++index) {
    if (!startSource(subkeys)) break;
    DWORD length = subkeyNameUnits;
    if (RegEnumKeyExW(top.get(), index, subkeyName, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      continue;
    }
    const std::wstring name(subkeyName, length);
    if (!firstSubkey.empty() && sameAsciiName(name, firstSubkey)) continue;  // read already
    readSubkey(top.get(), name, true, layout, parse, buffers, subkeyStop, feed, error);
  }
  if (subkeys.anyShareSpent) feed.subkeyCutShort = true;
  return error;
}

// The UTF-16 units of a UTF-8 text: one per character, two for those past
// U+FFFF (the four-byte sequences).
std::size_t utf16Units(const std::string& utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

// "<source> <path> last run <time> [run count <n>]"
std::string matchDetail(const ExecutionEntry& entry) {
  std::string detail = entry.source + " " + entry.path + " last run " +
                       (entry.lastRunAt.empty() ? std::string("unavailable") : entry.lastRunAt);
  if (!entry.runCount.empty()) detail += " run count " + entry.runCount;
  return detail;
}

}  // namespace

bool nextEntryMayRun(EntryFeed& feed) {
  return !(feed.stop && feed.stop());
}

void takeEntry(EntryFeed& feed, const ExecutionEntry& entry) {
  if (utf16Units(entry.path) > longestPath) return;
  ++feed.taken;
  if (feed.take) feed.take(entry);
}

bool runExecutionSource(const ExecutionSource& source, SourceShares& shares, EntryFeed& feed,
                        std::vector<Finding>& findings, ExecutionHistoryResult& result) {
  if (!startSource(shares)) return false;
  feed.stop = sourceStopOf(shares);
  feed.end = shares.sourceEnd;
  feed.now = shares.now;
  feed.subkeyCutShort = false;
  feed.heldUp = false;
  const std::size_t before = feed.taken;
  const std::string error = source.read ? source.read(feed) : std::string();
  const std::size_t appended = feed.taken - before;
  const bool cutShort = sourceCutShort(shares) || feed.subkeyCutShort || feed.heldUp;
  if (error.empty() || appended > 0) {
    findings.push_back(makeFinding(
        phaseId, source.id + " " + std::to_string(appended) + (cutShort ? " entries cut short" : " entries"),
        std::string()));
  }
  if (!error.empty()) {
    findings.push_back(makeErrorFinding(phaseId, error));
    result.notes.push_back("execution history " + source.id);
  }
  return cutShort;
}

void runExecutionHistory(const rules::RuleSet& ruleSet, const std::vector<ExecutionSource>& sources,
                         const StopPredicate& stop, std::vector<Finding>& findings, ExecutionHistoryResult& result,
                         SteadyTime shareEnd, std::function<SteadyTime()> now) {
  // Each entry is matched the moment it is read and then dropped; its hits
  // go straight into the findings, so a failure later in the phase cannot
  // lose them. A source's summary follows its hits.
  ExecutionMatches matches = executionMatchers(ruleSet);
  EntryFeed feed;
  feed.take = [&matches, &findings](const ExecutionEntry& entry) { matchExecutionEntry(matches, entry, findings); };
  SourceShares shares = shareSources(stop, shareEnd, sources.size(), std::move(now));
  bool cutShort = false;
  for (const ExecutionSource& source : sources) {
    if (runExecutionSource(source, shares, feed, findings, result)) cutShort = true;
  }
  if (cutShort || shares.phaseOver) result.notes.push_back("execution history");
  if (executionMatchesCapped(matches)) result.notes.push_back("execution history matches capped");
}

std::string prefetchExeName(const std::string& fileName) {
  if (fileName.size() <= 3) return std::string();
  const std::string extension = asciiLower(fileName.substr(fileName.size() - 3));
  if (extension != ".pf") return std::string();
  const std::string stem = fileName.substr(0, fileName.size() - 3);
  const std::size_t dash = stem.rfind('-');
  if (dash == std::string::npos || dash == 0) return std::string();
  const std::string hash = stem.substr(dash + 1);
  if (hash.size() != 8) return std::string();
  for (char c : hash) {
    if (hexDigitValue(c) < 0) return std::string();
  }
  return stem.substr(0, dash);
}

bool prefetcherDisabled() {
  OwnedKey key;
  // A switch that cannot be read leaves the prefetcher counted as enabled.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, prefetchSwitchKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD value = 0xFFFFFFFFu;
  DWORD size = sizeof value;
  const LONG status =
      RegQueryValueExW(key.get(), L"EnablePrefetcher", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  return status == ERROR_SUCCESS && type == REG_DWORD && value == 0;
}

std::wstring prefetchFolder() {
  return pathUnder(systemWindowsFolder(), L"\\Prefetch");
}

std::string readPrefetch(const std::wstring& folder, bool disabled, EntryFeed& feed) {
  const std::string nothingFound = disabled ? "prefetch: disabled" : "prefetch: no entries";
  const std::size_t before = feed.taken;
  bool stopped = false;
  const FolderListing listing = listFolder(folder, feed.stop, [&](const ListedEntry& item) {
    if (!nextEntryMayRun(feed)) {
      stopped = true;
      return false;
    }
    if (item.attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    // Only the names of Prefetch files ("NAME.EXE-XXXXXXXX.pf") are taken.
    const std::string fileName = toUtf8(item.name);
    std::string exeName = prefetchExeName(fileName);
    if (exeName.empty()) return true;
    ExecutionEntry entry;
    entry.source = "prefetch";
    entry.path = toUtf8(folder + L"\\" + item.name);
    entry.name = std::move(exeName);
    entry.lastRunAt = fileTimeIso(&item.lastWrite);
    entry.hasProgramPath = false;
    takeEntry(feed, entry);
    return true;
  });
  switch (listing.end) {
    case FolderOpenEnd::opened:
      break;
    case FolderOpenEnd::failed:
      if (listing.error == ERROR_FILE_NOT_FOUND || listing.error == ERROR_PATH_NOT_FOUND) return nothingFound;
      return "prefetch: " + winErrorText("FindFirstFile", listing.error);
    case FolderOpenEnd::notLocal:
      return "prefetch: " + toUtf8(folder) + " is not on a local drive";
    case FolderOpenEnd::notInTime:
      feed.heldUp = true;
      return std::string();
  }
  // A stopped listing found what it found: not a failure to report.
  if (stopped) return std::string();
  return feed.taken == before ? nothingFound : std::string();
}

std::string readBamEntries(HKEY root, const std::wstring& subkey, EntryFeed& feed, const std::wstring& firstSubkey) {
  std::vector<DeviceMapping> mappings;
  const TreeLayout layout{"bam: ", L"", false};
  return walkTree(
      root, subkey, layout, [&mappings] { mappings = dosDeviceMappings(); },
      [&mappings](std::wstring_view name, const unsigned char* data, std::size_t size) {
        return parseBamValue(name, data, size, mappings);
      },
      firstSubkey, feed);
}

std::string readUserAssist(HKEY root, const std::wstring& subkey, EntryFeed& feed,
                           const KnownFolderResolver& resolve, const std::wstring& firstSubkey) {
  const TreeLayout layout{"userassist: ", L"\\Count", true};
  // Most values name one of a handful of folders: each is asked of Windows
  // once. Known folders number about a hundred; ids past the cache's room
  // (which only invented values reach) are asked each time, so that the
  // search of the cache never grows with the values.
  std::vector<std::pair<KNOWNFOLDERID, std::wstring>> folders;
  const KnownFolderResolver cached = [&folders, &resolve](const KNOWNFOLDERID& id) {
    for (const auto& folder : folders) {
      if (IsEqualGUID(folder.first, id)) return folder.second;
    }
    std::wstring path = resolve(id);
    if (folders.size() < knownFolderCacheSize) folders.emplace_back(id, path);
    return path;
  };
  const KnownFolderResolver lookup = resolve ? cached : KnownFolderResolver();
  return walkTree(
      root, subkey, layout, nullptr,
      [&lookup](std::wstring_view name, const unsigned char* data, std::size_t size) {
        std::optional<ExecutionEntry> entry = parseUserAssistValue(name, data, size);
        if (entry) resolveUserAssistFolder(*entry, lookup);
        return entry;
      },
      firstSubkey, feed);
}

std::optional<ExecutionEntry> parseBamValue(std::wstring_view name, const unsigned char* data, std::size_t size,
                                            const std::vector<DeviceMapping>& mappings) {
  if (name.empty() || size < 8) return std::nullopt;
  ExecutionEntry entry;
  entry.source = "bam";
  entry.path = ntToDosPath(toUtf8(name), mappings);
  entry.name = baseName(entry.path);
  entry.lastRunAt = filetimeTextAt(data, size, 0);
  entry.hasProgramPath = true;
  return entry;
}

std::string rot13(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
  }
  return text;
}

std::optional<ExecutionEntry> parseUserAssistValue(std::wstring_view name, const unsigned char* data,
                                                   std::size_t size) {
  std::string decoded = rot13(toUtf8(name));
  // Explorer's own counters ("UEME_CTLSESSION" and the like) are not programs.
  if (decoded.empty() || decoded.rfind("UEME_", 0) == 0) return std::nullopt;
  ExecutionEntry entry;
  entry.source = "userassist";
  entry.name = baseName(decoded);
  entry.path = std::move(decoded);
  entry.hasProgramPath = true;
  if (size >= 72) {
    entry.runCount = std::to_string(littleEndian32(data + 4));
    entry.lastRunAt = filetimeTextAt(data, size, 60);
  }
  return entry;
}

void resolveUserAssistFolder(ExecutionEntry& entry, const KnownFolderResolver& resolve) {
  std::string path = resolveKnownFolderPrefix(entry.path, resolve);
  if (path == entry.path) return;
  entry.path = std::move(path);
  entry.name = baseName(entry.path);
}

std::vector<DeviceMapping> dosDeviceMappings() {
  std::vector<DeviceMapping> mappings;
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    const std::wstring target = dosDeviceTarget(letter);
    // An empty target would be a prefix of every path and map them all.
    if (target.empty()) continue;
    const wchar_t drive[3] = {letter, L':', L'\0'};
    mappings.push_back(DeviceMapping{toUtf8(target), toUtf8(drive)});
  }
  return mappings;
}

std::string ntToDosPath(const std::string& ntPath, const std::vector<DeviceMapping>& mappings) {
  for (const DeviceMapping& mapping : mappings) {
    const std::size_t length = mapping.device.size();
    // The device must end where a path component ends: \Device\HarddiskVolume3
    // does not stand for \Device\HarddiskVolume30.
    if (length >= ntPath.size() || ntPath[length] != '\\') continue;
    if (asciiLower(ntPath.substr(0, length)) == asciiLower(mapping.device)) {
      return mapping.drive + ntPath.substr(length);
    }
  }
  return ntPath;
}

ExecutionMatches executionMatchers(const rules::RuleSet& ruleSet) {
  ExecutionMatches matches;
  matches.exeNames = rules::NameMatcher(ruleSet, "exe_name", rules::ruleHitCap, rules::MatchMode::glob);
  matches.pathPatterns = rules::NameMatcher(ruleSet, "path_pattern", rules::ruleHitCap, rules::MatchMode::substring);
  return matches;
}

void matchExecutionEntry(ExecutionMatches& matches, const ExecutionEntry& entry, std::vector<Finding>& findings) {
  std::vector<rules::RuleHit> hits;
  matches.exeNames.match(entry.name, hits);
  // A Prefetch file's path is not the program's: path rules would only
  // ever see the Prefetch folder.
  if (entry.hasProgramPath) matches.pathPatterns.match(entry.path, hits);
  if (hits.empty()) return;
  const std::string detail = matchDetail(entry);
  for (const rules::RuleHit& hit : hits) {
    Finding finding = makeFinding(phaseId, detail, std::string());
    finding.severity = hit.severity;
    finding.ruleId = hit.ruleId;
    finding.title = hit.title;
    Evidence& evidence = finding.evidence;
    evidence.present = true;
    evidence.path = truncateUtf8(entry.path, evidencePathBytes);
    evidence.name = truncateUtf8(entry.name, evidenceNameBytes);
    evidence.lastRunAt = entry.lastRunAt;
    evidence.source = entry.source;
    findings.push_back(std::move(finding));
  }
}

bool executionMatchesCapped(const ExecutionMatches& matches) {
  return matches.exeNames.capped || matches.pathPatterns.capped;
}

void collectExecutionHistory(const rules::RuleSet& ruleSet, std::vector<Finding>& findings,
                             const StopPredicate& stop, ExecutionHistoryResult& result, SteadyTime shareEnd) {
  const ExecutionSourceReader prefetchSource = [](EntryFeed& feed) {
    const std::wstring folder = prefetchFolder();
    // Without the Windows folder there is no Prefetch folder to list; the
    // root of the current drive is no stand-in.
    if (folder.empty()) return "prefetch: " + winErrorText("GetSystemWindowsDirectory", GetLastError());
    const bool disabled = prefetcherDisabled();
    return readPrefetch(folder, disabled, feed);
  };
  const ExecutionSourceReader bamSource = [](EntryFeed& feed) {
    return readBamEntries(HKEY_LOCAL_MACHINE, bamKey, feed, currentUserSid());
  };
  const ExecutionSourceReader userAssistSource = [](EntryFeed& feed) {
    return readUserAssist(HKEY_CURRENT_USER, userAssistKey, feed);
  };
  // Prefetch first: it names every program that ran, console tools too,
  // over the longest history, and one listing reads it, so on a real
  // machine it ends at once and leaves its time to the registry sources.
  runExecutionHistory(ruleSet,
                      {{"prefetch", prefetchSource}, {"bam", bamSource}, {"userassist", userAssistSource}}, stop,
                      findings, result, shareEnd);
}
