// Driver model 2, frame buffer redirect: the driver's own shadow buffer, the stored default mode
// it is set up with, and the requests through which the display side sizes it and writes into it.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "driver/client/control_handlers.h"
#include "kernel/status.h"

namespace driver {

inline constexpr uint32_t kFbrDefaultWidth = 1024;
inline constexpr uint32_t kFbrDefaultHeight = 768;
// Room the shadow buffer keeps beyond the default frame, so that a slightly larger mode set later
// needs no new buffer.
inline constexpr uint64_t kFbrSlack = 1048576;
inline constexpr uint32_t kWriteRegionHeaderBytes = 36;

// Start step of model 2: the stored defaults ("FBRHRes", "FBRVRes", "FBRRotation" in the hardware
// key, each kept at its default when absent or out of range) and a zeroed shadow buffer of
// width x height x 4 + 1 MiB. False when the buffer cannot be allocated. Passive level.
bool SetUpFbr(AdapterContext& adapter);

// Applies the stored default mode to the head that owns the shadow buffer (`head` when none does
// yet), growing the buffer first when the defaults need more, and attaches it. At start and on
// return to full power. Always STATUS_SUCCESS: a refused mode leaves the output stopped. Passive.
NTSTATUS ApplyRedirectMode(HeadContext& head);

// Frees the shadow buffer (adapter teardown; no request runs).
void TearDownFbr(AdapterContext& adapter);

// Control requests of model 2 (the dispatcher has checked model, lengths and head).
NTSTATUS GetDefaultModeRequest(ControlCall& call);
NTSTATUS SetSourceSizeRequest(ControlCall& call);
NTSTATUS SetRedirectModeRequest(ControlCall& call);
NTSTATUS QueryRedirectModeRequest(ControlCall& call);
NTSTATUS WriteRegionRequest(ControlCall& call);

}  // namespace driver
