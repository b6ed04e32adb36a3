// The shadow buffer of driver model 2: its set-up from the stored defaults, the one sequence that
// sets a mode and (re)attaches the buffer to a head, and the requests of the display side.
#include "driver/client/redirect.h"

#include <cstring>

#include "driver/client/display_objects.h"
#include "driver/client/frame_buffer.h"
#include "driver/client/framebuffer_lock.h"
#include "driver/client/mode_setting.h"
#include "driver/core/registry_access.h"
#include "driver/pipeline/pixel_convert.h"
#include "driver/pipeline/region_queue.h"
#include "driver/pipeline/update_thread.h"
#include "kernel/pool.h"
#include "usb/wire.h"

namespace driver {
namespace {

constexpr uint32_t kRedirectDepth = 32;
constexpr uint32_t kRedirectRefresh = 60;
constexpr uint32_t kFlagApply = 0x1;
constexpr uint32_t kFlagStore = 0x2;
constexpr uint32_t kFlagLeaveSize = 0x20;

bool SideInRange(uint32_t value) { return value >= 1 && value <= kLargestModeSide; }
bool QuarterTurn(uint32_t rotation) { return rotation == 1 || rotation == 3; }

// A registry DWORD, or `fallback` when it is absent or `valid` refuses it.
uint32_t ReadStored(AdapterContext& adapter, const char* name, uint32_t fallback, bool (*valid)(uint32_t)) {
  uint32_t value = 0;
  if (!NT_SUCCESS(AccessHardwareKey(adapter, false, name, sizeof value, &value))) return fallback;
  return valid(value) ? value : fallback;
}

// Frees the shadow buffer; with a head reading it, only after that head has stopped.
void FreeShadow(AdapterContext& adapter) REQUIRES(adapter.fbrMutex) {
  if (adapter.fbrBuffer != nullptr) kernel::FreePool(adapter.fbrBuffer, kTagRedirectBuffer);
  adapter.fbrBuffer = nullptr;
  adapter.fbrBufferSize = 0;
}

// Makes the shadow buffer hold at least `bytes`. Its owner is stopped by the caller; the model
// lock is held across the replacement all the same, so that a reader that raced the stop cannot
// see half of it. False (buffer gone, nobody owns it) when the new one cannot be allocated.
bool GrowShadow(AdapterContext& adapter, uint64_t bytes) REQUIRES(adapter.fbrMutex) {
  if (adapter.fbrBuffer != nullptr && bytes <= adapter.fbrBufferSize) return true;
  kernel::MutexGuard frame(adapter.modelLock);
  FreeShadow(adapter);
  adapter.fbrOwner = nullptr;
  if (bytes > UINT32_MAX) return false;
  auto* buffer = static_cast<uint8_t*>(kernel::AllocatePool(kernel::PoolType::Paged, size_t(bytes), kTagRedirectBuffer));
  if (buffer == nullptr) return false;
  std::memset(buffer, 0, size_t(bytes));
  adapter.fbrBuffer = buffer;
  adapter.fbrBufferSize = uint32_t(bytes);
  return true;
}

// Sets the mode on `head` and attaches the shadow buffer to it, taking the buffer from the other
// head first. A refused mode is not an error (the head keeps its output stopped); a buffer that
// cannot be grown is.
NTSTATUS ApplyShadowMode(AdapterContext& adapter, HeadContext& head, const ModeRequest& request, uint32_t rotation,
                         uint64_t wantedBytes) REQUIRES(adapter.fbrMutex) {
  kernel::MutexGuard registration(head.registrationMutex);
  if (!ChangeMode(head, request, rotation)) return STATUS_SUCCESS;
  HeadContext* owner = adapter.fbrOwner;
  if (owner != nullptr && owner != &head) {
    // The other head reads the buffer until it stops; only then may it change hands.
    (void)DetachFrameBuffer(*owner);
    adapter.fbrOwner = nullptr;
  }
  if (!GrowShadow(adapter, wantedBytes)) return STATUS_UNSUCCESSFUL;
  adapter.fbrOwner = &head;
  FrameBufferOffer offer;
  offer.buffer = adapter.fbrBuffer;
  offer.pitch = head.framePitch;
  offer.width = head.frameWidth;
  offer.height = head.frameHeight;
  offer.bitsPerPixel = head.bitsPerPixel;
  offer.bytes = adapter.fbrBufferSize;
  (void)AttachFrameBuffer(head, offer);
  return STATUS_SUCCESS;
}

// Requests of this model are refused while the display side drives the head through an extended
// display object of its own.
bool DrivenByDisplayObject(HeadContext& head) { return DisplayObjectOf(head.extPair) != nullptr; }

// The rectangle at offset 20 of a region write, or false when it covers nothing or leaves the frame.
bool ReadFrameRect(const uint8_t* at, const HeadContext& head, DirtyRect* rect) {
  const uint32_t left = usb::ReadLe32(at), top = usb::ReadLe32(at + 4);
  const uint32_t right = usb::ReadLe32(at + 8), bottom = usb::ReadLe32(at + 12);
  if (left >= right || top >= bottom || right > head.frameWidth || bottom > head.frameHeight) return false;
  *rect = {int32_t(left), int32_t(top), int32_t(right), int32_t(bottom)};
  return true;
}

}  // namespace

bool SetUpFbr(AdapterContext& adapter) {
  kernel::MutexGuard guard(adapter.fbrMutex);
  adapter.modelLockCount = 0;
  adapter.fbrOwner = nullptr;
  adapter.fbrWidth = ReadStored(adapter, "FBRHRes", kFbrDefaultWidth, &SideInRange);
  adapter.fbrHeight = ReadStored(adapter, "FBRVRes", kFbrDefaultHeight, &SideInRange);
  adapter.fbrRotation = ReadStored(adapter, "FBRRotation", 0, [](uint32_t v) { return v <= 3; });
  FreeShadow(adapter);
  return GrowShadow(adapter, uint64_t{adapter.fbrWidth} * adapter.fbrHeight * 4 + kFbrSlack);
}

NTSTATUS ApplyRedirectMode(HeadContext& head) {
  if (head.adapter == nullptr) return STATUS_SUCCESS;
  AdapterContext& adapter = *head.adapter;
  kernel::MutexGuard guard(adapter.fbrMutex);
  HeadContext& target = adapter.fbrOwner != nullptr ? *adapter.fbrOwner : head;
  const ModeRequest request{adapter.fbrWidth, adapter.fbrHeight, kRedirectDepth, kRedirectRefresh};
  const uint64_t wanted = uint64_t{adapter.fbrWidth} * adapter.fbrHeight * 4 + kFbrSlack;
  (void)ApplyShadowMode(adapter, target, request, adapter.fbrRotation, wanted);
  return STATUS_SUCCESS;
}

void TearDownFbr(AdapterContext& adapter) {
  kernel::MutexGuard guard(adapter.fbrMutex);
  FreeShadow(adapter);
  adapter.fbrOwner = nullptr;
}

NTSTATUS GetDefaultModeRequest(ControlCall& call) {
  if (DrivenByDisplayObject(*call.head)) return STATUS_UNSUCCESSFUL;
  AdapterContext& adapter = call.adapter;
  kernel::MutexGuard guard(adapter.fbrMutex);
  usb::WriteLe32(call.buffer, adapter.fbrWidth);
  usb::WriteLe32(call.buffer + 4, adapter.fbrHeight);
  usb::WriteLe32(call.buffer + 8, kRedirectDepth);
  usb::WriteLe32(call.buffer + 12, kRedirectRefresh);
  return STATUS_SUCCESS;
}

NTSTATUS SetSourceSizeRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  if (DrivenByDisplayObject(head)) return STATUS_UNSUCCESSFUL;
  AdapterContext& adapter = call.adapter;
  const ModeRequest request = DecodeModeRequest(call.buffer);
  kernel::MutexGuard guard(adapter.fbrMutex);
  {
    kernel::MutexGuard registration(head.registrationMutex);
    if (head.threadRunning != 0 && adapter.fbrOwner == &head && request.width == head.frameWidth &&
        request.height == head.frameHeight) {
      return STATUS_SUCCESS;
    }
  }
  return ApplyShadowMode(adapter, head, request, 0, uint64_t{request.width} * request.height * 4);
}

NTSTATUS SetRedirectModeRequest(ControlCall& call) {
  AdapterContext& adapter = call.adapter;
  const ModeRequest request = DecodeModeRequest(call.buffer);
  const uint32_t flags = usb::ReadLe32(call.buffer + kModeRequestBytes);
  const uint32_t rotation = (flags >> 2) & 3;
  // Without bit 0 the request addresses no head: the channel may even be one of an absent head.
  HeadContext* head = (flags & kFlagApply) != 0 ? call.head : nullptr;
  if (head != nullptr && DrivenByDisplayObject(*head)) return STATUS_UNSUCCESSFUL;

  kernel::MutexGuard guard(adapter.fbrMutex);
  if ((flags & kFlagStore) != 0) {
    // A stored size outside what a mode can have would only be refused at the next start.
    if (!SideInRange(request.width) || !SideInRange(request.height)) return STATUS_INVALID_PARAMETER;
    uint32_t width = request.width, height = request.height, stored = rotation;
    (void)AccessHardwareKey(adapter, true, "FBRHRes", sizeof width, &width);
    (void)AccessHardwareKey(adapter, true, "FBRVRes", sizeof height, &height);
    (void)AccessHardwareKey(adapter, true, "FBRRotation", sizeof stored, &stored);
    adapter.fbrWidth = width;
    adapter.fbrHeight = height;
    adapter.fbrRotation = stored;
  }
  if (head == nullptr) return STATUS_SUCCESS;
  {
    kernel::MutexGuard registration(head->registrationMutex);
    const bool turned = QuarterTurn(adapter.fbrRotation);
    const uint32_t width = turned ? head->frameHeight : head->frameWidth;
    const uint32_t height = turned ? head->frameWidth : head->frameHeight;
    bool enabled = false;
    {
      kernel::SpinLockGuard enable(head->enableLock);
      enabled = head->outputEnabled != 0;
    }
    if (enabled && adapter.fbrOwner == head && width == request.width && height == request.height &&
        rotation == adapter.fbrRotation) {
      return STATUS_SUCCESS;
    }
  }
  return ApplyShadowMode(adapter, *head, request, rotation, uint64_t{request.width} * request.height * 4 + kFbrSlack);
}

NTSTATUS QueryRedirectModeRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  if (DrivenByDisplayObject(head)) return STATUS_UNSUCCESSFUL;
  AdapterContext& adapter = call.adapter;
  uint8_t* out = call.buffer;
  // The flags come in where the rotation goes out; the output is 20 bytes, so they are there.
  const uint32_t flags = usb::ReadLe32(out + 16);
  usb::WriteLe32(out + 8, kRedirectDepth);
  usb::WriteLe32(out + 12, kRedirectRefresh);
  kernel::MutexGuard guard(adapter.fbrMutex);
  uint32_t width = adapter.fbrWidth, height = adapter.fbrHeight, rotation = adapter.fbrRotation;
  if ((flags & kFlagStore) == 0) {
    if ((flags & kFlagLeaveSize) != 0 || (flags & kFlagApply) == 0) return STATUS_SUCCESS;
    kernel::MutexGuard registration(head.registrationMutex);
    if (head.frameWidth != 0 && head.frameHeight != 0) {
      rotation = uint32_t(head.rotation.load()) & 3;
      const bool turned = QuarterTurn(rotation);
      width = turned ? head.frameHeight : head.frameWidth;
      height = turned ? head.frameWidth : head.frameHeight;
    }
  }
  usb::WriteLe32(out, width);
  usb::WriteLe32(out + 4, height);
  usb::WriteLe32(out + 16, rotation << 2);
  return STATUS_SUCCESS;
}

NTSTATUS WriteRegionRequest(ControlCall& call) {
  HeadContext& head = *call.head;
  if (DrivenByDisplayObject(head)) return STATUS_UNSUCCESSFUL;
  AdapterContext& adapter = call.adapter;
  const uint8_t* input = call.buffer;
  const uint32_t sourceBits = usb::ReadLe32(input + 8);

  kernel::MutexGuard guard(adapter.fbrMutex);
  // Without a shadow buffer, or for a head that shows another buffer, there is nothing to write.
  if (adapter.fbrBuffer == nullptr || adapter.fbrOwner != &head) return STATUS_SUCCESS;
  kernel::MutexGuard registration(head.registrationMutex);
  DirtyRect rect;
  if (!ReadFrameRect(input + 20, head, &rect)) return STATUS_INVALID_PARAMETER;
  const uint32_t width = uint32_t(rect.right - rect.left), height = uint32_t(rect.bottom - rect.top);
  void (*convert)(const uint8_t*, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t) = nullptr;
  uint32_t sourceBytes = 0;
  switch (sourceBits) {
    case 16: convert = &Convert16To32; sourceBytes = 2; break;
    case 24: convert = &Convert24To32; sourceBytes = 3; break;
    case 32: convert = &Copy32; sourceBytes = 4; break;
    default: break;  // other depths are not copied; the rectangle is still refreshed
  }
  if (convert != nullptr && head.bitsPerPixel == kRedirectDepth) {
    const uint64_t needed = kWriteRegionHeaderBytes + uint64_t{width} * height * sourceBytes;
    const uint64_t pitch = head.framePitch;
    const uint64_t reach = (uint64_t(rect.bottom) - 1) * pitch + uint64_t(rect.right) * 4;
    if (needed > call.inputLength || reach > adapter.fbrBufferSize) return STATUS_INVALID_PARAMETER;
    if (LockFrameBuffer(head)) {
      convert(input + kWriteRegionHeaderBytes, width * sourceBytes, width, height,
              adapter.fbrBuffer + size_t(rect.top) * pitch + size_t(rect.left) * 4, uint32_t(pitch));
      UnlockFrameBuffer(head);
    }
  }
  PostRegion(head, rect);
  return STATUS_SUCCESS;
}

}  // namespace driver
