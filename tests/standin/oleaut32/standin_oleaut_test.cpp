// The stand-in's OLE Automation: BSTR, SAFEARRAY and VARIANT.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "Platform/wmi_api.h"

namespace {

TEST(StandinBstr, KeepsLengthAndText) {
  struct Case {
    const wchar_t* text;
    UINT length;
  };
  for (const Case& c : {Case{L"", 0}, Case{L"WQL", 3}, Case{L"root\\WMI", 8}}) {
    BSTR text = SysAllocString(c.text);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(c.length, SysStringLen(text));
    EXPECT_EQ(0, std::wcscmp(c.text, text));
    SysFreeString(text);
  }
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
  EXPECT_EQ(0u, SysStringLen(nullptr));
  SysFreeString(nullptr);
}

TEST(StandinBstr, CountedTextMayHoldNulls) {
  const wchar_t source[] = {L'a', L'\0', L'b'};
  BSTR text = SysAllocStringLen(source, 3);
  EXPECT_EQ(3u, SysStringLen(text));
  EXPECT_EQ(0, std::wmemcmp(source, text, 3));
  EXPECT_EQ(L'\0', text[3]);
  SysFreeString(text);
}

TEST(StandinSafeArray, VectorBoundsFollowTheLowerBound) {
  struct Case {
    LONG lower;
    ULONG count;
    LONG upper;
  };
  // Near the ends of the LONG range the upper bound wraps, as on Windows.
  for (const Case& c : {Case{0, 32, 31}, Case{1, 3, 3}, Case{-2, 1, -2}, Case{0, 0, -1}, Case{INT_MAX, 1, INT_MAX},
                        Case{INT_MAX, 2, INT_MIN}, Case{INT_MIN, 1, INT_MIN}, Case{INT_MIN, 0, INT_MAX}}) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, c.lower, c.count);
    ASSERT_NE(nullptr, array);
    LONG lower = 99;
    LONG upper = 99;
    EXPECT_EQ(S_OK, SafeArrayGetLBound(array, 1, &lower));
    EXPECT_EQ(S_OK, SafeArrayGetUBound(array, 1, &upper));
    EXPECT_EQ(c.lower, lower);
    EXPECT_EQ(c.upper, upper);
    EXPECT_EQ(1u, SafeArrayGetDim(array));
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetLBound(array, 2, &lower));
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetUBound(array, 0, &upper));
    EXPECT_EQ(S_OK, SafeArrayDestroy(array));
  }
}

TEST(StandinSafeArray, DimensionsAreAnsweredLeftmostFirst) {
  SAFEARRAYBOUND bounds[] = {{2, 1}, {5, 10}};
  SAFEARRAY* array = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(nullptr, array);
  LONG lower = 0;
  LONG upper = 0;
  ASSERT_EQ(S_OK, SafeArrayGetLBound(array, 1, &lower));
  ASSERT_EQ(S_OK, SafeArrayGetUBound(array, 1, &upper));
  EXPECT_EQ(1, lower);
  EXPECT_EQ(2, upper);
  ASSERT_EQ(S_OK, SafeArrayGetLBound(array, 2, &lower));
  ASSERT_EQ(S_OK, SafeArrayGetUBound(array, 2, &upper));
  EXPECT_EQ(10, lower);
  EXPECT_EQ(14, upper);
  EXPECT_EQ(4u, array->cbElements);
  EXPECT_EQ(S_OK, SafeArrayDestroy(array));
  EXPECT_EQ(nullptr, SafeArrayCreate(VT_I4, 0, bounds));
}

TEST(StandinSafeArray, LockedArrayCannotBeDestroyed) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 4);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(array, &first));
  ASSERT_EQ(S_OK, SafeArrayAccessData(array, &second));
  EXPECT_EQ(first, second);
  static_cast<uint8_t*>(first)[3] = 7;
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(array));
  EXPECT_EQ(S_OK, SafeArrayUnaccessData(array));
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(array));
  EXPECT_EQ(S_OK, SafeArrayUnaccessData(array));
  EXPECT_EQ(E_UNEXPECTED, SafeArrayUnaccessData(array));
  EXPECT_EQ(S_OK, SafeArrayDestroy(array));
  EXPECT_EQ(E_INVALIDARG, SafeArrayAccessData(nullptr, &first));
  EXPECT_EQ(E_INVALIDARG, SafeArrayUnaccessData(nullptr));
}

TEST(StandinVariant, ClearFreesWhatTheVariantOwnsAndCopyIsDeep) {
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 3);
  std::memcpy(bytes->pvData, "\x01\x02\x03", 3);
  VARIANT array;
  VariantInit(&array);
  array.vt = VT_ARRAY | VT_UI1;
  array.parray = bytes;

  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(S_OK, VariantCopy(&copy, &array));
  EXPECT_EQ(VT_ARRAY | VT_UI1, copy.vt);
  EXPECT_NE(array.parray, copy.parray);
  EXPECT_EQ(0, std::memcmp(copy.parray->pvData, "\x01\x02\x03", 3));

  // A locked array stays in its variant.
  void* data = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(copy.parray, &data));
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, VariantClear(&copy));
  EXPECT_EQ(VT_ARRAY | VT_UI1, copy.vt);
  SafeArrayUnaccessData(copy.parray);
  EXPECT_EQ(S_OK, VariantClear(&copy));
  EXPECT_EQ(VT_EMPTY, copy.vt);
  EXPECT_EQ(S_OK, VariantClear(&array));

  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(L"66085");
  ASSERT_EQ(S_OK, VariantCopy(&copy, &text));
  EXPECT_NE(text.bstrVal, copy.bstrVal);
  EXPECT_EQ(0, std::wcscmp(L"66085", copy.bstrVal));
  EXPECT_EQ(S_OK, VariantClear(&text));
  EXPECT_EQ(S_OK, VariantClear(&copy));

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x0FFF;
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&bad));
}

}  // namespace
