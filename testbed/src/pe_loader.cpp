/*
 * Turns a driver file in memory into a relocated image with a handle, then calls its entry point.
 * LoadDriverImage checks the headers, copies the sections to their RVAs, patches addresses in the
 * copy, and fills the shared Driver record only after the last check has passed. StartDriverImage
 * relies on that record, so it must follow a successful load.
 */
#include "pe_loader.h"

#include "console.h"
#include "memory_map.h"
#include "protocols.h"

namespace tb {
namespace {

constexpr UINT16 MachineX64 = 0x8664;
constexpr UINT16 SubsystemBootServiceDriver = 11;
constexpr UINT16 OptionalMagicPe32Plus = 0x20B;
constexpr UINT32 DirImport = 1, DirBaseReloc = 5;
constexpr UINT16 RelAbsolute = 0, RelDir64 = 10;

struct LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
};
// Drivers read this structure by offset, so a shifted ImageBase must stop the build.
static_assert(__builtin_offsetof(LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
constexpr EFI_GUID LoadedImageGuid = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Static because the handle database keeps a pointer to it, not a copy.
LOADED_IMAGE_PROTOCOL DriverLoadedImage;

// Copies bytes because fields in the file need not be aligned for T.
template <typename T>
T Read(const UINT8 *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

bool Failed(char *why, UINTN size, const char *text, UINT64 a = 0) {
  Format(why, size, text, a);
  return false;
}

}  // namespace

bool LoadDriverImage(const UINT8 *f, UINT64 size, char *why, UINTN whySize) {
  if (size < 0x100 || f[0] != 'M' || f[1] != 'Z') return Failed(why, whySize, "no MZ header");
  UINT32 pe = Read<UINT32>(f + 0x3C);
  // The 24 bytes are the signature and COFF header, the 112 the fixed part of a PE32+ optional
  // header before its data directories.
  if (pe + 24 + 112 > size || Read<UINT32>(f + pe) != 0x00004550) return Failed(why, whySize, "no PE signature");
  const UINT8 *coff = f + pe + 4;
  UINT16 machine = Read<UINT16>(coff);
  if (machine != MachineX64) return Failed(why, whySize, "machine 0x%lx is not x64 (0x8664)", machine);
  UINT16 sections = Read<UINT16>(coff + 2);
  UINT16 optSize = Read<UINT16>(coff + 16);
  const UINT8 *opt = coff + 20;
  if (Read<UINT16>(opt) != OptionalMagicPe32Plus) return Failed(why, whySize, "not a PE32+ optional header");
  UINT16 subsystem = Read<UINT16>(opt + 68);
  if (subsystem != SubsystemBootServiceDriver)
    return Failed(why, whySize, "subsystem %lu is not an EFI boot-service driver (11)", subsystem);
  UINT32 entryRva = Read<UINT32>(opt + 16);
  UINT64 linkBase = Read<UINT64>(opt + 24);
  UINT32 sectionAlign = Read<UINT32>(opt + 32);
  UINT32 imageSize = Read<UINT32>(opt + 56);
  UINT32 headerSize = Read<UINT32>(opt + 60);
  UINT32 dirCount = Read<UINT32>(opt + 108);
  if (sectionAlign < 0x1000 || (sectionAlign & 0xFFF) != 0)
    return Failed(why, whySize, "section alignment 0x%lx is not a multiple of 4 KiB", sectionAlign);
  if (headerSize > size || headerSize > imageSize) return Failed(why, whySize, "headers larger than the image");
  // A directory outside the declared count or the optional header counts as absent, with size 0.
  // Entry 5 spans bytes 152 to 159, so it needs an optional header of at least 160 bytes.
  auto dir = [&](UINT32 i, UINT32 *rva, UINT32 *len) {
    *rva = *len = 0;
    if (i < dirCount && 112 + 8 * (i + 1) <= optSize) {
      *rva = Read<UINT32>(opt + 112 + 8 * i);
      *len = Read<UINT32>(opt + 116 + 8 * i);
    }
  };
  UINT32 importRva, importSize, relocRva, relocSize;
  dir(DirImport, &importRva, &importSize);
  dir(DirBaseReloc, &relocRva, &relocSize);
  // Nothing here resolves imports, so their addresses would stay unfilled.
  if (importSize != 0) return Failed(why, whySize, "the image imports symbols (import directory of %lu bytes)", importSize);

  UINT64 pages = EFI_SIZE_TO_PAGES(imageSize);
  UINT64 base = AllocatePagesOrDie(EfiBootServicesCode, pages, 0xFFFFFFFFULL);
  // The first block stays allocated, so the second one gets another address.
  if (base == linkBase) {
    // Load elsewhere on purpose: the relocations must be exercised.
    base = AllocatePagesOrDie(EfiBootServicesCode, pages, 0xFFFFFFFFULL);
  }
  UINT8 *image = reinterpret_cast<UINT8 *>(base);
  // Bytes that no section fills, such as uninitialised data, must read as zero.
  memset(image, 0, EFI_PAGES_TO_SIZE(pages));
  memcpy(image, f, headerSize);
  const UINT8 *sect = opt + optSize;
  if (sect + 40ULL * sections > f + size) return Failed(why, whySize, "section table outside the file");
  for (UINT16 i = 0; i < sections; ++i) {
    const UINT8 *s = sect + 40 * i;
    UINT32 vsize = Read<UINT32>(s + 8);
    UINT32 va = Read<UINT32>(s + 12);
    UINT32 rawSize = Read<UINT32>(s + 16);
    UINT32 rawPtr = Read<UINT32>(s + 20);
    // A virtual size of 0x3000 with 0x200 raw bytes copies 0x200 and leaves the rest zero; 0x1234
    // with 0x1400 copies 0x1234, dropping file padding. With a virtual size of 0 the raw size
    // counts.
    UINT32 copy = rawSize < vsize || vsize == 0 ? rawSize : vsize;
    UINT64 span = static_cast<UINT64>(va) + (vsize > copy ? vsize : copy);
    if (span > EFI_PAGES_TO_SIZE(pages)) return Failed(why, whySize, "section %lu lies outside SizeOfImage", i);
    if (copy != 0 && static_cast<UINT64>(rawPtr) + copy > size)
      return Failed(why, whySize, "section %lu data lies outside the file", i);
    if (copy != 0) memcpy(image + va, f + rawPtr, copy);
  }

  // Unsigned wrap-around handles a lower load address: for link base 0x180000000 and base
  // 0x7E000000, the pointer 0x180001010 becomes 0x7E001010.
  UINT64 delta = base - linkBase;
  UINT32 fixups = 0;
  if (relocSize != 0) {
    if (static_cast<UINT64>(relocRva) + relocSize > imageSize) return Failed(why, whySize, "relocations outside the image");
    const UINT8 *p = image + relocRva;
    const UINT8 *end = p + relocSize;
    while (p + 8 <= end) {
      UINT32 pageRva = Read<UINT32>(p);
      UINT32 blockSize = Read<UINT32>(p + 4);
      // A size of 0 would keep the loop on the same block for ever, and a block cannot be smaller
      // than its 8-byte header.
      if (blockSize < 8 || p + blockSize > end) return Failed(why, whySize, "bad relocation block size %lu", blockSize);
      for (UINT32 k = 8; k + 2 <= blockSize; k += 2) {
        UINT16 entry = Read<UINT16>(p + k);
        // The top 4 bits are the type and the low 12 the offset in the page: 0xA010 in the block
        // for RVA 0x1000 is a DIR64 fixup at 0x1010.
        UINT16 type = entry >> 12;
        UINT32 offset = pageRva + (entry & 0xFFF);
        if (type == RelAbsolute) continue;
        if (type != RelDir64) return Failed(why, whySize, "unsupported relocation type %lu", type);
        if (offset + 8ULL > imageSize) return Failed(why, whySize, "relocation at 0x%lx outside the image", offset);
        UINT64 v = Read<UINT64>(image + offset) + delta;
        memcpy(image + offset, &v, 8);
        ++fixups;
      }
      p += blockSize;
    }
  }
  if (entryRva == 0 || entryRva >= imageSize) return Failed(why, whySize, "entry point RVA 0x%lx outside the image", entryRva);

  Driver.Base = base;
  Driver.Size = imageSize;
  Driver.LinkBase = linkBase;
  Driver.Entry = base + entryRva;
  Driver.Relocations = fixups;

  DriverLoadedImage = LOADED_IMAGE_PROTOCOL{};
  DriverLoadedImage.Revision = 0x1000;
  DriverLoadedImage.ParentHandle = TestbedImageHandle;
  DriverLoadedImage.SystemTable = &SystemTable;
  DriverLoadedImage.ImageBase = image;
  DriverLoadedImage.ImageSize = imageSize;
  DriverLoadedImage.ImageCodeType = EfiBootServicesCode;
  DriverLoadedImage.ImageDataType = EfiBootServicesData;
  // A null handle asks the install service for a new one.
  EFI_HANDLE h = nullptr;
  EFI_GUID g = LoadedImageGuid;
  InstallProtocolInterfaceService(&h, &g, EFI_NATIVE_INTERFACE, &DriverLoadedImage);
  Driver.Handle = h;
  return true;
}

EFI_STATUS StartDriverImage() {
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Driver.Entry);
  // Set before the call, so code that runs during the entry point already sees it.
  Driver.EntryCalled = true;
  Driver.EntryStatus = entry(Driver.Handle, &SystemTable);
  return Driver.EntryStatus;
}

}  // namespace tb
