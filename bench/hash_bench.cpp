// File hashing against the platform's own SHA-256 over the same bytes already
// in memory: what sha256File adds beyond CNG is the opening and the reading.
// For small files the opening is nearly all of it, so every set is also
// measured against the least any file hash costs: CreateFileW, one ReadFile,
// CloseHandle, then CNG.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "benches.h"
#include "rules/file_hash.h"
#include "support/temp_files.h"

namespace bench {
namespace {

struct FileSet {
  const char* label;
  std::size_t count;
  std::size_t size;
  int repeats;
};

std::string patternBytes(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = static_cast<std::uint32_t>(seed * 2654435761u + 1);
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// SHA-256 of bytes in memory with a provider opened beforehand: CNG alone.
std::string hashInMemory(BCRYPT_ALG_HANDLE provider, const unsigned char* bytes, std::size_t size) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32] = {};
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) return std::string();
  BCryptHashData(hash, const_cast<PUCHAR>(bytes), static_cast<ULONG>(size), 0);
  BCryptFinishHash(hash, digest, sizeof digest, 0);
  BCryptDestroyHash(hash);
  return toHex(digest, sizeof digest);
}

// The bare file hash: no checks, one read into a buffer the caller owns.
std::string hashFileBare(BCRYPT_ALG_HANDLE provider, const std::wstring& path, std::vector<unsigned char>& buffer) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  DWORD read = 0;
  ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
  CloseHandle(file);
  return hashInMemory(provider, buffer.data(), read);
}

std::wstring prepareFiles(const FileSet& set, std::vector<std::wstring>& paths, std::vector<std::string>& contents) {
  const std::wstring dir = test_files::makeTempDir(L"hash-bench");
  for (std::size_t i = 0; i < set.count; ++i) {
    contents.push_back(patternBytes(set.size, i));
    paths.push_back(dir + L"\\f" + std::to_wstring(i) + L".bin");
    test_files::writeFile(paths.back(), contents.back());
  }
  return dir;
}

std::string itemsNote(const FileSet& set, const char* extra) {
  char note[160];
  std::snprintf(note, sizeof note, "%zu files of %zu KiB, warm in the cache; %s", set.count, set.size / 1024, extra);
  return note;
}

// The scan's memo on its common path: 20,000 tiny jars of one link each, as
// a mods folder flooded with decoys holds. Known by their paths, they cost
// what hashing them costs without the memo; asking each one's identity (0.6
// ms a call under Wine) would cost more than hashing it. bytes/entry: what
// the memo holds per file it remembers.
void memoRow(std::vector<Row>& rows) {
  const std::size_t count = 20000;
  const std::wstring dir = test_files::makeTempDir(L"hash-memo-bench");
  std::vector<std::wstring> paths;
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back(dir + L"\\decoy-" + std::to_wstring(i) + L".jar");
    test_files::writeFile(paths.back(), "decoy " + std::to_string(i));
  }
  const auto hashAll = [&paths] {
    for (const std::wstring& path : paths) keep(sha256File(path, FILE_ATTRIBUTE_ARCHIVE).hex[0]);
  };
  double withMemo = 1e300, without = 1e300, bytesPerFile = -1;
  std::uint64_t identities = 0;
  for (int r = 0; r < 3; ++r) {
    without = std::min(without, bestSeconds(1, hashAll));
    const std::uint64_t heldBefore = allocatedBytesHeld();
    HashMemoScope scope;  // a fresh one each time: a scan hashes each file once
    withMemo = std::min(withMemo, bestSeconds(1, hashAll));
    identities = scope.memo().identitiesAsked;
    const std::size_t remembered = scope.memo().known.size() + scope.memo().byPath.size();
    if (remembered > 0) bytesPerFile = static_cast<double>(allocatedBytesHeld() - heldBefore) / remembered;
  }
  Row row;
  row.name = "sha256File 20,000 tiny jars, memo";
  row.baselineName = "the same without the memo";
  row.projectSeconds = withMemo;
  row.baselineSeconds = without;
  row.bytesPerEntry = bytesPerFile;
  char note[160];
  std::snprintf(note, sizeof note, "one link each: %llu identity queries; the memo holds each file by its path",
                static_cast<unsigned long long>(identities));
  row.note = note;
  rows.push_back(row);
  test_files::removeTree(dir);
}

}  // namespace

void hashBench(std::vector<Row>& rows) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return;
  const FileSet sets[] = {
      {"sha256File 4 KiB files", 2000, 4096, 15},
      {"sha256File 1 MiB files", 32, 1 << 20, 15},
      {"sha256File 64 MiB file", 1, 64u << 20, 7},
  };
  for (const FileSet& set : sets) {
    std::vector<std::wstring> paths;
    std::vector<std::string> contents;
    const std::wstring dir = prepareFiles(set, paths, contents);
    // Warm the cache, and check that every side computes the same digests.
    std::vector<unsigned char> buffer(set.size);
    bool agree = true;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string expected = hashInMemory(
          provider, reinterpret_cast<const unsigned char*>(contents[i].data()), contents[i].size());
      agree = agree && sha256File(paths[i]).hex == expected &&
              sha256File(paths[i], FILE_ATTRIBUTE_ARCHIVE).hex == expected &&
              hashFileBare(provider, paths[i], buffer) == expected;
    }
    const auto hashAll = [&paths](std::uint32_t attributes) {
      for (const std::wstring& path : paths) keep(sha256File(path, attributes).hex[0]);
    };
    // As the phases hash: the open made on a worker and waited for.
    const auto hashHeldAll = [&paths] {
      for (const std::wstring& path : paths) keep(sha256FileWithin(path, FILE_ATTRIBUTE_ARCHIVE, {}).hex[0]);
    };
    const auto hashInMemoryAll = [&] {
      for (const std::string& bytes : contents) {
        keep(hashInMemory(provider, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())[0]);
      }
    };
    const auto hashBareAll = [&] {
      for (const std::wstring& path : paths) keep(hashFileBare(provider, path, buffer)[0]);
    };
    // The sides take turns within each repeat, so a busy moment of the
    // machine weighs on all of them alike; the best run of each counts.
    double unlisted = 1e300, listed = 1e300, inMemory = 1e300, bare = 1e300, held = 1e300;
    for (int r = 0; r < set.repeats; ++r) {
      unlisted = std::min(unlisted, bestSeconds(1, [&] { hashAll(attributesUnknown); }));
      inMemory = std::min(inMemory, bestSeconds(1, hashInMemoryAll));
      listed = std::min(listed, bestSeconds(1, [&] { hashAll(FILE_ATTRIBUTE_ARCHIVE); }));
      bare = std::min(bare, bestSeconds(1, hashBareAll));
      held = std::min(held, bestSeconds(1, hashHeldAll));
    }
    const double allocations =
        allocationsPer(static_cast<double>(set.count), [&] { hashAll(attributesUnknown); });

    Row row;
    row.name = set.label;
    row.baselineName = "CNG over the bytes in memory";
    row.projectSeconds = unlisted;
    row.baselineSeconds = inMemory;
    row.allocationsPerItem = allocations;
    row.note = itemsNote(set, agree ? "digests agree" : "DIGESTS DIFFER");
    rows.push_back(row);

    Row listedRow;
    listedRow.name = std::string(set.label) + ", listed";
    listedRow.baselineName = "open, read, close, then CNG";
    listedRow.projectSeconds = listed;
    listedRow.baselineSeconds = bare;
    listedRow.allocationsPerItem =
        allocationsPer(static_cast<double>(set.count), [&] { hashAll(FILE_ATTRIBUTE_ARCHIVE); });
    listedRow.note = "attributes from a listing (no handle query); the baseline checks nothing and reads in one call";
    rows.push_back(listedRow);

    Row heldRow;
    heldRow.name = "  opened on a worker";
    heldRow.baselineName = "the same opened here";
    heldRow.projectSeconds = held;
    heldRow.baselineSeconds = listed;
    heldRow.allocationsPerItem = allocationsPer(static_cast<double>(set.count), hashHeldAll);
    heldRow.note = "sha256FileWithin, as the phases call it: the open waited for on a worker";
    rows.push_back(heldRow);
    test_files::removeTree(dir);
  }
  BCryptCloseAlgorithmProvider(provider, 0);
  memoRow(rows);
}

}  // namespace bench
