// The frame-buffer lock: taken around every read of a head's registered frame buffer and every
// pixel write into a driver-owned one. Which lock it is depends on who owns the buffer, that is
// on the adapter's driver model.
#pragma once
#include "driver/adapter.h"

namespace driver {

// True when the frame buffer may be read or written now. In the mutex models (2 and 3) a passive
// caller waits without limit and a caller at a raised level (APC or dispatch) only tries, getting
// the lock when it is free. Callers call UnlockFrameBuffer only after a true result; it gives back
// only a hold of the calling thread.
bool LockFrameBuffer(HeadContext& head);
bool UnlockFrameBuffer(HeadContext& head);

// The driver-model-2 lock (the adapter's shadow buffer), used by the two above in that model.
bool LockModelFrame(AdapterContext& adapter);
bool UnlockModelFrame(AdapterContext& adapter);

}  // namespace driver
