// A head's EDID cache: the monitor's EDID read from the device at most every 2 seconds, kept for
// the display side and parsed into the head's mode list.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

// How long a read attempt, successful or not, keeps further device reads away.
inline constexpr uint64_t kEdidCacheTicks = 2000ull * 10'000;  // 2000 ms in interrupt-time units

// Refreshes the head's EDID from output `output` unless the last read attempt is less than 2
// seconds old, and copies it to `buffer` (when given): *length is its capacity on entry and the
// bytes copied on return. With `parse`, an EDID not yet parsed into the current mode list is
// parsed. True when a valid EDID is cached; false after a failed read (and for 2 seconds after
// it, without asking the device again), when no I/O reference can be taken, and on a device
// whose EDID the cache does not hold. While the adapter is powered down the cache answers alone.
// Passive level; takes edidMutex, then the control mutex.
bool RefreshEdid(HeadContext& head, uint8_t* buffer, uint32_t* length, uint16_t output, bool parse)
    EXCLUDES(head.edidMutex);

// Allocates the head's 512-byte cache (zeroed, non-paged, "EDID") unless it has one; false when
// the pool refuses. At head creation, and with edidMutex held afterwards.
bool EnsureEdidCache(HeadContext& head);

// Puts an EDID handed over whole (by the layer beneath a device with the second bulk OUT
// endpoint) into the cache, replacing the cache by one of exactly `length` bytes ("EDID") when it
// is smaller. False, with the cache emptied, when that allocation fails. Passive level.
bool StoreEdid(HeadContext& head, const uint8_t* edid, uint32_t length) EXCLUDES(head.edidMutex);

// Copies min(*length, cached length) bytes of the cache to `buffer` under edidMutex and sets
// *length to the bytes copied. False when there is no cache or nothing is cached.
bool CopyCachedEdid(HeadContext& head, uint8_t* buffer, uint32_t* length) EXCLUDES(head.edidMutex);

}  // namespace driver
