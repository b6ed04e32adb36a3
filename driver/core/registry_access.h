// Every registry access of the driver: the service path kept from driver entry, the four places
// the driver reads and writes (settings key, per-adapter key, hardware key, Enum key), and the
// one set of rules for reading and writing a value. Each call opens its key, does one value
// operation and closes it again.
#pragma once
#include <cstdint>
#include <string_view>

#include "driver/adapter.h"
#include "kernel/driver.h"
#include "kernel/pool.h"
#include "kernel/status.h"

namespace driver {

inline constexpr kernel::PoolTag kTagServicePath("200M");
inline constexpr kernel::PoolTag kTagRegistryBuffer("regy");

inline constexpr char kSettingsSubkey[] = "Parameters";
inline constexpr char kEnumRoot[] = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum";

// Keeps a copy of the driver's service key path with the driver object. When the copy cannot be
// made, loading goes on and every later access of the driver's keys fails with
// STATUS_UNSUCCESSFUL; the returned status only says whether the copy was made. Passive level.
NTSTATUS SetServicePath(kernel::DriverObject* driver, std::string_view registryPath);
// Frees the copy (driver unload); the driver object's end frees it too when nobody did.
void FreeServicePath(kernel::DriverObject* driver);

// Reads and writes follow one set of rules:
// - a read names a width and a destination. A stored value of at most `width` bytes is copied to
//   the destination's low-order bytes (the rest stays as it was); a value up to 4 bytes wider
//   reports success and copies nothing; a longer value, a missing key or a missing value fail
//   and leave the destination untouched;
// - a write stores exactly `width` bytes with the given type;
// - an empty value name, no buffer or a zero width give STATUS_INVALID_PARAMETER, no service
//   path STATUS_UNSUCCESSFUL, a pool failure STATUS_INSUFFICIENT_RESOURCES, all before the
//   registry is touched.
// All of them run at passive level.

// The settings key, service path + "\Parameters": opened for reading, created for writing.
NTSTATUS ReadParameter(kernel::DriverObject* driver, std::string_view name, uint32_t width, void* destination);
NTSTATUS WriteParameter(kernel::DriverObject* driver, std::string_view name, uint32_t width, const void* source);

// The per-adapter key, service path + "\Parameters\%04lX" of the adapter's slot; write only.
NTSTATUS WriteDeviceValue(kernel::DriverObject* driver, uint32_t slot, std::string_view name, uint32_t width,
                          const void* source);
NTSTATUS WriteDeviceValueTyped(kernel::DriverObject* driver, uint32_t slot, std::string_view name, uint32_t type,
                               uint32_t width, const void* source);

// The hardware (device parameters) key of the adapter's physical device object. A write stores
// a REG_DWORD and therefore needs a width of 4.
NTSTATUS AccessHardwareKey(AdapterContext& adapter, bool write, std::string_view name, uint32_t width,
                           void* buffer);

// A REG_SZ value under the Enum key of a device instance ("bus\hardware-id\instance"). The
// instance path must be exactly three non-empty names without control characters, so that it
// cannot reach outside the instance's own key.
NTSTATUS WriteEnumValue(std::string_view instancePath, std::string_view name, std::string_view text);

}  // namespace driver
