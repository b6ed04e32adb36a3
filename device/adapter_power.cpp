// The device's power states: suspended in D1 and D2 with everything kept, without power in D3, and
// what a loss of power takes from it: all that its firmware keeps in volatile memory.
#include "device/adapter.h"

namespace device {

const char* DevicePowerName(DevicePower power) {
  switch (power) {
    case DevicePower::D0: return "D0";
    case DevicePower::D1: return "D1";
    case DevicePower::D2: return "D2";
    case DevicePower::D3: return "D3";
  }
  return "?";
}

void VirtualAdapter::SetPowerState(DevicePower state) {
  {
    MutexGuard guard(mutex_);
    if (state == power_) return;
    const DevicePower previous = power_;
    power_ = state;
    ++powerEntries_.at(static_cast<size_t>(state));
    if (state == DevicePower::D3) {
      LosePower();
      // A read the host left waiting for a report gets its answer now: the failure, instead of
      // waiting for a report that an unpowered device never sends.
      notifyPending_ = true;
    } else if (previous == DevicePower::D3 && !reports_.empty()) {
      // Reports that survived the loss are there to be read again.
      notifyPending_ = true;
    }
  }
  Notify();
}

void VirtualAdapter::LosePower() {
  // Lost: the cursor images and each output's cursor, power, timing (so it shows nothing) and
  // route, the started stream with any half-received command, the memory with its surfaces and
  // command ring, and which surface each output showed. Kept, being in non-volatile storage or
  // on the far side of the cable: descriptors, information block, firmware versions, memory size,
  // timing tables and the attached monitors with their EDID. The bus address and configuration
  // stay as well: the hub driver restores them when it resumes the device.
  for (CursorSlot& slot : slots_) slot = CursorSlot{};
  for (OutputRuntime& output : outputs_) {
    OutputState& state = output.state;
    state.powered = false;
    state.timing.reset();
    // The request counters are the test's view of the traffic, not the device's state.
    const uint32_t moves = state.cursor.moves;
    state.cursor = CursorState{};
    state.cursor.moves = moves;
  }
  outputMask_ = 0;
  streamStarted_ = false;
  ResetStream();
  decoder_.ForgetSurfaces();
  memory_.LoseContents();
  if (powerLossDropsReports_) {
    reports_.clear();
    heldAcks_.clear();
  }
}

DevicePower VirtualAdapter::PowerState() const {
  MutexGuard guard(mutex_);
  return power_;
}

uint64_t VirtualAdapter::PowerEntries(DevicePower state) const {
  MutexGuard guard(mutex_);
  return powerEntries_.at(static_cast<size_t>(state));
}

void VirtualAdapter::SetPowerLossDropsReports(bool drop) {
  MutexGuard guard(mutex_);
  powerLossDropsReports_ = drop;
}

}  // namespace device
