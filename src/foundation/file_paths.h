// The form in which a path is handed to a Windows file API.
//
// Windows limits plain paths to MAX_PATH (260) characters unless the machine
// has the long-path switch on, and it strips a trailing dot or space from
// each name, so a file named "cheat." or "aux" cannot be reached by its plain
// path. The extended-length form ("\\?\C:\...") has neither limit, but
// Windows then takes every character literally: separators must be '\' and
// "." and ".." must already be resolved. The program shows and sends the
// plain form; only the call sees this one.
#pragma once

#include <cstdint>
#include <string>

// Attributes of cloud files (OneDrive and other sync providers). Older SDK
// headers lack them, so they are spelled out with their documented values.
// A folder marked recall-on-open fetches its listing from the network when
// opened; a file marked recall-on-data-access downloads its contents when
// read.
inline constexpr std::uint32_t fileAttributeRecallOnOpen = 0x00040000;
inline constexpr std::uint32_t fileAttributeRecallOnDataAccess = 0x00400000;
// Stands for "no listing told us" where attributes are passed along (the
// value of INVALID_FILE_ATTRIBUTES).
inline constexpr std::uint32_t attributesUnknown = 0xFFFFFFFF;

// True when the attributes mark a file whose contents live elsewhere (a cloud
// placeholder, or an offline file): reading it would download or recall it.
// Unknown attributes mark nothing.
bool isCloudPlaceholder(std::uint32_t attributes);

// `path` in the extended-length form when it is an absolute drive path
// ("C:\x" becomes "\\?\C:\x") or a UNC path ("\\server\share\x" becomes
// "\\?\UNC\server\share\x"); '/' becomes '\', repeated separators fold into
// one, and "." and ".." names are resolved (".." never climbs above the
// drive or share). A path already in that form, a device path ("\\.\...")
// and a relative path are returned as they are.
std::wstring extendedPath(const std::wstring& path);

// The text handed to a file API for `path`, or empty when the path must not be
// opened for a caller that did not choose it. Allowed, and given in the
// extended form: an absolute drive path, a UNC path on a share, and either one
// already extended ("\\?\C:\...", "\\?\UNC\..."). Refused: every other
// device-namespace path ("\\.\pipe\x", "\\?\GLOBALROOT\...", "\\?\C:" which
// is the volume itself), the share names through which Windows reaches pipes
// and mailslots ("\\server\pipe\x"), and relative paths, which the current
// folder decides and where a reserved name such as "COM1" opens a device.
std::wstring fileApiPath(const std::wstring& path);

// True for an absolute path on a drive letter, plain or already in the
// literal form ("C:\x", "\\?\C:\x"), judged by its text alone. A path that
// another process named is opened only in this form, and only when its
// letter is a local volume (isLocalDrivePath): a UNC path, even to an
// ordinary share, would have the program connect and sign in to whatever
// server the path names, and wait on it.
bool isDriveLetterPath(const std::wstring& path);
