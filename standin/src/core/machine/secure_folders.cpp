#include "core/machine/secure_folders.h"

#include <iterator>
#include <system_error>

#include "core/machine/machine.h"
#include "core/machine/windows_folder.h"

namespace winstandin::secure_folders {

namespace fs = std::filesystem;

namespace {

// Whether the file lies in the folder, or (with `subfolders`) in any folder below it.
bool Inside(const fs::path& file, const fs::path& folder, bool subfolders) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto part = file.begin();
  for (auto step = resolved.begin(); step != resolved.end(); ++step, ++part) {
    if (part == file.end() || *part != *step) return false;
  }
  return part != file.end() && (subfolders || std::next(part) == file.end());
}

}  // namespace

bool Holds(const fs::path& file) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec) return false;
  const fs::path root = machine::Root();
  return Inside(resolved, root / "Program Files", true) || Inside(resolved, root / "Program Files (x86)", true) ||
         Inside(resolved, windows_folder::Folder() / "system32", false);
}

}  // namespace winstandin::secure_folders
