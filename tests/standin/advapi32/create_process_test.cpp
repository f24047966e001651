// Programs started as a token's user: CreateEnvironmentBlock, CreateProcessAsUserW, ShellExecuteExW, and
// the session shell explorer.exe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <map>

#include "Platform/process_api.h"
#include "Platform/session_api.h"
#include "core/base/text.h"
#include "core/sessions/sessions.h"
#include "support/process_test_support.h"
#include "testing/scoped_machine.h"

namespace {

namespace fs = std::filesystem;
using processtest::AsLocalSystem;
using processtest::Lines;
using processtest::Program;
using processtest::UserToken;
using processtest::WaitForFile;

struct Report {
  std::vector<std::string> arguments;
  std::string folder;
  std::map<std::string, std::string> environment;
};

Report ReadReport(const fs::path& file) {
  Report report;
  for (const auto& line : Lines(WaitForFile(file))) {
    if (line.rfind("arg=", 0) == 0) {
      report.arguments.push_back(line.substr(4));
    } else if (line.rfind("pwd=", 0) == 0) {
      report.folder = line.substr(4);
    } else if (const size_t equals = line.find('='); equals != std::string::npos) {
      report.environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return report;
}

std::map<std::string, std::string> BlockVariables(const void* block) {
  std::map<std::string, std::string> variables;
  for (auto* entry = static_cast<const wchar_t*>(block); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::string text = winstandin::text::ToUtf8(entry);
    variables[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
  }
  return variables;
}

class CreateProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, m_machine.Winctl("session logon 2 --user alice --display :42"));
    m_shell = std::make_unique<Program>("/bin/sleep", std::vector<std::string>{"30"}, UserToken("alice", 2));
    // A program at a path with blanks that reports its arguments, folder and environment into the file of
    // its first argument (or beside itself when it has none).
    m_reporter = m_machine.Root() / "Program Files" / "My Reporter.exe";
    fs::create_directories(m_reporter.parent_path());
    std::ofstream(m_reporter) << "#!/bin/sh\nout=\"${1:-$0.out}\"; [ $# -gt 0 ] && shift\n"
                                 "{ for a in \"$@\"; do echo \"arg=$a\"; done; echo \"pwd=$(pwd)\"; env; } > \"$out.part\"\n"
                                 "mv \"$out.part\" \"$out\"\n";
    fs::permissions(m_reporter, fs::perms::owner_all);
  }
  void TearDown() override { m_machine.Winctl("session logoff 2"); }

  // The shell's token as the agent launcher borrows it.
  HANDLE ShellToken(DWORD access = 0x18B) {
    HANDLE process = OpenProcess(MAXIMUM_ALLOWED, FALSE, m_shell->Pid());
    HANDLE token = nullptr;
    HANDLE primary = nullptr;
    EXPECT_TRUE(OpenProcessToken(process, access, &token));
    EXPECT_TRUE(DuplicateTokenEx(token, 0, nullptr, SecurityImpersonation, TokenPrimary, &primary));
    CloseHandle(token);
    CloseHandle(process);
    return primary;
  }

  // CreateProcessAsUserW as the agent launcher calls it; the error code, the information in *info.
  DWORD Create(HANDLE token, const std::wstring& commandLine, void* environment, const wchar_t* folder,
               PROCESS_INFORMATION* info, DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
               const wchar_t* desktop = nullptr) {
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
    std::wstring desktopName = desktop != nullptr ? desktop : L"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.lpDesktop = desktop != nullptr ? desktopName.data() : nullptr;
    SetLastError(ERROR_SUCCESS);
    const BOOL created = CreateProcessAsUserW(token, nullptr, buffer.data(), nullptr, nullptr, FALSE, flags,
                                              environment, folder, &startup, info);
    return created ? ERROR_SUCCESS : GetLastError();
  }

  std::wstring Quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

  winstandin::testing::ScopedMachine m_machine;
  std::unique_ptr<Program> m_shell;
  fs::path m_reporter;
};

TEST_F(CreateProcessTest, EnvironmentBlockIsThatOfTheUserInTheSession) {
  ::setenv("CALLER_ONLY", "1", 1);
  HANDLE token = ShellToken();
  for (BOOL inherit : {FALSE, TRUE}) {
    SCOPED_TRACE(inherit);
    void* block = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, inherit));
    auto variables = BlockVariables(block);
    DestroyEnvironmentBlock(block);
    EXPECT_EQ(":42", variables["DISPLAY"]);
    EXPECT_EQ("alice", variables["USER"]);
    EXPECT_EQ("alice", variables["WINSTANDIN_USER"]);
    EXPECT_EQ("2", variables["WINSTANDIN_SESSION"]);
    EXPECT_EQ("S-1-16-8192", variables["WINSTANDIN_INTEGRITY"]);
    EXPECT_EQ((m_machine.Root() / "Users" / "alice").string(), variables["HOME"]);
    EXPECT_EQ(m_machine.Root().string(), variables["WINSTANDIN_ROOT"]);
    EXPECT_EQ(inherit ? 1u : 0u, variables.count("CALLER_ONLY"));
  }
  ::unsetenv("CALLER_ONLY");
  void* block = nullptr;
  EXPECT_FALSE(CreateEnvironmentBlock(&block, reinterpret_cast<HANDLE>(0x7777), FALSE));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  CloseHandle(token);
}

TEST_F(CreateProcessTest, ProgramRunsAsTheTokensUserInItsSessionWithTheGivenEnvironmentAndFolder) {
  AsLocalSystem system;
  HANDLE token = ShellToken();
  void* block = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE));
  const fs::path out = m_machine.Root() / "created";
  PROCESS_INFORMATION info{};
  ASSERT_EQ(ERROR_SUCCESS, Create(token, Quoted(m_reporter) + L" " + Quoted(out) + L" \"a b\" c\\\"d",
                                  block, m_machine.Root().wstring().c_str(), &info));
  DestroyEnvironmentBlock(block);
  const Report report = ReadReport(out);
  EXPECT_EQ((std::vector<std::string>{"a b", "c\"d"}), report.arguments);
  EXPECT_EQ(m_machine.Root().string(), report.folder);
  EXPECT_EQ(":42", report.environment.at("DISPLAY"));
  EXPECT_EQ("alice", report.environment.at("WINSTANDIN_USER"));
  EXPECT_EQ("2", report.environment.at("WINSTANDIN_SESSION"));
  EXPECT_EQ("S-1-16-8192", report.environment.at("WINSTANDIN_INTEGRITY"));
  EXPECT_EQ("0", report.environment.at("WINSTANDIN_ELEVATED"));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 10000));
  EXPECT_NE(INVALID_HANDLE_VALUE, info.hThread);
  EXPECT_TRUE(CloseHandle(info.hThread));
  EXPECT_TRUE(CloseHandle(info.hProcess));

  // An unquoted path with blanks is found at the blank that names a program; a narrow block that names
  // another account does not change the token the process runs with.
  const char narrow[] = "WINSTANDIN_USER=SYSTEM\0WINSTANDIN_SESSION=0\0\0";
  const fs::path second = m_machine.Root() / "unquoted";
  ASSERT_EQ(ERROR_SUCCESS, Create(token, m_reporter.wstring() + L" " + second.wstring(),
                                  const_cast<char*>(narrow), nullptr, &info, 0));
  const Report unquoted = ReadReport(second);
  EXPECT_EQ("alice", unquoted.environment.at("WINSTANDIN_USER"));
  EXPECT_EQ("2", unquoted.environment.at("WINSTANDIN_SESSION"));
  EXPECT_EQ(0u, unquoted.environment.count("DISPLAY"));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  CloseHandle(token);
}

TEST_F(CreateProcessTest, RefusedStartsStartNothing) {
  HANDLE token = ShellToken();
  HANDLE queryOnly = ShellToken(TOKEN_QUERY | TOKEN_DUPLICATE);
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(token, 0, nullptr, SecurityImpersonation, TokenImpersonation, &impersonation));
  const fs::path out = m_machine.Root() / "never";
  const std::wstring commandLine = Quoted(m_reporter) + L" " + Quoted(out);
  struct Case {
    const char* name;
    bool asSystem;
    HANDLE token;
    std::wstring commandLine;
    const wchar_t* folder;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"another user's token, not LocalSystem", false, token, commandLine, nullptr, 0, ERROR_PRIVILEGE_NOT_HELD},
      {"missing program", true, token, L"\"/no/such/program.exe\"", nullptr, 0, ERROR_FILE_NOT_FOUND},
      {"empty command line", true, token, L"", nullptr, 0, ERROR_INVALID_PARAMETER},
      {"missing working folder", true, token, commandLine, L"/no/such/folder", 0, ERROR_DIRECTORY},
      {"impersonation token", true, impersonation, commandLine, nullptr, 0, ERROR_BAD_TOKEN_TYPE},
      {"token without assign access", true, queryOnly, commandLine, nullptr, 0, ERROR_ACCESS_DENIED},
      {"unsupported creation flag", true, token, commandLine, nullptr, 0x00000004, ERROR_NOT_SUPPORTED},
      {"no token", true, nullptr, commandLine, nullptr, 0, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AsLocalSystem> system = c.asSystem ? std::make_unique<AsLocalSystem>() : nullptr;
    PROCESS_INFORMATION info{};
    EXPECT_EQ(c.error, Create(c.token, c.commandLine, nullptr, c.folder, &info, c.flags));
    EXPECT_EQ(nullptr, info.hProcess);
  }
  EXPECT_FALSE(fs::exists(out));
  for (HANDLE handle : {token, queryOnly, impersonation}) CloseHandle(handle);
}

// A token may name a session that has ended, one that never existed, or one that no user has signed in to
// (the console's sign-in screen): nothing starts there. The services' session 0 has no user and takes a start.
TEST_F(CreateProcessTest, AStartIntoASessionWithoutItsUserFails) {
  AsLocalSystem system;
  const auto TokenOf = [&](DWORD session) {
    HANDLE token = ShellToken();
    EXPECT_TRUE(SetTokenInformation(token, TokenSessionId, &session, sizeof(session)));
    return token;
  };
  ASSERT_EQ("", winstandin::sessions::Load().Find(1)->user);  // the console shows the sign-in screen
  HANDLE missing = TokenOf(9);
  HANDLE signIn = TokenOf(1);
  HANDLE services = TokenOf(0);
  HANDLE loggedOff = ShellToken();
  const fs::path out = m_machine.Root() / "never";
  const std::wstring commandLine = Quoted(m_reporter) + L" " + Quoted(out);
  for (HANDLE token : {missing, signIn}) {
    PROCESS_INFORMATION info{};
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), Create(token, commandLine, nullptr, nullptr, &info));
    EXPECT_EQ(nullptr, info.hProcess);
  }
  ASSERT_EQ(0, m_machine.Winctl("session logoff 2"));  // the session's user leaves it during a launch
  PROCESS_INFORMATION info{};
  EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), Create(loggedOff, commandLine, nullptr, nullptr, &info));
  EXPECT_EQ(nullptr, info.hProcess);
  EXPECT_FALSE(fs::exists(out));

  const fs::path started = m_machine.Root() / "session0";
  ASSERT_EQ(ERROR_SUCCESS, Create(services, Quoted(m_reporter) + L" " + Quoted(started), nullptr, nullptr, &info));
  EXPECT_EQ("0", ReadReport(started).environment.at("WINSTANDIN_SESSION"));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  for (HANDLE token : {missing, signIn, loggedOff, services}) CloseHandle(token);
}

// A service's process is on its own window station: what it starts there has no display unless the start
// names the interactive desktop. A caller on the interactive window station passes its desktop on.
TEST_F(CreateProcessTest, AServiceStartsOnTheUsersDisplayOnlyWhenItNamesTheInteractiveDesktop) {
  AsLocalSystem system;
  HANDLE token = ShellToken();
  void* block = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE));
  const struct {
    const char* name;
    bool service;
    const wchar_t* desktop;
    const char* display;  // nullptr: none
  } cases[] = {
      {"service, no desktop named", true, nullptr, nullptr},
      {"service, another desktop", true, L"winsta0\\winlogon", nullptr},
      {"service, the interactive desktop", true, L"WinSta0\\Default", ":42"},
      {"interactive caller, no desktop named", false, nullptr, ":42"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.service) ::setenv("WINSTANDIN_SERVICE", "testsvc", 1);
    const fs::path out = m_machine.Root() / ("desktop-" + std::to_string(++number));
    PROCESS_INFORMATION info{};
    const DWORD error = Create(token, Quoted(m_reporter) + L" " + Quoted(out), block, nullptr, &info,
                               CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, c.desktop);
    ::unsetenv("WINSTANDIN_SERVICE");
    ASSERT_EQ(ERROR_SUCCESS, error);
    const Report report = ReadReport(out);
    EXPECT_EQ(c.display != nullptr ? 1u : 0u, report.environment.count("DISPLAY"));
    if (c.display != nullptr) EXPECT_EQ(c.display, report.environment.at("DISPLAY"));
    EXPECT_EQ("alice", report.environment.at("WINSTANDIN_USER"));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  DestroyEnvironmentBlock(block);
  CloseHandle(token);
}

// A program whose manifest asks for UI access is refused by CreateProcessAsUserW; the shell opens it.
TEST_F(CreateProcessTest, AProgramAskingForUIAccessStartsOnlyThroughTheShell) {
  const auto writeManifest = [this](const char* uiAccess) {
    std::ofstream(m_reporter.string() + ".manifest")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
           "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>\n"
           "    <requestedExecutionLevel level=\"asInvoker\" uiAccess=\""
        << uiAccess << "\"/>\n  </requestedPrivileges></security></trustInfo>\n</assembly>\n";
  };
  AsLocalSystem system;
  HANDLE token = ShellToken();
  const fs::path direct = m_machine.Root() / "direct";
  PROCESS_INFORMATION info{};
  writeManifest("true");
  EXPECT_EQ(static_cast<DWORD>(ERROR_ELEVATION_REQUIRED),
            Create(token, Quoted(m_reporter) + L" " + Quoted(direct), nullptr, nullptr, &info));
  EXPECT_EQ(nullptr, info.hProcess);

  // The session's shell opens it.
  wchar_t windows[MAX_PATH] = {};
  GetSystemWindowsDirectoryW(windows, MAX_PATH);
  const fs::path explorer = fs::path(windows) / "explorer.exe";
  ASSERT_EQ(ERROR_SUCCESS, Create(token, Quoted(explorer) + L" " + Quoted(m_reporter), nullptr, windows, &info));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 10000));
  EXPECT_EQ("2", ReadReport(m_reporter.string() + ".out").environment.at("WINSTANDIN_SESSION"));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);

  // Without the request the program starts directly.
  writeManifest("false");
  ASSERT_EQ(ERROR_SUCCESS, Create(token, Quoted(m_reporter) + L" " + Quoted(direct), nullptr, nullptr, &info));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 10000));
  EXPECT_TRUE(fs::exists(direct));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  CloseHandle(token);
}

TEST_F(CreateProcessTest, ShellExecuteOpensAProgramWithTheCallersTokenInItsFolder) {
  ASSERT_EQ(0, m_machine.Winctl("session logon 1"));
  const fs::path out = m_machine.Root() / "opened";
  const std::wstring file = m_reporter.wstring();
  const std::wstring parameters = Quoted(out) + L" --close \"x y\"";
  const std::wstring folder = m_reporter.parent_path().wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE | SEE_MASK_WAITFORINPUTIDLE | SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(ShellExecuteExW(&info));
  EXPECT_GT(reinterpret_cast<INT_PTR>(info.hInstApp), 32);
  const Report report = ReadReport(out);
  EXPECT_EQ((std::vector<std::string>{"--close", "x y"}), report.arguments);
  EXPECT_EQ(m_reporter.parent_path().string(), report.folder);
  // This test process was started from outside the stand-in: the console session's user, elevated.
  EXPECT_EQ("1", report.environment.at("WINSTANDIN_SESSION"));
  EXPECT_EQ("user1", report.environment.at("WINSTANDIN_USER"));
  EXPECT_EQ("S-1-16-12288", report.environment.at("WINSTANDIN_INTEGRITY"));
  ASSERT_NE(nullptr, info.hProcess);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 10000));
  CloseHandle(info.hProcess);

  struct Case {
    const char* name;
    const wchar_t* verb;
    std::wstring file;
    DWORD error;
    INT_PTR shellError;
  } cases[] = {
      {"missing file", L"open", (m_machine.Root() / "missing.exe").wstring(), ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
      {"a folder", L"open", m_machine.Root().wstring(), ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
      {"another verb", L"edit", file, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SHELLEXECUTEINFOW failing{};
    failing.cbSize = sizeof(failing);
    failing.lpVerb = c.verb;
    failing.lpFile = c.file.c_str();
    EXPECT_FALSE(ShellExecuteExW(&failing));
    EXPECT_EQ(c.error, GetLastError());
    EXPECT_EQ(c.shellError, reinterpret_cast<INT_PTR>(failing.hInstApp));
  }
}

// The shell opens a program that asks for UI access only from a secure folder of the machine (its
// C:\Program Files, C:\Program Files (x86), C:\Windows\system32); elsewhere the open fails with 8235.
TEST_F(CreateProcessTest, ShellExecuteOpensAProgramAskingForUIAccessOnlyFromASecureFolder) {
  ASSERT_EQ(0, m_machine.Winctl("session logon 1"));
  const fs::path root = m_machine.Root();
  wchar_t windows[MAX_PATH] = {};
  GetSystemWindowsDirectoryW(windows, MAX_PATH);
  const fs::path outside = root / "Users" / "user1" / "Pivalo" / "Reporter.exe";
  const struct {
    const char* name;
    fs::path program;
    bool opens;
    bool link = false;  // the program is a link to the copy outside
  } cases[] = {
      {"Program Files, a subfolder", root / "Program Files" / "QMZ" / "Pivalo" / "Reporter.exe", true},
      {"Program Files (x86)", root / "Program Files (x86)" / "Reporter.exe", true},
      {"system32", fs::path(windows) / "system32" / "Reporter.exe", true},
      {"a user's folder", outside, false},
      {"the Windows folder itself", fs::path(windows) / "Reporter.exe", false},
      {"a folder below system32", fs::path(windows) / "system32" / "Tools" / "Reporter.exe", false},
      {"a folder whose name starts alike", root / "Program Files Extra" / "Reporter.exe", false},
      {"another letter case", root / "program files" / "Reporter.exe", false},
      {"out of Program Files by ..", root / "Program Files" / ".." / "Elsewhere" / "Reporter.exe", false},
      {"a link in Program Files to a program outside", root / "Program Files" / "Link" / "Reporter.exe", false, true},
  };
  const auto install = [this](const fs::path& program) {
    fs::create_directories(program.parent_path());
    fs::copy_file(m_reporter, program, fs::copy_options::overwrite_existing);
    std::ofstream(program.string() + ".manifest")
        << "<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel level=\"asInvoker\" "
           "uiAccess=\"true\"/></requestedPrivileges></security></trustInfo></assembly>\n";
  };
  install(outside);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      fs::create_directories(c.program.parent_path());
      fs::create_symlink(outside, c.program);
      fs::copy_file(outside.string() + ".manifest", c.program.string() + ".manifest");
    } else {
      install(c.program);
    }
    const fs::path out = root / "opened";
    fs::remove(out);
    const std::wstring file = c.program.wstring();
    const std::wstring parameters = Quoted(out);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    const BOOL opened = ShellExecuteExW(&info);
    EXPECT_EQ(c.opens, opened != FALSE);
    if (opened) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 10000));
      CloseHandle(info.hProcess);
      EXPECT_TRUE(fs::exists(out));
    } else {
      EXPECT_EQ(static_cast<DWORD>(ERROR_DS_REFERRAL), GetLastError());
      EXPECT_EQ(static_cast<INT_PTR>(SE_ERR_ACCESSDENIED), reinterpret_cast<INT_PTR>(info.hInstApp));
      EXPECT_EQ(nullptr, info.hProcess);
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST_F(CreateProcessTest, ExplorerOpensTheProgramItIsGivenInItsOwnSessionAndEnds) {
  AsLocalSystem system;
  HANDLE token = ShellToken();
  void* block = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE));
  wchar_t windows[MAX_PATH] = {};
  GetSystemWindowsDirectoryW(windows, MAX_PATH);
  const fs::path explorer = fs::path(windows) / "explorer.exe";
  PROCESS_INFORMATION info{};
  ASSERT_EQ(ERROR_SUCCESS, Create(token, Quoted(explorer) + L" " + Quoted(m_reporter), block, windows, &info));
  DestroyEnvironmentBlock(block);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 10000));
  const Report report = ReadReport(m_reporter.string() + ".out");
  EXPECT_TRUE(report.arguments.empty());
  EXPECT_EQ(m_reporter.parent_path().string(), report.folder);
  EXPECT_EQ("alice", report.environment.at("WINSTANDIN_USER"));
  EXPECT_EQ("2", report.environment.at("WINSTANDIN_SESSION"));
  EXPECT_EQ(":42", report.environment.at("DISPLAY"));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  CloseHandle(token);
}

}  // namespace
