#include "Common/logging.h"

#include "Common/text_number.h"
#include "Platform/session_api.h"
#include "Platform/windows_api.h"
#include "Platform/windows_registry.h"

INITIALIZE_EASYLOGGINGPP

namespace qmz {

namespace {

constexpr const char* kVersion = "1.4.40";
constexpr juce::int64 kMaxLogFileSize = 20971520;  // 20 MiB
constexpr const char* kLogLevelValue = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QMZ\\Pivalo\\LogLevel";

typedef NTSTATUS(WINAPI* RtlGetVersionFunction)(PRTL_OSVERSIONINFOW);

RTL_OSVERSIONINFOW GetWindowsVersion() {
  RTL_OSVERSIONINFOW info;
  ZeroMemory(&info, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(GetProcAddress(ntdll, "RtlGetVersion"));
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

}  // namespace

void InitLogging(const juce::File& logFile, const juce::String& moduleName, bool, LogLevel) {
  el::Configurations configuration;
  configuration.setToDefault();
  configuration.set(el::Level::Global, el::ConfigurationType::Format, "%datetime %level %fbase: %line [%logger] %msg");
  const std::string fileName = logFile.getFullPathName().toStdString();
  for (auto level : {el::Level::Trace, el::Level::Debug, el::Level::Fatal, el::Level::Error, el::Level::Warning,
                     el::Level::Verbose, el::Level::Info}) {
    configuration.set(level, el::ConfigurationType::Filename, fileName);
  }
  el::Loggers::reconfigureAllLoggers(configuration);

  TIME_ZONE_INFORMATION timeZone;
  ZeroMemory(&timeZone, sizeof(timeZone));
  GetTimeZoneInformation(&timeZone);

  LOG(INFO) << "OS       : " << WindowsVersionName().toStdString() << Bitness() << "\n"
            << "  Module   : " << moduleName.toStdString() << "\n"
            << "  Version  : " << kVersion << "\n"
            << "  Date     : " << __DATE__ << "\n"
            << "  Session  : " << WTSGetActiveConsoleSessionId() << "\n"
            << "  Process  : " << GetCurrentProcessId() << "\n"
            << "  Time zone: " << timeZone.StandardName;
}

unsigned int VerboseLevelFromText(const juce::String& text) {
  return static_cast<unsigned int>(WideTextToInt(text)) & 0xFFFFu;
}

void StartProgramLogging(const juce::String& logFileName, const juce::String& moduleName) {
  const juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("Pivalo");
  if (!folder.isDirectory()) folder.createDirectory();

  const juce::File file = folder.getChildFile(logFileName);
  if (file.existsAsFile() && file.getSize() > kMaxLogFileSize) file.deleteFile();

  InitLogging(file, moduleName);

  const unsigned int level = VerboseLevelFromText(GetRegistryValue(kLogLevelValue, "1"));
  el::Loggers::setVerboseLevel(static_cast<el::base::type::VerboseLevel>(level));
  LOG(INFO) << "qmz::InitEasylogging() Verbose level: " << level;
}

}  // namespace qmz
