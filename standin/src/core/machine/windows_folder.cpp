#include "core/machine/windows_folder.h"

#include <dlfcn.h>

#include <system_error>

#include "core/machine/machine.h"

namespace winstandin::windows_folder {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExplorer = "explorer.exe";

// The explorer.exe of the build: in "Windows" beside the folder of this library.
fs::path BuiltExplorer() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&BuiltExplorer), &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::path(info.dli_fname).parent_path().parent_path() / "Windows" / kExplorer;
}

}  // namespace

fs::path Folder() {
  const fs::path folder = machine::Root() / "Windows";
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return folder;
  machine::Lock lock("windows");
  if (fs::is_directory(folder, ec)) return folder;
  const fs::path staging = machine::Root() / "Windows.new";
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  fs::copy_file(BuiltExplorer(), staging / kExplorer, fs::copy_options::overwrite_existing, ec);
  fs::rename(staging, folder, ec);
  return folder;
}

fs::path ExplorerPath() { return Folder() / kExplorer; }

}  // namespace winstandin::windows_folder
