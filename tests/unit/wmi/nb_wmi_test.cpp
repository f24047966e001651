// The firmware method call (Set_Method of WMI2Wireless) on the stand-in's WMI, with the class present.
// The MOF fallback runs the script beside the executable; it is tested with a program of its own in
// tests/integration/firmware.
#include <chrono>
#include <iterator>
#include <thread>

#include "PivaloService/Source/WMI/Veltra/nb_wmi.h"
#include "PivaloService/Source/com_ptr.h"
#include "support/wmi_test_support.h"

namespace {

using qmz::ComPtr;
using wmitest::CapturedLog;

class NbWmiTest : public wmitest::ComTest {
 protected:
  std::vector<std::string> Calls() {
    std::string output = Winctl("firmware calls");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(output.substr(start, end - start));
    }
    return lines;
  }
};

TEST_F(NbWmiTest, SetSendsTheVersionAsDecimalTextAndReturnsTheFirmwaresAnswer) {
  Winctl("firmware mof install");
  const uint32_t answers[] = {0, 7, 0xFFFFFFFF};
  std::vector<std::string> expectedCalls;
  std::chrono::steady_clock::duration took{};
  for (uint32_t answer : answers) {
    Winctl("firmware answer " + std::to_string(answer));
    CapturedLog::Take();
    uint32_t output = answer + 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(SetXX(kVeltraWMIVersionFunction, kVeltraWMIVersionValue, &output));
    took += std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer, output);
    EXPECT_TRUE(CapturedLog::TakeMessages().empty()) << "no script, no line";
    expectedCalls.push_back(
        "Set_Method path=WMI2Wireless.InstanceName='ACPI\\PNP0C14\\CBWMI_0' uiInput=bstr:66085 cimtype=19 uiOutput=" +
        std::to_string(answer));
  }
  EXPECT_EQ(expectedCalls, Calls());
  // The MOF fallback waits 500 ms in each call: the three calls take less than its three waits together,
  // with room for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << "waited although the class is there";
}

TEST_F(NbWmiTest, OnlyA32BitIntegerInUiOutputCountsAsTheAnswer) {
  Winctl("firmware mof install");
  struct Case {
    const char* answer;
    bool done;
    uint32_t output;  // when done
    int vt;           // in the error line otherwise
  };
  const Case cases[] = {
      {"7", true, 7, 0},          {"i4:-2", true, 0xFFFFFFFEu, 0}, {"ui4:4294967295", true, 0xFFFFFFFFu, 0},
      {"null", false, 0, VT_NULL}, {"empty", false, 0, VT_EMPTY},   {"bstr:7", false, 0, VT_BSTR},
      {"i1:7", false, 0, VT_I1},   {"i2:7", false, 0, VT_I2},       {"ui1:7", false, 0, VT_UI1},
      {"ui2:7", false, 0, VT_UI2}, {"i8:7", false, 0, VT_I8},       {"bool:1", false, 0, VT_BOOL},
  };
  for (const Case& c : cases) {
    Winctl(std::string("firmware answer ") + c.answer);
    CapturedLog::Take();
    uint32_t output = 12345;
    EXPECT_EQ(c.done, SetXX(kVeltraWMIVersionFunction, kVeltraWMIVersionValue, &output)) << c.answer;
    if (c.done) {
      EXPECT_EQ(c.output, output) << c.answer;
      EXPECT_TRUE(CapturedLog::TakeErrors().empty()) << c.answer;
    } else {
      EXPECT_EQ(12345u, output) << c.answer << ": the out value is left alone";
      EXPECT_EQ(std::vector<std::string>{"Set_Method answered no 32-bit integer in uiOutput, variant type: " +
                                         std::to_string(c.vt)},
                CapturedLog::TakeErrors())
          << c.answer;
    }
  }
  EXPECT_EQ(std::size(cases), Calls().size()) << "every call reached the firmware once";
}

TEST_F(NbWmiTest, InputCombinesFunctionAndValue) {
  Winctl("firmware mof install");
  uint32_t output = 1;
  ASSERT_TRUE(SetXX(0x02, 0x12345, &output));
  ASSERT_EQ(1u, Calls().size());
  EXPECT_NE(std::string::npos, Calls()[0].find("uiInput=bstr:" + std::to_string((2u << 16) | 0x2345u))) << Calls()[0];
}

TEST_F(NbWmiTest, LocatorThatCannotBeMadeWritesTheLinesOfEachLevel) {
  Winctl("firmware mof install");
  bool result = true;
  uint32_t output = 5;
  std::thread outside([&] { result = SetXX(kVeltraWMIVersionFunction, kVeltraWMIVersionValue, &output); });
  outside.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(5u, output);
  EXPECT_EQ((std::vector<std::string>{"Calling CoCreateInstance for IWbemLocator object failed",
                                      "Failed to get WMI service object", "Failed to get WMI service object",
                                      "Failed to get WMI service and class object"}),
            CapturedLog::TakeErrors());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(NbWmiTest, RefusedConnectionWritesTheLinesOfEachLevel) {
  Winctl("firmware mof install");
  Winctl("wmi disable");
  uint32_t output = 5;
  EXPECT_FALSE(SetXX(kVeltraWMIVersionFunction, kVeltraWMIVersionValue, &output));
  EXPECT_EQ(5u, output);
  EXPECT_EQ((std::vector<std::string>{"Failed to get WMI service object", "Failed to get WMI service object",
                                      "Failed to get WMI service and class object"}),
            CapturedLog::TakeErrors());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(NbWmiTest, ExecMethodFailureWritesTheSignedResult) {
  Winctl("firmware mof install");
  struct Case {
    const wchar_t* path;
    const wchar_t* method;
    HRESULT result;
  };
  const Case cases[] = {
      {L"WMI2Wireless.InstanceName='ACPI\\PNP0C14\\CBWMI_1'", L"Set_Method", WBEM_E_NOT_FOUND},
      {L"WMI2Wireless.InstanceName='ACPI\\\\PNP0C14\\\\CBWMI_0'", L"Set_Method", WBEM_E_NOT_FOUND},
      {L"WMI2Wireless", L"Set_Method", WBEM_E_INVALID_OBJECT_PATH},
      {L"WMI2Event.InstanceName='ACPI\\PNP0C14\\CBWMI_0'", L"Set_Method", WBEM_E_INVALID_CLASS},
      {L"WMI2Wireless.InstanceName='ACPI\\PNP0C14\\CBWMI_0'", L"Get_Method", WBEM_E_INVALID_METHOD},
  };
  for (const Case& c : cases) {
    ComPtr<IWbemServices> services;
    ComPtr<IWbemClassObject> wireless;
    ComPtr<IWbemClassObject> input;
    ASSERT_TRUE(GetServiceAndClassObject(services.Receive(), wireless.Receive(), L"Set_Method", input.Receive()));
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"66085");
    ASSERT_EQ(WBEM_S_NO_ERROR, input->Put(L"uiInput", 0, &text, CIM_UINT32));
    VariantClear(&text);
    CapturedLog::Take();
    ComPtr<IWbemClassObject> output;
    EXPECT_FALSE(ExecuteWMIMethod(c.path, services.Get(), c.method, input.Get(), output.Receive()));
    EXPECT_EQ(std::vector<std::string>{"Calling ExecMethod failed, hr = " + std::to_string(static_cast<long>(c.result))},
              CapturedLog::TakeErrors());
    EXPECT_FALSE(output);
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(NbWmiTest, MissingMethodFailsWithoutALine) {
  Winctl("firmware mof install");
  ComPtr<IWbemServices> services;
  ComPtr<IWbemClassObject> wireless;
  ComPtr<IWbemClassObject> input;
  EXPECT_FALSE(GetServiceAndClassObject(services.Receive(), wireless.Receive(), L"No_Method", input.Receive()));
  EXPECT_FALSE(input);
  EXPECT_TRUE(CapturedLog::TakeMessages().empty());
}

TEST_F(NbWmiTest, InputThatIsNotDecimalTextIsRefused) {
  Winctl("firmware mof install");
  ComPtr<IWbemServices> services;
  ComPtr<IWbemClassObject> wireless;
  ComPtr<IWbemClassObject> input;
  ASSERT_TRUE(GetServiceAndClassObject(services.Receive(), wireless.Receive(), L"Set_Method", input.Receive()));
  for (const wchar_t* bad : {L"", L"66085x", L"-1", L"4294967296"}) {
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(bad);
    EXPECT_EQ(WBEM_E_TYPE_MISMATCH, input->Put(L"uiInput", 0, &text, CIM_UINT32));
    VariantClear(&text);
  }
}

}  // namespace
