#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "Common/logging.h"
#include "Platform/session_api.h"
#include "Platform/windows_api.h"
#include "testing/scoped_machine.h"
#include "testing/scoped_token.h"

namespace {

namespace fs = std::filesystem;

// A machine directory and a temporary folder of their own (JUCE's temporary folder on Linux is $TMPDIR).
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_temp = machine.Root() / "temp";
    fs::create_directories(m_temp);
    ::setenv("TMPDIR", m_temp.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  fs::path LogFile() const { return m_temp / "Pivalo" / "Pivalo.log"; }

  static std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
  }

  // The log from a byte offset on: the logging library keeps its file open across reconfigurations, so
  // each case reads what it appended.
  std::string ReadLog(uintmax_t from = 0) const {
    el::Loggers::flushAll();
    std::ifstream in(LogFile());
    in.seekg(static_cast<std::streamoff>(from));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  uintmax_t LogSize() const {
    std::error_code ec;
    auto size = fs::file_size(LogFile(), ec);
    return ec ? 0 : size;
  }

  void SetLogLevel(const std::string& typeAndValue) {
    ASSERT_EQ(0, machine.Winctl("reg set 'HKLM\\SOFTWARE\\QMZ\\Pivalo' LogLevel " + typeAndValue));
  }

  winstandin::testing::ScopedMachine machine;

 private:
  fs::path m_temp;
};

TEST_F(LoggingTest, HeaderHasSevenLabelledLinesInOrder) {
  ASSERT_EQ(0, machine.Winctl("version set 10.0.22631"));
  qmz::StartProgramLogging("Pivalo.log", "Pivalo");
  const std::string log = ReadLog();

  const std::string expected = std::string("OS       : Windows 10 64-bit\n") +
                               "  Module   : Pivalo\n" +
                               "  Version  : " + PIVALO_VERSION + "\n" +
                               "  Date     : " + __DATE__ + "\n" +
                               "  Session  : " + std::to_string(WTSGetActiveConsoleSessionId()) + "\n" +
                               "  Process  : " + std::to_string(GetCurrentProcessId()) + "\n" +
                               "  Time zone: ";
  const auto header = log.find(expected);
  ASSERT_NE(std::string::npos, header) << log;
  // The entry's prefix: date, time with milliseconds, level, file base name and line, logger.
  const std::string firstLine = log.substr(0, log.find('\n'));
  EXPECT_TRUE(std::regex_match(
      firstLine, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO logging\.cpp: \d+ \[default\] OS       : .*)")))
      << firstLine;
  EXPECT_NE(std::string::npos, log.find("qmz::InitEasylogging() Verbose level: 1"));
}

TEST_F(LoggingTest, WindowsVersionNames) {
  struct Case {
    const char* version;
    const char* name;
  } cases[] = {{"10.0.19045", "Windows 10"}, {"6.3.9600", "Windows 8.1"}, {"6.2.9200", "Windows 8.0"},
               {"6.1.7601", "Windows 7"},    {"6.0.6002", "Windows Vista"}, {"5.1.2600", "Windows XP"},
               {"5.0.2195", "Windows 2000"}, {"5.2.3790", "Unknown OS"},  {"11.0.1", "Unknown OS"}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, machine.Winctl(std::string("version set ") + c.version));
    const auto from = LogSize();
    qmz::StartProgramLogging("Pivalo.log", "Pivalo");
    EXPECT_NE(std::string::npos, ReadLog(from).find(std::string("OS       : ") + c.name + " 64-bit\n")) << c.version;
  }
}

TEST_F(LoggingTest, VerboseLevelFromTheRegistryValue) {
  struct Case {
    const char* value;  // winctl type and value; empty: no value
    const char* printed;
    bool level5;
    bool level7;
  } cases[] = {
      {"", "1", false, false},          {"sz 5", "5", true, false},          {"dword 5", "5", true, false},
      {"sz 9", "9", true, true},        {"dword 12", "12", true, true},      {"sz abc", "0", false, false},
      {"sz '7days'", "7", true, true},  {"multi_sz 5", "1", false, false},   {"binary 05000000", "1", false, false},
      {"dword 65541", "5", true, false}, {"sz -1", "65535", true, true},     {"dword -1", "65535", true, true},
      {"sz ' +5'", "5", true, false},   {"sz 99999999999", "65535", true, true},
  };
  for (const auto& c : cases) {
    machine.Winctl("reg delete 'HKLM\\SOFTWARE\\QMZ\\Pivalo' LogLevel");
    if (*c.value != '\0') SetLogLevel(c.value);
    const auto from = LogSize();
    qmz::StartProgramLogging("Pivalo.log", "Pivalo");
    VLOG(5) << "trace at five";
    VLOG(7) << "dump at seven";
    const std::string log = ReadLog(from);
    EXPECT_NE(std::string::npos, log.find(std::string("qmz::InitEasylogging() Verbose level: ") + c.printed + "\n"))
        << c.value << "\n" << log;
    EXPECT_EQ(c.level5, log.find("trace at five") != std::string::npos) << c.value;
    EXPECT_EQ(c.level7, log.find("dump at seven") != std::string::npos) << c.value;
  }
}

// The library keeps a file it has opened once, so each size runs in a test (a process) of its own.
void StartWithEarlierLogOfSize(const fs::path& file, uintmax_t size) {
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file);
    out << "earlier run\n";
  }
  fs::resize_file(file, size);
  qmz::StartProgramLogging("Pivalo.log", "Pivalo");
  el::Loggers::flushAll();
}

TEST_F(LoggingTest, LogFileOfExactlyTwentyMebibytesIsKept) {
  StartWithEarlierLogOfSize(LogFile(), 20971520);
  EXPECT_GT(LogSize(), 20971520u);
  EXPECT_EQ(0u, ReadLog().find("earlier run\n"));
  EXPECT_NE(std::string::npos, ReadLog(20971520).find("OS       : "));
}

TEST_F(LoggingTest, LargerLogFileIsDeletedAndBeginsWithTheHeader) {
  StartWithEarlierLogOfSize(LogFile(), 20971521);
  EXPECT_LT(LogSize(), 4096u);
  const std::string log = ReadLog();
  EXPECT_EQ(std::string::npos, log.find("earlier run"));
  EXPECT_LT(log.find("OS       : "), log.find('\n'));
}

TEST_F(LoggingTest, EachProgramWritesItsOwnFileAndModuleName) {
  qmz::StartProgramLogging("PivaloAgent.log", "PivaloAgent");
  el::Loggers::flushAll();
  std::ifstream in(LogFile().parent_path() / "PivaloAgent.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, log.find("  Module   : PivaloAgent\n"));
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(LoggingTest, LocalSystemLogsIntoItsOwnTemporaryFolder) {
  winstandin::testing::ScopedToken system(winstandin::accounts::LocalSystem());
  qmz::StartProgramLogging("Pivalo.log", "Pivalo");
  el::Loggers::flushAll();
  const fs::path log = machine.Root() / "Windows" / "SystemTemp" / "Pivalo" / "Pivalo.log";
  EXPECT_NE(std::string::npos, ReadFile(log).find("  Module   : Pivalo\n"));
  EXPECT_FALSE(fs::exists(LogFile().parent_path()));  // nothing in the shared temporary folder
}

// A link planted in place of the log folder or the log file: nothing is written or deleted through it,
// and one line on standard output tells why there is no log file.
TEST_F(LoggingTest, ALinkInPlaceOfTheLogFolderOrFileIsRefused) {
  const std::string victimText = "victim file\n";
  const struct {
    const char* name;
    bool folderLink;
    uintmax_t victimSize;  // above 20 MiB: the start-up would delete the file behind the link
  } cases[] = {
      {"folder link, large file", true, 20971521},
      {"folder link, small file", true, 12},
      {"file link, large file", false, 20971521},
      {"file link, small file", false, 12},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path temp = machine.Root() / ("temp-" + std::to_string(index));
    const fs::path elsewhere = machine.Root() / ("elsewhere-" + std::to_string(index++));
    fs::create_directories(temp);
    fs::create_directories(elsewhere);
    ::setenv("TMPDIR", temp.c_str(), 1);
    const fs::path victim = elsewhere / "Pivalo.log";
    {
      std::ofstream out(victim, std::ios::binary);
      out << victimText;
    }
    fs::resize_file(victim, c.victimSize);
    fs::path link = temp / "Pivalo";
    if (c.folderLink) {
      fs::create_directory_symlink(elsewhere, link);
    } else {
      fs::create_directories(link);
      link /= "Pivalo.log";
      fs::create_symlink(victim, link);
    }

    ::testing::internal::CaptureStdout();
    qmz::StartProgramLogging("Pivalo.log", "Pivalo");
    el::Loggers::flushAll();
    const std::string output = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(fs::exists(victim));
    EXPECT_EQ(fs::file_size(victim), c.victimSize);
    EXPECT_EQ(ReadFile(victim).substr(0, victimText.size()), victimText);
    EXPECT_TRUE(fs::is_symlink(link));
    const std::string reason = c.folderLink ? "the log folder is a link" : "the log file is a link";
    EXPECT_EQ(1, Count(output, "ERROR logging.cpp: "));
    EXPECT_EQ(1, Count(output, "qmz::InitEasylogging() " + reason + ", no log file is written: " + link.string() +
                                   "\n"))
        << output;
    EXPECT_NE(std::string::npos, output.find("  Module   : Pivalo\n"));  // the header still goes to the console
  }
}

}  // namespace
