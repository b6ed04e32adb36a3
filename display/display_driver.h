// The stand-in display driver: the kernel-mode display component a real system would load for
// each head. It finds heads through their interface notices, takes a head's display interface
// over a kernel-mode channel, registers its display object, sets modes, owns a frame buffer of
// exactly the frame's size, draws into it under its own lock and reports what changed, passes
// the cursor on, and answers the adapter's callbacks as a display stack does.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "display/display_interface.h"
#include "display/user_utility.h"

namespace display {

// One event a display object received from the adapter.
struct ReceivedEvent {
  uint32_t code = 0;
  std::optional<uint32_t> value;  // the u32 behind the data pointer of codes 21 and 22
};

// A mode as the display side asks for it.
struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerPixel = 32;
  uint32_t refresh = 60;
  uint32_t rotation = 0;  // quarter turns
};

class DisplayDriver {
 public:
  DisplayDriver();
  ~DisplayDriver();  // disconnects every head and stops
  DisplayDriver(const DisplayDriver&) = delete;
  DisplayDriver& operator=(const DisplayDriver&) = delete;

  // Starts listening for heads and the worker that reacts to the adapter's events. Passive level.
  NTSTATUS Start();
  void Stop();
  // Waits until `count` heads are known.
  NTSTATUS WaitForHeads(size_t count, kernel::Timeout timeout);

  // Takes head `head`'s display interface of the given kind and registers this driver's object
  // for it. STATUS_OBJECT_NAME_NOT_FOUND for a head not (yet) announced; the status of the
  // request or STATUS_UNSUCCESSFUL when the adapter refuses the registration.
  NTSTATUS Connect(uint32_t head, bool mirror = false);
  // Releases the frame buffer, withdraws the object and closes the channel.
  void Disconnect(uint32_t head);
  bool Connected(uint32_t head) const;

  // Sets the mode and registers a frame buffer of exactly its size: the one in hand when the
  // frame keeps its shape, else a new zeroed one. False when the adapter refuses the mode (the
  // buffer is then gone) or the buffer.
  bool SetMode(uint32_t head, const DisplayMode& mode);
  std::optional<DisplayMode> Mode(uint32_t head) const;
  // The frame the display side draws: the mode's size, turned by a quarter turn when rotated.
  uint32_t FrameWidth(uint32_t head) const;
  uint32_t FrameHeight(uint32_t head) const;
  uint32_t FramePitch(uint32_t head) const;

  // Runs `draw` on the frame buffer under this driver's frame lock (the adapter reads only between
  // the lock and unlock callbacks), then reports `damage` as a changed rectangle.
  using Painter = std::function<void(uint8_t* pixels, uint32_t pitch, uint32_t width, uint32_t height)>;
  bool Draw(uint32_t head, const Painter& draw, const std::array<int32_t, 4>& damage);
  // Reports a changed rectangle (left, top, right, bottom) without drawing.
  bool Damage(uint32_t head, const std::array<int32_t, 4>& rect);
  // A copy of the frame buffer's bytes, taken under the frame lock.
  std::vector<uint8_t> Snapshot(uint32_t head);

  // Passes a cursor request on (flags, shape, position) through SetCursor.
  bool SetCursor(uint32_t head, const CursorRequest& request);
  // The entry points that remain: output on or off, the EDID, QueryOrSet and the object kind.
  bool EnableOutput(uint32_t head, bool on);
  bool GetEdid(uint32_t head, uint8_t (&block)[128]);
  bool QueryOrSet(uint32_t head, uint32_t flags, uint32_t* value, uint8_t* buffer);
  std::optional<uint32_t> ObjectKind(uint32_t head);
  bool ReleaseFrameBuffer(uint32_t head);
  // The raw table, for a caller that exercises an entry of its own choosing.
  std::optional<DisplayInterface> Interface(uint32_t head) const;

  // Holding the frame lock: the next lock callback on `head` takes the lock and then waits until
  // ReleaseHeldLock, so that a test can make a race with the adapter's reader repeatable.
  void HoldNextLock(uint32_t head);
  // Waits (up to `timeout`) until the held lock callback is waiting; false on time-out.
  bool WaitUntilLockHeld(uint32_t head, std::chrono::milliseconds timeout);
  void ReleaseHeldLock(uint32_t head);
  uint64_t LockCount(uint32_t head) const;
  // Locks taken and not yet given back: 0 whenever the adapter pairs its calls.
  int64_t LocksOutstanding(uint32_t head) const;

  // Every event the head's object received, in order; and waiting for one.
  std::vector<ReceivedEvent> Events(uint32_t head) const;
  bool WaitForEvent(uint32_t head, uint32_t code, std::chrono::milliseconds timeout);
  // Re-setups done after a return to full power (code 11).
  uint64_t Reapplied(uint32_t head) const;

 private:
  struct Head;
  static uint8_t Callback(void* object, uint32_t code, void* data);
  void OnEvent(Head& head, uint32_t code, void* data);
  void Reapply(Head& head);
  void WorkerMain();
  Head* Find(uint32_t head) const;

  UserUtility utility_;
  std::vector<std::unique_ptr<Head>> heads_;  // fixed at construction: heads 0 and 1
  std::mutex workMutex_;  // guards work_ and stopping_
  std::condition_variable workChanged_;
  std::deque<Head*> work_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace display
