// The ordered record of everything a simulated processor did that changes machine state:
// register writes, cache and TLB operations, descriptor-table loads, interrupt-flag changes,
// waits, port and MMIO writes. Tests compare it against an expected sequence, or take a mark
// before a request and check that nothing was written after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

// Field use per operation (unused fields are 0):
//   WriteMsr        a = index, b = value
//   MsrReadFault    a = index                    (RDMSR of an absent MSR: #GP, returned 0)
//   MsrWriteFault   a = index, b = value         (WRMSR of an absent MSR: #GP, write dropped)
//   WriteCr0/3/4    a = value written
//   WriteDr         a = register number, b = value
//   Wbinvd, Invd    -
//   Lgdt, Lidt      a = base, b = limit
//   Ltr             a = selector
//   ReloadCs        a = selector                 (far return)
//   LoadDataSegments a = selector                (SS, DS, ES, FS and GS)
//   Cli, Sti        -
//   Hlt             -
//   Monitor         a = address (all 64 bits), b = extensions, c = hints
//   Mwait           a = hints, b = extensions
//   PortOut         a = port, b = value
//   MmioWrite       a = address, b = value (32 bits)
//   StartFloatingPoint -                         (FWAIT, FNINIT, FCW 0x037F, CR4.OSFXSR, MXCSR 0x1F80)
//   TdCall          a = sub-function, b = first argument (the full call is in Processor::tdCalls)
//   Note            a, b, c free; for device models and tests that want a marker in the log
// Read events, recorded only when EventLog::SetRecordReads(true):
//   ReadMsr         a = index, b = value read
//   PortIn          a = port, b = value read
//   MmioRead        a = address, b = value read
//
// DisableCaches and EnableCaches are logged as their instruction steps: DisableCaches gives
// WriteCr0(CR0 | CD & ~NW) then Wbinvd; EnableCaches gives Wbinvd then WriteCr0(CR0 & ~(CD|NW)).
// LoadIdtr is logged as one Lidt event (its CLI and RFLAGS restore are internal to it).
// PAUSE is counted (Processor::pauseCount), not logged.
enum class Op : uint8_t {
  WriteMsr,
  MsrReadFault,
  MsrWriteFault,
  WriteCr0,
  WriteCr3,
  WriteCr4,
  WriteDr,
  Wbinvd,
  Invd,
  Lgdt,
  Lidt,
  Ltr,
  ReloadCs,
  LoadDataSegments,
  Cli,
  Sti,
  Hlt,
  Monitor,
  Mwait,
  PortOut,
  MmioWrite,
  StartFloatingPoint,
  TdCall,
  Note,
  ReadMsr,
  PortIn,
  MmioRead,
  ControlRegisterFault, // a: register number, b: the value refused
};

const char *OpName(Op op);

struct Event {
  Op op;
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  friend bool operator==(const Event &, const Event &) = default;
};

std::string ToString(const Event &event);
std::ostream &operator<<(std::ostream &out, const Event &event); // readable gtest messages

// Shorthand constructors for expected sequences: sim::ev::WriteMsr(0x2FF, 0xC06), ...
namespace ev {
inline Event WriteMsr(uint64_t index, uint64_t value) { return {Op::WriteMsr, index, value}; }
inline Event MsrReadFault(uint64_t index) { return {Op::MsrReadFault, index}; }
inline Event MsrWriteFault(uint64_t index, uint64_t value) { return {Op::MsrWriteFault, index, value}; }
inline Event WriteCr0(uint64_t value) { return {Op::WriteCr0, value}; }
inline Event WriteCr3(uint64_t value) { return {Op::WriteCr3, value}; }
inline Event WriteCr4(uint64_t value) { return {Op::WriteCr4, value}; }
inline Event WriteDr(uint64_t index, uint64_t value) { return {Op::WriteDr, index, value}; }
inline Event Wbinvd() { return {Op::Wbinvd}; }
inline Event Invd() { return {Op::Invd}; }
inline Event Lgdt(uint64_t base, uint64_t limit) { return {Op::Lgdt, base, limit}; }
inline Event Lidt(uint64_t base, uint64_t limit) { return {Op::Lidt, base, limit}; }
inline Event Ltr(uint64_t selector) { return {Op::Ltr, selector}; }
inline Event ReloadCs(uint64_t selector) { return {Op::ReloadCs, selector}; }
inline Event LoadDataSegments(uint64_t selector) { return {Op::LoadDataSegments, selector}; }
inline Event ControlRegisterFault(uint64_t reg, uint64_t value) { return {Op::ControlRegisterFault, reg, value}; }
inline Event Cli() { return {Op::Cli}; }
inline Event Sti() { return {Op::Sti}; }
inline Event Hlt() { return {Op::Hlt}; }
inline Event Monitor(uint64_t address, uint64_t extensions, uint64_t hints) {
  return {Op::Monitor, address, extensions, hints};
}
inline Event Mwait(uint64_t hints, uint64_t extensions) { return {Op::Mwait, hints, extensions}; }
inline Event PortOut(uint64_t port, uint64_t value) { return {Op::PortOut, port, value}; }
inline Event MmioWrite(uint64_t address, uint64_t value) { return {Op::MmioWrite, address, value}; }
inline Event StartFloatingPoint() { return {Op::StartFloatingPoint}; }
inline Event TdCall(uint64_t subFunction, uint64_t arg1) { return {Op::TdCall, subFunction, arg1}; }
inline Event Note(uint64_t a, uint64_t b = 0, uint64_t c = 0) { return {Op::Note, a, b, c}; }
} // namespace ev

// Written only by the thread that runs the owning processor; read by the test after that
// thread is done (or while it is stopped).
class EventLog {
public:
  void Record(const Event &event) { events_.push_back(event); }
  // Reads are left out by default: a polled UART status register would drown the log.
  void SetRecordReads(bool on) { recordReads_ = on; }
  bool RecordReads() const { return recordReads_; }

  const std::vector<Event> &All() const { return events_; }
  size_t Size() const { return events_.size(); }
  bool Empty() const { return events_.empty(); }
  void Clear() { events_.clear(); }

  // A position in the log; Since(mark) is everything recorded after it.
  size_t Mark() const { return events_.size(); }
  std::vector<Event> Since(size_t mark) const;
  // Events of one kind (from mark on).
  std::vector<Event> Only(Op op, size_t mark = 0) const;
  size_t Count(Op op, size_t mark = 0) const;
  // One event per line, for failure messages.
  std::string Dump(size_t mark = 0) const;

private:
  std::vector<Event> events_;
  bool recordReads_ = false;
};

} // namespace sim
