// Screen updates end to end: a 1920 x 1080 desktop reported to a running head goes through the
// update thread, the send thread, the virtual bus and the virtual adapter's decoder. Whole JPEG
// frames are set against plain libjpeg-turbo encoding the same frame in the same stream form;
// partial updates of 256 x 64 pixels report what share of their time is spent outside the JPEG
// library.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/reference_jpeg.h"
#include "device/adapter.h"
#include "driver/adapter.h"
#include "driver/pipeline/region_queue.h"
#include "kernel/clock.h"
#include "kernel/machine.h"
#include "tools/nivra/scene.h"
#include "tools/nivra/session.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kQuality = 80;
constexpr auto kSettleTimeout = std::chrono::seconds(20);

// One output of 1920 x 1080 in JPEG at quality 80, 4:2:0, with no limiter and no idle refresh:
// each update is measured alone.
nivra::SessionOptions SessionFor() {
  nivra::SessionOptions options;
  options.width = kWidth;
  options.height = kHeight;
  options.quality = kQuality;
  return options;
}
const nivra::SessionOptions kSession = SessionFor();
constexpr int32_t kPartialWidth = 256, kPartialHeight = 64;
// Plain libjpeg-turbo on the B, G, R, X rows of `frame` inside `rect`, in the driver's stream form.
size_t LibjpegEncode(const uint8_t* frame, const driver::DirtyRect& rect, std::vector<uint8_t>& out) {
  return nivra::bench::ReferenceJpegEncode(frame + size_t(rect.top) * kWidth * 4 + size_t(rect.left) * 4,
                                           size_t(kWidth) * 4, uint32_t(rect.right - rect.left),
                                           uint32_t(rect.bottom - rect.top), int(kQuality), out);
}

// Runs `measure` on a session whose head 0 shows `frame`, in a freshly booted kernel machine whose
// verifier report is printed afterwards.
template <typename Measure>
void WithSession(benchmark::State& state, const std::vector<uint8_t>& frame, Measure&& measure) {
  kernel::machine::Boot();
  {
    nivra::Session rig;
    if (!rig.Start(kSession)) {
      state.SkipWithError(("bring-up failed: " + rig.Error()).c_str());
    } else {
      std::memcpy(rig.Frame(0), frame.data(), frame.size());
      measure(rig);
    }
    rig.Stop();
  }
  const std::string report = kernel::machine::Shutdown();
  if (!report.empty()) std::fprintf(stderr, "kernel machine report:\n%s", report.c_str());
}

// The host's side of a whole-frame update, timed on the kernel clock from the post to the moment
// the last byte of the frame command is in the device: frame buffer lock, staging copy, encode,
// hand-over, command headers, ring block and the bulk transfer over the virtual bus. The device
// decodes after that, as an adapter's own decoder does; each update starts with the pipeline at
// rest, and the time to the acknowledged picture is reported beside it as `end_to_end_fps`.
void BM_FrameUpdate(benchmark::State& state) {
  const std::vector<uint8_t> frame = nivra::DesktopFrame(kWidth, kHeight);
  WithSession(state, frame, [&](nivra::Session& rig) {
    double hostSeconds = 0, endToEndSeconds = 0;
    int64_t frames = 0;
    for (auto _ : state) {
      const uint64_t seen = rig.Watch().Count();
      const uint64_t posted = kernel::QueryInterruptTime();
      const auto start = std::chrono::steady_clock::now();
      if (!driver::PostWholeFrame(rig.Head(0))) {
        state.SkipWithError("the post was not taken");
        break;
      }
      const std::optional<device::CommandRecord> command = rig.Watch().WaitBeyond(seen, kSettleTimeout);
      if (!command || !rig.Settle(kSettleTimeout)) {
        state.SkipWithError("update did not complete");
        break;
      }
      endToEndSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (command->descriptorCommand != 3u || command->refused || command->time < posted) {
        state.SkipWithError("the device did not take the frame");
        break;
      }
      const double seconds = double(command->time - posted) * 1e-7;
      state.SetIterationTime(seconds);
      hostSeconds += seconds;
      ++frames;
    }
    if (frames > 0) {
      state.counters["fps"] = double(frames) / hostSeconds;
      state.counters["end_to_end_fps"] = double(frames) / endToEndSeconds;
    }
  });
}

// Plain libjpeg encoding the whole desktop, the thread asleep for `wait` before each frame.
void EncodeWholeFrames(benchmark::State& state, std::chrono::milliseconds wait) {
  const std::vector<uint8_t> frame = nivra::DesktopFrame(kWidth, kHeight);
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 2);
  size_t length = 0;
  for (auto _ : state) {
    if (wait.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(wait);
      state.ResumeTiming();
    }
    length = LibjpegEncode(frame.data(), {0, 0, int32_t(kWidth), int32_t(kHeight)}, out);
    benchmark::DoNotOptimize(length);
  }
  if (length == 0) state.SkipWithError("the reference stream did not fit");
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LibjpegFrame(benchmark::State& state) { EncodeWholeFrames(state, std::chrono::milliseconds(0)); }

// The same library encode with the thread asleep before each frame for about as long as an update
// takes end to end, as the update thread sleeps between posts. On a virtual machine a processor
// that waited wakes slower (caches and frequency), and this shows how much of the gap above is
// that rather than the pipeline's own work.
void BM_LibjpegFrameAfterWait(benchmark::State& state) { EncodeWholeFrames(state, std::chrono::milliseconds(12)); }

// Partial updates of 256 x 64 pixels at positions that walk over the frame. The share of time
// outside the JPEG library compares each update with libjpeg encoding the same rectangle (grown
// as the update thread grows it, to the 32-pixel grid) measured alongside in this run.
void BM_PartialUpdate(benchmark::State& state) {
  const std::vector<uint8_t> frame = nivra::DesktopFrame(kWidth, kHeight);
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 2);
  WithSession(state, frame, [&](nivra::Session& rig) {
    const uint64_t before = rig.Device().DecoderStats().rectangles;
    double updateSeconds = 0, jpegSeconds = 0;
    int64_t n = 0;
    for (auto _ : state) {
      const int32_t left = 32 + int32_t((n * 288) % (kWidth - 320));
      const int32_t top = 32 + int32_t((n * 96) % (kHeight - 128));
      const driver::DirtyRect rect{left, top, left + kPartialWidth, top + kPartialHeight};
      const uint64_t seen = rig.Watch().Count();
      const auto start = std::chrono::steady_clock::now();
      driver::PostRegion(rig.Head(0), rect);
      if (!rig.WaitShown(seen, kSettleTimeout)) {
        state.SkipWithError("update did not complete");
        break;
      }
      const auto mid = std::chrono::steady_clock::now();
      // Off the clock of the benchmark: the library alone on the same grown rectangle.
      state.PauseTiming();
      const auto jpegStart = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(LibjpegEncode(frame.data(), {left - 32, top - 32, left + kPartialWidth, top + kPartialHeight}, out));
      jpegSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - jpegStart).count();
      state.ResumeTiming();
      updateSeconds += std::chrono::duration<double>(mid - start).count();
      ++n;
    }
    const uint64_t updates = rig.Device().DecoderStats().rectangles - before;
    if (updates < uint64_t(n)) state.SkipWithError("the device decoded fewer rectangle updates than posted");
    state.counters["updates_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    if (updateSeconds > 0) state.counters["outside_jpeg_share"] = 1.0 - jpegSeconds / updateSeconds;
  });
}

BENCHMARK(BM_FrameUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_LibjpegFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_LibjpegFrameAfterWait)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_PartialUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return nivra::bench::RunWithRatios(argc, argv, {{"frame_update_vs_libjpeg", "BM_LibjpegFrame", "BM_FrameUpdate"},
                                                 {"frame_update_vs_libjpeg_after_wait", "BM_LibjpegFrameAfterWait",
                                                  "BM_FrameUpdate"}});
}
