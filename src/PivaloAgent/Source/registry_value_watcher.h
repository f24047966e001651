// Watches one registry key for value changes and reports each round to a listener.
#pragma once

#include <string>

#include "Platform/windows_api.h"

namespace qmz {

class RegistryValueWatcher {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // changed: a value of the key was set or deleted within the round (else the round timed out).
    // Returns whether to go on watching.
    virtual bool OnRegistryValueChanged(bool changed) = 0;
  };

  // rootKey is a predefined key such as HKEY_CURRENT_USER; the listener must outlive Watch.
  RegistryValueWatcher(HKEY rootKey, std::string subKey, Listener& listener);

  // Blocks the calling thread in rounds of at most 2000 ms until the listener answers false; returns at
  // once when the key cannot be opened. Returns 0.
  int Watch();

 private:
  HKEY m_rootKey;
  std::string m_subKey;
  Listener& m_listener;
};

}  // namespace qmz
