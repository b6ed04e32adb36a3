// Start-up device queries: firmware identifiers, the information block and the memory size.
#include "driver/link/device_info.h"

#include <cstring>

#include "driver/core/registry_access.h"
#include "driver/link/error_code.h"
#include "driver/link/memory_map.h"
#include "driver/link/vendor_requests.h"
#include "kernel/debug.h"

namespace driver {
namespace {

// Byte offsets in the information block.
constexpr uint32_t kMagicOffset = 0;
// The capability word is read little-endian at byte 84, followed by the two output words at 88 and
// 92.
constexpr uint32_t kCapabilityOffset = 84;
constexpr uint32_t kOutputWordOffset = 88;  // output 0; output 1 follows
constexpr uint32_t kQualityOffset = 100;
constexpr uint32_t kThroughputOffset = 101;
constexpr uint8_t kMagic[4] = {'D', 'I', 'S', 'P'};

// Assembles the value byte by byte, so the block's little-endian order is kept on any host; for
// example, bytes 03 05 00 00 give 0x0503.
uint32_t GetLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A published 4-byte value; a registry failure is only traced, as for every published value.
void PublishU32(AdapterContext& adapter, const char* name, uint32_t value) {
  uint8_t bytes[4];
  // Least significant byte first, so the registry holds the same little-endian layout as the
  // block.
  for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(value >> (8 * i));
  const NTSTATUS status = WriteDeviceValue(adapter.driverObject, adapter.deviceSlot, name, sizeof bytes, bytes);
  if (!NT_SUCCESS(status)) {
    kernel::Trace("link", kernel::TraceLevel::Warning, "%s not published: %s", name, StatusName(status));
  }
}

// The transport mode the capability word gives a device of this USB release; 3 is taken as 0.
int8_t TransportMode(uint32_t capabilities, uint16_t usbVersion) {
  const uint32_t shift =
      usbVersion >= kUsb3Release ? capability_bits::kTransportUsb3Shift : capability_bits::kTransportUsb2Shift;
  // For example, capabilities 0x3000 on a USB 2 device give shift 12 and mode 3, which is returned
  // as 0.
  const uint32_t mode = (capabilities >> shift) & 3;
  return mode == 3 ? int8_t(0) : int8_t(mode);
}

void DecodeOutput(AdapterContext& adapter, HeadContext& head, uint32_t word, bool detectMonitor) {
  // The low nibble is the output type; type 0 marks the output absent and zeroes all three fields,
  // so nothing from an earlier decode remains.
  const uint8_t type = uint8_t(word & 0xF);
  if (type == 0) {
    head.present = 0;
    head.outputType = 0;
    head.outputInfo = 0;
    return;
  }
  head.present = 1;
  head.outputType = type;
  // Bits 8 to 15: word 0x0503 gives type 3 with 5 timing records.
  head.outputInfo = (word >> 8) & 0xFF;  // timing records; at most 255 by construction
  // The default comes from this output's own capability bit.
  uint8_t flag = detectMonitor ? 1 : 0;
  // A one-byte "DetectMonitor" replaces the block's switch; a wider one leaves it (the read then
  // copies nothing), an absent one too.
  (void)ReadParameter(adapter.driverObject, kDetectMonitorValue, 1, &flag);
  head.hotplugFlag = flag;
}

}  // namespace

bool ReadImageVersion(AdapterContext& adapter) {
  // Reset first, so that a failed read publishes 0 and not an older value.
  adapter.imageVer = 0;
  uint32_t version = 0;
  const NTSTATUS status = FirmwareInfo(adapter, kFirmwareImageVer, &version);
  if (NT_SUCCESS(status)) adapter.imageVer = version;
  PublishU32(adapter, kImageVerValue, adapter.imageVer);
  // Version 255 or a failed read gives false, and the information block is not used.
  return NT_SUCCESS(status) && adapter.imageVer >= kInfoBlockImageVer;
}

NTSTATUS ReadDeviceInfo(AdapterContext& adapter) {
  // Bytes the device does not send stay zero.
  uint8_t block[kDeviceInfoBytes] = {};
  const NTSTATUS status = DeviceInfo(adapter, block);
  if (!NT_SUCCESS(status)) return status;
  if (std::memcmp(block + kMagicOffset, kMagic, sizeof kMagic) != 0) {
    kernel::Trace("link", kernel::TraceLevel::Warning, "information block without its magic");
    return STATUS_UNSUCCESSFUL;
  }

  const uint32_t capabilities = GetLe32(block + kCapabilityOffset);
  adapter.dispFunc = capabilities;
  PublishU32(adapter, kDispFuncValue, capabilities);
  // dispFuncBit3 mirrors capability bit 0x8 and is cleared when that bit is clear.
  adapter.dispFuncBit3 = (capabilities & capability_bits::kNoInFlightTracking) ? 1 : 0;
  adapter.panelRotation = uint8_t((capabilities >> capability_bits::kRotationShift) & 3);
  // flipMode is never cleared here, so a value set before this call survives a block without the
  // bit.
  if (capabilities & capability_bits::kFlipMode) adapter.flipMode = 1;
  adapter.idleRawRefresh = (capabilities & capability_bits::kRawIdleRefresh) ? 1 : 0;
  adapter.driverModel = (capabilities >> capability_bits::kDriverModelShift) & 0xF;
  adapter.transferMode = TransportMode(capabilities, adapter.usbVersion);

  const uint8_t quality = block[kQualityOffset];
  // A quality of 0 (also what an unsent byte leaves) or above 100 keeps each head's existing
  // quality.
  if (quality >= 1 && quality <= 100) {
    for (HeadContext& head : adapter.heads) head.quality = quality;
  }
  adapter.throughputLimit = block[kThroughputOffset];

  for (uint32_t output = 0; output < 2; ++output) {
    const uint32_t word = GetLe32(block + kOutputWordOffset + 4 * output);
    // Capability bit 0 gives output 0's monitor detection default and bit 1 gives output 1's.
    DecodeOutput(adapter, adapter.heads[output], word, (capabilities >> output) & 1);
  }
  // Both heads are already decoded when this check fails, so their cleared fields stay in place.
  if (!adapter.heads[0].present && !adapter.heads[1].present) {
    kernel::Trace("link", kernel::TraceLevel::Warning, "information block names no output");
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ReadMemorySizeAndMap(AdapterContext& adapter) {
  uint8_t mebibytes = 0;
  // A failed size request returns without a trace of its own.
  if (!NT_SUCCESS(MemorySize(adapter, &mebibytes))) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(SetUpStandardMemoryMap(adapter, mebibytes))) {
    kernel::Trace("link", kernel::TraceLevel::Warning, "device memory of %u MiB is too small", unsigned(mebibytes));
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS QueryInfoBlockDevice(AdapterContext& adapter) {
  // The failing wrapper has added its ErrorCode bit already.
  adapter.chipVer = kChipVerPreset;
  uint32_t version = 0;
  // On failure this returns before publishing, so chipVer keeps the preset.
  if (!NT_SUCCESS(FirmwareInfo(adapter, kFirmwareChipVer, &version))) return STATUS_UNSUCCESSFUL;
  adapter.chipVer = version;
  PublishU32(adapter, kChipVerValue, adapter.chipVer);

  if (!NT_SUCCESS(FirmwareInfo(adapter, kFirmwareVendorVer, &version))) return STATUS_UNSUCCESSFUL;
  adapter.vendorVer = version;
  PublishU32(adapter, kVendorVerValue, adapter.vendorVer);

  if (!NT_SUCCESS(ReadDeviceInfo(adapter))) {
    // This bit covers a failed request and a block that is rejected, with no magic or no output.
    AddErrorCodeBits(adapter, error_bits::kInfoBlock);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

void ReadMonitorStates(AdapterContext& adapter) {
  for (uint16_t output = 0; output < 2; ++output) {
    HeadContext& head = adapter.heads[output];
    if (!head.present) continue;
    uint8_t attached = 0;
    // attached is set to 0 again because the failed call may have left a value in it.
    if (!NT_SUCCESS(MonitorStatus(adapter, output, &attached))) attached = 0;
    head.monitorConnected = attached ? 1 : 0;
  }
}

}  // namespace driver
