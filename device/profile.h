// Profiles of virtual adapters: which kind of device it is, how it presents itself on the bus,
// its firmware identifiers and information block, memory, timing tables and attached monitors.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/edid.h"
#include "device/timing.h"

namespace device {

enum class DeviceKind {
  Classic,     // firmware image version below 256, no information block
  InfoBlock,   // firmware image version 256 or more, answers the information block request
  SecondKind,  // a second bulk OUT endpoint 0x04 carries the cursor; no status endpoint
};

// The speed decides bulk OUT endpoint 0x02's maximum packet size.
enum class UsbSpeed { Full, High, Super };
uint16_t BulkMaxPacketSize(UsbSpeed speed);

inline constexpr size_t kInfoBlockSize = 112;
using InfoBlockBytes = std::array<uint8_t, kInfoBlockSize>;

// Capability word bits of the information block.
namespace capability {
inline constexpr uint32_t kDetectMonitor0 = 1u << 0;
inline constexpr uint32_t kDetectMonitor1 = 1u << 1;
inline constexpr uint32_t kNoInFlightTracking = 1u << 3;
inline constexpr uint32_t kFlipMode = 1u << 6;
inline constexpr uint32_t kRawIdleRefresh = 1u << 7;
constexpr uint32_t Rotation(uint32_t r) { return (r & 3) << 4; }
constexpr uint32_t DriverModel(uint32_t m) { return (m & 0xF) << 8; }
constexpr uint32_t TransportUsb2(uint32_t t) { return (t & 3) << 12; }
constexpr uint32_t TransportUsb3(uint32_t t) { return (t & 3) << 14; }
}  // namespace capability

// One output of the adapter.
struct OutputProfile {
  uint8_t typeNibble = 0;  // 0: the output does not exist
  std::vector<VideoTiming> timings;
  std::optional<MonitorProfile> monitor;
};

struct AdapterProfile {
  std::string name;
  DeviceKind kind = DeviceKind::InfoBlock;
  uint16_t bcdUsb = 0x0200;
  UsbSpeed speed = UsbSpeed::High;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0x0100;
  std::string manufacturer;
  std::string product;
  std::string serialNumber;
  uint32_t chipVer = 0;
  uint32_t imageVer = 0;
  uint32_t vendorVer = 0;
  // Fields of the information block (information-block firmware only).
  uint32_t capabilities = 0;
  uint8_t jpegQuality = 0;
  uint8_t throughputLimit = 0;
  // Replaces the block built from the fields, for devices that answer with something odd.
  std::optional<std::vector<uint8_t>> infoBlockOverride;
  uint32_t memoryMiB = 0;  // answered in one byte: 1 to 255
  // Second kind: replaces the monitor-data reply built from output 0, for a layer below that
  // answers with something odd.
  std::optional<std::vector<uint8_t>> monitorDataOverride;
  // Second kind: the layer below never answers its internal requests; each stays pending until
  // the driver cancels it.
  bool internalRequestsUnanswered = false;
  std::array<OutputProfile, 2> outputs;
};

// The 112-byte block the profile's firmware answers: magic "DISP", capability word, the output
// words (type nibble and timing record count), JPEG quality and throughput limit.
InfoBlockBytes BuildInfoBlock(const AdapterProfile& profile);

// Adds a reduced-blanking timing of width x height at `refresh` Hz to the output's timing table
// unless a timing of that size is there: the output then offers that size as a mode of its own.
void OfferMode(OutputProfile& output, uint32_t width, uint32_t height, uint32_t refresh = 60);

// Empty when the profile describes a device that can exist; otherwise what is wrong with it.
std::string ValidateProfile(const AdapterProfile& profile);

namespace profiles {
// A two-output information-block adapter on USB 3 (SuperSpeed): a 1920 x 1080 desktop monitor
// on output 0 and a 3840 x 2160 HDMI television on output 1.
AdapterProfile DualOutputUsb3();
// The dual-output adapter with firmware that routes audio: outputs of type 2 and 8 carry audio
// routes A and B, and the device takes the audio route request.
AdapterProfile DualOutputAudioRoute();
// A classic-firmware adapter on USB 2 (high speed) with a desktop monitor and an office monitor.
AdapterProfile ClassicUsb2();
// A second-kind adapter (cursor on endpoint 0x04) with one output and a desktop monitor.
AdapterProfile SecondKind();
}  // namespace profiles

}  // namespace device
