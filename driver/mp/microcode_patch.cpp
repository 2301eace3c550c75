// Microcode patch checks and the region scan: plain reads of the patch region, nothing else.
#include "mp/microcode.h"

static UINT32 ReadU32(UINT64 Address) {
  UINT32 value;
  __builtin_memcpy(&value, reinterpret_cast<const void *>(Address), sizeof(value));
  return value;
}

// 32-bit wrapping sum of Count doublewords from Address.
static UINT32 SumDwords(UINT64 Address, UINT64 Count) {
  UINT32 sum = 0;
  for (UINT64 i = 0; i < Count; ++i) sum += ReadU32(Address + i * 4);
  return sum;
}

static bool IdMatches(UINT32 Signature, UINT32 Flags, const MICROCODE_CPU_ID *Ids, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) {
    // Processor flags hold one bit per platform id; bits 52:50 of IA32_PLATFORM_ID pick it.
    if (Ids[i].Signature == Signature && Ids[i].PlatformBits < 32 && (Flags >> Ids[i].PlatformBits & 1) != 0) {
      return true;
    }
  }
  return false;
}

UINT32 MicrocodePatchTotalBytes(UINT64 Patch) {
  if (ReadU32(Patch + MicrocodeDataSizeOffset) == 0) return MicrocodeDefaultTotalBytes;
  return ReadU32(Patch + MicrocodeTotalSizeOffset);
}

UINT32 MicrocodePatchRevision(UINT64 Patch) { return ReadU32(Patch + MicrocodeRevisionOffset); }

bool MicrocodePatchFits(UINT64 Patch, UINT64 Available, UINT32 MinimumRevision, const MICROCODE_CPU_ID *Ids,
                        UINTN Count, bool Verify) {
  // The region must not run past the top of the address space, and the header must be there
  // before any field of it is read.
  if (Available != 0 && Available - 1 > ~Patch) return false;
  if (Available < MicrocodeHeaderBytes) return false;
  if (ReadU32(Patch + MicrocodeHeaderVersionOffset) != 1) return false;
  if (ReadU32(Patch + MicrocodeLoaderRevisionOffset) != 1) return false;
  if (ReadU32(Patch + MicrocodeRevisionOffset) <= MinimumRevision) return false;

  const UINT32 dataField = ReadU32(Patch + MicrocodeDataSizeOffset);
  const UINT64 data = dataField == 0 ? MicrocodeDefaultDataBytes : dataField;
  if (data % 4 != 0) return false;
  const UINT64 total = dataField == 0 ? MicrocodeDefaultTotalBytes : ReadU32(Patch + MicrocodeTotalSizeOffset);
  if (total % 1024 != 0 || total > Available) return false;
  // The header and the data must lie inside the patch: a smaller total size (0 among them)
  // would make the extended-table size wrap and the scan step over nothing.
  if (total < data + MicrocodeHeaderBytes) return false;
  if (Verify && SumDwords(Patch, total / 4) != 0) return false;
  if (Count == 0) return true;

  const UINT32 signature = ReadU32(Patch + MicrocodeSignatureOffset);
  const UINT32 flags = ReadU32(Patch + MicrocodeFlagsOffset);
  if (IdMatches(signature, flags, Ids, Count)) return true;

  const UINT64 extendedBytes = total - data - MicrocodeHeaderBytes;
  if (extendedBytes < MicrocodeExtendedHeaderBytes || extendedBytes % 4 != 0) return false;
  const UINT64 table = Patch + MicrocodeHeaderBytes + data;
  const UINT32 entries = ReadU32(table);
  if (entries > MicrocodeExtendedCountLimit) return false;
  if (static_cast<UINT64>(entries) * MicrocodeExtendedEntryBytes > extendedBytes - MicrocodeExtendedHeaderBytes) {
    return false;
  }
  if (Verify && SumDwords(table, extendedBytes / 4) != 0) return false;
  if (entries == 0) return false;

  const UINT32 headerSum = signature + flags + ReadU32(Patch + MicrocodeChecksumOffset);
  for (UINT32 i = 0; i < entries; ++i) {
    const UINT64 entry = table + MicrocodeExtendedHeaderBytes + static_cast<UINT64>(i) * MicrocodeExtendedEntryBytes;
    const UINT32 entrySignature = ReadU32(entry), entryFlags = ReadU32(entry + 4), entryChecksum = ReadU32(entry + 8);
    // An entry stands for the header with its signature and flags replaced, the checksum
    // adjusted so that the patch still sums to 0.
    if (Verify && entrySignature + entryFlags + entryChecksum != headerSum) continue;
    if (IdMatches(entrySignature, entryFlags, Ids, Count)) return true;
  }
  return false;
}

UINT64 FindMicrocodePatch(UINT64 Base, UINT64 Size, const MICROCODE_CPU_ID &Id, UINT32 *Revision) {
  UINT64 patch = 0;
  UINT32 best = 0;
  // A region that would wrap past the top of the address space ends there.
  const UINT64 end = Size > ~Base ? ~0ULL : Base + Size;
  UINT64 p = Base;
  while (p < end) {
    const UINT64 remaining = end - p;
    UINT64 step = MicrocodeScanStep;
    if (remaining >= MicrocodeHeaderBytes && MicrocodePatchFits(p, remaining, best, &Id, 1, true)) {
      patch = p;
      best = MicrocodePatchRevision(p);
      step = MicrocodePatchTotalBytes(p); // at least 1024: the checks above ensure it
    }
    if (step > end - p) break;
    p += step;
  }
  *Revision = best;
  return patch;
}
