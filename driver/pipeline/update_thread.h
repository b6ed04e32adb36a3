// A head's update thread, which turns the rectangles the client reports into encoded outputs for
// the send thread, and the operations that start it, stop it and switch the head's output on or
// off.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

// Waits of the update thread: idle, and after an update (the idle refresh follows that long after
// the last rectangle).
inline constexpr int64_t kIdleWaitMs = 1000;
inline constexpr int64_t kBusyWaitMs = 50;
inline constexpr uint8_t kIdleRefreshQuality = 100;
inline constexpr uint32_t kStartBlankRepeat = 3;

// Registers `frameBuffer` as the head's frame buffer and starts the head's update thread unless
// it runs already (then only the buffer changes). A new thread starts with an empty region queue
// and a free job slot, and first publishes three blank frames. False when the adapter is gone or
// not started, or when the thread could not be created (threadRunning then stays set until
// StopHeadThreads). Passive level; takes threadMutex.
bool StartHeadThreads(HeadContext& head, uint8_t* frameBuffer);

// Stops the head's threads and waits for them to end; does nothing more when none runs. False
// only for a head that was never created. Passive level; takes threadMutex.
bool StopHeadThreads(HeadContext& head);

// Switches the head's video output on or off. While the update thread runs it forwards the change
// (after the output in hand has been sent; switching on is followed by a blank frame and a whole
// frame); otherwise the device is told at once. False when the adapter is not started. Passive
// level.
bool SetOutputEnable(HeadContext& head, bool on) EXCLUDES(head.enableLock);

// Asks the update thread for one blank frame (a client request).
void RequestBlankFrame(HeadContext& head) EXCLUDES(head.regionLock);

}  // namespace driver
