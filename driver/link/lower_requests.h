// The two internal requests a device with the second bulk OUT endpoint needs from the driver
// beneath ours: the query that readies it, and the monitor data (the monitor's EDID and the
// modes it offers) in a reply whose layout the reply itself describes.
#pragma once
#include <cstdint>
#include <span>

#include "driver/adapter.h"
#include "kernel/clock.h"
#include "kernel/pool.h"
#include "kernel/status.h"

namespace driver {

inline constexpr uint32_t kLowerQueryDevice = 0x222400;
inline constexpr uint32_t kLowerMonitorData = 0x222404;
inline constexpr uint32_t kLowerQueryReplyBytes = 8;
inline constexpr uint32_t kMonitorDataHeaderBytes = 16;
inline constexpr uint32_t kListedModeBytes = 8;
// The driver beneath lies outside this system: a request it leaves unanswered this long is
// cancelled.
inline constexpr kernel::Duration kLowerRequestTimeout = kernel::Duration::Seconds(5);
inline constexpr kernel::PoolTag kTagMonitorData("NSIP");

// Bounds on what a reply may announce, so that no announced size decides an allocation on its
// own: an EDID no larger than a head's EDID cache is allowed to grow (eight blocks), a list of at
// most this many modes, and a reply no longer than this.
inline constexpr uint32_t kMaxLowerEdidBytes = 1024;
inline constexpr uint32_t kMaxListedModes = 256;
inline constexpr uint32_t kMaxMonitorDataBytes = 65536;

// Where the two sections lie in the monitor-data reply, offsets from the reply's start.
struct MonitorDataLayout {
  uint32_t edidOffset = 0;
  uint32_t edidLength = 0;
  uint32_t modeOffset = 0;
  uint32_t modeLength = 0;
  uint32_t fullSize = 0;  // the end of the section that ends last
};

// Reads and checks the 16-byte head of the reply: ends computed in 64 bits; an EDID above
// kMaxLowerEdidBytes, more than kMaxListedModes modes, a non-empty section starting inside the
// head, or a reply above kMaxMonitorDataBytes give STATUS_INVALID_PARAMETER; a mode list shorter
// than one mode STATUS_INSUFFICIENT_RESOURCES (the layer below offers nothing to show).
NTSTATUS ParseMonitorDataHeader(std::span<const uint8_t> head, MonitorDataLayout* layout);

// Whether both sections lie inside the `returned` bytes the layer below actually sent.
bool SectionsWithin(const MonitorDataLayout& layout, uint32_t returned);

// Sends one internal request to the lower device and waits for it at most kLowerRequestTimeout;
// then cancels it and waits for it to end. `returned` receives the bytes it wrote. Passive level.
NTSTATUS SendLowerRequest(AdapterContext& adapter, uint32_t code, void* output, uint32_t length,
                          uint32_t* returned);

// The monitor data: the head first (16 bytes), then the whole reply into a zeroed "NSIP" block
// of its full size, kept in `reply` with its checked layout. Any failure leaves `reply` empty.
// Passive level.
NTSTATUS ReadMonitorData(AdapterContext& adapter, kernel::PoolBlock* reply, MonitorDataLayout* layout);

}  // namespace driver
