// New files put in place of earlier ones all together, or not at all.
#pragma once

#include <string>
#include <vector>

namespace qmz {

class FileReplacement {
 public:
  FileReplacement() = default;
  // Removes the new files that were not put in place.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Writes the content beside the target, as a new file (an earlier one of its name is deleted first, so
  // that the new one gets the access it is made with): readable by LocalSystem and Administrators only
  // when `restricted`, else with the access the folder gives. False, with one log line, when it cannot.
  bool Write(const std::wstring& target, const std::string& content, bool restricted);
  // Puts every written file in place of its target; when one cannot be, puts the earlier ones back and
  // returns false, with one log line.
  bool Commit();

 private:
  struct Entry {
    std::wstring target;
    bool movedEarlier = false;
    bool placed = false;
  };
  void Undo();

  std::vector<Entry> m_entries;
};

// Deletes the file; a file that does not exist is no failure. False, with one log line, when it cannot.
bool DeleteInstalledFile(const std::wstring& path);

}  // namespace qmz
