// The compiler emits calls to memcpy, memmove and memset for structure copies and large
// initializers even in freestanding code; the image resolves them to the driver's primitives.
#include "platform/memory.h"

extern "C" {
void *memcpy(void *Destination, const void *Source, size_t Length) {
  CopyBytes(Destination, Source, Length);
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  CopyBytes(Destination, Source, Length);
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  FillBytes(Buffer, Length, static_cast<UINT8>(Value));
  return Buffer;
}
}
