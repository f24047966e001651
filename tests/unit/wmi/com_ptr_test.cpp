// The owning COM reference: one reference held per ComPtr, released exactly once.
#include <gtest/gtest.h>

#include <utility>

#include "PivaloService/Source/com_ptr.h"

namespace {

using qmz::ComPtr;

// Counts its references; answers IUnknown only.
struct Counted : IUnknown {
  ULONG references = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
};

TEST(ComPtr, ShareAddsAndAdoptTakesOver) {
  Counted object;
  {
    ComPtr<Counted> shared = ComPtr<Counted>::Share(&object);
    EXPECT_EQ(2u, object.references);
    object.AddRef();
    ComPtr<Counted> adopted = ComPtr<Counted>::Adopt(&object);
    EXPECT_EQ(3u, object.references);
    EXPECT_EQ(&object, adopted.Get());
  }
  EXPECT_EQ(1u, object.references);
}

TEST(ComPtr, CopyMoveAndAssignmentKeepTheCount) {
  Counted object;
  Counted other;
  {
    ComPtr<Counted> first = ComPtr<Counted>::Share(&object);
    ComPtr<Counted> copy = first;
    EXPECT_EQ(3u, object.references);
    ComPtr<Counted> moved = std::move(copy);
    EXPECT_EQ(3u, object.references);
    EXPECT_FALSE(copy);
    moved = ComPtr<Counted>::Share(&other);
    EXPECT_EQ(2u, object.references);
    EXPECT_EQ(2u, other.references);
    moved = moved;  // self-assignment keeps the reference
    EXPECT_EQ(2u, other.references);
    first = nullptr;
    EXPECT_EQ(1u, object.references);
  }
  EXPECT_EQ(1u, object.references);
  EXPECT_EQ(1u, other.references);
}

TEST(ComPtr, ReceiveReleasesWhatWasHeldAndDetachGivesItUp) {
  Counted object;
  ComPtr<Counted> holder = ComPtr<Counted>::Share(&object);
  Counted** slot = holder.Receive();
  EXPECT_EQ(1u, object.references);
  EXPECT_EQ(nullptr, *slot);
  object.AddRef();
  *slot = &object;
  EXPECT_EQ(&object, holder.Get());
  Counted* detached = holder.Detach();
  EXPECT_FALSE(holder);
  EXPECT_EQ(2u, object.references);
  detached->Release();
}

TEST(ComPtr, AsQueriesWithTheGivenId) {
  Counted object;
  ComPtr<Counted> holder = ComPtr<Counted>::Share(&object);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(S_OK, holder.As(IID_IUnknown, &unknown));
  EXPECT_EQ(static_cast<IUnknown*>(&object), unknown.Get());
  EXPECT_EQ(3u, object.references);
  const IID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(E_NOINTERFACE, holder.As(other, &unknown));
  EXPECT_FALSE(unknown);
  EXPECT_EQ(2u, object.references);
  ComPtr<Counted> empty;
  EXPECT_EQ(E_POINTER, empty.As(IID_IUnknown, &unknown));
}

}  // namespace
