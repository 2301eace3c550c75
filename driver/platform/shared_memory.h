// Memory the processors share: the words of the MP records, the control block, the wake words
// and the launch block that one processor writes while another looks. Every access of that kind
// goes through these accessors (or a SHARED_WORD field), so that each one is a step at which the
// host simulator may let another processor act or an INIT land (sim/mp_system.h). In the image
// they are the plain atomic accesses, with nothing around them.
#pragma once

#include "uefi/base.h"

#if defined(X64CPU_HOST)
// A processor is about to read (Writes false) or change the shared word of Size bytes at Address.
void SharedMemoryStep(const volatile void *Address, UINT32 Size, bool Writes);
#else
inline void SharedMemoryStep(const volatile void *, UINT32, bool) {}
#endif

template <int Order = __ATOMIC_SEQ_CST, typename T> inline T AtomicLoad(const volatile T *Address) {
  SharedMemoryStep(Address, sizeof(T), false);
  return __atomic_load_n(Address, Order);
}

template <int Order = __ATOMIC_SEQ_CST, typename T> inline void AtomicStore(volatile T *Address, T Value) {
  SharedMemoryStep(Address, sizeof(T), true);
  __atomic_store_n(Address, Value, Order);
}

// Address holds Expected: Desired is stored, true. Otherwise Expected receives what it holds.
template <int Order = __ATOMIC_SEQ_CST, typename T>
inline bool AtomicCompareExchange(volatile T *Address, T *Expected, T Desired) {
  SharedMemoryStep(Address, sizeof(T), true);
  constexpr int failure = Order == __ATOMIC_RELEASE ? __ATOMIC_RELAXED
                          : Order == __ATOMIC_ACQ_REL ? __ATOMIC_ACQUIRE
                                                      : Order;
  return __atomic_compare_exchange_n(Address, Expected, Desired, false, Order, failure);
}

// Both return the value before the change.
template <int Order = __ATOMIC_SEQ_CST, typename T> inline T AtomicFetchAdd(volatile T *Address, T Value) {
  SharedMemoryStep(Address, sizeof(T), true);
  return __atomic_fetch_add(Address, Value, Order);
}
template <int Order = __ATOMIC_SEQ_CST, typename T> inline T AtomicFetchSub(volatile T *Address, T Value) {
  SharedMemoryStep(Address, sizeof(T), true);
  return __atomic_fetch_sub(Address, Value, Order);
}

// A field that processors share, read and written whole: each read and each write is one step
// as above. The layout is that of a volatile T.
template <typename T> struct SHARED_WORD {
  volatile T Value;

  operator T() const {
    SharedMemoryStep(&Value, sizeof(T), false);
    return Value;
  }
  SHARED_WORD &operator=(T NewValue) {
    SharedMemoryStep(&Value, sizeof(T), true);
    Value = NewValue;
    return *this;
  }
  T FetchAdd(T Amount) { return AtomicFetchAdd(&Value, Amount); }
};
static_assert(sizeof(SHARED_WORD<UINT32>) == 4 && alignof(SHARED_WORD<UINT32>) == 4);
static_assert(sizeof(SHARED_WORD<UINT8>) == 1);
