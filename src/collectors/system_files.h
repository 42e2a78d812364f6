// The pieces of the system-files phase: file names of every fixed drive,
// read from the master file table where the volume allows it and otherwise
// by walking the folder tree. The walk and the detail text are shared with
// the temporary-files and Minecraft-files phases.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/folder_walk.h"
#include "collectors/phases.h"
#include "foundation/finding.h"
#include "foundation/memory_budget.h"
#include "foundation/path_kinds.h"
#include "rules/name_matching.h"

// Folder walks of this phase stop once this much time has passed since it
// began, whatever is left of the scan's own budget.
inline constexpr std::chrono::seconds systemFilesBudget{60};
inline constexpr std::size_t usnEnumBufferSize = 65536;
// Longest path rebuilt from parent references: the most Windows accepts.
// Bounds a chain that a crafted volume could make as long as it likes.
inline constexpr std::size_t mftPathCharLimit = 32767;
// The fixed part of a USN_RECORD_V2, up to where its name usually starts.
inline constexpr std::size_t usnRecordFixedSize = 60;

// One folder of a volume: its number, the number of the folder it is in,
// and where its name lies in the map (in its late part, see below, when
// `late` is set).
struct MftFolder {
  std::uint64_t frn = 0;
  std::uint64_t parent = 0;
  std::uint32_t name = 0;
  bool late = false;
};

// Where every 32nd folder of the map begins.
struct MftFolderMark {
  std::uint64_t frn = 0;
  std::uint32_t position = 0;
};

// The folders of one volume: all that rebuilding a path needs, since only
// folders have entries below them and a matched file carries its own name
// and folder. A volume has hundreds of thousands of folders, so each is
// packed into a few bytes in large blocks that are filled in turn and never
// moved: its number as the small step from the one before, its folder's
// number, its name (one byte per character where they all fit, as nearly
// all do). No allocation per folder, no string per name, no copying as the
// volume grows. Windows enumerates in record-number order, which lets a
// lookup search the marks and read on from one. A folder that comes out of
// that order (no answer of Windows does) goes to a small late map of its
// own, sorted once at the end and asked first, so that sorting never needs
// a second copy of the whole map.
struct MftFolderMap {
  static constexpr std::size_t blockBytes = 1 << 20;
  static constexpr std::size_t foldersPerMark = 32;
  // 32 MiB (memory_budget.h): about 1.15 million folders of the names
  // Windows drives have (29 bytes each), twice a large volume's; about
  // 63,000 of the longest names (255 characters outside ASCII, 527 bytes
  // each). Past it the enumeration goes on matching every file, and a match
  // below a folder that was not kept keeps a partial path.
  static constexpr std::size_t defaultBlockLimit = budget::folderMapBytes / blockBytes;
  // The late map: at most 2 MiB and 65,536 folders, so that sorting it
  // takes at most another 2 MiB and 3 MiB of numbers.
  static constexpr std::size_t lateBlockLimit = 2;
  static constexpr std::size_t lateFolderLimit = 65536;
  std::size_t blockLimit = defaultBlockLimit;
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
  std::vector<std::uint32_t> blockEnds;  // bytes used in each block
  std::vector<MftFolderMark> marks;
  std::size_t count = 0;      // folders in the blocks (the late ones not counted)
  std::uint64_t lastFrn = 0;  // of the folder added last to the blocks
  bool inOrder = true;        // every folder so far came after the one before
  bool full = false;          // a folder did not fit: only those before it are kept
  std::unique_ptr<MftFolderMap> late;  // the folders that came out of order
};

// What the map takes beyond its blocks, within the budget's allowance: a
// folder's record takes six bytes at least (five numbers of a byte or more
// and a name of one character, as every folder has), so the marks, 16 bytes for every 32
// folders, take at most a twelfth of the blocks, twice that while their
// list grows; the late map is written once more as it is sorted, beside its
// folders' numbers and the sort's room; and one enumeration buffer.
static_assert(sizeof(MftFolderMark) <= 16, "a mark is two numbers");
static_assert(MftFolderMap::defaultBlockLimit * MftFolderMap::blockBytes == budget::folderMapBytes,
              "the folder map holds what the memory budget gives it");
static_assert(2 * (budget::folderMapBytes / 6 / MftFolderMap::foldersPerMark) * 16 +
                      2 * MftFolderMap::lateBlockLimit * MftFolderMap::blockBytes +
                      MftFolderMap::lateFolderLimit * (sizeof(MftFolder) + sizeof(MftFolder) / 2 + 1) +
                      usnEnumBufferSize <=
                  budget::folderMapExtraBytes,
              "the folder map's marks, late map and buffer are in the memory budget");


// Adds a folder; a later one with the same number replaces it. Once a
// folder does not fit in the map's blocks (or in its late map) the map is
// full and keeps no more.
void addMftFolder(MftFolderMap& map, std::uint64_t frn, std::uint64_t parent, const wchar_t* name,
                  std::size_t length);
// Readies the map for lookups once every folder is in.
void sealMftFolders(MftFolderMap& map);
// Every folder in the map's order (record-number order once sealed), the
// late ones in the place of any folder of the same number.
std::vector<MftFolder> mftFolders(const MftFolderMap& map);
// The folder with this number, if the map has it; the map must be sealed.
std::optional<MftFolder> findMftFolder(const MftFolderMap& map, std::uint64_t frn);
std::wstring mftFolderName(const MftFolderMap& map, const MftFolder& folder);

inline constexpr std::size_t noFinding = static_cast<std::size_t>(-1);

// A rule hit on an enumerated file, resolved to a path once the whole
// volume has been read (its folders may come later in the enumeration).
struct PendingMatch {
  std::uint64_t frn = 0;
  std::uint64_t parent = 0;
  std::wstring name;
  rules::RuleHit hit;
  // Its finding in the list it was put into when it was read, if any.
  std::size_t finding = noFinding;
};

// What the enumeration of one volume gathered, and the buffers it reuses
// from record to record.
struct MftScan {
  MftFolderMap folders;
  std::vector<PendingMatch> pending;  // in enumeration order, a file's hits together
  std::uint64_t fileCount = 0;        // entries that are not folders
  // Where each match is put the moment it is read (when set), with the path
  // its folders read so far give under `label`: whatever happens to the
  // phase later, the match stays. Resolving it then fills in its path.
  std::vector<Finding>* found = nullptr;
  std::wstring label;
  std::string nameUtf8;
  std::wstring wideName;
  std::vector<rules::RuleHit> hits;
};

// The input of FSCTL_ENUM_USN_DATA in its first (V0) layout.
struct UsnEnumInput {
  std::uint64_t startFileReferenceNumber = 0;
  std::int64_t lowUsn = 0;
  std::int64_t highUsn = 0x7FFFFFFFFFFFFFFF;
};
static_assert(sizeof(UsnEnumInput) == 24, "FSCTL_ENUM_USN_DATA takes 24 bytes");

// One enumeration call: fills `buffer` (of `size` bytes) and sets
// `returned`, or answers false with the Windows error code in `error`.
using UsnEnumCall = std::function<bool(const UsnEnumInput& input, unsigned char* buffer, std::uint32_t size,
                                       std::uint32_t& returned, std::uint32_t& error)>;
// The enumeration of the volume of a drive (its label, such as C:), or an
// empty call when the drive is not NTFS or its volume cannot be opened (as
// without administrator rights). The volume stays open while the call lives.
using UsnVolumeOpener = std::function<UsnEnumCall(const std::wstring& label)>;

// The volume of a drive through FSCTL_ENUM_USN_DATA.
UsnEnumCall openUsnVolume(const std::wstring& label);

enum class UsnEnumStatus { complete, cutShort, failed };

// Reads the USN records that follow the 8-byte next-start number of one
// enumeration buffer: every folder goes into the map, every other entry is
// counted as a file and matched by name (and each match put into
// `scan.found` when that is set). Once the folder map is full, folders are
// no longer kept but files are still counted and matched. `stop` (when
// set) is asked before each record; false when it answered true (what was
// read stays).
bool readUsnRecords(const unsigned char* buffer, std::size_t returned, rules::NameMatcher& matcher, MftScan& scan,
                    const StopPredicate& stop = StopPredicate());

// Runs enumeration calls until the volume is read (complete), `stop` turns
// true before a record or after a buffer, a later call fails or the next start number does not
// advance (cut short), or the first call fails (failed: walk the volume).
// A folder map that fills up does not end it: the files after are still
// matched. The folder map is sealed whatever the outcome.
UsnEnumStatus enumerateUsn(const UsnEnumCall& call, rules::NameMatcher& matcher, const StopPredicate& stop,
                           MftScan& scan);

// `label` (such as C:) followed by the names of the folders above a file
// (number `frn` in the folder `parent`), topmost first, and its own `name`.
// A broken chain gives a shorter path that begins at the topmost folder
// known; the chain also ends where it would come back to a number already
// in it, and before the path passes `mftPathCharLimit` characters (the
// names nearest the file are kept). `complete` (when given) says whether the
// path is the file's own: it ends in the file's name, which is not empty,
// and its chain reached the root folder (record 5, enumerated or not).
std::wstring mftPathOf(const std::wstring& label, std::uint64_t frn, std::uint64_t parent, const std::wstring& name,
                       const MftFolderMap& folders, bool* complete = nullptr);

// The findings of the pending matches of one enumerated volume, in order:
// a match already in `findings` (put there as it was read) is completed in
// place, any other appended. Each file is looked up on disk for its size
// and times and hashed, once for all its hits. `stop` is asked before each
// file; once it has said true the files left are reported by path alone
// ("size unavailable") without being opened, and the result is false. A
// file whose path is not complete (see mftPathOf) is reported the same way,
// as its partial path may name another file.
bool appendMftMatches(const std::wstring& label, const MftScan& scan, std::vector<Finding>& findings,
                      const StopPredicate& stop);

// The UTF-8 form of a name, as `toUtf8` gives it, written into `out`
// (whose storage is reused from name to name).
void nameToUtf8(const wchar_t* name, std::size_t length, std::string& out);
// The same for a name as it lies in a USN record: `length` UTF-16
// characters, little-endian, at any alignment. `wide` is scratch space for
// a name that is not ASCII.
void usnNameToUtf8(const unsigned char* name, std::size_t length, std::string& out, std::wstring& wide);

// "<path> <size> bytes modified <time>", with "size unavailable" and
// "unavailable" for what could not be read; cut to 4096 bytes.
std::string matchedFileDetail(const std::string& path, const std::string& sizeText, const std::string& timeText);

// The path a matched file's evidence keeps is cut to this many bytes, as
// the other phases' evidence paths are: a path may have 32,767 characters
// (96 KiB in UTF-8), and each of a phase's hundreds of matches keeps its
// own copy. Its detail holds the first 4096 bytes of it as well.
inline constexpr std::size_t matchedPathBytes = 1024;
// `fillFileRecord` (which hashes the file) for a matched file, its path cut.
void fillMatchedFileRecord(Evidence& evidence, const std::wstring& fullPath, const std::wstring& fileName,
                           std::uint64_t sizeBytes, const _FILETIME& lastWrite, const _FILETIME& creation,
                           std::uint32_t attributes = attributesUnknown, const StopPredicate& stop = {});

// "<label> <count> entries via <method> complete|cut short", the
// "returned no entries" finding for a finished empty drive, and the note of
// a drive cut short.
void appendDriveSummary(const std::string& label, std::uint64_t fileCount, const std::string& method, bool cutShort,
                        std::vector<Finding>& findings, SystemFilesResult& result);

// The root strings of the drive list (such as C:\), up to `length`
// characters or the first empty string.
std::vector<std::wstring> driveRootsOf(const wchar_t* list, std::size_t length);
// Every logical drive's root, in Windows' order.
std::vector<std::wstring> logicalDriveRoots();

// What GetDriveTypeW answers for a drive's root (tests pass their own).
using DriveTypeQuery = std::function<unsigned int(const std::wstring& root)>;
// The roots among `roots` (such as C:\) that are fixed drives, in order. A
// letter whose DOS device (`dosDevice`) is a share's redirector or the pipe
// device is left out unasked: GetDriveTypeW opens the drive's root folder,
// and for a letter mapped to a share that open goes to the server, which the
// player can keep from ever answering.
std::vector<std::wstring> fixedDriveRoots(const std::vector<std::wstring>& roots, const DosDeviceQuery& dosDevice,
                                          const DriveTypeQuery& driveType);
// The same with Windows' own answers, each asked as a path of the player's
// is (held_calls.h): a letter of a kind this program does not know may still
// be a file system that holds the call. One not answered while `stop`
// allows is left out.
std::vector<std::wstring> fixedDriveRoots(const std::vector<std::wstring>& roots, const StopPredicate& stop);

// One fixed drive, from `root` (its label is the first two characters):
// enumerated through `openVolume` when that gives a call whose first answer
// is not a failure, walked otherwise (walks also end on `walkStop`), then
// summarised. Its walk asks `walkStop` before every entry. A folder map
// that filled up adds the note "system files <label> folders capped".
void scanDrive(const std::wstring& root, const UsnVolumeOpener& openVolume, rules::NameMatcher& matcher,
               std::vector<Finding>& findings, const StopPredicate& stop, const StopPredicate& walkStop,
               SystemFilesResult& result);

// The phase over the given roots; roots that are not fixed drives are
// skipped. Each fixed drive is a source with its share of the phase's time
// until `shareEnd` (read on `now`, the steady clock when empty): a drive
// that uses up its share is cut short, and the next one still runs. Walks
// also stop at `walkDeadline`.
void scanSystemDrives(const std::vector<std::wstring>& roots, rules::NameMatcher& matcher,
                      std::vector<Finding>& findings, const StopPredicate& stop, SteadyTime walkDeadline,
                      SystemFilesResult& result, SteadyTime shareEnd = noShareEnd,
                      const UsnVolumeOpener& openVolume = openUsnVolume, std::function<SteadyTime()> now = {});
