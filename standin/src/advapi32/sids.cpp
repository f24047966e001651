// advapi32 SIDs: ConvertStringSidToSidW, GetLengthSid, EqualSid. The binary form is Windows': revision, count of
// sub-authorities, a 48-bit big-endian identifier authority, then the 32-bit sub-authorities.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "advapi32/sid_text.h"
#include "core/base/text.h"
#include "winstandin/sddl.h"
#include "winstandin/winbase.h"

namespace {

constexpr BYTE kRevision = 1;
constexpr size_t kMaximumSubAuthorities = 15;
constexpr size_t kHeaderSize = 8;

struct SidHeader {
  BYTE revision;
  BYTE subAuthorityCount;
  BYTE authority[6];
};

// Decimal digits only, within the limit.
bool ParseNumber(const std::wstring& text, unsigned long long limit, unsigned long long* value) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
  *value = std::stoull(text);
  return *value <= limit;
}

}  // namespace

namespace winstandin::sids {

DWORD Length(PSID sid) {
  const auto* header = static_cast<const SidHeader*>(sid);
  return static_cast<DWORD>(kHeaderSize + header->subAuthorityCount * sizeof(DWORD));
}

std::optional<std::string> ToText(PSID sid) {
  if (sid == nullptr) return std::nullopt;
  const auto* header = static_cast<const SidHeader*>(sid);
  if (header->revision != kRevision || header->subAuthorityCount > kMaximumSubAuthorities) return std::nullopt;
  unsigned long long authority = 0;
  for (BYTE byte : header->authority) authority = (authority << 8) | byte;
  std::string text = "S-1-" + std::to_string(authority);
  const auto* subAuthorities = reinterpret_cast<const BYTE*>(sid) + kHeaderSize;
  for (BYTE i = 0; i < header->subAuthorityCount; ++i) {
    DWORD value = 0;
    std::memcpy(&value, subAuthorities + i * sizeof(DWORD), sizeof(DWORD));
    text += "-" + std::to_string(value);
  }
  return text;
}

std::optional<std::vector<BYTE>> FromText(const std::wstring& text) {
  const std::vector<std::wstring> parts = winstandin::text::Split(text, L'-');
  unsigned long long revision = 0;
  unsigned long long authority = 0;
  const bool wellFormed = parts.size() >= 3 && parts.size() - 3 <= kMaximumSubAuthorities &&
                          (parts[0] == L"S" || parts[0] == L"s") && ParseNumber(parts[1], 0xFF, &revision) &&
                          revision == kRevision && ParseNumber(parts[2], 0xFFFFFFFFFFFFull, &authority);
  std::vector<DWORD> subAuthorities;
  for (size_t i = 3; wellFormed && i < parts.size(); ++i) {
    unsigned long long value = 0;
    if (!ParseNumber(parts[i], 0xFFFFFFFFull, &value)) break;
    subAuthorities.push_back(static_cast<DWORD>(value));
  }
  if (!wellFormed || subAuthorities.size() != parts.size() - 3) return std::nullopt;
  std::vector<BYTE> sid(kHeaderSize + subAuthorities.size() * sizeof(DWORD), 0);
  auto* header = reinterpret_cast<SidHeader*>(sid.data());
  header->revision = kRevision;
  header->subAuthorityCount = static_cast<BYTE>(subAuthorities.size());
  for (int i = 5; i >= 0; --i, authority >>= 8) header->authority[i] = static_cast<BYTE>(authority & 0xFF);
  if (!subAuthorities.empty()) {
    std::memcpy(sid.data() + kHeaderSize, subAuthorities.data(), subAuthorities.size() * sizeof(DWORD));
  }
  return sid;
}

}  // namespace winstandin::sids

BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
  if (StringSid == nullptr || Sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto sid = winstandin::sids::FromText(StringSid);
  if (!sid) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  auto* block = static_cast<BYTE*>(std::calloc(1, sid->size()));  // freed with LocalFree
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(block, sid->data(), sid->size());
  *Sid = block;
  return TRUE;
}

DWORD WINAPI GetLengthSid(PSID pSid) { return winstandin::sids::Length(pSid); }

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
  if (!winstandin::sids::ToText(pSid1) || !winstandin::sids::ToText(pSid2)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const DWORD length = winstandin::sids::Length(pSid1);
  SetLastError(ERROR_SUCCESS);
  return length == winstandin::sids::Length(pSid2) && std::memcmp(pSid1, pSid2, length) == 0 ? TRUE : FALSE;
}
