// The state of WMI and the notebook firmware on the stand-in machine: the WMI service, the MOF
// registration, the method's answer and the record of its calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winstandin::firmware {

// Whether the WMI service is disabled: no connection to a namespace is made then.
bool WmiDisabled();
bool SetWmiDisabled(bool disabled);

// Whether the class WMI2Wireless is registered (the MOF is installed).
bool MofInstalled();
bool SetMofInstalled(bool installed);

// The value Set_Method answers in "uiOutput" (0 unless set).
uint32_t MethodAnswer();
bool SetMethodAnswer(uint32_t answer);

// One line per Set_Method call, oldest first.
bool RecordMethodCall(const std::string& line);
std::vector<std::string> MethodCalls();

}  // namespace winstandin::firmware
