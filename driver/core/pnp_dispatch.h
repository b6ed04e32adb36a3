// The Plug and Play and system-control dispatch routines, the two ways of handing a request to
// the bus driver below, and what stop and removal release.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/irp.h"
#include "kernel/status.h"

namespace driver {

NTSTATUS DispatchPnp(kernel::DeviceObject* device, kernel::Irp* irp);
// System control requests go down unchanged.
NTSTATUS DispatchSystemControl(kernel::DeviceObject* device, kernel::Irp* irp);

// Sends the request to the lower device with this location copied and waits for it to come back
// without time-out; returns its final status. The caller completes it. Passive level.
NTSTATUS ForwardAndWait(AdapterContext& adapter, kernel::Irp* irp);
// Hands the request to the lower device as it is and returns what the lower driver returns.
NTSTATUS PassDown(AdapterContext& adapter, kernel::Irp* irp);

// Frees what a start creates: each head as head destruction frees it (threads, association,
// buffers, queued rectangles, mode tables, cursor state, EDID, surface record), then the USB
// configuration and the redirect model's shadow buffer. A second call does nothing. Passive level.
void ReleaseStartResources(AdapterContext& adapter);

}  // namespace driver
