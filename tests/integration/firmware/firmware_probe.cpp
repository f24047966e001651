// Runs the service's firmware version call once: firmware_probe LOGFILE. Prints "result=R output=N" and
// exits with 0 when SetXX succeeded. The log (verbose level 9) goes to LOGFILE.
#include <easylogging++.h>
#include <juce_core/juce_core.h>

#include <cstdio>

#include "PivaloService/Source/WMI/Veltra/nb_wmi.h"
#include "Common/logging.h"
#include "Platform/com_api.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: firmware_probe LOGFILE\n");
    return 2;
  }
  qmz::InitLogging(juce::File(juce::String::fromUTF8(argv[1])), "FirmwareProbe");
  el::Loggers::setVerboseLevel(9);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  uint32_t output = 0;
  bool result = SetXX(kVeltraWMIVersionFunction, kVeltraWMIVersionValue, &output);
  CoUninitialize();
  el::Loggers::flushAll();
  std::printf("result=%d output=%u\n", result ? 1 : 0, output);
  return result ? 0 : 1;
}
