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

// `path` in the extended-length form when it is an absolute drive path
// ("C:\x" becomes "\\?\C:\x") or a UNC path ("\\server\share\x" becomes
// "\\?\UNC\server\share\x"); '/' becomes '\', repeated separators fold into
// one, and "." and ".." names are resolved (".." never climbs above the
// drive or share). A path already in that form, a device path ("\\.\...")
// and a relative path are returned as they are.
std::wstring extendedPath(const std::wstring& path);
