// The host stand-in for the AP start-up trampoline image (ap_trampoline.S exists in the image
// only). Its bytes are a pattern, not code: sim::MpSystem checks that the BSP copied the
// real-mode part to the start-up page and the rest to the address the launch block names,
// then does what the code would do.
#include "mp/trampoline.h"

struct SIM_TRAMPOLINE_IMAGE {
  UINT8 Bytes[TRAMPOLINE_SIZE];
};

static constexpr SIM_TRAMPOLINE_IMAGE MakeTrampolineImage() {
  SIM_TRAMPOLINE_IMAGE image{};
  for (UINT32 i = 0; i < TRAMPOLINE_SIZE; ++i) image.Bytes[i] = static_cast<UINT8>(i * 37 + 11);
  return image;
}

extern "C" {
extern const SIM_TRAMPOLINE_IMAGE SimTrampolineImage;
const SIM_TRAMPOLINE_IMAGE SimTrampolineImage = MakeTrampolineImage();
extern const UINT8 ApTrampoline[TRAMPOLINE_SIZE] __attribute__((alias("SimTrampolineImage")));
}
