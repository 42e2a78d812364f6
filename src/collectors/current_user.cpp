/*
 * Finds the text SID of the account this process runs as by reading the TokenUser entry of its own
 * process token, and compares key or folder names while folding only 'A' to 'Z'.
 */
#include "collectors/current_user.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "foundation/win_handles.h"

namespace {

// The text ConvertSidToStringSidW allocates, freed with LocalFree.
struct LocalText {
  wchar_t* text = nullptr;
  LocalText() = default;
  LocalText(const LocalText&) = delete;
  LocalText& operator=(const LocalText&) = delete;
  ~LocalText() {
    if (text != nullptr) LocalFree(text);
  }
};

wchar_t foldAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace

std::wstring currentUserSid() {
  OwnedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return std::wstring();
  DWORD size = 0;
  // Asked with no buffer only to learn the size: this call fails by design, so only the size it
  // reports is checked.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return std::wstring();
  // DWORD-sized cells keep the SID it holds aligned.
  std::vector<DWORD> buffer((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)),
                           &size)) {
    return std::wstring();
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LocalText text;
  if (!ConvertSidToStringSidW(user->User.Sid, &text.text)) return std::wstring();
  // The string is copied here; LocalText frees the Windows allocation on return.
  return std::wstring(text.text);
}

bool sameAsciiName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}
