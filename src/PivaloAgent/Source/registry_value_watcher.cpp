#include "PivaloAgent/Source/registry_value_watcher.h"

#include "Common/scope_guards.h"

namespace qmz {

namespace {

constexpr DWORD kRoundMs = 2000;

}  // namespace

RegistryValueWatcher::RegistryValueWatcher(HKEY rootKey, std::string subKey, Listener& listener)
    : m_rootKey(rootKey), m_subKey(std::move(subKey)), m_listener(listener) {}

int RegistryValueWatcher::Watch() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(m_rootKey, m_subKey.c_str(), 0, KEY_NOTIFY, &key) != ERROR_SUCCESS) return 0;
  CleanupGuard closeKey([key] { RegCloseKey(key); });

  // Manual reset, not signalled; without it no round could end other than by its time-out.
  HANDLE changed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (changed == nullptr) return 0;
  HandleGuard closeEvent(changed);

  for (;;) {
    ResetEvent(changed);
    RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE);
    const bool signalled = WaitForSingleObject(changed, kRoundMs) == WAIT_OBJECT_0;
    if (!m_listener.OnRegistryValueChanged(signalled)) break;
  }
  return 0;
}

}  // namespace qmz
