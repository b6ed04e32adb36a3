// The adapter's ErrorCode word: failure bits that are only ever added, each addition published
// whole as the REG_BINARY value "ErrorCode" in the adapter's Parameters\%04lX key.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

namespace error_bits {
inline constexpr uint32_t kControlFailed = 0x00000002;         // a control transfer failed
inline constexpr uint32_t kControlTimedOut = 0x00000004;       // a control transfer was cancelled
inline constexpr uint32_t kOutputBuffers = 0x00000020;         // staging or transfer buffer allocation
inline constexpr uint32_t kRawRectangleSend = 0x00000100;      // raw rectangle write on the bulk pipe
inline constexpr uint32_t kJpegFrameSend = 0x00000200;         // JPEG or client JPEG frame on the bulk pipe
inline constexpr uint32_t kRawFrameSend = 0x00000400;          // raw frame (formats 4, 6, 20)
inline constexpr uint32_t kJpegRectangleSend = 0x00000800;     // JPEG rectangle update
inline constexpr uint32_t kRedirectBuffer = 0x00001000;        // driver model 2 frame buffer allocation
inline constexpr uint32_t kSurfaceTooLarge = 0x00002000;       // a frame refused: larger than its surface slot
inline constexpr uint32_t kTimingTable = 0x10000000;           // an output's timing table set-up
inline constexpr uint32_t kInfoBlock = 0x20000000;             // device information block
inline constexpr uint32_t kLowerStart = 0x40000000;            // start in the lower driver
inline constexpr uint32_t kRequestWrapper = 0x80000000;        // a vendor request wrapper failed
}  // namespace error_bits

inline constexpr char kErrorCodeValue[] = "ErrorCode";

// Adds `bits` to the word and writes the whole word to the registry. Passive level; may be
// called with the control mutex held (that mutex is always taken first).
void AddErrorCodeBits(AdapterContext& adapter, uint32_t bits) EXCLUDES(adapter.errorCodeMutex);

// The word as it is now.
uint32_t CurrentErrorCode(AdapterContext& adapter) EXCLUDES(adapter.errorCodeMutex);

}  // namespace driver
