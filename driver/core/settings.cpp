// Settings: defaults, the reads with their widths, presets and accepted ranges, and the reset of
// the published per-device values.
#include "driver/core/settings.h"

#include "driver/core/registry_access.h"
#include "kernel/registry.h"

namespace driver {
namespace {

constexpr uint8_t kDefaultCursorSlots = 10;
constexpr uint8_t kDefaultSampling = 3;  // 4:2:0
constexpr uint8_t kBothOutputs = 2;
constexpr uint16_t kDefaultTransferPiece = 512;
constexpr uint32_t kDefaultMaxPartialUpdate = 1920 * 1080;
constexpr uint32_t kNoAssociation = 0x0000FFFF;

// Reads `name` into a work variable holding `preset`; true with the value read (the preset when
// the stored value was wider than `width` by at most four bytes), false when there is none.
template <typename T>
bool ReadSetting(AdapterContext& adapter, const char* name, T preset, T* value) {
  T work = preset;
  if (!NT_SUCCESS(ReadParameter(adapter.driverObject, name, sizeof(T), &work))) return false;
  *value = work;
  return true;
}

// A setting read straight into its field: a missing or over-wide value leaves the field alone.
template <typename T>
void ReadDirect(AdapterContext& adapter, const char* name, T* field) {
  (void)ReadParameter(adapter.driverObject, name, sizeof(T), field);
}

bool ValidSampling(uint8_t sampling) { return sampling == 0 || sampling == 1 || sampling == 3; }

struct SettingEntry {
  std::string_view name;
  uint8_t width;
};

// Every value the start reads from the settings key, with the width it reads it with: the reads
// in LoadSettings, "DetectMonitor" in the information block's decode and "DeviceNamePolicy" in
// the publication of the device's name. A value written wider than this counts as the preset or
// is not taken at all.
constexpr SettingEntry kSettings[] = {
    {"DriverModel", 4},      {"NumCursor", 1},        {"ZynQuality", 4},     {"ZynSample", 1},
    {"VideoSource", 1},      {"MaxCursorTxSize", 4},  {"MaxControlInSize", 4}, {"FlipMode", 1},
    {"SinglePhase", 1},      {"YV12", 1},             {"FBRAutoDetect", 1},  {"FPSMode", 1},
    {"MaxPartialUpdate", 4}, {"DeviceNamePolicy", 1}, {"DetectMonitor", 1},
};

}  // namespace

void ApplyDefaultSettings(AdapterContext& adapter) {
  adapter.numCursor = kDefaultCursorSlots;
  adapter.sampling = kDefaultSampling;
  adapter.flipMode = 0;
  adapter.singlePhase = 0;
  adapter.transferMode = 0;
  adapter.fbrAutoDetect = 0;
  adapter.fpsMode = 0;
  adapter.videoSource = kBothOutputs;
  adapter.maxPartialUpdate = kDefaultMaxPartialUpdate;
  adapter.maxCursorTxSize = kDefaultTransferPiece;
  adapter.maxControlInSize = kDefaultTransferPiece;
  adapter.qualitySetting = 0;
}

void LoadSettings(AdapterContext& adapter) {
  uint32_t model = 0;
  if (ReadSetting<uint32_t>(adapter, "DriverModel", 0, &model)) adapter.driverModel = model;

  uint8_t slots = 0;
  if (ReadSetting<uint8_t>(adapter, "NumCursor", kDefaultCursorSlots, &slots) && slots != 0) adapter.numCursor = slots;
  (void)WriteDeviceValue(adapter.driverObject, adapter.deviceSlot, "NumCursor", 1, &adapter.numCursor);

  uint32_t quality = 0;
  if (ReadSetting<uint32_t>(adapter, "ZynQuality", 0, &quality) && quality >= 1 && quality <= 100) {
    adapter.qualitySetting = uint8_t(quality);
  }

  uint8_t sampling = 0;
  if (ReadSetting<uint8_t>(adapter, "ZynSample", 0, &sampling) && ValidSampling(sampling)) {
    adapter.sampling = sampling;
  }

  adapter.videoSource = kBothOutputs;
  uint8_t source = 0;
  if (ReadSetting<uint8_t>(adapter, "VideoSource", 0, &source) && (source == 1 || source == 2)) {
    adapter.videoSource = source;
  }

  // The fields are 16 bits wide: a value whose low half is zero would leave a piece size of 0.
  uint32_t piece = 0;
  if (ReadSetting<uint32_t>(adapter, "MaxCursorTxSize", 0, &piece) && uint16_t(piece) != 0) {
    adapter.maxCursorTxSize = uint16_t(piece);
  }
  piece = 0;
  if (ReadSetting<uint32_t>(adapter, "MaxControlInSize", 0, &piece) && uint16_t(piece) != 0) {
    adapter.maxControlInSize = uint16_t(piece);
  }

  ReadDirect(adapter, "FlipMode", &adapter.flipMode);
  ReadDirect(adapter, "SinglePhase", &adapter.singlePhase);
  ReadDirect(adapter, "YV12", &adapter.transferMode);
  uint8_t autoDetect = adapter.fbrAutoDetect.load();
  ReadDirect(adapter, "FBRAutoDetect", &autoDetect);
  adapter.fbrAutoDetect = autoDetect;
  adapter.fpsMode = 0;
  ReadDirect(adapter, "FPSMode", &adapter.fpsMode);
  ReadDirect(adapter, "MaxPartialUpdate", &adapter.maxPartialUpdate);
  // The frame-buffer model sends JPEG only, whatever "YV12" says: settled before any thread reads it.
  if (adapter.driverModel == kDriverModelRedirect) adapter.transferMode = 0;
  // Firmware before vendor version 3 (and classic devices, which report none) sends no raw 24-bit
  // frames: the encoder picks JPEG for them, so the memory map must keep its command ring.
  if (adapter.transferMode == kTransferRaw24 && adapter.vendorVer < kFirstRawVendorVersion) adapter.transferMode = 0;
}

void ApplyQualitySetting(AdapterContext& adapter) {
  if (adapter.qualitySetting == 0) return;
  for (HeadContext& head : adapter.heads) head.quality = adapter.qualitySetting;
}

void ResetPublishedValues(AdapterContext& adapter) {
  kernel::DriverObject* driver = adapter.driverObject;
  const uint32_t slot = adapter.deviceSlot;
  const uint32_t zero = 0;
  (void)WriteParameter(driver, "Dummy", sizeof zero, &zero);
  (void)WriteDeviceValue(driver, slot, "AssocDispID", sizeof kNoAssociation, &kNoAssociation);
  for (const char* name : {"EDIDHeader", "ExtDispObj", "MirDispObj", "ErrorCode"}) {
    (void)WriteDeviceValue(driver, slot, name, sizeof zero, &zero);
  }
  for (const char* name : {"SourceResHeight", "SourceResWidth", "HwResHeight", "HwResWidth", "Rotation"}) {
    (void)WriteDeviceValueTyped(driver, slot, name, kernel::REG_DWORD, sizeof zero, &zero);
  }
}

std::optional<uint8_t> SettingWidth(std::string_view name) {
  for (const SettingEntry& entry : kSettings) {
    if (entry.name == name) return entry.width;
  }
  return std::nullopt;
}

}  // namespace driver
