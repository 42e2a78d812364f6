#include "rules/file_hash.h"

#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "foundation/file_paths.h"

namespace {

FileHash skippedHash(const char* reason) { return FileHash{std::string(), reason}; }

// Feeds the whole file to the hash; false on any read or hash failure.
bool hashContents(HANDLE file, BCRYPT_HASH_HANDLE hash, unsigned char (&digest)[32]) {
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return false;
    if (read == 0) break;
    if (!BCRYPT_SUCCESS(BCryptHashData(hash, buffer.data(), read, 0))) return false;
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

bool isCloudPlaceholder(std::uint32_t attributes) {
  return attributes != attributesUnknown &&
         (attributes & (fileAttributeRecallOnDataAccess | FILE_ATTRIBUTE_OFFLINE)) != 0;
}

FileHash sha256File(const std::wstring& path, std::uint32_t listedAttributes) {
  if (isCloudPlaceholder(listedAttributes)) return skippedHash(cloudFileSkipped);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return skippedHash("unreadable");

  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    return skippedHash("unreadable");
  }
  if (static_cast<std::uint64_t>(size.QuadPart) > maxHashedFileSize) {
    CloseHandle(file);
    return skippedHash("too_large");
  }

  BCRYPT_ALG_HANDLE provider = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
  unsigned char digest[32] = {};
  if (ok) ok = hashContents(file, hash, digest);

  if (hash) BCryptDestroyHash(hash);
  if (provider) BCryptCloseAlgorithmProvider(provider, 0);
  CloseHandle(file);
  if (!ok) return skippedHash("unreadable");
  return FileHash{toHex(digest, sizeof digest), std::string()};
}
