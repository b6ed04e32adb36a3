// The CTA-861 video format table (VICs 1 to 107) and the four HDMI 1.4b extended-resolution
// formats, as the EDID parser looks them up for short video descriptors and HDMI_VIC lists.
#include "driver/client/cta_formats.h"

namespace driver {
namespace {

constexpr CtaVideoFormat P(uint16_t width, uint16_t height, uint16_t refresh) {
  return {width, height, refresh, false, 1};
}
constexpr CtaVideoFormat I(uint16_t width, uint16_t height, uint16_t refresh) {
  return {width, height, refresh, true, 1};
}
// The standard-definition formats whose 720 pixels go out twice (1440 clocks a line).
constexpr CtaVideoFormat P2(uint16_t width, uint16_t height, uint16_t refresh) {
  return {width, height, refresh, false, 2};
}
constexpr CtaVideoFormat I2(uint16_t width, uint16_t height, uint16_t refresh) {
  return {width, height, refresh, true, 2};
}

// Index = VIC - 1. Pairs of the same raster differ only in their picture aspect ratio, which the
// mode list does not carry. The 2880 and 1440 wide formats whose repetition factor the source
// chooses are listed at their full width.
constexpr CtaVideoFormat kFormats[] = {
    P(640, 480, 60),     // 1
    P(720, 480, 60),     // 2
    P(720, 480, 60),     // 3
    P(1280, 720, 60),    // 4
    I(1920, 1080, 60),   // 5
    I2(720, 480, 60),    // 6
    I2(720, 480, 60),    // 7
    P2(720, 240, 60),    // 8
    P2(720, 240, 60),    // 9
    I(2880, 480, 60),    // 10
    I(2880, 480, 60),    // 11
    P(2880, 240, 60),    // 12
    P(2880, 240, 60),    // 13
    P(1440, 480, 60),    // 14
    P(1440, 480, 60),    // 15
    P(1920, 1080, 60),   // 16
    P(720, 576, 50),     // 17
    P(720, 576, 50),     // 18
    P(1280, 720, 50),    // 19
    I(1920, 1080, 50),   // 20
    I2(720, 576, 50),    // 21
    I2(720, 576, 50),    // 22
    P2(720, 288, 50),    // 23
    P2(720, 288, 50),    // 24
    I(2880, 576, 50),    // 25
    I(2880, 576, 50),    // 26
    P(2880, 288, 50),    // 27
    P(2880, 288, 50),    // 28
    P(1440, 576, 50),    // 29
    P(1440, 576, 50),    // 30
    P(1920, 1080, 50),   // 31
    P(1920, 1080, 24),   // 32
    P(1920, 1080, 25),   // 33
    P(1920, 1080, 30),   // 34
    P(2880, 480, 60),    // 35
    P(2880, 480, 60),    // 36
    P(2880, 576, 50),    // 37
    P(2880, 576, 50),    // 38
    I(1920, 1080, 50),   // 39
    I(1920, 1080, 100),  // 40
    P(1280, 720, 100),   // 41
    P(720, 576, 100),    // 42
    P(720, 576, 100),    // 43
    I2(720, 576, 100),   // 44
    I2(720, 576, 100),   // 45
    I(1920, 1080, 120),  // 46
    P(1280, 720, 120),   // 47
    P(720, 480, 120),    // 48
    P(720, 480, 120),    // 49
    I2(720, 480, 120),   // 50
    I2(720, 480, 120),   // 51
    P(720, 576, 200),    // 52
    P(720, 576, 200),    // 53
    I2(720, 576, 200),   // 54
    I2(720, 576, 200),   // 55
    P(720, 480, 240),    // 56
    P(720, 480, 240),    // 57
    I2(720, 480, 240),   // 58
    I2(720, 480, 240),   // 59
    P(1280, 720, 24),    // 60
    P(1280, 720, 25),    // 61
    P(1280, 720, 30),    // 62
    P(1920, 1080, 120),  // 63
    P(1920, 1080, 100),  // 64
    P(1280, 720, 24),    // 65
    P(1280, 720, 25),    // 66
    P(1280, 720, 30),    // 67
    P(1280, 720, 50),    // 68
    P(1280, 720, 60),    // 69
    P(1280, 720, 100),   // 70
    P(1280, 720, 120),   // 71
    P(1920, 1080, 24),   // 72
    P(1920, 1080, 25),   // 73
    P(1920, 1080, 30),   // 74
    P(1920, 1080, 50),   // 75
    P(1920, 1080, 60),   // 76
    P(1920, 1080, 100),  // 77
    P(1920, 1080, 120),  // 78
    P(1680, 720, 24),    // 79
    P(1680, 720, 25),    // 80
    P(1680, 720, 30),    // 81
    P(1680, 720, 50),    // 82
    P(1680, 720, 60),    // 83
    P(1680, 720, 100),   // 84
    P(1680, 720, 120),   // 85
    P(2560, 1080, 24),   // 86
    P(2560, 1080, 25),   // 87
    P(2560, 1080, 30),   // 88
    P(2560, 1080, 50),   // 89
    P(2560, 1080, 60),   // 90
    P(2560, 1080, 100),  // 91
    P(2560, 1080, 120),  // 92
    P(3840, 2160, 24),   // 93
    P(3840, 2160, 25),   // 94
    P(3840, 2160, 30),   // 95
    P(3840, 2160, 50),   // 96
    P(3840, 2160, 60),   // 97
    P(4096, 2160, 24),   // 98
    P(4096, 2160, 25),   // 99
    P(4096, 2160, 30),   // 100
    P(4096, 2160, 50),   // 101
    P(4096, 2160, 60),   // 102
    P(3840, 2160, 24),   // 103
    P(3840, 2160, 25),   // 104
    P(3840, 2160, 30),   // 105
    P(3840, 2160, 50),   // 106
    P(3840, 2160, 60),   // 107
};
static_assert(sizeof kFormats / sizeof kFormats[0] == 107);

// HDMI_VIC 1 to 4 all run at 297 MHz with the same sync widths and vertical blanking; they differ
// in the horizontal blanking that sets the frame rate.
struct HdmiVicRaster {
  uint16_t width;
  uint16_t refresh;
  uint16_t hBlank;
  uint16_t hFrontPorch;
};
constexpr HdmiVicRaster kHdmiVics[] = {
    {3840, 30, 560, 176},
    {3840, 25, 1440, 1056},
    {3840, 24, 1660, 1276},
    {4096, 24, 1404, 1020},
};

}  // namespace

const CtaVideoFormat* FindCtaVideoFormat(uint32_t vic) {
  if (vic == 0 || vic > sizeof kFormats / sizeof kFormats[0]) return nullptr;
  return &kFormats[vic - 1];
}

bool HdmiVicTiming(uint32_t hdmiVic, MonitorTiming* timing) {
  if (timing == nullptr || hdmiVic == 0 || hdmiVic > sizeof kHdmiVics / sizeof kHdmiVics[0]) return false;
  const HdmiVicRaster& raster = kHdmiVics[hdmiVic - 1];
  MonitorTiming t;
  t.clockHz = 297'000'000;
  t.width = raster.width;
  t.height = 2160;
  t.refresh = raster.refresh;
  t.hBlank = raster.hBlank;
  t.vBlank = 90;
  t.hFrontPorch = raster.hFrontPorch;
  t.hSync = 88;
  t.vFrontPorch = 8;
  t.vSync = 10;
  t.hBorder = 0;
  t.vBorder = 0;
  t.syncFlagA = 1;
  t.syncFlagB = 1;
  *timing = t;
  return true;
}

}  // namespace driver
