#include "rules/file_hash.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>

#include "foundation/file_open.h"
#include "foundation/win_handles.h"

namespace {

// Read size of one step: the calls cost little beside the hashing, and the
// buffer stays in the processor's cache between the copy and the hash. It
// lives on the stack: a heap block this size may be given back to the system
// when freed and cost fresh pages on every call.
constexpr std::size_t hashChunkBytes = 64 * 1024;

// The memo of the HashMemoScope alive on this thread, if any.
thread_local FileHashMemo* installedMemo = nullptr;

FileHash skippedHash(const char* reason) { return FileHash{std::string(), reason}; }

// The SHA-256 provider, opened once for the whole process on first use and
// never closed: any thread may create hash objects from it at any time, so
// no point before the process ends is safe for closing it. Null when it could
// not be opened.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = []() -> BCRYPT_ALG_HANDLE {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return nullptr;
    return opened;
  }();
  return provider;
}

// One hash object, destroyed with its owner.
struct HashObject {
  BCRYPT_HASH_HANDLE handle = nullptr;
  HashObject() = default;
  HashObject(const HashObject&) = delete;
  HashObject& operator=(const HashObject&) = delete;
  ~HashObject() {
    if (handle) BCryptDestroyHash(handle);
  }
};

// Feeds the first `size` bytes of the file (fewer when it shrank) to the
// hash; `hashed` counts what was fed. False on any read or hash failure.
bool hashContents(HANDLE file, std::uint64_t size, BCRYPT_HASH_HANDLE hash, Sha256Digest& digest,
                  std::uint64_t& hashed) {
  unsigned char buffer[hashChunkBytes];
  std::uint64_t remaining = size;
  while (remaining > 0) {
    const std::size_t want = remaining < hashChunkBytes ? static_cast<std::size_t>(remaining) : hashChunkBytes;
    std::size_t read = 0;
    if (!readUpTo(file, buffer, want, read)) return false;
    if (read > 0 && !BCRYPT_SUCCESS(BCryptHashData(hash, buffer, static_cast<ULONG>(read), 0))) return false;
    hashed += read;
    if (read < want) break;  // ended early: the file shrank while read
    remaining -= read;
  }
  return BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
}

// The digest of the open file's first `size` bytes; none when it could not
// be read.
std::optional<Sha256Digest> hashOpenFile(HANDLE file, std::uint64_t size, std::uint64_t& hashed) {
  const BCRYPT_ALG_HANDLE provider = sha256Provider();
  HashObject hash;
  if (provider == nullptr || !BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash.handle, nullptr, 0, nullptr, 0, 0))) {
    return std::nullopt;
  }
  Sha256Digest digest{};
  if (!hashContents(file, size, hash.handle, digest, hashed)) return std::nullopt;
  return digest;
}

// SHA-256 of bytes in memory; none when CNG fails.
std::optional<Sha256Digest> hashBytes(const void* first, std::size_t firstSize, const void* second,
                                      std::size_t secondSize) {
  const BCRYPT_ALG_HANDLE provider = sha256Provider();
  HashObject hash;
  Sha256Digest digest{};
  if (provider == nullptr || !BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash.handle, nullptr, 0, nullptr, 0, 0)) ||
      !BCRYPT_SUCCESS(BCryptHashData(hash.handle, static_cast<PUCHAR>(const_cast<void*>(first)),
                                     static_cast<ULONG>(firstSize), 0)) ||
      !BCRYPT_SUCCESS(BCryptHashData(hash.handle, static_cast<PUCHAR>(const_cast<void*>(second)),
                                     static_cast<ULONG>(secondSize), 0)) ||
      !BCRYPT_SUCCESS(BCryptFinishHash(hash.handle, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    return std::nullopt;
  }
  return digest;
}

// The stamp and link count of an open file, from two queries that stay in
// the file system (no volume query); false when it cannot say.
bool stampOfHandle(HANDLE file, FileStamp& stamp, DWORD& links) {
  FILE_STANDARD_INFO standard;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) || standard.EndOfFile.QuadPart < 0) {
    return false;
  }
  stamp.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  stamp.lastWrite = static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart);
  links = standard.NumberOfLinks;
  return true;
}

// The identity of an open file; none when the file system cannot say. Each
// call asks the volume for its serial number: under Wine that is most of a
// millisecond, many times the cost of hashing a small file.
std::optional<FileIdentity> identityOfHandle(HANDLE file) {
  // The 64-bit index may be shared by two files on ReFS: a file the player
  // dated and sized like a harmless one must not take its remembered hash.
  // Only a file system that cannot give the full id falls back to the index.
  FILE_ID_INFO idInfo;
  if (GetFileInformationByHandleEx(file, FileIdInfo, &idInfo, sizeof idInfo)) {
    std::array<unsigned char, 16> fileId;
    static_assert(sizeof idInfo.FileId.Identifier == fileId.size(), "FILE_ID_128 is 16 bytes");
    std::memcpy(fileId.data(), idInfo.FileId.Identifier, fileId.size());
    return fileIdentityOf(idInfo.VolumeSerialNumber, fileId);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
  return fileIdentityOf(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
}

template <class Map, class Key>
const std::optional<Sha256Digest>* lookUp(const Map& map, const Key& key, const FileStamp& stamp) {
  const auto found = map.find(key);
  if (found == map.end() || !(found->second.stamp == stamp)) return nullptr;
  return &found->second.digest;
}

template <class Map, class Key>
void record(FileHashMemo& memo, Map& map, const Key& key, const FileStamp& stamp,
            const std::optional<Sha256Digest>& digest) {
  const auto found = map.find(key);
  if (found != map.end()) {
    found->second = FileHashMemo::Entry{stamp, digest};
    return;
  }
  if (memo.known.size() + memo.byPath.size() >= memo.capacity) {
    memo.full = true;
    return;
  }
  map.emplace(key, FileHashMemo::Entry{stamp, digest});
}

FileHash hashOf(const std::optional<Sha256Digest>& digest) {
  if (!digest) return skippedHash("unreadable");
  return FileHash{toHex(digest->data(), digest->size()), std::string()};
}

}  // namespace

std::string toHex(const unsigned char* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

std::size_t FileIdentityHash::operator()(const FileIdentity& id) const {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::memcpy(&low, id.fileId.data(), 8);
  std::memcpy(&high, id.fileId.data() + 8, 8);
  std::uint64_t mixed = id.volumeSerial;
  for (const std::uint64_t part : {low, high}) mixed = (mixed ^ part) * 0x9E3779B97F4A7C15ull;
  return std::hash<std::uint64_t>()(mixed ^ (mixed >> 29));
}

std::optional<FileIdentity> fileIdentityOf(std::uint64_t volumeSerial, const std::array<unsigned char, 16>& fileId) {
  bool allZero = true;
  bool allOnes = true;
  for (const unsigned char byte : fileId) {
    allZero = allZero && byte == 0x00;
    allOnes = allOnes && byte == 0xFF;
  }
  if (allZero || allOnes) return std::nullopt;
  return FileIdentity{volumeSerial, fileId};
}

std::optional<FileIdentity> fileIdentityOf(std::uint32_t volumeSerial, std::uint32_t indexHigh,
                                           std::uint32_t indexLow) {
  const std::uint64_t index = (static_cast<std::uint64_t>(indexHigh) << 32) | indexLow;
  if (index == 0 || index == ~std::uint64_t{0}) return std::nullopt;
  std::array<unsigned char, 16> fileId{};
  for (std::size_t i = 0; i < 8; ++i) fileId[i] = static_cast<unsigned char>(index >> (8 * i));
  return FileIdentity{volumeSerial, fileId};
}

std::size_t Sha256DigestHash::operator()(const Sha256Digest& digest) const {
  // The bytes of a digest are already evenly spread.
  std::uint64_t head = 0;
  std::memcpy(&head, digest.data(), sizeof head);
  return static_cast<std::size_t>(head);
}

bool stampHeld(const FileStamp& atOpen, std::uint64_t hashedBytes, const FileStamp& afterRead) {
  return hashedBytes == atOpen.size && afterRead == atOpen;
}

Sha256Digest pathKeyOf(const FileHashMemo& memo, const std::wstring& path) {
  const std::optional<Sha256Digest> key =
      hashBytes(memo.pathSalt.data(), memo.pathSalt.size(), path.data(), path.size() * sizeof(wchar_t));
  // CNG that hashed nothing else would fail here too; an all-zero key then
  // stands for every path, and the stamp check is all that is left, so
  // nothing is remembered by path at all.
  return key ? *key : Sha256Digest{};
}

const std::optional<Sha256Digest>* rememberedHash(const FileHashMemo& memo, const FileIdentity& id,
                                                  const FileStamp& stamp) {
  return lookUp(memo.known, id, stamp);
}

const std::optional<Sha256Digest>* rememberedHash(const FileHashMemo& memo, const Sha256Digest& pathKey,
                                                  const FileStamp& stamp) {
  return lookUp(memo.byPath, pathKey, stamp);
}

void rememberHash(FileHashMemo& memo, const FileIdentity& id, const FileStamp& stamp,
                  const std::optional<Sha256Digest>& digest) {
  record(memo, memo.known, id, stamp, digest);
}

void rememberHash(FileHashMemo& memo, const Sha256Digest& pathKey, const FileStamp& stamp,
                  const std::optional<Sha256Digest>& digest) {
  record(memo, memo.byPath, pathKey, stamp, digest);
}

HashMemoScope::HashMemoScope() : previous_(installedMemo) {
  // Without randomness the salt stays zero: the keys are still exact, only
  // their buckets could be chosen.
  BCryptGenRandom(nullptr, memo_.pathSalt.data(), static_cast<ULONG>(memo_.pathSalt.size()),
                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  installedMemo = &memo_;
}

HashMemoScope::~HashMemoScope() { installedMemo = previous_; }

namespace {

// The hash of what openContents gave, or why there is none.
FileHash hashOfContents(const std::wstring& path, const OpenedContents& opened) {
  switch (opened.status) {
    case ContentsStatus::opened:
      break;
    case ContentsStatus::tooLarge:
      return skippedHash("too_large");
    case ContentsStatus::cloudFile:
      return skippedHash(cloudFileSkipped);
    case ContentsStatus::unreadable:
      return skippedHash("unreadable");
  }
  return sha256OfOpened(path, opened);
}

}  // namespace

FileHash sha256File(const std::wstring& path, std::uint32_t listedAttributes) {
  return hashOfContents(path, openContents(path, maxHashedFileSize, listedAttributes));
}

FileHash sha256FileWithin(const std::wstring& path, std::uint32_t listedAttributes,
                          const std::function<bool()>& stop) {
  const std::optional<OpenedContents> opened = openContentsWithin(path, maxHashedFileSize, listedAttributes, stop);
  if (!opened) return skippedHash(timeSpentSkipped);
  return hashOfContents(path, *opened);
}

FileHash sha256OfOpened(const std::wstring& path, const OpenedContents& opened) {
  const HANDLE file = opened.handle.get();
  std::uint64_t hashed = 0;
  FileHashMemo* const memo = installedMemo;
  FileStamp atOpen;
  DWORD links = 0;
  // Taken before the first byte is read: the digest is remembered under the
  // stamp of the bytes it covers, never under one taken after them.
  if (memo == nullptr || !stampOfHandle(file, atOpen, links)) return hashOf(hashOpenFile(file, opened.size, hashed));

  // Asked of the opened file, not of the path: every link to one file is the
  // same file. Only a file with more than one link can be reached by many
  // paths (a link to its folder is not followed by the listings), so only
  // such a file pays for its identity.
  std::optional<FileIdentity> id;
  std::optional<Sha256Digest> pathKey;
  if (links == 1) {
    pathKey = pathKeyOf(*memo, path);
  } else {
    ++memo->identitiesAsked;
    id = identityOfHandle(file);
  }
  const std::optional<Sha256Digest>* const known = id        ? rememberedHash(*memo, *id, atOpen)
                                                   : pathKey ? rememberedHash(*memo, *pathKey, atOpen)
                                                             : nullptr;
  if (known != nullptr) return hashOf(*known);

  const std::optional<Sha256Digest> digest = hashOpenFile(file, opened.size, hashed);
  ++memo->filesRead;
  FileStamp afterRead;
  DWORD linksAfter = 0;
  // A read that failed is remembered too when the file did not change
  // meanwhile: a file locked at its end behind 1,500 links fails once.
  if (stampOfHandle(file, afterRead, linksAfter) &&
      (digest ? stampHeld(atOpen, hashed, afterRead) : afterRead == atOpen)) {
    if (id) rememberHash(*memo, *id, atOpen, digest);
    if (pathKey) rememberHash(*memo, *pathKey, atOpen, digest);
  }
  return hashOf(digest);
}
