// The start procedure until start-up with settings exists: the parts of start-up there are, in
// the order start-up runs them.
#include "driver/core/start_procedure.h"

#include "driver/client/device_interfaces.h"
#include "driver/client/mode_list.h"
#include "driver/client/monitor_thread.h"
#include "driver/client/redirect.h"
#include "driver/client/shared_surface.h"
#include "driver/core/audio_route.h"
#include "driver/core/device_events.h"
#include "driver/link/device_info.h"
#include "driver/link/memory_map.h"
#include "driver/link/send_thread.h"
#include "driver/link/status_reader.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/head.h"

namespace driver {
namespace {

constexpr uint8_t kDefaultCursorSlots = 10;
constexpr uint16_t kDefaultTransferChunk = 512;
constexpr uint32_t kDefaultMaxPartialUpdate = 1920 * 1080;

// The values the settings hold when the registry has none. driverModel is left as it is, so a
// model chosen by an earlier start survives.
void ApplyDefaults(AdapterContext& adapter) {
  adapter.numCursor = kDefaultCursorSlots;
  adapter.sampling = 3;  // 4:2:0
  adapter.flipMode = 0;
  adapter.singlePhase = 0;
  adapter.transferMode = 0;
  adapter.fbrAutoDetect = 0;
  adapter.fpsMode = 0;
  adapter.videoSource = 2;  // both outputs of a classic device
  adapter.maxPartialUpdate = kDefaultMaxPartialUpdate;
  adapter.maxCursorTxSize = kDefaultTransferChunk;
  adapter.maxControlInSize = kDefaultTransferChunk;
}

NTSTATUS CreateHeads(AdapterContext& adapter) {
  const uint8_t slotsPerHead = uint8_t(adapter.numCursor / 2 > 0 ? adapter.numCursor / 2 : 1);
  for (uint16_t index = 0; index < 2; ++index) {
    const NTSTATUS status =
        CreateHead(adapter, adapter.heads[index], index, slotsPerHead, adapter.maxCursorTxSize);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// A device with the second bulk OUT endpoint has a fixed memory and shows output 0 only.
NTSTATUS StartSecondKind(AdapterContext& adapter) {
  adapter.flipMode = 1;
  SetUpSecondKindMemoryMap(adapter);
  adapter.heads[0].present = 1;
  adapter.heads[0].monitorConnected = 1;
  const NTSTATUS status = StartSendThread(adapter);
  if (!NT_SUCCESS(status)) return status;
  (void)EnableHeadInterface(adapter.heads[0]);
  return STATUS_SUCCESS;
}

// Each present output's timing table and first mode list, then the memory split, which sizes
// the outputs' surfaces from their largest modes.
NTSTATUS SetUpOutputs(AdapterContext& adapter) {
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
bool WantsMonitorThread(const AdapterContext& adapter) {
  const bool detecting = adapter.heads[0].hotplugFlag != 0 || adapter.heads[1].hotplugFlag != 0;
  const bool routing =
      adapter.audioRoute.routeOutputA != nullptr || adapter.audioRoute.routeOutputB != nullptr;
  return (detecting || routing) && adapter.driverModel != kDriverModelRedirect;
}

// The frame buffers the driver owns in models 2 and 3. Last, once the send thread runs: the
// redirect model starts its output here.
NTSTATUS SetUpFrameBufferModel(AdapterContext& adapter) {
  switch (adapter.driverModel) {
    case kDriverModelRedirect:
      if (!SetUpFbr(adapter)) return STATUS_INSUFFICIENT_RESOURCES;
      return ApplyRedirectMode(adapter.heads[0]);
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

}  // namespace

NTSTATUS StartWithDefaultSettings(AdapterContext& adapter) {
  ApplyDefaults(adapter);
  NTSTATUS status = CreateHeads(adapter);
  if (!NT_SUCCESS(status)) return status;
  if (adapter.secondOutPipePresent) return StartSecondKind(adapter);

  const bool infoBlock = ReadImageVersion(adapter);
  if (infoBlock) {
    status = QueryInfoBlockDevice(adapter);
    if (!NT_SUCCESS(status)) return status;
  } else {
    // A classic device's memory size decides nothing here: a failed read leaves no map, and
    // frames then find no slot.
    (void)ReadMemorySizeAndMap(adapter);
    for (uint16_t index = 0; index < 2; ++index) adapter.heads[index].present = index < adapter.videoSource;
  }
  ReadMonitorStates(adapter);
  status = SetUpOutputs(adapter);
  if (!NT_SUCCESS(status)) return status;
  if (infoBlock) SetUpAudioRoute(adapter);
  (void)EnableHeadInterfaces(adapter);
  if (adapter.lastError.load() != 0) (void)ReportDeviceEvent(adapter, adapter.lastError.load());

  if (WantsMonitorThread(adapter)) {
    adapter.monitorThreadWanted = 1;
    (void)StartMonitorThread(adapter);
  }
  status = StartStatusReader(adapter);
  if (NT_SUCCESS(status)) status = StartSendThread(adapter);
  if (NT_SUCCESS(status) && infoBlock) status = StreamStart(adapter);
  if (NT_SUCCESS(status)) status = SetUpFrameBufferModel(adapter);
  return status;
}

}  // namespace driver
