// The system as the MSI leaves it (scripts/test-msi runs these under Wine after each msiexec):
// Installed.* after an installation or a major upgrade, Removed.* after a removal or a rolled-back
// installation. PIVALO_EXPECTED_VERSION names the version that must be installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "Common/scope_guards.h"
#include "Platform/process_api.h"
#include "program_test_support.h"
#include "support/websocket_test_client.h"

namespace {

constexpr const wchar_t* kSecretsKey = L"SOFTWARE\\QMZ\\Pivalo\\Secrets";
constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// C:\Program Files\QMZ\Pivalo, from the 64-bit program files folder of this machine.
juce::File InstalledFolder() {
  wchar_t programFiles[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"ProgramW6432", programFiles, MAX_PATH);
  return juce::File(juce::String(length > 0 && length < MAX_PATH ? programFiles : L"C:\\Program Files"))
      .getChildFile("QMZ")
      .getChildFile("Pivalo");
}

// The DisplayVersion of every product named Pivalo in the machine's list of installed programs.
std::vector<std::wstring> InstalledPivaloVersions() {
  std::vector<std::wstring> versions;
  HKEY products = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ | KEY_WOW64_64KEY, &products) != ERROR_SUCCESS) {
    return versions;
  }
  qmz::CleanupGuard closeProducts([products] { RegCloseKey(products); });
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD nameLength = 256;
    if (RegEnumKeyExW(products, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    auto text = [&](const wchar_t* value) {
      wchar_t data[256] = {};
      DWORD size = sizeof(data) - sizeof(wchar_t);
      if (RegGetValueW(products, name, value, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) return std::wstring();
      return std::wstring(data);
    };
    if (text(L"DisplayName") == L"Pivalo") versions.push_back(text(L"DisplayVersion"));
  }
  return versions;
}

std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring result(text);
  LocalFree(text);
  return result;
}

TEST(Installed, HoldsTheProgramsTheAssetsAndTheProvisionedFiles) {
  const juce::File folder = InstalledFolder();
  for (const char* name : {"PivaloService.exe", "PivaloAgent.exe", "PivaloProvision.exe", "server_crt.pem",
                           "server_key.pem"}) {
    EXPECT_TRUE(folder.getChildFile(name).existsAsFile()) << name;
  }
  // Every picture of the build, and nothing else.
  std::set<juce::String> built;
  std::set<juce::String> installed;
  for (const auto& file : qmz::testing::InstallFolder().getChildFile("Assets").findChildFiles(juce::File::findFiles, false)) {
    built.insert(file.getFileName());
  }
  for (const auto& file : folder.getChildFile("Assets").findChildFiles(juce::File::findFiles, false)) {
    installed.insert(file.getFileName());
  }
  EXPECT_FALSE(built.empty());
  EXPECT_EQ(built, installed);
}

TEST(Installed, OneProductOfTheExpectedVersion) {
  const char* expected = std::getenv("PIVALO_EXPECTED_VERSION");
  ASSERT_NE(nullptr, expected) << "PIVALO_EXPECTED_VERSION names the version";
  const std::vector<std::wstring> versions = InstalledPivaloVersions();
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ(juce::String(expected), juce::String(versions.front().c_str()));
}

TEST(Installed, ServiceRegisteredByItsProgramAndRunning) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(nullptr, manager) << GetLastError();
  qmz::CleanupGuard closeManager([manager] { CloseServiceHandle(manager); });
  SC_HANDLE service = OpenServiceW(manager, L"pivalosvc", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  ASSERT_NE(nullptr, service) << GetLastError();
  qmz::CleanupGuard closeService([service] { CloseServiceHandle(service); });

  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed))
      << GetLastError();
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), config->dwServiceType);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), config->dwStartType);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), config->dwErrorControl);
  const std::wstring program = InstalledFolder().getChildFile("PivaloService.exe").getFullPathName().toWideCharPointer();
  EXPECT_EQ(L"\"" + program + L"\"", std::wstring(config->lpBinaryPathName));
  EXPECT_EQ(std::wstring(L"pivalosvc"), std::wstring(config->lpDisplayName));
  EXPECT_EQ(std::wstring(L"LocalSystem"), std::wstring(config->lpServiceStartName));
  EXPECT_EQ(std::wstring(), std::wstring(config->lpLoadOrderGroup ? config->lpLoadOrderGroup : L""));
  EXPECT_EQ(std::wstring(), std::wstring(config->lpDependencies ? config->lpDependencies : L""));

  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);
}

TEST(Installed, GreetsAClientThatPinsTheInstalledCertificate) {
  qmz::testing::WebSocketTestClient client;
  qmz::testing::Greet(client, InstalledFolder().getChildFile("server_crt.pem"));
}

TEST(Installed, SecretsValueOnAKeyForSystemAndAdministratorsOnly) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSecretsKey, 0, KEY_READ | KEY_WOW64_64KEY, &key));
  qmz::CleanupGuard closeKey([key] { RegCloseKey(key); });
  DWORD type = 0;
  DWORD size = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"KeyPassPhrase", nullptr, &type, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
  EXPECT_GT(size, 15u);  // a DPAPI blob is larger than the pass phrase it protects

  std::vector<BYTE> descriptor(4096);
  DWORD descriptorSize = static_cast<DWORD>(descriptor.size());
  ASSERT_EQ(ERROR_SUCCESS, RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor.data(), &descriptorSize));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.data(), &control, &revision));
  EXPECT_NE(0, control & SE_DACL_PROTECTED) << "the key inherits its parent's access list";
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr) << "no access list admits everyone";
  std::set<std::wstring> admitted;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, index, &ace));
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, header->AceType) << index;
    admitted.insert(SidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  EXPECT_EQ((std::set<std::wstring>{L"S-1-5-18", L"S-1-5-32-544"}), admitted);
}

TEST(Removed, NoServiceNoSecretsNoFolderNoProduct) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(nullptr, manager) << GetLastError();
  qmz::CleanupGuard closeManager([manager] { CloseServiceHandle(manager); });
  SC_HANDLE service = OpenServiceW(manager, L"pivalosvc", SERVICE_QUERY_STATUS);
  EXPECT_EQ(nullptr, service);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
  if (service != nullptr) CloseServiceHandle(service);

  HKEY key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSecretsKey, 0, KEY_READ | KEY_WOW64_64KEY, &key));

  EXPECT_FALSE(InstalledFolder().exists()) << InstalledFolder().getFullPathName();
  EXPECT_TRUE(InstalledFolder().getParentDirectory().getParentDirectory().isDirectory());  // the folder looked at
  EXPECT_TRUE(InstalledPivaloVersions().empty());
}

}  // namespace
