// The symbols of boot/earlier_ap_start.S: the testbed's own AP start-up code (real mode to long
// mode), used to play the earlier boot phase and, after ExitBootServices, the operating system.
#pragma once

#include "machine.h"

extern "C" const UINT8 EarlierApStart[], EarlierApStartEnd[], EarlierAp32[], EarlierAp64[];
extern "C" const UINT8 EarlierApGdtr[], EarlierApProtectedEntry[], EarlierApLongEntry[], EarlierApCr3[],
    EarlierApEferBits[], EarlierApCr4Bits[];
extern "C" tb::TABLE_REGISTER EarlierApIdtr;
extern "C" UINT64 EarlierApStackBase, EarlierApStackBytes;
extern "C" volatile UINT32 EarlierApCounter;
