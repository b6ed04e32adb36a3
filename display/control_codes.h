// The display side's own list of the adapter's control codes: each code with its function and
// transfer method, and the least input and output a request of that code must carry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/irp.h"

namespace display {

// The codes as the adapter's interface defines them. Each row of the table below also carries the
// function and method, and a compile-time check rebuilds the code from them, so a slip in either
// column cannot pass unnoticed.
inline constexpr uint32_t IOCTL_UD_BULK_WRITE = 0x222028;
inline constexpr uint32_t IOCTL_UD_CONTROL_WRITE = 0x222030;
inline constexpr uint32_t IOCTL_UD_CONTROL_READ = 0x222034;
inline constexpr uint32_t IOCTL_UD_NOP_850 = 0x222140;
inline constexpr uint32_t IOCTL_UD_QUERY_EXT_OBJECT = 0x222144;
inline constexpr uint32_t IOCTL_UD_SET_OBJECT_KIND = 0x222148;
inline constexpr uint32_t IOCTL_UD_QUERY_MIR_OBJECT = 0x22214C;
inline constexpr uint32_t IOCTL_UD_GET_EXT_OBJECT = 0x222154;
inline constexpr uint32_t IOCTL_UD_SET_ROTATION = 0x22217C;
inline constexpr uint32_t IOCTL_UD_GET_EDID_BLOCK = 0x22218C;
inline constexpr uint32_t IOCTL_UD_QUERY_PRESENT = 0x222194;
inline constexpr uint32_t IOCTL_UD_GET_INSTANCE_NUMBER = 0x2221A0;
inline constexpr uint32_t IOCTL_UD_GET_MONITOR_NAME = 0x2221A4;
inline constexpr uint32_t IOCTL_UD_QUERY_911 = 0x222444;
inline constexpr uint32_t IOCTL_UD_SET_MIRROR_MODE = 0x222448;
inline constexpr uint32_t IOCTL_UD_GET_MIRROR_MODE = 0x22244C;
inline constexpr uint32_t IOCTL_UD_GET_OBJECT_KIND = 0x222450;
inline constexpr uint32_t IOCTL_UD_GET_ROTATION = 0x222454;
inline constexpr uint32_t IOCTL_UD_NOP_92F = 0x2224BC;
inline constexpr uint32_t IOCTL_UD_GET_DEVICE_OBJECT = 0x222500;
inline constexpr uint32_t IOCTL_UD_GET_DISPLAY_INTERFACE = 0x22250C;
inline constexpr uint32_t IOCTL_UD_GET_MODE_COUNT = 0x222538;
inline constexpr uint32_t IOCTL_UD_GET_MODE_LIST = 0x22253C;
inline constexpr uint32_t IOCTL_UD_SET_SOURCE_SIZE = 0x222540;
inline constexpr uint32_t IOCTL_UD_GET_DEFAULT_MODE = 0x222544;
inline constexpr uint32_t IOCTL_UD_WRITE_REGION = 0x222549;
inline constexpr uint32_t IOCTL_UD_SET_CURSOR = 0x22254C;
inline constexpr uint32_t IOCTL_UD_QUERY_MODE = 0x222550;
inline constexpr uint32_t IOCTL_UD_SET_MODE = 0x222554;
inline constexpr uint32_t IOCTL_UD_STOP_OUTPUT = 0x222558;
inline constexpr uint32_t IOCTL_UD_SET_OUTPUT_ENABLE = 0x22255C;
inline constexpr uint32_t IOCTL_UD_REQUEST_BLANK = 0x222560;
inline constexpr uint32_t IOCTL_UD_STOP_OUTPUT_959 = 0x222564;
inline constexpr uint32_t IOCTL_UD_GET_FBR_AUTODETECT = 0x222570;
inline constexpr uint32_t IOCTL_UD_SET_FBR_AUTODETECT = 0x222574;
inline constexpr uint32_t IOCTL_UD_SET_HEAD0_MODE = 0x2225C0;
inline constexpr uint32_t IOCTL_UD_SEND_HEAD0_FRAME = 0x2225C4;
inline constexpr uint32_t IOCTL_UD_VENDOR_WRITE = 0x2225C8;
inline constexpr uint32_t IOCTL_UD_GET_VERSION = 0x222800;
inline constexpr uint32_t IOCTL_UD_GET_ASSOCIATION = 0x222808;
inline constexpr uint32_t IOCTL_UD_ASSOCIATE_DISPLAY = 0x22280C;
inline constexpr uint32_t IOCTL_UD_QUERY_A07 = 0x22281C;
inline constexpr uint32_t IOCTL_UD_GET_LAST_ERROR = 0x222828;
inline constexpr uint32_t IOCTL_UD_QUERY_A0D = 0x222834;
inline constexpr uint32_t IOCTL_UD_SET_FRAME_COUNTING = 0x222838;
inline constexpr uint32_t IOCTL_UD_GET_FRAME_COUNT = 0x22283C;
inline constexpr uint32_t IOCTL_UD_GET_SIZE_LIMITS = 0x222840;
inline constexpr uint32_t IOCTL_UD_QUERY_AA5 = 0x222A94;
inline constexpr uint32_t IOCTL_UD_SURFACE_GET_VERSION = 0x222C00;
inline constexpr uint32_t IOCTL_UD_SURFACE_GET_INFO = 0x222C04;
inline constexpr uint32_t IOCTL_UD_SURFACE_GET_MODES = 0x222C08;
inline constexpr uint32_t IOCTL_UD_SURFACE_SET_MODE = 0x222C0C;
inline constexpr uint32_t IOCTL_UD_SURFACE_STOP = 0x222C10;
inline constexpr uint32_t IOCTL_UD_SURFACE_PRESENT = 0x222C15;
inline constexpr uint32_t IOCTL_UD_SURFACE_SET_QUALITY = 0x222C18;

// Three answers hand a kernel-mode caller addresses (the device object, the extended-kind display
// object, the display interface's context and entry points). They travel in fields as wide as a
// pointer, so their sizes follow the machine: on a 32-bit system they are the 4 and 164 bytes of
// the original interface.
inline constexpr uint32_t kAddressFieldBytes = sizeof(void*);
// Context, version (u32), table size (u32), 32 zero bytes, then 30 entry points.
inline constexpr uint32_t kDisplayInterfaceEntryCount = 30;
inline constexpr uint32_t kDisplayInterfaceBytes = kAddressFieldBytes + 4 + 4 + 32 + kDisplayInterfaceEntryCount * kAddressFieldBytes;

// One mode record of the mode list; a list request must have room for the count it asks for.
inline constexpr uint32_t kModeRecordBytes = 32;

struct ControlCodeInfo {
  uint32_t code;
  const char* name;
  uint32_t function;
  uint32_t method;     // kernel::METHOD_BUFFERED or kernel::METHOD_IN_DIRECT
  uint32_t minInput;   // bytes; a shorter input is refused
  uint32_t minOutput;  // bytes; a shorter output is refused
  // Bytes of output for each record the request asks for by the count (u32) at input offset 0.
  uint32_t outputPerRecord = 0;
};

namespace detail {
using kernel::METHOD_BUFFERED;
using kernel::METHOD_IN_DIRECT;
#define NIVRA_DISPLAY_CODE(name, function, method, in, out, ...) \
  ControlCodeInfo { name, #name, function, method, in, out __VA_OPT__(, ) __VA_ARGS__ }
inline constexpr ControlCodeInfo kControlCodeTable[] = {
    NIVRA_DISPLAY_CODE(IOCTL_UD_BULK_WRITE, 0x80A, METHOD_BUFFERED, 24, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_CONTROL_WRITE, 0x80C, METHOD_BUFFERED, 24, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_CONTROL_READ, 0x80D, METHOD_BUFFERED, 24, 1),
    NIVRA_DISPLAY_CODE(IOCTL_UD_NOP_850, 0x850, METHOD_BUFFERED, 4, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_QUERY_EXT_OBJECT, 0x851, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SET_OBJECT_KIND, 0x852, METHOD_BUFFERED, 4, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_QUERY_MIR_OBJECT, 0x853, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_EXT_OBJECT, 0x855, METHOD_BUFFERED, 0, kAddressFieldBytes),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SET_ROTATION, 0x85F, METHOD_BUFFERED, 4, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_EDID_BLOCK, 0x863, METHOD_BUFFERED, 0, 128),
    NIVRA_DISPLAY_CODE(IOCTL_UD_QUERY_PRESENT, 0x865, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_INSTANCE_NUMBER, 0x868, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_MONITOR_NAME, 0x869, METHOD_BUFFERED, 0, 16),
    NIVRA_DISPLAY_CODE(IOCTL_UD_QUERY_911, 0x911, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SET_MIRROR_MODE, 0x912, METHOD_BUFFERED, 4, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_MIRROR_MODE, 0x913, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_OBJECT_KIND, 0x914, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_ROTATION, 0x915, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_NOP_92F, 0x92F, METHOD_BUFFERED, 4, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_DEVICE_OBJECT, 0x940, METHOD_BUFFERED, 0, kAddressFieldBytes),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_DISPLAY_INTERFACE, 0x943, METHOD_BUFFERED, 36, kDisplayInterfaceBytes),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_MODE_COUNT, 0x94E, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_MODE_LIST, 0x94F, METHOD_BUFFERED, 4, 0, kModeRecordBytes),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SET_SOURCE_SIZE, 0x950, METHOD_BUFFERED, 16, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_DEFAULT_MODE, 0x951, METHOD_BUFFERED, 0, 16),
    NIVRA_DISPLAY_CODE(IOCTL_UD_WRITE_REGION, 0x952, METHOD_IN_DIRECT, 37, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SET_CURSOR, 0x953, METHOD_BUFFERED, 40, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_QUERY_MODE, 0x954, METHOD_BUFFERED, 0, 20),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SET_MODE, 0x955, METHOD_BUFFERED, 20, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_STOP_OUTPUT, 0x956, METHOD_BUFFERED, 1, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SET_OUTPUT_ENABLE, 0x957, METHOD_BUFFERED, 1, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_REQUEST_BLANK, 0x958, METHOD_BUFFERED, 1, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_STOP_OUTPUT_959, 0x959, METHOD_BUFFERED, 1, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_FBR_AUTODETECT, 0x95C, METHOD_BUFFERED, 0, 1),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SET_FBR_AUTODETECT, 0x95D, METHOD_BUFFERED, 1, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SET_HEAD0_MODE, 0x970, METHOD_BUFFERED, 16, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SEND_HEAD0_FRAME, 0x971, METHOD_BUFFERED, 1, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_VENDOR_WRITE, 0x972, METHOD_BUFFERED, 16, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_VERSION, 0xA00, METHOD_BUFFERED, 0, 8),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_ASSOCIATION, 0xA02, METHOD_BUFFERED, 0, 16),
    NIVRA_DISPLAY_CODE(IOCTL_UD_ASSOCIATE_DISPLAY, 0xA03, METHOD_BUFFERED, 16, 16),
    NIVRA_DISPLAY_CODE(IOCTL_UD_QUERY_A07, 0xA07, METHOD_BUFFERED, 0, 8),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_LAST_ERROR, 0xA0A, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_QUERY_A0D, 0xA0D, METHOD_BUFFERED, 0, 8),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SET_FRAME_COUNTING, 0xA0E, METHOD_BUFFERED, 8, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_FRAME_COUNT, 0xA0F, METHOD_BUFFERED, 72, 72),
    NIVRA_DISPLAY_CODE(IOCTL_UD_GET_SIZE_LIMITS, 0xA10, METHOD_BUFFERED, 0, 32),
    NIVRA_DISPLAY_CODE(IOCTL_UD_QUERY_AA5, 0xAA5, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SURFACE_GET_VERSION, 0xB00, METHOD_BUFFERED, 0, 4),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SURFACE_GET_INFO, 0xB01, METHOD_BUFFERED, 0, 48),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SURFACE_GET_MODES, 0xB02, METHOD_BUFFERED, 0, 8),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SURFACE_SET_MODE, 0xB03, METHOD_BUFFERED, 8, 0),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SURFACE_STOP, 0xB04, METHOD_BUFFERED, 4, 0),
    // The pixels travel in the direct buffer, so the output must be there at all.
    NIVRA_DISPLAY_CODE(IOCTL_UD_SURFACE_PRESENT, 0xB05, METHOD_IN_DIRECT, 48, 1),
    NIVRA_DISPLAY_CODE(IOCTL_UD_SURFACE_SET_QUALITY, 0xB06, METHOD_BUFFERED, 8, 0),
};
#undef NIVRA_DISPLAY_CODE

constexpr bool CodesMatchTheirColumns() {
  for (const ControlCodeInfo& row : kControlCodeTable) {
    if (row.code != kernel::CtlCode(kernel::FILE_DEVICE_UNKNOWN, row.function, row.method, kernel::FILE_ANY_ACCESS))
      return false;
  }
  return true;
}
constexpr bool CodesAreDistinct() {
  for (size_t i = 0; i < std::size(kControlCodeTable); ++i)
    for (size_t j = i + 1; j < std::size(kControlCodeTable); ++j)
      if (kControlCodeTable[i].code == kControlCodeTable[j].code) return false;
  return true;
}
static_assert(CodesMatchTheirColumns(), "a code disagrees with its function or method");
static_assert(CodesAreDistinct(), "two rows carry the same code");
}  // namespace detail

inline constexpr std::span<const ControlCodeInfo> kControlCodes{detail::kControlCodeTable};
static_assert(std::size(detail::kControlCodeTable) == 55, "the adapter answers 55 codes");

// The least output a request of the row must offer when it asks for `count` records.
constexpr uint64_t LeastOutput(const ControlCodeInfo& row, uint32_t count = 0) {
  const uint64_t records = uint64_t{count} * row.outputPerRecord;
  return records > row.minOutput ? records : row.minOutput;
}

// The row of `code` (all 32 bits must match), or null.
constexpr const ControlCodeInfo* FindControlCode(uint32_t code) {
  for (const ControlCodeInfo& row : kControlCodes)
    if (row.code == code) return &row;
  return nullptr;
}

}  // namespace display
