// The state of WMI and the notebook firmware on the stand-in machine: the WMI service, the MOF
// registration, the method's answer and the record of its calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winstandin/oleauto.h"

namespace winstandin::firmware {

// Whether the WMI service is disabled: no connection to a namespace is made then.
bool WmiDisabled();
bool SetWmiDisabled(bool disabled);

// Whether the class WMI2Wireless is registered (the MOF is installed).
bool MofInstalled();
bool SetMofInstalled(bool installed);

// The value Set_Method answers in "uiOutput", as text: a 32-bit number ("0" unless set), as the firmware
// gives it; or, to play a faulty provider, "null" or "empty" (no value) or "TYPE:VALUE" with a value of
// another variant type (TYPE one of i1, i2, i4, ui1, ui2, ui4, i8, bool, bstr).
std::string MethodAnswer();
// False, and nothing stored, when the text is none of the forms above.
bool SetMethodAnswer(const std::string& answer);
// The answer as the VARIANT that Set_Method returns (the caller clears it); false for an unknown form.
bool MethodAnswerValue(const std::string& answer, VARIANT* value);

// One line per Set_Method call, oldest first.
bool RecordMethodCall(const std::string& line);
std::vector<std::string> MethodCalls();

}  // namespace winstandin::firmware
