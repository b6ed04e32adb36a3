// The JPEG path of the region encoder on a whole 1920 x 1080 32-bit desktop-like frame (lock, copy
// to staging, encode at quality 80, 4:2:0, restart interval 1) against plain libjpeg-turbo encoding
// the same frame from the same B, G, R, X buffer with the same parameters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/bench_ratio.h"
#include "driver/client/display_objects.h"
#include "tools/nivra/scene.h"
#include "bench/reference_jpeg.h"
#include "driver/adapter.h"
#include "driver/pipeline/output_buffers.h"
#include "driver/pipeline/region_encoder.h"
#include "kernel/machine.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kQuality = 80;

const std::vector<uint8_t>& Frame() {
  static const std::vector<uint8_t> frame = nivra::DesktopFrame(kWidth, kHeight);
  return frame;
}

uint8_t LockCallback(void*, uint32_t, void*) { return 1; }  // the display driver grants every hold

void BM_EncoderJpegFrame(benchmark::State& state) {
  kernel::machine::Boot();
  {
    auto adapter = std::make_unique<driver::AdapterContext>();
    adapter->sampling = 3;
    driver::HeadContext& head = adapter->heads[0];
    head.adapter = adapter.get();
    head.maxWidth = head.frameWidth = head.modeWidth = kWidth;
    head.maxHeight = head.frameHeight = head.modeHeight = kHeight;
    head.bitsPerPixel = 32;
    head.bytesPerPixel = 4;
    head.framePitch = kWidth * 4;
    head.frameBuffer = const_cast<uint8_t*>(Frame().data());
    driver::PublishDisplayObject(head.extPair, adapter.get(), LockCallback);
    if (!driver::AllocateOutputBuffers(head)) {
      state.SkipWithError("no output buffers");
    } else {
      driver::EncodeRequest request;
      request.room = head.transferSize;
      request.rect = {0, 0, int32_t(kWidth), int32_t(kHeight)};
      request.format = driver::kFormatJpeg;
      request.quality = kQuality;
      request.flags = driver::kEncodeWholeFrame;
      driver::EncodeResult result;
      for (auto _ : state) {
        if (driver::EncodeRegion(head, request, &result) != STATUS_SUCCESS) {
          state.SkipWithError("encode failed");
          break;
        }
        benchmark::DoNotOptimize(result.length);
      }
      state.counters["bytes_out"] = result.length;
      driver::FreeOutputBuffers(head);
    }
  }
  std::string report = kernel::machine::Shutdown();
  if (!report.empty()) std::fprintf(stderr, "kernel machine report:\n%s", report.c_str());
}

void BM_LibjpegFrame(benchmark::State& state) {
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 2);
  size_t lastLength = 0;
  for (auto _ : state) {
    lastLength = nivra::bench::ReferenceJpegEncode(Frame().data(), size_t(kWidth) * 4, kWidth, kHeight, kQuality, out);
    benchmark::DoNotOptimize(lastLength);
  }
  if (lastLength == 0) state.SkipWithError("the reference stream did not fit");
  state.counters["bytes_out"] = double(lastLength);
}

// Eight interleaved repetitions each, the fastest counted (see bench_ratio.h).
BENCHMARK(BM_EncoderJpegFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Repetitions(8);
BENCHMARK(BM_LibjpegFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Repetitions(8);

}  // namespace

int main(int argc, char** argv) {
  // Throughput of the encoder over throughput of the plain library: library time over encoder time.
  return nivra::bench::RunWithRatios(argc, argv, {{"jpeg_frame_vs_libjpeg", "BM_LibjpegFrame", "BM_EncoderJpegFrame"}});
}
