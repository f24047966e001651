// Paths of this machine are POSIX paths, so '/' is the separator; '\\' is taken as one too, as system
// code writes Windows relative paths.
#include <string>

#include "winstandin/shlwapi.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

}  // namespace

BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath) {
  if (pszPath == nullptr) return FALSE;
  std::wstring path(pszPath);
  size_t last = path.find_last_of(L"/\\");
  if (last == std::wstring::npos) {
    if (path.empty()) return FALSE;
    pszPath[0] = L'\0';
    return TRUE;
  }
  size_t keep = last == 0 ? 1 : last;  // the root separator stays
  if (keep == path.size()) return FALSE;
  pszPath[keep] = L'\0';
  return TRUE;
}

BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
  if (pszPath == nullptr || pszMore == nullptr) return FALSE;
  std::wstring path(pszPath);
  std::wstring more(pszMore);
  size_t start = 0;
  while (start < more.size() && IsSeparator(more[start])) ++start;
  more.erase(0, start);
  if (!path.empty() && !more.empty() && !IsSeparator(path.back())) path += L'/';
  path += more;
  if (path.size() + 1 > MAX_PATH) return FALSE;
  path.copy(pszPath, path.size());
  pszPath[path.size()] = L'\0';
  return TRUE;
}
