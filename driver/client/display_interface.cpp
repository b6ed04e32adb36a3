// The entry points of the display interface, in the extended and the mirror table. Each entry
// that acts on the head takes an I/O reference first, so that nothing reaches a device that is
// not started, and (where the table's kind matters) acts only while its kind drives the head.
#include "driver/client/display_interface.h"

#include <algorithm>
#include <cstring>

#include "driver/client/association.h"
#include "driver/client/cursor.h"
#include "driver/client/display_objects.h"
#include "driver/client/edid_cache.h"
#include "driver/client/frame_buffer.h"
#include "driver/client/mode_list.h"
#include "driver/client/mode_setting.h"
#include "driver/core/io_reference.h"
#include "driver/core/registry_access.h"
#include "driver/pipeline/region_queue.h"
#include "driver/pipeline/update_thread.h"
#include "usb/wire.h"

namespace driver {
namespace {

constexpr uint32_t kEdidEntryBytes = 128;

// An I/O reference held for the length of one entry-point call.
class StartedReference {
 public:
  explicit StartedReference(HeadContext* head)
      : adapter_(head != nullptr && head->adapter != nullptr ? head->adapter : nullptr),
        held_(adapter_ != nullptr && TryAcquireStartedReference(*adapter_)) {}
  ~StartedReference() {
    if (held_) (void)ReleaseIoReference(*adapter_);
  }
  StartedReference(const StartedReference&) = delete;
  StartedReference& operator=(const StartedReference&) = delete;
  bool Held() const { return held_; }

 private:
  AdapterContext* adapter_;
  bool held_;
};

HeadContext* HeadOf(void* context) { return static_cast<HeadContext*>(context); }

template <bool kMirror>
bool KindDrives(const HeadContext& head) {
  return (head.displayObjectKind.load() != 0) == kMirror;
}

template <bool kMirror>
DisplayObjectSlot& PairOf(HeadContext& head) {
  return kMirror ? head.mirPair : head.extPair;
}

// A mode setting asked for through the extended table also ends any mirroring.
template <bool kMirror>
uint8_t ApplyModeRequest(HeadContext& head, const ModeRequest& request, uint32_t rotation) {
  if (rotation > kMaxRotation) return 0;
  if (!kMirror) head.mirrorMode.store(1);
  return ChangeMode(head, request, rotation) ? 1 : 0;
}

template <bool kMirror>
uint8_t SetModeFromRecord(void* context, const uint8_t* modeRecord, uint32_t rotation) {
  HeadContext* head = HeadOf(context);
  StartedReference reference(head);
  if (!reference.Held() || !KindDrives<kMirror>(*head) || modeRecord == nullptr) return 0;
  // Width, height, depth and refresh: the record's second to fifth fields.
  const ModeRequest request{usb::ReadLe16(modeRecord + 4), usb::ReadLe16(modeRecord + 6),
                            usb::ReadLe16(modeRecord + 8), usb::ReadLe16(modeRecord + 10)};
  return ApplyModeRequest<kMirror>(*head, request, rotation);
}

template <bool kMirror>
uint8_t SetMode(void* context, const uint8_t* modeRequest, const void*, const uint32_t* rotationPair) {
  HeadContext* head = HeadOf(context);
  StartedReference reference(head);
  if (!reference.Held() || !KindDrives<kMirror>(*head) || modeRequest == nullptr || rotationPair == nullptr) return 0;
  return ApplyModeRequest<kMirror>(*head, DecodeModeRequest(modeRequest), rotationPair[1]);
}

uint8_t NoOperation(void*, uintptr_t) { return 0; }

template <bool kMirror>
uint8_t SetFrameBuffer(void* context, uint8_t* buffer, uint32_t pitch, uint32_t height, uint32_t width,
                       uint32_t bitsPerPixel) {
  HeadContext* head = HeadOf(context);
  StartedReference reference(head);
  if (!reference.Held() || !KindDrives<kMirror>(*head)) return 0;
  const FrameBufferOffer offer{buffer, pitch, height, width, bitsPerPixel, 0};
  kernel::MutexGuard guard(head->registrationMutex);
  // An offer that cannot carry the frame leaves the running output as it is.
  if (!FrameBufferFits(*head, offer)) return 0;
  if (head->threadRunning != 0) (void)StopHeadThreads(*head);
  head->frameBufferKind = kMirror ? 1 : 0;
  return AttachFrameBuffer(*head, offer) ? 1 : 0;
}

// Stops the output whenever the buffer was registered through this table, whichever kind drives
// the head now: its owner may free it once this returns.
template <bool kMirror>
uint8_t ReleaseFrameBuffer(void* context) {
  HeadContext* head = HeadOf(context);
  StartedReference reference(head);
  if (!reference.Held()) return 0;
  kernel::MutexGuard guard(head->registrationMutex);
  if (head->frameBufferKind != (kMirror ? 1 : 0)) return 0;
  return DetachFrameBuffer(*head) ? 1 : 0;
}

template <bool kMirror>
void AddDirtyRect(void* context, const int32_t* rect) {
  HeadContext* head = HeadOf(context);
  StartedReference reference(head);
  if (!reference.Held() || !KindDrives<kMirror>(*head) || rect == nullptr) return;
  PostRegion(*head, DirtyRect{rect[0], rect[1], rect[2], rect[3]});
}

template <bool kMirror>
uint8_t RegisterObject(void* context, void* object, DisplayObjectCallback callback, uintptr_t) {
  HeadContext* head = HeadOf(context);
  StartedReference reference(head);
  if (!reference.Held()) return 0;
  DisplayObjectSlot& slot = PairOf<kMirror>(*head);
  // A pair is an object and its callback: without either there is nothing to call.
  if (object == nullptr || callback == nullptr) {
    WithdrawDisplayObject(slot);
    return 0;
  }
  PublishDisplayObject(slot, object, callback);
  NoteObjectRegistered(head->association);
  // The user-mode side reads whether a display driver connected since the device started.
  const uint32_t connected = 1;
  AdapterContext& adapter = *head->adapter;
  (void)WriteDeviceValue(adapter.driverObject, adapter.deviceSlot, kMirror ? "MirDispObj" : "ExtDispObj",
                         sizeof connected, &connected);
  return 1;
}

uint8_t AlwaysTrue(void*) { return 1; }
uint8_t AlwaysTrueWithArgument(void*, uintptr_t) { return 1; }

template <bool kMirror>
uint8_t KindConstant(void*, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return kMirror ? 1 : 0;
}

uint32_t GetObjectKind(void* context) {
  HeadContext* head = HeadOf(context);
  return head != nullptr ? head->displayObjectKind.load() : 0;
}

template <bool kMirror>
uint8_t EnableOutput(void* context, uint32_t on) {
  HeadContext* head = HeadOf(context);
  StartedReference reference(head);
  if (!reference.Held() || !KindDrives<kMirror>(*head)) return 0;
  (void)SetOutputEnable(*head, (on & 0xFF) != 0);
  return 1;
}

uint8_t GetEdid(void* context, uint8_t* buffer) {
  HeadContext* head = HeadOf(context);
  StartedReference reference(head);
  if (!reference.Held() || buffer == nullptr) return 0;
  uint32_t length = kEdidEntryBytes;
  return RefreshEdid(*head, buffer, &length, head->headIndex, true) ? 1 : 0;
}

template <bool kMirror>
uint8_t SetCursor(void* context, const void* cursorRequest) {
  HeadContext* head = HeadOf(context);
  StartedReference reference(head);
  if (!reference.Held() || !KindDrives<kMirror>(*head) || cursorRequest == nullptr) return 0;
  (void)UpdateCursor(*head, *static_cast<const CursorRequest*>(cursorRequest));
  return 1;
}

// Bit 5: the mode count after an EDID refresh, and the list, never more records than the caller
// was told (the list may have grown since it sized its buffer).
void QueryModeList(HeadContext& head, uint32_t* value, uint8_t* buffer) {
  kernel::MutexGuard headGuard(head.headMutex);
  uint8_t scratch[kEdidEntryBytes];
  uint32_t length = sizeof scratch;
  (void)RefreshEdid(head, scratch, &length, head.headIndex, true);
  kernel::MutexGuard guard(head.edidMutex);
  const uint32_t count = head.modeTable != nullptr ? head.modeCount : 0;
  if (value != nullptr) {
    *value = count;
    head.modeCountTold = count;
  }
  if (buffer == nullptr) return;
  const uint32_t copied = std::min(count, head.modeCountTold);
  for (uint32_t i = 0; i < copied; ++i) {
    uint8_t record[kModeRecordBytes];
    EncodeModeRecord(head.modeTable[i], record);
    std::memcpy(buffer + size_t(i) * kModeRecordBytes, record, kModeRecordBytes);
  }
}

// Bit 9: the EDID into the buffer, *value its size on entry and the bytes copied on return.
void QueryEdid(HeadContext& head, uint32_t* value, uint8_t* buffer) {
  uint32_t length = *value;
  const bool obtained = RefreshEdid(head, buffer, &length, head.headIndex, true);
  *value = obtained ? length : 0;
}

void QueryMonitorLimits(HeadContext& head, uint8_t* buffer) {
  kernel::MutexGuard guard(head.edidMutex);
  usb::WriteLe32(buffer, head.monitorMaxWidth);
  usb::WriteLe32(buffer + 4, head.monitorMaxHeight);
  usb::WriteLe32(buffer + 8, head.monitorMaxPixels);
}

template <bool kMirror>
uint8_t QueryOrSet(void* context, uint32_t flags, uint32_t* value, uint8_t* buffer) {
  using namespace query_or_set;
  HeadContext* head = HeadOf(context);
  StartedReference reference(head);
  if (!reference.Held()) return 0;
  // The bits that read or write through a pointer do nothing without it.
  const bool valueMissing = value == nullptr;
  if (flags & kReadRotation) {
    if (valueMissing) return 0;
    *value = uint32_t(head->requestedRotation.load());
  } else if (flags & kWriteRotation) {
    if (valueMissing || *value > kMaxRotation) return 0;
    head->requestedRotation.store(int32_t(*value));
  } else if (flags & kReadObjectKind) {
    if (valueMissing) return 0;
    *value = head->displayObjectKind.load();
  } else if (flags & kWriteObjectKind) {
    if (valueMissing) return 0;
    head->displayObjectKind.store(*value);
  } else if (flags & kModeList) {
    QueryModeList(*head, value, buffer);
  } else if (flags & kEdid) {
    if (valueMissing || buffer == nullptr) return 0;
    QueryEdid(*head, value, buffer);
  } else if (flags & kNothing) {
  } else if (flags & kMonitorLimits) {
    if (kMirror) return 0;
    if (buffer != nullptr) QueryMonitorLimits(*head, buffer);
  } else {
    return 0;
  }
  return 1;
}

template <typename Entry>
uintptr_t EntryAddress(Entry entry) {
  return reinterpret_cast<uintptr_t>(entry);
}

template <bool kMirror>
void FillTable(uintptr_t (&entries)[kDisplayInterfaceEntries]) {
  using namespace display_entry;
  std::fill(std::begin(entries), std::end(entries), uintptr_t{0});
  entries[kSetModeFromRecord] = EntryAddress<SetModeFromRecordEntry>(&SetModeFromRecord<kMirror>);
  entries[1] = EntryAddress<NoOperationEntry>(&NoOperation);
  entries[2] = EntryAddress<NoOperationEntry>(&NoOperation);
  entries[kSetFrameBuffer] = EntryAddress<SetFrameBufferEntry>(&SetFrameBuffer<kMirror>);
  entries[kReleaseFrameBuffer] = EntryAddress<ReleaseFrameBufferEntry>(&ReleaseFrameBuffer<kMirror>);
  entries[kAddDirtyRect] = EntryAddress<AddDirtyRectEntry>(&AddDirtyRect<kMirror>);
  entries[kRegisterObject] = EntryAddress<RegisterObjectEntry>(&RegisterObject<kMirror>);
  entries[kAlwaysTrue] = EntryAddress<ConstantEntry>(&AlwaysTrue);
  entries[kGetObjectKind] = EntryAddress<GetObjectKindEntry>(&GetObjectKind);
  entries[kEnableOutput] = EntryAddress<EnableOutputEntry>(&EnableOutput<kMirror>);
  entries[kGetEdid] = EntryAddress<GetEdidEntry>(&GetEdid);
  entries[kKindConstant] = EntryAddress<KindConstantEntry>(&KindConstant<kMirror>);
  entries[kAlwaysTrueToo] = EntryAddress<NoOperationEntry>(&AlwaysTrueWithArgument);
  entries[kSetCursor] = EntryAddress<SetCursorEntry>(&SetCursor<kMirror>);
  entries[kQueryOrSet] = EntryAddress<QueryOrSetEntry>(&QueryOrSet<kMirror>);
  entries[kSetMode] = EntryAddress<SetModeEntry>(&SetMode<kMirror>);
}

}  // namespace

void BuildDisplayInterface(HeadContext& head, bool mirror, DisplayInterfaceRecord* record) {
  std::memset(record, 0, sizeof *record);
  record->context = reinterpret_cast<uintptr_t>(&head);
  record->version = kDisplayInterfaceVersion;
  record->tableBytes = sizeof record->entries;
  if (mirror) {
    FillTable<true>(record->entries);
  } else {
    FillTable<false>(record->entries);
  }
}

NTSTATUS GetDisplayInterfaceRequest(ControlCall& call) {
  const bool mirror = usb::ReadLe32(call.buffer + 4) != 0;
  DisplayInterfaceRecord record;
  BuildDisplayInterface(*call.head, mirror, &record);
  std::memcpy(call.buffer, &record, sizeof record);
  return STATUS_SUCCESS;
}

}  // namespace driver
