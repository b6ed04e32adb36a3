// The control vocabulary as one table: for every code what it needs (lengths, head, driver model,
// requestor), whether it is served while the adapter is not started, what it answers on success
// and which handler carries it. The dispatcher, the tests and the fuzzer read this one table.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "driver/client/control_codes.h"
#include "driver/client/control_handlers.h"
#include "driver/client/cursor.h"
#include "driver/client/display_interface.h"
#include "driver/client/mode_list.h"
#include "driver/client/redirect.h"
#include "driver/client/shared_surface.h"
#include "kernel/irp.h"
#include "kernel/status.h"

namespace driver {

// Where the head a request addresses comes from.
enum class HeadSource : uint8_t {
  None,                 // the request addresses no head
  ChannelTag,           // the channel's tag
  ChannelTagWhenFlag0,  // the channel's tag, checked only when bit 0 of the input u32 at headOffset is set
  InputTag,             // a tag value in the input u32 at headOffset; missing input fails the head check
  Head0,                // always head 0
};

// How the minimum output length is expressed.
enum class OutputMinimum : uint8_t {
  Bytes,              // minOutput bytes
  PerInputCount,      // minOutput bytes per record, times the input u32 at offset 0 (64-bit product)
  DirectBuffer,       // the request must carry a direct buffer (METHOD_IN_DIRECT)
};

// What Information holds on success.
enum class InformationKind : uint8_t {
  Fixed,             // informationBytes, never more than the output length
  BytesRead,         // the bytes the device returned
  ModeCountOrList,   // 4 (the count) or 32 x the mode count (the list)
  SurfaceModeList,   // 8 x the surface's mode count
};

inline constexpr uint32_t kAnyDriverModel = 0xFFFFFFFF;

struct ControlRow {
  uint32_t code = 0;
  std::string_view name;
  uint32_t method = kernel::METHOD_BUFFERED;
  uint32_t minInput = 0;
  OutputMinimum outputKind = OutputMinimum::Bytes;
  uint32_t minOutput = 0;
  HeadSource head = HeadSource::None;
  uint8_t headOffset = 0;  // InputTag and ChannelTagWhenFlag0: where the input u32 lies
  uint32_t driverModel = kAnyDriverModel;  // the only driver model served; STATUS_UNSUCCESSFUL otherwise
  bool servedWhileNotStarted = false;
  // The answer carries kernel addresses: user-mode requestors get STATUS_ACCESS_DENIED.
  bool kernelCallersOnly = false;
  // The pass-through codes report short buffers as a bad parameter rather than a small buffer.
  NTSTATUS shortBufferStatus = STATUS_BUFFER_TOO_SMALL;
  InformationKind information = InformationKind::Fixed;
  uint32_t informationBytes = 0;
  // Rows whose behaviour comes with a later feature pass every check of the row and then answer
  // STATUS_NOT_IMPLEMENTED with Information 0.
  bool implemented = true;
  ControlHandler handler = nullptr;
};

inline constexpr uint32_t kPointerBytes = sizeof(KernelAddressReply);
inline constexpr uint32_t kDisplayInterfaceBytes = sizeof(DisplayInterfaceRecord);

// clang-format off
inline constexpr std::array<ControlRow, 55> kControlTable{{
  {.code = IOCTL_UD_BULK_WRITE, .name = "IOCTL_UD_BULK_WRITE", .minInput = kPassThroughHeaderBytes,
   .shortBufferStatus = STATUS_INVALID_PARAMETER, .handler = &BulkWriteRequest},
  {.code = IOCTL_UD_CONTROL_WRITE, .name = "IOCTL_UD_CONTROL_WRITE", .minInput = kPassThroughHeaderBytes,
   .shortBufferStatus = STATUS_INVALID_PARAMETER, .handler = &ControlWriteRequest},
  {.code = IOCTL_UD_CONTROL_READ, .name = "IOCTL_UD_CONTROL_READ", .minInput = kPassThroughHeaderBytes,
   .minOutput = 1, .shortBufferStatus = STATUS_INVALID_PARAMETER, .information = InformationKind::BytesRead,
   .handler = &ControlReadRequest},
  {.code = IOCTL_UD_NOP_850, .name = "IOCTL_UD_NOP_850", .minInput = 4, .handler = &NoOperationRequest},
  {.code = IOCTL_UD_QUERY_EXT_OBJECT, .name = "IOCTL_UD_QUERY_EXT_OBJECT", .minOutput = 4,
   .head = HeadSource::ChannelTag, .servedWhileNotStarted = true, .informationBytes = 4,
   .handler = &QueryExtObjectRequest},
  {.code = IOCTL_UD_SET_OBJECT_KIND, .name = "IOCTL_UD_SET_OBJECT_KIND", .minInput = 4,
   .head = HeadSource::ChannelTag, .informationBytes = 4, .handler = &SetObjectKindRequest},
  {.code = IOCTL_UD_QUERY_MIR_OBJECT, .name = "IOCTL_UD_QUERY_MIR_OBJECT", .minOutput = 4,
   .head = HeadSource::ChannelTag, .servedWhileNotStarted = true, .informationBytes = 4,
   .handler = &QueryMirObjectRequest},
  {.code = IOCTL_UD_GET_EXT_OBJECT, .name = "IOCTL_UD_GET_EXT_OBJECT", .minOutput = kPointerBytes,
   .head = HeadSource::InputTag, .headOffset = 0, .kernelCallersOnly = true, .informationBytes = kPointerBytes,
   .handler = &GetExtObjectRequest},
  {.code = IOCTL_UD_SET_ROTATION, .name = "IOCTL_UD_SET_ROTATION", .minInput = 4, .head = HeadSource::ChannelTag,
   .informationBytes = 4, .handler = &SetRotationRequest},
  {.code = IOCTL_UD_GET_EDID_BLOCK, .name = "IOCTL_UD_GET_EDID_BLOCK", .minOutput = 128,
   .head = HeadSource::ChannelTag, .informationBytes = 128, .handler = &GetEdidBlockRequest},
  {.code = IOCTL_UD_QUERY_PRESENT, .name = "IOCTL_UD_QUERY_PRESENT", .minOutput = 4,
   .servedWhileNotStarted = true, .informationBytes = 4, .handler = &QueryPresentRequest},
  {.code = IOCTL_UD_GET_INSTANCE_NUMBER, .name = "IOCTL_UD_GET_INSTANCE_NUMBER", .minOutput = 4,
   .servedWhileNotStarted = true, .informationBytes = 4, .handler = &GetInstanceNumberRequest},
  {.code = IOCTL_UD_GET_MONITOR_NAME, .name = "IOCTL_UD_GET_MONITOR_NAME", .minOutput = 16,
   .head = HeadSource::ChannelTag, .informationBytes = 16, .handler = &GetMonitorNameRequest},
  {.code = IOCTL_UD_QUERY_911, .name = "IOCTL_UD_QUERY_911", .minOutput = 4, .informationBytes = 4,
   .handler = &AnswerU32Request<1>},
  {.code = IOCTL_UD_SET_MIRROR_MODE, .name = "IOCTL_UD_SET_MIRROR_MODE", .minInput = 4,
   .head = HeadSource::ChannelTag, .informationBytes = 4, .handler = &SetMirrorModeRequest},
  {.code = IOCTL_UD_GET_MIRROR_MODE, .name = "IOCTL_UD_GET_MIRROR_MODE", .minOutput = 4,
   .head = HeadSource::ChannelTag, .informationBytes = 4, .handler = &GetMirrorModeRequest},
  {.code = IOCTL_UD_GET_OBJECT_KIND, .name = "IOCTL_UD_GET_OBJECT_KIND", .minOutput = 4,
   .head = HeadSource::ChannelTag, .informationBytes = 4, .handler = &GetObjectKindRequest},
  {.code = IOCTL_UD_GET_ROTATION, .name = "IOCTL_UD_GET_ROTATION", .minOutput = 4, .head = HeadSource::ChannelTag,
   .informationBytes = 4, .handler = &GetRotationRequest},
  {.code = IOCTL_UD_NOP_92F, .name = "IOCTL_UD_NOP_92F", .minInput = 4, .informationBytes = 4,
   .handler = &NoOperationRequest},
  {.code = IOCTL_UD_GET_DEVICE_OBJECT, .name = "IOCTL_UD_GET_DEVICE_OBJECT", .minOutput = kPointerBytes,
   .kernelCallersOnly = true, .informationBytes = kPointerBytes, .handler = &GetDeviceObjectRequest},
  {.code = IOCTL_UD_GET_DISPLAY_INTERFACE, .name = "IOCTL_UD_GET_DISPLAY_INTERFACE", .minInput = 36,
   .minOutput = kDisplayInterfaceBytes, .head = HeadSource::InputTag, .headOffset = 8, .kernelCallersOnly = true,
   .informationBytes = kDisplayInterfaceBytes, .handler = &GetDisplayInterfaceRequest},
  {.code = IOCTL_UD_GET_MODE_COUNT, .name = "IOCTL_UD_GET_MODE_COUNT", .minOutput = 4,
   .head = HeadSource::ChannelTag, .driverModel = kDriverModelRedirect, .informationBytes = 4,
   .handler = &GetModeCountRequest},
  {.code = IOCTL_UD_GET_MODE_LIST, .name = "IOCTL_UD_GET_MODE_LIST", .minInput = 4,
   .outputKind = OutputMinimum::PerInputCount, .minOutput = kModeRecordBytes, .head = HeadSource::ChannelTag,
   .driverModel = kDriverModelRedirect, .information = InformationKind::ModeCountOrList,
   .handler = &GetModeListRequest},
  {.code = IOCTL_UD_SET_SOURCE_SIZE, .name = "IOCTL_UD_SET_SOURCE_SIZE", .minInput = 16,
   .head = HeadSource::ChannelTag, .driverModel = kDriverModelRedirect, .handler = &SetSourceSizeRequest},
  {.code = IOCTL_UD_GET_DEFAULT_MODE, .name = "IOCTL_UD_GET_DEFAULT_MODE", .minOutput = 16,
   .head = HeadSource::ChannelTag, .driverModel = kDriverModelRedirect, .informationBytes = 16,
   .handler = &GetDefaultModeRequest},
  {.code = IOCTL_UD_WRITE_REGION, .name = "IOCTL_UD_WRITE_REGION", .method = kernel::METHOD_IN_DIRECT,
   .minInput = 37, .head = HeadSource::ChannelTag, .driverModel = kDriverModelRedirect,
   .handler = &WriteRegionRequest},
  {.code = IOCTL_UD_SET_CURSOR, .name = "IOCTL_UD_SET_CURSOR", .minInput = kSetCursorHeaderBytes,
   .head = HeadSource::ChannelTag, .driverModel = kDriverModelRedirect, .handler = &SetCursorRequest},
  {.code = IOCTL_UD_QUERY_MODE, .name = "IOCTL_UD_QUERY_MODE", .minOutput = 20, .head = HeadSource::ChannelTag,
   .driverModel = kDriverModelRedirect, .informationBytes = 20, .handler = &QueryRedirectModeRequest},
  {.code = IOCTL_UD_SET_MODE, .name = "IOCTL_UD_SET_MODE", .minInput = 20, .head = HeadSource::ChannelTagWhenFlag0,
   .headOffset = 16, .driverModel = kDriverModelRedirect, .handler = &SetRedirectModeRequest},
  {.code = IOCTL_UD_STOP_OUTPUT, .name = "IOCTL_UD_STOP_OUTPUT", .minInput = 1, .head = HeadSource::ChannelTag,
   .handler = &StopOutputRequest},
  {.code = IOCTL_UD_SET_OUTPUT_ENABLE, .name = "IOCTL_UD_SET_OUTPUT_ENABLE", .minInput = 1,
   .head = HeadSource::ChannelTag, .handler = &SetOutputEnableRequest},
  {.code = IOCTL_UD_REQUEST_BLANK, .name = "IOCTL_UD_REQUEST_BLANK", .minInput = 1, .head = HeadSource::ChannelTag,
   .handler = &RequestBlankRequest},
  {.code = IOCTL_UD_STOP_OUTPUT_959, .name = "IOCTL_UD_STOP_OUTPUT_959", .minInput = 1,
   .head = HeadSource::ChannelTag, .handler = &StopOutputRequest},
  {.code = IOCTL_UD_GET_FBR_AUTODETECT, .name = "IOCTL_UD_GET_FBR_AUTODETECT", .minOutput = 1,
   .informationBytes = 1, .handler = &GetFbrAutoDetectRequest},
  {.code = IOCTL_UD_SET_FBR_AUTODETECT, .name = "IOCTL_UD_SET_FBR_AUTODETECT", .minInput = 1,
   .handler = &SetFbrAutoDetectRequest},
  {.code = IOCTL_UD_SET_HEAD0_MODE, .name = "IOCTL_UD_SET_HEAD0_MODE", .minInput = 16, .head = HeadSource::Head0,
   .handler = &SetHead0ModeRequest},
  {.code = IOCTL_UD_SEND_HEAD0_FRAME, .name = "IOCTL_UD_SEND_HEAD0_FRAME", .minInput = 1, .head = HeadSource::Head0,
   .handler = &SendHead0FrameRequest},
  {.code = IOCTL_UD_VENDOR_WRITE, .name = "IOCTL_UD_VENDOR_WRITE", .minInput = 16, .head = HeadSource::Head0,
   .handler = &VendorWriteRequest},
  {.code = IOCTL_UD_GET_VERSION, .name = "IOCTL_UD_GET_VERSION", .minOutput = 8, .informationBytes = 8,
   .handler = &GetVersionRequest},
  {.code = IOCTL_UD_GET_ASSOCIATION, .name = "IOCTL_UD_GET_ASSOCIATION", .minOutput = 16,
   .head = HeadSource::ChannelTag, .servedWhileNotStarted = true, .informationBytes = 16,
   .handler = &GetAssociationControl},
  {.code = IOCTL_UD_ASSOCIATE_DISPLAY, .name = "IOCTL_UD_ASSOCIATE_DISPLAY", .minInput = 16, .minOutput = 16,
   .head = HeadSource::ChannelTag, .driverModel = 0, .informationBytes = 16, .handler = &AssociateDisplayControl},
  {.code = IOCTL_UD_QUERY_A07, .name = "IOCTL_UD_QUERY_A07", .minOutput = 8, .informationBytes = 8,
   .handler = &AnswerByteRequest<2>},
  {.code = IOCTL_UD_GET_LAST_ERROR, .name = "IOCTL_UD_GET_LAST_ERROR", .minOutput = 4, .informationBytes = 4,
   .handler = &GetLastErrorRequest},
  {.code = IOCTL_UD_QUERY_A0D, .name = "IOCTL_UD_QUERY_A0D", .minOutput = 8, .informationBytes = 8,
   .handler = &AnswerByteRequest<1>},
  {.code = IOCTL_UD_SET_FRAME_COUNTING, .name = "IOCTL_UD_SET_FRAME_COUNTING", .minInput = 8,
   .head = HeadSource::ChannelTag, .handler = &SetFrameCountingRequest},
  {.code = IOCTL_UD_GET_FRAME_COUNT, .name = "IOCTL_UD_GET_FRAME_COUNT", .minInput = kFrameCountRecordBytes,
   .minOutput = kFrameCountRecordBytes, .head = HeadSource::ChannelTag, .informationBytes = kFrameCountRecordBytes,
   .handler = &GetFrameCountRequest},
  {.code = IOCTL_UD_GET_SIZE_LIMITS, .name = "IOCTL_UD_GET_SIZE_LIMITS", .minOutput = kSizeLimitsBytes,
   .head = HeadSource::ChannelTag, .informationBytes = kSizeLimitsBytes, .handler = &GetSizeLimitsRequest},
  {.code = IOCTL_UD_QUERY_AA5, .name = "IOCTL_UD_QUERY_AA5", .minOutput = 4, .head = HeadSource::ChannelTag,
   .informationBytes = 4, .handler = &AnswerU32Request<2>},
  // u16 1 then u16 0, little-endian: the u32 1.
  {.code = IOCTL_UD_SURFACE_GET_VERSION, .name = "IOCTL_UD_SURFACE_GET_VERSION", .minOutput = 4,
   .informationBytes = 4, .handler = &AnswerU32Request<1>},
  {.code = IOCTL_UD_SURFACE_GET_INFO, .name = "IOCTL_UD_SURFACE_GET_INFO", .minOutput = 48,
   .head = HeadSource::ChannelTag, .informationBytes = 48, .handler = &SurfaceGetInfoRequest},
  {.code = IOCTL_UD_SURFACE_GET_MODES, .name = "IOCTL_UD_SURFACE_GET_MODES", .minOutput = 8,
   .head = HeadSource::ChannelTag, .information = InformationKind::SurfaceModeList,
   .handler = &SurfaceGetModesRequest},
  {.code = IOCTL_UD_SURFACE_SET_MODE, .name = "IOCTL_UD_SURFACE_SET_MODE", .minInput = 8,
   .head = HeadSource::ChannelTag, .handler = &SurfaceSetModeRequest},
  {.code = IOCTL_UD_SURFACE_STOP, .name = "IOCTL_UD_SURFACE_STOP", .minInput = 4, .head = HeadSource::ChannelTag,
   .handler = &SurfaceStopRequest},
  {.code = IOCTL_UD_SURFACE_PRESENT, .name = "IOCTL_UD_SURFACE_PRESENT", .method = kernel::METHOD_IN_DIRECT,
   .minInput = 48, .outputKind = OutputMinimum::DirectBuffer, .head = HeadSource::ChannelTag,
   .handler = &SurfacePresentRequest},
  {.code = IOCTL_UD_SURFACE_SET_QUALITY, .name = "IOCTL_UD_SURFACE_SET_QUALITY", .minInput = 8,
   .head = HeadSource::ChannelTag, .handler = &SurfaceSetQualityRequest},
}};
// clang-format on

// The row of a control code, compared as the full 32-bit value (device type, access, function
// and method); null for a code outside the table.
constexpr const ControlRow* FindControlRow(uint32_t code) {
  for (const ControlRow& row : kControlTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The output a request must provide for the row, given its input (null or short input: the
// count is 0). 64-bit, so that a count times a record size cannot wrap.
uint64_t RequiredOutputLength(const ControlRow& row, const uint8_t* input, uint32_t inputLength);

}  // namespace driver
