// Numbers shared by the parking loop (parking_loop.S) and the C++ side. Plain preprocessor
// constants so that both languages read one definition; parking_loop.S checks its size against
// PARKING_LOOP_SIZE at assembly time.
#pragma once

// Bytes of ParkingLoop, the code copied into the parking block.
#define PARKING_LOOP_SIZE 59

// Where ParkingLoop finds its fifth argument (the page-table root) on entry: above the return
// address and the 32 bytes of shadow space of the Microsoft x64 convention.
#define PARKING_ROOT_ARGUMENT 40
