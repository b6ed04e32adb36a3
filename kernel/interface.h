// Device interfaces and Plug and Play notifications: a driver registers an interface of a class
// for its physical device object and enables or disables it; listeners learn of arrivals and
// removals per class, look up the enabled links, and receive the custom device-change records a
// driver reports against its device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/io_string.h"
#include "kernel/status.h"

namespace kernel {

class DeviceObject;

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in upper case, as it appears in link names.
std::string GuidToString(const Guid& guid);

// Registers (or finds again) the interface of `interfaceClass` with `referenceString` (may be
// empty) for the physical device object `pdo`, and returns its symbolic link name in `link`: a
// string unique to the device, class and reference string, ending in "\" + the reference string.
// The interface starts disabled. STATUS_INVALID_DEVICE_REQUEST when `pdo` is not a physical device
// object. Passive level.
NTSTATUS RegisterDeviceInterface(DeviceObject* pdo, const Guid& interfaceClass, std::string_view referenceString,
                                 PoolString* link);

// Enables or disables the interface; arrival or removal notices go to the class's listeners when
// the state changes. Enabling an enabled interface or disabling a disabled one succeeds without a
// notice. STATUS_OBJECT_NAME_NOT_FOUND for a link that was never registered. Passive level.
NTSTATUS SetDeviceInterfaceState(std::string_view link, bool enable);

// The links of the enabled interfaces of a class, oldest registration first.
std::vector<std::string> GetDeviceInterfaces(const Guid& interfaceClass);

// ---- Notifications ----

struct NotificationEntry;  // a registration; freed by UnregisterPlugPlayNotification

enum class InterfaceChange : uint8_t { Arrival, Removal };

struct DeviceInterfaceChange {
  InterfaceChange event;
  Guid interfaceClass;
  std::string_view symbolicLinkName;  // valid during the call
};
using InterfaceChangeCallback = void (*)(const DeviceInterfaceChange& change, void* context);

// A custom device-change record as a driver reports it, in the layout the system gives it:
// version (u16, 1) at 0, size (u16) at 2, event GUID at 4, file object (u32) at 20, name buffer
// offset (i32, -1 for no text) at 24, custom data from 28 up to `size`. Little-endian.
constexpr size_t kTargetDeviceCustomHeaderSize = 28;

struct TargetDeviceChange {
  Guid event;
  int32_t nameBufferOffset;
  std::span<const uint8_t> customData;  // valid during the call
  std::span<const uint8_t> record;      // the whole record, `size` bytes
};
using TargetDeviceChangeCallback = void (*)(const TargetDeviceChange& change, void* context);

// Listens for interfaces of `interfaceClass` being enabled and disabled. With
// `includeExisting`, an arrival for every interface enabled now comes first. Callbacks run at
// passive level on a worker, one at a time, in the order the changes happened.
NTSTATUS RegisterInterfaceNotification(const Guid& interfaceClass, bool includeExisting,
                                       InterfaceChangeCallback callback, void* context, NotificationEntry** entry);

// Listens for custom device-change records reported against the device stack `device` belongs to.
NTSTATUS RegisterTargetDeviceNotification(DeviceObject* device, TargetDeviceChangeCallback callback, void* context,
                                          NotificationEntry** entry);

// Ends a registration. When it returns, its callback is not running and will not run again
// (it may be called from inside that callback).
NTSTATUS UnregisterPlugPlayNotification(NotificationEntry* entry);

// Reports a custom device-change record against the physical device object `pdo`: the record is
// copied and delivered to the listeners of its stack on a worker at passive level. Then
// `callback` (may be null) runs with `context`. STATUS_PENDING when queued;
// STATUS_INVALID_PARAMETER for a record whose version is not 1 or whose size is out of range.
using DeviceChangeCompleteCallback = void (*)(void* context);
NTSTATUS ReportTargetDeviceChangeAsynchronous(DeviceObject* pdo, std::span<const uint8_t> record,
                                              DeviceChangeCompleteCallback callback, void* context);

// Waits until every notice queued so far has been delivered. Passive level; for the display side
// and tests, which need to know that listeners have seen a change.
void FlushPlugPlayNotifications();

namespace verifier {
enum class InterfaceFault : uint8_t { Registration, Enable, TargetDeviceChangeReport };
// Every later call of that kind fails with `status` (nothing registered / state unchanged /
// nothing delivered) until ClearInterfaceFaults or the next Boot.
void FailInterfaceCalls(InterfaceFault which, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
void ClearInterfaceFaults();
}  // namespace verifier

namespace verifier::rule {
inline constexpr char kNotificationNeverUnregistered[] = "Plug and Play notification never unregistered";
}  // namespace verifier::rule

}  // namespace kernel
