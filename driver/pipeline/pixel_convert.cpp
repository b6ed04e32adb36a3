// Pixel conversions into the device's payload layouts. The three 4:2:0 layouts share one walk over
// pairs of rows: SSE2 for whole groups of 16 pixels of 32-bit sources, plain loops the compiler
// vectorises for the rest; the odd right column and odd bottom row by repeating the edge pixels.
#include "driver/pipeline/pixel_convert.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace driver {
namespace {

inline uint32_t Load32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

inline void Store32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, sizeof value); }
inline void Store64(uint8_t* p, uint64_t value) { std::memcpy(p, &value, sizeof value); }

inline void Store16(uint8_t* p, uint32_t value) {
  uint16_t half = uint16_t(value);
  std::memcpy(p, &half, sizeof half);
}

inline uint32_t Load24(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

template <uint32_t kBytesPerPixel>
inline uint32_t LoadPixel(const uint8_t* p) {
  if constexpr (kBytesPerPixel == 4) {
    return Load32(p);
  } else {
    return Load24(p);
  }
}

inline int32_t Clamp255(int32_t value) {
  return value < 0 ? 0 : (value > 255 ? 255 : value);
}

// Sums of a 2 x 2 block, computed two channels at a time in the 16-bit halves of a word: masking
// B, R (or G, X) leaves each channel in its own half, and four bytes cannot overflow a half.
struct BlockSums {
  int32_t blue;
  int32_t green;
  int32_t red;
};

inline BlockSums SumBlock(uint32_t p0, uint32_t p1, uint32_t q0, uint32_t q1) {
  constexpr uint32_t kLowBytes = 0x00FF00FFu;
  uint32_t blueRed = (p0 & kLowBytes) + (p1 & kLowBytes) + (q0 & kLowBytes) + (q1 & kLowBytes);
  uint32_t greenX = ((p0 >> 8) & kLowBytes) + ((p1 >> 8) & kLowBytes) + ((q0 >> 8) & kLowBytes) +
                    ((q1 >> 8) & kLowBytes);
  return {int32_t(blueRed & 0xFFFF), int32_t(greenX & 0xFFFF), int32_t(blueRed >> 16)};
}

#if defined(__SSE2__)
// SSE2 (every x86-64 processor has it) in 16-bit lanes: masking a pixel's word leaves B and R in
// its two 16-bit halves, shifting leaves G and X, and pmaddwd applies two weights and adds in one
// step.
namespace simd {

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void StoreLow(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline __m128i BlueRed(__m128i pixels) { return _mm_and_si128(pixels, _mm_set1_epi32(0x00FF00FF)); }
inline __m128i GreenX(__m128i pixels) { return _mm_srli_epi16(pixels, 8); }

// Sixteen values in 32-bit lanes (all 0 to 255) to sixteen bytes.
inline __m128i Narrow(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

// Block sums of two pixels of row 0 and the two below them, in the low 32 bits of each 64-bit
// half: (B sum, R sum) and (G sum, X sum) as 16-bit lanes.
inline void BlockSums2(__m128i top, __m128i bottom, __m128i* blueRed, __m128i* greenX) {
  __m128i br = _mm_add_epi16(BlueRed(top), BlueRed(bottom));
  __m128i gx = _mm_add_epi16(GreenX(top), GreenX(bottom));
  *blueRed = _mm_add_epi16(br, _mm_srli_epi64(br, 32));
  *greenX = _mm_add_epi16(gx, _mm_srli_epi64(gx, 32));
}

// The even and the odd 32-bit lanes of a then b, in order.
inline __m128i EvenLanes(__m128i a, __m128i b) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i OddLanes(__m128i a, __m128i b) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

// Block sums of four blocks, each 32-bit lane one block: the columns of the two rows are added
// first, then each even column to the odd one beside it. top0, top1 are pixels 0-3 and 4-7 of
// row 0; bottom0, bottom1 the same of row 1.
inline void BlockSums4(__m128i top0, __m128i top1, __m128i bottom0, __m128i bottom1, __m128i* blueRed,
                       __m128i* greenX) {
  __m128i br0 = _mm_add_epi16(BlueRed(top0), BlueRed(bottom0)), br1 = _mm_add_epi16(BlueRed(top1), BlueRed(bottom1));
  __m128i gx0 = _mm_add_epi16(GreenX(top0), GreenX(bottom0)), gx1 = _mm_add_epi16(GreenX(top1), GreenX(bottom1));
  *blueRed = _mm_add_epi16(EvenLanes(br0, br1), OddLanes(br0, br1));
  *greenX = _mm_add_epi16(EvenLanes(gx0, gx1), OddLanes(gx0, gx1));
}

// Eight RGB 5:6:5 pixels to B, G, R, X: each 16-bit lane becomes the low half of its result (B, G)
// and its R byte the high half (R, X = 0), and interleaving the two halves makes the results.
inline void Expand565x8(const uint8_t* source, uint8_t* destination) {
  const __m128i blueMask = _mm_set1_epi16(0x00F8), greenMask = _mm_set1_epi16(int16_t(0xFC00));
  __m128i pixels = Load(source);
  __m128i blueGreen = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(pixels, 3), blueMask),
                                   _mm_and_si128(_mm_slli_epi16(pixels, 5), greenMask));
  __m128i redX = _mm_and_si128(_mm_srli_epi16(pixels, 8), blueMask);
  Store(destination, _mm_unpacklo_epi16(blueGreen, redX));
  Store(destination + 16, _mm_unpackhi_epi16(blueGreen, redX));
}

// Two blocks' (first, second) byte pairs as 16-bit lanes 0 to 3; `first` and `second` hold their
// values in 32-bit lanes 0 and 2.
inline __m128i PairUp(__m128i first, __m128i second) {
  return _mm_shuffle_epi32(_mm_or_si128(first, _mm_slli_epi32(second, 16)), _MM_SHUFFLE(3, 1, 2, 0));
}

// Eight blocks' pairs, first and second byte side by side, from 16 pixels of each of two rows,
// two blocks at a time by `kPairs2`.
template <__m128i (*kPairs2)(__m128i, __m128i)>
inline __m128i InterleavedPairs16(const __m128i* top, const __m128i* bottom) {
  __m128i low = _mm_unpacklo_epi64(kPairs2(top[0], bottom[0]), kPairs2(top[1], bottom[1]));
  __m128i high = _mm_unpacklo_epi64(kPairs2(top[2], bottom[2]), kPairs2(top[3], bottom[3]));
  return _mm_packus_epi16(low, high);
}

}  // namespace simd
#endif

// What each 4:2:0 layout computes: `Luma` the first plane's byte of a pixel, `First` and `Second`
// the two chroma bytes of a block from its sums; with SSE2, `Luma4` the same for four pixels in
// 32-bit lanes and `Chroma16` the eight blocks of 16 pixels of two rows as 16 bytes, laid out as
// the layout's chroma destination stores them.

// Format 6. The luma weights add up to 255, so the 16-bit sum never saturates.
struct SemiPlanarMath {
  static uint8_t Luma(uint32_t pixel) {
    uint32_t blue = pixel & 0xFF, green = (pixel >> 8) & 0xFF, red = (pixel >> 16) & 0xFF;
    return uint8_t((76 * red + 150 * green + 29 * blue + 128) >> 8);
  }
  static uint8_t First(const BlockSums& s) {
    return uint8_t(Clamp255((16384 * s.blue - 10854 * s.green - 5529 * s.red + 16842752) >> 17));
  }
  static uint8_t Second(const BlockSums& s) {
    return uint8_t(Clamp255((16384 * s.red - 13719 * s.green - 2664 * s.blue + 16842752) >> 17));
  }
#if defined(__SSE2__)
  static __m128i Luma4(__m128i pixels) {
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(simd::BlueRed(pixels), _mm_set1_epi32(76 << 16 | 29)),
                                _mm_madd_epi16(simd::GreenX(pixels), _mm_set1_epi32(150)));
    return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(128)), 8);
  }
  static __m128i Pairs2(__m128i top, __m128i bottom) {
    __m128i br, gx;
    simd::BlockSums2(top, bottom, &br, &gx);
    const __m128i round = _mm_set1_epi32(16842752);
    __m128i cb = _mm_add_epi32(_mm_madd_epi16(br, _mm_set_epi16(0, 0, -5529, 16384, 0, 0, -5529, 16384)),
                               _mm_madd_epi16(gx, _mm_set_epi16(0, 0, 0, -10854, 0, 0, 0, -10854)));
    __m128i cr = _mm_add_epi32(_mm_madd_epi16(br, _mm_set_epi16(0, 0, 16384, -2664, 0, 0, 16384, -2664)),
                               _mm_madd_epi16(gx, _mm_set_epi16(0, 0, 0, -13719, 0, 0, 0, -13719)));
    // Both sums stay between 0 and 2^25, so the shifted values fit 16 bits; the final byte packing
    // limits 256 to 255.
    return simd::PairUp(_mm_srai_epi32(_mm_add_epi32(cb, round), 17), _mm_srai_epi32(_mm_add_epi32(cr, round), 17));
  }
  static __m128i Chroma16(const __m128i* top, const __m128i* bottom) {
    return simd::InterleavedPairs16<Pairs2>(top, bottom);
  }
#endif
};

// Format 20: the G byte, and the floor of the block's B and R averages.
struct GreenPlaneMath {
  static uint8_t Luma(uint32_t pixel) { return uint8_t(pixel >> 8); }
  static uint8_t First(const BlockSums& s) { return uint8_t(s.blue >> 2); }
  static uint8_t Second(const BlockSums& s) { return uint8_t(s.red >> 2); }
#if defined(__SSE2__)
  static __m128i Luma4(__m128i pixels) { return _mm_and_si128(simd::GreenX(pixels), _mm_set1_epi32(0xFFFF)); }
  static __m128i Pairs2(__m128i top, __m128i bottom) {
    __m128i br, gx;
    simd::BlockSums2(top, bottom, &br, &gx);
    __m128i averages = _mm_srli_epi16(br, 2);
    return simd::PairUp(_mm_and_si128(averages, _mm_set1_epi32(0xFFFF)), _mm_srli_epi32(averages, 16));
  }
  static __m128i Chroma16(const __m128i* top, const __m128i* bottom) {
    return simd::InterleavedPairs16<Pairs2>(top, bottom);
  }
#endif
};

// Format 4: JFIF (T.871) full-range equations in 16-bit fixed point; chroma from block sums, so the
// shift divides by four as well and rounds the average.
struct JfifMath {
  static uint8_t Luma(uint32_t pixel) {
    uint32_t blue = pixel & 0xFF, green = (pixel >> 8) & 0xFF, red = (pixel >> 16) & 0xFF;
    return uint8_t((19595 * red + 38470 * green + 7471 * blue + 32768) >> 16);
  }
  static uint8_t First(const BlockSums& s) {
    return uint8_t(Clamp255((-11059 * s.red - 21709 * s.green + 32768 * s.blue + (128 << 18) + (1 << 17)) >> 18));
  }
  static uint8_t Second(const BlockSums& s) {
    return uint8_t(Clamp255((32768 * s.red - 27439 * s.green - 5329 * s.blue + (128 << 18) + (1 << 17)) >> 18));
  }
#if defined(__SSE2__)
  // 38470 does not fit a signed 16-bit weight; half of it does, applied to G doubled.
  static __m128i Luma4(__m128i pixels) {
    __m128i gx = simd::GreenX(pixels);
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(simd::BlueRed(pixels), _mm_set1_epi32(19595 << 16 | 7471)),
                                _mm_madd_epi16(_mm_add_epi16(gx, gx), _mm_set1_epi32(38470 / 2)));
    return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(32768)), 16);
  }
  // Nor does 32768: the weight pair with -32768 is taken away instead of added. The sums stay
  // between 2^18 and 2^26, so the shifted values are 1 to 256 and the byte packing limits 256.
  static __m128i Chroma4(__m128i blueRed, __m128i greenX, int16_t greenWeight, int16_t blueWeight,
                         int16_t redWeight) {
    const __m128i round = _mm_set1_epi32((128 << 18) + (1 << 17));
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(greenX, _mm_set1_epi32(uint16_t(greenWeight))), round);
    sum = _mm_sub_epi32(sum, _mm_madd_epi16(blueRed, _mm_set1_epi32(int32_t(uint32_t(uint16_t(redWeight)) << 16 |
                                                                             uint16_t(blueWeight)))));
    return _mm_srai_epi32(sum, 18);
  }
  // Cb bytes of the eight blocks, then their Cr bytes.
  static __m128i Chroma16(const __m128i* top, const __m128i* bottom) {
    __m128i br0, gx0, br1, gx1;
    simd::BlockSums4(top[0], top[1], bottom[0], bottom[1], &br0, &gx0);
    simd::BlockSums4(top[2], top[3], bottom[2], bottom[3], &br1, &gx1);
    __m128i cb = _mm_packs_epi32(Chroma4(br0, gx0, -21709, -32768, 11059), Chroma4(br1, gx1, -21709, -32768, 11059));
    __m128i cr = _mm_packs_epi32(Chroma4(br0, gx0, -27439, 5329, -32768), Chroma4(br1, gx1, -27439, 5329, -32768));
    return _mm_packus_epi16(cb, cr);
  }
#endif
};

// The row loops below are kept separate and free of branches so that each one vectorises: luma
// reads one row, chroma reads the two rows of a block pair again (they are still in cache).

template <uint32_t kBytesPerPixel, class Math>
void LumaRow(const uint8_t* __restrict row, uint8_t* __restrict luma, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) luma[x] = Math::Luma(LoadPixel<kBytesPerPixel>(row + kBytesPerPixel * x));
}

template <uint32_t kBytesPerPixel>
inline BlockSums SumBlockAt(const uint8_t* row0, const uint8_t* row1, uint32_t block) {
  constexpr uint32_t kStep = kBytesPerPixel;
  return SumBlock(LoadPixel<kStep>(row0 + 2 * kStep * block), LoadPixel<kStep>(row0 + 2 * kStep * block + kStep),
                  LoadPixel<kStep>(row1 + 2 * kStep * block), LoadPixel<kStep>(row1 + 2 * kStep * block + kStep));
}

template <uint32_t kBytesPerPixel, class Math>
void InterleavedChromaRow(const uint8_t* __restrict row0, const uint8_t* __restrict row1, uint8_t* __restrict pairs,
                          uint32_t blocks) {
  for (uint32_t i = 0; i < blocks; ++i) {
    BlockSums sums = SumBlockAt<kBytesPerPixel>(row0, row1, i);
    Store16(pairs + 2 * i, uint32_t(Math::First(sums)) | uint32_t(Math::Second(sums)) << 8);
  }
}

template <uint32_t kBytesPerPixel, class Math>
void SplitChromaRow(const uint8_t* __restrict row0, const uint8_t* __restrict row1, uint8_t* __restrict first,
                    uint8_t* __restrict second, uint32_t blocks) {
  for (uint32_t i = 0; i < blocks; ++i) {
    BlockSums sums = SumBlockAt<kBytesPerPixel>(row0, row1, i);
    first[i] = Math::First(sums);
    second[i] = Math::Second(sums);
  }
}

// One chroma row of a layout, where its blocks' pairs go: side by side in one plane (formats 6 and
// 20), or the first bytes in one plane and the second in another (format 4). `room` is the number
// of blocks the row holds; only the odd column's block can find none, when the pitch is the odd
// width.
struct InterleavedChroma {
  uint8_t* pairs;
  uint32_t room;

  template <uint32_t kBytesPerPixel, class Math>
  void Blocks(const uint8_t* row0, const uint8_t* row1, uint32_t firstBlock, uint32_t count) const {
    InterleavedChromaRow<kBytesPerPixel, Math>(row0, row1, pairs + 2 * size_t(firstBlock), count);
  }
  void Edge(uint32_t block, uint8_t first, uint8_t second) const {
    if (block < room) Store16(pairs + 2 * size_t(block), uint32_t(first) | uint32_t(second) << 8);
  }
#if defined(__SSE2__)
  void Store16Pixels(uint32_t firstBlock, __m128i pairs16) const { simd::Store(pairs + 2 * size_t(firstBlock), pairs16); }
#endif
};

struct SplitChroma {
  uint8_t* first;
  uint8_t* second;
  uint32_t room;

  template <uint32_t kBytesPerPixel, class Math>
  void Blocks(const uint8_t* row0, const uint8_t* row1, uint32_t firstBlock, uint32_t count) const {
    SplitChromaRow<kBytesPerPixel, Math>(row0, row1, first + firstBlock, second + firstBlock, count);
  }
  void Edge(uint32_t block, uint8_t firstByte, uint8_t secondByte) const {
    if (block < room) {
      first[block] = firstByte;
      second[block] = secondByte;
    }
  }
#if defined(__SSE2__)
  void Store16Pixels(uint32_t firstBlock, __m128i firstsThenSeconds) const {
    simd::StoreLow(first + firstBlock, firstsThenSeconds);
    simd::StoreLow(second + firstBlock, _mm_unpackhi_epi64(firstsThenSeconds, firstsThenSeconds));
  }
#endif
};

#if defined(__SSE2__)
// Sixteen pixels of one or two rows at a time: the first plane's bytes of each row and the eight
// blocks' chroma. With one row (the odd last one) it is its own second row.
template <bool kTwoRows, class Math, class Chroma>
void RowPair16(const uint8_t* row0, const uint8_t* row1, uint8_t* luma0, uint8_t* luma1, const Chroma& chroma,
               uint32_t pixels) {
  for (uint32_t x = 0; x < pixels; x += 16) {
    __m128i a[4], b[4];
    for (int k = 0; k < 4; ++k) {
      a[k] = simd::Load(row0 + 4 * size_t(x) + 16 * k);
      b[k] = kTwoRows ? simd::Load(row1 + 4 * size_t(x) + 16 * k) : a[k];
    }
    simd::Store(luma0 + x, simd::Narrow(Math::Luma4(a[0]), Math::Luma4(a[1]), Math::Luma4(a[2]), Math::Luma4(a[3])));
    if constexpr (kTwoRows) {
      simd::Store(luma1 + x, simd::Narrow(Math::Luma4(b[0]), Math::Luma4(b[1]), Math::Luma4(b[2]), Math::Luma4(b[3])));
    }
    chroma.Store16Pixels(x / 2, Math::Chroma16(a, b));
  }
}
#endif

// Walks a region in pairs of rows, the odd last row paired with itself: whole groups of 16 pixels
// with SSE2 for 32-bit sources, the rest with the plain loops, the odd column's block last from its
// pixels counted twice. `chromaRow(i)` says where chroma row i goes.
template <uint32_t kBytesPerPixel, class Math, typename ChromaRowAt>
void Convert420(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height, uint8_t* lumaPlane,
                uint32_t lumaPitch, ChromaRowAt chromaRow) {
  constexpr uint32_t kStep = kBytesPerPixel;
  const uint32_t blocks = width / 2;
  uint32_t fast = 0;
#if defined(__SSE2__)
  if constexpr (kStep == 4) fast = width & ~15u;
#endif
  for (uint32_t y = 0; y < height; y += 2) {
    const bool two = y + 1 < height;
    const uint8_t* row0 = source + size_t(y) * sourcePitch;
    const uint8_t* row1 = two ? row0 + sourcePitch : row0;
    uint8_t* luma0 = lumaPlane + size_t(y) * lumaPitch;
    uint8_t* luma1 = two ? luma0 + lumaPitch : nullptr;
    const auto chroma = chromaRow(y / 2);
#if defined(__SSE2__)
    if constexpr (kStep == 4) {
      if (two) {
        RowPair16<true, Math>(row0, row1, luma0, luma1, chroma, fast);
      } else {
        RowPair16<false, Math>(row0, row1, luma0, luma1, chroma, fast);
      }
    }
#endif
    LumaRow<kStep, Math>(row0 + kStep * size_t(fast), luma0 + fast, width - fast);
    if (two) LumaRow<kStep, Math>(row1 + kStep * size_t(fast), luma1 + fast, width - fast);
    chroma.template Blocks<kStep, Math>(row0 + kStep * size_t(fast), row1 + kStep * size_t(fast), fast / 2,
                                        blocks - fast / 2);
    if (width & 1) {
      uint32_t p = LoadPixel<kStep>(row0 + kStep * size_t(width - 1)), q = LoadPixel<kStep>(row1 + kStep * size_t(width - 1));
      BlockSums sums = SumBlock(p, p, q, q);
      chroma.Edge(blocks, Math::First(sums), Math::Second(sums));
    }
  }
}

void Row32To24(const uint8_t* __restrict s, uint8_t* __restrict d, uint32_t width) {
  uint32_t x = 0;
  // Eight pixels make three whole 64-bit words of B, G, R: each word read holds two pixels, whose
  // six colour bytes are closed up and then spliced across the words written.
  for (; x + 8 <= width; x += 8) {
    uint64_t packed[4];
    for (int i = 0; i < 4; ++i) {
      uint64_t two;
      std::memcpy(&two, s + 4 * x + 8 * i, sizeof two);
      packed[i] = (two & 0xFFFFFFull) | ((two >> 8) & 0xFFFFFF000000ull);
    }
    Store64(d + 3 * x, packed[0] | packed[1] << 48);
    Store64(d + 3 * x + 8, packed[1] >> 16 | packed[2] << 32);
    Store64(d + 3 * x + 16, packed[2] >> 32 | packed[3] << 16);
  }
  for (; x < width; ++x) {
    d[3 * x] = s[4 * x];
    d[3 * x + 1] = s[4 * x + 1];
    d[3 * x + 2] = s[4 * x + 2];
  }
}

void Row16To32(const uint8_t* __restrict s, uint8_t* __restrict d, uint32_t width) {
  uint32_t x = 0;
#if defined(__SSE2__)
  // Two registers an iteration: the loop's own bookkeeping is a fair share of eight pixels' work.
  for (; x + 16 <= width; x += 16) {
    simd::Expand565x8(s + 2 * size_t(x), d + 4 * size_t(x));
    simd::Expand565x8(s + 2 * size_t(x) + 16, d + 4 * size_t(x) + 32);
  }
  if (x + 8 <= width) {
    simd::Expand565x8(s + 2 * size_t(x), d + 4 * size_t(x));
    x += 8;
  }
#endif
  for (; x < width; ++x) {
    uint16_t pixel;
    std::memcpy(&pixel, s + 2 * x, sizeof pixel);
    uint32_t red = uint32_t(pixel) >> 11, green = (uint32_t(pixel) >> 5) & 0x3F, blue = pixel & 0x1Fu;
    Store32(d + 4 * x, red << 19 | green << 10 | blue << 3);
  }
}

template <uint32_t kBytesPerPixel>
void Planar420(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height,
               const PlanarPlanes& planes) {
  Convert420<kBytesPerPixel, JfifMath>(source, sourcePitch, width, height, planes.luma, planes.lumaPitch,
                                       [&](uint32_t row) {
                                         const size_t offset = size_t(row) * planes.chromaPitch;
                                         return SplitChroma{planes.cb + offset, planes.cr + offset, planes.chromaPitch};
                                       });
}

template <class Math>
void TwoPlane420(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height, uint8_t* plane1,
                 uint8_t* plane2, uint32_t pitch) {
  Convert420<4, Math>(source, sourcePitch, width, height, plane1, pitch, [&](uint32_t row) {
    return InterleavedChroma{plane2 + size_t(row) * pitch, pitch / 2};
  });
}

}  // namespace

void Convert32To24(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height,
                   uint8_t* destination, uint32_t destinationPitch) {
  for (uint32_t y = 0; y < height; ++y) {
    Row32To24(source + size_t(y) * sourcePitch, destination + size_t(y) * destinationPitch, width);
  }
}

void Convert16To32(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height,
                   uint8_t* destination, uint32_t destinationPitch) {
  for (uint32_t y = 0; y < height; ++y) {
    Row16To32(source + size_t(y) * sourcePitch, destination + size_t(y) * destinationPitch, width);
  }
}

void Convert1555To32(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height,
                     uint8_t* destination, uint32_t destinationPitch) {
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = source + size_t(y) * sourcePitch;
    uint8_t* d = destination + size_t(y) * destinationPitch;
    for (uint32_t x = 0; x < width; ++x) {
      uint16_t pixel;
      std::memcpy(&pixel, s + 2 * size_t(x), sizeof pixel);
      const uint32_t red = (uint32_t(pixel) >> 10) & 0x1F, green = (uint32_t(pixel) >> 5) & 0x1F, blue = pixel & 0x1Fu;
      Store32(d + 4 * size_t(x), red << 19 | green << 11 | blue << 3);
    }
  }
}

void Convert24To32(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height,
                   uint8_t* destination, uint32_t destinationPitch) {
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = source + size_t(y) * sourcePitch;
    uint8_t* d = destination + size_t(y) * destinationPitch;
    for (uint32_t x = 0; x < width; ++x) Store32(d + 4 * size_t(x), Load24(s + 3 * size_t(x)));
  }
}

void Copy32(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height, uint8_t* destination,
            uint32_t destinationPitch) {
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(destination + size_t(y) * destinationPitch, source + size_t(y) * sourcePitch, size_t(width) * 4);
  }
}

void Convert32ToSemiPlanar420(const uint8_t* source, uint32_t sourcePitch, uint32_t width,
                              uint32_t height, uint8_t* lumaPlane, uint8_t* chromaPlane,
                              uint32_t pitch) {
  TwoPlane420<SemiPlanarMath>(source, sourcePitch, width, height, lumaPlane, chromaPlane, pitch);
}

void ConvertToPlanar420(const uint8_t* source, uint32_t sourcePitch, uint32_t bytesPerPixel,
                        uint32_t width, uint32_t height, const PlanarPlanes& planes) {
  if (bytesPerPixel == 4) {
    Planar420<4>(source, sourcePitch, width, height, planes);
  } else if (bytesPerPixel == 3) {
    Planar420<3>(source, sourcePitch, width, height, planes);
  }
}

void Convert32ToGreenPlane420(const uint8_t* source, uint32_t sourcePitch, uint32_t width,
                              uint32_t height, uint8_t* greenPlane, uint8_t* blueRedPlane,
                              uint32_t pitch) {
  TwoPlane420<GreenPlaneMath>(source, sourcePitch, width, height, greenPlane, blueRedPlane, pitch);
}

}  // namespace driver
