// The model-specific registers of one simulated processor. A test declares which MSRs exist
// and their values; any other index is absent, and RDMSR/WRMSR on it raise #GP - recorded as
// a fault (event log, counter, optional callback), RDMSR returning 0 and the write dropped.
// Device models attach handlers to single MSRs or index ranges (x2APIC 0x800-0x8FF, MTRRs).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace sim {

class Processor;

// A handler covers an inclusive index range; the last one attached wins where they overlap.
//  - exists: whether the MSR is present (empty: present when Defined() in the file). An
//    absent MSR faults before read/write run.
//  - read: the value RDMSR returns; `stored` is the file's value (0 if never written).
//    Empty: the stored value.
//  - write: runs after the value is stored in the file and the WriteMsr event is logged.
struct MsrHandler {
  std::function<bool(Processor &, uint32_t index)> exists;
  std::function<uint64_t(Processor &, uint32_t index, uint64_t stored)> read;
  std::function<void(Processor &, uint32_t index, uint64_t value)> write;
};

class MsrFile {
public:
  // Declares the MSR present with a value (or sets the value of a present one). No event.
  void Define(uint32_t index, uint64_t value = 0);
  void DefineRange(uint32_t first, uint32_t last, uint64_t value = 0);
  // Makes the MSR absent again (handlers stay attached; an `exists` callback still decides).
  void Remove(uint32_t index);
  bool Defined(uint32_t index) const { return values_.count(index) != 0; }
  // The stored value without side effects, hooks or faults (0 if absent).
  uint64_t Peek(uint32_t index) const;

  void Attach(uint32_t first, uint32_t last, MsrHandler handler);
  // Convenience single-MSR hooks; each keeps the other members of that MSR's handler.
  void OnRead(uint32_t index, std::function<uint64_t(Processor &, uint32_t, uint64_t)> read);
  void OnWrite(uint32_t index, std::function<void(Processor &, uint32_t, uint64_t)> write);
  void Detach(uint32_t first, uint32_t last); // handlers with exactly this range

  // The instruction behaviour (used by the RDMSR/WRMSR primitives; logs and faults).
  uint64_t Read(Processor &cpu, uint32_t index);
  void Write(Processor &cpu, uint32_t index, uint64_t value);

  uint64_t FaultCount() const { return faultCount_; }
  void ResetFaultCount() { faultCount_ = 0; }
  // Runs on every fault (e.g. a fixture that turns faults into test failures).
  std::function<void(Processor &, uint32_t index, bool isWrite)> onFault;

  const std::map<uint32_t, uint64_t> &Values() const { return values_; }

private:
  struct Range {
    uint32_t first, last;
    MsrHandler handler;
  };
  const MsrHandler *Find(uint32_t index) const;
  MsrHandler &SingleHandler(uint32_t index);
  void Fault(Processor &cpu, uint32_t index, bool isWrite, uint64_t value);

  std::map<uint32_t, uint64_t> values_;
  std::vector<Range> handlers_;
  uint64_t faultCount_ = 0;
};

} // namespace sim
