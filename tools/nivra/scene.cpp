// Drawing on a frame buffer, in plain loops: the pictures only have to be deterministic and look
// like a desktop, with hard edges, flat areas, gradients and text.
#include "tools/nivra/scene.h"

#include <algorithm>
#include <cstring>

namespace nivra {
namespace {

// Only clamps each edge. A rectangle wholly outside the canvas comes back with right <= left or
// bottom <= top, and the callers' loops then run zero times.
driver::DirtyRect Clip(const driver::DirtyRect& rect, uint32_t width, uint32_t height) {
  return {std::max(rect.left, 0), std::max(rect.top, 0), std::min(rect.right, int32_t(width)),
          std::min(rect.bottom, int32_t(height))};
}

}  // namespace

void Canvas::Background(uint32_t x, uint32_t y, uint8_t* bgrx) const {
  // Each channel ramps across the canvas. With width 1920, blue at x = 960 is 90 + 960 * 100 /
  // 1920 = 140.
  bgrx[0] = uint8_t(90 + x * 100 / width);
  bgrx[1] = uint8_t(60 + y * 80 / height);
  bgrx[2] = uint8_t(40 + (x + y) * 40 / (width + height));
  bgrx[3] = 0;
}

void Canvas::Fill(const driver::DirtyRect& rect, uint8_t r, uint8_t g, uint8_t b) const {
  const driver::DirtyRect c = Clip(rect, width, height);
  for (int32_t y = c.top; y < c.bottom; ++y) {
    for (int32_t x = c.left; x < c.right; ++x) {
      uint8_t* p = At(uint32_t(x), uint32_t(y));
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
    }
  }
}

void Canvas::TypeText(const driver::DirtyRect& rect, uint32_t seed) const {
  const driver::DirtyRect c = Clip(rect, width, height);
  for (int32_t y = c.top; y < c.bottom; ++y) {
    // Rows and columns are counted from the unclipped rectangle, so clipping cuts the text pattern
    // without shifting it.
    const uint32_t row = uint32_t(y - rect.top);
    // Within each 18-row line, rows 7 to 15 carry strokes: 9 of every 18.
    if (row % 18 <= 6 || row % 18 >= 16) continue;  // the gap between lines
    for (int32_t x = c.left; x < c.right; ++x) {
      const uint32_t column = uint32_t(x - rect.left);
      // About one 7-column cell in nine is left blank. The choice shifts with the line and the
      // seed, so the spaces do not line up in columns.
      const bool space = (column / 7 + row / 18 + seed) % 9 == 0;
      if (!space && (column * 5 + row * 3 + seed) % 7 < 3) {
        uint8_t* p = At(uint32_t(x), uint32_t(y));
        p[0] = p[1] = p[2] = 28, p[3] = 0;
      }
    }
  }
}

void Canvas::DrawWindow(const driver::DirtyRect& rect, uint8_t shade) const {
  // The title bar is 26 rows tall. The text is inset 20 pixels on the left and 40 on the right.
  // The seed comes from the window's position, so windows at different places get different text.
  Fill({rect.left, rect.top, rect.right, rect.top + 26}, 40, uint8_t(shade / 2 + 20), shade);
  Fill({rect.left, rect.top + 26, rect.right, rect.bottom}, 242, 242, 242);
  TypeText({rect.left + 20, rect.top + 26, rect.right - 40, rect.bottom}, uint32_t(rect.left + rect.top));
}

void Canvas::MoveRect(const driver::DirtyRect& from, int32_t x, int32_t y) const {
  const driver::DirtyRect source = Clip(from, width, height);
  const int32_t w = source.right - source.left, h = source.bottom - source.top;
  if (w <= 0 || h <= 0) return;
  // The source is copied out first because it may overlap the target. The source area is then
  // painted with background before the copy is written back.
  std::vector<uint8_t> copy(size_t(w) * h * 4);
  for (int32_t row = 0; row < h; ++row) {
    std::memcpy(&copy[size_t(row) * w * 4], At(uint32_t(source.left), uint32_t(source.top + row)), size_t(w) * 4);
  }
  for (int32_t row = source.top; row < source.bottom; ++row) {
    for (int32_t column = source.left; column < source.right; ++column) {
      Background(uint32_t(column), uint32_t(row), At(uint32_t(column), uint32_t(row)));
    }
  }
  // The copy is indexed from the unclipped target origin (x, y), so a target that runs off the
  // canvas keeps the part that stays on.
  const driver::DirtyRect target = Clip({x, y, x + w, y + h}, width, height);
  for (int32_t row = target.top; row < target.bottom; ++row) {
    for (int32_t column = target.left; column < target.right; ++column) {
      std::memcpy(At(uint32_t(column), uint32_t(row)), &copy[(size_t(row - y) * w + size_t(column - x)) * 4], 4);
    }
  }
}

void PaintDesktop(const Canvas& canvas) {
  for (uint32_t y = 0; y < canvas.height; ++y) {
    for (uint32_t x = 0; x < canvas.width; ++x) canvas.Background(x, y, canvas.At(x, y));
  }
  // One window per 640 x 360 cell, inset 40 and 30 pixels. Windows in partial cells at the right
  // or bottom edge are clipped by Fill.
  for (int32_t top = 0; top < int32_t(canvas.height); top += 360) {
    for (int32_t left = 0; left < int32_t(canvas.width); left += 640) {
      canvas.DrawWindow({left + 40, top + 30, left + 600, top + 330}, 200);
    }
  }
}

std::vector<uint8_t> DesktopFrame(uint32_t width, uint32_t height) {
  // Four bytes per pixel with no row padding, matching Canvas::At.
  std::vector<uint8_t> frame(size_t(width) * height * 4);
  PaintDesktop({frame.data(), width, height});
  return frame;
}

std::vector<uint8_t> ArrowCursor() {
  std::vector<uint8_t> pixels(size_t(kArrowSide) * kArrowSide * 4, 0);
  // The arrow's head: row y covers columns 0 .. y/2 + 1 for the top 22 rows, then a stem.
  const auto inside = [](int x, int y) {
    // Row 10, for example, covers columns 0 to 6.
    if (y < 22) return x <= y / 2 + 1;
    // Stem: rows 22 to 30, columns 4 to 8.
    return y < 31 && x >= 4 && x <= 8;
  };
  for (int y = 0; y < int(kArrowSide); ++y) {
    for (int x = 0; x < int(kArrowSide); ++x) {
      if (!inside(x, y)) continue;
      // A shape pixel is black when any of its four neighbours falls outside `inside`, and white
      // otherwise.
      const bool edge = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) || !inside(x, y + 1);
      uint8_t* p = pixels.data() + (size_t(y) * kArrowSide + size_t(x)) * 4;
      const uint8_t shade = edge ? 0 : 255;
      p[0] = p[1] = p[2] = shade;
      // Only shape pixels get alpha 255. ArrowPixelsAmiss checks exactly those and skips the
      // transparent rest.
      p[3] = 255;
    }
  }
  return pixels;
}

}  // namespace nivra
