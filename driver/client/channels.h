// Channels: the file names the display side opens the adapter with, the tag each open file
// carries, the create and close handlers, and the head a tag addresses.
#pragma once
#include <cstdint>
#include <string_view>

#include "driver/adapter.h"
#include "kernel/irp.h"
#include "kernel/status.h"

namespace driver {

inline constexpr uint32_t kPipeChannelTag = 0x0F00;
inline constexpr uint32_t kDisplayChannelTag = 0xF000;
// Names longer than this many characters are refused.
inline constexpr size_t kMaxChannelNameChars = 32;

// The tag of a channel name as the create handler sees it ("" for a plain channel, "\DISP01",
// "\pipe03"): 0 for an empty name, 0xF000 | n for "\DISP" and 0x0F00 | n for "\PIPE" (either
// case), where n = 10 x (c5 - '0') + (c6 - '0') from the two characters after the prefix (zero
// characters when the name ends first). STATUS_INVALID_PARAMETER for any other name or one longer
// than 32 characters. Pure: no state, any level.
NTSTATUS ParseChannelName(std::string_view name, uint32_t* tag);

// The tag the create handler stored in the file object; 0 without a file object.
uint32_t ChannelTag(const kernel::FileObject* file);

// The head a tag addresses: head n for a display tag whose low 8 bits n are 0 or 1, else null.
HeadContext* HeadForTag(AdapterContext& adapter, uint32_t tag);

// IRP_MJ_CREATE and IRP_MJ_CLOSE.
NTSTATUS DispatchCreate(kernel::DeviceObject* device, kernel::Irp* irp);
NTSTATUS DispatchClose(kernel::DeviceObject* device, kernel::Irp* irp);

}  // namespace driver
