// The send thread, one per adapter: takes the encoded outputs that the heads' producers hand over
// in their transfer jobs and turns each into one command of the bulk stream. Also the producers'
// side of the hand-over and the direct send of a client's whole-output JPEG.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/clock.h"
#include "kernel/status.h"
#include "kernel/sync.h"

namespace driver {

inline constexpr kernel::PoolTag kTagWaitBlocks("COMP");
// How long a client waits for an output's job slot before it gives up.
inline constexpr kernel::Duration kClientJobWait = kernel::Duration::Seconds(10);

// ---- Producer side -------------------------------------------------------------------------------

// Waits until the output's job slot is free, then claims it (clears jobDoneEvent) so that the
// producer may write its command block. STATUS_CANCELLED when `stopEvent` (may be null) is
// signalled first, STATUS_TIMEOUT when `timeout` passes; the slot is not claimed then. Passive
// level.
NTSTATUS ClaimJobSlot(HeadContext& head, kernel::Event* stopEvent, kernel::Timeout timeout);

// Publishes a claimed slot: copies the job under jobLock and signals jobReadyEvent. The command
// block must already be in the transfer buffer at job.jobOffset. Any level up to dispatch.
void PublishJob(HeadContext& head, const TransferJob& job) EXCLUDES(head.jobLock);

// ClaimJobSlot, then PublishJob, for a producer whose block is already written.
NTSTATUS PostJob(HeadContext& head, const TransferJob& job, kernel::Event* stopEvent, kernel::Timeout timeout)
    EXCLUDES(head.jobLock);

// ---- Direct frame send ---------------------------------------------------------------------------

// Sends a client's JPEG covering the whole output (head.frameWidth x head.frameHeight) as a
// format-13 frame, past the send thread. Waits at most `slotWait` for the output's job slot
// (STATUS_TIMEOUT, nothing sent) and holds the slot and the bulk stream mutex while it places
// the JPEG in the transfer buffer (with 1024 zero bytes after it) and sends it, so that the send
// thread never works on the same buffer or device memory at the same time.
// STATUS_INVALID_PARAMETER for an empty JPEG or one that does not fit the transfer buffer; a
// failed send marks the output for a whole refresh. Passive level.
NTSTATUS SendFrameNow(AdapterContext& adapter, HeadContext& head, const uint8_t* jpeg, uint32_t jpegLength,
                      kernel::Timeout slotWait = kClientJobWait) EXCLUDES(adapter.bulkStreamMutex, head.jobLock);

// ---- The thread ----------------------------------------------------------------------------------

// After the device lost its memory, before the send thread starts again: the map forgets what the
// device held (ForgetDeviceContents), no job waits, and both outputs start over with a whole
// frame. Passive level, power path, with the send thread and the outputs' threads stopped.
void ResetStreamAfterPowerLoss(AdapterContext& adapter) EXCLUDES(adapter.deviceMemory.inFlightLock);

// Starts the send thread. Success without doing anything when it runs already; the thread
// creation's status when that fails (the running flag stays set, as for every adapter thread).
// Passive level, Plug and Play or power path.
NTSTATUS StartSendThread(AdapterContext& adapter);

// Clears the running flag, signals the stop event and waits for the thread to end without
// time-out. Nothing when it is not running. Passive level, Plug and Play or power path.
void StopSendThread(AdapterContext& adapter);

}  // namespace driver
