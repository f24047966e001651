#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Platform/crypt_api.h"
#include "Platform/windows_api.h"
#include "testing/scoped_machine.h"

namespace {

using Bytes = std::vector<BYTE>;

DATA_BLOB Blob(Bytes& bytes) { return DATA_BLOB{static_cast<DWORD>(bytes.size()), bytes.data()}; }

bool Protect(const std::string& secret, Bytes* out, Bytes* entropy = nullptr, const wchar_t* description = nullptr) {
  Bytes in(secret.begin(), secret.end());
  DATA_BLOB input = Blob(in);
  DATA_BLOB extra = entropy ? Blob(*entropy) : DATA_BLOB{0, nullptr};
  DATA_BLOB output{0, nullptr};
  if (!CryptProtectData(&input, description, entropy ? &extra : nullptr, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE, &output)) {
    return false;
  }
  out->assign(output.pbData, output.pbData + output.cbData);
  LocalFree(output.pbData);
  return true;
}

bool Unprotect(Bytes blob, std::string* secret, Bytes* entropy = nullptr, std::wstring* description = nullptr) {
  DATA_BLOB input = Blob(blob);
  DATA_BLOB extra = entropy ? Blob(*entropy) : DATA_BLOB{0, nullptr};
  DATA_BLOB output{0, nullptr};
  LPWSTR text = nullptr;
  if (!CryptUnprotectData(&input, description ? &text : nullptr, entropy ? &extra : nullptr, nullptr, nullptr, 0,
                          &output)) {
    return false;
  }
  secret->assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
  LocalFree(output.pbData);
  if (description) {
    *description = text;
    LocalFree(text);
  }
  return true;
}

TEST(DpapiTest, RoundTripsWithoutTheSecretInTheBlob) {
  winstandin::testing::ScopedMachine machine;
  for (const std::string& secret : {std::string("0123456789abcde"), std::string(), std::string(5000, 'x')}) {
    Bytes blob;
    ASSERT_TRUE(Protect(secret, &blob));
    if (!secret.empty()) {
      EXPECT_EQ(std::string::npos, std::string(blob.begin(), blob.end()).find(secret.substr(0, 8)));
    }
    std::string back;
    ASSERT_TRUE(Unprotect(blob, &back)) << GetLastError();
    EXPECT_EQ(secret, back);
  }
}

TEST(DpapiTest, TwoProtectionsOfOneSecretDiffer) {
  winstandin::testing::ScopedMachine machine;
  Bytes first, second;
  ASSERT_TRUE(Protect("0123456789abcde", &first));
  ASSERT_TRUE(Protect("0123456789abcde", &second));
  EXPECT_NE(first, second);
}

TEST(DpapiTest, DescriptionAndEntropy) {
  winstandin::testing::ScopedMachine machine;
  Bytes entropy = {1, 2, 3};
  Bytes blob;
  ASSERT_TRUE(Protect("secret", &blob, &entropy, L"pass phrase"));
  std::string back;
  std::wstring description;
  ASSERT_TRUE(Unprotect(blob, &back, &entropy, &description));
  EXPECT_EQ("secret", back);
  EXPECT_EQ(L"pass phrase", description);

  Bytes other = {1, 2, 4};
  EXPECT_FALSE(Unprotect(blob, &back, &other));
  EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());
  EXPECT_FALSE(Unprotect(blob, &back));  // entropy missing
  EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());
}

TEST(DpapiTest, ChangedOrShortBlobsAreRefused) {
  winstandin::testing::ScopedMachine machine;
  Bytes blob;
  ASSERT_TRUE(Protect("0123456789abcde", &blob, nullptr, L"d"));
  std::vector<Bytes> bad;
  for (size_t i = 0; i < blob.size(); i += 7) {  // a flipped bit anywhere: header, nonce, text or tag
    Bytes changed = blob;
    changed[i] ^= 0x01;
    bad.push_back(changed);
  }
  bad.push_back(Bytes(blob.begin(), blob.end() - 1));
  bad.push_back(Bytes(blob.begin(), blob.begin() + 10));
  bad.push_back(Bytes());
  for (const auto& b : bad) {
    std::string back = "untouched";
    EXPECT_FALSE(Unprotect(b, &back)) << b.size();
    EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());
    EXPECT_EQ("untouched", back);
  }
}

TEST(DpapiTest, BlobOfAnotherMachineDoesNotOpen) {
  Bytes blob;
  {
    winstandin::testing::ScopedMachine first;
    ASSERT_TRUE(Protect("0123456789abcde", &blob));
  }
  winstandin::testing::ScopedMachine second;
  std::string back;
  EXPECT_FALSE(Unprotect(blob, &back));
  EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());
}

TEST(DpapiTest, MachineKeyFileIsReadableByItsOwnerOnly) {
  winstandin::testing::ScopedMachine machine;
  Bytes blob;
  ASSERT_TRUE(Protect("x", &blob));
  struct stat info {};
  ASSERT_EQ(0, ::stat((machine.Root() / "crypt32" / "machine.key").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777u);
  EXPECT_EQ(32, info.st_size);
}

TEST(DpapiTest, BadArgumentsAndUserScope) {
  winstandin::testing::ScopedMachine machine;
  Bytes in = {1};
  DATA_BLOB input = Blob(in);
  DATA_BLOB output{0, nullptr};
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &output));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_FALSE(CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_FALSE(CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // Per-user keys are not kept on this machine.
  EXPECT_FALSE(CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
}

TEST(DpapiTest, WinctlStoresTheProtectedSecretFromStandardInput) {
  winstandin::testing::ScopedMachine machine;
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {{"0123456789abcde", "0123456789abcde"}, {"0123456789abcde\n", "0123456789abcde"}};
  for (const auto& c : cases) {
    const std::string command = std::string("printf '") + c.input + "' | '" + WINCTL_PATH +
                                "' dpapi protect-reg 'HKLM\\SOFTWARE\\QMZ\\Pivalo' KeyPassPhrase";
    ASSERT_EQ(0, std::system(command.c_str()));
    std::string shown;
    ASSERT_EQ(0, machine.Winctl("reg get 'HKLM\\SOFTWARE\\QMZ\\Pivalo' KeyPassPhrase", &shown));
    EXPECT_EQ(0u, shown.rfind("binary ", 0)) << shown;

    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QMZ\\Pivalo", 0, KEY_READ, &key));
    DWORD type = 0, size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"KeyPassPhrase", nullptr, &type, nullptr, &size));
    Bytes blob(size);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"KeyPassPhrase", nullptr, &type, blob.data(), &size));
    RegCloseKey(key);
    EXPECT_EQ(REG_BINARY, type);
    std::string back;
    ASSERT_TRUE(Unprotect(blob, &back));
    EXPECT_EQ(c.expected, back);
  }
  std::string output;
  EXPECT_NE(0, machine.Winctl("dpapi protect-reg 'HKLM\\SOFTWARE\\QMZ\\Pivalo' Empty < /dev/null", &output));
  EXPECT_NE(0, machine.Winctl("dpapi protect-reg 'NOHIVE\\X' Name < /dev/null", &output));
}

}  // namespace
