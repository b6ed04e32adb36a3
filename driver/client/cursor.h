// The device cursor as mode setting needs it: hidden while the timing changes, its uploaded
// slots forgotten (the device loses them with the mode) and its position limited to the new
// frame. The cursor feature gives these their work; until it exists a head has no cursor state
// and there is nothing to hide, forget or limit.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

void HideDeviceCursor(HeadContext& head);
// With `forget`, every slot counts as never uploaded.
void ResetCursorSlots(HeadContext& head, bool forget);
void SetCursorLimits(HeadContext& head, uint32_t limitX, uint32_t limitY);

}  // namespace driver
