#include "cost_marks.h"

namespace tb {

// Not inlined, and not folded with another empty function: the trace finds it by its address.
extern "C" __attribute__((noinline, used)) void TestbedCostMark() { asm volatile("" ::: "memory"); }

}  // namespace tb
