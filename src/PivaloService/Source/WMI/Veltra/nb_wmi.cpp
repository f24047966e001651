#include "PivaloService/Source/WMI/Veltra/nb_wmi.h"

#include <easylogging++.h>
#include <juce_core/juce_core.h>

#include <cwchar>
#include <string>

#include "PivaloService/Source/WMI/wmi_helper.h"
#include "PivaloService/Source/WMI/wmi_values.h"
#include "PivaloService/Source/com_ptr.h"

namespace {

constexpr const wchar_t* kMethodClass = L"WMI2Wireless";
constexpr const wchar_t* kMethodName = L"Set_Method";
constexpr const char* kMethodNameText = "Set_Method";
constexpr const wchar_t* kInputProperty = L"uiInput";
constexpr const wchar_t* kOutputProperty = L"uiOutput";
constexpr unsigned kInstance = 0;
constexpr DWORD kMofInstallWaitMs = 500;
constexpr const char* kMofScriptName = "instmof.bat";

// The instance path "{class}.InstanceName='ACPI\PNP0C14\CBWMI_{instance}'", single backslashes.
std::wstring ObjectPath(const wchar_t* className, unsigned instance) {
  return std::wstring(className) + L".InstanceName='ACPI\\PNP0C14\\CBWMI_" + std::to_wstring(instance) + L"'";
}

uint32_t MethodInput(uint8_t function, uint32_t value) {
  return (static_cast<uint32_t>(function) << 16) | (value & 0xFFFFu);
}

bool GetMethodClass(IWbemServices* services, IWbemClassObject** classObject) {
  qmz::ScopedBstr className(kMethodClass);
  return SUCCEEDED(services->GetObject(className.Get(), 0, nullptr, classObject, nullptr));
}

}  // namespace

bool SetXX(uint8_t function, uint32_t value, uint32_t* output) {
  qmz::ComPtr<IWbemServices> services;
  qmz::ComPtr<IWbemClassObject> classObject;
  qmz::ComPtr<IWbemClassObject> inSignature;
  qmz::ComPtr<IWbemClassObject> outParams;
  if (!GetServiceAndClassObject(services.Receive(), classObject.Receive(), kMethodName, inSignature.Receive())) {
    LOG(ERROR) << "Failed to get WMI service and class object";
    return false;
  }
  std::wstring path = ObjectPath(kMethodClass, kInstance);

  wchar_t text[65] = {};
  std::swprintf(text, 65, L"%u", static_cast<unsigned>(MethodInput(function, value)));
  {
    qmz::ScopedVariant input;
    input.Get().vt = VT_BSTR;
    input.Get().bstrVal = SysAllocString(text);
    if (FAILED(inSignature->Put(kInputProperty, 0, &input.Get(), CIM_UINT32))) return false;
  }

  if (!ExecuteWMIMethod(path.c_str(), services.Get(), kMethodName, inSignature.Get(), outParams.Receive())) {
    LOG(ERROR) << "Failed to execute WMI method: " << kMethodNameText;
    return false;
  }
  qmz::ScopedVariant result;
  if (!outParams || FAILED(outParams->Get(kOutputProperty, 0, result.Receive(), nullptr, nullptr))) return false;
  // WMI gives a uint32 as VT_I4; a value without a number (null, empty) or of another type is no answer.
  VARTYPE type = result.Get().vt;
  if (type != VT_I4 && type != VT_UI4) {
    LOG(ERROR) << "Set_Method answered no 32-bit integer in uiOutput, variant type: " << type;
    return false;
  }
  if (output != nullptr) *output = type == VT_I4 ? static_cast<uint32_t>(result.Get().lVal) : result.Get().ulVal;
  return true;
}

bool ExecuteWMIMethod(const wchar_t* objectPath, IWbemServices* services, const wchar_t* methodName,
                      IWbemClassObject* inParams, IWbemClassObject** outParams) {
  qmz::ScopedBstr path(objectPath);
  qmz::ScopedBstr method(methodName);
  HRESULT hr = services->ExecMethod(path.Get(), method.Get(), 0, nullptr, inParams, outParams, nullptr);
  if (FAILED(hr)) {
    LOG(ERROR) << "Calling ExecMethod failed, hr = " << static_cast<long>(hr);
    return false;
  }
  return true;
}

bool GetServiceAndClassObject(IWbemServices** services, IWbemClassObject** classObject) {
  if (!WMIHelper::GetServiceObject(services)) {
    LOG(ERROR) << "Failed to get WMI service object";
    return false;
  }
  if (GetMethodClass(*services, classObject)) return true;
  InstallMOFToSystem();
  Sleep(kMofInstallWaitMs);
  return GetMethodClass(*services, classObject);
}

bool GetServiceAndClassObject(IWbemServices** services, IWbemClassObject** classObject, const wchar_t* methodName,
                              IWbemClassObject** inSignature) {
  if (!GetServiceAndClassObject(services, classObject)) {
    LOG(ERROR) << "Failed to get WMI service object";
    return false;
  }
  return SUCCEEDED((*classObject)->GetMethod(methodName, 0, inSignature, nullptr));
}

void InstallMOFToSystem() {
  juce::File script = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile(kMofScriptName);
  std::string scriptPath = script.getFullPathName().toStdString();
  VLOG(5) << "InstallMOFToSystem() Install MOF script: " << scriptPath;
  if (!script.existsAsFile()) {
    LOG(ERROR) << "InstallMOFToSystem() the MOF install script not found!";
    return;
  }
  // Quoted, so a folder with blanks in its path still starts; left running, its output never read.
  juce::ChildProcess process;
  if (!process.start(script.getFullPathName().quoted(), juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr)) {
    LOG(ERROR) << "InstallMOFToSystem() run MOF install script failed: " << scriptPath;
  }
}
