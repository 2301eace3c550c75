/*
 * Keeps MSR values in a map whose keys double as the list of present registers, and keeps handler
 * ranges in a separate list searched newest first. Read and Write copy the matching handler,
 * decide presence, and then either record a fault or go on to the value, the log and the hook.
 * Setup calls such as Define and Attach change these tables without logging anything.
 */
#include "sim/msr_file.h"

#include "sim/processor.h"

namespace sim {

void MsrFile::Define(uint32_t index, uint64_t value) { values_[index] = value; }

void MsrFile::DefineRange(uint32_t first, uint32_t last, uint64_t value) {
  // The counter is 64 bits wide so that the loop ends when last is 0xFFFFFFFF; a 32-bit one would
  // wrap to 0 and never pass it.
  for (uint64_t i = first; i <= last; ++i) values_[static_cast<uint32_t>(i)] = value;
}

void MsrFile::Remove(uint32_t index) { values_.erase(index); }

uint64_t MsrFile::Peek(uint32_t index) const {
  auto it = values_.find(index);
  return it == values_.end() ? 0 : it->second;
}

void MsrFile::Attach(uint32_t first, uint32_t last, MsrHandler handler) {
  handlers_.push_back({first, last, std::move(handler)});
}

// OnRead and OnWrite for one index fill the same entry through this. A new entry goes last, so it
// hides a wider range at this index entirely, even for the callbacks it leaves empty. The
// reference holds only until handlers_ changes.
MsrHandler &MsrFile::SingleHandler(uint32_t index) {
  for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
    if (it->first == index && it->last == index) return it->handler;
  }
  handlers_.push_back({index, index, {}});
  return handlers_.back().handler;
}

void MsrFile::OnRead(uint32_t index, std::function<uint64_t(Processor &, uint32_t, uint64_t)> read) {
  SingleHandler(index).read = std::move(read);
}

void MsrFile::OnWrite(uint32_t index, std::function<void(Processor &, uint32_t, uint64_t)> write) {
  SingleHandler(index).write = std::move(write);
}

void MsrFile::Detach(uint32_t first, uint32_t last) {
  std::erase_if(handlers_, [&](const Range &r) { return r.first == first && r.last == last; });
}

const MsrHandler *MsrFile::Find(uint32_t index) const {
  for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
    if (index >= it->first && index <= it->last) return &it->handler;
  }
  return nullptr;
}

void MsrFile::Fault(Processor &cpu, uint32_t index, bool isWrite, uint64_t value) {
  ++faultCount_;
  cpu.log.Record(isWrite ? ev::MsrWriteFault(index, value) : ev::MsrReadFault(index));
  if (onFault) onFault(cpu, index, isWrite);
}

uint64_t MsrFile::Read(Processor &cpu, uint32_t index) {
  // Copies: a hook may attach further handlers while it runs.
  MsrHandler handler;
  if (const MsrHandler *found = Find(index)) handler = *found;
  bool present = handler.exists ? handler.exists(cpu, index) : Defined(index);
  if (!present) {
    Fault(cpu, index, false, 0);
    return 0;
  }
  uint64_t value = handler.read ? handler.read(cpu, index, Peek(index)) : Peek(index);
  if (cpu.log.RecordReads()) cpu.log.Record({Op::ReadMsr, index, value});
  return value;
}

void MsrFile::Write(Processor &cpu, uint32_t index, uint64_t value) {
  MsrHandler handler;
  if (const MsrHandler *found = Find(index)) handler = *found;
  bool present = handler.exists ? handler.exists(cpu, index) : Defined(index);
  if (!present) {
    Fault(cpu, index, true, value);
    return;
  }
  // Storing first lets the hook see the new value through Peek or replace it with Define.
  values_[index] = value;
  cpu.log.Record(ev::WriteMsr(index, value));
  if (handler.write) handler.write(cpu, index, value);
}

} // namespace sim
