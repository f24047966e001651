// The notebook firmware's method interface: WMI2Wireless.Set_Method in root\WMI, with the fallback that
// registers the firmware's MOF through "instmof.bat" beside the executable when the class is missing.
// Every function runs synchronously on a thread that joined the multithreaded apartment.
#pragma once

#include <cstdint>

#include "Platform/wmi_api.h"

// The arguments of the one call that sets the firmware's WMI interface version: input 66085 (0x10225).
constexpr uint8_t kVeltraWMIVersionFunction = 0x01;
constexpr uint32_t kVeltraWMIVersionValue = 0x0225;

// Calls Set_Method once with the input (function << 16) | (value & 0xFFFF), sent as decimal text; on
// success stores "uiOutput" in *output and returns true. An answer that is no 32-bit integer fails.
bool SetXX(uint8_t function, uint32_t value, uint32_t* output);

// One IWbemServices::ExecMethod call; the caller owns *outParams.
bool ExecuteWMIMethod(const wchar_t* objectPath, IWbemServices* services, const wchar_t* methodName,
                      IWbemClassObject* inParams, IWbemClassObject** outParams);

// The connection and the class WMI2Wireless; when the class is missing, runs the MOF install script,
// waits 500 ms and asks once more. The caller owns what is stored, also on failure.
bool GetServiceAndClassObject(IWbemServices** services, IWbemClassObject** classObject);

// As above, then the input signature of the method.
bool GetServiceAndClassObject(IWbemServices** services, IWbemClassObject** classObject, const wchar_t* methodName,
                              IWbemClassObject** inSignature);

// Starts "instmof.bat" from the executable's folder and does not wait for it.
void InstallMOFToSystem();
