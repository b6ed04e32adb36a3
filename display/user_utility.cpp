// The user utility: head discovery by interface notices, channels, control requests and their
// typed answers, and the device event listener.
#include "display/user_utility.h"

#include <algorithm>
#include <utility>

#include "display/control_codes.h"
#include "display/interface_ids.h"
#include "kernel/io.h"

namespace display {

using kernel::MutexGuard;

// ---- Replies and channels ---------------------------------------------------------------------

std::span<const uint8_t> ControlReply::Returned() const {
  // The I/O manager copies nothing back for an error (it does for warnings).
  if (static_cast<uint32_t>(status) >> 30 == 3) return {};
  // Clips the count to the buffer actually kept, so a reply claiming 40 bytes from a 32-byte
  // buffer yields 32 bytes; the output vector's size is the length the request was sent with.
  return std::span<const uint8_t>(output).first(std::min<size_t>(bytesReturned, output.size()));
}

// Close's status is dropped here; on a channel that was never opened or was moved from it only
// reports STATUS_INVALID_HANDLE.
Channel::~Channel() { (void)Close(); }

// The source is left holding no file, so its destructor's Close finds nothing and the file is
// closed exactly once, by this object.
Channel::Channel(Channel&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}

Channel& Channel::operator=(Channel&& other) noexcept {
  // Without this check a self-move would close the file and then take back the null the exchange
  // left in it.
  if (this != &other) {
    (void)Close();
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

// The handle is cleared before the close is attempted, so the channel reads as closed even when
// the close fails, and a second Close answers STATUS_INVALID_HANDLE.
NTSTATUS Channel::Close() {
  if (!file_) return STATUS_INVALID_HANDLE;
  return kernel::io::Close(std::exchange(file_, nullptr));
}

ControlReply Channel::Control(uint32_t code, std::span<const uint8_t> input, uint32_t outputLength) const {
  // The request reads a zero-filled buffer of exactly `outputLength` bytes; zero gives an empty
  // vector, which the other overload sends as no buffer.
  return Control(code, input, std::vector<uint8_t>(outputLength, 0));
}

// The buffer is moved into the reply first, so the adapter writes into `reply.output` and a caller
// still gets its buffer back when no file is open.
ControlReply Channel::Control(uint32_t code, std::span<const uint8_t> input, std::vector<uint8_t> output) const {
  ControlReply reply;
  reply.output = std::move(output);
  if (!file_) {
    reply.status = STATUS_INVALID_HANDLE;
    return reply;
  }
  // Empty spans go down as null pointers with length zero; `bytesReturned` is filled in by the
  // call itself.
  reply.status = kernel::io::DeviceControl(file_, code, input.empty() ? nullptr : input.data(),
                                           static_cast<uint32_t>(input.size()),
                                           reply.output.empty() ? nullptr : reply.output.data(),
                                           static_cast<uint32_t>(reply.output.size()), &reply.bytesReturned);
  return reply;
}

namespace {

// Sends one request whose answer is a record of `outputLength` bytes and decodes what came back.
template <typename T>
Answer<T> Ask(const Channel& channel, uint32_t code, std::span<const uint8_t> input, size_t outputLength,
              std::optional<T> (*decode)(std::span<const uint8_t>)) {
  // The output length is cast to 32 bits here; the callers pass fixed record sizes.
  const ControlReply reply = channel.Control(code, input, static_cast<uint32_t>(outputLength));
  Answer<T> answer;
  answer.status = reply.status;
  answer.bytesReturned = reply.bytesReturned;
  // Decoding runs only for success and informational statuses and only over the returned bytes, so
  // a failed request keeps an empty value, and so does a decoder that rejects what came back.
  if (NT_SUCCESS(reply.status)) answer.value = decode(reply.Returned());
  return answer;
}

// Any non-zero word counts as true, so a returned word of 2 reads as true and 0 as false.
std::optional<bool> DecodeFlag(std::span<const uint8_t> bytes) {
  const std::optional<uint32_t> word = DecodeWord(bytes);
  return word ? std::optional<bool>(*word != 0) : std::nullopt;
}

Answer<uint32_t> AskWord(const Channel& channel, uint32_t code) {
  // Word queries send no input and leave room for exactly one word.
  return Ask(channel, code, {}, kWordBytes, &DecodeWord);
}

}  // namespace

Answer<uint32_t> Channel::QueryInstanceNumber() const { return AskWord(*this, IOCTL_UD_GET_INSTANCE_NUMBER); }

Answer<uint16_t> Channel::QueryInterfaceVersion() const {
  return Ask(*this, IOCTL_UD_GET_VERSION, {}, kInterfaceVersionBytes, &DecodeInterfaceVersion);
}

Answer<SurfaceVersion> Channel::QuerySurfaceVersion() const {
  return Ask(*this, IOCTL_UD_SURFACE_GET_VERSION, {}, kSurfaceVersionBytes, &DecodeSurfaceVersion);
}

Answer<AssociationState> Channel::QueryAssociation() const {
  return Ask(*this, IOCTL_UD_GET_ASSOCIATION, {}, kAssociationStateBytes, &DecodeAssociationState);
}

Answer<uint32_t> Channel::QueryLastError() const { return AskWord(*this, IOCTL_UD_GET_LAST_ERROR); }

Answer<bool> Channel::QueryPresent() const {
  return Ask(*this, IOCTL_UD_QUERY_PRESENT, {}, kWordBytes, &DecodeFlag);
}

Answer<std::string> Channel::QueryMonitorName() const {
  return Ask(*this, IOCTL_UD_GET_MONITOR_NAME, {}, kMonitorNameBytes, &DecodeMonitorName);
}

Answer<EdidBlock> Channel::QueryEdid() const {
  return Ask(*this, IOCTL_UD_GET_EDID_BLOCK, {}, kEdidBlockBytes, &DecodeEdidBlock);
}

Answer<uint64_t> Channel::QueryFrameCount() const {
  // Unlike the other queries, the frame count request carries an encoded input record.
  const auto request = EncodeFrameCountRequest();
  return Ask(*this, IOCTL_UD_GET_FRAME_COUNT, request, kFrameCountBytes, &DecodeFrameCount);
}

Answer<SizeLimits> Channel::QuerySizeLimits() const {
  return Ask(*this, IOCTL_UD_GET_SIZE_LIMITS, {}, kSizeLimitsBytes, &DecodeSizeLimits);
}

Answer<uint32_t> Channel::QueryMirrorMode() const { return AskWord(*this, IOCTL_UD_GET_MIRROR_MODE); }
Answer<uint32_t> Channel::QueryRotation() const { return AskWord(*this, IOCTL_UD_GET_ROTATION); }
Answer<uint32_t> Channel::QueryObjectKind() const { return AskWord(*this, IOCTL_UD_GET_OBJECT_KIND); }

Answer<uint32_t> Channel::QueryModeCount() const { return AskWord(*this, IOCTL_UD_GET_MODE_COUNT); }

Answer<std::vector<ModeRecord>> Channel::QueryModeList() const {
  // Asking again only helps while the list keeps changing, which an EDID parse does once.
  constexpr int kAttempts = 3;
  // When the count fails or cannot be decoded, the answer carries the count's status with no value
  // and no byte count.
  const Answer<uint32_t> count = QueryModeCount();
  Answer<std::vector<ModeRecord>> answer;
  answer.status = count.status;
  if (!count.value) return answer;
  uint32_t room = *count.value;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The request needs room for one record even when it asks for none.
    const uint64_t bytes = std::max<uint64_t>(uint64_t{room} * kModeRecordBytes, kModeRecordBytes);
    // Breaking here returns whatever the previous step left: the count's status or the last
    // reply's status, with no value.
    if (bytes > UINT32_MAX) break;
    const ControlReply reply = Control(IOCTL_UD_GET_MODE_LIST, EncodeWord(room), static_cast<uint32_t>(bytes));
    answer.status = reply.status;
    answer.bytesReturned = reply.bytesReturned;
    if (!NT_SUCCESS(reply.status)) return answer;
    const std::span<const uint8_t> returned = reply.Returned();
    // A short answer of one word is the adapter's count, larger than the room given.
    if (returned.size() == kWordBytes) {
      const std::optional<uint32_t> larger = DecodeWord(returned);
      // A returned count no larger than the room offered ends the query with a success status and
      // no value. A larger one, for example 7 after room 5, becomes the room for the next attempt.
      if (!larger || *larger <= room) return answer;
      room = *larger;
      continue;
    }
    answer.value = DecodeModeList(returned);
    return answer;
  }
  // Reached when every attempt received a larger count; the last reply's status and byte count are
  // kept, with no value.
  return answer;
}

NTSTATUS Channel::SetFrameCounting(bool on) const {
  const auto request = EncodeFrameCounting(on);
  // An output length of zero sends no output buffer at all.
  return Control(IOCTL_UD_SET_FRAME_COUNTING, request, 0).status;
}

Answer<uint32_t> Channel::Associate(int32_t displayId, bool wait) const {
  const auto request = EncodeAssociateRequest(displayId, wait);
  return Ask(*this, IOCTL_UD_ASSOCIATE_DISPLAY, request, kAssociateBufferBytes, &DecodeAssociateResult);
}

// The thirteen queries run one after another on the same channel; a failed query only leaves its
// own answer without a value, and the rest still run. The mode list is not part of the summary.
HeadSummary Summarize(const Channel& channel) {
  HeadSummary summary;
  summary.instanceNumber = channel.QueryInstanceNumber();
  summary.interfaceVersion = channel.QueryInterfaceVersion();
  summary.surfaceVersion = channel.QuerySurfaceVersion();
  summary.association = channel.QueryAssociation();
  summary.lastError = channel.QueryLastError();
  summary.present = channel.QueryPresent();
  summary.monitorName = channel.QueryMonitorName();
  summary.edid = channel.QueryEdid();
  summary.frameCount = channel.QueryFrameCount();
  summary.sizeLimits = channel.QuerySizeLimits();
  summary.mirrorMode = channel.QueryMirrorMode();
  summary.rotation = channel.QueryRotation();
  summary.objectKind = channel.QueryObjectKind();
  return summary;
}

std::optional<uint32_t> HeadNumberOfLink(std::string_view link) {
  const size_t slash = link.rfind('\\');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view last = link.substr(slash + 1);
  const std::string_view prefix = kHeadReferencePrefix;
  // The last path element must be the prefix followed by exactly two characters, so a one-digit or
  // three-digit ending is refused; a link with no backslash was already refused.
  if (last.size() != prefix.size() + 2 || !last.starts_with(prefix)) return std::nullopt;
  const char tens = last[prefix.size()];
  const char ones = last[prefix.size() + 1];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return std::nullopt;
  // Two decimal digits give 0 to 99; for example "07" after the prefix gives 0 × 10 + 7 = 7.
  return static_cast<uint32_t>((tens - '0') * 10 + (ones - '0'));
}

// ---- The utility ------------------------------------------------------------------------------

UserUtility::UserUtility() = default;

// Stop returns at once when the utility is not started, so destroying an idle utility does
// nothing.
UserUtility::~UserUtility() { Stop(); }

NTSTATUS UserUtility::Start() {
  MutexGuard guard(lock_);
  if (started_) return STATUS_INVALID_DEVICE_STATE;
  // Notices may arrive before the registration returns; they wait for the lock and find the
  // utility started.
  started_ = true;
  // The head list is not cleared here; Stop empties it, so a restart begins with an empty list.
  eventsSeen_ = 0;
  kernel::NotificationEntry* entry = nullptr;
  const NTSTATUS status = kernel::RegisterInterfaceNotification(kHeadInterfaceClass, true, &OnHeadChange, this, &entry);
  if (!NT_SUCCESS(status)) {
    // Clearing the flag under the same lock means a notice delivered during the failed
    // registration finds the utility stopped, and a later Start may try again.
    started_ = false;
    return status;
  }
  headEntry_ = entry;
  return status;
}

void UserUtility::Stop() {
  kernel::NotificationEntry* headEntry = nullptr;
  std::vector<std::unique_ptr<EventListener>> listeners;
  {
    MutexGuard guard(lock_);
    if (!started_) return;
    started_ = false;
    changed_.Set();  // releases the waits in progress: they find the utility stopped
    headEntry = std::exchange(headEntry_, nullptr);
    // Listener records leave the list under the lock but are freed only when `listeners` goes out
    // of scope, after their registrations are withdrawn below, so a callback never sees a freed
    // record.
    listeners.swap(listeners_);
  }
  // Outside the lock: unregistering waits for a notice in progress, which takes the lock.
  if (headEntry) (void)kernel::UnregisterPlugPlayNotification(headEntry);
  for (const auto& listener : listeners) (void)kernel::UnregisterPlugPlayNotification(listener->entry);
  MutexGuard guard(lock_);
  // Cleared last; any notice arriving in between found `started_` false and added nothing.
  // `changed_` stays set until the next wait resets it.
  heads_.clear();
}

std::vector<std::string> UserUtility::Heads() const {
  MutexGuard guard(lock_);
  // Returns a copy, so callers can iterate it without holding the lock.
  return heads_;
}

void UserUtility::OnHeadChange(const kernel::DeviceInterfaceChange& change, void* context) {
  auto* self = static_cast<UserUtility*>(context);
  MutexGuard guard(self->lock_);
  if (!self->started_) return;
  // An arrival of a link already listed is ignored, as is the removal of an unknown link. Every
  // event other than arrival is handled as a removal.
  auto found = std::find(self->heads_.begin(), self->heads_.end(), change.symbolicLinkName);
  if (change.event == kernel::InterfaceChange::Arrival) {
    if (found == self->heads_.end()) self->heads_.emplace_back(change.symbolicLinkName);
  } else if (found != self->heads_.end()) {
    self->heads_.erase(found);
  }
  // Set even when the list did not change; waiters simply check their condition again.
  self->changed_.Set();
}

NTSTATUS UserUtility::OpenHead(std::string_view link, std::string_view suffix, kernel::ProcessorMode mode,
                               Channel* channel) {
  (void)channel->Close();
  std::string path(link);
  path += suffix;
  kernel::FileObject* file = nullptr;
  const NTSTATUS status = kernel::io::OpenChannel(path, mode, &file);
  if (NT_SUCCESS(status)) *channel = Channel(file);
  return status;
}

NTSTATUS UserUtility::OpenDevice(kernel::DeviceObject* device, kernel::ProcessorMode mode, Channel* channel,
                                 std::string_view fileName) {
  (void)channel->Close();
  kernel::FileObject* file = nullptr;
  const NTSTATUS status = kernel::io::OpenDevice(device, fileName, mode, &file);
  if (NT_SUCCESS(status)) *channel = Channel(file);
  return status;
}

NTSTATUS UserUtility::ListenForDeviceEvents(const Channel& channel) {
  if (!channel.IsOpen()) return STATUS_INVALID_HANDLE;
  // Listeners are keyed by the bottom of the device stack, so channels opened on different objects
  // of one stack share a listener. This is resolved before the lock is taken.
  kernel::DeviceObject* device = kernel::GetLowestDevice(channel.File()->deviceObject);
  MutexGuard guard(lock_);
  if (!started_) return STATUS_INVALID_DEVICE_STATE;
  for (const auto& listener : listeners_)
    if (listener->device == device) return STATUS_SUCCESS;
  auto listener = std::make_unique<EventListener>();
  listener->owner = this;
  listener->device = device;
  // Records for this device wait for the lock, then find the listener in the list.
  const NTSTATUS status =
      kernel::RegisterTargetDeviceNotification(device, &OnDeviceChange, listener.get(), &listener->entry);
  // On failure the unique_ptr frees the record, and the list is unchanged.
  if (NT_SUCCESS(status)) listeners_.push_back(std::move(listener));
  return status;
}

void UserUtility::OnDeviceChange(const kernel::TargetDeviceChange& change, void* context) {
  auto* listener = static_cast<EventListener*>(context);
  const std::optional<uint32_t> code = AdapterEventCode(change.record);
  // Records are filtered before the lock is taken, so foreign records never contend for it.
  if (!code) return;  // another component's record
  UserUtility* self = listener->owner;
  MutexGuard guard(self->lock_);
  if (!self->started_) return;
  listener->lastCode = code;
  // The count covers every listener; `lastCode` is per device and is overwritten by each record.
  ++self->eventsSeen_;
  self->changed_.Set();
}

std::optional<uint32_t> UserUtility::LastDeviceEvent(const Channel& channel) const {
  if (!channel.IsOpen()) return std::nullopt;
  kernel::DeviceObject* device = kernel::GetLowestDevice(channel.File()->deviceObject);
  MutexGuard guard(lock_);
  for (const auto& listener : listeners_)
    if (listener->device == device) return listener->lastCode;
  // Nullopt both when the device has no listener and when its listener has seen no record yet.
  return std::nullopt;
}

uint64_t UserUtility::DeviceEventsSeen() const {
  MutexGuard guard(lock_);
  return eventsSeen_;
}

// Called by WaitUntil with `lock_` held; the size_t count arrives widened to uint64_t.
bool UserUtility::HeadCountIs(uint64_t count) const { return heads_.size() == count; }

bool UserUtility::EventsSeenReach(uint64_t total) const { return eventsSeen_ >= total; }

NTSTATUS UserUtility::WaitForHeadCount(size_t count, kernel::Timeout timeout) {
  return WaitUntil(&UserUtility::HeadCountIs, count, timeout);
}

NTSTATUS UserUtility::WaitForDeviceEvents(uint64_t total, kernel::Timeout timeout) {
  return WaitUntil(&UserUtility::EventsSeenReach, total, timeout);
}

NTSTATUS UserUtility::WaitUntil(Condition condition, uint64_t argument, kernel::Timeout timeout) {
  const uint64_t start = kernel::QueryInterruptTime();
  // Each pass checks the condition under the lock, resets the event and waits outside the lock.
  // Because a change sets the event only after the reset, no wake-up is lost between the check and
  // the wait.
  for (;;) {
    {
      MutexGuard guard(lock_);
      if (!started_) return STATUS_CANCELLED;
      if ((this->*condition)(argument)) return STATUS_SUCCESS;
      // Reset under the lock: a change made after this point sets it again.
      changed_.Reset();
    }
    kernel::Timeout remaining = kernel::kInfinite;
    // An empty timeout waits forever. Otherwise the remaining time is counted from the first call:
    // with a timeout of 100 ticks and 30 elapsed, the wait is 70 ticks.
    if (timeout) {
      const int64_t elapsed = static_cast<int64_t>(kernel::QueryInterruptTime() - start);
      // A zero timeout therefore checks the condition once and returns STATUS_TIMEOUT without
      // waiting.
      if (elapsed >= timeout->ticks) return STATUS_TIMEOUT;
      remaining = kernel::Duration{timeout->ticks - elapsed};
    }
    // Any result other than a timeout loops back to check again, including a wake from Stop, which
    // then yields STATUS_CANCELLED.
    if (kernel::WaitForSingleObject(changed_, remaining) == STATUS_TIMEOUT) {
      MutexGuard guard(lock_);
      // The condition is checked once more on timeout, so a change that landed just as the wait
      // ended still counts as success.
      return started_ && (this->*condition)(argument) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
  }
}

}  // namespace display
