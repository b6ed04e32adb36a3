// The start procedures of the three kinds of device, in the order each kind needs: settings
// before anything they shape, heads before the device queries that mark their outputs, the
// memory map before the outputs share it, the worker threads last.
#include "driver/core/start_procedure.h"

#include <algorithm>

#include "driver/client/device_interfaces.h"
#include "driver/client/edid_cache.h"
#include "driver/client/mode_list.h"
#include "driver/client/monitor_thread.h"
#include "driver/client/redirect.h"
#include "driver/client/shared_surface.h"
#include "driver/core/audio_route.h"
#include "driver/core/device_events.h"
#include "driver/core/device_name.h"
#include "driver/core/settings.h"
#include "driver/link/device_info.h"
#include "driver/link/error_code.h"
#include "driver/link/lower_requests.h"
#include "driver/link/memory_map.h"
#include "driver/link/send_thread.h"
#include "driver/link/status_reader.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/head.h"
#include "driver/pipeline/output_buffers.h"
#include "kernel/clock.h"

namespace driver {
namespace {

// How long a freshly started device is left alone before it is asked anything more.
constexpr kernel::Duration kSettleTime = kernel::Duration::Seconds(3);
// Cursor slots per head of the second kind, whose count no setting changes.
constexpr uint8_t kSecondKindSlotsPerHead = 5;

// Head 1's cursor slots are numbered from 5 whatever the count per head.
NTSTATUS CreateHeads(AdapterContext& adapter, uint8_t slotsPerHead) {
  for (uint16_t index = 0; index < 2; ++index) {
    const NTSTATUS status =
        CreateHead(adapter, adapter.heads[index], index, slotsPerHead, adapter.maxCursorTxSize);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

uint8_t SlotsPerHead(const AdapterContext& adapter) { return uint8_t(std::max(adapter.numCursor / 2, 1)); }

// Once the heads have registered their interfaces (output 0's link names the device instance):
// the device's name, then the settling time. Nothing can cut the wait short, and nothing needs
// to: Plug and Play sends a device one request at a time, so no surprise removal or removal
// reaches this adapter before its start has returned, and the start sends the device nothing
// meanwhile. A stop event would have no one to set it; the wait is a plain delay on the kernel
// clock.
void NameDeviceAndSettle(AdapterContext& adapter) {
  PublishDeviceName(adapter, ReadDeviceNamePolicy(adapter));
  kernel::DelayExecution(kSettleTime);
}

// A start begins with no thread wanted: each start decides again which it runs.
void ForgetWantedThreads(AdapterContext& adapter) {
  adapter.monitorThreadWanted = 0;
  adapter.audioWorkerWanted = 0;
}

// Each present output's timing table and first mode list, then the memory split, which sizes
// the outputs' surfaces from their largest modes.
NTSTATUS SetUpOutputs(AdapterContext& adapter) {
  ReadMonitorStates(adapter);
  for (HeadContext& head : adapter.heads) {
    if (head.present == 0) continue;
    const NTSTATUS status = SetUpTimingTable(head);
    if (!NT_SUCCESS(status)) return status;
  }
  SplitSurfaceArea(adapter);
  return STATUS_SUCCESS;
}

// The monitor thread runs where an output detects monitors or the audio route watches one,
// except in the frame-buffer model, whose one output is driven whatever is attached.
void StartMonitorThreadIfWanted(AdapterContext& adapter) {
  const bool detecting = adapter.heads[0].hotplugFlag != 0 || adapter.heads[1].hotplugFlag != 0;
  const bool routing =
      adapter.audioRoute.routeOutputA != nullptr || adapter.audioRoute.routeOutputB != nullptr;
  if (!(detecting || routing) || adapter.driverModel == kDriverModelRedirect) return;
  adapter.monitorThreadWanted = 1;
  (void)StartMonitorThread(adapter);
}

// The frame buffers the driver owns in models 2 and 3. Last, once the send thread runs: the
// redirect model starts its output on `redirectHead` here.
NTSTATUS SetUpFrameBufferModel(AdapterContext& adapter, HeadContext& redirectHead) {
  switch (adapter.driverModel) {
    case kDriverModelRedirect:
      return ApplyRedirectMode(redirectHead);
    case kDriverModelSharedSurface: {
      const NTSTATUS status = CreateSurfaceRecords(adapter);
      if (!NT_SUCCESS(status)) return status;
      (void)PublishSurfaces(adapter);
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_SUCCESS;
  }
}

// The end every standard start shares: interfaces, the monitor thread, the status reader and the
// send thread, the start command where the firmware takes one, and the driver-owned buffers.
NTSTATUS StartThreadsAndBuffers(AdapterContext& adapter, bool streamStart, HeadContext& redirectHead) {
  // Every model enables the head interfaces, the shared-surface model too, where the surface
  // interfaces come on top of them: the display side finds an adapter's heads, and opens their
  // channels, by the head interface alone, whatever the model.
  (void)EnableHeadInterfaces(adapter);
  if (adapter.lastError.load() != 0) (void)ReportDeviceEvent(adapter, adapter.lastError.load());
  StartMonitorThreadIfWanted(adapter);
  NTSTATUS status = StartStatusReader(adapter);
  if (NT_SUCCESS(status)) status = StartSendThread(adapter);
  if (NT_SUCCESS(status) && streamStart) status = StreamStart(adapter);
  if (NT_SUCCESS(status)) status = SetUpFrameBufferModel(adapter, redirectHead);
  return status;
}

// Second kind: the values no setting or information block gives this kind. The driver model is
// left as an earlier start left it (0 on a fresh adapter): nothing here chooses one.
void ApplySecondKindValues(AdapterContext& adapter) {
  ApplyDefaultSettings(adapter);  // sampling 4:2:0, 10 cursor slots, 512-byte pieces
  adapter.chipVer = 0;
  adapter.flipMode = 1;
  adapter.busSpeed = 1;
  adapter.imageVer = 0x16081801;
  adapter.vendorVer = 4;
}

// What the layer beneath says about output 0's monitor: its EDID and the modes offered, and the
// output's buffers sized for the largest of them. The reply block is freed on every path.
NTSTATUS TakeMonitorData(AdapterContext& adapter, HeadContext& head) {
  kernel::PoolBlock reply;
  MonitorDataLayout layout;
  NTSTATUS status = ReadMonitorData(adapter, &reply, &layout);
  if (!NT_SUCCESS(status)) return status;
  const uint8_t* bytes = reply.as<const uint8_t>();
  // An empty section may name any offset: no pointer is formed from it.
  const uint8_t* edid = layout.edidLength != 0 ? bytes + layout.edidOffset : nullptr;
  if (!StoreEdid(head, edid, layout.edidLength)) return STATUS_INSUFFICIENT_RESOURCES;
  {
    kernel::MutexGuard guard(head.edidMutex);
    status = BuildListedModeList(head, {bytes + layout.modeOffset, layout.modeLength});
  }
  if (!NT_SUCCESS(status)) return status;
  return AllocateOutputBuffers(head) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

}  // namespace

NTSTATUS StartAdapter(AdapterContext& adapter) {
  ForgetWantedThreads(adapter);
  if (adapter.secondOutPipePresent) return StartSecondKindDevice(adapter);
  return ReadImageVersion(adapter) ? StartInfoBlockDevice(adapter) : StartClassicDevice(adapter);
}

NTSTATUS StartClassicDevice(AdapterContext& adapter) {
  ResetPublishedValues(adapter);
  ApplyDefaultSettings(adapter);
  LoadSettings(adapter);
  // Without its memory map no frame finds a slot: the start fails rather than run empty.
  if (!NT_SUCCESS(ReadMemorySizeAndMap(adapter))) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = CreateHeads(adapter, SlotsPerHead(adapter));
  if (!NT_SUCCESS(status)) return status;
  // Creating a head gives it the default quality; the setting goes over it.
  ApplyQualitySetting(adapter);
  NameDeviceAndSettle(adapter);

  if (adapter.driverModel == kDriverModelRedirect) {
    if (!SetUpFbr(adapter)) return STATUS_UNSUCCESSFUL;
    // The shadow buffer is shown on output 1.
    adapter.heads[0].present = 0;
    adapter.heads[1].present = 1;
    adapter.videoSource = 1;
  } else {
    for (uint16_t index = 0; index < 2; ++index) adapter.heads[index].present = index < adapter.videoSource;
  }
  status = SetUpOutputs(adapter);
  if (!NT_SUCCESS(status)) return status;
  return StartThreadsAndBuffers(adapter, false, adapter.heads[1]);
}

NTSTATUS StartInfoBlockDevice(AdapterContext& adapter) {
  ResetPublishedValues(adapter);
  ApplyDefaultSettings(adapter);
  // The heads exist before the block marks their outputs; their slot count is the default's.
  NTSTATUS status = CreateHeads(adapter, SlotsPerHead(adapter));
  if (!NT_SUCCESS(status)) return status;
  NameDeviceAndSettle(adapter);
  status = QueryInfoBlockDevice(adapter);
  if (!NT_SUCCESS(status)) return status;
  LoadSettings(adapter);
  ApplyQualitySetting(adapter);
  // Laid out in the transfer format the settings chose: raw 24-bit keeps no ring.
  if (!NT_SUCCESS(ReadMemorySizeAndMap(adapter))) return STATUS_UNSUCCESSFUL;
  if (adapter.driverModel == kDriverModelRedirect && !SetUpFbr(adapter)) {
    AddErrorCodeBits(adapter, error_bits::kRedirectBuffer);
    return STATUS_UNSUCCESSFUL;
  }
  status = SetUpOutputs(adapter);
  if (!NT_SUCCESS(status)) return status;
  SetUpAudioRoute(adapter);
  HeadContext& redirectHead = adapter.heads[0].present ? adapter.heads[0] : adapter.heads[1];
  return StartThreadsAndBuffers(adapter, true, redirectHead);
}

NTSTATUS StartSecondKindDevice(AdapterContext& adapter) {
  ApplySecondKindValues(adapter);
  SetUpSecondKindMemoryMap(adapter);  // one output: output 0 has the whole surface area
  NTSTATUS status = CreateHeads(adapter, kSecondKindSlotsPerHead);
  if (!NT_SUCCESS(status)) return status;
  HeadContext& head = adapter.heads[0];
  head.present = 1;
  head.monitorConnected = 1;
  // The layer beneath is asked to get ready (its reply says nothing the driver uses), then for
  // the monitor data. Without either the output stays without modes, and the start goes on.
  uint8_t ready[kLowerQueryReplyBytes] = {};
  uint32_t returned = 0;
  (void)SendLowerRequest(adapter, kLowerQueryDevice, ready, sizeof ready, &returned);
  (void)TakeMonitorData(adapter, head);
  status = StartSendThread(adapter);
  if (!NT_SUCCESS(status)) return status;
  (void)EnableHeadInterface(head);
  return STATUS_SUCCESS;
}

}  // namespace driver
