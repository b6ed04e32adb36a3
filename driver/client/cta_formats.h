// The CTA-861 video formats that short video descriptors name (VICs 1 to 107) and the four HDMI
// 1.4b formats of HDMI_VIC 1 to 4.
#pragma once
#include <cstdint>

#include "driver/client/mode_list.h"

namespace driver {

struct CtaVideoFormat {
  uint16_t width = 0;
  uint16_t height = 0;  // lines of the frame (both fields for an interlaced format)
  uint16_t refresh = 0;  // Hz, rounded to the nearest integer (59.94 is 60)
  bool interlaced = false;
  uint8_t pixelRepetition = 1;  // 2 when each pixel is sent twice (720 wide counts as 1440)
};

// The format of a VIC, or null for 0 and codes above 107.
const CtaVideoFormat* FindCtaVideoFormat(uint32_t vic);

// The timing of HDMI_VIC 1 to 4 (297 MHz), or false for another code.
bool HdmiVicTiming(uint32_t hdmiVic, MonitorTiming* timing);

}  // namespace driver
