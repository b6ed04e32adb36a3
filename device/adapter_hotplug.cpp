// Hot-plug: monitors attached to and detached from an output, and the adapter pulled off the bus.
#include "device/adapter.h"

namespace device {

bool VirtualAdapter::PlugMonitor(int output, const MonitorProfile& monitor) {
  if (output < 0 || output > 1) return false;
  {
    MutexGuard guard(mutex_);
    outputs_[output].monitor = monitor;
    outputs_[output].state.monitorAttached = true;
    // An unpowered device does not see the change; the host learns of it by asking.
    if (!Unreachable()) QueueReport(BuildStatusReport(std::nullopt, report_bits::kMonitorAttached));
  }
  Notify();
  return true;
}

bool VirtualAdapter::UnplugMonitor(int output) {
  if (output < 0 || output > 1) return false;
  {
    MutexGuard guard(mutex_);
    const bool had = outputs_[output].monitor.has_value();
    outputs_[output].monitor.reset();
    outputs_[output].state.monitorAttached = false;
    if (had && !Unreachable()) {
      QueueReport(BuildStatusReport(std::nullopt, report_bits::kMonitorDetached));
    }
  }
  Notify();
  return true;
}

void VirtualAdapter::Unplug() {
  {
    MutexGuard guard(mutex_);
    gone_ = true;
    // The host controller ends the read that waited for a report.
    CaptureReadWithdrawn(usbmon_status::kShutdown);
    reports_.clear();
    heldAcks_.clear();
    notifyPending_ = true;
  }
  Notify();
}

bool VirtualAdapter::Present() const {
  MutexGuard guard(mutex_);
  return !gone_;
}

}  // namespace device
