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

// Feeds exactly the first `size` bytes of the file (fewer when it shrank) to
// the hash; false on any read or hash failure.
bool hashContents(HANDLE file, std::uint64_t size, BCRYPT_HASH_HANDLE hash, Sha256Digest& digest) {
  unsigned char buffer[hashChunkBytes];
  std::uint64_t remaining = size;
  while (remaining > 0) {
    const std::size_t want = remaining < hashChunkBytes ? static_cast<std::size_t>(remaining) : hashChunkBytes;
    std::size_t read = 0;
    if (!readUpTo(file, buffer, want, read)) return false;
    if (read > 0 && !BCRYPT_SUCCESS(BCryptHashData(hash, buffer, static_cast<ULONG>(read), 0))) return false;
    if (read < want) break;  // ended early: the file shrank while read
    remaining -= read;
  }
  return BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
}

// The digest of the open file's first `size` bytes; none when it could not
// be read.
std::optional<Sha256Digest> hashOpenFile(HANDLE file, std::uint64_t size) {
  const BCRYPT_ALG_HANDLE provider = sha256Provider();
  HashObject hash;
  if (provider == nullptr || !BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash.handle, nullptr, 0, nullptr, 0, 0))) {
    return std::nullopt;
  }
  Sha256Digest digest{};
  if (!hashContents(file, size, hash.handle, digest)) return std::nullopt;
  return digest;
}

// The identity and stamp of an open file; none when the file system cannot say.
std::optional<FileIdentity> identityOfHandle(HANDLE file, FileStamp& stamp) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.lastWrite = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                    info.ftLastWriteTime.dwLowDateTime;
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
  return fileIdentityOf(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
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

const std::optional<Sha256Digest>* rememberedHash(const FileHashMemo& memo, const FileIdentity& id,
                                                  const FileStamp& stamp) {
  const auto found = memo.known.find(id);
  if (found == memo.known.end() || !(found->second.stamp == stamp)) return nullptr;
  return &found->second.digest;
}

void rememberHash(FileHashMemo& memo, const FileIdentity& id, const FileStamp& stamp,
                  const std::optional<Sha256Digest>& digest) {
  const auto found = memo.known.find(id);
  if (found != memo.known.end()) {
    found->second = FileHashMemo::Entry{stamp, digest};
    return;
  }
  if (memo.known.size() >= memo.capacity) {
    memo.full = true;
    return;
  }
  memo.known.emplace(id, FileHashMemo::Entry{stamp, digest});
}

HashMemoScope::HashMemoScope() : previous_(installedMemo) { installedMemo = &memo_; }

HashMemoScope::~HashMemoScope() { installedMemo = previous_; }

FileHash sha256File(const std::wstring& path, std::uint32_t listedAttributes) {
  const OpenedContents opened = openContents(path, maxHashedFileSize, listedAttributes);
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
  const OwnedHandle& file = opened.handle;
  std::optional<Sha256Digest> digest;
  if (FileHashMemo* const memo = installedMemo) {
    // Asked of the opened file, not of the path: every link to one file, and
    // every spelling of its path, is the same file.
    FileStamp stamp;
    const std::optional<FileIdentity> id = identityOfHandle(file.get(), stamp);
    const std::optional<Sha256Digest>* const known = id ? rememberedHash(*memo, *id, stamp) : nullptr;
    if (known != nullptr) {
      digest = *known;
    } else {
      digest = hashOpenFile(file.get(), opened.size);
      ++memo->filesRead;
      if (id) rememberHash(*memo, *id, stamp, digest);
    }
  } else {
    digest = hashOpenFile(file.get(), opened.size);
  }
  if (!digest) return skippedHash("unreadable");
  return FileHash{toHex(digest->data(), digest->size()), std::string()};
}
