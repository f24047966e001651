// Both programs write their logs under a temporary folder whose name no one ANSI code page holds ("ü" is
// outside the Cyrillic code pages, "Ж" outside the Western ones): the log's UTF-8 path reaches the C
// runtime's narrow file functions, which read it in the process's code page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/scope_guards.h"
#include "program_test_support.h"

namespace {

using qmz::testing::InstallFolder;
using qmz::testing::ReadFrom;
using qmz::testing::TestsFolder;

// While it lives, the process's TMP and TEMP (which GetTempPathW reads first) name the folder; the child
// processes started meanwhile inherit them.
class ScopedTempFolder {
 public:
  explicit ScopedTempFolder(const juce::File& folder) {
    for (const wchar_t* name : {L"TMP", L"TEMP"}) {
      wchar_t value[MAX_PATH] = {};
      const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
      m_saved.push_back({name, length > 0 && length < MAX_PATH, value});
      SetEnvironmentVariableW(name, folder.getFullPathName().toWideCharPointer());
    }
  }
  ~ScopedTempFolder() {
    for (const auto& saved : m_saved) SetEnvironmentVariableW(saved.name, saved.set ? saved.value.c_str() : nullptr);
  }
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

 private:
  struct Saved {
    const wchar_t* name;
    bool set;
    std::wstring value;
  };
  std::vector<Saved> m_saved;
};

// The folders beside the temporary folder whose names begin as its own does: a log path read in another
// code page lands in one of them.
juce::StringArray FoldersNamedLike(const juce::File& folder) {
  juce::StringArray names;
  for (const auto& entry : juce::RangedDirectoryIterator(folder.getParentDirectory(), false, "Pivalo temp*",
                                                         juce::File::findDirectories)) {
    names.add(entry.getFile().getFileName());
  }
  return names;
}

std::string FolderNames(const juce::File& folder) {
  return FoldersNamedLike(folder).joinIntoString(" | ").toStdString();
}

TEST(WindowsLogPathTest, BothProgramsLogUnderATempFolderNamedOutsideOneCodePage) {
  const juce::File temp =
      TestsFolder().getChildFile(juce::String(juce::CharPointer_UTF8("Pivalo temp \xc3\xbc \xd0\x96")));
  const auto removeAll = [temp] {
    for (const auto& name : FoldersNamedLike(temp)) temp.getSiblingFile(name).deleteRecursively();
  };
  removeAll();
  ASSERT_TRUE(temp.createDirectory());
  qmz::CleanupGuard removeTemp(removeAll);
  const juce::File logs = temp.getChildFile("Pivalo");
  {
    ScopedTempFolder tmp(temp);

    // Not installed: the service logs the failed removal and ends.
    EXPECT_NE(static_cast<DWORD>(STILL_ACTIVE),
              qmz::testing::RunProgram(InstallFolder().getChildFile("PivaloService.exe"), L"--uninstall"));

    qmz::testing::ChildProcess agent(InstallFolder().getChildFile("PivaloAgent.exe"), L"");
    ASSERT_TRUE(agent.Started()) << GetLastError();
    const bool logged = qmz::testing::WaitForText(logs.getChildFile("PivaloAgent.log"), "Module   : PivaloAgent");
    ASSERT_TRUE(qmz::testing::SetAgentExitEvent(agent.Id()));
    EXPECT_EQ(0u, agent.WaitForExit(15000));
    EXPECT_TRUE(logged) << FolderNames(temp);
  }

  EXPECT_NE(std::string::npos, ReadFrom(logs.getChildFile("Pivalo.log")).find("Module   : Pivalo"))
      << FolderNames(temp);
  EXPECT_NE(std::string::npos, ReadFrom(logs.getChildFile("PivaloAgent.log")).find("Module   : PivaloAgent"));
  // Nothing went to a folder of a garbled name.
  EXPECT_EQ(temp.getFileName().toStdString(), FolderNames(temp));
}

}  // namespace
