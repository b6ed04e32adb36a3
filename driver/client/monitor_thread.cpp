// The monitor thread: debouncing of each output's monitor state and what a stable change does
// in each driver model.
#include "driver/client/monitor_thread.h"

#include "driver/client/association.h"
#include "driver/client/device_interfaces.h"
#include "driver/client/mode_list.h"
#include "driver/core/audio_route.h"
#include "driver/core/thread_controls.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/update_thread.h"
#include "kernel/pool.h"
#include "kernel/thread.h"

namespace driver {
namespace {

constexpr kernel::PoolTag kTagWaitBlocks("COMP");
constexpr size_t kWaitBlockBytes = 72;

ThreadControls MonitorControls(AdapterContext& adapter) {
  return {adapter.monitorThreadRunning, adapter.monitorStopEvent, adapter.monitorThread};
}

// One output's debounce: the last sample, how many equal samples in a row, and whether the
// monitor was seen gone while they were counted.
struct Debounce {
  uint8_t sample = 0;
  uint32_t count = kStableSamples;
  bool sawDetached = false;
};

// A failed read keeps the previous sample; any non-zero answer is a monitor.
void Sample(AdapterContext& adapter, const HeadContext& head, Debounce& d) {
  uint8_t attached = 0;
  if (!NT_SUCCESS(MonitorStatus(adapter, head.headIndex, &attached))) return;
  const uint8_t now = attached != 0 ? 1 : 0;
  if (now == 0) d.sawDetached = true;
  if (now != d.sample) {
    d.sample = now;
    d.count = 1;
  } else if (d.count < kStableSamples) {
    ++d.count;
  }
}

void RestartCounting(AdapterContext& adapter, Debounce (&heads)[2]) {
  for (int i = 0; i < 2; ++i) {
    if (adapter.heads[i].present != 0) heads[i].count = 1;
  }
}

bool AllStable(const Debounce (&heads)[2]) {
  return heads[0].count >= kStableSamples && heads[1].count >= kStableSamples;
}

enum class Wake { Stop, Change, Timeout };

Wake WaitForEvents(AdapterContext& adapter, kernel::Timeout timeout) {
  kernel::DispatcherObject* const objects[2] = {&adapter.monitorStopEvent, &adapter.monitorChangeEvent};
  const NTSTATUS status = kernel::WaitForAnyObject(objects, timeout);
  if (status == STATUS_WAIT_0) return Wake::Stop;
  if (status == STATUS_TIMEOUT) return Wake::Timeout;
  adapter.monitorChangeEvent.Reset();
  return Wake::Change;
}

// One round after a change: samples until every present output is stable, acting on each as it
// becomes so. False when the thread is to end.
bool DebounceRound(AdapterContext& adapter) {
  Debounce heads[2];
  for (int i = 0; i < 2; ++i) {
    HeadContext& head = adapter.heads[i];
    if (head.present == 0) continue;
    heads[i].sample = head.monitorConnected;
    heads[i].count = 0;
    Sample(adapter, head, heads[i]);
    heads[i].count = 1;
  }
  while (!AllStable(heads)) {
    const Wake wake = WaitForEvents(adapter, kernel::Duration::Milliseconds(kMonitorSampleMs));
    if (wake == Wake::Stop) return false;
    // A change while counting starts every output's count again, also one that was already
    // stable: the change the event stood for may be its own.
    if (wake == Wake::Change) RestartCounting(adapter, heads);
    for (int i = 0; i < 2; ++i) {
      HeadContext& head = adapter.heads[i];
      if (head.present == 0 || heads[i].count >= kStableSamples) continue;
      Sample(adapter, head, heads[i]);
      if (heads[i].count == kStableSamples) {
        ActOnStableMonitorState(head, heads[i].sample, heads[i].sawDetached && heads[i].sample != 0);
        heads[i].sawDetached = false;
      }
    }
  }
  return true;
}

void MonitorThreadMain(void* context) {
  auto& adapter = *static_cast<AdapterContext*>(context);
  kernel::PoolBlock waitBlocks =
      kernel::PoolBlock::Allocate(kernel::PoolType::NonPaged, kWaitBlockBytes, kTagWaitBlocks);
  if (!waitBlocks) {
    adapter.monitorStopEvent.Set();
    return;
  }
  while (adapter.monitorThreadRunning.load() != 0) {
    if (WaitForEvents(adapter, kernel::kInfinite) == Wake::Stop) return;
    if (!DebounceRound(adapter)) return;
  }
}

// Model 0: the association interface follows the monitor.
void FollowInAssociation(HeadContext& head, bool attached) {
  DisplayAssociation* association = head.association;
  if (association == nullptr) return;
  const bool published = AssociationPublished(association);
  if (attached && !published) {
    {
      kernel::MutexGuard guard(head.edidMutex);
      (void)BuildModeList(head);
    }
    (void)Associate(association, association->displayId.load(), 0, nullptr, false);
  } else if (!attached && published) {
    (void)Associate(association, kNoDisplayId, 0, nullptr, false);
    (void)StopHeadThreads(head);
  }
}

void TellDisplaySide(HeadContext& head, bool attached) {
  if (head.hotplugFlag == 0) return;
  switch (head.adapter->driverModel) {
    case 0:
      FollowInAssociation(head, attached);
      break;
    case kDriverModelSharedSurface:
      if (attached) {
        (void)PublishSurface(head);
      } else {
        WithdrawSurface(head);
      }
      break;
    default:
      break;
  }
}

}  // namespace

NTSTATUS StartMonitorThread(AdapterContext& adapter) {
  if (adapter.secondOutPipePresent != 0) return STATUS_SUCCESS;
  return StartControlledThread(adapter, MonitorControls(adapter), &MonitorThreadMain, &adapter);
}

void StopMonitorThread(AdapterContext& adapter) { StopControlledThread(adapter, MonitorControls(adapter)); }

void ActOnStableMonitorState(HeadContext& head, uint8_t state, bool swapped) {
  if (swapped && head.monitorConnected != 0) {
    // Another monitor may have taken the place of the one that left: act as for a detach and an
    // attach, so that its EDID and modes are taken.
    ActOnStableMonitorState(head, 0, false);
  }
  if (state != head.monitorConnected) AudioMonitorChanged(head, state != 0);
  head.monitorConnected = state;
  TellDisplaySide(head, state != 0);
}

}  // namespace driver
