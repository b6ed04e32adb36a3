// The control codes of the display side's requests: device type FILE_DEVICE_UNKNOWN, any access,
// METHOD_BUFFERED except the two that carry pixels (METHOD_IN_DIRECT).
#pragma once
#include <cstdint>

#include "kernel/irp.h"

namespace driver {

// Builds each code from its function number through the kernel's CtlCode; only
// IOCTL_UD_WRITE_REGION and IOCTL_UD_SURFACE_PRESENT pass a method, so every other code is
// METHOD_BUFFERED and its handler reads and writes one system buffer in place.
constexpr uint32_t UdCode(uint32_t function, uint32_t method = kernel::METHOD_BUFFERED) {
  return kernel::CtlCode(kernel::FILE_DEVICE_UNKNOWN, function, method, kernel::FILE_ANY_ACCESS);
}

// The bulk write passes its whole input to the bulk-out pipe and reports only a powered-off
// device, not the transfer's outcome.
inline constexpr uint32_t IOCTL_UD_BULK_WRITE = UdCode(0x80A);
// Control write and read both begin with the 24-byte header; a write's data follows it, while a
// read's data overwrites the buffer after the header has been read.
inline constexpr uint32_t IOCTL_UD_CONTROL_WRITE = UdCode(0x80C);
inline constexpr uint32_t IOCTL_UD_CONTROL_READ = UdCode(0x80D);
inline constexpr uint32_t IOCTL_UD_NOP_850 = UdCode(0x850);
inline constexpr uint32_t IOCTL_UD_QUERY_EXT_OBJECT = UdCode(0x851);
inline constexpr uint32_t IOCTL_UD_SET_OBJECT_KIND = UdCode(0x852);
inline constexpr uint32_t IOCTL_UD_QUERY_MIR_OBJECT = UdCode(0x853);
inline constexpr uint32_t IOCTL_UD_GET_EXT_OBJECT = UdCode(0x855);
// Rotation accepts 0 to 3 and mirror mode 1 to 3; other values are refused with
// STATUS_INVALID_PARAMETER.
inline constexpr uint32_t IOCTL_UD_SET_ROTATION = UdCode(0x85F);
inline constexpr uint32_t IOCTL_UD_GET_EDID_BLOCK = UdCode(0x863);
inline constexpr uint32_t IOCTL_UD_QUERY_PRESENT = UdCode(0x865);
inline constexpr uint32_t IOCTL_UD_GET_INSTANCE_NUMBER = UdCode(0x868);
inline constexpr uint32_t IOCTL_UD_GET_MONITOR_NAME = UdCode(0x869);
inline constexpr uint32_t IOCTL_UD_QUERY_911 = UdCode(0x911);
inline constexpr uint32_t IOCTL_UD_SET_MIRROR_MODE = UdCode(0x912);
inline constexpr uint32_t IOCTL_UD_GET_MIRROR_MODE = UdCode(0x913);
inline constexpr uint32_t IOCTL_UD_GET_OBJECT_KIND = UdCode(0x914);
inline constexpr uint32_t IOCTL_UD_GET_ROTATION = UdCode(0x915);
inline constexpr uint32_t IOCTL_UD_NOP_92F = UdCode(0x92F);
inline constexpr uint32_t IOCTL_UD_GET_DEVICE_OBJECT = UdCode(0x940);
inline constexpr uint32_t IOCTL_UD_GET_DISPLAY_INTERFACE = UdCode(0x943);
inline constexpr uint32_t IOCTL_UD_GET_MODE_COUNT = UdCode(0x94E);
// Input is u32 n: when n is below the mode count only the count comes back (Information 4);
// otherwise 32 bytes per mode, e.g. 5 modes give 160.
inline constexpr uint32_t IOCTL_UD_GET_MODE_LIST = UdCode(0x94F);
inline constexpr uint32_t IOCTL_UD_SET_SOURCE_SIZE = UdCode(0x950);
inline constexpr uint32_t IOCTL_UD_GET_DEFAULT_MODE = UdCode(0x951);
// The pixels of this code and of IOCTL_UD_SURFACE_PRESENT arrive through an MDL, and the output
// length counts that direct buffer's bytes.
inline constexpr uint32_t IOCTL_UD_WRITE_REGION = UdCode(0x952, kernel::METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_UD_SET_CURSOR = UdCode(0x953);
inline constexpr uint32_t IOCTL_UD_QUERY_MODE = UdCode(0x954);
inline constexpr uint32_t IOCTL_UD_SET_MODE = UdCode(0x955);
inline constexpr uint32_t IOCTL_UD_STOP_OUTPUT = UdCode(0x956);
inline constexpr uint32_t IOCTL_UD_SET_OUTPUT_ENABLE = UdCode(0x957);
inline constexpr uint32_t IOCTL_UD_REQUEST_BLANK = UdCode(0x958);
inline constexpr uint32_t IOCTL_UD_STOP_OUTPUT_959 = UdCode(0x959);
inline constexpr uint32_t IOCTL_UD_GET_FBR_AUTODETECT = UdCode(0x95C);
inline constexpr uint32_t IOCTL_UD_SET_FBR_AUTODETECT = UdCode(0x95D);
inline constexpr uint32_t IOCTL_UD_SET_HEAD0_MODE = UdCode(0x970);
inline constexpr uint32_t IOCTL_UD_SEND_HEAD0_FRAME = UdCode(0x971);
inline constexpr uint32_t IOCTL_UD_VENDOR_WRITE = UdCode(0x972);
inline constexpr uint32_t IOCTL_UD_GET_VERSION = UdCode(0xA00);
inline constexpr uint32_t IOCTL_UD_GET_ASSOCIATION = UdCode(0xA02);
// A 16-byte request answered in place; the association wait is 2000 ms, and the association mutex
// is waited on for at most 5 s.
inline constexpr uint32_t IOCTL_UD_ASSOCIATE_DISPLAY = UdCode(0xA03);
inline constexpr uint32_t IOCTL_UD_QUERY_A07 = UdCode(0xA07);
inline constexpr uint32_t IOCTL_UD_GET_LAST_ERROR = UdCode(0xA0A);
inline constexpr uint32_t IOCTL_UD_QUERY_A0D = UdCode(0xA0D);
inline constexpr uint32_t IOCTL_UD_SET_FRAME_COUNTING = UdCode(0xA0E);
// Answers only when bit 0 of the 72-byte record's first byte is set, writing the 64-bit count low
// half first at offset 8.
inline constexpr uint32_t IOCTL_UD_GET_FRAME_COUNT = UdCode(0xA0F);
inline constexpr uint32_t IOCTL_UD_GET_SIZE_LIMITS = UdCode(0xA10);
inline constexpr uint32_t IOCTL_UD_QUERY_AA5 = UdCode(0xAA5);
inline constexpr uint32_t IOCTL_UD_SURFACE_GET_VERSION = UdCode(0xB00);
inline constexpr uint32_t IOCTL_UD_SURFACE_GET_INFO = UdCode(0xB01);
inline constexpr uint32_t IOCTL_UD_SURFACE_GET_MODES = UdCode(0xB02);
inline constexpr uint32_t IOCTL_UD_SURFACE_SET_MODE = UdCode(0xB03);
inline constexpr uint32_t IOCTL_UD_SURFACE_STOP = UdCode(0xB04);
inline constexpr uint32_t IOCTL_UD_SURFACE_PRESENT = UdCode(0xB05, kernel::METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_UD_SURFACE_SET_QUALITY = UdCode(0xB06);

}  // namespace driver
