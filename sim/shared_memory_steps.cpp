// The host implementation of platform/shared_memory.h: each access of a shared word is a step
// of the calling processor, where an interleaving MpSystem may let another processor act or an
// INIT land (sim/mp_system.h). Without one, the access is just the access.
#include "platform/shared_memory.h"

#include "sim/machine.h"
#include "sim/mp_system.h"

void SharedMemoryStep(const volatile void *Address, UINT32 Size, bool Writes) {
  sim::MpSystem::SharedStep(Writes, const_cast<const void *>(Address), Size);
}
