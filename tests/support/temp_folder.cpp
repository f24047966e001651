#include "support/temp_folder.h"

#include <cstdlib>
#include <system_error>

namespace qmz::testing {

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (char* made = ::mkdtemp(pattern.data())) m_path = made;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

juce::File TempFolder::File() const { return m_path.empty() ? juce::File() : juce::File(m_path.string()); }

}  // namespace qmz::testing
