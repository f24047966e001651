// The machine's secure folders, where Windows' default policy lets a program that asks for UI access start:
// "C:\Program Files" and "C:\Program Files (x86)" with their subfolders, and "C:\Windows\system32". The
// machine directory is the stand-in's C:\ ("Program Files" in it, "Windows" its Windows folder).
#pragma once

#include <filesystem>

namespace winstandin::secure_folders {

// Whether the file lies inside a secure folder, once links and ".." are resolved; names match exactly.
bool Holds(const std::filesystem::path& file);

}  // namespace winstandin::secure_folders
