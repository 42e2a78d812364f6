#include "rules/file_hash.h"

#include <windows.h>
#include <bcrypt.h>

#include "foundation/file_open.h"

namespace {

// Read size of one step: the calls cost little beside the hashing, and the
// buffer stays in the processor's cache between the copy and the hash. It
// lives on the stack: a heap block this size may be given back to the system
// when freed and cost fresh pages on every call.
constexpr std::size_t hashChunkBytes = 64 * 1024;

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

// Feeds exactly the first `size` bytes of the file (fewer when it shrank) to
// the hash; false on any read or hash failure.
bool hashContents(HANDLE file, std::uint64_t size, BCRYPT_HASH_HANDLE hash, unsigned char (&digest)[32]) {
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
  return BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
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

FileHash sha256File(const std::wstring& path, std::uint32_t listedAttributes) {
  const OpenedContents file = openContents(path, maxHashedFileSize, listedAttributes);
  switch (file.status) {
    case ContentsStatus::opened:
      break;
    case ContentsStatus::tooLarge:
      return skippedHash("too_large");
    case ContentsStatus::cloudFile:
      return skippedHash(cloudFileSkipped);
    case ContentsStatus::unreadable:
      return skippedHash("unreadable");
  }

  BCRYPT_HASH_HANDLE hash = nullptr;
  const BCRYPT_ALG_HANDLE provider = sha256Provider();
  bool ok = provider != nullptr && BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
  unsigned char digest[32] = {};
  if (ok) ok = hashContents(file.handle.get(), file.size, hash, digest);

  if (hash) BCryptDestroyHash(hash);
  if (!ok) return skippedHash("unreadable");
  return FileHash{toHex(digest, sizeof digest), std::string()};
}
