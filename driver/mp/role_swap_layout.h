// Numbers shared by SwapRoles (role_swap.S) and the C++ side: the exchange record of one side of
// a BSP switch and what SwapRoles keeps on the stack it leaves behind. role_swap.h pins them
// against ROLE_SWAP_RECORD with static_assert; role_swap.S checks its frame at assembly time.
#pragma once

// ROLE_SWAP_RECORD: State byte at 0, saved stack pointer at 8, 16 bytes.
#define ROLE_SWAP_STATE 0
#define ROLE_SWAP_STACK_POINTER 8
#define ROLE_SWAP_RECORD_SIZE 16

// State byte values.
#define ROLE_SWAP_IDLE 0
#define ROLE_SWAP_SAVED 1
#define ROLE_SWAP_LOADED 2

// Below the 15 general registers and RFLAGS: the registers the Microsoft x64 convention also
// keeps across a call, XMM6 to XMM15 (16 bytes each), then MXCSR and the x87 control word.
#define ROLE_SWAP_XMM_BYTES 160
#define ROLE_SWAP_MXCSR 160
#define ROLE_SWAP_FPU_CONTROL 164
#define ROLE_SWAP_EXTENDED_BYTES 176
// Everything SwapRoles pushes below its return address.
#define ROLE_SWAP_FRAME_BYTES (16 * 8 + ROLE_SWAP_EXTENDED_BYTES)
