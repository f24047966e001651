// SAFEARRAY: arrays of fixed-size elements or BSTRs, with data locks.
#include <cstdlib>
#include <cstring>

#include "winstandin/oleauto.h"

namespace {

// The descriptor is preceded by a 16-byte header that holds the element type (FADF_HAVEVARTYPE).
constexpr size_t kHeader = 16;
constexpr ULONG kMaxLocks = 0xFFFF;

ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
      return 4;
    case VT_I8:
    case VT_UI8:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
      return sizeof(void*);
    default:
      return 0;
  }
}

VARTYPE* VartypeOf(SAFEARRAY* psa) {
  return reinterpret_cast<VARTYPE*>(reinterpret_cast<char*>(psa) - kHeader);
}

size_t ElementCount(const SAFEARRAY* psa) {
  size_t count = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) count *= psa->rgsabound[i].cElements;
  return count;
}

ULONG LoadLocks(SAFEARRAY* psa) { return __atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE); }

bool ExchangeLocks(SAFEARRAY* psa, ULONG* expected, ULONG desired) {
  return __atomic_compare_exchange_n(&psa->cLocks, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The bound of dimension nDim (1 is the leftmost); null when out of range.
const SAFEARRAYBOUND* Bound(SAFEARRAY* psa, UINT nDim) {
  if (psa == nullptr || nDim < 1 || nDim > psa->cDims) return nullptr;
  return &psa->rgsabound[psa->cDims - nDim];
}

void ReleaseElements(SAFEARRAY* psa) {
  VARTYPE vt = *VartypeOf(psa);
  size_t count = ElementCount(psa);
  if (vt == VT_BSTR) {
    auto* texts = static_cast<BSTR*>(psa->pvData);
    for (size_t i = 0; i < count; ++i) SysFreeString(texts[i]);
  } else if (vt == VT_UNKNOWN) {
    auto* objects = static_cast<IUnknown**>(psa->pvData);
    for (size_t i = 0; i < count; ++i) {
      if (objects[i] != nullptr) objects[i]->Release();
    }
  }
}

}  // namespace

SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  ULONG size = ElementSize(vt);
  if (size == 0 || cDims < 1 || cDims > 0xFFFF || rgsabound == nullptr) return nullptr;
  size_t descriptor = sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
  auto* block = static_cast<char*>(std::calloc(1, kHeader + descriptor));
  if (block == nullptr) return nullptr;
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHeader);
  *VartypeOf(psa) = vt;
  psa->cDims = static_cast<USHORT>(cDims);
  psa->fFeatures = FADF_HAVEVARTYPE | (vt == VT_BSTR ? FADF_BSTR : 0);
  psa->cbElements = size;
  // The caller lists the leftmost dimension first; the descriptor keeps the rightmost first.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
  size_t count = ElementCount(psa);
  psa->pvData = std::calloc(count == 0 ? 1 : count, size);
  if (psa->pvData == nullptr) {
    std::free(block);
    return nullptr;
  }
  return psa;
}

SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return S_OK;
  if (LoadLocks(psa) > 0) return DISP_E_ARRAYISLOCKED;
  ReleaseElements(psa);
  std::free(psa->pvData);
  std::free(reinterpret_cast<char*>(psa) - kHeader);
  return S_OK;
}

HRESULT WINAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (ppsaOut == nullptr) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (psa == nullptr) return S_OK;
  VARTYPE vt = *VartypeOf(psa);
  SAFEARRAYBOUND bounds[64];
  if (psa->cDims > 64) return E_INVALIDARG;
  for (UINT d = 1; d <= psa->cDims; ++d) bounds[d - 1] = *Bound(psa, d);
  SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, bounds);
  if (copy == nullptr) return E_OUTOFMEMORY;
  size_t count = ElementCount(psa);
  if (vt == VT_BSTR) {
    auto* from = static_cast<BSTR*>(psa->pvData);
    auto* to = static_cast<BSTR*>(copy->pvData);
    for (size_t i = 0; i < count; ++i) to[i] = from[i] == nullptr ? nullptr : SysAllocStringLen(from[i], SysStringLen(from[i]));
  } else if (vt == VT_UNKNOWN) {
    auto* from = static_cast<IUnknown**>(psa->pvData);
    auto* to = static_cast<IUnknown**>(copy->pvData);
    for (size_t i = 0; i < count; ++i) {
      to[i] = from[i];
      if (to[i] != nullptr) to[i]->AddRef();
    }
  } else {
    std::memcpy(copy->pvData, psa->pvData, count * psa->cbElements);
  }
  *ppsaOut = copy;
  return S_OK;
}

HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
  ULONG current = LoadLocks(psa);
  do {
    if (current >= kMaxLocks) {
      *ppvData = nullptr;
      return E_UNEXPECTED;
    }
  } while (!ExchangeLocks(psa, &current, current + 1));
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  ULONG current = LoadLocks(psa);
  do {
    if (current == 0) return E_UNEXPECTED;
  } while (!ExchangeLocks(psa, &current, current - 1));
  return S_OK;
}

HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
  const SAFEARRAYBOUND* bound = Bound(psa, nDim);
  if (bound == nullptr) return DISP_E_BADINDEX;
  *plLbound = bound->lLbound;
  return S_OK;
}

HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
  const SAFEARRAYBOUND* bound = Bound(psa, nDim);
  if (bound == nullptr) return DISP_E_BADINDEX;
  // In 32-bit unsigned arithmetic, as Windows computes it: a bound near the ends of the LONG range wraps.
  *plUbound = static_cast<LONG>(static_cast<ULONG>(bound->lLbound) + bound->cElements - 1u);
  return S_OK;
}

UINT WINAPI SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
  *pvt = *VartypeOf(psa);
  return S_OK;
}
