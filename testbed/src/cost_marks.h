// Marks for counting instructions: an empty function the BSP calls at the start and at the end
// of each measured stretch. Under QEMU's instruction trace (-singlestep -d exec,nochain) its
// address, looked up in testbed.elf, cuts the BSP's stream into those stretches
// (tools/costs.py). Each call costs the few instructions of the call itself, nothing else.
#pragma once

namespace tb {

extern "C" void TestbedCostMark();

}  // namespace tb
