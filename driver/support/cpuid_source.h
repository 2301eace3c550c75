// CPUID as plain data: decoders that only interpret CPUID results read them through a
// CPUID_SOURCE, so they run on the live processor or on a recorded table alike.
#pragma once

#include "uefi/base.h"

struct CPUID_REGISTERS {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
};

typedef CPUID_REGISTERS (*CPUID_READER)(const VOID *Context, UINT32 Leaf, UINT32 Subleaf);

struct CPUID_SOURCE {
  CPUID_READER Read;
  const VOID *Context;

  CPUID_REGISTERS operator()(UINT32 Leaf, UINT32 Subleaf = 0) const { return Read(Context, Leaf, Subleaf); }
};

// The calling processor's CPUID.
CPUID_SOURCE ProcessorCpuid();

// True when EBX, EDX, ECX spell the 12 characters of Text in that order (the layout of the
// vendor string of leaf 0 and of hypervisor signatures).
bool CpuidTextEquals(const CPUID_REGISTERS &Registers, const CHAR8 *Text);
