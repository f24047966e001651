// BSTR: length-prefixed wide text. The 32-bit prefix before the text holds its length in bytes.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "winstandin/oleauto.h"

namespace {

constexpr size_t kPrefix = sizeof(UINT);

UINT* PrefixOf(BSTR text) { return reinterpret_cast<UINT*>(reinterpret_cast<char*>(text) - kPrefix); }

}  // namespace

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  auto* block = static_cast<char*>(std::malloc(kPrefix + (static_cast<size_t>(ui) + 1) * sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  UINT bytes = ui * static_cast<UINT>(sizeof(OLECHAR));
  std::memcpy(block, &bytes, kPrefix);
  auto* text = reinterpret_cast<BSTR>(block + kPrefix);
  if (strIn != nullptr) {
    std::memcpy(text, strIn, ui * sizeof(OLECHAR));
  } else {
    std::memset(text, 0, ui * sizeof(OLECHAR));
  }
  text[ui] = L'\0';
  return text;
}

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(std::wcslen(psz)));
}

void WINAPI SysFreeString(BSTR bstrString) {
  if (bstrString != nullptr) std::free(PrefixOf(bstrString));
}

UINT WINAPI SysStringLen(BSTR pbstr) {
  if (pbstr == nullptr) return 0;
  return *PrefixOf(pbstr) / static_cast<UINT>(sizeof(OLECHAR));
}
