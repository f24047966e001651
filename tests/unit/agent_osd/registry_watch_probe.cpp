// Watches HKEY_CURRENT_USER\SOFTWARE\Watched until its first change, prints "changed" and ends the
// process at once, while the key may still be changing: the end of a process that uses the watcher.
#include <cstdio>

#include "PivaloAgent/Source/registry_value_watcher.h"

namespace {

class FirstChange : public qmz::RegistryValueWatcher::Listener {
 public:
  bool OnRegistryValueChanged(bool changed) override {
    if (changed) std::puts("changed");
    return !changed;
  }
};

}  // namespace

int main() {
  FirstChange listener;
  qmz::RegistryValueWatcher watcher(HKEY_CURRENT_USER, "SOFTWARE\\Watched", listener);
  return watcher.Watch();
}
