#include "core/sessions/session_environment.h"

#include <cstdlib>
#include <system_error>

#include "core/machine/machine.h"
#include "core/sessions/sessions.h"

namespace winstandin::session_environment {

namespace {

// The variables that a session takes over from the machine (here: from the caller).
constexpr const char* kMachineVariables[] = {"WINSTANDIN_ROOT", "PATH", "LANG", "LC_ALL", "XAUTHORITY",
                                             "LD_LIBRARY_PATH"};

}  // namespace

std::filesystem::path ProfileFolder(const std::string& user) {
  const std::filesystem::path folder = machine::Root() / "Users" / (user.empty() ? "Default" : user);
  std::error_code ec;
  std::filesystem::create_directories(folder / "AppData" / "Local" / "Temp", ec);
  return folder;
}

std::vector<std::string> ForToken(const accounts::Token& token) {
  std::vector<std::string> environment;
  for (const char* name : kMachineVariables) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  if (std::getenv("WINSTANDIN_ROOT") == nullptr) environment.push_back("WINSTANDIN_ROOT=" + machine::Root().string());
  const std::filesystem::path profile = ProfileFolder(token.user);
  environment.push_back("HOME=" + profile.string());
  environment.push_back("TMPDIR=" + (profile / "AppData" / "Local" / "Temp").string());
  environment.push_back("USER=" + token.user);
  environment.push_back("USERNAME=" + token.user);
  auto table = sessions::Load();
  if (const auto* session = table.Find(token.session); session != nullptr && !session->display.empty()) {
    environment.push_back("DISPLAY=" + session->display);
  }
  for (auto& entry : accounts::EnvironmentOf(token)) environment.push_back(std::move(entry));
  return environment;
}

}  // namespace winstandin::session_environment
