// Channels: the name an open file was created with becomes a tag kept in the file object, and that
// tag decides which head (or which raw pipe) the file's requests address.
#include "driver/client/channels.h"

#include "driver/core/driver_entry.h"
#include "driver/core/io_reference.h"

namespace driver {
namespace {

constexpr std::string_view kDisplayPrefix = "\\DISP";
constexpr std::string_view kPipePrefix = "\\PIPE";
constexpr size_t kPrefixChars = 5;

// Names arrive from user mode; ASCII letters are folded to upper case so that "\disp01" and
// "\DISP01" open the same channel. Other characters are kept as they are.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

NTSTATUS Finish(kernel::Irp* irp, NTSTATUS status) {
  irp->ioStatus.status = status;
  irp->ioStatus.information = 0;
  kernel::CompleteRequest(irp);
  return status;
}

}  // namespace

NTSTATUS ParseChannelName(std::string_view name, uint32_t* tag) {
  if (tag == nullptr) return STATUS_INVALID_PARAMETER;
  *tag = 0;
  if (name.empty()) return STATUS_SUCCESS;
  if (name.size() > kMaxChannelNameChars) return STATUS_INVALID_PARAMETER;

  // The folded copy ends in zero characters, so the two digit positions after a bare prefix read
  // as zero characters instead of past the name.
  char folded[kMaxChannelNameChars + 2] = {};
  for (size_t i = 0; i < name.size(); ++i) folded[i] = UpperAscii(name[i]);
  const std::string_view upper(folded, name.size());

  uint32_t kind = 0;
  if (upper.size() >= kPrefixChars && upper.substr(0, kPrefixChars) == kDisplayPrefix) {
    kind = kDisplayChannelTag;
  } else if (upper.size() >= kPrefixChars && upper.substr(0, kPrefixChars) == kPipePrefix) {
    kind = kPipeChannelTag;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // The two characters count as digits without a check: anything else yields a number whose low
  // byte no head check accepts. Unsigned arithmetic keeps a non-digit's result defined.
  const uint32_t tens = uint32_t(uint8_t(folded[kPrefixChars])) - uint32_t('0');
  const uint32_t ones = uint32_t(uint8_t(folded[kPrefixChars + 1])) - uint32_t('0');
  *tag = kind | (10u * tens + ones);
  return STATUS_SUCCESS;
}

uint32_t ChannelTag(const kernel::FileObject* file) {
  return file != nullptr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file->fsContext)) : 0;
}

HeadContext* HeadForTag(AdapterContext& adapter, uint32_t tag) {
  if ((tag & kDisplayChannelTag) != kDisplayChannelTag) return nullptr;
  const uint32_t index = tag & 0xFF;
  return index <= 1 ? &adapter.heads[index] : nullptr;
}

NTSTATUS DispatchCreate(kernel::DeviceObject* device, kernel::Irp* irp) {
  AdapterContext& adapter = AdapterOf(device);
  kernel::FileObject* file = kernel::GetCurrentIrpStackLocation(irp)->fileObject;
  if (file != nullptr) file->fsContext = nullptr;

  // A channel is only useful on a started adapter whose start procedure finished: opening one
  // earlier (or during a stop) would hand out a file whose requests reach half-built state.
  if (adapter.requestsAdmitted.load() == 0 || CurrentPnpState(adapter) != PnpState::Started) {
    return Finish(irp, STATUS_INVALID_DEVICE_STATE);
  }

  uint32_t tag = 0;
  const NTSTATUS status = ParseChannelName(file != nullptr ? file->fileName.view() : std::string_view(), &tag);
  if (!NT_SUCCESS(status)) return Finish(irp, status);
  if (file != nullptr) file->fsContext = reinterpret_cast<void*>(uintptr_t(tag));
  adapter.openCount.fetch_add(1);
  return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(kernel::DeviceObject* device, kernel::Irp* irp) {
  // Every close matches a create that succeeded, whatever state the adapter has reached since.
  AdapterOf(device).openCount.fetch_sub(1);
  return Finish(irp, STATUS_SUCCESS);
}

}  // namespace driver
