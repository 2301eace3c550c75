// All UEFI and PI definitions the driver uses.
#pragma once

#include "uefi/base.h"
#include "uefi/cpu_arch.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/mp_services.h"
#include "uefi/platform_settings.h"
#include "uefi/smm_base2.h"
#include "uefi/status_code.h"
#include "uefi/system_table.h"
#include "uefi/timer_arch.h"
#include "uefi/vector_handoff.h"
