// Each raw conversion of a whole 1920 x 1080 frame against memcpy of the same source bytes; the
// tracked ratios are conversion time over memcpy time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_ratio.h"
#include "driver/pipeline/pixel_convert.h"

namespace {

// Times pixel-format conversions of one 1920 x 1080 frame against memcpy of the same source bytes,
// so that main can print each conversion's fastest time over the matching copy's. The sources are
// pseudo-random frames built once and shared by every benchmark; each benchmark owns its output
// buffers.
constexpr uint32_t kWidth = 1920, kHeight = 1080;

// A linear congruential generator seeded with 7 keeps its top byte for each output byte, so every
// run converts the same bytes.
std::vector<uint8_t> Frame(uint32_t bytesPerPixel) {
  std::vector<uint8_t> frame(size_t(kWidth) * kHeight * bytesPerPixel);
  uint32_t state = 7;
  for (uint8_t& b : frame) {
    state = state * 1664525u + 1013904223u;
    b = uint8_t(state >> 24);
  }
  return frame;
}

// Function-local statics: built on first use, outside any timed loop, then shared.
const std::vector<uint8_t>& Frame32() {
  static const std::vector<uint8_t> frame = Frame(4);
  return frame;
}
const std::vector<uint8_t>& Frame16() {
  static const std::vector<uint8_t> frame = Frame(2);
  return frame;
}

// Filling `destination` with 1 writes its pages before timing starts; DoNotOptimize and
// ClobberMemory keep the compiler from dropping the copy.
void CopyBytes(benchmark::State& state, const std::vector<uint8_t>& source) {
  std::vector<uint8_t> destination(source.size(), 1);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  // Bytes processed count the source only, as in every benchmark here, so throughput columns
  // compare equal inputs.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}

void BM_Memcpy32(benchmark::State& state) { CopyBytes(state, Frame32()); }
void BM_Memcpy16(benchmark::State& state) { CopyBytes(state, Frame16()); }

void BM_Raw24(benchmark::State& state) {
  const std::vector<uint8_t>& source = Frame32();
  // Three bytes per pixel out, pitch 5760, against a 7680-byte source pitch.
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3, 1);
  for (auto _ : state) {
    driver::Convert32To24(source.data(), kWidth * 4, kWidth, kHeight, out.data(), kWidth * 3);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}

void BM_Expand16(benchmark::State& state) {
  const std::vector<uint8_t>& source = Frame16();
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4, 1);
  for (auto _ : state) {
    // The source pitch is 3840 bytes and the output pitch 7680; bytes processed are the 4,147,200
    // source bytes, matching BM_Memcpy16.
    driver::Convert16To32(source.data(), kWidth * 2, kWidth, kHeight, out.data(), kWidth * 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}

void BM_SemiPlanar(benchmark::State& state) {
  const std::vector<uint8_t>& source = Frame32();
  // Luma takes 2,073,600 bytes; chroma is half that, 1,036,800, and the call is given one pitch,
  // kWidth.
  std::vector<uint8_t> luma(size_t(kWidth) * kHeight, 1), chroma(size_t(kWidth) * kHeight / 2, 1);
  for (auto _ : state) {
    driver::Convert32ToSemiPlanar420(source.data(), kWidth * 4, kWidth, kHeight, luma.data(), chroma.data(), kWidth);
    benchmark::DoNotOptimize(luma.data());
    benchmark::DoNotOptimize(chroma.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}

void BM_Planar(benchmark::State& state) {
  const std::vector<uint8_t>& source = Frame32();
  std::vector<uint8_t> luma(size_t(kWidth) * kHeight, 1), cb(size_t(kWidth / 2) * kHeight / 2, 1),
      cr(size_t(kWidth / 2) * kHeight / 2, 1);
  // Luma pitch 1920, chroma pitch 960; cb and cr are each 518,400 bytes.
  const driver::PlanarPlanes planes{luma.data(), kWidth, cb.data(), cr.data(), kWidth / 2};
  for (auto _ : state) {
    driver::ConvertToPlanar420(source.data(), kWidth * 4, 4, kWidth, kHeight, planes);
    benchmark::DoNotOptimize(luma.data());
    // Only luma goes to DoNotOptimize; ClobberMemory still makes every write, cb and cr included,
    // count as observed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}

void BM_GreenPlane(benchmark::State& state) {
  const std::vector<uint8_t>& source = Frame32();
  std::vector<uint8_t> green(size_t(kWidth) * kHeight, 1), blueRed(size_t(kWidth) * kHeight / 2, 1);
  for (auto _ : state) {
    driver::Convert32ToGreenPlane420(source.data(), kWidth * 4, kWidth, kHeight, green.data(), blueRed.data(), kWidth);
    benchmark::DoNotOptimize(green.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}

// Six interleaved repetitions each, the fastest counted: the machine is shared, and the slower
// runs measure the neighbours as much as the code.
#define NIVRA_FRAME_BENCHMARK(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.1)->Repetitions(6)
NIVRA_FRAME_BENCHMARK(BM_Memcpy32);
NIVRA_FRAME_BENCHMARK(BM_Memcpy16);
NIVRA_FRAME_BENCHMARK(BM_Raw24);
NIVRA_FRAME_BENCHMARK(BM_Expand16);
NIVRA_FRAME_BENCHMARK(BM_SemiPlanar);
NIVRA_FRAME_BENCHMARK(BM_Planar);
NIVRA_FRAME_BENCHMARK(BM_GreenPlane);

}  // namespace

// A ratio is printed only when both its benchmarks ran, so a filter that skips BM_Memcpy16 drops
// expand16_vs_memcpy; for example, 3 ms over 1 ms prints 3.000.
int main(int argc, char** argv) {
  return nivra::bench::RunWithRatios(argc, argv,
                                     {
                                         {"raw24_vs_memcpy", "BM_Raw24", "BM_Memcpy32"},
                                         {"expand16_vs_memcpy", "BM_Expand16", "BM_Memcpy16"},
                                         {"semi_planar_vs_memcpy", "BM_SemiPlanar", "BM_Memcpy32"},
                                         {"planar_vs_memcpy", "BM_Planar", "BM_Memcpy32"},
                                         {"green_plane_vs_memcpy", "BM_GreenPlane", "BM_Memcpy32"},
                                     });
}
