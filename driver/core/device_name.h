// The name the system shows for the adapter: the USB product string written as "FriendlyName"
// and "DeviceDesc" under the device's Enum key, as the "DeviceNamePolicy" setting asks.
#pragma once
#include <cstdint>
#include <string_view>

#include "driver/adapter.h"

namespace driver {

inline constexpr char kDeviceNamePolicyValue[] = "DeviceNamePolicy";
// "DeviceNamePolicy" bits.
inline constexpr uint8_t kPublishFriendlyName = 0x1;
inline constexpr uint8_t kPublishDeviceDesc = 0x2;
inline constexpr uint8_t kDefaultDeviceNamePolicy = kPublishDeviceDesc;

// The device instance path ("bus\hardware-id\instance") inside a head interface's symbolic link
// "\??\bus#hardware-id#instance#{class}\reference", written into `path`. False, with nothing to
// use, for a link without the "\??\" prefix or without the three '#' that end the three names.
bool InstancePathOfLink(std::string_view link, char (&path)[256], size_t* length);

// "DeviceNamePolicy" (one byte; 2 when absent, a value up to four bytes wider counts as 2).
// Passive level.
uint8_t ReadDeviceNamePolicy(AdapterContext& adapter);

// Writes the product string as "FriendlyName" (policy bit 0) and then "DeviceDesc" (bit 1) under
// the Enum key of the instance that output 0's head interface names. Nothing happens for policy
// 0, without a product string, or when the link names no instance; a failed write ends it.
// Registry failures are not reported. Passive level, start procedure.
void PublishDeviceName(AdapterContext& adapter, uint8_t policy);

}  // namespace driver
