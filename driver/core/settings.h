// The settings every adapter reads from the service's settings key, the values they hold when the
// key has none, and the per-device values each start resets for the display side.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "driver/adapter.h"

namespace driver {

// Cursor slots, sampling, transfer format, update thresholds and transfer pieces as an adapter
// has them when neither a setting nor an information block says otherwise. The driver model is
// left as it is, so that a model chosen by an earlier start survives.
void ApplyDefaultSettings(AdapterContext& adapter);

// Reads every setting over what the adapter holds (the defaults, or what the information block
// set), keeps each one that is valid, and writes "NumCursor" back under the per-device key. A
// missing value keeps what is there; a value up to four bytes wider than its width counts as the
// setting's preset. In the frame-buffer model the transfer format is JPEG whatever the settings
// say. Passive level; registry failures are ignored.
void LoadSettings(AdapterContext& adapter);

// The JPEG quality the settings asked for (1 to 100) given to both heads; nothing when they named
// none. A head is created with a quality of its own, so start-up applies this once the heads exist.
void ApplyQualitySetting(AdapterContext& adapter);

// "Dummy" under the settings key (which creates the key), then the per-device values the display
// side reads, each at its reset value. Registry failures are ignored. Passive level.
void ResetPublishedValues(AdapterContext& adapter);

// The width in bytes the start reads the setting `name` with (1 or 4), so that whoever writes
// the settings key writes a value the start takes; nothing for a name the start does not read.
std::optional<uint8_t> SettingWidth(std::string_view name);

}  // namespace driver
