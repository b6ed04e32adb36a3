// The audio route worker and the hooks that feed it.
#include "driver/core/audio_route.h"

#include "driver/client/edid_cache.h"
#include "driver/client/edid_parser.h"
#include "driver/core/thread_controls.h"
#include "driver/link/vendor_requests.h"
#include "kernel/clock.h"
#include "kernel/irql.h"
#include "kernel/pool.h"
#include "kernel/thread.h"

namespace driver {
namespace {

constexpr kernel::PoolTag kTagWaitBlocks("COMP");
constexpr size_t kWaitBlockBytes = 96;  // room for waiting on two objects

ThreadControls WorkerControls(AudioRouteState& route) {
  return {route.routeRunning, route.routeStopEvent, route.routeThread};
}

bool HeadAudioCapable(HeadContext& head) EXCLUDES(head.edidMutex) {
  kernel::MutexGuard guard(head.edidMutex);
  return head.edidBuffer != nullptr && HasAudioSupport(head.edidBuffer, head.edidLength);
}

// Reads the monitor's EDID (the cache answers when it is fresh) and tests it. At start nothing
// has read it yet, and a monitor attached then is never seen to change: its capability must come
// from its EDID here.
bool MonitorPlaysAudio(HeadContext& head) EXCLUDES(head.edidMutex) {
  (void)RefreshEdid(head, nullptr, nullptr, head.headIndex, true);
  return HeadAudioCapable(head);
}

bool OutputEnabled(HeadContext& head) EXCLUDES(head.enableLock) {
  kernel::SpinLockGuard guard(head.enableLock);
  return head.outputEnabled != 0;
}

void ApplyRoute(AudioRouteState& route) {
  const uint16_t value = CurrentAudioRoute(*route.adapter);
  if (value == route.lastRoute) return;
  // A refused request leaves lastRoute as it was, so the next change sends the route again.
  if (NT_SUCCESS(OutputMask(*route.adapter, value))) route.lastRoute = value;
}

enum class Settled { Stop, Apply };

// Waits until no change has come for the settling time, or for the stop.
Settled WaitUntilSettled(AudioRouteState& route, kernel::DispatcherObject* const (&objects)[2]) {
  for (;;) {
    const NTSTATUS status = kernel::WaitForAnyObject(objects, kernel::Duration::Milliseconds(kRouteSettleMs));
    if (status == STATUS_TIMEOUT) return Settled::Apply;
    if (status == STATUS_WAIT_0) return Settled::Stop;
    route.routeChangeEvent.Reset();
    if (route.routeRunning.load() == 0) return Settled::Stop;
  }
}

void RouteWorkerMain(void* context) {
  auto& route = *static_cast<AudioRouteState*>(context);
  // The wait blocks a two-object wait needs, allocated as the thread starts so that the waits
  // themselves cannot fail.
  kernel::PoolBlock waitBlocks =
      kernel::PoolBlock::Allocate(kernel::PoolType::NonPaged, kWaitBlockBytes, kTagWaitBlocks);
  if (!waitBlocks) {
    route.routeStopEvent.Set();
    return;
  }
  kernel::DispatcherObject* const objects[2] = {&route.routeStopEvent, &route.routeChangeEvent};
  while (route.routeRunning.load() != 0) {
    if (kernel::WaitForAnyObject(objects) == STATUS_WAIT_0) break;
    route.routeChangeEvent.Reset();
    if (WaitUntilSettled(route, objects) == Settled::Stop) break;
    ApplyRoute(route);
  }
}

}  // namespace

uint16_t CurrentAudioRoute(AdapterContext& adapter) {
  AudioRouteState& route = adapter.audioRoute;
  const bool a = route.routeOutputA != nullptr && route.audioCapableA.load() != 0 && OutputEnabled(*route.routeOutputA);
  const bool b = route.routeOutputB != nullptr && route.audioCapableB.load() != 0 && OutputEnabled(*route.routeOutputB);
  return uint16_t(((b ? 2 : 0) + (a ? 1 : 0)) * 2);
}

void SetUpAudioRoute(AdapterContext& adapter) {
  AudioRouteState& route = adapter.audioRoute;
  // The worker of an earlier start has been stopped by then; its controls are reused.
  route.adapter = &adapter;
  route.routeChangeEvent.Reset();
  route.routeStopEvent.Reset();
  route.routeOutputA = nullptr;
  route.routeOutputB = nullptr;
  route.audioCapableA = 0;
  route.audioCapableB = 0;
  route.lastRoute = 0;
  for (HeadContext& head : adapter.heads) {
    if ((head.outputType & kOutputTypeAudioA) != 0) {
      route.routeOutputA = &head;
    } else if ((head.outputType & kOutputTypeAudioB) != 0) {
      route.routeOutputB = &head;
    }
  }
  if (route.routeOutputA == nullptr && route.routeOutputB == nullptr) return;
  // The routed outputs' EDIDs are read before anything is decided: a monitor attached at boot is
  // never seen to change, so its capability comes from here or not at all.
  if (route.routeOutputA != nullptr) route.audioCapableA = MonitorPlaysAudio(*route.routeOutputA) ? 1 : 0;
  if (route.routeOutputB != nullptr) route.audioCapableB = MonitorPlaysAudio(*route.routeOutputB) ? 1 : 0;
  adapter.audioWorkerWanted = 1;
  (void)StartAudioRouteWorker(adapter);
  // One change for what the start found, so that the route it allows is sent once it settles,
  // even if no output or monitor changes afterwards.
  route.routeChangeEvent.Set();
}

NTSTATUS StartAudioRouteWorker(AdapterContext& adapter) {
  AudioRouteState& route = adapter.audioRoute;
  if (route.adapter == nullptr || (route.routeOutputA == nullptr && route.routeOutputB == nullptr)) {
    return STATUS_SUCCESS;
  }
  return StartControlledThread(adapter, WorkerControls(route), &RouteWorkerMain, &route);
}

void StopAudioRouteWorker(AdapterContext& adapter) { StopControlledThread(adapter, WorkerControls(adapter.audioRoute)); }

void AudioMonitorChanged(HeadContext& head, bool connected) {
  AdapterContext& adapter = *head.adapter;
  AudioRouteState& route = adapter.audioRoute;
  const bool capable = connected && MonitorPlaysAudio(head);
  if (route.routeOutputA == &head) {
    route.audioCapableA = capable ? 1 : 0;
  } else if (route.routeOutputB == &head) {
    route.audioCapableB = capable ? 1 : 0;
  }
  route.routeChangeEvent.Set();
}

}  // namespace driver
