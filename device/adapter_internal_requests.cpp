// The second kind of adapter has no status endpoint and takes no mode requests: the layer below
// the driver answers two internal requests for it, with the monitor's EDID and modes.
#include "device/adapter.h"

#include <algorithm>

#include "device/wire.h"

namespace device {

std::vector<uint8_t> VirtualAdapter::MonitorDataReply() const {
  if (profile_.monitorDataOverride) return *profile_.monitorDataOverride;
  // A 16-byte head with the sizes and offsets, the monitor's EDID, then 8 bytes per mode; written
  // in place into a reply of its final size.
  constexpr size_t kHead = 16;
  constexpr size_t kModeEntry = 8;
  const std::optional<MonitorProfile>& monitor = outputs_[0].monitor;
  const size_t edidSize = monitor ? monitor->edid.size() : 0;
  const std::vector<VideoTiming>& timings = profile_.outputs[0].timings;
  const size_t modesSize = timings.size() * kModeEntry;
  std::vector<uint8_t> reply(kHead + edidSize + modesSize, 0);
  wire::PutU32(reply, 0, kHead);
  wire::PutU32(reply, 4, static_cast<uint32_t>(edidSize));
  wire::PutU32(reply, 8, static_cast<uint32_t>(kHead + edidSize));
  wire::PutU32(reply, 12, static_cast<uint32_t>(modesSize));
  if (monitor) std::copy(monitor->edid.begin(), monitor->edid.end(), reply.begin() + kHead);
  size_t at = kHead + edidSize;
  for (const VideoTiming& t : timings) {
    wire::PutU16(reply, at, t.hActive);
    wire::PutU16(reply, at + 2, t.vActive);
    wire::PutU16(reply, at + 6, static_cast<uint16_t>(t.Refresh()));
    at += kModeEntry;
  }
  return reply;
}

InternalResult VirtualAdapter::InternalRequest(uint32_t code, std::span<uint8_t> output) {
  MutexGuard guard(mutex_);
  if (gone_) {
    ++counters_.requestsAfterUnplug;
    return {InternalStatus::DeviceGone, 0};
  }
  if (profile_.kind != DeviceKind::SecondKind) return {InternalStatus::NotSupported, 0};
  ++counters_.internalRequests;
  if (profile_.internalRequestsUnanswered) return {InternalStatus::NeverCompletes, 0};
  if (code == kInternalQueryDevice) {
    // Outputs driven and whether a monitor is attached to the first.
    if (output.size() < 8) return {InternalStatus::BufferTooSmall, 0};
    wire::PutU32(output, 0, 1);
    wire::PutU32(output, 4, outputs_[0].monitor ? 1 : 0);
    return {InternalStatus::Ok, 8};
  }
  if (code == kInternalMonitorData) {
    if (output.size() < 16) return {InternalStatus::BufferTooSmall, 0};
    const std::vector<uint8_t> reply = MonitorDataReply();
    // A buffer too small for everything learns the sizes from the first 16 bytes.
    const size_t n = output.size() >= reply.size() ? reply.size() : std::min<size_t>(16, reply.size());
    std::copy_n(reply.begin(), n, output.begin());
    return {InternalStatus::Ok, static_cast<uint32_t>(n)};
  }
  return {InternalStatus::NotSupported, 0};
}

}  // namespace device
