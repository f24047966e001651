// The machine's registry on disk: a key is a folder, a value a file holding its type and its bytes.
// Names compare without regard to case, as Windows compares them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace winstandin::registry {

enum class Hive { LocalMachine, CurrentUser, Users, ClassesRoot };

struct Value {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

std::optional<Hive> HiveFromName(const std::wstring& name);  // "HKLM", "HKEY_LOCAL_MACHINE", ...
std::wstring HiveName(Hive hive);

// The folder of a key ("SOFTWARE\\QMZ\\Pivalo"); the key need not exist.
std::filesystem::path KeyFolder(Hive hive, const std::wstring& keyPath);

bool KeyExists(Hive hive, const std::wstring& keyPath);
// The names of a key's subkeys, in lower case (names compare without regard to case).
std::vector<std::wstring> SubkeyNames(Hive hive, const std::wstring& keyPath);
bool CreateKey(Hive hive, const std::wstring& keyPath);
bool DeleteKey(Hive hive, const std::wstring& keyPath);  // with its values and subkeys

std::optional<Value> GetValue(Hive hive, const std::wstring& keyPath, const std::wstring& name);
bool SetValue(Hive hive, const std::wstring& keyPath, const std::wstring& name, const Value& value);
bool DeleteValue(Hive hive, const std::wstring& keyPath, const std::wstring& name);

// Value bytes of a REG_SZ as this platform's wide characters, terminator included.
std::vector<uint8_t> StringBytes(const std::wstring& text);
std::wstring StringFromBytes(const std::vector<uint8_t>& bytes);

}  // namespace winstandin::registry
