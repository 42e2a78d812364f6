// Where the system keeps its folders. The folder variables of our own
// environment (SystemRoot, APPDATA, ProgramFiles and the like) are set by
// whoever starts the program, so a player could point them at an empty
// folder and hide what the phases read; these helpers ask Windows instead.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <functional>
#include <optional>
#include <string>

// The path of a known folder (FOLDERID_RoamingAppData and the like); empty
// when Windows has none for it (unknown id, virtual folder, failed call).
// Nothing is created and the folder need not exist: callers check that.
std::wstring knownFolderPath(const KNOWNFOLDERID& id);
// The same, but Windows first checks that the folder is there: empty also
// when it is missing or cannot be reached.
std::wstring verifiedKnownFolderPath(const KNOWNFOLDERID& id);

// The Windows folder of the system, such as C:\Windows; empty when the call
// fails, with its error still in GetLastError.
std::wstring systemWindowsFolder();

// A path that starts with the text of a known-folder id, as UserAssist
// stores many programs: "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\cmd.exe".
struct KnownFolderPrefix {
  KNOWNFOLDERID id;
  std::string rest;  // what follows the closing brace: empty or "\..."
};

// Splits the leading "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (hex digits of
// either case) off a path; nothing when the path does not start with one or
// the id is followed by anything but the end or a '\'.
std::optional<KnownFolderPrefix> splitKnownFolderPrefix(const std::string& path);

// The folder of a known-folder id, empty when unknown (knownFolderPath on
// Windows; tests pass their own).
using KnownFolderResolver = std::function<std::wstring(const KNOWNFOLDERID&)>;

// The path with its leading known-folder id replaced by that folder; the
// text unchanged when it has no such prefix or the id resolves to nothing.
std::string resolveKnownFolderPrefix(const std::string& path, const KnownFolderResolver& resolve);
