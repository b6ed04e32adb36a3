// The head update thread on an adapter over a virtual bus: the test stands in for the send
// thread (waits for jobReadyEvent, checks the job and its payload, signals jobDoneEvent) and reads
// the vendor requests the device received. The kernel clock runs fast, so the thread's waits of
// 50 ms and 1 s cost a fraction of a millisecond and ten milliseconds.
#include "driver/pipeline/update_thread.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "device/profile.h"
#include "driver/client/display_objects.h"
#include "driver/core/io_reference.h"
#include "driver/pipeline/head.h"
#include "driver/pipeline/region_queue.h"
#include "driver/link/vendor_requests.h"
#include "kernel/clock.h"
#include "kernel/sync.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/driver/link/link_fixture.h"
#include "tests/support/kernel_test.h"

namespace driver {
namespace {

// At 256 columns and 128 rows, x and y * 2 each fit in one byte, so the pattern set in SetUp never
// wraps.
constexpr uint32_t kWidth = 256;
constexpr uint32_t kHeight = 128;
// Long enough in kernel time for the thread to have run several idle waits.
constexpr kernel::Duration kQuietSpan = kernel::Duration::Seconds(3);

// Holds what the test saw when it took a job. The job is copied under jobLock, and the bytes it
// names are copied out of the transfer buffer before the slot is released.
struct Taken {
  TransferJob job;
  std::vector<uint8_t> bytes;  // the output as the send thread would read it
  size_t powerRequestsSeen = 0;  // OutputPower requests the device had when the job was taken
};

// rgb holds packed rows of three bytes per pixel, width * 3 per row.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::vector<uint16_t> lumaTable;  // the first quantisation table of the stream
};

// Decodes a whole stream from memory with libjpeg, one scanline at a time, into the packed rgb
// buffer. With the standard error manager, a fatal decode error ends the process instead of
// returning.
Decoded DecodeJpeg(const uint8_t* data, size_t size) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  Decoded image;
  // Table 0 is read only after jpeg_read_header has parsed the stream's tables; lumaTable stays
  // empty when slot 0 holds none.
  if (info.quant_tbl_ptrs[0] != nullptr) {
    image.lumaTable.assign(info.quant_tbl_ptrs[0]->quantval, info.quant_tbl_ptrs[0]->quantval + DCTSIZE2);
  }
  jpeg_start_decompress(&info);
  image.width = int(info.output_width);
  image.height = int(info.output_height);
  image.rgb.resize(size_t(image.width) * image.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.rgb.data() + size_t(info.output_scanline) * image.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}

// The JPEG stream of an output: from its header space to the end of the stream.
Decoded DecodeOutput(const Taken& taken) {
  const uint8_t* payload = taken.bytes.data() + kHeaderSpace;
  const size_t size = taken.bytes.size() - kHeaderSpace;
  size_t end = 0;
  // end keeps moving to the last FF D9 pair, so any padding after the stream is cut off before
  // decoding.
  for (size_t i = 0; i + 1 < size; ++i) {
    if (payload[i] == 0xFF && payload[i + 1] == 0xD9) end = i + 2;
  }
  EXPECT_NE(end, 0u) << "no end of image";
  return DecodeJpeg(payload, end);
}

// Set by the test and read in FrameBufferCallback; it is reset in SetUp so a refusal never carries
// into the next test.
std::atomic<bool> g_lockRefused{false};

// Answers 0 to kCallbackLockFrameBuffer while g_lockRefused is set, and 1 to that code otherwise
// and to every other code.
uint8_t FrameBufferCallback(void*, uint32_t code, void*) {
  if (code == kCallbackLockFrameBuffer) return g_lockRefused ? 0 : 1;
  return 1;
}

class UpdateThreadTest : public test::LinkTest {
 protected:
  void SetUp() override {
    g_lockRefused = false;
    // The fixture stops here if the adapter could not start, since creating the heads needs it.
    Start(device::profiles::DualOutputUsb3());
    if (HasFatalFailure()) return;
    for (uint16_t index = 0; index < 2; ++index) {
      // Both heads are created so SetOutputEnable and TearDown can act on head 1 too; only head 0
      // gets a frame and a thread.
      ASSERT_EQ(CreateHead(*adapter, adapter->heads[index], index, 10, 512), STATUS_SUCCESS);
    }
    head = &adapter->heads[0];
    adapter->vendorVer = 3;
    adapter->transferMode = 0;
    adapter->sampling = 3;
    adapter->busSpeed = 1;
    adapter->maxPartialUpdate = 2073600;
    // No idle refresh unless a test asks for one: it needs a throughput limit of 0.
    adapter->throughputLimit = 1;
    // Builds a B, G, R, X frame of kWidth x kHeight. Pixel (7, 5), for example, holds B 7, G 10, R
    // 248; the raw tests compare these bytes exactly.
    frame.resize(size_t(kWidth) * kHeight * 4);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        uint8_t* p = &frame[(size_t(y) * kWidth + x) * 4];
        p[0] = uint8_t(x);          // B
        p[1] = uint8_t(y * 2);      // G
        p[2] = uint8_t(255 - x);    // R
        p[3] = 0;
      }
    }
    // Registers FrameBufferCallback for head 0, so its kCallbackLockFrameBuffer requests are
    // answered by the callback above.
    driver::PublishDisplayObject(head->extPair, this, &FrameBufferCallback);
  }

  void TearDown() override {
    if (adapter != nullptr) {
      // Each created head is stopped before it is destroyed, and heads with no adapter are
      // skipped. The link is torn down last because stopping a running head still sends a power
      // request.
      for (HeadContext& h : adapter->heads) {
        if (h.adapter == nullptr) continue;
        EXPECT_TRUE(StopHeadThreads(h));
        EXPECT_EQ(DestroyHead(h), STATUS_SUCCESS);
      }
    }
    test::LinkTest::TearDown();
  }

  // Buffers for the mode, the visible part the whole frame, the output on or off, then the thread.
  void StartThread(bool outputOn = true) {
    test::TestAdapter::SetModeWithBuffers(*head, kWidth, kHeight);
    {
      // Both fields are set under their locks before StartHeadThreads, so the new thread starts
      // with the whole frame visible and the chosen output state.
      kernel::SpinLockGuard guard(head->regionLock);
      head->visibleRect = {0, 0, int32_t(kWidth), int32_t(kHeight)};
    }
    {
      kernel::SpinLockGuard guard(head->enableLock);
      head->outputEnabled = outputOn ? 1 : 0;
    }
    // A failed ASSERT here returns only from StartThread; the caller then fails on jobs that never
    // come.
    ASSERT_TRUE(StartHeadThreads(*head, frame.data()));
  }

  // Takes the next published job as the send thread would, without finishing it.
  std::optional<Taken> TakeJob() {
    // Resetting jobReadyEvent before reading the job lets the next publish set it again and be
    // seen. Nothing here sets jobDoneEvent, so the thread stays blocked on the job slot until
    // FinishJob.
    if (!kernel::test::Eventually([&] { return head->jobReadyEvent.ReadState(); })) return std::nullopt;
    head->jobReadyEvent.Reset();
    Taken taken;
    {
      kernel::SpinLockGuard guard(head->jobLock);
      taken.job = head->job;
    }
    // The published range must lie inside the transfer buffer; the sum is taken in 64 bits so
    // offset plus length cannot wrap.
    EXPECT_LE(uint64_t(taken.job.jobOffset) + taken.job.jobLength, head->transferSize);
    taken.bytes.assign(head->transferBuffer + taken.job.jobOffset,
                       head->transferBuffer + taken.job.jobOffset + taken.job.jobLength);
    // Counted when the job is taken, so a test can tell whether a power request went out before
    // this output was published.
    taken.powerRequestsSeen = OutputPowerRequests().size();
    return taken;
  }
  void FinishJob() { head->jobDoneEvent.Set(); }
  Taken TakeAndFinish() {
    std::optional<Taken> taken = TakeJob();
    EXPECT_TRUE(taken.has_value()) << "no job was published";
    FinishJob();
    // On a missing job the failure is recorded and an empty Taken is returned, so the test goes on
    // with no bytes.
    return taken.value_or(Taken{});
  }
  // The three blank frames every start publishes.
  void TakeStartBlanks() {
    for (int i = 0; i < 3; ++i) {
      const Taken blank = TakeAndFinish();
      EXPECT_EQ(blank.job.jobKind, kJobWholeFrameHead0);
    }
  }
  // True when no job is published within kQuietSpan of kernel time.
  bool StaysQuiet() {
    // Only a timeout counts as quiet: an event already set, or set during the wait, makes this
    // false.
    return kernel::WaitForSingleObject(head->jobReadyEvent, kQuietSpan) == STATUS_TIMEOUT;
  }
  void WaitUntilBlockedOnJobSlot() {
    // A waiter on jobDoneEvent means the update thread has an output ready and is waiting for the
    // send thread to free the slot.
    ASSERT_TRUE(kernel::test::Eventually([&] { return kernel::verifier::WaitersOn(head->jobDoneEvent) > 0; }));
  }
  std::vector<std::pair<uint16_t, uint16_t>> OutputPowerRequests() {
    std::vector<std::pair<uint16_t, uint16_t>> requests;
    for (const auto& record : VendorControls()) {
      // wValue and wIndex are kept as a pair. The tests below expect the head index first, then 1
      // for on and 0 for off.
      if (record.setup.bRequest == vendor_request::kOutputPower) {
        requests.emplace_back(record.setup.wValue, record.setup.wIndex);
      }
    }
    return requests;
  }
  const uint8_t* FramePixel(uint32_t x, uint32_t y) const { return &frame[(size_t(y) * kWidth + x) * 4]; }

  // Every decoded pixel is close to the frame pixel at (left + x, top + y).
  void ExpectPictureOf(const Decoded& image, const DirtyRect& rect) {
    ASSERT_EQ(image.width, rect.right - rect.left);
    ASSERT_EQ(image.height, rect.bottom - rect.top);
    int worst = 0;
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const uint8_t* want = FramePixel(uint32_t(rect.left + x), uint32_t(rect.top + y));
        const uint8_t* got = &image.rgb[(size_t(y) * image.width + x) * 3];
        // The frame is stored B, G, R and the decoded image R, G, B, hence got[0] against want[2]
        // and got[2] against want[0]. worst is the largest channel difference anywhere in the
        // picture.
        worst = std::max({worst, std::abs(got[0] - want[2]), std::abs(got[1] - want[1]), std::abs(got[2] - want[0])});
      }
    }
    EXPECT_LE(worst, 24) << "the picture is not the frame's";
  }

  kernel::test::FastClock fastClock{100.0};
  HeadContext* head = nullptr;
  std::vector<uint8_t> frame;
};

TEST_F(UpdateThreadTest, StartPublishesThreeBlankFramesThenTheRectanglesPosted) {
  StartThread();
  std::vector<Taken> blanks;
  // The three blanks are one output published three times, so all start at the same offset.
  for (int i = 0; i < 3; ++i) blanks.push_back(TakeAndFinish());
  for (const Taken& blank : blanks) {
    EXPECT_EQ(blank.job.jobKind, kJobWholeFrameHead0);
    EXPECT_EQ(blank.job.jobFormat, kFormatJpeg);
    EXPECT_EQ(blank.job.jobRect, (DirtyRect{0, 0, int32_t(kWidth), int32_t(kHeight)}));
    EXPECT_EQ(blank.job.jobOffset, blanks[0].job.jobOffset) << "the same frame three times";
  }

  PostRegion(*head, {100, 40, 101, 41});
  const Taken update = TakeAndFinish();
  EXPECT_EQ(update.job.jobKind, kJobPartial);
  EXPECT_EQ(update.job.jobFormat, kFormatJpeg);
  // The one-pixel rectangle grows to the 32-pixel block that holds it: 100 rounds down to 96 and
  // 101 up to 128, 40 to 32 and 41 to 64.
  EXPECT_EQ(update.job.jobRect, (DirtyRect{96, 32, 128, 64}));
  EXPECT_EQ(update.job.jobOffset, blanks[0].job.jobOffset + blanks[0].job.jobLength)
      << "the next output follows the one in flight";
  EXPECT_EQ(update.job.jobLength % 1024, 0u);
  EXPECT_EQ(update.job.jobPlacement, RawGeometry{});
  ExpectPictureOf(DecodeOutput(update), update.job.jobRect);
  EXPECT_TRUE(StaysQuiet()) << "one rectangle, one output";
}

TEST_F(UpdateThreadTest, PublishesEachFormatWithItsKindAndShape) {
  struct Case {
    const char* name;
    uint32_t vendorVer;
    int8_t transferMode;
    uint8_t flipMode;
    uint32_t kind;
    uint32_t format;
    DirtyRect rect;
    uint32_t length;
  };
  // Each length counts pixel bytes plus 32 on a partial output or 80 on a whole frame. Semi-planar
  // is a 32 x 32 luma plane plus 32 x 16 of chroma; planar is 256 x 128 luma plus two 128 x 64
  // planes. A length of 0 is not checked.
  const Case cases[] = {
      {"JPEG partial", 3, 0, 0, kJobPartial, kFormatJpeg, {96, 32, 128, 64}, 0},
      {"whole-frame policy", 3, 0, 1, kJobWholeFrameHead0, kFormatJpeg, {0, 0, 256, 128}, 0},
      {"semi-planar partial", 3, 1, 0, kJobPartial, kFormatSemiPlanar420, {96, 32, 128, 64}, 32 * 32 + 32 * 16 + 32},
      {"planar on an old device is a whole frame", 2, 1, 0, kJobWholeFrameHead0, kFormatPlanar420,
       {0, 0, 256, 128}, 256 * 128 + 2 * 128 * 64 + 80},
      // The raw stripe: x on a multiple of 48, the height a multiple of 3.
      {"raw partial", 3, 2, 0, kJobPartial, kFormatRaw24, {96, 32, 128, 65}, 32 * 3 * 33 + 32},
      {"accumulated region frame", 3, 0, 3, kJobAccumulatedHead0, kFormatJpeg, {0, 32, 128, 64}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->vendorVer = c.vendorVer;
    adapter->transferMode = c.transferMode;
    adapter->flipMode = c.flipMode;
    // Each case starts a fresh thread with its adapter settings and stops it at the end, so every
    // case sees its own three start blanks.
    StartThread();
    TakeStartBlanks();
    PostRegion(*head, {100, 40, 101, 41});
    const Taken update = TakeAndFinish();
    EXPECT_EQ(update.job.jobKind, c.kind);
    EXPECT_EQ(update.job.jobFormat, c.format);
    EXPECT_EQ(update.job.jobRect, c.rect);
    if (c.length != 0) {
      EXPECT_EQ(update.job.jobLength, c.length);
    }
    if (c.format == kFormatJpeg) ExpectPictureOf(DecodeOutput(update), update.job.jobRect);
    if (c.format == kFormatRaw24) {
      // The raw placement starts at column 96, a multiple of 48, and covers 33 rows. Its
      // devicePitch of 8 * 96 = 768 bytes is one 256-pixel row at 3 bytes per pixel.
      EXPECT_EQ(update.job.jobPlacement.x, 96u);
      EXPECT_EQ(update.job.jobPlacement.height, 33u);
      EXPECT_EQ(update.job.jobPlacement.devicePitch, 8u * 96);
    }
    EXPECT_TRUE(StopHeadThreads(*head));
  }
}

// Checks an idle refresh: the whole frame as JPEG at quality 100 (every quantiser 1).
void ExpectFullQualityWholeFrame(const Taken& refresh) {
  EXPECT_EQ(refresh.job.jobKind, kJobWholeFrameHead0);
  EXPECT_EQ(refresh.job.jobFormat, kFormatJpeg);
  EXPECT_EQ(refresh.job.jobRect, (DirtyRect{0, 0, int32_t(kWidth), int32_t(kHeight)}));
  const Decoded whole = DecodeOutput(refresh);
  ASSERT_FALSE(whole.lumaTable.empty());
  EXPECT_TRUE(std::all_of(whole.lumaTable.begin(), whole.lumaTable.end(), [](uint16_t q) { return q == 1; }))
      << "quality 100";
}

TEST_F(UpdateThreadTest, IdleRefreshSendsOneWholeFrameAtFullQuality) {
  adapter->throughputLimit = 0;
  StartThread();
  TakeStartBlanks();
  // The blank frames left the screen black; the first idle wait brings the picture.
  const Taken first = TakeAndFinish();
  ExpectFullQualityWholeFrame(first);
  ExpectPictureOf(DecodeOutput(first), first.job.jobRect);
  EXPECT_TRUE(StaysQuiet()) << "one idle refresh until a new rectangle arrives";

  PostRegion(*head, {10, 10, 20, 20});
  const Taken update = TakeAndFinish();
  ASSERT_EQ(update.job.jobKind, kJobPartial);
  const Decoded partial = DecodeOutput(update);
  ASSERT_FALSE(partial.lumaTable.empty());
  // A partial output uses the head's own quality, so at least one quantiser is above 1. After it,
  // the idle refresh sends one more full-quality whole frame.
  EXPECT_GT(*std::max_element(partial.lumaTable.begin(), partial.lumaTable.end()), 1) << "the head's quality";
  ExpectFullQualityWholeFrame(TakeAndFinish());
  EXPECT_TRUE(StaysQuiet());
}

TEST_F(UpdateThreadTest, IdleRefreshRespectsTheThroughputLimitAndTheRawSetting) {
  // A throughput limit: no idle refresh.
  StartThread();
  TakeStartBlanks();
  PostRegion(*head, {10, 10, 20, 20});
  EXPECT_EQ(TakeAndFinish().job.jobKind, kJobPartial);
  EXPECT_TRUE(StaysQuiet());
  ASSERT_TRUE(StopHeadThreads(*head));

  // Raw idle refresh: a raw whole frame; the next rectangle is sent as a whole frame again.
  adapter->idleRawRefresh = 1;
  StartThread();
  TakeStartBlanks();
  const Taken refresh = TakeAndFinish();
  EXPECT_EQ(refresh.job.jobKind, kJobWholeFrameHead0);
  EXPECT_EQ(refresh.job.jobFormat, kFormatRaw24);
  // The raw whole frame is 128 rows of 768 bytes after an 80-byte start.
  ASSERT_EQ(refresh.job.jobLength, 8u * 96 * kHeight + 80);
  // Row 5, pixel 7 of the raw frame is B, G, R of the frame pixel.
  const uint8_t* pixel = refresh.bytes.data() + 80 + 5 * 8 * 96 + 7 * 3;
  // Offset 80 + 5 * 768 + 7 * 3 = 3941 is pixel (7, 5), whose three frame bytes are B 7, G 10, R
  // 248.
  EXPECT_EQ(std::memcmp(pixel, FramePixel(7, 5), 3), 0);
  EXPECT_TRUE(StaysQuiet());

  PostRegion(*head, {10, 10, 20, 20});
  const Taken next = TakeAndFinish();
  // After a raw idle refresh, the next rectangle comes as a JPEG whole frame, not as a partial
  // output.
  EXPECT_EQ(next.job.jobKind, kJobWholeFrameHead0);
  EXPECT_EQ(next.job.jobFormat, kFormatJpeg);
  EXPECT_EQ(TakeAndFinish().job.jobFormat, kFormatRaw24) << "the idle refresh after it";
  EXPECT_TRUE(StaysQuiet());
}

TEST_F(UpdateThreadTest, SwitchingOnSendsTheRequestThenABlankThenAWholeFrame) {
  StartThread(/*outputOn=*/false);
  TakeStartBlanks();
  PostRegion(*head, {10, 10, 20, 20});
  EXPECT_TRUE(StaysQuiet()) << "rectangles wait while the output is off";
  EXPECT_TRUE(OutputPowerRequests().empty());

  ASSERT_TRUE(SetOutputEnable(*head, true));
  const Taken blank = TakeAndFinish();
  EXPECT_EQ(blank.job.jobKind, kJobWholeFrameHead0);
  const auto requests = OutputPowerRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (std::pair<uint16_t, uint16_t>{0, 1}));
  EXPECT_EQ(blank.powerRequestsSeen, 1u) << "the request went out before the blank frame";
  const Decoded black = DecodeOutput(blank);
  // Values up to 2 are accepted as black, allowing for JPEG rounding.
  EXPECT_TRUE(std::all_of(black.rgb.begin(), black.rgb.end(), [](uint8_t v) { return v <= 2; }));

  const Taken whole = TakeAndFinish();
  EXPECT_EQ(whole.job.jobKind, kJobWholeFrameHead0);
  EXPECT_EQ(whole.job.jobRect, (DirtyRect{0, 0, int32_t(kWidth), int32_t(kHeight)}));
  ExpectPictureOf(DecodeOutput(whole), whole.job.jobRect);

  ASSERT_TRUE(SetOutputEnable(*head, false));
  // The off request is awaited rather than read at once, because the thread is running this time.
  ASSERT_TRUE(kernel::test::Eventually([&] { return OutputPowerRequests().size() == 2; }));
  EXPECT_EQ(OutputPowerRequests()[1], (std::pair<uint16_t, uint16_t>{0, 0}));
  PostRegion(*head, {10, 10, 20, 20});
  EXPECT_TRUE(StaysQuiet());
}

TEST_F(UpdateThreadTest, SwitchingWithoutAThreadTellsTheDeviceAtOnce) {
  test::TestAdapter::SetModeWithBuffers(*head, kWidth, kHeight);
  // With no thread running, SetOutputEnable sends the request before returning: (0, 1) for head 0
  // on, then (1, 0) for head 1 off.
  ASSERT_TRUE(SetOutputEnable(*head, true));
  ASSERT_TRUE(SetOutputEnable(adapter->heads[1], false));
  const auto requests = OutputPowerRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (std::pair<uint16_t, uint16_t>{0, 1}));
  EXPECT_EQ(requests[1], (std::pair<uint16_t, uint16_t>{1, 0}));
  {
    kernel::SpinLockGuard guard(head->enableLock);
    EXPECT_EQ(head->outputEnabled, 1);
  }

  // While the adapter is StopPending the call fails, sends no request and leaves outputEnabled at
  // 1.
  SetPnpState(*adapter, PnpState::StopPending);
  EXPECT_FALSE(SetOutputEnable(*head, false)) << "not started";
  RestorePnpState(*adapter);
  EXPECT_EQ(OutputPowerRequests().size(), 2u);
  {
    kernel::SpinLockGuard guard(head->enableLock);
    EXPECT_EQ(head->outputEnabled, 1);
  }
}

TEST_F(UpdateThreadTest, StopEndsTheThreadWhileItWaitsForTheJobSlot) {
  StartThread();
  TakeStartBlanks();
  PostRegion(*head, {10, 10, 20, 20});
  // The first rectangle's output stays in flight, so the second one's output waits for the slot;
  // Stop must end the thread during that wait.
  ASSERT_TRUE(TakeJob().has_value());  // in flight: never finished
  PostRegion(*head, {200, 100, 210, 110});
  WaitUntilBlockedOnJobSlot();

  EXPECT_TRUE(StopHeadThreads(*head));
  EXPECT_EQ(head->threadRunning.load(), 0);
  EXPECT_FALSE(head->updateThread);
  EXPECT_FALSE(head->jobReadyEvent.ReadState()) << "the second output was never published";
  {
    kernel::SpinLockGuard guard(head->enableLock);
    EXPECT_EQ(head->outputEnabled, 0);
    // Stopping clears both the enable flag and any pending enable, and the last power request
    // switches head 0 off.
    EXPECT_EQ(head->enablePending, 0);
  }
  const auto requests = OutputPowerRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(), (std::pair<uint16_t, uint16_t>{0, 0})) << "the output is switched off at the end";
}

TEST_F(UpdateThreadTest, StopDuringTheStartBlanksAndOnAHeadThatDoesNotRun) {
  EXPECT_TRUE(StopHeadThreads(*head)) << "nothing runs: true, nothing else";
  EXPECT_TRUE(OutputPowerRequests().empty());

  StartThread();
  ASSERT_TRUE(TakeJob().has_value());  // the first blank frame, never finished
  WaitUntilBlockedOnJobSlot();
  EXPECT_TRUE(StopHeadThreads(*head));
  EXPECT_FALSE(head->updateThread);

  HeadContext never;
  EXPECT_FALSE(StopHeadThreads(never)) << "a head never created";
}

TEST_F(UpdateThreadTest, StartIsRefusedWithoutAStartedDeviceAndOnlySwapsTheBufferWhenRunning) {
  test::TestAdapter::SetModeWithBuffers(*head, kWidth, kHeight);
  // Each refusal (StopPending, device gone, powered down) is undone before the next check, so only
  // one condition holds at a time; none of them leaves a thread running.
  SetPnpState(*adapter, PnpState::StopPending);
  EXPECT_FALSE(StartHeadThreads(*head, frame.data()));
  RestorePnpState(*adapter);
  adapter->deviceGone = 1;
  EXPECT_FALSE(StartHeadThreads(*head, frame.data()));
  adapter->deviceGone = 0;
  adapter->poweredDown = 1;
  EXPECT_FALSE(StartHeadThreads(*head, frame.data())) << "no head starts while the device sleeps";
  adapter->poweredDown = 0;
  EXPECT_EQ(head->threadRunning.load(), 0);

  StartThread();
  TakeStartBlanks();
  std::vector<uint8_t> other(frame.size(), 0);
  // On a running head, StartHeadThreads only replaces frameBuffer: no second thread and no new
  // blank frames.
  EXPECT_TRUE(StartHeadThreads(*head, other.data()));
  EXPECT_EQ(head->frameBuffer, other.data());
  EXPECT_TRUE(StaysQuiet()) << "no new thread, so no new blank frames";
  // The published hThread value must still be the same four bytes after the second start.
  const auto published = DeviceValue("hThread");
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(*published, (std::vector<uint8_t>{1, 0, 0, 0})) << "one update thread started so far";
  EXPECT_TRUE(StopHeadThreads(*head));  // before `other` goes away
}

TEST_F(UpdateThreadTest, ABlankRequestKeepsTheRectangleThatCameWithIt) {
  StartThread();
  TakeStartBlanks();
  PostRegion(*head, {10, 10, 20, 20});
  ASSERT_TRUE(TakeJob().has_value());  // in flight
  PostRegion(*head, {200, 100, 210, 110});
  WaitUntilBlockedOnJobSlot();  // the thread holds this rectangle's output
  // A rectangle and a blank request arrive together while the thread cannot take them.
  PostRegion(*head, {40, 40, 50, 50});
  RequestBlankFrame(*head);
  FinishJob();

  // 200..210 and 100..110 widen to the 32-pixel blocks 192..224 and 96..128.
  EXPECT_EQ(TakeAndFinish().job.jobRect, (DirtyRect{192, 96, 224, 128}));
  const Taken blank = TakeAndFinish();
  EXPECT_EQ(blank.job.jobKind, kJobWholeFrameHead0);
  const Decoded black = DecodeOutput(blank);
  EXPECT_TRUE(std::all_of(black.rgb.begin(), black.rgb.end(), [](uint8_t v) { return v <= 2; }));
  const Taken kept = TakeAndFinish();
  EXPECT_EQ(kept.job.jobKind, kJobPartial);
  // 40..50 widens to 32..64 in both directions.
  EXPECT_EQ(kept.job.jobRect, (DirtyRect{32, 32, 64, 64}));
  ExpectPictureOf(DecodeOutput(kept), kept.job.jobRect);
}

TEST_F(UpdateThreadTest, AFailedSendDropsPartialOutputsUntilAWholeFrame) {
  StartThread();
  TakeStartBlanks();
  PostRegion(*head, {10, 10, 20, 20});
  ASSERT_TRUE(TakeJob().has_value());
  PostRegion(*head, {200, 100, 210, 110});
  WaitUntilBlockedOnJobSlot();
  // The send thread's transfer failed: it asks for a whole frame and frees the slot.
  {
    kernel::SpinLockGuard guard(head->regionLock);
    // The flag is set under regionLock, the lock that guards the region state the thread uses.
    head->fullRefreshRequested = 1;
  }
  FinishJob();
  // The held partial output is discarded, and a whole frame of the picture comes instead.
  const Taken next = TakeAndFinish();
  EXPECT_EQ(next.job.jobKind, kJobWholeFrameHead0) << "the partial output was dropped";
  EXPECT_EQ(next.job.jobRect, (DirtyRect{0, 0, int32_t(kWidth), int32_t(kHeight)}));
  ExpectPictureOf(DecodeOutput(next), next.job.jobRect);
}

TEST_F(UpdateThreadTest, AFailedEncodeIsFollowedByAWholeFrame) {
  StartThread();
  TakeStartBlanks();
  g_lockRefused = true;  // the display driver refuses its frame buffer: nothing can be read
  PostRegion(*head, {10, 10, 20, 20});
  // While the lock is refused the rectangle produces no output; the next rectangle then comes as a
  // whole frame rather than a partial output.
  EXPECT_TRUE(StaysQuiet());
  g_lockRefused = false;
  PostRegion(*head, {200, 100, 210, 110});
  const Taken next = TakeAndFinish();
  EXPECT_EQ(next.job.jobKind, kJobWholeFrameHead0);
  EXPECT_EQ(next.job.jobRect, (DirtyRect{0, 0, int32_t(kWidth), int32_t(kHeight)}));
}

TEST_F(UpdateThreadTest, AMirroredHeadSendsItsFrameMirrored) {
  struct Case {
    int32_t mirrorMode;
    DirtyRect posted;
    DirtyRect deviceRect;  // after the raw stripe adjustment
  };
  // Left-right: frame columns 0 to 31 land at 224 to 255, widened to the stripe from 192.
  // Top-bottom: frame rows 96 to 127 land at 0 to 31, 33 rows in the stripe.
  const Case cases[] = {
      {2, {5, 5, 6, 6}, {192, 0, 256, 33}},
      {3, {5, 100, 6, 101}, {0, 0, 32, 33}},
  };
  adapter->transferMode = 2;  // raw: every byte can be compared
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mirrorMode);
    // mirrorMode is set before StartThread. In mode 2, column 5 maps to 256 - 1 - 5 = 250, inside
    // block 224..256. In mode 3, row 100 maps to 128 - 1 - 100 = 27, inside block rows 0..32.
    head->mirrorMode = c.mirrorMode;
    StartThread();
    TakeStartBlanks();
    PostRegion(*head, c.posted);
    const Taken update = TakeAndFinish();
    EXPECT_EQ(update.job.jobKind, kJobPartial);
    ASSERT_EQ(update.job.jobFormat, kFormatRaw24);
    ASSERT_EQ(update.job.jobRect, c.deviceRect);
    const uint32_t w = uint32_t(c.deviceRect.right - c.deviceRect.left);
    const uint32_t h = uint32_t(c.deviceRect.bottom - c.deviceRect.top);
    // Raw pixels follow 32 bytes, packed at w * 3 bytes per row; each is compared with the frame
    // pixel mirrored back from its device position.
    ASSERT_EQ(update.job.jobLength, w * 3 * h + 32);
    int wrong = 0;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t dx = uint32_t(c.deviceRect.left) + x, dy = uint32_t(c.deviceRect.top) + y;
        const uint32_t fx = c.mirrorMode == 2 ? kWidth - 1 - dx : dx;
        const uint32_t fy = c.mirrorMode == 3 ? kHeight - 1 - dy : dy;
        const uint8_t* got = update.bytes.data() + 32 + (size_t(y) * w + x) * 3;
        if (std::memcmp(got, FramePixel(fx, fy), 3) != 0) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "pixels that are not the frame's mirror image";
    EXPECT_TRUE(StopHeadThreads(*head));
    EXPECT_EQ(head->frameBuffer, frame.data()) << "the registered buffer is back in place";
  }
}

TEST_F(UpdateThreadTest, WholeFrameJpegEncodesAreTimedOnlyOnSuperSpeed) {
  struct Case {
    const char* name;
    int32_t busSpeed;
    uint32_t driverModel;
    bool timed;
  };
  const Case cases[] = {
      {"SuperSpeed", 2, 0, true},
      {"high speed", 1, 0, false},
      {"frame buffer redirect", 2, kDriverModelRedirect, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->busSpeed = c.busSpeed;
    adapter->driverModel = c.driverModel;
    // The redirect case starts with transferMode 1 and slowEncodeFallback 1, yet its output is
    // JPEG; after StopHeadThreads both read 0 in every case.
    adapter->transferMode = c.driverModel == kDriverModelRedirect ? 1 : 0;  // redirect forces JPEG
    head->slowEncodeFallback = c.driverModel == kDriverModelRedirect ? 1 : 0;
    // flipMode 1 turns the posted rectangle into a whole-frame JPEG output.
    adapter->flipMode = 1;
    StartThread();
    TakeStartBlanks();
    PostRegion(*head, {10, 10, 20, 20});
    const Taken whole = TakeAndFinish();
    EXPECT_EQ(whole.job.jobKind, kJobWholeFrameHead0);
    EXPECT_EQ(whole.job.jobFormat, kFormatJpeg);
    EXPECT_TRUE(StopHeadThreads(*head));
    // Over the whole run, SuperSpeed without the redirect model records exactly one timed encode;
    // the other cases record none.
    EXPECT_EQ(head->encodeTimeCount, c.timed ? 1 : 0);
    EXPECT_EQ(adapter->transferMode, 0);
    EXPECT_EQ(head->slowEncodeFallback, 0);
  }
}

}  // namespace
}  // namespace driver
