// winctl dpapi protect-reg: stores a secret read from standard input as a machine-protected REG_BINARY value.
#include <string.h>

#include <iostream>
#include <iterator>
#include <string>

#include "core/registry/registry_access.h"
#include "core/registry/registry_store.h"
#include "core/base/text.h"
#include "verbs.h"
#include "winstandin/dpapi.h"
#include "winstandin/winbase.h"

namespace reg = winstandin::registry;

namespace {

constexpr uint32_t kBinary = 3;

int ProtectToRegistry(const std::string& key, const std::string& name) {
  std::wstring wide = winstandin::text::FromUtf8(key);
  auto slash = wide.find(L'\\');
  auto hive = reg::HiveFromName(wide.substr(0, slash));
  if (!hive) return winctl::Usage("unknown hive");
  const std::wstring path = slash == std::wstring::npos ? L"" : wide.substr(slash + 1);
  if (!reg::MayAccess(*hive, path)) {
    std::cerr << "winctl: access denied to the key, error 5\n";
    return 1;
  }

  std::string secret((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.empty()) {
    std::cerr << "winctl: no secret on standard input\n";
    return 1;
  }
  DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(secret.data())};
  DATA_BLOB out{0, nullptr};
  const BOOL protectedOk = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                            CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out);
  explicit_bzero(secret.data(), secret.size());
  if (!protectedOk) {
    std::cerr << "winctl: CryptProtectData failed, error " << GetLastError() << "\n";
    return 1;
  }
  reg::Value value;
  value.type = kBinary;
  value.data.assign(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  reg::CreateKey(*hive, path);
  if (!reg::SetValue(*hive, path, winstandin::text::FromUtf8(name), value)) {
    std::cerr << "winctl: cannot write the value\n";
    return 1;
  }
  return 0;
}

int Dpapi(const winctl::Args& args) {
  if (args.size() == 3 && args[0] == "protect-reg") return ProtectToRegistry(args[1], args[2]);
  return winctl::Usage("bad dpapi command");
}

winctl::VerbRegistration g_dpapi("dpapi", "dpapi protect-reg HIVE\\KEY NAME  (the secret comes from standard input)",
                                 Dpapi);

}  // namespace
