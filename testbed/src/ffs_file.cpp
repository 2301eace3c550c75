/*
 * Checks one firmware file in memory and finds the driver image inside it. ReadFfsDriverFile
 * proves the header first, then the size, type and data checksum, and only then walks the
 * sections, so each later step can rely on lengths already checked against the buffer. Nothing is
 * copied: the results point into the caller's buffer, which must outlive them. A failed check ends
 * in Refuse, which formats the reason and yields false.
 */
#include "ffs_file.h"

#include "console.h"

namespace tb {
namespace {

// EFI_FFS_FILE_HEADER and EFI_COMMON_SECTION_HEADER.
struct FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 HeaderChecksum;
  UINT8 FileChecksum;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
};
static_assert(sizeof(FFS_FILE_HEADER) == 24);
static_assert(__builtin_offsetof(FFS_FILE_HEADER, HeaderChecksum) == 16);
static_assert(__builtin_offsetof(FFS_FILE_HEADER, State) == 23);

constexpr UINT8 FvFileTypeDriver = 0x07;
constexpr UINT8 FfsAttribLargeFile = 0x01, FfsAttribChecksum = 0x40;
constexpr UINT8 FfsFixedChecksum = 0xAA;
constexpr UINT8 SectionPe32 = 0x10, SectionDxeDepex = 0x13;
constexpr UINT32 SectionHeaderSize = 4;

// Little-endian 24-bit number: bytes 34 12 00 give 0x1234.
UINT32 Size24(const UINT8 *p) { return p[0] | (p[1] << 8) | (static_cast<UINT32>(p[2]) << 16); }

UINT8 Sum8(const UINT8 *p, UINT64 n) {
  UINT8 s = 0;
  for (UINT64 i = 0; i < n; ++i) s = static_cast<UINT8>(s + p[i]);
  return s;
}

bool Refuse(char *why, UINTN size, const char *text, UINT64 a = 0, UINT64 b = 0) {
  Format(why, size, text, a, b);
  return false;
}

}  // namespace

bool ReadFfsDriverFile(const UINT8 *f, UINT64 fileSize, FFS_DRIVER_FILE *out, char *why, UINTN whySize) {
  if (fileSize < sizeof(FFS_FILE_HEADER)) return Refuse(why, whySize, "%lu bytes hold no file header", fileSize);
  FFS_FILE_HEADER h;
  // The copy gives aligned access to the header wherever the file starts in memory.
  memcpy(&h, f, sizeof h);
  // The header checksum counts the header with the file checksum and the state taken as zero.
  UINT8 sum = static_cast<UINT8>(Sum8(f, sizeof h) - h.FileChecksum - h.State);
  if (sum != 0) return Refuse(why, whySize, "header checksum: the header sums to 0x%lx", sum);
  if (h.Attributes & FfsAttribLargeFile) return Refuse(why, whySize, "large files are not read here");
  UINT32 size = Size24(h.Size);
  // This bound keeps the checksum and the section walk below inside the buffer.
  if (size < sizeof h || size > fileSize) return Refuse(why, whySize, "size %lu, %lu bytes there", size, fileSize);
  if (h.Type != FvFileTypeDriver) return Refuse(why, whySize, "type 0x%lx is not a DXE driver", h.Type);
  const UINT8 *data = f + sizeof h;
  UINT64 dataSize = size - sizeof h;
  if (h.Attributes & FfsAttribChecksum) {
    // Data and checksum cancel out modulo 256: data summing to 0x30 needs a file checksum of 0xD0.
    if (static_cast<UINT8>(Sum8(data, dataSize) + h.FileChecksum) != 0)
      return Refuse(why, whySize, "file checksum 0x%lx does not match the data", h.FileChecksum);
  } else if (h.FileChecksum != FfsFixedChecksum) {
    return Refuse(why, whySize, "file checksum 0x%lx without FFS_ATTRIB_CHECKSUM (0xAA expected)", h.FileChecksum);
  }
  *out = {};
  // From here on a refusal can leave Out partly filled, so callers must go by the return value.
  out->Name = h.Name;
  UINT64 at = sizeof h;  // sections are aligned to 4 bytes from the start of the file
  while (at < size) {
    if (size - at < SectionHeaderSize) return Refuse(why, whySize, "section header at %lu runs past the file", at);
    UINT32 length = Size24(f + at);
    UINT8 type = f[at + 3];
    // A length below 4 would not even cover the section's own header, and a zero would stall the
    // walk; 0xFFFFFF announces an extended size field, which is refused.
    if (length < SectionHeaderSize || length == 0xFFFFFF || length > size - at)
      return Refuse(why, whySize, "section at %lu: size %lu", at, length);
    // The first section of each kind wins; later duplicates and other types are stepped over.
    if (type == SectionPe32 && out->Pe32 == nullptr) {
      out->Pe32 = f + at + SectionHeaderSize;
      out->Pe32Size = length - SectionHeaderSize;
    } else if (type == SectionDxeDepex && out->Depex == nullptr) {
      out->Depex = f + at + SectionHeaderSize;
      out->DepexSize = length - SectionHeaderSize;
    }
    // A 21-byte section at 24 ends at 45, so the next one starts at 48. Padding after the last
    // section may carry this past size, which ends the loop.
    at = (at + length + 3) & ~3ULL;
  }
  if (out->Pe32 == nullptr) return Refuse(why, whySize, "no PE32 section");
  return true;
}

}  // namespace tb
