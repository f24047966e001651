#include "Common/logging.h"

#include <vector>

#include "Common/text_number.h"
#include "Platform/session_api.h"
#include "Platform/windows_api.h"
#include "Platform/windows_registry.h"

INITIALIZE_EASYLOGGINGPP

namespace qmz {

namespace {

constexpr juce::int64 kMaxLogFileSize = 20971520;  // 20 MiB
constexpr const char* kLogLevelValue = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QMZ\\Pivalo\\LogLevel";

typedef NTSTATUS(WINAPI* RtlGetVersionFunction)(PRTL_OSVERSIONINFOW);

// An export of a loaded module as the function type it has (through void(*)(), the one type every function
// pointer may be cast to and back without a warning).
template <typename Function>
Function ProcedureOf(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

RTL_OSVERSIONINFOW GetWindowsVersion() {
  RTL_OSVERSIONINFOW info;
  ZeroMemory(&info, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    auto rtlGetVersion = ProcedureOf<RtlGetVersionFunction>(ntdll, "RtlGetVersion");
    if (rtlGetVersion != nullptr && rtlGetVersion(&info) != 0) ZeroMemory(&info, sizeof(info));
  }
  return info;
}

juce::String WindowsVersionName() {
  const RTL_OSVERSIONINFOW info = GetWindowsVersion();
  if (info.dwMajorVersion == 10) return "Windows 10";
  if (info.dwMajorVersion == 6 && info.dwMinorVersion == 3) return "Windows 8.1";
  if (info.dwMajorVersion == 6 && info.dwMinorVersion == 2) return "Windows 8.0";
  if (info.dwMajorVersion == 6 && info.dwMinorVersion == 1) return "Windows 7";
  if (info.dwMajorVersion == 6 && info.dwMinorVersion == 0) return "Windows Vista";
  if (info.dwMajorVersion == 5 && info.dwMinorVersion == 1) return "Windows XP";
  if (info.dwMajorVersion == 5 && info.dwMinorVersion == 0) return "Windows 2000";
  return "Unknown OS";
}

const char* Bitness() { return sizeof(void*) == 8 ? " 64-bit" : " 32-bit"; }

typedef DWORD(WINAPI* GetTempPath2WFunction)(DWORD, LPWSTR);

// The running account's temporary folder. GetTempPath2W gives LocalSystem a folder of its own that other
// accounts cannot write to (C:\Windows\SystemTemp) and every other account what GetTempPathW gives; a
// Windows without it gets JUCE's temporary folder, which is GetTempPathW's.
juce::File AccountTempFolder() {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  auto getTempPath2 = kernel32 != nullptr ? ProcedureOf<GetTempPath2WFunction>(kernel32, "GetTempPath2W") : nullptr;
  if (getTempPath2 != nullptr) {
    std::vector<WCHAR> path(MAX_PATH + 1);
    DWORD length = getTempPath2(static_cast<DWORD>(path.size()), path.data());
    if (length > path.size()) {
      path.resize(length);
      length = getTempPath2(static_cast<DWORD>(path.size()), path.data());
    }
    if (length > 0 && length < path.size()) return juce::File(juce::String(path.data()));
  }
  return juce::File::getSpecialLocation(juce::File::tempDirectory);
}

}  // namespace

void InitLogging(const juce::File& logFile, const juce::String& moduleName, bool, LogLevel) {
  el::Configurations configuration;
  configuration.setToDefault();
  configuration.set(el::Level::Global, el::ConfigurationType::Format, "%datetime %level %fbase: %line [%logger] %msg");
  if (logFile == juce::File()) {
    configuration.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
  } else {
    const std::string fileName = logFile.getFullPathName().toStdString();
    for (auto level : {el::Level::Trace, el::Level::Debug, el::Level::Fatal, el::Level::Error, el::Level::Warning,
                       el::Level::Verbose, el::Level::Info}) {
      configuration.set(level, el::ConfigurationType::Filename, fileName);
    }
  }
  el::Loggers::reconfigureAllLoggers(configuration);

  TIME_ZONE_INFORMATION timeZone;
  ZeroMemory(&timeZone, sizeof(timeZone));
  GetTimeZoneInformation(&timeZone);

  LOG(INFO) << "OS       : " << WindowsVersionName().toStdString() << Bitness() << "\n"
            << "  Module   : " << moduleName.toStdString() << "\n"
            << "  Version  : " << PIVALO_VERSION << "\n"
            << "  Date     : " << __DATE__ << "\n"
            << "  Session  : " << WTSGetActiveConsoleSessionId() << "\n"
            << "  Process  : " << GetCurrentProcessId() << "\n"
            << "  Time zone: " << timeZone.StandardName;
}

unsigned int VerboseLevelFromText(const juce::String& text) {
  return static_cast<unsigned int>(WideTextToInt(text)) & 0xFFFFu;
}

void StartProgramLogging(const juce::String& logFileName, const juce::String& moduleName) {
  const juce::File folder = AccountTempFolder().getChildFile("Pivalo");
  const juce::File file = folder.getChildFile(logFileName);
  // A link in place of the folder or the file would take the writes and the delete somewhere else.
  const char* refused = nullptr;
  juce::File link;
  if (folder.isSymbolicLink()) {
    refused = "() the log folder is a link, no log file is written: ";
    link = folder;
  } else {
    if (!folder.isDirectory()) folder.createDirectory();
    if (file.isSymbolicLink()) {
      refused = "() the log file is a link, no log file is written: ";
      link = file;
    } else if (file.existsAsFile() && file.getSize() > kMaxLogFileSize) {
      file.deleteFile();
    }
  }

  InitLogging(refused == nullptr ? file : juce::File(), moduleName);
  if (refused != nullptr) LOG(ERROR) << "qmz::InitEasylogging" << refused << link.getFullPathName().toStdString();

  const unsigned int level = VerboseLevelFromText(GetRegistryValue(kLogLevelValue, "1"));
  el::Loggers::setVerboseLevel(static_cast<el::base::type::VerboseLevel>(level));
  LOG(INFO) << "qmz::InitEasylogging() Verbose level: " << level;
}

}  // namespace qmz
