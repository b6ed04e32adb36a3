// The EDID cache of a head: one device read per 2 seconds at most, one exit path that releases
// what it took, and the parse that keeps the mode list in step with the cached EDID.
#include "driver/client/edid_cache.h"

#include <algorithm>
#include <cstring>

#include "driver/client/edid_parser.h"
#include "driver/client/mode_list.h"
#include "driver/core/io_reference.h"
#include "driver/link/vendor_requests.h"
#include "kernel/clock.h"
#include "kernel/pool.h"

namespace driver {
namespace {

// The device read delivers block 0 and at most three extensions; the cache the head creation
// allocates holds them all, so a valid read never needs a larger cache.
static_assert(kEdidBufferSize >= (1 + kEdidMaxExtensions) * kEdidBlockBytes);

void CopyOut(const HeadContext& head, uint8_t* buffer, uint32_t* length) REQUIRES(head.edidMutex) {
  if (buffer == nullptr || length == nullptr) return;
  const uint32_t copied = head.edidBuffer != nullptr ? std::min(*length, head.edidLength) : 0;
  if (copied != 0) std::memcpy(buffer, head.edidBuffer, copied);
  *length = copied;
}

bool CacheIsFresh(const HeadContext& head, uint64_t now) REQUIRES(head.edidMutex) {
  return head.edidAttempted != 0 && now - head.edidTime < kEdidCacheTicks;
}

void ParseCached(HeadContext& head) REQUIRES(head.edidMutex) {
  if (head.edidLength != 0) ParseEdid(head, head.edidBuffer, head.edidLength);
}

// The body of a refresh with edidMutex held: a cached answer or one device read.
bool RefreshLocked(HeadContext& head, uint8_t* buffer, uint32_t* length, uint16_t output, bool parse)
    REQUIRES(head.edidMutex) {
  const uint64_t now = kernel::QueryInterruptTime();
  if (CacheIsFresh(head, now)) {
    CopyOut(head, buffer, length);
    if (head.edidLength == 0) return false;  // the last attempt failed: nothing to give
    if (parse && head.edidParsed == 0) ParseCached(head);
    return true;
  }
  // Its creation may have failed to allocate the cache; a refresh tries again.
  if (!EnsureEdidCache(head)) return false;
  if (buffer != nullptr && length != nullptr) std::memset(buffer, 0, *length);
  std::memset(head.edidBuffer, 0, head.edidCapacity);
  head.edidLength = 0;
  head.edidParsed = 0;
  head.edidAttempted = 1;
  head.edidTime = now;
  uint32_t size = head.edidCapacity;
  if (!ReadEdid(*head.adapter, output, head.edidBuffer, &size)) {
    SetUnknownMonitorName(head);
    return false;
  }
  head.edidLength = size;
  CopyOut(head, buffer, length);
  if (parse) ParseCached(head);
  return true;
}

}  // namespace

bool RefreshEdid(HeadContext& head, uint8_t* buffer, uint32_t* length, uint16_t output, bool parse) {
  AdapterContext* adapter = head.adapter;
  if (adapter == nullptr) return false;
  if (adapter->secondOutPipePresent != 0) {
    // This kind of device hands its EDID over at start; the cache holds what it gave.
    return buffer != nullptr && length != nullptr && CopyCachedEdid(head, buffer, length);
  }
  if (adapter->poweredDown.load() != 0) {
    // A sleeping device cannot be asked: the monitor it had is still the best answer.
    if (buffer != nullptr && length != nullptr) return CopyCachedEdid(head, buffer, length);
    kernel::MutexGuard guard(head.edidMutex);
    return head.edidBuffer != nullptr && head.edidLength != 0;
  }
  if (AcquireIoReference(*adapter) == 0) return false;
  bool valid;
  {
    kernel::MutexGuard guard(head.edidMutex);
    valid = RefreshLocked(head, buffer, length, output, parse);
    if (!valid && parse) {
      for (EdidTiming& timing : head.edidTimings) timing = {};
    }
  }
  (void)ReleaseIoReference(*adapter);
  return valid;
}

bool StoreEdid(HeadContext& head, const uint8_t* edid, uint32_t length) {
  kernel::MutexGuard guard(head.edidMutex);
  head.edidLength = 0;
  if (length == 0) return true;
  if (head.edidBuffer == nullptr || head.edidCapacity < length) {
    if (head.edidBuffer != nullptr) kernel::FreePool(head.edidBuffer, kTagEdid);
    head.edidBuffer = static_cast<uint8_t*>(
        kernel::AllocatePool(kernel::PoolType::NonPaged, length, kTagEdid, kernel::PoolFlags::Zeroed));
    head.edidCapacity = head.edidBuffer != nullptr ? length : 0;
    if (head.edidBuffer == nullptr) return false;
  }
  std::memcpy(head.edidBuffer, edid, length);
  head.edidLength = length;
  return true;
}

bool EnsureEdidCache(HeadContext& head) {
  if (head.edidBuffer != nullptr) return true;
  head.edidBuffer = static_cast<uint8_t*>(
      kernel::AllocatePool(kernel::PoolType::NonPaged, kEdidBufferSize, kTagEdid, kernel::PoolFlags::Zeroed));
  head.edidCapacity = head.edidBuffer != nullptr ? kEdidBufferSize : 0;
  return head.edidBuffer != nullptr;
}

bool CopyCachedEdid(HeadContext& head, uint8_t* buffer, uint32_t* length) {
  kernel::MutexGuard guard(head.edidMutex);
  if (head.edidBuffer == nullptr || head.edidLength == 0) return false;
  CopyOut(head, buffer, length);
  return true;
}

}  // namespace driver
