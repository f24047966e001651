// A folder of its own under the temporary folder for a test, removed at the end. Header only, so that the
// unit tests and the OSD tests share it.
#pragma once

#include <cstdlib>
#include <string>

#include <juce_core/juce_core.h>

namespace osdtest {

class ScopedFolder {
 public:
  // mkdtemp picks the name and makes the folder in one step, so runs of the tests side by side never share
  // (and never delete) each other's folder. An invalid file when it fails.
  ScopedFolder() {
    std::string pattern = juce::File::getSpecialLocation(juce::File::tempDirectory)
                              .getChildFile("pivalo_test-XXXXXX")
                              .getFullPathName()
                              .toStdString();
    if (::mkdtemp(pattern.data()) != nullptr) m_folder = juce::File(pattern);
  }
  ~ScopedFolder() {
    if (m_folder != juce::File()) m_folder.deleteRecursively();
  }
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;

  const juce::File& File() const { return m_folder; }

 private:
  juce::File m_folder;
};

}  // namespace osdtest
