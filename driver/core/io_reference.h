// I/O references and the Plug and Play state of an adapter: every path that works on an adapter
// holds a reference while it works, and stop and removal wait for the count to drain.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

// Called once by add-device: the initial reference (count 1), removeEvent clear, idleEvent set.
// The state stays NotAdded until the device is attached. Any level up to dispatch.
void InitializeIoReferences(AdapterContext& adapter);

// Takes a reference and returns the new count; 0 (nothing counted) while the state is NotAdded.
// Any level up to dispatch.
int32_t AcquireIoReference(AdapterContext& adapter);

// Drops a reference and returns the new count; 0 while the state is NotAdded. The drop to 1 sets
// idleEvent, the drop to 0 sets removeEvent. Any level up to dispatch.
int32_t ReleaseIoReference(AdapterContext& adapter);

// True with a reference taken when the adapter is started; false, with the count as it was,
// otherwise. Each true result is paired with exactly one ReleaseIoReference.
bool TryAcquireStartedReference(AdapterContext& adapter);

// TryAcquireStartedReference, and also requires that requests are admitted (the start procedure
// has succeeded and no quiesce, stop or removal has begun): for the display side's requests.
bool TryAcquireAdmittedReference(AdapterContext& adapter);

// Moves the state, remembering the old one; RestorePnpState undoes the last move (a cancelled
// stop or remove).
void SetPnpState(AdapterContext& adapter, PnpState state);
void RestorePnpState(AdapterContext& adapter);
PnpState CurrentPnpState(AdapterContext& adapter);

// The reference count as it is now (for the removal checks and diagnostics).
int32_t IoReferenceCount(AdapterContext& adapter);

}  // namespace driver
