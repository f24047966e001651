#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Platform/windows_api.h"
#include "testing/scoped_machine.h"

namespace {

// A key "SOFTWARE\Notify\<name>" with the value "Old" and the subkey "Child", and a manual-reset event.
class RegistryNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, m_event);
  }
  void TearDown() override { CloseHandle(m_event); }

  static std::wstring KeyPath(const std::wstring& name) { return L"SOFTWARE\\Notify\\" + name; }

  HKEY MakeKey(const std::wstring& name) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    SetDword(key, L"Old", 1);
    HKEY child = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(key, L"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));
    RegCloseKey(child);
    return key;
  }

  static void SetDword(HKEY key, const wchar_t* name, DWORD value) {
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
  }

  static DWORD GetDword(HKEY key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    return value;
  }

  bool Signalled(DWORD timeoutMs) { return WaitForSingleObject(m_event, timeoutMs) == WAIT_OBJECT_0; }

  winstandin::testing::ScopedMachine m_machine;
  HANDLE m_event = nullptr;
};

TEST_F(RegistryNotifyTest, ChangesOfTheRequestedKindsSignalTheEvent) {
  using Action = std::function<void(HKEY, const std::wstring&)>;
  const Action setValue = [](HKEY key, const std::wstring&) { SetDword(key, L"New", 42); };
  const Action deleteValue = [](HKEY key, const std::wstring&) {
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(key, L"Old"));
  };
  const Action winctlSetValue = [this](HKEY, const std::wstring& name) {
    std::string path(name.begin(), name.end());
    EXPECT_EQ(0, m_machine.Winctl("reg set 'HKCU\\SOFTWARE\\Notify\\" + path + "' New dword 42"));
  };
  const Action createSubkey = [](HKEY key, const std::wstring&) {
    HKEY sub = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(key, L"Fresh", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    RegCloseKey(sub);
  };
  const Action deleteSubkey = [](HKEY key, const std::wstring&) {
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(key, L"Child", 0, 0));
  };
  const Action setValueInSubkey = [](HKEY key, const std::wstring&) {
    HKEY child = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(key, L"Child", 0, KEY_ALL_ACCESS, &child));
    SetDword(child, L"Deep", 7);
    RegCloseKey(child);
  };
  const Action setValueElsewhere = [this](HKEY, const std::wstring&) {
    HKEY other = MakeKey(L"Elsewhere");
    SetDword(other, L"New", 42);
    RegCloseKey(other);
  };

  struct Case {
    const wchar_t* name;
    DWORD filter;
    Action action;
    bool signalled;
  } cases[] = {
      {L"SetValue", REG_NOTIFY_CHANGE_LAST_SET, setValue, true},
      {L"DeleteValue", REG_NOTIFY_CHANGE_LAST_SET, deleteValue, true},
      {L"WinctlSetValue", REG_NOTIFY_CHANGE_LAST_SET, winctlSetValue, true},
      {L"SubkeyForValues", REG_NOTIFY_CHANGE_LAST_SET, createSubkey, false},
      {L"SubkeyValueNoSubtree", REG_NOTIFY_CHANGE_LAST_SET, setValueInSubkey, false},
      {L"OtherKey", REG_NOTIFY_CHANGE_LAST_SET, setValueElsewhere, false},
      {L"CreateSubkey", REG_NOTIFY_CHANGE_NAME, createSubkey, true},
      {L"DeleteSubkey", REG_NOTIFY_CHANGE_NAME, deleteSubkey, true},
      {L"ValueForNames", REG_NOTIFY_CHANGE_NAME, setValue, false},
      {L"BothKinds", REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, setValue, true},
  };
  for (const auto& c : cases) {
    const std::string what(c.name, c.name + wcslen(c.name));
    HKEY key = MakeKey(c.name);
    ASSERT_TRUE(ResetEvent(m_event));
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(key, FALSE, c.filter, m_event, TRUE)) << what;
    EXPECT_FALSE(Signalled(0)) << what << ": signalled before any change";
    c.action(key, c.name);
    EXPECT_EQ(c.signalled, Signalled(c.signalled ? 5000 : 300)) << what;
    RegCloseKey(key);
  }
}

TEST_F(RegistryNotifyTest, SignalComesAfterTheNewValueIsReadable) {
  HKEY key = MakeKey(L"Readable");
  for (DWORD round = 1; round <= 20; ++round) {
    ASSERT_TRUE(ResetEvent(m_event));
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE));
    SetDword(key, L"Counter", round);
    ASSERT_TRUE(Signalled(5000)) << round;
    EXPECT_EQ(round, GetDword(key, L"Counter"));
  }
  RegCloseKey(key);
}

TEST_F(RegistryNotifyTest, OneRequestReportsOneChange) {
  HKEY key = MakeKey(L"OneShot");
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE));
  SetDword(key, L"A", 1);
  ASSERT_TRUE(Signalled(5000));
  ASSERT_TRUE(ResetEvent(m_event));
  SetDword(key, L"A", 2);
  EXPECT_FALSE(Signalled(300)) << "the request was used up by the first change";

  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE));
  SetDword(key, L"A", 3);
  EXPECT_TRUE(Signalled(5000));
  RegCloseKey(key);
}

TEST_F(RegistryNotifyTest, ClosedKeyEndsItsRequestWithoutSignal) {
  HKEY writer = MakeKey(L"Closed");
  HKEY watched = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(L"Closed").c_str(), 0, KEY_NOTIFY, &watched));
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE));
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(watched));
  SetDword(writer, L"A", 1);
  EXPECT_FALSE(Signalled(300));
  RegCloseKey(writer);
}

TEST_F(RegistryNotifyTest, EventClosedBeforeTheChangeIsLeftAlone) {
  HKEY key = MakeKey(L"EventGone");
  HANDLE early = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, early, TRUE));
  ASSERT_TRUE(CloseHandle(early));
  SetDword(key, L"A", 1);
  // Requests after it are served as usual.
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE));
  SetDword(key, L"A", 2);
  EXPECT_TRUE(Signalled(5000));
  RegCloseKey(key);
}

TEST_F(RegistryNotifyTest, BadRequestsFail) {
  HKEY key = MakeKey(L"Bad");
  HKEY deleted = MakeKey(L"Deleted");
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(HKEY_CURRENT_USER, KeyPath(L"Deleted").c_str(), 0, 0));
  struct Case {
    const char* what;
    HKEY key;
    BOOL subtree;
    DWORD filter;
    HANDLE event;
    BOOL asynchronous;
    LSTATUS status;
  } cases[] = {
      {"not a key", reinterpret_cast<HKEY>(m_event), FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE,
       ERROR_INVALID_HANDLE},
      {"no filter", key, FALSE, 0, m_event, TRUE, ERROR_INVALID_PARAMETER},
      {"no event", key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE, ERROR_INVALID_PARAMETER},
      {"not an event handle", key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, reinterpret_cast<HANDLE>(0x7777), TRUE,
       ERROR_INVALID_HANDLE},
      {"blocking call", key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, FALSE, ERROR_NOT_SUPPORTED},
      {"subtree", key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE, ERROR_NOT_SUPPORTED},
      {"deleted key", deleted, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE, ERROR_KEY_DELETED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, RegNotifyChangeKeyValue(c.key, c.subtree, c.filter, c.event, c.asynchronous)) << c.what;
  }
  RegCloseKey(deleted);
  RegCloseKey(key);
}

TEST_F(RegistryNotifyTest, NarrowKeyNamesAreUtf8) {
  HKEY created = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Gr\u00fc\u00dfe", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &created, nullptr));
  SetDword(created, L"Mark", 9);
  RegCloseKey(created);
  struct Case {
    const char* subKey;
    LSTATUS status;
  } cases[] = {
      {"SOFTWARE\\Gr\xc3\xbc\xc3\x9f" "e", ERROR_SUCCESS},
      {"software\\Gr\xc3\xbc\xc3\x9f" "e", ERROR_SUCCESS},
      {"SOFTWARE\\Grusse", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    HKEY key = nullptr;
    EXPECT_EQ(c.status, RegOpenKeyExA(HKEY_CURRENT_USER, c.subKey, 0, KEY_READ, &key)) << c.subKey;
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(9u, GetDword(key, L"Mark")) << c.subKey;
      RegCloseKey(key);
    } else {
      EXPECT_EQ(nullptr, key);
    }
  }
}

}  // namespace
