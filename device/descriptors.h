// Standard USB descriptors of a virtual adapter, built from its profile: the device descriptor,
// the configuration with its one vendor-specific interface and endpoints, and string descriptors.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "device/profile.h"

namespace device {

inline constexpr uint8_t kBulkOutEndpoint = 0x02;
inline constexpr uint8_t kStatusEndpoint = 0x83;
inline constexpr uint8_t kCursorEndpoint = 0x04;
inline constexpr uint8_t kConfigurationValue = 1;

inline constexpr uint8_t kStringManufacturer = 1;
inline constexpr uint8_t kStringProduct = 2;
inline constexpr uint8_t kStringSerial = 3;

std::vector<uint8_t> BuildDeviceDescriptor(const AdapterProfile& profile);
std::vector<uint8_t> BuildConfigurationDescriptor(const AdapterProfile& profile);
// Binary device object store: USB 2.0 extension and, on SuperSpeed devices, the SuperSpeed
// capability. Devices of USB release 2.1 and later have one; older ones do not.
std::optional<std::vector<uint8_t>> BuildBosDescriptor(const AdapterProfile& profile);
// Index 0 is the language table (US English); 1 to 3 the profile's strings; others: none.
std::optional<std::vector<uint8_t>> BuildStringDescriptor(const AdapterProfile& profile,
                                                          uint8_t index);
// UTF-8 text as the UTF-16LE payload of a string descriptor.
std::vector<uint8_t> EncodeUtf16Le(std::string_view utf8);

// Whether the profile's interface has the endpoint (address with direction bit).
bool HasEndpoint(const AdapterProfile& profile, uint8_t address);

}  // namespace device
