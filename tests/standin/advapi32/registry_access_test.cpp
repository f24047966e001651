#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/process_api.h"
#include "Platform/windows_api.h"
#include "testing/scoped_machine.h"
#include "testing/scoped_token.h"

namespace {

using winstandin::testing::ScopedToken;

// HKLM\SOFTWARE\Guarded (with the subkey Inner) carries the access list "system,administrators";
// HKLM\SOFTWARE\Open has none.
class RegistryAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, machine.Winctl("reg set 'HKLM\\SOFTWARE\\Guarded\\Inner' Secret sz hidden"));
    ASSERT_EQ(0, machine.Winctl("reg set 'HKLM\\SOFTWARE\\Open' Plain sz shown"));
    ASSERT_EQ(0, machine.Winctl("reg acl 'HKLM\\SOFTWARE\\Guarded' system,administrators"));
  }

  static LSTATUS Open(const wchar_t* path) {
    HKEY key = reinterpret_cast<HKEY>(1);
    const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) {
      RegCloseKey(key);
    } else {
      EXPECT_EQ(key, nullptr) << "a failed open leaves no handle";
    }
    return status;
  }

  winstandin::testing::ScopedMachine machine;
};

TEST_F(RegistryAccessTest, AKeyWithAnAccessListOpensOnlyForItsAccounts) {
  const struct {
    const char* name;
    std::optional<winstandin::accounts::Token> token;  // none: the console user, as started from outside
    bool admitted;
  } cases[] = {
      {"console user", std::nullopt, true},
      {"LocalSystem", winstandin::accounts::LocalSystem(), true},
      {"elevated administrator", ScopedToken::ElevatedAdministrator(), true},
      {"standard user", ScopedToken::StandardUser(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedToken> scoped;
    if (c.token) scoped.emplace(*c.token);
    const LSTATUS expected = c.admitted ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    EXPECT_EQ(expected, Open(L"SOFTWARE\\Guarded"));
    EXPECT_EQ(expected, Open(L"software\\GUARDED\\inner"));  // the list covers the keys under it
    HKEY narrow = nullptr;
    EXPECT_EQ(expected, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded\\Inner", 0, KEY_READ, &narrow));
    if (narrow != nullptr) RegCloseKey(narrow);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(L"SOFTWARE\\Guarded\\Missing"));
    EXPECT_EQ(ERROR_SUCCESS, Open(L"SOFTWARE\\Open"));
    EXPECT_EQ(c.admitted ? 0 : 1, machine.Winctl("reg get 'HKLM\\SOFTWARE\\Guarded\\Inner' Secret"));
    EXPECT_EQ(0, machine.Winctl("reg get 'HKLM\\SOFTWARE\\Open' Plain"));
  }
}

TEST_F(RegistryAccessTest, AStandardUserCanNeitherMakeNorDeleteNorRelistKeysUnderTheList) {
  {
    ScopedToken standard(ScopedToken::StandardUser());
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded\\New", 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, &key, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded", 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, &key, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded", KEY_WOW64_64KEY, 0));
    EXPECT_EQ(1, machine.Winctl("reg set 'HKLM\\SOFTWARE\\Guarded' Planted sz x"));
    EXPECT_EQ(1, machine.Winctl("reg delete 'HKLM\\SOFTWARE\\Guarded'"));
    EXPECT_EQ(1, machine.Winctl("reg acl 'HKLM\\SOFTWARE\\Guarded' system"));
    EXPECT_EQ(1, machine.Winctl("dpapi protect-reg 'HKLM\\SOFTWARE\\Guarded' Planted < /dev/null"));
  }
  EXPECT_EQ(ERROR_SUCCESS, Open(L"SOFTWARE\\Guarded\\Inner"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(L"SOFTWARE\\Guarded\\New"));
  EXPECT_EQ(1, machine.Winctl("reg get 'HKLM\\SOFTWARE\\Guarded' Planted"));
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded\\New", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegCloseKey(key);
}

TEST_F(RegistryAccessTest, WinctlTakesAListOfLocalSystemAndAdministratorsForAKeyBelowAHive) {
  for (const char* bad : {"''", "users", "system,", "system,everyone", "System"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(2, machine.Winctl(std::string("reg acl 'HKLM\\SOFTWARE\\Open' ") + bad));
  }
  EXPECT_EQ(2, machine.Winctl("reg acl 'HKLM' system"));
  {
    ScopedToken standard(ScopedToken::StandardUser());
    EXPECT_EQ(ERROR_SUCCESS, Open(L"SOFTWARE\\Open"));  // the refused lists left it open
  }
  // A missing key is made with the list; a list of administrators alone admits LocalSystem too, which
  // is one of them.
  ASSERT_EQ(0, machine.Winctl("reg acl 'HKLM\\SOFTWARE\\Fresh' administrators"));
  for (const auto& token : {winstandin::accounts::LocalSystem(), ScopedToken::StandardUser()}) {
    ScopedToken scoped(token);
    EXPECT_EQ(token.IsLocalSystem() ? ERROR_SUCCESS : ERROR_ACCESS_DENIED, Open(L"SOFTWARE\\Fresh")) << token.user;
  }
}

}  // namespace

namespace {

// A descriptor from its text; null when the stand-in refuses the text (the error in *error).
PSECURITY_DESCRIPTOR Descriptor(const wchar_t* text, DWORD* error = nullptr) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr)) {
    if (error != nullptr) *error = GetLastError();
    return nullptr;
  }
  return descriptor;
}

}  // namespace

TEST_F(RegistryAccessTest, SecurityDescriptorTextsThatTheStandInHoldsAndThoseItRefuses) {
  const struct {
    const wchar_t* text;
    bool held;
  } cases[] = {
      {L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)", true},
      {L"D:P(A;;FA;;;S-1-5-18)", true},
      {L"D:P(A;CI;GA;;;BA)", true},
      {L"D:(A;OICI;KA;;;SY)", false},       // not protected: it would inherit what the stand-in cannot hold
      {L"D:P(A;OICI;KR;;;BA)", false},      // read access only
      {L"D:P(D;OICI;KA;;;BU)", false},      // a deny entry
      {L"D:P(A;OICI;KA;;;BU)", false},      // Users
      {L"D:P(A;OICI;KA;;;SY", false},       // unclosed
      {L"D:P", false},                      // no entry
      {L"O:BAD:P(A;;FA;;;SY)", false},      // an owner
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    DWORD error = ERROR_SUCCESS;
    PSECURITY_DESCRIPTOR descriptor = Descriptor(c.text, &error);
    EXPECT_EQ(c.held, descriptor != nullptr);
    EXPECT_EQ(c.held ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER, error);
    LocalFree(descriptor);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", 2, &descriptor, nullptr));
  EXPECT_EQ(ERROR_UNKNOWN_REVISION, GetLastError());
}

// A key made with a descriptor, or given one later, opens for LocalSystem and Administrators only; an
// existing key keeps its own list when it is "created" again with a descriptor.
TEST_F(RegistryAccessTest, AKeyTakesTheAccessListOfItsSecurityDescriptor) {
  PSECURITY_DESCRIPTOR descriptor = Descriptor(L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)");
  ASSERT_NE(nullptr, descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Made", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           &attributes, &key, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
  RegCloseKey(key);
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Open", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           &attributes, &key, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
  {
    ScopedToken standard(ScopedToken::StandardUser());
    EXPECT_EQ(ERROR_ACCESS_DENIED, Open(L"SOFTWARE\\Made"));
    EXPECT_EQ(ERROR_SUCCESS, Open(L"SOFTWARE\\Open"));
  }
  EXPECT_EQ(ERROR_SUCCESS, RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &attributes));
  RegCloseKey(key);
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor));
  {
    ScopedToken standard(ScopedToken::StandardUser());
    EXPECT_EQ(ERROR_ACCESS_DENIED, Open(L"SOFTWARE\\Open"));
  }
  {
    ScopedToken system(winstandin::accounts::LocalSystem());
    EXPECT_EQ(ERROR_SUCCESS, Open(L"SOFTWARE\\Made"));
    EXPECT_EQ(ERROR_SUCCESS, Open(L"SOFTWARE\\Open"));
  }
  LocalFree(descriptor);
}
