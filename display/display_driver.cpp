// The stand-in display driver: per head a kernel-mode channel, the display interface it answered,
// a display object (this driver's record of the head), a frame buffer allocated to the byte, and
// a worker that redoes a head's set-up when the adapter comes back to full power.
#include "display/display_driver.h"

#include <algorithm>
#include <cstring>

namespace display {

// Per-head record whose address is registered with the adapter as the callback object, so Callback
// casts it straight back. Its locks split the work: `config` orders this driver's set-up calls,
// `state` covers the connection and events, `frameLock` covers the pixels, and `holdMutex` covers
// the hold gate. Code that needs two of them takes `config` first and never holds `state` while
// calling into the adapter.
struct DisplayDriver::Head {
  DisplayDriver* owner = nullptr;
  uint32_t index = 0;

  std::mutex config;  // serialises this driver's own set-up calls for the head (connect, mode)

  mutable std::mutex state;  // guards the fields up to `frame` and the events
  std::condition_variable eventArrived;
  Channel channel;
  std::optional<DisplayInterface> table;
  std::optional<DisplayMode> mode;
  std::vector<ReceivedEvent> events;
  bool calling = false;  // connected and not told to stop

  // The frame buffer and its lock: the pixels are touched only with frameLock held, by Draw and
  // by the adapter between the lock and unlock callbacks; the buffer is replaced only while the
  // adapter does not read it (after a mode setting or a release stopped the head's output).
  std::mutex frameLock;
  std::unique_ptr<uint8_t[]> frame;
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  uint32_t framePitch = 0;

  // The hold gate. HoldNextLock arms it, the next lock callback consumes the arming and parks with
  // `holding` true, and ReleaseHeldLock sets `holdReleased` to let it go.
  std::mutex holdMutex;  // guards the hold gate
  std::condition_variable holdChanged;
  bool holdArmed = false;
  bool holding = false;
  bool holdReleased = false;

  // `locks` counts every lock callback, `outstanding` is locks minus unlocks, and `reapplied`
  // counts only the Reapply runs that got through SetMode.
  std::atomic<uint64_t> locks{0};
  std::atomic<int64_t> outstanding{0};
  std::atomic<uint64_t> reapplied{0};

  // Gives the entry point only while a table is present, the head is calling and the slot is
  // nonzero. The guard ends on return, so the caller invokes the pointer without `state` held, and
  // OnEvent can take `state` if a callback arrives during that call.
  template <typename Fn>
  std::optional<Fn> Entry(size_t slot) const {
    std::lock_guard<std::mutex> guard(state);
    if (!table || !calling || table->entries[slot] == 0) return std::nullopt;
    return reinterpret_cast<Fn>(table->entries[slot]);
  }
  // Unlike Entry, this ignores `calling`, so a context stays readable after the head stopped
  // calling, until Disconnect resets the table.
  void* Context() const {
    std::lock_guard<std::mutex> guard(state);
    return table ? reinterpret_cast<void*>(table->context) : nullptr;
  }
};

// All bytes start at zero. Only the mirror flag at offset 4 and the head tag at offset 8 are set:
// head 1 without mirroring gives 0 at offset 4 and kHeadTagBase|1 at offset 8.
std::array<uint8_t, kInterfaceRequestBytes> EncodeInterfaceRequest(uint32_t head, bool mirror) {
  std::array<uint8_t, kInterfaceRequestBytes> bytes{};
  StoreLe32(bytes.data() + 4, mirror ? 1 : 0);
  StoreLe32(bytes.data() + 8, kHeadTagBase | head);
  return bytes;
}

// Anything shorter than the full interface is refused. The context and each entry are copied at
// pointer width, so on a 64-bit build entry i starts 8*i bytes past kInterfaceTableOffset. The
// version and table size are read as little-endian u32.
std::optional<DisplayInterface> DecodeDisplayInterface(std::span<const uint8_t> bytes) {
  if (bytes.size() < kDisplayInterfaceBytes) return std::nullopt;
  DisplayInterface table;
  std::memcpy(&table.context, bytes.data(), kAddressFieldBytes);
  table.version = LoadLe32(bytes.data() + kInterfaceVersionOffset);
  table.tableBytes = LoadLe32(bytes.data() + kInterfaceTableSizeOffset);
  for (size_t i = 0; i < kDisplayInterfaceEntryCount; ++i) {
    std::memcpy(&table.entries[i], bytes.data() + kInterfaceTableOffset + i * kAddressFieldBytes, kAddressFieldBytes);
  }
  return table;
}

// Builds exactly two heads, indexed 0 and 1. `owner` lets the static Callback reach OnEvent.
DisplayDriver::DisplayDriver() {
  for (uint32_t i = 0; i < 2; ++i) {
    heads_.push_back(std::make_unique<Head>());
    heads_.back()->owner = this;
    heads_.back()->index = i;
  }
}

DisplayDriver::~DisplayDriver() { Stop(); }

// Clears `stopping_` before starting the worker, so a Start after Stop gets a worker that waits
// instead of returning at once. Stop joined the old thread, so a new one is made. The result is
// the utility's, whatever happens to the worker.
NTSTATUS DisplayDriver::Start() {
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    stopping_ = false;
  }
  if (!worker_.joinable()) worker_ = std::thread(&DisplayDriver::WorkerMain, this);
  return utility_.Start();
}

// Heads are disconnected first, so no new full-power work arrives. Queued work is then dropped and
// the worker told to return before it is joined.
void DisplayDriver::Stop() {
  for (uint32_t i = 0; i < heads_.size(); ++i) Disconnect(i);
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    stopping_ = true;
    work_.clear();
  }
  workChanged_.notify_all();
  if (worker_.joinable()) worker_.join();
  utility_.Stop();
}

NTSTATUS DisplayDriver::WaitForHeads(size_t count, kernel::Timeout timeout) {
  return utility_.WaitForHeadCount(count, timeout);
}

// Out-of-range indices give null, and every public method then returns its failure value.
DisplayDriver::Head* DisplayDriver::Find(uint32_t head) const {
  return head < heads_.size() ? heads_[head].get() : nullptr;
}

// When several links carry this head number, the last one listed wins. The table is published with
// `calling` set before registering, because Entry refuses every slot while `calling` is false.
NTSTATUS DisplayDriver::Connect(uint32_t index, bool mirror) {
  Head* head = Find(index);
  if (head == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> config(head->config);
  std::string link;
  for (const std::string& candidate : utility_.Heads()) {
    if (HeadNumberOfLink(candidate) == std::optional<uint32_t>(index)) link = candidate;
  }
  if (link.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  Channel channel;
  if (NTSTATUS s = UserUtility::OpenHead(link, "", kernel::KernelMode, &channel); !NT_SUCCESS(s)) return s;
  const std::array<uint8_t, kInterfaceRequestBytes> request = EncodeInterfaceRequest(index, mirror);
  const ControlReply reply = channel.Control(IOCTL_UD_GET_DISPLAY_INTERFACE, request, kDisplayInterfaceBytes);
  if (!NT_SUCCESS(reply.status)) return reply.status;
  const std::optional<DisplayInterface> table = DecodeDisplayInterface(reply.Returned());
  // A short reply, a different version or a zero context ends the attempt before anything is
  // stored in the head.
  if (!table || table->version != kDisplayInterfaceVersion || table->context == 0) return STATUS_UNSUCCESSFUL;
  {
    std::lock_guard<std::mutex> guard(head->state);
    head->channel = std::move(channel);
    head->table = table;
    head->calling = true;
    head->events.clear();
  }
  const auto registerObject = head->Entry<RegisterObjectFn>(slot::kRegisterObject);
  // The head is passed as the object and Callback as the function. A zero result clears `calling`,
  // so no entry of this table is handed out afterwards.
  if (!registerObject || (*registerObject)(head->Context(), head, &DisplayDriver::Callback, 0) == 0) {
    std::lock_guard<std::mutex> guard(head->state);
    head->calling = false;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// The steps run in a fixed order: release the frame buffer, then withdraw the object, then clear
// the connection, and only then free the pixels. By that point the adapter has stopped calling
// through this object. On a head that is not connected, Entry refuses both calls and only the
// reset steps run.
void DisplayDriver::Disconnect(uint32_t index) {
  Head* head = Find(index);
  if (head == nullptr) return;
  std::lock_guard<std::mutex> config(head->config);
  void* context = head->Context();
  if (const auto release = head->Entry<ReleaseFrameBufferFn>(slot::kReleaseFrameBuffer)) (void)(*release)(context);
  // Withdrawing returns once the adapter's calls through this object have ended.
  if (const auto registerObject = head->Entry<RegisterObjectFn>(slot::kRegisterObject)) {
    (void)(*registerObject)(context, head, nullptr, 0);
  }
  // The channel is moved out under `state` and closed after the guard ends, so Close never runs
  // with `state` held.
  Channel channel;
  {
    std::lock_guard<std::mutex> guard(head->state);
    head->calling = false;
    head->table.reset();
    head->mode.reset();
    channel = std::move(head->channel);
  }
  (void)channel.Close();
  std::lock_guard<std::mutex> frame(head->frameLock);
  head->frame.reset();
  head->frameWidth = head->frameHeight = head->framePitch = 0;
}

bool DisplayDriver::Connected(uint32_t index) const {
  Head* head = Find(index);
  if (head == nullptr) return false;
  std::lock_guard<std::mutex> guard(head->state);
  return head->calling;
}

// Fails unless both the set-mode and set-frame-buffer slots are available. Rotations 1 and 3 swap
// the frame's sides. For example, 1920x1080 at 32 bpp with rotation 1 gives width 1080, height
// 1920 and pitch 1080*4=4320, so the buffer is 4320*1920 = 8,294,400 bytes.
bool DisplayDriver::SetMode(uint32_t index, const DisplayMode& mode) {
  Head* head = Find(index);
  if (head == nullptr) return false;
  std::lock_guard<std::mutex> config(head->config);
  const auto setMode = head->Entry<SetModeFn>(slot::kSetMode);
  const auto setFrameBuffer = head->Entry<SetFrameBufferFn>(slot::kSetFrameBuffer);
  if (!setMode || !setFrameBuffer) return false;
  void* context = head->Context();
  const std::array<uint8_t, kModeRequestBytes> request =
      EncodeModeRequest({mode.width, mode.height, mode.bitsPerPixel, mode.refresh});
  const uint32_t rotationPair[2] = {0, mode.rotation};
  // The mode setting stops the head's output first: from here the old buffer is not read.
  const bool set = (*setMode)(context, request.data(), nullptr, rotationPair) != 0;
  const bool turned = mode.rotation == 1 || mode.rotation == 3;
  const uint32_t width = turned ? mode.height : mode.width;
  const uint32_t height = turned ? mode.width : mode.height;
  const uint32_t pitch = width * (mode.bitsPerPixel / 8);
  {
    std::lock_guard<std::mutex> frame(head->frameLock);
    // A failed set always frees the frame, and a successful set with a new shape frees it and
    // allocates a zeroed one.
    const bool sameFrame = head->frame && head->frameWidth == width && head->frameHeight == height &&
                           head->framePitch == pitch;
    // A frame of the same shape keeps its picture (a mode set again after power came back).
    if (!set || !sameFrame) {
      head->frame.reset();
      head->frameWidth = head->frameHeight = head->framePitch = 0;
    }
    if (set && !sameFrame) {
      // Exactly the frame's bytes: a read past them is caught by the address sanitizer.
      head->frame.reset(new uint8_t[size_t(pitch) * height]());
      head->frameWidth = width;
      head->frameHeight = height;
      head->framePitch = pitch;
    }
  }
  {
    // The requested mode, rotation included, is what Reapply repeats after power returns. A failed
    // set leaves no mode to repeat.
    std::lock_guard<std::mutex> guard(head->state);
    if (set) {
      head->mode = mode;
    } else {
      head->mode.reset();
    }
  }
  if (!set) return false;
  // The frame is passed with its pitch, height, width and depth in that order. Because of the
  // swap, height and width are the rotated frame's.
  return (*setFrameBuffer)(context, head->frame.get(), pitch, height, width, mode.bitsPerPixel) != 0;
}

std::optional<DisplayMode> DisplayDriver::Mode(uint32_t index) const {
  Head* head = Find(index);
  if (head == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> guard(head->state);
  return head->mode;
}

// These read under `frameLock` and give 0 when there is no frame. They therefore wait while the
// adapter holds the frame between its lock and unlock callbacks.
uint32_t DisplayDriver::FrameWidth(uint32_t index) const {
  Head* head = Find(index);
  if (head == nullptr) return 0;
  std::lock_guard<std::mutex> frame(head->frameLock);
  return head->frameWidth;
}

uint32_t DisplayDriver::FrameHeight(uint32_t index) const {
  Head* head = Find(index);
  if (head == nullptr) return 0;
  std::lock_guard<std::mutex> frame(head->frameLock);
  return head->frameHeight;
}

uint32_t DisplayDriver::FramePitch(uint32_t index) const {
  Head* head = Find(index);
  if (head == nullptr) return 0;
  std::lock_guard<std::mutex> frame(head->frameLock);
  return head->framePitch;
}

// The painter runs with `frameLock` held, so it must not call anything that takes `frameLock`
// again. Damage is reported only after the lock is dropped, and only when a frame existed.
bool DisplayDriver::Draw(uint32_t index, const Painter& draw, const std::array<int32_t, 4>& damage) {
  Head* head = Find(index);
  if (head == nullptr) return false;
  {
    std::lock_guard<std::mutex> frame(head->frameLock);
    if (!head->frame) return false;
    draw(head->frame.get(), head->framePitch, head->frameWidth, head->frameHeight);
  }
  return Damage(index, damage);
}

// True means the dirty-rect entry was called. The rectangle's four values are passed as a pointer
// to the array.
bool DisplayDriver::Damage(uint32_t index, const std::array<int32_t, 4>& rect) {
  Head* head = Find(index);
  if (head == nullptr) return false;
  const auto addDirtyRect = head->Entry<AddDirtyRectFn>(slot::kAddDirtyRect);
  if (!addDirtyRect) return false;
  (*addDirtyRect)(head->Context(), rect.data());
  return true;
}

// Copies pitch*height bytes, padding included, under `frameLock`. Without a frame the result is
// empty.
std::vector<uint8_t> DisplayDriver::Snapshot(uint32_t index) {
  Head* head = Find(index);
  if (head == nullptr) return {};
  std::lock_guard<std::mutex> frame(head->frameLock);
  if (!head->frame) return {};
  return std::vector<uint8_t>(head->frame.get(), head->frame.get() + size_t(head->framePitch) * head->frameHeight);
}

// Like the pass-throughs below it, this is false when the head is not calling or the slot is
// empty, and otherwise true exactly when the entry returns nonzero.
bool DisplayDriver::SetCursor(uint32_t index, const CursorRequest& request) {
  Head* head = Find(index);
  if (head == nullptr) return false;
  const auto setCursor = head->Entry<SetCursorFn>(slot::kSetCursor);
  return setCursor && (*setCursor)(head->Context(), &request) != 0;
}

bool DisplayDriver::EnableOutput(uint32_t index, bool on) {
  Head* head = Find(index);
  if (head == nullptr) return false;
  const auto enable = head->Entry<EnableOutputFn>(slot::kEnableOutput);
  return enable && (*enable)(head->Context(), on ? 1 : 0) != 0;
}

bool DisplayDriver::GetEdid(uint32_t index, uint8_t (&block)[128]) {
  Head* head = Find(index);
  if (head == nullptr) return false;
  const auto getEdid = head->Entry<GetEdidFn>(slot::kGetEdid);
  return getEdid && (*getEdid)(head->Context(), block) != 0;
}

bool DisplayDriver::QueryOrSet(uint32_t index, uint32_t flags, uint32_t* value, uint8_t* buffer) {
  Head* head = Find(index);
  if (head == nullptr) return false;
  const auto queryOrSet = head->Entry<QueryOrSetFn>(slot::kQueryOrSet);
  return queryOrSet && (*queryOrSet)(head->Context(), flags, value, buffer) != 0;
}

// The kind is the entry's raw return value. An empty result means the entry was not available, not
// a kind of zero.
std::optional<uint32_t> DisplayDriver::ObjectKind(uint32_t index) {
  Head* head = Find(index);
  if (head == nullptr) return std::nullopt;
  const auto getKind = head->Entry<GetObjectKindFn>(slot::kGetObjectKind);
  if (!getKind) return std::nullopt;
  return (*getKind)(head->Context());
}

bool DisplayDriver::ReleaseFrameBuffer(uint32_t index) {
  Head* head = Find(index);
  if (head == nullptr) return false;
  const auto release = head->Entry<ReleaseFrameBufferFn>(slot::kReleaseFrameBuffer);
  return release && (*release)(head->Context()) != 0;
}

std::optional<DisplayInterface> DisplayDriver::Interface(uint32_t index) const {
  Head* head = Find(index);
  if (head == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> guard(head->state);
  return head->table;
}

// Clearing `holdReleased` keeps an earlier release from letting the next held lock through at
// once.
void DisplayDriver::HoldNextLock(uint32_t index) {
  Head* head = Find(index);
  if (head == nullptr) return;
  std::lock_guard<std::mutex> guard(head->holdMutex);
  head->holdArmed = true;
  head->holdReleased = false;
}

bool DisplayDriver::WaitUntilLockHeld(uint32_t index, std::chrono::milliseconds timeout) {
  Head* head = Find(index);
  if (head == nullptr) return false;
  std::unique_lock<std::mutex> guard(head->holdMutex);
  // True once a lock callback is parked in the gate, false if the timeout passes first.
  return head->holdChanged.wait_for(guard, timeout, [&] { return head->holding; });
}

void DisplayDriver::ReleaseHeldLock(uint32_t index) {
  Head* head = Find(index);
  if (head == nullptr) return;
  {
    // Disarming as well cancels an arming that no lock callback has reached yet.
    std::lock_guard<std::mutex> guard(head->holdMutex);
    head->holdArmed = false;
    head->holdReleased = true;
  }
  head->holdChanged.notify_all();
}

uint64_t DisplayDriver::LockCount(uint32_t index) const {
  Head* head = Find(index);
  return head != nullptr ? head->locks.load() : 0;
}

int64_t DisplayDriver::LocksOutstanding(uint32_t index) const {
  Head* head = Find(index);
  return head != nullptr ? head->outstanding.load() : 0;
}

std::vector<ReceivedEvent> DisplayDriver::Events(uint32_t index) const {
  Head* head = Find(index);
  if (head == nullptr) return {};
  std::lock_guard<std::mutex> guard(head->state);
  return head->events;
}

// Events recorded before the wait began also count. The list is cleared only by Connect.
bool DisplayDriver::WaitForEvent(uint32_t index, uint32_t code, std::chrono::milliseconds timeout) {
  Head* head = Find(index);
  if (head == nullptr) return false;
  std::unique_lock<std::mutex> guard(head->state);
  return head->eventArrived.wait_for(guard, timeout, [&] {
    return std::any_of(head->events.begin(), head->events.end(), [&](const ReceivedEvent& e) { return e.code == code; });
  });
}

uint64_t DisplayDriver::Reapplied(uint32_t index) const {
  Head* head = Find(index);
  return head != nullptr ? head->reapplied.load() : 0;
}

// Every code gets 1. The lock callback returns with `frameLock` still held, and the matching
// unlock callback releases it. Since std::mutex requires it, that unlock must come on the same
// thread that locked.
uint8_t DisplayDriver::Callback(void* object, uint32_t code, void* data) {
  Head& head = *static_cast<Head*>(object);
  switch (code) {
    case code::kLockFrameBuffer: {
      head.frameLock.lock();
      head.locks.fetch_add(1);
      head.outstanding.fetch_add(1);
      // A parked lock keeps `frameLock` held, so Draw, Snapshot, the frame getters and SetMode's
      // buffer step wait until ReleaseHeldLock. The wait itself releases `holdMutex`.
      std::unique_lock<std::mutex> guard(head.holdMutex);
      if (head.holdArmed) {
        head.holdArmed = false;
        head.holding = true;
        head.holdChanged.notify_all();
        head.holdChanged.wait(guard, [&] { return head.holdReleased; });
        head.holding = false;
      }
      return 1;
    }
    case code::kUnlockFrameBuffer:
      head.outstanding.fetch_sub(1);
      head.frameLock.unlock();
      return 1;
    default:
      head.owner->OnEvent(head, code, data);
      return 1;
  }
}

// For rotation and object-kind events the value is the first four bytes of `data`, read
// little-endian. Without data the value stays empty. The event is recorded before waiters are
// woken.
void DisplayDriver::OnEvent(Head& head, uint32_t code, void* data) {
  ReceivedEvent event{code, std::nullopt};
  if ((code == code::kRotationChanged || code == code::kObjectKindChanged) && data != nullptr) {
    event.value = LoadLe32(static_cast<const uint8_t*>(data));
  }
  {
    std::lock_guard<std::mutex> guard(head.state);
    head.events.push_back(event);
  }
  head.eventArrived.notify_all();
  if (code == code::kRemoved || code == code::kSurpriseRemoved) {
    // The adapter is going: no more calls, and the object is withdrawn where the adapter still
    // takes requests. Withdrawing from inside this callback does not wait for itself.
    const auto registerObject = head.Entry<RegisterObjectFn>(slot::kRegisterObject);
    void* context = head.Context();
    {
      std::lock_guard<std::mutex> guard(head.state);
      head.calling = false;
    }
    if (registerObject) (void)(*registerObject)(context, &head, nullptr, 0);
  } else if (code == code::kFullPower) {
    // The device lost its picture and its mode while powered down: set it all up again, on the
    // worker, since the adapter's power path is waiting for this callback.
    {
      std::lock_guard<std::mutex> guard(workMutex_);
      work_.push_back(&head);
    }
    workChanged_.notify_all();
  }
}

// Repeats the recorded mode. With none, or if the set fails, nothing else happens. A frame of the
// same shape is kept, so the whole of it is marked damaged: a 1080x1920 frame gives {0, 0, 1080,
// 1920}.
void DisplayDriver::Reapply(Head& head) {
  const std::optional<DisplayMode> mode = Mode(head.index);
  if (!mode || !SetMode(head.index, *mode)) return;
  (void)Damage(head.index, {0, 0, int32_t(FrameWidth(head.index)), int32_t(FrameHeight(head.index))});
  head.reapplied.fetch_add(1);
}

// Work is taken first in, first out, and a head queued twice is set up twice. Once `stopping_` is
// set, any remaining work is abandoned. Reapply runs after `workMutex_` is released, so OnEvent
// can queue more meanwhile.
void DisplayDriver::WorkerMain() {
  for (;;) {
    Head* head = nullptr;
    {
      std::unique_lock<std::mutex> guard(workMutex_);
      workChanged_.wait(guard, [&] { return stopping_ || !work_.empty(); });
      if (stopping_) return;
      head = work_.front();
      work_.pop_front();
    }
    Reapply(*head);
  }
}

}  // namespace display
