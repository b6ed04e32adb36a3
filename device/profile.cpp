// Adapter profiles: the information block built from a profile's fields, profile validation and
// the shipped adapters.
#include "device/profile.h"

#include <algorithm>

#include "device/wire.h"

namespace device {

// Compares size only, so an existing timing of that size at another refresh still counts; a new
// timing is appended at the end of the table.
void OfferMode(OutputProfile& output, uint32_t width, uint32_t height, uint32_t refresh) {
  for (const VideoTiming& timing : output.timings) {
    if (timing.hActive == width && timing.vActive == height) return;
  }
  output.timings.push_back(ReducedBlankingTiming(uint16_t(width), uint16_t(height), refresh));
}

uint16_t BulkMaxPacketSize(UsbSpeed speed) {
  switch (speed) {
    case UsbSpeed::Full:
      return 64;
    case UsbSpeed::High:
      return 512;
    case UsbSpeed::Super:
      return 1024;
  }
  // Reached only for a value outside the enumerators.
  return 64;
}

// The block starts zeroed, so bytes not set stay 0: magic at 0, capability word at 84, output
// words at 88 and 92, quality at 100, throughput limit at 101.
InfoBlockBytes BuildInfoBlock(const AdapterProfile& profile) {
  InfoBlockBytes block{};
  wire::PutBytes(block, 0, "DISP");
  wire::PutU32(block, 84, profile.capabilities);
  for (size_t i = 0; i < 2; ++i) {
    const OutputProfile& output = profile.outputs[i];
    // An output of type 0 reports no records whatever its table holds; the count goes in bits 8 to
    // 15, capped at 255, so type 0x8 with 300 timings gives 0xFF08.
    const uint32_t records = output.typeNibble == 0 ? 0 : static_cast<uint32_t>(output.timings.size());
    wire::PutU32(block, 88 + 4 * i, (output.typeNibble & 0xFu) | (std::min(records, 255u) << 8));
  }
  wire::PutU8(block, 100, profile.jpegQuality);
  wire::PutU8(block, 101, profile.throughputLimit);
  return block;
}

// Returns the first problem found, in the order checked; an empty string means none.
std::string ValidateProfile(const AdapterProfile& profile) {
  if (profile.memoryMiB == 0 || profile.memoryMiB > 255) {
    return "memory size must be 1 to 255 MiB (it is answered in one byte)";
  }
  for (size_t i = 0; i < 2; ++i) {
    const OutputProfile& output = profile.outputs[i];
    if (output.typeNibble > 0xF) return "output type must fit in a nibble";
    if (output.timings.size() > 255) return "an output holds at most 255 timing records";
    // A monitor's DDC memory is addressed by a 16-bit byte offset in 128 segments of 256 bytes.
    if (output.monitor && output.monitor->edid.size() > 32768) return "EDID larger than 32 KiB";
  }
  // A string descriptor's length is one byte: a two-byte header plus two bytes a character allows
  // 126 characters in 254 bytes.
  if (profile.product.size() > 126 || profile.manufacturer.size() > 126 ||
      profile.serialNumber.size() > 126) {
    return "strings must fit a 255-byte string descriptor";
  }
  // A shorter override is allowed; only one longer than the block is refused.
  if (profile.infoBlockOverride && profile.infoBlockOverride->size() > kInfoBlockSize) {
    return "information block larger than 112 bytes";
  }
  return {};
}

namespace profiles {

AdapterProfile DualOutputUsb3() {
  AdapterProfile p;
  p.name = "dual-usb3";
  p.kind = DeviceKind::InfoBlock;
  p.bcdUsb = 0x0320;
  p.speed = UsbSpeed::Super;
  p.vendorId = 0x3F51;
  p.productId = 0x6A30;
  p.bcdDevice = 0x0210;
  p.manufacturer = "Nivra";
  p.product = "Nivra6 USB 3.0 Dual Display Adapter";
  p.serialNumber = "N6D3000001";
  p.chipVer = 0;
  p.imageVer = 0x0210;
  p.vendorVer = 7;
  // Both monitor detection bits are set, and the transport fields are 0 on both buses.
  p.capabilities = capability::kDetectMonitor0 | capability::kDetectMonitor1 |
                   capability::TransportUsb2(0) | capability::TransportUsb3(0);
  p.jpegQuality = 85;
  p.throughputLimit = 0;
  p.memoryMiB = 128;
  // Each output is given as its type nibble, timing table and attached monitor.
  p.outputs[0] = {0x2, StandardTimingTable(3840, 2160), monitors::Desktop1080p()};
  p.outputs[1] = {0x8, StandardTimingTable(3840, 2160), monitors::HdmiTelevision4k()};
  return p;
}

AdapterProfile DualOutputAudioRoute() {
  // The same device as DualOutputUsb3, with only its identity and vendor version changed.
  AdapterProfile p = DualOutputUsb3();
  p.name = "dual-usb3-audio";
  p.productId = 0x6A31;
  p.serialNumber = "N6D3000002";
  p.vendorVer = 0xFFFFFFFF;  // firmware that takes the audio route request
  return p;
}

AdapterProfile ClassicUsb2() {
  AdapterProfile p;
  p.name = "classic-usb2";
  // Classic firmware has no information block, so the capability, quality and throughput fields
  // keep their zero defaults.
  p.kind = DeviceKind::Classic;
  p.bcdUsb = 0x0200;
  p.speed = UsbSpeed::High;
  p.vendorId = 0x3F51;
  p.productId = 0x6A10;
  p.bcdDevice = 0x0090;
  p.manufacturer = "Nivra";
  p.product = "Nivra6 USB 2.0 Display Adapter";
  p.serialNumber = "N6C2000001";
  p.chipVer = 0;
  // The image version stays below 256, as the classic kind requires.
  p.imageVer = 0x0090;
  p.vendorVer = 2;
  p.memoryMiB = 64;
  p.outputs[0] = {0x2, StandardTimingTable(1920, 1200), monitors::Desktop1080p()};
  p.outputs[1] = {0x2, StandardTimingTable(1920, 1200), monitors::UnnamedOffice()};
  return p;
}

AdapterProfile SecondKind() {
  AdapterProfile p;
  p.name = "second-kind";
  p.kind = DeviceKind::SecondKind;
  p.bcdUsb = 0x0210;
  p.speed = UsbSpeed::High;
  p.vendorId = 0x3F51;
  p.productId = 0x6A40;
  p.bcdDevice = 0x0400;
  p.manufacturer = "Nivra";
  p.product = "Nivra6 USB Display Dock";
  p.serialNumber = "N6K4000001";
  p.chipVer = 0;
  p.imageVer = 0x16081801;
  p.vendorVer = 4;
  p.memoryMiB = 100;
  // Only output 0 is set; output 1 keeps type nibble 0 and so does not exist.
  p.outputs[0] = {0x2, StandardTimingTable(1920, 1200), monitors::Desktop1080p()};
  return p;
}

}  // namespace profiles
}  // namespace device
