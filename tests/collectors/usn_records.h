// FSCTL_ENUM_USN_DATA output built byte by byte as Windows writes it: the
// next start number, then USN_RECORD_V2 records, each 8-byte aligned, with
// every field of the record filled (those the enumeration does not read hold
// plausible values, so a reader that took the wrong offset would notice).
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The SDK's own declaration fixes the offsets written below.
static_assert(offsetof(USN_RECORD, RecordLength) == 0, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, MajorVersion) == 4, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, MinorVersion) == 6, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, FileReferenceNumber) == 8, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, ParentFileReferenceNumber) == 16, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, Usn) == 24, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, TimeStamp) == 32, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, Reason) == 40, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, SourceInfo) == 44, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, SecurityId) == 48, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, FileAttributes) == 52, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, FileNameLength) == 56, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, FileNameOffset) == 58, "USN_RECORD_V2 layout");
static_assert(offsetof(USN_RECORD, FileName) == 60, "USN_RECORD_V2 layout");

namespace usn_test {

struct UsnBuffer {
  std::vector<unsigned char> bytes;
  std::uint64_t lastFolder = 0;  // the file's folder after pathRecords

  explicit UsnBuffer(std::uint64_t nextStart) : bytes(8, 0) { put(0, nextStart, 8); }

  void put(std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
  }

  // A record as Windows writes it: the name right after the fixed part and
  // the length rounded up to 8 bytes.
  UsnBuffer& record(std::uint64_t frn, std::uint64_t parent, std::uint32_t attributes, const std::wstring& name) {
    const std::size_t length = (offsetof(USN_RECORD, FileName) + name.size() * 2 + 7) & ~std::size_t{7};
    return raw(frn, parent, attributes, name, static_cast<std::uint32_t>(length), offsetof(USN_RECORD, FileName));
  }

  // A record with a chosen length and name offset that takes `occupied`
  // bytes of the buffer (its length when 0); name characters that would lie
  // beyond those bytes are not written. `nameBytes` overrides the name
  // length field (an odd count, say) when not negative.
  UsnBuffer& raw(std::uint64_t frn, std::uint64_t parent, std::uint32_t attributes, const std::wstring& name,
                 std::uint32_t recordLength, std::uint16_t nameOffset, std::size_t occupied = 0,
                 int nameBytes = -1) {
    const std::size_t at = bytes.size();
    if (occupied == 0) occupied = recordLength;
    bytes.resize(at + std::max<std::size_t>(occupied, 60), 0);
    put(at + offsetof(USN_RECORD, RecordLength), recordLength, 4);
    put(at + offsetof(USN_RECORD, MajorVersion), 2, 2);
    put(at + offsetof(USN_RECORD, MinorVersion), 0, 2);
    put(at + offsetof(USN_RECORD, FileReferenceNumber), frn, 8);
    put(at + offsetof(USN_RECORD, ParentFileReferenceNumber), parent, 8);
    put(at + offsetof(USN_RECORD, Usn), 0x3A5F1200 + at, 8);
    put(at + offsetof(USN_RECORD, TimeStamp), 0x01D9A1B2C3D4E5F6ull, 8);  // a 2023 FILETIME
    put(at + offsetof(USN_RECORD, Reason), 0x80000102, 4);                 // close | data extend | create
    put(at + offsetof(USN_RECORD, SourceInfo), 0, 4);
    put(at + offsetof(USN_RECORD, SecurityId), 0x1F4, 4);
    put(at + offsetof(USN_RECORD, FileAttributes), attributes, 4);
    put(at + offsetof(USN_RECORD, FileNameLength), nameBytes >= 0 ? nameBytes : name.size() * 2, 2);
    put(at + offsetof(USN_RECORD, FileNameOffset), nameOffset, 2);
    for (std::size_t i = 0; i < name.size() && nameOffset + 2 * i + 2 <= occupied; ++i) {
      put(at + nameOffset + 2 * i, name[i], 2);
    }
    return *this;
  }

  // The folders of `path` (below its drive's root folder, number 5, or the
  // folder `topParent` names) with numbers from `firstFolder` on, then the
  // file itself as `fileFrn`.
  UsnBuffer& pathRecords(const std::wstring& path, std::uint64_t fileFrn, std::uint64_t firstFolder = 100,
                         std::uint64_t topParent = 5) {
    std::vector<std::wstring> parts;
    std::size_t start = 3;  // after "C:\"
    while (start <= path.size()) {
      const std::size_t end = std::min(path.find(L'\\', start), path.size());
      parts.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    std::uint64_t parent = topParent;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool file = i + 1 == parts.size();
      const std::uint64_t frn = file ? fileFrn : firstFolder + i;
      record(frn, parent, file ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_DIRECTORY, parts[i]);
      if (!file) lastFolder = frn;
      parent = frn;
    }
    return *this;
  }
};

}  // namespace usn_test
