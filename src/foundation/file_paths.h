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

#include <string>

// `path` in the extended-length form when it is an absolute drive path
// ("C:\x" becomes "\\?\C:\x") or a UNC path ("\\server\share\x" becomes
// "\\?\UNC\server\share\x"); '/' becomes '\', repeated separators fold into
// one, and "." and ".." names are resolved (".." never climbs above the
// drive or share). A path already in that form, a device path ("\\.\...")
// and a relative path are returned as they are.
std::wstring extendedPath(const std::wstring& path);
