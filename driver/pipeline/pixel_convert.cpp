// Pixel conversions into the device's payload layouts. The loops work on whole 2 x 2 blocks without
// branches: SSE2 for the two-plane layouts on the hot path, plain loops the compiler vectorises for
// the rest; the odd right column and odd bottom row are done apart by repeating the edge pixels.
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

// Format 6 arithmetic. The luma weights add up to 255, so the 16-bit sum never saturates.
inline uint8_t SemiPlanarLuma(uint32_t pixel) {
  uint32_t blue = pixel & 0xFF, green = (pixel >> 8) & 0xFF, red = (pixel >> 16) & 0xFF;
  return uint8_t((76 * red + 150 * green + 29 * blue + 128) >> 8);
}
inline uint8_t SemiPlanarCb(const BlockSums& s) {
  return uint8_t(Clamp255((16384 * s.blue - 10854 * s.green - 5529 * s.red + 16842752) >> 17));
}
inline uint8_t SemiPlanarCr(const BlockSums& s) {
  return uint8_t(Clamp255((16384 * s.red - 13719 * s.green - 2664 * s.blue + 16842752) >> 17));
}

// JFIF (T.871) full-range equations in 16-bit fixed point; chroma from block sums, so the shift
// divides by four as well and rounds the average.
inline uint8_t JfifLuma(uint32_t pixel) {
  uint32_t blue = pixel & 0xFF, green = (pixel >> 8) & 0xFF, red = (pixel >> 16) & 0xFF;
  return uint8_t((19595 * red + 38470 * green + 7471 * blue + 32768) >> 16);
}
inline uint8_t JfifCb(const BlockSums& s) {
  return uint8_t(Clamp255((-11059 * s.red - 21709 * s.green + 32768 * s.blue + (128 << 18) + (1 << 17)) >> 18));
}
inline uint8_t JfifCr(const BlockSums& s) {
  return uint8_t(Clamp255((32768 * s.red - 27439 * s.green - 5329 * s.blue + (128 << 18) + (1 << 17)) >> 18));
}

inline void Store16(uint8_t* p, uint32_t value) {
  uint16_t half = uint16_t(value);
  std::memcpy(p, &half, sizeof half);
}

// The row loops below are kept separate and free of branches so that each one vectorises: luma
// reads one row, chroma reads the two rows of a block pair again (they are still in cache).
// `blocks` counts whole 2 x 2 blocks; the odd last column is done by the caller.

template <uint32_t kBytesPerPixel, uint8_t (*kLuma)(uint32_t)>
void LumaRow(const uint8_t* __restrict row, uint8_t* __restrict luma, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) luma[x] = kLuma(LoadPixel<kBytesPerPixel>(row + kBytesPerPixel * x));
}

inline uint8_t GreenByte(uint32_t pixel) { return uint8_t(pixel >> 8); }

void SemiPlanarChromaRow(const uint8_t* __restrict row0, const uint8_t* __restrict row1,
                         uint8_t* __restrict chroma, uint32_t blocks) {
  for (uint32_t i = 0; i < blocks; ++i) {
    BlockSums sums = SumBlock(Load32(row0 + 8 * i), Load32(row0 + 8 * i + 4), Load32(row1 + 8 * i),
                              Load32(row1 + 8 * i + 4));
    Store16(chroma + 2 * i, uint32_t(SemiPlanarCb(sums)) | uint32_t(SemiPlanarCr(sums)) << 8);
  }
}

void BlueRedRow(const uint8_t* __restrict row0, const uint8_t* __restrict row1,
                uint8_t* __restrict blueRed, uint32_t blocks) {
  for (uint32_t i = 0; i < blocks; ++i) {
    BlockSums sums = SumBlock(Load32(row0 + 8 * i), Load32(row0 + 8 * i + 4), Load32(row1 + 8 * i),
                              Load32(row1 + 8 * i + 4));
    Store16(blueRed + 2 * i, uint32_t(sums.blue >> 2) | uint32_t(sums.red >> 2) << 8);
  }
}

template <uint32_t kBytesPerPixel>
void PlanarChromaRow(const uint8_t* __restrict row0, const uint8_t* __restrict row1,
                     uint8_t* __restrict cb, uint8_t* __restrict cr, uint32_t blocks) {
  constexpr uint32_t kStep = kBytesPerPixel;
  for (uint32_t i = 0; i < blocks; ++i) {
    BlockSums sums = SumBlock(LoadPixel<kStep>(row0 + 2 * kStep * i), LoadPixel<kStep>(row0 + 2 * kStep * i + kStep),
                              LoadPixel<kStep>(row1 + 2 * kStep * i), LoadPixel<kStep>(row1 + 2 * kStep * i + kStep));
    cb[i] = JfifCb(sums);
    cr[i] = JfifCr(sums);
  }
}

#if defined(__SSE2__)
// SSE2 (every x86-64 processor has it) for the two converters on the hot path, 16 pixels of a
// pair of rows at a time in 16-bit lanes: masking a pixel's word leaves B and R in its two 16-bit
// halves, shifting leaves G and X, and pmaddwd applies two weights and adds in one step.
namespace simd {

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i BlueRed(__m128i pixels) { return _mm_and_si128(pixels, _mm_set1_epi32(0x00FF00FF)); }
inline __m128i GreenX(__m128i pixels) { return _mm_srli_epi16(pixels, 8); }

// Four pixels' format-6 luma in 32-bit lanes.
inline __m128i SemiPlanarLuma4(__m128i pixels) {
  __m128i sum = _mm_add_epi32(_mm_madd_epi16(BlueRed(pixels), _mm_set1_epi32(76 << 16 | 29)),
                              _mm_madd_epi16(GreenX(pixels), _mm_set1_epi32(150)));
  return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(128)), 8);
}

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

// Two blocks' (first, second) byte pairs as 16-bit lanes 0 to 3; `first` and `second` hold their
// values in 32-bit lanes 0 and 2.
inline __m128i PairUp(__m128i first, __m128i second) {
  return _mm_shuffle_epi32(_mm_or_si128(first, _mm_slli_epi32(second, 16)), _MM_SHUFFLE(3, 1, 2, 0));
}

inline __m128i SemiPlanarChroma2(__m128i top, __m128i bottom) {
  __m128i br, gx;
  BlockSums2(top, bottom, &br, &gx);
  const __m128i round = _mm_set1_epi32(16842752);
  __m128i cb = _mm_add_epi32(_mm_madd_epi16(br, _mm_set_epi16(0, 0, -5529, 16384, 0, 0, -5529, 16384)),
                             _mm_madd_epi16(gx, _mm_set_epi16(0, 0, 0, -10854, 0, 0, 0, -10854)));
  __m128i cr = _mm_add_epi32(_mm_madd_epi16(br, _mm_set_epi16(0, 0, 16384, -2664, 0, 0, 16384, -2664)),
                             _mm_madd_epi16(gx, _mm_set_epi16(0, 0, 0, -13719, 0, 0, 0, -13719)));
  // Both sums stay between 0 and 2^25, so the shifted values fit 16 bits; the final byte packing
  // limits 256 to 255.
  return PairUp(_mm_srai_epi32(_mm_add_epi32(cb, round), 17), _mm_srai_epi32(_mm_add_epi32(cr, round), 17));
}

inline __m128i BlueRedAverage2(__m128i top, __m128i bottom) {
  __m128i br, gx;
  BlockSums2(top, bottom, &br, &gx);
  __m128i averages = _mm_srli_epi16(br, 2);
  return PairUp(_mm_and_si128(averages, _mm_set1_epi32(0xFFFF)), _mm_srli_epi32(averages, 16));
}

inline __m128i Green4(__m128i pixels) { return _mm_and_si128(GreenX(pixels), _mm_set1_epi32(0xFFFF)); }

// Sixteen pixels of one or two rows: luma (or green) bytes and eight chroma (or blue/red) pairs.
template <bool kTwoRows, __m128i (*kPlane1)(__m128i), __m128i (*kPlane2)(__m128i, __m128i)>
void RowPair16(const uint8_t* row0, const uint8_t* row1, uint8_t* first0, uint8_t* first1, uint8_t* second,
               uint32_t pixels) {
  for (uint32_t x = 0; x < pixels; x += 16) {
    __m128i a[4], b[4];
    for (int k = 0; k < 4; ++k) {
      a[k] = Load(row0 + 4 * size_t(x) + 16 * k);
      b[k] = kTwoRows ? Load(row1 + 4 * size_t(x) + 16 * k) : a[k];
    }
    Store(first0 + x, Narrow(kPlane1(a[0]), kPlane1(a[1]), kPlane1(a[2]), kPlane1(a[3])));
    if constexpr (kTwoRows) Store(first1 + x, Narrow(kPlane1(b[0]), kPlane1(b[1]), kPlane1(b[2]), kPlane1(b[3])));
    __m128i low = _mm_unpacklo_epi64(kPlane2(a[0], b[0]), kPlane2(a[1], b[1]));
    __m128i high = _mm_unpacklo_epi64(kPlane2(a[2], b[2]), kPlane2(a[3], b[3]));
    Store(second + x, _mm_packus_epi16(low, high));
  }
}

}  // namespace simd
#endif

// Walks a region in pairs of rows for the two-plane layouts (formats 6 and 20): whole groups of 16
// pixels with SSE2 where it exists, the rest with the plain loops, the odd column last.
template <uint8_t (*kPlane1)(uint32_t), void (*kPlane2Row)(const uint8_t*, const uint8_t*, uint8_t*, uint32_t),
          void (*kEdgePair)(uint32_t, uint32_t, uint8_t*)
#if defined(__SSE2__)
          , __m128i (*kSimd1)(__m128i), __m128i (*kSimd2)(__m128i, __m128i)
#endif
          >
void TwoPlane420(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height, uint8_t* plane1,
                 uint8_t* plane2, uint32_t pitch) {
  const uint32_t blocks = width / 2, pairsRoom = pitch / 2;
  uint32_t fast = 0;
#if defined(__SSE2__)
  fast = width & ~15u;
#endif
  for (uint32_t y = 0; y < height; y += 2) {
    const bool two = y + 1 < height;
    const uint8_t* row0 = source + size_t(y) * sourcePitch;
    const uint8_t* row1 = two ? row0 + sourcePitch : row0;
    uint8_t* first0 = plane1 + size_t(y) * pitch;
    uint8_t* first1 = two ? first0 + pitch : nullptr;
    uint8_t* second = plane2 + size_t(y / 2) * pitch;
#if defined(__SSE2__)
    if (two) {
      simd::RowPair16<true, kSimd1, kSimd2>(row0, row1, first0, first1, second, fast);
    } else {
      simd::RowPair16<false, kSimd1, kSimd2>(row0, row1, first0, first1, second, fast);
    }
#endif
    LumaRow<4, kPlane1>(row0 + 4 * size_t(fast), first0 + fast, width - fast);
    if (two) LumaRow<4, kPlane1>(row1 + 4 * size_t(fast), first1 + fast, width - fast);
    kPlane2Row(row0 + 4 * size_t(fast), row1 + 4 * size_t(fast), second + fast, blocks - fast / 2);
    if ((width & 1) && blocks < pairsRoom) {
      kEdgePair(Load32(row0 + 4 * size_t(width - 1)), Load32(row1 + 4 * size_t(width - 1)), second + 2 * blocks);
    }
  }
}

void SemiPlanarEdgePair(uint32_t p, uint32_t q, uint8_t* pair) {
  BlockSums sums = SumBlock(p, p, q, q);
  pair[0] = SemiPlanarCb(sums);
  pair[1] = SemiPlanarCr(sums);
}

void BlueRedEdgePair(uint32_t p, uint32_t q, uint8_t* pair) {
  BlockSums sums = SumBlock(p, p, q, q);
  pair[0] = uint8_t(sums.blue >> 2);
  pair[1] = uint8_t(sums.red >> 2);
}

// Walks a region in pairs of rows. For each pair it calls `luma(row, y)` for the rows that exist
// and `chroma(row0, row1, chromaRow, blocks, edgeColumn)` once, with row1 = row0 for an odd last
// row; edgeColumn is the odd last column's x, or ~0u when the width is even.
template <typename Luma, typename Chroma>
void ForEachRowPair(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height,
                    Luma luma, Chroma chroma) {
  const uint32_t blocks = width / 2;
  const uint32_t edgeColumn = (width & 1) ? width - 1 : ~0u;
  for (uint32_t y = 0; y < height; y += 2) {
    const uint8_t* row0 = source + size_t(y) * sourcePitch;
    const uint8_t* row1 = y + 1 < height ? row0 + sourcePitch : row0;
    luma(row0, y);
    if (y + 1 < height) luma(row1, y + 1);
    chroma(row0, row1, y / 2, blocks, edgeColumn);
  }
}

}  // namespace

namespace {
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
  for (uint32_t x = 0; x < width; ++x) {
    uint16_t pixel;
    std::memcpy(&pixel, s + 2 * x, sizeof pixel);
    uint32_t red = uint32_t(pixel) >> 11, green = (uint32_t(pixel) >> 5) & 0x3F, blue = pixel & 0x1Fu;
    Store32(d + 4 * x, red << 19 | green << 10 | blue << 3);
  }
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

void Convert32ToSemiPlanar420(const uint8_t* source, uint32_t sourcePitch, uint32_t width,
                              uint32_t height, uint8_t* lumaPlane, uint8_t* chromaPlane,
                              uint32_t pitch) {
  TwoPlane420<SemiPlanarLuma, SemiPlanarChromaRow, SemiPlanarEdgePair
#if defined(__SSE2__)
              , simd::SemiPlanarLuma4, simd::SemiPlanarChroma2
#endif
              >(source, sourcePitch, width, height, lumaPlane, chromaPlane, pitch);
}

namespace {
template <uint32_t kBytesPerPixel>
void Planar420(const uint8_t* source, uint32_t sourcePitch, uint32_t width, uint32_t height,
               const PlanarPlanes& planes) {
  constexpr uint32_t kStep = kBytesPerPixel;
  ForEachRowPair(
      source, sourcePitch, width, height,
      [&](const uint8_t* row, uint32_t y) {
        LumaRow<kStep, JfifLuma>(row, planes.luma + size_t(y) * planes.lumaPitch, width);
      },
      [&](const uint8_t* row0, const uint8_t* row1, uint32_t chromaRow, uint32_t blocks, uint32_t edge) {
        uint8_t* cb = planes.cb + size_t(chromaRow) * planes.chromaPitch;
        uint8_t* cr = planes.cr + size_t(chromaRow) * planes.chromaPitch;
        PlanarChromaRow<kStep>(row0, row1, cb, cr, blocks);
        if (edge != ~0u && blocks < planes.chromaPitch) {
          uint32_t p = LoadPixel<kStep>(row0 + kStep * edge), q = LoadPixel<kStep>(row1 + kStep * edge);
          BlockSums sums = SumBlock(p, p, q, q);
          cb[blocks] = JfifCb(sums);
          cr[blocks] = JfifCr(sums);
        }
      });
}
}  // namespace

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
  TwoPlane420<GreenByte, BlueRedRow, BlueRedEdgePair
#if defined(__SSE2__)
              , simd::Green4, simd::BlueRedAverage2
#endif
              >(source, sourcePitch, width, height, greenPlane, blueRedPlane, pitch);
}

}  // namespace driver
