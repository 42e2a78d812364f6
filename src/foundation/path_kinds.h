// What a path names before anything opens it: a file on a local drive, or a
// share, a pipe or a device that opening would reach. Paths that another
// process wrote, or that the player set, are sorted here first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// What a path taken from another process names, decided from its text and,
// for a drive letter, from what that letter stands for on this computer.
enum class ForeignPathKind : std::uint32_t {
  empty,
  relative,    // no drive, rooted on the current drive, or "C:x"
  localDrive,  // "C:\..." (or "\\?\C:\...") on a local volume: the only kind opened
  otherDrive,  // a drive letter that is not mapped here, or to no known kind of volume
  share,       // "\\server\share", "\\?\UNC\...", or a drive letter mapped to one
  pipe,        // "\\.\pipe\...", "\\?\pipe\...", or a drive letter mapped to the pipe device
  device,      // any other device path: "\\.\", "\\?\GLOBALROOT", "\??\", volume GUIDs, CON, NUL, COM1...
};

// The target of a drive letter's DOS device name ("\Device\HarddiskVolume3"
// for "C:"), as QueryDosDeviceW gives it; empty when the letter is not mapped.
using DosDeviceQuery = std::function<std::wstring(wchar_t driveLetter)>;
// QueryDosDeviceW on "<letter>:": the first target, or empty.
std::wstring dosDeviceTarget(wchar_t driveLetter);

// What a drive letter stands for on this computer, from its DOS device target
// alone (no file call): localDrive, share, pipe, or otherDrive for a letter
// that is not mapped or maps to a kind of device this program does not know.
ForeignPathKind driveLetterKindOf(wchar_t letter, const DosDeviceQuery& dosDevice);

// Classifies `path` without opening anything; `dosDevice` is asked only for
// the letter of a drive path ('/' counts as a separator throughout, as it
// does for Windows).
ForeignPathKind classifyForeignPath(const std::wstring& path, const DosDeviceQuery& dosDevice);
// True for an absolute drive-letter path (see isDriveLetterPath) whose letter
// stands for a local volume of this computer: a letter mapped to a share, to
// the pipe device or to nothing is refused. Names are not judged: the file
// calls take such a path literally, where "aux.txt" is an ordinary file.
bool isLocalDrivePath(const std::wstring& path);
