// Stopping every thread of an adapter in the order its stop and removal paths need, remembering
// which ran so that a cancelled query can start exactly those again.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

// Bits of AdapterContext::quiescedThreads.
namespace quiesced {
inline constexpr uint32_t kHead0 = 0x01;
inline constexpr uint32_t kHead1 = 0x02;
inline constexpr uint32_t kSendThread = 0x04;
inline constexpr uint32_t kStatusReader = 0x08;
inline constexpr uint32_t kMonitorThread = 0x10;
inline constexpr uint32_t kAudioWorker = 0x20;
// The bit of a head's update and cursor threads.
inline uint32_t HeadBit(const HeadContext& head) { return head.headIndex == 0 ? kHead0 : kHead1; }
}  // namespace quiesced


enum class StopOrder : uint8_t {
  MonitorFirst,  // monitor thread, outputs, send thread, status reader, audio worker
  OutputsFirst,  // outputs, monitor thread, send thread, status reader, audio worker (query-stop)
};

// Stops every thread of the adapter in `order` and returns which of them were running (bits
// above). Passive level, Plug and Play or power path.
uint32_t StopAdapterThreads(AdapterContext& adapter, StopOrder order);

// Starts again what StopAdapterThreads returned: the send thread and status reader first, the
// monitor thread and audio route worker, then the outputs' threads over their registered frame
// buffers. Passive level.
void RestartAdapterThreads(AdapterContext& adapter, uint32_t stopped);

}  // namespace driver
