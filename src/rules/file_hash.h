// SHA-256 of one file's contents, read-only, with a size limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

// attributesUnknown and isCloudPlaceholder, which callers pass and test.
#include "foundation/file_paths.h"
#include "foundation/memory_budget.h"

struct OpenedContents;  // foundation/file_open.h

struct FileHash {
  std::string hex;      // 64 lowercase hex digits; empty when not hashed
  std::string skipped;  // a skipped reason below when `hex` is empty
};

inline constexpr std::uint64_t maxHashedFileSize = 67108864;  // 64 MiB

// The reasons given instead of a hash, each one word as the API takes them:
// "too_large" (over maxHashedFileSize), "unreadable", this one for a file
// whose contents are not on this computer,
inline constexpr const char* cloudFileSkipped = "cloud_file";
// and this one for a file that was not read because the time for it was spent
// (its caller's stop, or its open not answered in time).
inline constexpr const char* timeSpentSkipped = "time_spent";

// `listedAttributes` are the file's attributes as a folder listing gave
// them; a cloud placeholder is then not opened at all. With a HashMemoScope
// alive on this thread, a file already hashed under it (by any of its hard
// links, or again by the same path) is not read again.
FileHash sha256File(const std::wstring& path, std::uint32_t listedAttributes = attributesUnknown);
// sha256File with the file opened on a worker of this thread and waited for
// while `stop` allows (foundation/held_calls.h): the player can hold the open
// of their file without bound. An open not answered in time gives
// timeSpentSkipped. The reading happens here, from the open handle.
FileHash sha256FileWithin(const std::wstring& path, std::uint32_t listedAttributes,
                          const std::function<bool()>& stop);
// The second half of sha256File: the hash of a file `path` that
// openContents opened (status opened), its first `opened.size` bytes.
FileHash sha256OfOpened(const std::wstring& path, const OpenedContents& opened);

// Lowercase hexadecimal text of a byte buffer, high digit first.
std::string toHex(const unsigned char* bytes, std::size_t count);

// One file on this computer, whatever path reached it: two hard links of a
// file are the same file. Unique while the file exists, as the 64-bit volume
// serial number and the 128-bit file id of FILE_ID_INFO are; the older 64-bit
// file index is not unique on every file system (ReFS, as on a Dev Drive).
struct FileIdentity {
  std::uint64_t volumeSerial = 0;
  std::array<unsigned char, 16> fileId{};  // as FILE_ID_128 holds it, low byte first
  bool operator==(const FileIdentity& other) const {
    return volumeSerial == other.volumeSerial && fileId == other.fileId;
  }
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const;
};

// The identity of the fields of FILE_ID_INFO; none for an id of all zeros
// or all ones, which name no one file.
std::optional<FileIdentity> fileIdentityOf(std::uint64_t volumeSerial, const std::array<unsigned char, 16>& fileId);
// The identity of the fields GetFileInformationByHandle gives, for a file
// system that cannot give FILE_ID_INFO: the 64-bit index in the low half of
// the id, as NTFS gives the same file's 128-bit id. None for an index of 0,
// which a file system that keeps no index reports for every file, or of all
// ones.
std::optional<FileIdentity> fileIdentityOf(std::uint32_t volumeSerial, std::uint32_t indexHigh,
                                           std::uint32_t indexLow);

// Size and last-write time of a file, both taken from its open handle before
// any byte is read. A remembered hash holds only while both are unchanged: a
// file rewritten during the scan, or an index a file system gave again to a
// new file, is read afresh.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t lastWrite = 0;
  bool operator==(const FileStamp& other) const { return size == other.size && lastWrite == other.lastWrite; }
};

// Whether a digest may be remembered under `atOpen`: it covers exactly the
// bytes the stamp describes (all `atOpen.size` of them were hashed) and the
// file still had that stamp once they were read. A file that grew, shrank or
// was written between the stamp and the end of the read is hashed, but its
// digest is not kept for the next visit.
bool stampHeld(const FileStamp& atOpen, std::uint64_t hashedBytes, const FileStamp& afterRead);

// Most files one memo remembers, by identity and by path together. A player
// can make any number of paths to files; past this many, new files are still
// hashed correctly, only no longer remembered (about 9 MiB of memory at the
// most: each file is a fixed-size entry, a path is kept as its digest; see
// memory_budget.h).
inline constexpr std::size_t fileHashMemoCapacity = budget::hashMemoFiles;

// A SHA-256 digest as its 32 bytes.
using Sha256Digest = std::array<unsigned char, 32>;

struct Sha256DigestHash {
  std::size_t operator()(const Sha256Digest& digest) const;
};

// The outcome of each file hashed during one scan. A file with one link is
// known by its path: asking a file's identity costs far more than reading a
// small one (it asks the volume as well). Other paths lead to such a file
// only through a link to one of its folders, and the scan follows none
// inside the folders it lists (only a game folder or a walk root may be
// one): a few reads of one file at worst. A file with more links is known
// by its identity, so that each of its links reaches the same entry.
struct FileHashMemo {
  struct Entry {
    FileStamp stamp;
    // The digest, or none when the file was opened but could not be read.
    std::optional<Sha256Digest> digest;
  };
  std::size_t capacity = fileHashMemoCapacity;
  std::unordered_map<FileIdentity, Entry, FileIdentityHash> known;
  // Keyed by pathKeyOf: a fixed 32 bytes however long the path.
  std::unordered_map<Sha256Digest, Entry, Sha256DigestHash> byPath;
  // Mixed into every path key, drawn when the memo is installed: the player
  // names the files, and must not be able to pick names whose keys share a
  // bucket.
  std::array<unsigned char, 16> pathSalt{};
  bool full = false;                  // a file was left unremembered; never cleared
  std::uint64_t filesRead = 0;        // contents actually read while installed
  std::uint64_t identitiesAsked = 0;  // files whose identity was asked of the system
};

// The key of a path in `memo.byPath`: SHA-256 of the memo's salt and the
// path's UTF-16 text as given (no two paths share one).
Sha256Digest pathKeyOf(const FileHashMemo& memo, const std::wstring& path);

// The outcome the memo holds for a file with this stamp (a digest, or none
// for a file that could not be read), or null when it was not hashed yet (or
// has changed since). Valid until the memo next changes.
const std::optional<Sha256Digest>* rememberedHash(const FileHashMemo& memo, const FileIdentity& id,
                                                  const FileStamp& stamp);
const std::optional<Sha256Digest>* rememberedHash(const FileHashMemo& memo, const Sha256Digest& pathKey,
                                                  const FileStamp& stamp);
// Records the outcome of one read of a file (its digest, or none when it was
// opened but could not be read), replacing an older one of the same file; a
// new file is not recorded once the memo holds `capacity` files.
void rememberHash(FileHashMemo& memo, const FileIdentity& id, const FileStamp& stamp,
                  const std::optional<Sha256Digest>& digest);
void rememberHash(FileHashMemo& memo, const Sha256Digest& pathKey, const FileStamp& stamp,
                  const std::optional<Sha256Digest>& digest);

// Installs a memo of its own for the current thread for as long as it lives,
// so that every sha256File on this thread meanwhile reads each file once
// (the previous memo, if any, is back afterwards). One per scan: the scan
// driver holds it around the phases and the rule application.
class HashMemoScope {
 public:
  HashMemoScope();
  ~HashMemoScope();
  HashMemoScope(const HashMemoScope&) = delete;
  HashMemoScope& operator=(const HashMemoScope&) = delete;
  const FileHashMemo& memo() const { return memo_; }

 private:
  FileHashMemo memo_;
  FileHashMemo* previous_;
};
