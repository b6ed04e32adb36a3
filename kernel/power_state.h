// Power states and the device capabilities record: the vocabulary that power and Plug and Play
// requests carry in their stack locations.
#pragma once
#include <cstdint>

namespace kernel {

// Numbered as the system numbers them: the driver compares them numerically.
enum SystemPowerState : int32_t {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7,
};

enum DevicePowerState : int32_t {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5,
};

enum class PowerStateType : int32_t { System = 0, Device = 1 };

union PowerState {
  SystemPowerState systemState;
  DevicePowerState deviceState;
};

inline PowerState SystemState(SystemPowerState state) {
  PowerState s;
  s.systemState = state;
  return s;
}
inline PowerState DeviceState(DevicePowerState state) {
  PowerState s;
  s.deviceState = state;
  return s;
}

enum PowerAction : int32_t {
  PowerActionNone = 0,
  PowerActionReserved = 1,
  PowerActionSleep = 2,
  PowerActionHibernate = 3,
  PowerActionShutdown = 4,
  PowerActionShutdownReset = 5,
  PowerActionShutdownOff = 6,
  PowerActionWarmEject = 7,
};

// The 64-byte capabilities record a QUERY_CAPABILITIES request fills in, field for field as the
// system lays it out.
struct DeviceCapabilities {
  uint16_t size;
  uint16_t version;
  uint32_t deviceD1 : 1;
  uint32_t deviceD2 : 1;
  uint32_t lockSupported : 1;
  uint32_t ejectSupported : 1;
  uint32_t removable : 1;
  uint32_t dockDevice : 1;
  uint32_t uniqueID : 1;
  uint32_t silentInstall : 1;
  uint32_t rawDeviceOK : 1;
  uint32_t surpriseRemovalOK : 1;
  uint32_t wakeFromD0 : 1;
  uint32_t wakeFromD1 : 1;
  uint32_t wakeFromD2 : 1;
  uint32_t wakeFromD3 : 1;
  uint32_t hardwareDisabled : 1;
  uint32_t nonDynamic : 1;
  uint32_t warmEjectSupported : 1;
  uint32_t noDisplayInUI : 1;
  uint32_t reserved1 : 1;
  uint32_t reserved : 13;
  uint32_t address;
  uint32_t uiNumber;
  DevicePowerState deviceState[PowerSystemMaximum];  // the device state for each system state
  SystemPowerState systemWake;
  DevicePowerState deviceWake;
  uint32_t d1Latency;
  uint32_t d2Latency;
  uint32_t d3Latency;
};
static_assert(sizeof(DeviceCapabilities) == 64);

}  // namespace kernel
