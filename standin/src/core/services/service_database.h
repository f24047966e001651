// The services database: one registry key per service under HKLM\SYSTEM\CurrentControlSet\Services, with
// the values Windows keeps there (ImagePath, Type, Start, ErrorControl, DisplayName, ObjectName, and
// DeleteFlag once a running service has been marked for deletion).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winstandin::services {

struct Config {
  std::wstring imagePath;  // the command line: the program's path, quoted when it holds blanks, then arguments
  uint32_t type = 0;
  uint32_t start = 0;
  uint32_t errorControl = 0;
  std::wstring displayName;
  std::wstring objectName;  // the account, "LocalSystem"
};

// A name Windows would take for a service: 1 to 256 characters, no slash or backslash.
bool IsValidName(const std::wstring& name);

std::wstring KeyPath(const std::wstring& name);
bool Exists(const std::wstring& name);
// Every service of the database (names in lower case), in alphabetical order.
std::vector<std::wstring> Names();
std::optional<Config> Load(const std::wstring& name);
bool Save(const std::wstring& name, const Config& config);
bool IsMarkedForDelete(const std::wstring& name);
bool MarkForDelete(const std::wstring& name);
bool Remove(const std::wstring& name);

// The program and its arguments of an image path: a quoted path, or the text up to the first blank.
std::vector<std::string> SplitImagePath(const std::wstring& imagePath);

}  // namespace winstandin::services
