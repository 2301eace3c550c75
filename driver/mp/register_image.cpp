// The register images that make an AP look like another processor: what CaptureRegisterImage
// takes and ApplyRegisterImage loads.
#include "mp/ap_work_loop.h"
#include "platform/cpu.h"
#include "platform/cpuid_bits.h"

static constexpr UINT32 TssDescriptorBusy = 1U << 9;
static constexpr UINT32 DescriptorPresent = 1U << 15;

static bool HasDebugExtensions() {
  UINT32 edx = 0;
  QueryCpuid(CPUID_VERSION_INFO, nullptr, nullptr, nullptr, &edx);
  return (edx & CPUID_1_EDX_DE) != 0;
}

void CaptureRegisterImage(REGISTER_IMAGE *Image) {
  Image->Cr0 = ReadCr0();
  Image->Cr3 = ReadCr3();
  Image->Cr4 = ReadCr4();
  if (HasDebugExtensions()) {
    Image->Dr0 = ReadDebugRegister(0);
    Image->Dr1 = ReadDebugRegister(1);
    Image->Dr2 = ReadDebugRegister(2);
    Image->Dr3 = ReadDebugRegister(3);
    Image->Dr6 = ReadDebugRegister(6);
    Image->Dr7 = ReadDebugRegister(7);
  }
  SaveGdtr(&Image->Gdtr);
  SaveIdtr(&Image->Idtr);
  Image->Tr = SaveTr();
}

void ApplyRegisterImage(const REGISTER_IMAGE *Image, bool WithDebugRegisters) {
  // After INIT CR0.WP is clear, and CR4.CET cannot be set before WP is.
  LoadControlRegisters(Image->Cr0, Image->Cr3, Image->Cr4);
  if (WithDebugRegisters && HasDebugExtensions()) {
    WriteDebugRegister(0, Image->Dr0);
    WriteDebugRegister(1, Image->Dr1);
    WriteDebugRegister(2, Image->Dr2);
    WriteDebugRegister(3, Image->Dr3);
    WriteDebugRegister(6, Image->Dr6);
    WriteDebugRegister(7, Image->Dr7);
  }
  LoadGdtr(&Image->Gdtr);
  LoadIdtr(&Image->Idtr);
  // LTR faults on a busy descriptor, and the one the image names was marked busy when the
  // processor it was captured from loaded it.
  const UINT16 tr = Image->Tr;
  if (tr == 0 || tr >= Image->Gdtr.Limit) return;
  volatile UINT32 *high = reinterpret_cast<volatile UINT32 *>(Image->Gdtr.Base + tr + 4);
  if ((*high & DescriptorPresent) == 0) return;
  *high = *high & ~TssDescriptorBusy;
  LoadTr(tr);
}
