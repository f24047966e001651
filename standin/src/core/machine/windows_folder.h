// The machine's Windows folder ("Windows" in the machine directory), which holds the session shell.
// The build puts the stand-in's explorer.exe into the folder "Windows" beside the installation folder
// (the folder of the stand-in library); the machine's folder is made on first use with a copy of it.
// A machine whose folder exists keeps what is in it: a test may remove the shell from it.
#pragma once

#include <filesystem>

namespace winstandin::windows_folder {

std::filesystem::path Folder();
std::filesystem::path ExplorerPath();

}  // namespace winstandin::windows_folder
