// explorer.exe of the stand-in machine: the session shell. Without arguments it idles as the shell of its
// session until it is ended (a log-off ends it). Given a program path it opens that program through the
// shell ("open"), in its own session and with its own token, and ends.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/base/text.h"
#include "winstandin/shellapi.h"
#include "winstandin/winbase.h"
#include "winstandin/winuser.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    for (;;) ::pause();
  }
  const std::wstring program = winstandin::text::FromUtf8(argv[1]);
  const std::wstring folder = winstandin::text::FromUtf8(std::filesystem::path(argv[1]).parent_path().string());
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.lpVerb = L"open";
  info.lpFile = program.c_str();
  info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExW(&info) ? 0 : 1;
}
