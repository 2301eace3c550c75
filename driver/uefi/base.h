// UEFI base types, status codes, memory types and attributes, TPLs and event types,
// written from the published UEFI 2.10 standard (sections 2.3.1, Appendix D, 7.1, 7.2).
#pragma once

#include <stddef.h>
#include <stdint.h>

// EFIAPI is the Microsoft x64 calling convention in every build, so protocol records built
// by the simulator, the testbed and the real firmware are called the same way.
#define EFIAPI __attribute__((ms_abi))

// Records and function tables here are built from these fixed-width names, so their layout does
// not shift with the width a compiler gives int or long. CHAR16 is char16_t, so a string literal
// for it takes the u prefix; wchar_t is 4 bytes on some platforms and would not match.
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
// Pointer-sized in UEFI and fixed at 64 bits here, which ties every structure that uses it to
// 64-bit targets.
typedef uint64_t UINTN;
typedef int64_t INTN;
// One byte, not a C++ bool: it can hold values other than 0 and 1, so test it for zero or non-zero
// instead of comparing with TRUE.
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// The first three fields are integers and therefore little-endian in memory, while Data4 is a
// plain byte sequence: a Data1 of 0x26baccb1 is stored as B1 CC BA 26. The fields leave no
// padding, which lets GuidEquals compare raw bytes.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Status codes (Appendix D). Errors carry the top bit.
#define EFI_ERROR_BIT 0x8000000000000000ULL
#define EFI_ENCODE_ERROR(n) (EFI_ERROR_BIT | (n))
// The top bit is the sign bit once the value is cast to INTN, so this is a sign test.
// EFI_NOT_FOUND, 0x800000000000000E, is negative and gives true; EFI_WARN_STALE_DATA, 5, gives
// false. A caller that must not accept a warning has to compare with EFI_SUCCESS itself.
#define EFI_ERROR(s) (((INTN)(EFI_STATUS)(s)) < 0)

#define EFI_SUCCESS 0ULL
#define EFI_LOAD_ERROR EFI_ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER EFI_ENCODE_ERROR(2)
#define EFI_UNSUPPORTED EFI_ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE EFI_ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL EFI_ENCODE_ERROR(5)
#define EFI_NOT_READY EFI_ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR EFI_ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED EFI_ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES EFI_ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED EFI_ENCODE_ERROR(10)
#define EFI_VOLUME_FULL EFI_ENCODE_ERROR(11)
#define EFI_NO_MEDIA EFI_ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED EFI_ENCODE_ERROR(13)
#define EFI_NOT_FOUND EFI_ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED EFI_ENCODE_ERROR(15)
#define EFI_NO_RESPONSE EFI_ENCODE_ERROR(16)
#define EFI_NO_MAPPING EFI_ENCODE_ERROR(17)
#define EFI_TIMEOUT EFI_ENCODE_ERROR(18)
#define EFI_NOT_STARTED EFI_ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED EFI_ENCODE_ERROR(20)
#define EFI_ABORTED EFI_ENCODE_ERROR(21)
#define EFI_ICMP_ERROR EFI_ENCODE_ERROR(22)
#define EFI_TFTP_ERROR EFI_ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR EFI_ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION EFI_ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION EFI_ENCODE_ERROR(26)
#define EFI_CRC_ERROR EFI_ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA EFI_ENCODE_ERROR(28)
#define EFI_END_OF_FILE EFI_ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE EFI_ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA EFI_ENCODE_ERROR(33)
#define EFI_IP_ADDRESS_CONFLICT EFI_ENCODE_ERROR(34)
#define EFI_HTTP_ERROR EFI_ENCODE_ERROR(35)

// Warnings leave the top bit clear, so their numbers overlap those of the errors: 4 is
// EFI_WARN_BUFFER_TOO_SMALL, while EFI_BAD_BUFFER_SIZE is 4 with the top bit set. Compare whole
// values, never only the low part.
#define EFI_WARN_UNKNOWN_GLYPH 1ULL
#define EFI_WARN_DELETE_FAILURE 2ULL
#define EFI_WARN_WRITE_FAILURE 3ULL
#define EFI_WARN_BUFFER_TOO_SMALL 4ULL
#define EFI_WARN_STALE_DATA 5ULL
#define EFI_WARN_FILE_SYSTEM 6ULL
#define EFI_WARN_RESET_REQUIRED 7ULL

// Memory types (section 7.2, EFI_MEMORY_TYPE).
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  // One past the last type listed, useful as a bound or array size but not as the type of a memory
  // range.
  EfiMaxMemoryType = 16,
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

// Decides how the address handed to the page allocator is read: ignored, an upper limit, or the
// exact place wanted.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4);

// Memory attribute bits (section 7.2, EFI_MEMORY_DESCRIPTOR.Attribute).
#define EFI_MEMORY_UC 0x0000000000000001ULL
#define EFI_MEMORY_WC 0x0000000000000002ULL
#define EFI_MEMORY_WT 0x0000000000000004ULL
#define EFI_MEMORY_WB 0x0000000000000008ULL
#define EFI_MEMORY_UCE 0x0000000000000010ULL
// As used today this is a caching mode like UC, WC, WT and WB. Pages are made read-only with
// EFI_MEMORY_RO.
#define EFI_MEMORY_WP 0x0000000000001000ULL
#define EFI_MEMORY_RP 0x0000000000002000ULL
#define EFI_MEMORY_XP 0x0000000000004000ULL
#define EFI_MEMORY_NV 0x0000000000008000ULL
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ULL
#define EFI_MEMORY_RO 0x0000000000020000ULL
#define EFI_MEMORY_SP 0x0000000000040000ULL
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ULL
// Covers bits 44 to 59, a 16-bit field rather than a set of flags: shift right by 44 to read it,
// and only when EFI_MEMORY_ISA_VALID (bit 62) is set.
#define EFI_MEMORY_ISA_MASK 0x0FFFF00000000000ULL
#define EFI_MEMORY_ISA_VALID 0x4000000000000000ULL
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

#define EFI_PAGE_SIZE 0x1000ULL
#define EFI_PAGE_SHIFT 12
// Rounds up by testing the remainder after the shift, so a size near the top of the range does not
// wrap as adding 0xFFF first would. 0 gives 0, 0x1000 gives 1 and 0x1001 gives 2. The argument is
// evaluated twice, so it must have no side effects.
#define EFI_SIZE_TO_PAGES(s) (((s) >> EFI_PAGE_SHIFT) + (((s) & (EFI_PAGE_SIZE - 1)) ? 1 : 0))
// The cast comes before the shift so that a 32-bit page count keeps its high bits: 0x100000 pages
// are 0x100000000 bytes, which no longer fit in 32 bits.
#define EFI_PAGES_TO_SIZE(p) ((UINT64)(p) << EFI_PAGE_SHIFT)

// Task priority levels (section 7.1).
#define TPL_APPLICATION 4ULL
#define TPL_CALLBACK 8ULL
#define TPL_NOTIFY 16ULL
#define TPL_HIGH_LEVEL 31ULL

// Event types (section 7.1, CreateEvent).
#define EVT_TIMER 0x80000000U
#define EVT_RUNTIME 0x40000000U
#define EVT_NOTIFY_WAIT 0x00000100U
#define EVT_NOTIFY_SIGNAL 0x00000200U
// This value and the next are complete event types, not single flags. 0x201 already contains
// EVT_NOTIFY_SIGNAL, and 0x60000202 contains both EVT_RUNTIME and EVT_NOTIFY_SIGNAL, so recognise
// them by equality and not by a bit test.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201U
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202U

enum EFI_TIMER_DELAY : UINT32 {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};
static_assert(sizeof(EFI_TIMER_DELAY) == 4);

// Firmware makes this call, so the function needs EFIAPI; with another convention it would look
// for Event and Context in the wrong registers.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };

// Compares two GUIDs byte for byte.
inline bool GuidEquals(const EFI_GUID &A, const EFI_GUID &B) {
  // Reading through an unsigned byte type is allowed for any object, so the comparison breaks no
  // aliasing rule.
  const UINT8 *a = reinterpret_cast<const UINT8 *>(&A);
  const UINT8 *b = reinterpret_cast<const UINT8 *>(&B);
  // 16 is the size asserted for EFI_GUID; the loop stops at the first byte that differs.
  for (int i = 0; i < 16; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
