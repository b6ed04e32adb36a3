// USB transport: configuration, bulk and control transfers, pipe reset, deconfiguration and the
// write pass-through for pipe channels.
#include "driver/link/usb_transport.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/client/channels.h"
#include "driver/core/io_reference.h"
#include "driver/link/error_code.h"
#include "kernel/driver.h"
#include "driver/link/vendor_requests.h"
#include "kernel/debug.h"
#include "kernel/device.h"
#include "kernel/sync.h"
#include "usb/descriptors.h"

namespace driver {
namespace {

using kernel::Irp;

constexpr uint32_t kOutFlags = usb::USBD_SHORT_TRANSFER_OK | usb::USBD_TRANSFER_DIRECTION_OUT;

// Converts the driver's pipe handle, as kept in the adapter by KeepInterface, into the bus
// library's handle type for URB builders.
usb::PipeHandle ToPipe(UsbPipeHandle pipe) { return static_cast<usb::PipeHandle>(pipe); }

// Only these two statuses mark the device as gone here; a URB status of USBD_STATUS_DEVICE_GONE is
// checked on its own where a URB status is at hand, as in BulkTransfer.
bool IsDeviceGoneStatus(NTSTATUS status) {
  return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE;
}

// The URB rides in the next stack location, as IOCTL_INTERNAL_USB_SUBMIT_URB wants it.
void SetUrbLocation(Irp* irp, usb::Urb* urb) {
  kernel::IoStackLocation* next = kernel::GetNextIrpStackLocation(irp);
  next->majorFunction = kernel::IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->parameters.deviceIoControl.ioControlCode = usb::IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->parameters.others.argument1 = urb;
}

// With a second OUT pipe, BulkTransfer does not use this limit. DispatchPipeWrite always uses it.
uint32_t ChunkLimit(const AdapterContext& adapter) {
  // A zeroed extension would otherwise chunk by 0 bytes and never finish.
  return adapter.maxTransferSize != 0 ? adapter.maxTransferSize : kMaxTransferSizeSmall;
}

// A pool record with a kernel object inside: constructed in place, destroyed before it is freed.
template <typename T>
T* NewInPool(kernel::PoolTag tag) {
  void* block = kernel::AllocatePool(kernel::PoolType::NonPaged, sizeof(T), tag, kernel::PoolFlags::Zeroed);
  return block ? new (block) T() : nullptr;
}
template <typename T>
void DeleteInPool(T*& record, kernel::PoolTag tag) {
  if (!record) return;
  record->~T();
  kernel::FreePool(record, tag);
  record = nullptr;
}

// ---- Bulk transfer ------------------------------------------------------------------------------

struct BulkContext {
  usb::Urb* urb = nullptr;
  usb::PipeHandle pipe = nullptr;
  uint32_t remaining = 0;  // bytes not yet handed to a URB
  uint32_t total = 0;      // bytes the device took so far
  uint8_t* next = nullptr;
  uint32_t chunkLimit = 0;
  AdapterContext* adapter = nullptr;
  kernel::Event done{kernel::EventType::Notification, false};
};

// Dispatch level. Sends the next chunk in the same request, or signals the waiting thread.
NTSTATUS BulkCompletion(kernel::DeviceObject*, Irp* irp, void* context) {
  auto* ctx = static_cast<BulkContext*>(context);
  // A failed or cancelled chunk stops the transfer at once; BulkTransfer reads the status from the
  // IRP after `done` is set.
  if (!NT_SUCCESS(irp->ioStatus.status)) {
    ctx->done.Set();
    // Every path returns STATUS_MORE_PROCESSING_REQUIRED, so the IRP stays with BulkTransfer,
    // which waits on `done` and then calls CompleteRequest itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  const usb::UrbBulkOrInterruptTransfer& part = ctx->urb->bulkOrInterruptTransfer;
  ctx->total += part.transferred;
  if (part.transferred < part.transferBufferLength) {
    // The device took only part of the chunk: sending the next one would leave a hole in the
    // stream, and reporting success would lose the missing bytes.
    irp->ioStatus.status = STATUS_UNSUCCESSFUL;
    irp->ioStatus.information = ctx->total;
    ctx->done.Set();
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (ctx->remaining > 0) {
    const uint32_t chunk = std::min(ctx->remaining, ctx->chunkLimit);
    usb::BuildBulkOrInterruptTransfer(ctx->urb, ctx->pipe, ctx->next, nullptr, chunk, kOutFlags);
    ctx->next += chunk;
    ctx->remaining -= chunk;
    SetUrbLocation(irp, ctx->urb);
    kernel::SetCompletionRoutine(irp, &BulkCompletion, ctx, true, true, true);
    (void)kernel::CallDriver(ctx->adapter->lowerDeviceObject, irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  irp->ioStatus.information = ctx->total;
  ctx->done.Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- Control transfers --------------------------------------------------------------------------

NTSTATUS SignalCompletion(kernel::DeviceObject*, Irp*, void* context) {
  static_cast<kernel::Event*>(context)->Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a built vendor or class URB and waits for it at most `timeoutMs`; owns and frees the URB.
NTSTATUS RunControlUrb(AdapterContext& adapter, usb::Urb* urb, uint32_t timeoutMs, uint32_t* transferred) {
  const bool in = (urb->controlVendorClassRequest.transferFlags & usb::USBD_TRANSFER_DIRECTION_IN) != 0;
  kernel::Event done(kernel::EventType::Notification, false);
  Irp* irp = kernel::BuildDeviceIoControlRequest(usb::IOCTL_INTERNAL_USB_SUBMIT_URB, adapter.lowerDeviceObject,
                                                 nullptr, 0, nullptr, 0, true, nullptr, nullptr);
  if (!irp) {
    usb::FreeUrb(urb);
    return STATUS_NO_MEMORY;
  }
  SetUrbLocation(irp, urb);
  kernel::SetCompletionRoutine(irp, &SignalCompletion, &done, true, true, true);
  if (kernel::CallDriver(adapter.lowerDeviceObject, irp) == STATUS_PENDING) {
    // On a timeout the IRP is cancelled, and the unconditional wait below then holds until the
    // completion routine has run. Only after that are the IRP status and the URB read, the IRP
    // completed and the URB freed.
    if (kernel::WaitForSingleObject(done, kernel::Duration::Milliseconds(timeoutMs)) == STATUS_TIMEOUT) {
      (void)kernel::CancelIrp(irp);
      AddErrorCodeBits(adapter, error_bits::kControlTimedOut);
    }
  }
  (void)kernel::WaitForSingleObject(done);
  NTSTATUS status = irp->ioStatus.status;
  const usb::USBD_STATUS urbStatus = urb->header.status;
  const uint32_t moved = urb->controlVendorClassRequest.transferred;
  kernel::CompleteRequest(irp);
  usb::FreeUrb(urb);
  // Both outcomes count: the IRP status and the URB's USBD status. Either failure adds the
  // control-failed bit to the adapter's error code.
  if (!NT_SUCCESS(status) || !usb::USBD_SUCCESS(urbStatus)) {
    AddErrorCodeBits(adapter, error_bits::kControlFailed);
    // A request whose URB failed is a failure even when the stack completed it as a success.
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  // Only IN requests report a byte count. For OUT requests `*transferred` keeps the 0 that callers
  // set beforehand.
  if (in && transferred) *transferred = moved;
  return status;
}

// ---- Write pass-through ------------------------------------------------------------------------

struct WriteContext {
  usb::Urb* urb = nullptr;
  kernel::Mdl* partial = nullptr;
  usb::PipeHandle pipe = nullptr;
  uint32_t remaining = 0;
  uint32_t total = 0;
  uint8_t* next = nullptr;
  uint32_t chunkLimit = 0;
  AdapterContext* adapter = nullptr;
};

// Frees the URB and MDL if they exist, then the record, and nulls the caller's pointer. It accepts
// a record whose URB or MDL allocation failed.
void FreeWriteContext(WriteContext*& ctx) {
  if (!ctx) return;
  usb::FreeUrb(ctx->urb);
  ctx->urb = nullptr;
  if (ctx->partial) kernel::FreeMdl(ctx->partial);
  ctx->partial = nullptr;
  DeleteInPool(ctx, kTagTransferContext);
}

// Returns the status it completed with, so dispatch paths can end with `return
// CompleteWrite(...)`.
NTSTATUS CompleteWrite(Irp* irp, NTSTATUS status, uintptr_t information) {
  irp->ioStatus.status = status;
  irp->ioStatus.information = information;
  kernel::CompleteRequest(irp);
  return status;
}

// Dispatch level.
NTSTATUS WriteCompletion(kernel::DeviceObject*, Irp* irp, void* context) {
  auto* ctx = static_cast<WriteContext*>(context);
  AdapterContext& adapter = *ctx->adapter;
  if (NT_SUCCESS(irp->ioStatus.status)) {
    const usb::UrbBulkOrInterruptTransfer& part = ctx->urb->bulkOrInterruptTransfer;
    ctx->total += part.transferred;
    // A short chunk sets a failure status but still reports the bytes that got through in
    // `information`.
    if (part.transferred < part.transferBufferLength) {
      irp->ioStatus.status = STATUS_UNSUCCESSFUL;  // a hole in the written bytes, as for BulkTransfer
    } else if (ctx->remaining > 0) {
      const uint32_t chunk = std::min(ctx->remaining, ctx->chunkLimit);
      // The same partial MDL is rebuilt over the next slice of the caller's MDL. It must be
      // prepared for reuse before BuildPartialMdl maps a new range into it.
      kernel::PrepareMdlForReuse(ctx->partial);
      kernel::BuildPartialMdl(irp->mdlAddress, ctx->partial, ctx->next, chunk);
      usb::BuildBulkOrInterruptTransfer(ctx->urb, ctx->pipe, nullptr, ctx->partial, chunk, kOutFlags);
      ctx->next += chunk;
      ctx->remaining -= chunk;
      SetUrbLocation(irp, ctx->urb);
      kernel::SetCompletionRoutine(irp, &WriteCompletion, ctx, true, true, true);
      (void)kernel::CallDriver(adapter.lowerDeviceObject, irp);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  } else if (IsDeviceGoneStatus(irp->ioStatus.status)) {
    adapter.deviceGone = 1;
  }
  irp->ioStatus.information = ctx->total;
  FreeWriteContext(ctx);
  ReleaseIoReference(adapter);
  return STATUS_SUCCESS;  // the request goes on up with its status
}

}  // namespace

// Chooses the largest single URB size from the running stack's WDM version and nothing else;
// KeepInterface may later lower the adapter's own limit for slow pipes.
uint32_t SystemMaxTransferSize() {
  // Stacks from WDM 1.48 up to (not including) 6.0 take no more than the small size in one URB.
  const bool small = kernel::IsWdmVersionAvailable(1, 0x48) && !kernel::IsWdmVersionAvailable(6, 0);
  return small ? kMaxTransferSizeSmall : kMaxTransferSizeLarge;
}

// Waits without a time-out. When CallDriver does not pend, its return value is the result;
// otherwise the status comes from the IO status block that the I/O manager fills before it signals
// the event.
NTSTATUS SubmitUrbSync(AdapterContext& adapter, usb::Urb* urb) {
  kernel::Event event(kernel::EventType::Notification, false);
  kernel::IoStatusBlock ioStatus;
  Irp* irp = kernel::BuildDeviceIoControlRequest(usb::IOCTL_INTERNAL_USB_SUBMIT_URB, adapter.lowerDeviceObject,
                                                 nullptr, 0, nullptr, 0, true, &event, &ioStatus);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // The IRP was built as an internal device control for IOCTL_INTERNAL_USB_SUBMIT_URB, so only the
  // URB pointer needs to be placed in the next stack location.
  kernel::GetNextIrpStackLocation(irp)->parameters.others.argument1 = urb;
  NTSTATUS status = kernel::CallDriver(adapter.lowerDeviceObject, irp);
  if (status == STATUS_PENDING) {
    (void)kernel::WaitForSingleObject(event);
    status = ioStatus.status;
  }
  return status;
}

// Clears the pipe handles as well as freeing the kept descriptor, interface copy and product
// string. Later users then find null pipes, for instance IssueRead in the status reader, which
// returns STATUS_INVALID_HANDLE when the interrupt pipe is null.
void ForgetConfiguration(AdapterContext& adapter) {
  AdapterContext::UsbConfiguration& kept = adapter.usbConfiguration;
  if (kept.descriptor) kernel::FreePool(kept.descriptor, kTagUsbConfiguration);
  kept.descriptor = nullptr;
  kept.descriptorLength = 0;
  if (kept.interfaceInfo) kernel::FreePool(kept.interfaceInfo, kTagUsbConfiguration);
  kept.interfaceInfo = nullptr;
  kept.productString.Free();
  adapter.bulkOutPipe = nullptr;
  adapter.interruptPipe = nullptr;
  adapter.bulkInPipe = nullptr;
  adapter.secondOutPipe = nullptr;
}

namespace {

// Reads `length` bytes of descriptor `type` into `buffer`; the bytes that came go to `received`.
NTSTATUS ReadDescriptor(AdapterContext& adapter, uint8_t type, void* buffer, uint32_t length, uint32_t* received,
                        uint8_t index = 0, uint16_t language = 0) {
  // `*received` is written even when the request fails, so callers must check the status before
  // they trust the count.
  usb::Urb* urb = usb::AllocateUrb();
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  usb::BuildGetDescriptorRequest(urb, type, index, language, buffer, nullptr, length);
  NTSTATUS status = SubmitUrbSync(adapter, urb);
  if (NT_SUCCESS(status) && !usb::USBD_SUCCESS(urb->header.status)) status = STATUS_UNSUCCESSFUL;
  *received = urb->controlDescriptorRequest.transferred;
  usb::FreeUrb(urb);
  return status;
}

// ---- Product string -------------------------------------------------------------------------------

constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr uint32_t kStringDescriptorMax = 255;  // bLength is one byte

// Reads string descriptor `index` in `language` and parses it into `text`, which points into
// `buffer`.
NTSTATUS ReadStringDescriptor(AdapterContext& adapter, uint8_t index, uint16_t language,
                              uint8_t (&buffer)[kStringDescriptorMax], usb::StringDescriptor* text) {
  uint32_t received = 0;
  NTSTATUS status = ReadDescriptor(adapter, usb::USB_STRING_DESCRIPTOR_TYPE, buffer, sizeof buffer, &received, index,
                                   language);
  if (!NT_SUCCESS(status)) return status;
  // The byte count is clamped to the buffer, so the parser never looks past the 255 bytes, even if
  // the bus reports more.
  return usb::ParseStringDescriptor({buffer, std::min<uint32_t>(received, sizeof buffer)}, text);
}

// US English when the device offers it or lists no language; otherwise the first it lists.
uint16_t ChooseLanguage(AdapterContext& adapter) {
  uint8_t buffer[kStringDescriptorMax] = {};
  usb::StringDescriptor languages;
  if (!NT_SUCCESS(ReadStringDescriptor(adapter, 0, 0, buffer, &languages)) || languages.characters == 0) {
    return kLanguageEnglishUs;
  }
  for (size_t i = 0; i < languages.characters; ++i) {
    if (languages.CharacterAt(i) == kLanguageEnglishUs) return kLanguageEnglishUs;
  }
  return languages.CharacterAt(0);
}

// Standard UTF-8 encoding by code point range. For example, U+00E9 becomes 0xC3 0xA9, and U+1F600
// takes the four-byte branch. The caller guarantees there is room in `out`.
void AppendUtf8(char32_t code, char* out, size_t* length) {
  if (code < 0x80) {
    out[(*length)++] = char(code);
  } else if (code < 0x800) {
    out[(*length)++] = char(0xC0 | (code >> 6));
    out[(*length)++] = char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out[(*length)++] = char(0xE0 | (code >> 12));
    out[(*length)++] = char(0x80 | ((code >> 6) & 0x3F));
    out[(*length)++] = char(0x80 | (code & 0x3F));
  } else {
    out[(*length)++] = char(0xF0 | (code >> 18));
    out[(*length)++] = char(0x80 | ((code >> 12) & 0x3F));
    out[(*length)++] = char(0x80 | ((code >> 6) & 0x3F));
    out[(*length)++] = char(0x80 | (code & 0x3F));
  }
}

// The descriptor's UTF-16 text as UTF-8, up to its first zero character; a surrogate without its
// partner becomes U+FFFD. `out` holds at least 3 bytes per character.
size_t ToUtf8(const usb::StringDescriptor& text, char* out) {
  size_t length = 0;
  for (size_t i = 0; i < text.characters; ++i) {
    const char16_t unit = text.CharacterAt(i);
    if (unit == 0) break;
    char32_t code = unit;
    // A high surrogate followed by a low one forms a single code point. For example, 0xD83D
    // followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and `++i` consumes the
    // low half.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.characters && text.CharacterAt(i + 1) >= 0xDC00 &&
        text.CharacterAt(i + 1) <= 0xDFFF) {
      code = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text.CharacterAt(++i)) - 0xDC00);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      code = 0xFFFD;
    }
    AppendUtf8(code, out, &length);
  }
  return length;
}

// Keeps the product string the device descriptor names, for the device's published name. A
// device without one, or whose string cannot be read, keeps none; the start goes on either way.
void KeepProductString(AdapterContext& adapter, uint8_t productIndex) {
  // Index 0 means the device descriptor names no product string. Checking this also avoids reading
  // the language list as if it were a product name.
  if (productIndex == 0) return;
  const uint16_t language = ChooseLanguage(adapter);
  uint8_t buffer[kStringDescriptorMax] = {};
  usb::StringDescriptor product;
  if (!NT_SUCCESS(ReadStringDescriptor(adapter, productIndex, language, buffer, &product))) return;
  // At most 126 characters of up to 3 bytes each (a surrogate pair makes 4 bytes of 2 characters).
  char text[kStringDescriptorMax * 2] = {};
  const size_t length = ToUtf8(product, text);
  // An empty or all-zero string keeps nothing, so productString keeps whatever ForgetConfiguration
  // left it with.
  if (length == 0) return;
  (void)kernel::PoolString::Create({text, length}, &adapter.usbConfiguration.productString);
}

// Keeps a copy of the selected interface and its pipes, and records the pipes the driver uses.
NTSTATUS KeepInterface(AdapterContext& adapter, const usb::InterfaceInformation& selected) {
  // The copy is a single pool block with the pipe array directly after the interface record.
  // ForgetConfiguration therefore frees both with one FreePool.
  const size_t bytes = sizeof(usb::InterfaceInformation) + selected.numberOfPipes * sizeof(usb::PipeInformation);
  void* block = kernel::AllocatePool(kernel::PoolType::NonPaged, bytes, kTagUsbConfiguration, kernel::PoolFlags::Zeroed);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* copy = new (block) usb::InterfaceInformation(selected);
  // The copied record still points at the URB's pipe array, which is freed in SelectConfiguration
  // after this returns. The pointer must be moved to the copy's own array first.
  copy->pipes = reinterpret_cast<usb::PipeInformation*>(copy + 1);
  for (uint32_t i = 0; i < selected.numberOfPipes; ++i) new (&copy->pipes[i]) usb::PipeInformation(selected.pipes[i]);
  adapter.usbConfiguration.interfaceInfo = copy;

  // Cleared before the scan, so a reconfigured device that has lost endpoint 0x04 does not keep
  // the earlier setting. StartStatusReader and BulkTransfer both branch on this flag.
  adapter.secondOutPipePresent = 0;
  for (uint32_t i = 0; i < copy->numberOfPipes; ++i) {
    const usb::PipeInformation& pipe = copy->pipes[i];
    if (pipe.pipeType == usb::PipeType::Bulk && pipe.endpointAddress == kBulkOutEndpoint) {
      adapter.bulkOutPipe = pipe.pipeHandle;
      // The bulk OUT endpoint's packet size sets the speed class. For example, 1024 gives 2, 512
      // gives 1, and 64 gives 0, and below 512 the transfer limit also drops to the small size.
      adapter.busSpeed = pipe.maximumPacketSize >= 1024 ? 2 : pipe.maximumPacketSize >= 512 ? 1 : 0;
      if (pipe.maximumPacketSize < 512) adapter.maxTransferSize = kMaxTransferSizeSmall;
    } else if (pipe.pipeType == usb::PipeType::Interrupt && pipe.endpointAddress == kStatusEndpoint) {
      adapter.interruptPipe = pipe.pipeHandle;
    } else if (pipe.pipeType == usb::PipeType::Bulk && pipe.endpointAddress == kSecondOutEndpoint) {
      adapter.secondOutPipe = pipe.pipeHandle;
      adapter.secondOutPipePresent = 1;
    }
  }
  return STATUS_SUCCESS;
}

// Selects the kept configuration descriptor with the first alternate setting of each interface.
NTSTATUS SelectConfiguration(AdapterContext& adapter, const usb::ConfigurationDescriptor& header) {
  // Parses the whole configuration that ConfigureDevice kept and validated. Interface numbers are
  // tried in order, and numbers the descriptor lacks are skipped until the announced count is
  // found.
  const std::span<const uint8_t> descriptor(adapter.usbConfiguration.descriptor,
                                            adapter.usbConfiguration.descriptorLength);
  const uint32_t wanted = std::min<uint32_t>(header.bNumInterfaces, kMaxInterfaceNumbers);
  kernel::PoolBlock found = kernel::PoolBlock::Allocate(
      kernel::PoolType::NonPaged, sizeof(usb::ParsedInterface) * kMaxInterfaceNumbers, kTagUsbConfiguration);
  if (!found) return STATUS_INSUFFICIENT_RESOURCES;
  auto* interfaces = found.as<usb::ParsedInterface>();
  uint32_t count = 0;
  // Each slot is constructed before parsing. A slot that returns STATUS_NO_MORE_ENTRIES is
  // overwritten on the next number, because `count` does not advance.
  for (uint32_t number = 0; number < kMaxInterfaceNumbers && count < wanted; ++number) {
    usb::ParsedInterface* slot = new (&interfaces[count]) usb::ParsedInterface();
    const NTSTATUS status = usb::ParseConfigurationDescriptor(descriptor, 0, int(number), 0, usb::kAnyValue,
                                                              usb::kAnyValue, usb::kAnyValue, slot);
    if (status == STATUS_SUCCESS) {
      ++count;
    } else if (status != STATUS_NO_MORE_ENTRIES) {
      // Any other failure stops the selection. The caller then forgets the kept configuration.
      return status;  // malformed descriptor
    }
  }
  if (count == 0) return STATUS_UNSUCCESSFUL;
  if (count < header.bNumInterfaces) {
    kernel::Trace("link", kernel::TraceLevel::Warning, "configuration announces %u interfaces, %u found",
                  unsigned(header.bNumInterfaces), unsigned(count));
  }

  usb::Urb* urb = nullptr;
  NTSTATUS status = usb::CreateConfigurationRequest(descriptor, {interfaces, count}, &urb);
  if (!NT_SUCCESS(status)) return status;
  for (uint32_t i = 0; i < urb->selectConfiguration.numberOfInterfaces; ++i) {
    usb::InterfaceInformation& info = urb->selectConfiguration.interfaces[i];
    // Each pipe is told the adapter's transfer limit before selection, so that one URB of that
    // size is accepted on every pipe.
    for (uint32_t p = 0; p < info.numberOfPipes; ++p) info.pipes[p].maximumTransferSize = adapter.maxTransferSize;
  }
  status = SubmitUrbSync(adapter, urb);
  if (NT_SUCCESS(status) && !usb::USBD_SUCCESS(urb->header.status)) status = STATUS_UNSUCCESSFUL;
  // Only the first interface in the request is kept, and the pipes the driver uses are looked up
  // in it.
  if (NT_SUCCESS(status)) status = KeepInterface(adapter, urb->selectConfiguration.interfaces[0]);
  usb::FreeUrb(urb);
  return status;
}

}  // namespace

// Runs in a set order. It reads the device descriptor, then the 9-byte configuration header to
// learn wTotalLength, then the whole configuration, and then selects it. A device with no
// configurations returns success with no pipes set.
NTSTATUS ConfigureDevice(AdapterContext& adapter) {
  ForgetConfiguration(adapter);

  uint8_t deviceBytes[usb::kDeviceDescriptorLength] = {};
  uint32_t received = 0;
  NTSTATUS status = ReadDescriptor(adapter, usb::USB_DEVICE_DESCRIPTOR_TYPE, deviceBytes, sizeof deviceBytes, &received);
  if (!NT_SUCCESS(status)) return status;
  usb::DeviceDescriptor device;
  status = usb::ParseDeviceDescriptor({deviceBytes, received}, &device);
  if (!NT_SUCCESS(status)) return status;
  adapter.vendorId = device.idVendor;
  adapter.productId = device.idProduct;
  adapter.usbVersion = device.bcdUSB;
  KeepProductString(adapter, device.iProduct);
  if (device.bNumConfigurations == 0) return STATUS_SUCCESS;

  uint8_t headerBytes[usb::kConfigurationDescriptorLength] = {};
  status = ReadDescriptor(adapter, usb::USB_CONFIGURATION_DESCRIPTOR_TYPE, headerBytes, sizeof headerBytes, &received);
  if (!NT_SUCCESS(status)) return status;
  usb::ConfigurationDescriptor header;
  status = usb::ParseConfigurationHeader({headerBytes, received}, &header);
  if (!NT_SUCCESS(status)) return status;
  // A total length shorter than the header cannot hold the header itself, so the second read would
  // not be worth making.
  if (header.wTotalLength < usb::kConfigurationDescriptorLength) return STATUS_UNSUCCESSFUL;

  auto* whole = static_cast<uint8_t*>(kernel::AllocatePool(kernel::PoolType::NonPaged, header.wTotalLength,
                                                           kTagUsbConfiguration, kernel::PoolFlags::Zeroed));
  if (!whole) return STATUS_INSUFFICIENT_RESOURCES;
  status = ReadDescriptor(adapter, usb::USB_CONFIGURATION_DESCRIPTOR_TYPE, whole, header.wTotalLength, &received);
  // Everything that follows walks the descriptor: it must have come whole and be well formed.
  if (NT_SUCCESS(status) && (received < header.wTotalLength ||
                             !NT_SUCCESS(usb::ValidateConfigurationDescriptor({whole, received}, &header)))) {
    status = STATUS_UNSUCCESSFUL;
  }
  // When the configuration value is not 1, the descriptor is freed and the read's success status
  // is returned, so the device is left without pipes.
  if (!NT_SUCCESS(status) || header.bConfigurationValue != 1) {
    kernel::FreePool(whole, kTagUsbConfiguration);
    return status;  // a configuration other than 1 is not selected
  }
  adapter.usbConfiguration.descriptor = whole;
  adapter.usbConfiguration.descriptorLength = header.wTotalLength;

  status = SelectConfiguration(adapter, header);
  // When the selection fails, the descriptor, any interface copy and the pipe handles are
  // discarded, so nothing half-configured is kept.
  if (!NT_SUCCESS(status)) ForgetConfiguration(adapter);
  return status;
}

// Forgets the configuration even when the URB could not be allocated or the request failed; the
// status reports only the deconfigure request.
NTSTATUS Deconfigure(AdapterContext& adapter) {
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (usb::Urb* urb = usb::AllocateUrb()) {
    usb::BuildDeconfigureRequest(urb);
    status = SubmitUrbSync(adapter, urb);
    usb::FreeUrb(urb);
  }
  ForgetConfiguration(adapter);
  return status;
}

NTSTATUS BulkTransfer(AdapterContext& adapter, UsbPipeHandle pipe, void* buffer, uint32_t length, bool nonPaged) {
  // The order of checks matters: a gone or powered-down device is turned away before a reference
  // is taken. From the reference onwards, every exit goes through cleanUp or releases the
  // reference itself.
  if (adapter.deviceGone) return STATUS_INVALID_DEVICE_STATE;
  if (adapter.poweredDown.load() != 0) return STATUS_DEVICE_POWERED_OFF;
  if (!TryAcquireStartedReference(adapter)) return STATUS_UNSUCCESSFUL;
  if (length != 0 && !buffer) {
    ReleaseIoReference(adapter);
    return STATUS_INVALID_PARAMETER;
  }

  usb::Urb* urb = usb::AllocateUrb();
  BulkContext* ctx = NewInPool<BulkContext>(kTagTransferContext);
  kernel::Mdl* mdl = nullptr;
  // Used on every exit after the reference is taken. It tolerates a null URB, context or MDL and
  // unlocks pages only when they were locked.
  auto cleanUp = [&]() {
    usb::FreeUrb(urb);
    DeleteInPool(ctx, kTagTransferContext);
    if (mdl) {
      if (mdl->locked) kernel::UnlockPages(mdl);
      kernel::FreeMdl(mdl);
    }
    ReleaseIoReference(adapter);
  };
  if (!urb || !ctx) {
    cleanUp();
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // With a second OUT pipe the whole length goes out in one URB; otherwise the adapter's limit
  // applies per chunk.
  const uint32_t limit = adapter.secondOutPipePresent ? length : ChunkLimit(adapter);
  const uint32_t chunk = std::min(length, limit);
  if (!nonPaged && length != 0) {
    // Pages stay locked for the whole transfer; the URB itself carries the address.
    mdl = kernel::AllocateMdl(buffer, length, false, false, nullptr);
    if (!mdl || !NT_SUCCESS(kernel::ProbeAndLockPages(mdl, kernel::KernelMode, kernel::LockOperation::IoReadAccess))) {
      cleanUp();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  usb::BuildBulkOrInterruptTransfer(urb, ToPipe(pipe), buffer, nullptr, chunk, kOutFlags);
  ctx->urb = urb;
  ctx->pipe = ToPipe(pipe);
  ctx->remaining = length - chunk;
  ctx->next = static_cast<uint8_t*>(buffer) + chunk;
  // The value is at least 1, so BulkCompletion never chunks by 0. With a second OUT pipe and a
  // length of 0, `limit` would otherwise be 0, though `remaining` is also 0 then.
  ctx->chunkLimit = std::max<uint32_t>(limit, 1);
  ctx->adapter = &adapter;

  Irp* irp = kernel::BuildDeviceIoControlRequest(usb::IOCTL_INTERNAL_USB_SUBMIT_URB, adapter.lowerDeviceObject,
                                                 nullptr, 0, nullptr, 0, true, nullptr, nullptr);
  if (!irp) {
    cleanUp();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  SetUrbLocation(irp, urb);
  kernel::SetCompletionRoutine(irp, &BulkCompletion, ctx, true, true, true);
  if (kernel::CallDriver(adapter.lowerDeviceObject, irp) == STATUS_PENDING) {
    // After a time-out the cancel makes the current chunk fail. Its completion then sets `done`
    // instead of sending the next chunk, and the untimed wait below returns.
    if (kernel::WaitForSingleObject(ctx->done, kBulkTimeout) == STATUS_TIMEOUT) (void)kernel::CancelIrp(irp);
  }
  (void)kernel::WaitForSingleObject(ctx->done);
  const NTSTATUS status = irp->ioStatus.status;
  const usb::USBD_STATUS urbStatus = urb->header.status;
  // The status fields are read first, because completing the request here hands the IRP back for
  // good. BulkCompletion kept it with STATUS_MORE_PROCESSING_REQUIRED until this point.
  kernel::CompleteRequest(irp);

  if (IsDeviceGoneStatus(status)) {
    adapter.deviceGone = 1;
  } else if (status == STATUS_CANCELLED) {
    // The device may hold half a command; the abort makes it drop it.
    (void)StreamAbort(adapter);
  } else if (!NT_SUCCESS(status) || !usb::USBD_SUCCESS(urbStatus)) {
    // When the IRP succeeds but the URB reports the device gone, the device is marked gone instead
    // of having its pipe reset.
    if (urbStatus == usb::USBD_STATUS_DEVICE_GONE) {
      adapter.deviceGone = 1;
    } else {
      (void)ResetPipe(adapter, pipe);
    }
  }
  cleanUp();
  // A URB failure under a successful IRP status still counts as a failed transfer for the caller.
  if (NT_SUCCESS(status) && !usb::USBD_SUCCESS(urbStatus)) return STATUS_UNSUCCESSFUL;
  return status;
}

// Waits at most kControlMutexWait. Callers must not call ReleaseControl when this returns false.
bool AcquireControl(AdapterContext& adapter) { return adapter.controlMutex.TryAcquire(kControlMutexWait); }

void ReleaseControl(AdapterContext& adapter) { adapter.controlMutex.Release(); }

// Takes no lock. It calls straight through to ControlTransferUnserialized; only
// ClientControlTransfer takes controlMutex.
NTSTATUS ControlTransfer(AdapterContext& adapter, uint8_t requestType, uint8_t request, uint16_t value,
                         uint16_t index, void* buffer, uint32_t length, uint32_t timeoutMs, uint32_t* transferred) {
  return ControlTransferUnserialized(adapter, requestType, request, value, index, buffer, length, timeoutMs,
                                     transferred);
}

NTSTATUS ControlTransferUnserialized(AdapterContext& adapter, uint8_t requestType, uint8_t request, uint16_t value,
                                     uint16_t index, void* buffer, uint32_t length, uint32_t timeoutMs,
                                     uint32_t* transferred) {
  if (transferred) *transferred = 0;
  if (adapter.poweredDown.load() != 0) return STATUS_DEVICE_POWERED_OFF;
  // Only vendor requests are allowed here. The length is limited to 0xFFFF because the setup
  // packet's wLength field is 16 bits wide.
  if (!(requestType & kRequestTypeVendorBit)) return STATUS_INVALID_PARAMETER;
  if (length > 0xFFFF || (length != 0 && !buffer)) return STATUS_INVALID_PARAMETER;
  const bool in = (requestType & kRequestTypeInBit) != 0;
  usb::Urb* urb = usb::AllocateUrb();
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  usb::BuildVendorOrClassRequest(urb, usb::URB_FUNCTION_VENDOR_DEVICE,
                                 usb::USBD_SHORT_TRANSFER_OK | (in ? usb::USBD_TRANSFER_DIRECTION_IN : 0), 0, request,
                                 value, index, buffer, nullptr, length);
  return RunControlUrb(adapter, urb, timeoutMs, transferred);
}

NTSTATUS ClientControlTransfer(AdapterContext& adapter, uint8_t type, uint8_t recipient, uint8_t request,
                               uint16_t value, uint16_t index, void* buffer, uint32_t length, uint8_t direction,
                               uint32_t* transferred, uint32_t timeoutMs) {
  if (transferred) *transferred = 0;
  if (adapter.poweredDown.load() != 0) return STATUS_DEVICE_POWERED_OFF;
  // Returns STATUS_TIMEOUT when another holder keeps the control mutex past the wait. Every later
  // path reaches ReleaseControl.
  if (!AcquireControl(adapter)) return STATUS_TIMEOUT;
  static constexpr uint16_t kClass[4] = {usb::URB_FUNCTION_CLASS_DEVICE, usb::URB_FUNCTION_CLASS_INTERFACE,
                                         usb::URB_FUNCTION_CLASS_ENDPOINT, usb::URB_FUNCTION_CLASS_OTHER};
  static constexpr uint16_t kVendor[4] = {usb::URB_FUNCTION_VENDOR_DEVICE, usb::URB_FUNCTION_VENDOR_INTERFACE,
                                          usb::URB_FUNCTION_VENDOR_ENDPOINT, usb::URB_FUNCTION_VENDOR_OTHER};
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  // Type 1 selects a class request and type 2 a vendor request, and the recipient indexes the
  // matching table. Direction is 0 or 1 and is used directly as the transfer flags' direction bit,
  // where 1 is USBD_TRANSFER_DIRECTION_IN.
  if ((type == 1 || type == 2) && recipient < 4 && direction <= 1 && length <= 0xFFFF &&
      (length == 0 || buffer)) {
    if (usb::Urb* urb = usb::AllocateUrb()) {
      const uint16_t function = type == 1 ? kClass[recipient] : kVendor[recipient];
      const uint32_t flags = uint32_t(direction) | usb::USBD_SHORT_TRANSFER_OK;
      usb::BuildVendorOrClassRequest(urb, function, flags, 0, request, value, index, buffer, nullptr, length);
      status = RunControlUrb(adapter, urb, timeoutMs, transferred);
    } else {
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  ReleaseControl(adapter);
  return status;
}

// Any failure becomes STATUS_UNSUCCESSFUL for the caller. Only a device-gone IRP status also marks
// the adapter as gone.
NTSTATUS ResetPipe(AdapterContext& adapter, UsbPipeHandle pipe) {
  usb::Urb* urb = usb::AllocateUrb();
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  usb::BuildPipeRequest(urb, usb::URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, ToPipe(pipe));
  NTSTATUS status = SubmitUrbSync(adapter, urb);
  const usb::USBD_STATUS urbStatus = urb->header.status;
  usb::FreeUrb(urb);
  if (!NT_SUCCESS(status) || !usb::USBD_SUCCESS(urbStatus)) {
    if (IsDeviceGoneStatus(status)) adapter.deviceGone = 1;
    return STATUS_UNSUCCESSFUL;
  }
  return status;
}

// A write is split into chunks in the same way as BulkTransfer, but it is asynchronous. The
// caller's own IRP carries every chunk, and WriteCompletion completes it and drops the reference.
NTSTATUS DispatchPipeWrite(kernel::DeviceObject* device, Irp* irp) {
  AdapterContext& adapter = *device->Extension<AdapterContext>();
  kernel::IoStackLocation* stack = kernel::GetCurrentIrpStackLocation(irp);
  // The reference is taken before anything is looked at, so that removal, which moves the state
  // first and then waits for the count, cannot free what this write is about to use.
  if (!TryAcquireAdmittedReference(adapter)) return CompleteWrite(irp, STATUS_INVALID_DEVICE_STATE, 0);
  // Every completion from here on, in this routine or in WriteCompletion, drops it.
  const auto finish = [&](NTSTATUS status) {
    const NTSTATUS result = CompleteWrite(irp, status, 0);
    ReleaseIoReference(adapter);
    return result;
  };

  // Only pipe channels write; a display channel's tag carries 0xF000 and never passes, even
  // when its number spills into the pipe bits.
  const uint32_t channel = ChannelTag(stack->fileObject);
  if (channel == 0 || (channel & kPipeChannelTag) == 0 || (channel & kDisplayChannelTag) != 0) {
    return finish(STATUS_INVALID_HANDLE);
  }
  if (adapter.poweredDown.load() != 0) return finish(STATUS_DEVICE_POWERED_OFF);
  const uint32_t length = stack->parameters.write.length;
  // A write of zero bytes, or one with no MDL, completes at once as a success with 0 bytes
  // written.
  if (!irp->mdlAddress || length == 0) return finish(STATUS_SUCCESS);

  const usb::InterfaceInformation* info = adapter.usbConfiguration.interfaceInfo;
  // The low 8 bits of the channel tag index the pipes of the kept interface copy. For example, a
  // tag ending in 0x02 writes to the third pipe listed.
  const uint32_t pipeNumber = channel & 0xFF;
  if (!info || pipeNumber >= info->numberOfPipes) return finish(STATUS_INVALID_PARAMETER);
  const usb::PipeInformation& pipe = info->pipes[pipeNumber];

  const uint32_t limit = ChunkLimit(adapter);
  const uint32_t chunk = std::min(length, limit);
  auto* start = static_cast<uint8_t*>(kernel::MmGetMdlVirtualAddress(irp->mdlAddress));
  WriteContext* ctx = NewInPool<WriteContext>(kTagTransferContext);
  if (ctx) {
    // The partial MDL spans the whole write, so it can describe any chunk that WriteCompletion
    // later maps into it.
    ctx->partial = kernel::AllocateMdl(start, length, false, false, nullptr);
    ctx->urb = usb::AllocateUrb();
  }
  if (!ctx || !ctx->partial || !ctx->urb) {
    FreeWriteContext(ctx);
    return finish(STATUS_INSUFFICIENT_RESOURCES);
  }
  kernel::BuildPartialMdl(irp->mdlAddress, ctx->partial, start, chunk);
  usb::BuildBulkOrInterruptTransfer(ctx->urb, pipe.pipeHandle, nullptr, ctx->partial, chunk, kOutFlags);
  ctx->pipe = pipe.pipeHandle;
  ctx->remaining = length - chunk;
  ctx->next = start + chunk;
  ctx->chunkLimit = limit;
  ctx->adapter = &adapter;

  // Marked pending before the IRP goes down, because this routine returns STATUS_PENDING while
  // WriteCompletion may already have completed the IRP.
  kernel::MarkIrpPending(irp);
  SetUrbLocation(irp, ctx->urb);
  kernel::SetCompletionRoutine(irp, &WriteCompletion, ctx, true, true, true);
  (void)kernel::CallDriver(adapter.lowerDeviceObject, irp);
  return STATUS_PENDING;
}

}  // namespace driver
