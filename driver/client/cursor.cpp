// Cursor steps of mode setting. A head gets a cursor state, and these their work, with the
// cursor feature; until then a head has no device cursor to hide, forget or limit.
#include "driver/client/cursor.h"

namespace driver {

void HideDeviceCursor(HeadContext&) {}

void ResetCursorSlots(HeadContext&, bool) {}

void SetCursorLimits(HeadContext&, uint32_t, uint32_t) {}

}  // namespace driver
