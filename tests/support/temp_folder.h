// A folder of its own under the temporary folder for a test, removed at the end.
#pragma once

#include <filesystem>
#include <string>

#include <juce_core/juce_core.h>

namespace qmz::testing {

class TempFolder {
 public:
  // mkdtemp picks the name ("<prefix>-XXXXXX") and makes the folder in one step, so runs of the tests side by
  // side never share (and never delete) each other's folder. An empty path when it fails.
  explicit TempFolder(const std::string& prefix = "pivalo_test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return m_path; }
  juce::File File() const;  // an invalid file when the folder could not be made

 private:
  std::filesystem::path m_path;
};

}  // namespace qmz::testing
