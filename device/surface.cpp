// Surface layouts and their conversions to and from RGB. Chroma is full-range YCbCr, the inverse of
// the equations the host's converters and JPEG use; 4:2:0 and 4:2:2 chroma belongs to the block of
// pixels it was averaged from.
#include "device/surface.h"

#include <algorithm>

namespace device {

namespace {
// Large enough for any monitor the adapter drives, small enough that a hostile size cannot make
// the device allocate without bound.
constexpr uint32_t kMaxSide = 8192;

// Saturates to the byte range, so conversion results such as -3 or 260 become 0 and 255 instead of
// wrapping.
uint8_t Clamp(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// Rows of one plane, read from or written to device memory as a block of `bytes` per row
// starting `firstByte` into each row.
struct PlaneRows {
  PlaneExtent plane;
  uint64_t firstRow = 0;
  uint64_t firstByte = 0;
  uint64_t rowCount = 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> data;

  // Rows are indexed by their surface row number, and Row subtracts firstRow, so only rows in
  // [firstRow, firstRow + rowCount) may be asked for.
  uint8_t* Row(uint64_t row) { return data.data() + (row - firstRow) * bytes; }
  const uint8_t* Row(uint64_t row) const { return data.data() + (row - firstRow) * bytes; }
  // Device address of the block in surface row `row`: the plane start, then whole pitches, then
  // the byte offset into the row. For example, pitch 4096, firstByte 40 and row 3 give
  // plane.address + 12328.
  uint64_t Address(uint64_t row) const { return plane.address + row * plane.pitch + firstByte; }
};

// Reads one row at a time because rows lie a pitch apart. The caller changes some bytes and Store
// writes the whole block back, so bytes in the block that the caller leaves alone keep their
// device values.
PlaneRows Load(const DeviceMemory& memory, const PlaneExtent& plane, uint64_t firstRow,
               uint64_t rowCount, uint64_t firstByte, uint64_t bytes) {
  PlaneRows rows{plane, firstRow, firstByte, rowCount, bytes, {}};
  rows.data.resize(rowCount * bytes);
  for (uint64_t r = firstRow; r < firstRow + rowCount; ++r) {
    memory.Read(rows.Address(r), std::span<uint8_t>(rows.Row(r), bytes));
  }
  return rows;
}

// Writes each row back to the address it was loaded from. This read-modify-write lets a writer
// update part of a block, such as one half of a packed pair, without disturbing the rest.
void Store(DeviceMemory& memory, const PlaneRows& rows) {
  for (uint64_t r = rows.firstRow; r < rows.firstRow + rows.rowCount; ++r) {
    memory.Write(rows.Address(r), std::span<const uint8_t>(rows.Row(r), rows.bytes));
  }
}

// The whole plane from row 0 and byte 0, so every surface row can be passed to Row.
PlaneRows LoadAll(const DeviceMemory& memory, const PlaneExtent& plane) {
  return Load(memory, plane, 0, plane.rows, 0, plane.rowBytes);
}

// Sums over the pixels of a block that lie inside [x0, x1) x [y0, y1) of the picture's frame.
struct BlockSums {
  int cb = 0, cr = 0, b = 0, r = 0, count = 0;
};
// Cell (bx, by) covers surface pixels [bx*cellW, (bx+1)*cellW) x [by*cellH, (by+1)*cellH).
// Subtracting the origin turns them into block coordinates, and pixels outside the block are
// skipped. Example: with 2 x 2 cells and the block at x = 3, cell bx = 1 covers surface x 2..3,
// which is block x -1..0, so only block column 0 counts and count is at most 2. The r and b sums
// are plain RGB, for the green/blue/red layout.
BlockSums SumBlock(const Picture& block, const std::vector<Ycc>& ycc, int bx, int by, int cellW,
                   int cellH, int originX, int originY) {
  BlockSums sums;
  for (int dy = 0; dy < cellH; ++dy) {
    for (int dx = 0; dx < cellW; ++dx) {
      const int px = bx * cellW + dx - originX;
      const int py = by * cellH + dy - originY;
      if (px < 0 || py < 0 || px >= block.width || py >= block.height) continue;
      const size_t i = static_cast<size_t>(py) * block.width + px;
      sums.cb += ycc[i].cb;
      sums.cr += ycc[i].cr;
      sums.r += block.rgb[i * 3];
      sums.b += block.rgb[i * 3 + 2];
      ++sums.count;
    }
  }
  return sums;
}

// Mean rounded to nearest: a sum of 7 over a count of 2 gives (7 + 1) / 2 = 4. Count must be
// nonzero.
uint8_t Average(int sum, int count) { return static_cast<uint8_t>((sum + count / 2) / count); }

// The chroma sample of a 4:2:0 plane for pixel (x, y); odd last rows and columns borrow their
// neighbours' (the host's converters leave them out).
uint64_t ChromaIndex(uint64_t pixel, uint64_t samples) { return std::min(pixel / 2, samples - 1); }
}  // namespace

// CheckSurface reports any type outside this list as BadDimensions.
bool IsSurfaceType(uint32_t type) {
  switch (type) {
    case surface_type::kPacked422:
    case surface_type::kPlanar420:
    case surface_type::kSemiPlanar420:
    case surface_type::kBgrx:
    case surface_type::kBgr:
    case surface_type::kPlanar444:
    case surface_type::kGreenBlueRed:
    case surface_type::kClientPlanar444:
      return true;
    default:
      return false;
  }
}

// Only BGRX, BGR and packed 4:2:2 store more than one byte per pixel in plane 0. Planar layouts
// keep one luma or green byte per pixel there, and unknown types also get 1.
uint32_t Plane0BytesPerPixel(uint32_t type) {
  switch (type) {
    case surface_type::kPacked422: return 2;
    case surface_type::kBgrx: return 4;
    case surface_type::kBgr: return 3;
    default: return 1;
  }
}

// Extents come from width and height alone. Every plane after the first uses pitch1. Halved sizes
// round down, and a plane with zero bytes or rows is dropped, so callers must check how many
// planes came back before indexing chroma.
std::vector<PlaneExtent> SurfacePlanes(const Surface& s) {
  const uint64_t w = s.width;
  const uint64_t h = s.height;
  std::vector<PlaneExtent> planes;
  auto add = [&planes](uint32_t address, uint32_t pitch, uint64_t rowBytes, uint64_t rows) {
    if (rowBytes > 0 && rows > 0) planes.push_back({address, pitch, rowBytes, rows});
  };
  switch (s.type) {
    case surface_type::kPacked422:
      // Pixels go in 4-byte pairs, and an odd width still takes a whole pair: width 5 gives 3
      // pairs, 12 bytes.
      add(s.plane[0], s.pitch0, 4 * ((w + 1) / 2), h);
      break;
    case surface_type::kPlanar420:
      add(s.plane[0], s.pitch0, w, h);
      // The Cb and Cr planes share pitch1. For 5 x 3 they hold 2 samples by 1 row, so the last
      // column and row borrow neighbouring samples.
      add(s.plane[1], s.pitch1, w / 2, h / 2);
      add(s.plane[2], s.pitch1, w / 2, h / 2);
      break;
    case surface_type::kSemiPlanar420:
    case surface_type::kGreenBlueRed:
      add(s.plane[0], s.pitch0, w, h);
      // Interleaved Cb Cr pairs take two bytes per 2-pixel column: width 5 gives 4 bytes.
      add(s.plane[1], s.pitch1, 2 * (w / 2), h / 2);
      break;
    case surface_type::kBgrx:
      add(s.plane[0], s.pitch0, 4 * w, h);
      break;
    case surface_type::kBgr:
      add(s.plane[0], s.pitch0, 3 * w, h);
      break;
    case surface_type::kPlanar444:
    case surface_type::kClientPlanar444:
      add(s.plane[0], s.pitch0, w, h);
      add(s.plane[1], s.pitch1, w, h);
      add(s.plane[2], s.pitch1, w, h);
      break;
    default:
      break;
  }
  return planes;
}

SurfaceProblem CheckSurface(const Surface& surface, const DeviceMemory& memory) {
  // Type and size are checked before SurfacePlanes, so the extents it derives stay bounded by
  // kMaxSide.
  if (!IsSurfaceType(surface.type)) return SurfaceProblem::BadDimensions;
  if (surface.width == 0 || surface.height == 0 || surface.width > kMaxSide ||
      surface.height > kMaxSide) {
    return SurfaceProblem::BadDimensions;
  }
  for (const PlaneExtent& plane : SurfacePlanes(surface)) {
    // A one-row plane never steps by its pitch. For more rows, a pitch shorter than a row would
    // make rows overlap.
    if (plane.rows > 1 && plane.pitch < plane.rowBytes) return SurfaceProblem::BadDimensions;
    // The range runs to one past the last byte of the last row: 3 rows of 200 bytes at pitch 256
    // span 2 * 256 + 200 = 712 bytes.
    if (!memory.Contains(plane.address, plane.End() - plane.address)) {
      return SurfaceProblem::OutOfRange;
    }
  }
  return SurfaceProblem::None;
}

Ycc RgbToYcc(uint8_t r, uint8_t g, uint8_t b) {
  // 16-bit fixed point with rounding; Cb and Cr carry the +128 offset in the constant.
  const int y = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
  // Each chroma row's coefficients sum to zero, so grey input lands exactly on 128. For white,
  // -11059 - 21709 + 32768 = 0 leaves (128 << 16 + 32768) >> 16 = 128.
  const int cb = (-11059 * r - 21709 * g + 32768 * b + (128 << 16) + 32768) >> 16;
  const int cr = (32768 * r - 27439 * g - 5329 * b + (128 << 16) + 32768) >> 16;
  return {Clamp(y), Clamp(cb), Clamp(cr)};
}

// Neutral chroma (128) makes c and d zero, so all three channels equal y. Results are clamped
// because some YCbCr triples lie outside the RGB cube.
void YccToRgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* rgb) {
  const int c = cb - 128;
  const int d = cr - 128;
  rgb[0] = Clamp(y + ((91881 * d + 32768) >> 16));
  rgb[1] = Clamp(y + ((-22554 * c - 46802 * d + 32768) >> 16));
  rgb[2] = Clamp(y + ((116130 * c + 32768) >> 16));
}

// Each plane is loaded once in full and then converted pixel by pixel. Row indexes are not
// bounds-checked, so the surface must have passed CheckSurface.
Picture ReadSurface(const Surface& s, const DeviceMemory& memory) {
  Picture picture = Picture::Black(static_cast<int>(s.width), static_cast<int>(s.height));
  const std::vector<PlaneExtent> planes = SurfacePlanes(s);
  std::vector<PlaneRows> rows;
  rows.reserve(planes.size());
  for (const PlaneExtent& plane : planes) rows.push_back(LoadAll(memory, plane));
  for (uint64_t y = 0; y < s.height; ++y) {
    for (uint64_t x = 0; x < s.width; ++x) {
      uint8_t* out = picture.At(static_cast<int>(x), static_cast<int>(y));
      switch (s.type) {
        case surface_type::kBgr:
        case surface_type::kBgrx: {
          // These layouts store blue first, while the picture is R, G, B, so the bytes are
          // reversed. The fourth BGRX byte is ignored.
          const uint8_t* p = rows[0].Row(y) + x * Plane0BytesPerPixel(s.type);
          out[0] = p[2];
          out[1] = p[1];
          out[2] = p[0];
          break;
        }
        case surface_type::kPacked422: {
          // A pair is Y0 Cb Y1 Cr: the pixel's own luma at offset 0 or 2, plus the chroma the pair
          // shares.
          const uint8_t* pair = rows[0].Row(y) + (x / 2) * 4;
          YccToRgb(pair[(x % 2) * 2], pair[1], pair[3], out);
          break;
        }
        case surface_type::kPlanar444:
        case surface_type::kClientPlanar444:
          YccToRgb(rows[0].Row(y)[x], rows[1].Row(y)[x], rows[2].Row(y)[x], out);
          break;
        case surface_type::kPlanar420:
        case surface_type::kSemiPlanar420:
        case surface_type::kGreenBlueRed: {
          const uint8_t luma = rows[0].Row(y)[x];
          // Neutral chroma when there is no chroma plane (a one-pixel-high or one-pixel-wide
          // surface), so the pixel reads as grey of its luma.
          uint8_t first = 128, second = 128;
          if (rows.size() > 1) {
            // Height 5 gives 2 chroma rows, so y = 4 maps to min(2, 1) = 1.
            const uint64_t cy = ChromaIndex(y, rows[1].plane.rows);
            if (s.type == surface_type::kPlanar420) {
              // Planar rows hold one byte per sample, so rowBytes is the sample count. Semi-planar
              // rows hold pairs, so there are rowBytes / 2 samples, with the first at 2cx and the
              // second at 2cx + 1.
              const uint64_t cx = ChromaIndex(x, rows[1].plane.rowBytes);
              first = rows[1].Row(cy)[cx];
              second = rows[2].Row(cy)[cx];
            } else {
              const uint64_t cx = ChromaIndex(x, rows[1].plane.rowBytes / 2);
              first = rows[1].Row(cy)[cx * 2];
              second = rows[1].Row(cy)[cx * 2 + 1];
            }
          }
          // For this layout the second plane holds blue and red averages rather than Cb and Cr, so
          // they are copied without conversion.
          if (s.type == surface_type::kGreenBlueRed) {
            // A picture one pixel high or wide has no block averages: grey from its green.
            out[0] = rows.size() > 1 ? second : luma;
            out[1] = luma;
            out[2] = rows.size() > 1 ? first : luma;
          } else {
            YccToRgb(luma, first, second, out);
          }
          break;
        }
        default:
          break;
      }
    }
  }
  return picture;
}

// Converts the whole block to YCbCr first. Then, per layout, it loads only the rows and bytes the
// block touches, overwrites the block's part and stores them back. An empty block, or a surface
// with no planes, writes nothing.
void WriteSurface(const Surface& s, DeviceMemory& memory, uint32_t x, uint32_t y,
                  const Picture& block) {
  if (block.width <= 0 || block.height <= 0) return;
  const uint64_t w = static_cast<uint64_t>(block.width);
  const uint64_t h = static_cast<uint64_t>(block.height);
  std::vector<Ycc> ycc(w * h);
  for (size_t i = 0; i < ycc.size(); ++i) {
    ycc[i] = RgbToYcc(block.rgb[i * 3], block.rgb[i * 3 + 1], block.rgb[i * 3 + 2]);
  }
  const std::vector<PlaneExtent> planes = SurfacePlanes(s);
  if (planes.empty()) return;

  switch (s.type) {
    case surface_type::kBgr:
    case surface_type::kBgrx: {
      const uint64_t bpp = Plane0BytesPerPixel(s.type);
      // The block starts x * bpp bytes into each of rows y .. y + h - 1.
      PlaneRows rows = Load(memory, planes[0], y, h, x * bpp, w * bpp);
      for (uint64_t r = 0; r < h; ++r) {
        uint8_t* out = rows.Row(y + r);
        for (uint64_t c = 0; c < w; ++c) {
          const uint8_t* in = block.At(static_cast<int>(c), static_cast<int>(r));
          out[c * bpp] = in[2];
          out[c * bpp + 1] = in[1];
          out[c * bpp + 2] = in[0];
          // The BGRX padding byte is written as 0.
          if (bpp == 4) out[c * bpp + 3] = 0;
        }
      }
      Store(memory, rows);
      return;
    }
    case surface_type::kPacked422: {
      const uint64_t firstPair = x / 2;
      const uint64_t lastPair = (x + w - 1) / 2;
      // The pairs touched: x = 3 and w = 4 cover pixels 3..6, which are pairs 1..3, 12 bytes from
      // byte 4. Edge pairs half outside the block are loaded so the outside pixel keeps its luma.
      PlaneRows rows = Load(memory, planes[0], y, h, firstPair * 4, (lastPair - firstPair + 1) * 4);
      for (uint64_t r = 0; r < h; ++r) {
        for (uint64_t pair = firstPair; pair <= lastPair; ++pair) {
          uint8_t* out = rows.Row(y + r) + (pair - firstPair) * 4;
          // Cells are 2 x 1 and by = y + r with originY = y, so each pair's chroma comes only from
          // its pixels in block row r. Every pair here has at least one such pixel, so count is
          // nonzero.
          const BlockSums sums = SumBlock(block, ycc, static_cast<int>(pair),
                                          static_cast<int>(y + r), 2, 1, static_cast<int>(x),
                                          static_cast<int>(y));
          for (uint64_t half = 0; half < 2; ++half) {
            const uint64_t px = pair * 2 + half;
            // Only the luma of pixels inside the block changes; the other half of an edge pair
            // keeps its loaded value.
            if (px >= x && px < x + w) out[half * 2] = ycc[r * w + (px - x)].y;
          }
          out[1] = Average(sums.cb, sums.count);
          out[3] = Average(sums.cr, sums.count);
        }
      }
      Store(memory, rows);
      return;
    }
    default:
      break;
  }

  // Full-resolution first plane: luma, or green for the green/blue/red layout.
  PlaneRows first = Load(memory, planes[0], y, h, x, w);
  for (uint64_t r = 0; r < h; ++r) {
    for (uint64_t c = 0; c < w; ++c) {
      // The green/blue/red layout stores raw green here, not luma.
      first.Row(y + r)[c] = s.type == surface_type::kGreenBlueRed
                                ? block.rgb[(r * w + c) * 3 + 1]
                                : ycc[r * w + c].y;
    }
  }
  Store(memory, first);

  if (s.type == surface_type::kPlanar444 || s.type == surface_type::kClientPlanar444) {
    for (size_t p = 1; p < 3; ++p) {
      // 4:4:4 chroma is full resolution, so it takes the same rectangle as the first plane.
      PlaneRows rows = Load(memory, planes[p], y, h, x, w);
      for (uint64_t r = 0; r < h; ++r) {
        for (uint64_t c = 0; c < w; ++c) {
          rows.Row(y + r)[c] = p == 1 ? ycc[r * w + c].cb : ycc[r * w + c].cr;
        }
      }
      Store(memory, rows);
    }
    return;
  }

  // 4:2:0 chroma: the blocks the picture touches, as far as the plane holds them.
  if (planes.size() < 2) return;
  // Samples per chroma row: one byte each for planar, and one pair each for semi-planar and
  // green/blue/red.
  const uint64_t blockColumns = s.type == surface_type::kPlanar420 ? planes[1].rowBytes
                                                                   : planes[1].rowBytes / 2;
  const uint64_t bx0 = x / 2;
  const uint64_t by0 = y / 2;
  // Clamping to the plane drops blocks that have no samples of their own. For width 5 there are 2
  // block columns, so x = 4 and w = 1 give bx0 = 2 and bx1 = 1, and nothing is written.
  const uint64_t bx1 = std::min((x + w - 1) / 2, blockColumns - 1);
  const uint64_t by1 = std::min((y + h - 1) / 2, planes[1].rows - 1);
  if (bx0 > bx1 || by0 > by1) return;
  const uint64_t columns = bx1 - bx0 + 1;
  const uint64_t sampleBytes = s.type == surface_type::kPlanar420 ? 1 : 2;
  std::vector<PlaneRows> chroma;
  for (size_t p = 1; p < planes.size(); ++p) {
    chroma.push_back(
        Load(memory, planes[p], by0, by1 - by0 + 1, bx0 * sampleBytes, columns * sampleBytes));
  }
  for (uint64_t by = by0; by <= by1; ++by) {
    for (uint64_t bx = bx0; bx <= bx1; ++bx) {
      const BlockSums sums = SumBlock(block, ycc, static_cast<int>(bx), static_cast<int>(by), 2, 2,
                                      static_cast<int>(x), static_cast<int>(y));
      // Keeps Average from dividing by zero; a cell with no block pixels keeps its loaded samples.
      if (sums.count == 0) continue;
      const bool green = s.type == surface_type::kGreenBlueRed;
      const uint8_t a = green ? Average(sums.b, sums.count) : Average(sums.cb, sums.count);
      const uint8_t b = green ? Average(sums.r, sums.count) : Average(sums.cr, sums.count);
      // Rows are addressed by absolute chroma row; columns are relative to bx0, where the load
      // started.
      const uint64_t at = (bx - bx0) * sampleBytes;
      if (s.type == surface_type::kPlanar420) {
        chroma[0].Row(by)[at] = a;
        chroma[1].Row(by)[at] = b;
      } else {
        chroma[0].Row(by)[at] = a;
        chroma[0].Row(by)[at + 1] = b;
      }
    }
  }
  // Both planar chroma planes, or the single interleaved plane, go back to device memory.
  for (const PlaneRows& rows : chroma) Store(memory, rows);
}

// The decoded chroma must match the layout's subsampling exactly, and the position and size must
// be even along each halved axis, so each decoded sample lands on one surface sample. For 4:2:0 at
// x = 3, decoded sample 0 would cover pixels 3 and 4, which belong to two different surface
// blocks.
bool SurfaceTakesPlanes(const Surface& s, uint32_t x, uint32_t y, const JpegSize& coded) {
  const uint32_t sx = coded.chromaScaleX;
  const uint32_t sy = coded.chromaScaleY;
  const uint32_t w = coded.width;
  const uint32_t h = coded.height;
  auto whole = [](uint32_t value, uint32_t unit) { return value % unit == 0; };
  switch (s.type) {
    case surface_type::kPlanar444:
    case surface_type::kClientPlanar444:
      // 4:4:4 needs no alignment because every pixel has its own sample.
      return sx == 1 && sy == 1;
    case surface_type::kPlanar420:
    case surface_type::kSemiPlanar420:
      return sx == 2 && sy == 2 && whole(x, 2) && whole(y, 2) && whole(w, 2) && whole(h, 2);
    case surface_type::kPacked422:
      // Packed 4:2:2 halves only horizontally, so y and h may be odd.
      return sx == 2 && sy == 1 && whole(x, 2) && whole(w, 2);
    default:
      return false;
  }
}

// Rows are written straight from the decoded planes, one Write per row, with no read-back, since
// whole samples are replaced. The caller must have checked SurfaceTakesPlanes. cw is the decoded
// chroma width.
void WriteSurfacePlanes(const Surface& s, DeviceMemory& memory, uint32_t x, uint32_t y,
                        const YccPlanes& planes) {
  const uint64_t w = planes.size.width;
  const uint64_t h = planes.size.height;
  const uint64_t cw = planes.chromaWidth;
  auto at = [](uint32_t plane, uint64_t pitch, uint64_t row, uint64_t byte) {
    return uint64_t{plane} + row * pitch + byte;
  };
  if (s.type == surface_type::kPacked422) {
    // w is even here, so w / 2 pairs fill all 2w bytes. Chroma row r serves luma row r because the
    // vertical scale is 1.
    std::vector<uint8_t> row(w * 2);
    for (uint64_t r = 0; r < h; ++r) {
      const uint8_t* luma = planes.Row(0, r);
      const uint8_t* cb = planes.Row(1, r);
      const uint8_t* cr = planes.Row(2, r);
      for (uint64_t pair = 0; pair < w / 2; ++pair) {
        row[pair * 4] = luma[pair * 2];
        row[pair * 4 + 1] = cb[pair];
        row[pair * 4 + 2] = luma[pair * 2 + 1];
        row[pair * 4 + 3] = cr[pair];
      }
      // Byte x * 2 is a pair boundary because x is even.
      memory.Write(at(s.plane[0], s.pitch0, y + r, uint64_t{x} * 2), row);
    }
    return;
  }
  for (uint64_t r = 0; r < h; ++r) {
    memory.Write(at(s.plane[0], s.pitch0, y + r, x), std::span<const uint8_t>(planes.Row(0, r), w));
  }
  switch (s.type) {
    case surface_type::kPlanar444:
    case surface_type::kClientPlanar444:
      for (size_t c = 1; c < 3; ++c) {
        for (uint64_t r = 0; r < h; ++r) {
          memory.Write(at(s.plane[c], s.pitch1, y + r, x), std::span<const uint8_t>(planes.Row(c, r), w));
        }
      }
      return;
    case surface_type::kPlanar420:
      for (size_t c = 1; c < 3; ++c) {
        for (uint64_t r = 0; r < h / 2; ++r) {
          // Even x and y make chroma row y / 2 + r and column x / 2 exact, for h / 2 chroma rows.
          memory.Write(at(s.plane[c], s.pitch1, y / 2 + r, x / 2), std::span<const uint8_t>(planes.Row(c, r), cw));
        }
      }
      return;
    case surface_type::kSemiPlanar420: {
      std::vector<uint8_t> row(cw * 2);
      for (uint64_t r = 0; r < h / 2; ++r) {
        const uint8_t* cb = planes.Row(1, r);
        const uint8_t* cr = planes.Row(2, r);
        for (uint64_t c = 0; c < cw; ++c) {
          row[c * 2] = cb[c];
          row[c * 2 + 1] = cr[c];
        }
        // Byte x is the start of pair x / 2, because each pair takes two bytes.
        memory.Write(at(s.plane[1], s.pitch1, y / 2 + r, x), row);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace device
