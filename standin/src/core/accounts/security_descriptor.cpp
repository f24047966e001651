#include "core/accounts/security_descriptor.h"

#include <cstdlib>
#include <cstring>

#include "core/base/text.h"

namespace winstandin::security_descriptor {

namespace {

constexpr uint32_t kMagic = 0x44534E57;  // "WNSD"
constexpr size_t kMaximumPrincipals = 2;

struct Block {
  uint32_t magic;
  uint32_t count;
  Principal principals[kMaximumPrincipals];
};

std::optional<Principal> FromSid(const std::wstring& sid) {
  if (sid == L"SY" || sid == L"S-1-5-18") return Principal::LocalSystem;
  if (sid == L"BA" || sid == L"S-1-5-32-544") return Principal::Administrators;
  return std::nullopt;
}

bool IsFullAccess(const std::wstring& rights) { return rights == L"KA" || rights == L"FA" || rights == L"GA"; }

bool IsInheritance(const std::wstring& flags) {
  for (size_t at = 0; at < flags.size(); at += 2) {
    const std::wstring flag = flags.substr(at, 2);
    if (flag != L"OI" && flag != L"CI") return false;
  }
  return true;
}

// One entry without its parentheses: type;flags;rights;object;inherited object;account.
std::optional<Principal> FromEntry(const std::wstring& entry) {
  const std::vector<std::wstring> fields = text::Split(entry, L';');
  if (fields.size() != 6 || fields[0] != L"A" || !IsInheritance(fields[1]) || !IsFullAccess(fields[2]) ||
      !fields[3].empty() || !fields[4].empty()) {
    return std::nullopt;
  }
  return FromSid(fields[5]);
}

}  // namespace

std::optional<std::vector<Principal>> FromText(const std::wstring& text) {
  const std::wstring prefix = L"D:P";
  if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::vector<Principal> principals;
  size_t at = prefix.size();
  while (at < text.size()) {
    const size_t close = text.find(L')', at);
    if (text[at] != L'(' || close == std::wstring::npos) return std::nullopt;
    const auto principal = FromEntry(text.substr(at + 1, close - at - 1));
    if (!principal) return std::nullopt;
    bool known = false;
    for (Principal held : principals) known = known || held == *principal;
    if (!known) principals.push_back(*principal);
    at = close + 1;
  }
  if (principals.empty()) return std::nullopt;
  return principals;
}

PSECURITY_DESCRIPTOR Allocate(const std::vector<Principal>& principals, ULONG* size) {
  if (principals.empty() || principals.size() > kMaximumPrincipals) return nullptr;
  auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block)));  // freed with LocalFree
  if (block == nullptr) return nullptr;
  block->magic = kMagic;
  block->count = static_cast<uint32_t>(principals.size());
  for (size_t i = 0; i < principals.size(); ++i) block->principals[i] = principals[i];
  if (size != nullptr) *size = sizeof(Block);
  return block;
}

std::optional<std::vector<Principal>> PrincipalsOf(PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr) return std::nullopt;
  Block block{};
  std::memcpy(&block, descriptor, sizeof(block));
  if (block.magic != kMagic || block.count == 0 || block.count > kMaximumPrincipals) return std::nullopt;
  return std::vector<Principal>(block.principals, block.principals + block.count);
}

}  // namespace winstandin::security_descriptor
