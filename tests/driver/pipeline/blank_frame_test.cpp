// Blank frames: the job the send thread receives for each transfer mode, the payload it points
// at, where in the transfer buffer it lands, and the stop request honoured by every wait. The
// tests stand in for the send thread.
#include "driver/pipeline/blank_frame.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/clock.h"
#include "tests/driver/adapter_fixture.h"

namespace driver {
namespace {

// Takes every published job as the send thread would: copies it under jobLock and reports the
// hand-over done. With `stopAtJob` set it signals stopEvent instead of finishing that job.
class SendThreadStandIn {
 public:
  // The thread starts in the constructor, so it is already taking jobs before the test calls
  // SendBlankFrame. With stopAtJob 0 it never signals stop.
  explicit SendThreadStandIn(HeadContext& head, int stopAtJob = 0) : head_(head), stopAtJob_(stopAtJob) {
    thread_ = std::thread([this] { Run(); });
  }
  // Run sees quit_ within one bounded wait, and join then returns.
  ~SendThreadStandIn() {
    quit_ = true;
    thread_.join();
  }
  // Returns a copy taken under the mutex, so the test can poll while the thread appends.
  std::vector<TransferJob> jobs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return jobs_;
  }

 private:
  void Run() {
    while (!quit_) {
      // The bounded wait lets the loop recheck quit_; any status other than success, such as a
      // time-out, just loops.
      if (kernel::WaitForSingleObject(head_.jobReadyEvent, kernel::Duration::Milliseconds(5)) != STATUS_SUCCESS) continue;
      // The event is reset before the job is copied, so a publish after this point sets it afresh
      // and is not missed.
      head_.jobReadyEvent.Reset();
      TransferJob job;
      {
        // The job is copied under jobLock, the same lock the sender holds while it writes
        // head_.job.
        kernel::SpinLockGuard guard(head_.jobLock);
        job = head_.job;
      }
      size_t count;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        jobs_.push_back(job);
        count = jobs_.size();
      }
      // count includes the job just taken; with stopAtJob 2 the second job gets stopEvent instead
      // of jobDoneEvent, so a sender waiting for that hand-over to finish sees the stop.
      if (stopAtJob_ != 0 && count == static_cast<size_t>(stopAtJob_)) {
        head_.stopEvent.Set();
      } else {
        head_.jobDoneEvent.Set();
      }
    }
  }

  HeadContext& head_;
  const int stopAtJob_;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::vector<TransferJob> jobs_;
  std::thread thread_;
};

struct DecodedImage {
  int width = 0, height = 0, components = 0;
  std::vector<uint8_t> pixels;
};

// Decodes a JPEG from memory with libjpeg into interleaved samples. Its standard error manager
// exits the process on a corrupt stream, so bad data ends the run rather than failing one
// assertion.
DecodedImage DecodeJpeg(const uint8_t* data, size_t size) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  DecodedImage image{static_cast<int>(info.output_width), static_cast<int>(info.output_height),
                     info.output_components, {}};
  // Sized width × height × components; each scanline is decoded straight into its row, at
  // output_scanline × width × components.
  image.pixels.resize(size_t(image.width) * image.height * image.components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.pixels.data() + size_t(info.output_scanline) * image.width * image.components;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}

bool AllBytesAre(const uint8_t* data, size_t size, uint8_t value) {
  return std::all_of(data, data + size, [value](uint8_t b) { return b == value; });
}

class BlankFrameTest : public test::AdapterTest {
 protected:
  BlankFrameTest() { kernel::clock::SetRate(20.0); }  // the 100 ms showing time costs 5 ms

  // Sets the adapter-wide transfer mode, sizes the head's buffers for width × height, then marks
  // the whole transfer buffer as stale.
  void Prepare(HeadContext& head, uint32_t width, uint32_t height, int8_t transferMode) {
    adapter.transferMode = transferMode;
    test::TestAdapter::SetModeWithBuffers(head, width, height);
    // Stale bytes everywhere, so that any byte the frame fails to write shows.
    std::fill_n(head.transferBuffer, head.transferSize, 0xA5);
  }
  // Sets where the next frame is written and where the output in flight starts, under jobLock as
  // the driver does.
  static void PlaceNext(HeadContext& head, uint32_t writeOffset, uint32_t lastJobOffset) {
    kernel::SpinLockGuard guard(head.jobLock);
    head.writeOffset = writeOffset;
    head.lastJobOffset = lastJobOffset;
  }
  static uint32_t WriteOffset(HeadContext& head) {
    kernel::SpinLockGuard guard(head.jobLock);
    return head.writeOffset;
  }
  static uint32_t LastJobOffset(HeadContext& head) {
    kernel::SpinLockGuard guard(head.jobLock);
    return head.lastJobOffset;
  }
  static TransferJob Job(HeadContext& head) {
    kernel::SpinLockGuard guard(head.jobLock);
    return head.job;
  }
};

// The payload of each mode: decoded or inspected byte by byte.
void ExpectBlackPayload(const TransferJob& job, const uint8_t* output, uint32_t width, uint32_t height) {
  // The job's first 80 bytes are a header; jobLength counts them, so the payload is jobLength − 80
  // bytes.
  const uint8_t* payload = output + 80;
  const uint32_t payloadBytes = job.jobLength - 80;
  switch (job.jobFormat) {
    case kFormatJpeg: {
      // A JPEG job is padded to a whole number of 1024-byte blocks.
      EXPECT_EQ(job.jobLength % 1024, 0u);
      // The stream ends with EOI; at least 1024 zero bytes follow it up to the length.
      const uint8_t* end = payload + payloadBytes;
      const uint8_t* eoi = nullptr;
      // Keeps the last FF D9 found before the end, which marks the end of the stream followed only
      // by the zero padding.
      for (const uint8_t* p = payload; p + 1 < end; ++p) {
        if (p[0] == 0xFF && p[1] == 0xD9) eoi = p;
      }
      ASSERT_NE(eoi, nullptr);
      const size_t jpegLength = eoi + 2 - payload;
      // The padding is at least 1024 and under 2048 bytes; for example, an 80-byte header and a
      // 5000-byte stream are padded by 1064 bytes to 6144.
      EXPECT_GE(payloadBytes - jpegLength, 1024u);
      EXPECT_LT(payloadBytes - jpegLength, 1024u + 1024u);
      EXPECT_TRUE(AllBytesAre(eoi + 2, end - (eoi + 2), 0)) << "padding must be zeros, not stale bytes";
      const DecodedImage image = DecodeJpeg(payload, jpegLength);
      EXPECT_EQ(image.width, static_cast<int>(width));
      EXPECT_EQ(image.height, static_cast<int>(height));
      EXPECT_EQ(image.components, 3);
      // Values up to 2 are accepted to allow for rounding in the JPEG encoder and decoder.
      EXPECT_TRUE(std::all_of(image.pixels.begin(), image.pixels.end(), [](uint8_t v) { return v <= 2; }))
          << "the decoded frame is black";
      break;
    }
    case kFormatSemiPlanar420: {
      // The pitch rounds the width up to a multiple of 16: 1366 gives 1376, so the payload is
      // 1376·768 luma bytes plus 1376·384 bytes of interleaved chroma.
      const uint32_t pitch = (width + 15) / 16 * 16;
      ASSERT_EQ(payloadBytes, pitch * height + pitch * (height / 2));
      EXPECT_TRUE(AllBytesAre(payload, size_t(pitch) * height, 0)) << "luma, padding columns included";
      // The second plane has half the rows, each byte 128, the neutral chroma value.
      EXPECT_TRUE(AllBytesAre(payload + size_t(pitch) * height, size_t(pitch) * (height / 2), 128)) << "chroma";
      break;
    }
    case kFormatRaw24:
      // Raw rows carry no padding: 640×480 gives 921600 payload bytes.
      ASSERT_EQ(payloadBytes, width * height * 3) << "rows follow each other directly";
      EXPECT_TRUE(AllBytesAre(payload, payloadBytes, 0));
      break;
    default:
      ADD_FAILURE() << "format " << job.jobFormat;
  }
}

TEST_F(BlankFrameTest, EachTransferModePublishesAWholeBlackFrame) {
  struct Case {
    const char* name;
    int headIndex;
    uint32_t width, height;
    int8_t transferMode;
    uint32_t format;
    uint32_t kind;
  };
  // The expected kind follows the head (3 on head 0, 4 on head 1), and the format follows the
  // transfer mode.
  const Case cases[] = {
      {"JPEG on head 0", 0, 1920, 1080, 0, kFormatJpeg, 3},
      {"JPEG on head 1", 1, 1280, 720, 0, kFormatJpeg, 4},
      {"4:2:0 as two planes", 0, 1920, 1080, 1, kFormatSemiPlanar420, 3},
      {"4:2:0, width not a multiple of 16", 1, 1366, 768, 1, kFormatSemiPlanar420, 4},
      {"raw 24-bit", 0, 1920, 1080, 2, kFormatRaw24, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadContext& head = adapter.heads[c.headIndex];
    Prepare(head, c.width, c.height, c.transferMode);
    std::vector<TransferJob> jobs;
    {
      SendThreadStandIn sendThread(head);
      EXPECT_EQ(SendBlankFrame(head, 1), STATUS_SUCCESS);
      while (sendThread.jobs().empty()) std::this_thread::yield();
      jobs = sendThread.jobs();
    }
    ASSERT_EQ(jobs.size(), 1u);
    const TransferJob& job = jobs[0];
    EXPECT_EQ(job.jobKind, c.kind);
    EXPECT_EQ(job.jobFormat, c.format);
    EXPECT_EQ(job.jobRect, (DirtyRect{0, 0, static_cast<int32_t>(c.width), static_cast<int32_t>(c.height)}));
    EXPECT_EQ(job.jobOffset, 0u);
    EXPECT_EQ(job.jobPlacement, RawGeometry{});
    // With fresh buffers the frame starts at 0; lastJobOffset then records that start, and
    // writeOffset sits just past the frame.
    EXPECT_EQ(LastJobOffset(head), 0u);
    EXPECT_EQ(WriteOffset(head), job.jobLength);
    if (c.format == kFormatRaw24) {
      EXPECT_EQ(job.jobLength, c.width * c.height * 3 + 80);
    }
    ExpectBlackPayload(job, head.transferBuffer + job.jobOffset, c.width, c.height);
  }
}

TEST_F(BlankFrameTest, RepeatThreeHandsTheSameJobOverThreeTimes) {
  Prepare(head0, 640, 480, 2);
  // Writing starts at 4096 with the output in flight at 0, so the frame fits between 4096 and the
  // end of the buffer.
  PlaceNext(head0, 4096, 0);
  std::vector<TransferJob> jobs;
  {
    SendThreadStandIn sendThread(head0);
    EXPECT_EQ(SendBlankFrame(head0, 3), STATUS_SUCCESS);
    // SendBlankFrame returned after its third hand-over; the stand-in may still be taking it.
    while (sendThread.jobs().size() < 3) std::this_thread::yield();
    jobs = sendThread.jobs();
  }
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].jobOffset, 4096u);
  EXPECT_EQ(jobs[1], jobs[0]);
  EXPECT_EQ(jobs[2], jobs[0]);
  // 4096 + 921600 + 80 = 925776: the offset advances once, not three times.
  EXPECT_EQ(WriteOffset(head0), 4096u + 640 * 480 * 3 + 80) << "published once, sent three times";
  EXPECT_EQ(LastJobOffset(head0), 4096u);
}

TEST_F(BlankFrameTest, WrapsToTheStartWhenTheEndHasNoRoom) {
  struct Case {
    int8_t transferMode;
  };
  for (const Case c : {Case{0}, Case{1}, Case{2}}) {
    SCOPED_TRACE(static_cast<int>(c.transferMode));
    Prepare(head0, 640, 480, c.transferMode);
    // The output in flight occupies the last part of the buffer; everything before it is free.
    const uint32_t inFlight = head0.transferSize - 100000;
    PlaceNext(head0, head0.transferSize - 1000, inFlight);
    SendThreadStandIn sendThread(head0);
    EXPECT_EQ(SendBlankFrame(head0, 1), STATUS_SUCCESS);
    while (sendThread.jobs().empty()) std::this_thread::yield();
    const TransferJob job = sendThread.jobs()[0];
    EXPECT_EQ(job.jobOffset, 0u);
    EXPECT_EQ(LastJobOffset(head0), 0u);
    EXPECT_EQ(WriteOffset(head0), job.jobLength);
    EXPECT_LE(job.jobLength, inFlight) << "the new frame stops short of the output in flight";
    ExpectBlackPayload(job, head0.transferBuffer, 640, 480);
  }
}

TEST_F(BlankFrameTest, TooLittleRoomPublishesNothingAndWritesNothingPastTheRoom) {
  // After the wrap the room is the space in front of the output in flight (lastJobOffset).
  const uint32_t raw = 640 * 480 * 3 + 80;
  const uint32_t semiPlanar = 80 + 640 * 480 + 640 * 240;
  struct Case {
    const char* name;
    int8_t transferMode;
    uint32_t room;
    NTSTATUS status;
    bool published;
  };
  const Case cases[] = {
      {"raw fits exactly", 2, raw, STATUS_SUCCESS, true},
      {"raw one byte short", 2, raw - 1, STATUS_SUCCESS, false},
      {"raw without header room", 2, raw - 80, STATUS_SUCCESS, false},
      {"4:2:0 fits exactly", 1, semiPlanar, STATUS_SUCCESS, true},
      {"4:2:0 one byte short", 1, semiPlanar - 1, STATUS_SUCCESS, false},
      {"JPEG without room", 0, 1000, STATUS_UNSUCCESSFUL, false},
      {"JPEG with no room at all", 0, 0, STATUS_UNSUCCESSFUL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(head0, 640, 480, c.transferMode);
    // A write offset at the very end forces the wrap, so the room is exactly lastJobOffset.
    PlaceNext(head0, head0.transferSize, c.room);
    SendThreadStandIn sendThread(head0);
    // A raw or 4:2:0 frame that does not fit still returns success with nothing published, while
    // JPEG without room returns STATUS_UNSUCCESSFUL.
    EXPECT_EQ(SendBlankFrame(head0, 1), c.status);
    if (c.published) {
      while (sendThread.jobs().empty()) std::this_thread::yield();
      // Each fitting case is an exact fit, so jobLength equals the room.
      EXPECT_EQ(sendThread.jobs()[0].jobLength, c.room);
    } else {
      // jobDoneEvent is still set, which shows the sender never took the slot.
      EXPECT_TRUE(head0.jobDoneEvent.ReadState()) << "the slot was not claimed";
      EXPECT_FALSE(head0.jobReadyEvent.ReadState());
      EXPECT_EQ(WriteOffset(head0), head0.transferSize) << "nothing moved";
      EXPECT_EQ(LastJobOffset(head0), c.room);
    }
    // The output in flight behind the room is untouched.
    EXPECT_TRUE(AllBytesAre(head0.transferBuffer + c.room, 4096, 0xA5));
  }
}

TEST_F(BlankFrameTest, ModesWithoutABlankFramePublishNothing) {
  // -1 and 3 are transfer modes without a blank frame: success is returned, nothing is published
  // and the buffer keeps its stale bytes.
  for (int8_t mode : {int8_t{-1}, int8_t{3}}) {
    Prepare(head0, 640, 480, mode);
    EXPECT_EQ(SendBlankFrame(head0, 1), STATUS_SUCCESS);
    EXPECT_FALSE(head0.jobReadyEvent.ReadState());
    EXPECT_TRUE(AllBytesAre(head0.transferBuffer, 640 * 480 * 3 + 80, 0xA5));
  }
}

TEST_F(BlankFrameTest, FailuresPublishNothing) {
  struct Case {
    const char* name;
    uint32_t width, height;
    uint8_t sampling;
  };
  const Case cases[] = {
      {"JPEG narrower than 8 pixels", 4, 64, 3},
      {"JPEG lower than 8 rows", 64, 4, 3},
      {"unknown subsampling code", 64, 64, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sampling code is adapter-wide and is set before Prepare, so it applies to the JPEG
    // encode.
    adapter.sampling = c.sampling;
    Prepare(head0, c.width, c.height, 0);
    EXPECT_EQ(SendBlankFrame(head0, 1), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(head0.jobReadyEvent.ReadState());
    EXPECT_TRUE(head0.jobDoneEvent.ReadState());
    // writeOffset stays at 0, so no space was claimed.
    EXPECT_EQ(WriteOffset(head0), 0u);
  }
}

TEST_F(BlankFrameTest, ModeLargerThanTheBuffersIsRefused) {
  adapter.transferMode = 2;
  // The head has no buffers before Prepare, so even raw mode is refused.
  EXPECT_EQ(SendBlankFrame(head0, 1), STATUS_UNSUCCESSFUL) << "no buffers at all";
  Prepare(head0, 640, 480, 1);
  // The mode grows to 1920×1080 after the buffers were sized for 640×480, so the frame no longer
  // fits them.
  head0.modeWidth = 1920;  // a mode set after the buffers were sized
  head0.modeHeight = 1080;
  EXPECT_EQ(SendBlankFrame(head0, 1), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(head0.jobReadyEvent.ReadState());
}

TEST_F(BlankFrameTest, StopWhileWaitingForTheSlotPublishesNothing) {
  Prepare(head0, 640, 480, 2);
  const TransferJob before = Job(head0);
  // With jobDoneEvent reset, SendBlankFrame must wait for the slot.
  head0.jobDoneEvent.Reset();  // the send thread is still busy with an earlier output
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::thread updateThread([&] { result = SendBlankFrame(head0, 3); });
  // A real 30 ms sleep gives the sender time to finish if it were not waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), STATUS_PENDING) << "the sender waits for the slot";
  // The stop releases the wait; SendBlankFrame returns success without publishing, and none of the
  // three repeats is made.
  head0.stopEvent.Set();
  updateThread.join();
  EXPECT_EQ(result.load(), STATUS_SUCCESS);
  EXPECT_FALSE(head0.jobReadyEvent.ReadState());
  EXPECT_FALSE(head0.jobDoneEvent.ReadState()) << "the slot was never claimed";
  // The job in the slot is unchanged.
  EXPECT_EQ(Job(head0), before);
  EXPECT_EQ(WriteOffset(head0), 0u);
}

TEST_F(BlankFrameTest, StopBetweenRepeatsEndsTheRepeats) {
  Prepare(head0, 640, 480, 2);
  std::vector<TransferJob> jobs;
  {
    // The stand-in signals stop instead of finishing the second hand-over.
    SendThreadStandIn sendThread(head0, 2);
    // SendBlankFrame returns once it sees the stop while waiting for the second hand-over to
    // finish.
    EXPECT_EQ(SendBlankFrame(head0, 3), STATUS_SUCCESS);
    while (sendThread.jobs().size() < 2) std::this_thread::yield();
    // The extra 20 ms gives a third hand-over time to show up if one were made.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    jobs = sendThread.jobs();
  }
  EXPECT_EQ(jobs.size(), 2u) << "no third hand-over after the stop";
}

}  // namespace
}  // namespace driver
