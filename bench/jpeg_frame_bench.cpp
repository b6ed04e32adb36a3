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
#include "driver/adapter.h"
#include "driver/pipeline/output_buffers.h"
#include "driver/pipeline/region_encoder.h"
#include "kernel/machine.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kQuality = 80;

// A desktop: a gradient background, windows with title bars, and rows of text-like strokes.
std::vector<uint8_t> DesktopFrame() {
  std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t b = uint8_t(90 + x * 100 / kWidth), g = uint8_t(60 + y * 80 / kHeight), r = uint8_t(40 + (x + y) * 40 / (kWidth + kHeight));
      const uint32_t wx = x % 640, wy = y % 360;
      if (wx > 40 && wx < 600 && wy > 30 && wy < 330) {
        if (wy < 56) {
          b = 200, g = 120, r = 40;  // title bar
        } else {
          b = g = r = 242;  // window body
          if (wy % 18 > 6 && wy % 18 < 16 && wx > 60 && wx < 560 && ((wx / 7 + wy / 18) % 9 != 0) &&
              ((wx * 5 + wy * 3) % 7 < 3)) {
            b = g = r = 28;  // text
          }
        }
      }
      uint8_t* p = &frame[(size_t(y) * kWidth + x) * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0xFF;
    }
  }
  return frame;
}

const std::vector<uint8_t>& Frame() {
  static const std::vector<uint8_t> frame = DesktopFrame();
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
    head.extObject = adapter.get();
    head.extCallback = LockCallback;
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
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = out.data();
    unsigned long length = out.size();
    jpeg_mem_dest(&cinfo, &buffer, &length);
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kQuality, TRUE);
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    cinfo.restart_interval = 1;
    cinfo.optimize_coding = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    JSAMPROW rows[32];
    while (cinfo.next_scanline < cinfo.image_height) {
      JDIMENSION count = std::min<JDIMENSION>(32, cinfo.image_height - cinfo.next_scanline);
      for (JDIMENSION i = 0; i < count; ++i) {
        rows[i] = const_cast<JSAMPROW>(Frame().data() + size_t(cinfo.next_scanline + i) * kWidth * 4);
      }
      jpeg_write_scanlines(&cinfo, rows, count);
    }
    jpeg_finish_compress(&cinfo);
    lastLength = length;
    jpeg_destroy_compress(&cinfo);
    benchmark::DoNotOptimize(lastLength);
  }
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
