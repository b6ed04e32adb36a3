// Creation and destruction of a head record: what every head has, whether or not the device
// reports its output.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

// Prepares `head` (normally adapter.heads[headIndex]) as output `headIndex` of `adapter`: zeroed
// fields, events in their initial states, an empty job slot, the EDID buffer, quality 80. The two
// cursor parameters size the cursor state. A head created before is destroyed first. Passive level.
NTSTATUS CreateHead(AdapterContext& adapter, HeadContext& head, uint16_t headIndex, uint8_t cursorCount,
                    uint16_t cursorTransferSize);

// Frees what the head owns and nulls each pointer. STATUS_UNSUCCESSFUL, changing nothing, for a
// head that was never created; STATUS_INVALID_DEVICE_STATE while its threads still run. Passive
// level.
NTSTATUS DestroyHead(HeadContext& head);

}  // namespace driver
