// The machine's registry: a tree of keys holding typed values, reached through kernel handles,
// with case-insensitive key and value names. It starts from the bare skeleton of a booted machine
// at every Boot; a handle still open at Shutdown is reported as a leak.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/status.h"

namespace kernel {

// Value types, with the numbers the registry stores them under.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;  // UTF-16LE text with its terminating zero
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;  // 4 bytes, little-endian

// An open key. Zero is never a valid handle.
enum class RegistryHandle : uint32_t { Invalid = 0 };

// Only the partial form of value information is offered: it is the one the driver reads.
enum class KeyValueInformationClass : uint32_t { KeyValuePartialInformation = 2 };

// Layout of the partial value information a query writes into the caller's buffer: TitleIndex
// (u32, always 0), Type (u32), DataLength (u32), then the data. The header is 12 bytes; the
// total a query needs is 12 + the value's length.
constexpr uint32_t kKeyValuePartialInformationHeaderSize = 12;
struct KeyValuePartialInformation {
  uint32_t titleIndex;
  uint32_t type;
  uint32_t dataLength;
  uint8_t data[4];  // dataLength bytes start here
};
static_assert(offsetof(KeyValuePartialInformation, data) == kKeyValuePartialInformationHeaderSize);

// Key paths are absolute: "\Registry\Machine\System\CurrentControlSet\Services\Nivra6USB".
// A name that is empty, contains a control character, or (for keys) is longer than 255 characters
// is refused with STATUS_OBJECT_NAME_INVALID.

// Opens the key, creating it when absent, as an open-if create does. Only the last component is
// created: a missing parent gives STATUS_OBJECT_NAME_NOT_FOUND. `created` (optional) reports
// whether the key is new. Passive level only.
NTSTATUS CreateKey(std::string_view path, RegistryHandle* handle, bool* created = nullptr);

// Opens an existing key; STATUS_OBJECT_NAME_NOT_FOUND when it is absent. Passive level only.
NTSTATUS OpenKey(std::string_view path, RegistryHandle* handle);

// Closes a handle; STATUS_INVALID_HANDLE for one that is not open.
NTSTATUS CloseKey(RegistryHandle handle);

// Stores exactly `length` bytes under `name` with `type`, replacing any value of that name.
NTSTATUS SetValueKey(RegistryHandle handle, std::string_view name, uint32_t type, const void* data,
                     uint32_t length);

// Stores a REG_SZ value from narrow (ASCII or UTF-8) text, as UTF-16LE with its terminating zero.
NTSTATUS SetStringValue(RegistryHandle handle, std::string_view name, std::string_view text);

// Queries a value in partial-information form into buffer[0, length). `resultLength` receives
// the bytes the whole information needs. STATUS_BUFFER_TOO_SMALL when even the 12-byte header
// does not fit (nothing written); STATUS_BUFFER_OVERFLOW when the header fits but the data does
// not (header written, data truncated to what fits); STATUS_OBJECT_NAME_NOT_FOUND for a missing
// value.
NTSTATUS QueryValueKey(RegistryHandle handle, std::string_view name, KeyValueInformationClass infoClass,
                       void* buffer, uint32_t length, uint32_t* resultLength);

// Removes a value; STATUS_OBJECT_NAME_NOT_FOUND when it is absent.
NTSTATUS DeleteValueKey(RegistryHandle handle, std::string_view name);

// Creates every missing key along the path, as an installation does when it lays out a
// service's keys.
NTSTATUS CreateKeyTree(std::string_view path);

// ---- Plug and Play keys of a device ----

enum class DeviceRegistryKey : uint8_t {
  Hardware,  // the device's parameters key ("...\Enum\<instance>\Device Parameters")
  Device,    // the device's enumeration key ("...\Enum\<instance>"), with FriendlyName, DeviceDesc
};

// Records where a physical device object's keys lie and creates both keys. The bus that
// creates the device object calls it; the device object itself is only an identity here.
NTSTATUS RegisterDeviceKeys(const void* pdo, std::string_view hardwarePath, std::string_view devicePath);
void UnregisterDeviceKeys(const void* pdo);

// Opens (creating when absent) one of the device's keys. STATUS_INVALID_DEVICE_REQUEST for a
// device whose keys were never registered.
NTSTATUS OpenDeviceRegistryKey(const void* pdo, DeviceRegistryKey which, RegistryHandle* handle);

// The path of one of the device's keys, for building paths beneath it.
NTSTATUS QueryDeviceRegistryKeyPath(const void* pdo, DeviceRegistryKey which, std::string* path);

// ---- Inspection, saving and loading ----

struct RegistryValue {
  std::string name;
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
};

// Names of a key's subkeys and its values, in the order they were created.
NTSTATUS EnumerateSubkeys(std::string_view path, std::vector<std::string>* names);
NTSTATUS EnumerateValues(std::string_view path, std::vector<RegistryValue>* values);

// Writes every key and value to a text file; STATUS_UNSUCCESSFUL when the file cannot be written.
NTSTATUS SaveRegistry(const std::string& fileName);

// Reads a file written by SaveRegistry and adds its keys and values to the registry, replacing
// values of the same name. The file is checked whole before anything changes: a malformed file
// gives STATUS_UNSUCCESSFUL and leaves the registry untouched; a missing one
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS LoadRegistry(const std::string& fileName);

// Text conversions for REG_SZ data between UTF-8 and UTF-16LE bytes. Utf16FromNarrow appends the
// terminating zero; NarrowFromUtf16 stops at the first zero or the end of the data. Malformed
// sequences either way become U+FFFD.
std::vector<uint8_t> Utf16FromNarrow(std::string_view text);
std::string NarrowFromUtf16(const uint8_t* data, size_t length);

}  // namespace kernel
