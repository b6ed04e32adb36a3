// Driver model 3, shared surface: a driver-owned pixel buffer and a list of offered modes per
// present head, and the requests through which the display side sets a mode and presents pixels
// (or whole frames it encoded itself) into it.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "driver/client/control_handlers.h"
#include "kernel/pool.h"
#include "kernel/status.h"

namespace driver {

inline constexpr kernel::PoolTag kTagSurface("REND");
inline constexpr uint32_t kSurfaceInfoBytes = 48;
inline constexpr uint32_t kSurfaceModeBytes = 8;
inline constexpr uint32_t kPresentHeaderBytes = 48;
inline constexpr uint32_t kMinClientFrameVendorVer = 7;

// Present formats.
inline constexpr uint32_t kPresent1555 = 1;
inline constexpr uint32_t kPresent565 = 2;
inline constexpr uint32_t kPresent24 = 4;
inline constexpr uint32_t kPresent32 = 8;
inline constexpr uint32_t kPresentClientFrame = 16;

// A zeroed surface record for each present head that has none; STATUS_INSUFFICIENT_RESOURCES when
// one cannot be allocated (those made stay). Passive level, start-up.
NTSTATUS CreateSurfaceRecords(AdapterContext& adapter);

// BuildSurface (declared with the surface interface, driver/client/device_interfaces.h) lives in
// shared_surface.cpp.

// Withdraws the head's surface interface and frees its record with its buffers. The head's output
// must be stopped. Passive level, head teardown.
void DestroySurface(HeadContext& head);

// Control requests (the dispatcher has checked lengths and head; each refuses a head without a
// surface record with STATUS_INVALID_PARAMETER).
// Sets the head's last mode again and attaches its surface, which starts the head's threads with
// a whole frame: after the device lost its timings and memory. STATUS_INVALID_PARAMETER when
// the head has no surface or never had a mode. Passive level.
NTSTATUS ReapplySurfaceMode(HeadContext& head);

NTSTATUS SurfaceGetInfoRequest(ControlCall& call);
NTSTATUS SurfaceGetModesRequest(ControlCall& call);
NTSTATUS SurfaceSetModeRequest(ControlCall& call);
NTSTATUS SurfaceStopRequest(ControlCall& call);
NTSTATUS SurfaceSetQualityRequest(ControlCall& call);
NTSTATUS SurfacePresentRequest(ControlCall& call);

}  // namespace driver
