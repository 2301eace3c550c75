// CPUID of the BSP of QEMU 7.2 guests with -smp 8,sockets=2,cores=2,threads=2, recorded
// from a guest (only the leaves the topology, APIC and timer code read). In every model leaf
// 0xB reports an SMT shift of 1 and a core shift of 2, leaf 0x80000007 EDX is 0 and leaves
// 0x15 and 0x16 are absent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/cpuid_table.h"

namespace qemu {

struct CpuidRow {
  uint32_t leaf, subleaf, eax, ebx, ecx, edx;
};

struct CpuModel {
  std::string name;
  std::vector<CpuidRow> rows;
};

// -accel tcg -cpu max: "AuthenticAMD", no topology extensions.
inline const CpuModel TcgMax = {
    "tcg_max",
    {
        {0x00000000, 0, 0x0000000d, 0x68747541, 0x444d4163, 0x69746e65},
        {0x00000001, 0, 0x00060fb1, 0x00040800, 0xf6d8320b, 0x1fcbfbfd},
        {0x00000004, 0, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
        {0x0000000b, 0, 0x00000001, 0x00000002, 0x00000100, 0x00000000},
        {0x0000000b, 1, 0x00000002, 0x00000004, 0x00000201, 0x00000000},
        {0x0000000b, 2, 0x00000000, 0x00000000, 0x00000002, 0x00000000},
        {0x80000000, 0, 0x8000000a, 0x68747541, 0x444d4163, 0x69746e65},
        {0x80000001, 0, 0x00060fb1, 0x00000000, 0x00000077, 0xedd3fbfd},
        {0x80000007, 0, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
        {0x80000008, 0, 0x00003928, 0x00000000, 0x00002003, 0x00000000},
    },
};

// -accel tcg -cpu Skylake-Client: "GenuineIntel"; leaf 4 reports the caches.
inline const CpuModel TcgSkylakeClient = {
    "tcg_skylake_client",
    {
        {0x00000000, 0, 0x0000000d, 0x756e6547, 0x6c65746e, 0x49656e69},
        {0x00000001, 0, 0x000506e3, 0x00040800, 0xf6d83203, 0x178bfbfd},
        {0x00000004, 0, 0x04000121, 0x01c0003f, 0x0000003f, 0x00000001},
        {0x00000004, 1, 0x04000122, 0x01c0003f, 0x0000003f, 0x00000001},
        {0x00000004, 2, 0x04004143, 0x03c0003f, 0x00000fff, 0x00000001},
        {0x00000004, 3, 0x0400c163, 0x03c0003f, 0x00003fff, 0x00000006},
        {0x0000000b, 0, 0x00000001, 0x00000002, 0x00000100, 0x00000000},
        {0x0000000b, 1, 0x00000002, 0x00000004, 0x00000201, 0x00000000},
        {0x0000000b, 2, 0x00000000, 0x00000000, 0x00000002, 0x00000000},
        {0x80000000, 0, 0x80000008, 0x756e6547, 0x6c65746e, 0x49656e69},
        {0x80000001, 0, 0x000506e3, 0x00000000, 0x00000021, 0x28100800},
        {0x80000007, 0, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
        {0x80000008, 0, 0x00003028, 0x00000000, 0x00002003, 0x00000000},
    },
};

// -accel kvm -cpu EPYC on an AMD host: topology extensions, leaf 0x8000001E.
inline const CpuModel KvmEpyc = {
    "kvm_epyc",
    {
        {0x00000000, 0, 0x0000000d, 0x68747541, 0x444d4163, 0x69746e65},
        {0x00000001, 0, 0x00800f12, 0x00040800, 0xf6f83203, 0x178bfbfd},
        {0x00000004, 0, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
        {0x0000000b, 0, 0x00000001, 0x00000002, 0x00000100, 0x00000000},
        {0x0000000b, 1, 0x00000002, 0x00000004, 0x00000201, 0x00000000},
        {0x0000000b, 2, 0x00000000, 0x00000000, 0x00000002, 0x00000000},
        {0x80000000, 0, 0x8000001e, 0x68747541, 0x444d4163, 0x69746e65},
        {0x80000001, 0, 0x00800f12, 0x00000000, 0x004003b3, 0x23d3fbfd},
        {0x80000007, 0, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
        {0x80000008, 0, 0x00003028, 0x00000000, 0x00002003, 0x00000000},
        {0x8000001e, 0, 0x00000000, 0x00000100, 0x00000000, 0x00000000},
    },
};

inline const CpuModel *const AllModels[] = {&TcgMax, &TcgSkylakeClient, &KvmEpyc};

// Leaves 4, 0xB and 0x1F are indexed by subleaf, the others plain.
inline void Load(const CpuModel &model, sim::CpuidTable &table) {
  table.Clear();
  for (const CpuidRow &r : model.rows) {
    const sim::CpuidRegs regs{r.eax, r.ebx, r.ecx, r.edx};
    if (r.leaf == 0x4 || r.leaf == 0xB || r.leaf == 0x1F) {
      table.SetSub(r.leaf, r.subleaf, regs);
    } else {
      table.Set(r.leaf, regs);
    }
  }
}

} // namespace qemu
