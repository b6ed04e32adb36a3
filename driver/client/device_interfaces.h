// The per-head device interfaces through which the display side finds the adapter: the head
// interface (every model), the association interface (model 0, driver/client/association.h) and
// the surface interface (model 3). All use the reference string "DISP" + two digits of the head.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/interface.h"
#include "kernel/status.h"

namespace driver {

// Fixed constants of this system, shared with the display side.
inline constexpr kernel::Guid kHeadInterfaceClass{0x8D5A6C11, 0x3E2F, 0x4B7A, {0x9C, 0x41, 0x27, 0xD0, 0x5E, 0x88, 0x1A, 0x63}};
// The association interface of display ID n is this GUID with n added to its first field.
inline constexpr kernel::Guid kAssociationInterfaceBase{0x40B17E00, 0x6A3D, 0x4C92, {0xB5, 0x0E, 0x71, 0x2C, 0x9F, 0x34, 0xD6, 0x08}};
inline constexpr kernel::Guid kSurfaceInterfaceClass{0xC2E94B57, 0x15A8, 0x4D3E, {0xA7, 0x6F, 0x08, 0xB3, 0x52, 0xCE, 0x91, 0x4D}};

// "DISP00" or "DISP01".
void HeadReferenceString(uint16_t headIndex, char (&text)[8]);

// Registers the head's interface (not enabled) unless it has a link already; a failure leaves the
// link empty. Passive level.
void RegisterHeadInterface(HeadContext& head);
// Refreshes the head's EDID, then enables its interface unless enabled; interfaceState 1 on
// success. Returns the enable status, STATUS_SUCCESS when it was enabled already.
NTSTATUS EnableHeadInterface(HeadContext& head);
// For each present head, head 0 first; the last status, STATUS_UNSUCCESSFUL when none is present.
NTSTATUS EnableHeadInterfaces(AdapterContext& adapter);
// Disables and frees each head's link; the last disable status, STATUS_UNSUCCESSFUL when none was
// disabled.
NTSTATUS DisableHeadInterfaces(AdapterContext& adapter);

// Whether a monitor is connected to the head's output, as the device answers; a failed request
// counts as none. Passive level.
bool MonitorAttached(AdapterContext& adapter, const HeadContext& head);

// Model 3: the surface interface of a head with a surface record.
NTSTATUS PublishSurface(HeadContext& head);
void WithdrawSurface(HeadContext& head);
void WithdrawSurfaces(AdapterContext& adapter);
NTSTATUS PublishSurfaces(AdapterContext& adapter);

// Prepares the head's shared surface before it is published (driver/client/shared_surface.cpp):
// refreshes the EDID, rebuilds the offered modes and makes the pixel buffer as large as the
// monitor and every offered mode need, stopping the head's output when the buffer must be
// replaced. STATUS_INVALID_PARAMETER when no mode is usable, STATUS_INSUFFICIENT_RESOURCES when an
// allocation fails. Passive level.
NTSTATUS BuildSurface(HeadContext& head);

}  // namespace driver
