// The machine-level trust-domain call behind TrustDomainCall (trust_domain_call.S): the image
// calls it on the real processor; a host test assembles the same code around a simulated host.
#pragma once

#include "uefi/base.h"

// TDG.VP.VMCALL with mask 0xFFEC, R11 = SubFunction, R12..R15 = Arg1..Arg4. Returns the TDCALL
// status when non-zero, else the VMM status from R10; on success stores R11 in *Output when
// Output is not null. Every register the caller keeps across a call survives the host.
extern "C" UINT64 EFIAPI TrustDomainVmcall(UINT64 SubFunction, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3, UINT64 Arg4,
                                           UINT64 *Output);
