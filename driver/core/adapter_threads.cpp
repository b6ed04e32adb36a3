// Stopping and restarting the threads of an adapter.
#include "driver/core/adapter_threads.h"

#include "driver/client/monitor_thread.h"
#include "driver/core/audio_route.h"
#include "driver/link/send_thread.h"
#include "driver/link/status_reader.h"
#include "driver/pipeline/update_thread.h"

namespace driver {
namespace {

// Stops the update and cursor threads of every created head, and returns the bits of only those
// heads whose thread was running, so a restart leaves idle heads idle.
uint32_t StopOutputs(AdapterContext& adapter) {
  uint32_t stopped = 0;
  for (HeadContext& head : adapter.heads) {
    if (head.adapter == nullptr) continue;  // never created
    if (head.threadRunning.load() != 0) stopped |= quiesced::HeadBit(head);
    (void)StopHeadThreads(head);  // the cursor thread with the update thread
  }
  return stopped;
}

// The reader counts as running only when it exists and holds a thread.
bool StatusReaderRuns(const AdapterContext& adapter) {
  return adapter.statusReader != nullptr && static_cast<bool>(adapter.statusReader->thread);
}

}  // namespace

// The two orders differ only in whether the heads stop before or after the monitor thread; the
// send thread, status reader and audio worker follow in the same order either way.
uint32_t StopAdapterThreads(AdapterContext& adapter, StopOrder order) {
  uint32_t stopped = 0;
  if (order == StopOrder::OutputsFirst) stopped |= StopOutputs(adapter);
  // Each running flag is read before its stop call, so the returned bits record what ran on entry.
  if (adapter.monitorThreadRunning.load() != 0) stopped |= quiesced::kMonitorThread;
  StopMonitorThread(adapter);
  if (order == StopOrder::MonitorFirst) stopped |= StopOutputs(adapter);
  if (adapter.sendThreadRunning.load() != 0) stopped |= quiesced::kSendThread;
  StopSendThread(adapter);
  if (StatusReaderRuns(adapter)) stopped |= quiesced::kStatusReader;
  StopStatusReader(adapter);
  if (adapter.audioRoute.routeRunning.load() != 0) stopped |= quiesced::kAudioWorker;
  StopAudioRouteWorker(adapter);
  return stopped;
}

void RestartAdapterThreads(AdapterContext& adapter, uint32_t stopped) {
  // The readers and the sender first, as a start does: the outputs' threads hand them work.
  if ((stopped & quiesced::kStatusReader) != 0) (void)StartStatusReader(adapter);
  if ((stopped & quiesced::kSendThread) != 0) (void)StartSendThread(adapter);
  if ((stopped & quiesced::kMonitorThread) != 0) (void)StartMonitorThread(adapter);
  if ((stopped & quiesced::kAudioWorker) != 0) (void)StartAudioRouteWorker(adapter);
  for (HeadContext& head : adapter.heads) {
    // A head that was never created is skipped even when its bit is set; the others restart over
    // their registered frame buffer.
    if ((stopped & quiesced::HeadBit(head)) != 0 && head.adapter != nullptr) (void)StartHeadThreads(head, head.frameBuffer);
  }
}

}  // namespace driver
