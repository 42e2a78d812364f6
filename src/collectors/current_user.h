// Who runs the scan. The records most likely to show what the player ran
// are their own: the recycle-bin folder and the BAM key named by their
// account's SID are read before those of other accounts.
#pragma once

#include <string>

// The SID of the account this process runs as, in its text form
// ("S-1-5-21-...-1001"); empty when the token cannot be read.
std::wstring currentUserSid();

// True when two registry key or folder names are the same but for the
// letter case of 'A' to 'Z' (SIDs and GUIDs are plain ASCII).
bool sameAsciiName(const std::wstring& a, const std::wstring& b);
