/*
 * Turns events into text and cuts slices out of the log without changing it. A mark is a plain
 * index into the event vector, so one taken before Clear can lie beyond the end; the queries then
 * give an empty result. Dump and the stream operator both format through ToString, so their output
 * matches.
 */
#include "sim/event_log.h"

#include <cstdio>
#include <ostream>

namespace sim {

// A new Op needs a case here; without one it prints as "?", as does a value outside the
// enumeration.
const char *OpName(Op op) {
  switch (op) {
  case Op::WriteMsr: return "WriteMsr";
  case Op::MsrReadFault: return "MsrReadFault";
  case Op::MsrWriteFault: return "MsrWriteFault";
  case Op::WriteCr0: return "WriteCr0";
  case Op::WriteCr3: return "WriteCr3";
  case Op::WriteCr4: return "WriteCr4";
  case Op::WriteDr: return "WriteDr";
  case Op::Wbinvd: return "Wbinvd";
  case Op::Invd: return "Invd";
  case Op::Lgdt: return "Lgdt";
  case Op::Lidt: return "Lidt";
  case Op::Ltr: return "Ltr";
  case Op::ReloadCs: return "ReloadCs";
  case Op::LoadDataSegments: return "LoadDataSegments";
  case Op::Cli: return "Cli";
  case Op::Sti: return "Sti";
  case Op::Hlt: return "Hlt";
  case Op::Monitor: return "Monitor";
  case Op::Mwait: return "Mwait";
  case Op::PortOut: return "PortOut";
  case Op::MmioWrite: return "MmioWrite";
  case Op::StartFloatingPoint: return "StartFloatingPoint";
  case Op::TdCall: return "TdCall";
  case Op::Note: return "Note";
  case Op::ReadMsr: return "ReadMsr";
  case Op::PortIn: return "PortIn";
  case Op::MmioRead: return "MmioRead";
  case Op::ControlRegisterFault: return "ControlRegisterFault";
  }
  return "?";
}

std::string ToString(const Event &event) {
  // The longest text fits: a 20-character name, three values of up to 18 characters and 6 of
  // punctuation make 80, plus the terminator.
  char text[128];
  std::snprintf(text, sizeof text, "%s(0x%llx, 0x%llx, 0x%llx)", OpName(event.op),
                static_cast<unsigned long long>(event.a), static_cast<unsigned long long>(event.b),
                static_cast<unsigned long long>(event.c));
  return text;
}

std::ostream &operator<<(std::ostream &out, const Event &event) { return out << ToString(event); }

std::vector<Event> EventLog::Since(size_t mark) const {
  // Needed before the iterator arithmetic, which is undefined past the end. With 5 events, mark 3
  // returns the last two and mark 5 returns none.
  if (mark >= events_.size()) return {};
  return std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(mark), events_.end());
}

std::vector<Event> EventLog::Only(Op op, size_t mark) const {
  std::vector<Event> out;
  for (size_t i = mark; i < events_.size(); ++i) {
    if (events_[i].op == op) out.push_back(events_[i]);
  }
  return out;
}

size_t EventLog::Count(Op op, size_t mark) const { return Only(op, mark).size(); }

std::string EventLog::Dump(size_t mark) const {
  std::string out;
  for (size_t i = mark; i < events_.size(); ++i) out += ToString(events_[i]) + "\n";
  return out;
}

} // namespace sim
