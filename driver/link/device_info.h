// What the adapter says about itself at start-up: the firmware identifiers, the 112-byte device
// information block with its capability word and output words, and the memory size, read in the
// order the two start paths need them and turned into the adapter's defaults.
#pragma once
#include <cstdint>

#include "driver/adapter.h"
#include "kernel/status.h"

namespace driver {

// Capability word of the information block (dispFunc, published as "DispFunc").
namespace capability_bits {
inline constexpr uint32_t kDetectMonitor0 = 0x1;
inline constexpr uint32_t kDetectMonitor1 = 0x2;
inline constexpr uint32_t kNoInFlightTracking = 0x8;
inline constexpr uint32_t kRotationShift = 4;  // two bits
inline constexpr uint32_t kFlipMode = 0x40;
inline constexpr uint32_t kRawIdleRefresh = 0x80;
inline constexpr uint32_t kDriverModelShift = 8;    // four bits
inline constexpr uint32_t kTransportUsb2Shift = 12;  // two bits, devices below USB 3
inline constexpr uint32_t kTransportUsb3Shift = 14;  // two bits, USB 3 devices
}  // namespace capability_bits

// Firmware image versions from this one on carry the information block.
inline constexpr uint32_t kInfoBlockImageVer = 256;
// USB release from which the block's USB 3 transport bits apply.
inline constexpr uint16_t kUsb3Release = 0x0300;
// ChipVer as it stands until the device has answered.
inline constexpr uint32_t kChipVerPreset = 2;

inline constexpr char kDispFuncValue[] = "DispFunc";
inline constexpr char kImageVerValue[] = "ImageVer";
inline constexpr char kChipVerValue[] = "ChipVer";
inline constexpr char kVendorVerValue[] = "VendorVer";
inline constexpr char kDetectMonitorValue[] = "DetectMonitor";

// All of these run at passive level on the Plug and Play thread during a start.

// Reads the firmware image version into imageVer (0 when the read fails) and publishes
// "ImageVer" whatever the outcome. True when the device carries the information block (the read
// succeeded and the version is 256 or more), which selects the full start path.
bool ReadImageVersion(AdapterContext& adapter);

// Reads and decodes the information block. Sets dispFunc (and publishes "DispFunc"),
// dispFuncBit3, panelRotation, flipMode (only ever turned on), idleRawRefresh, driverModel,
// transferMode, throughputLimit, the heads' quality (when the block's byte is 1 to 100) and per
// output present, outputType, outputInfo (timing record count) and hotplugFlag, which the
// "DetectMonitor" setting replaces when it exists. A failed request returns its status; a block
// without the magic "DISP" or without any output STATUS_UNSUCCESSFUL.
NTSTATUS ReadDeviceInfo(AdapterContext& adapter);

// Reads the device memory size and lays out the memory map of a standard device (step 1).
// A failed request or less than 20 MiB: STATUS_UNSUCCESSFUL.
NTSTATUS ReadMemorySizeAndMap(AdapterContext& adapter);

// The device queries of the information-block start: ChipVer (preset 2) and VendorVer, each
// published, and the information block (a failure adds ErrorCode bit 0x20000000). Any failure
// returns STATUS_UNSUCCESSFUL and fails the start. The settings are loaded after this and may
// override what it set; the memory map follows them, as the transfer format shapes it.
NTSTATUS QueryInfoBlockDevice(AdapterContext& adapter);

// Asks the device, for each present output, whether a monitor is attached and records it in
// the head's monitorConnected. A failed request counts as no monitor (the wrapper has added its
// ErrorCode bit). Called by both start paths once the present outputs are known; the outputs'
// timing tables and SplitSurfaceArea (driver/link/memory_map.h) follow.
void ReadMonitorStates(AdapterContext& adapter);

}  // namespace driver
