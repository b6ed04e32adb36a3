// What the command-line program and the benchmarks draw into a frame buffer: a desktop with a
// gradient background, windows with title bars and rows of text-like strokes, and the changes a
// user makes to it (a window moved, a line typed).
#pragma once
#include <cstdint>
#include <vector>

#include "driver/adapter.h"

namespace nivra {

// A frame buffer of B, G, R, X pixels without row padding, owned by the caller.
struct Canvas {
  uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;

  uint8_t* At(uint32_t x, uint32_t y) const { return pixels + (size_t(y) * width + x) * 4; }
  // Rectangles are clipped to the canvas.
  void Fill(const driver::DirtyRect& rect, uint8_t r, uint8_t g, uint8_t b) const;
  // A window: a title bar in `shade` over a light body with rows of text.
  void DrawWindow(const driver::DirtyRect& rect, uint8_t shade) const;
  // Dark text-like strokes in cells of 7 x 18 pixels inside `rect`, chosen by `seed`.
  void TypeText(const driver::DirtyRect& rect, uint32_t seed) const;
  // Moves the pixels of `from` so that its top-left corner lands at (x, y); what is left
  // uncovered gets the desktop's background.
  void MoveRect(const driver::DirtyRect& from, int32_t x, int32_t y) const;
  // The desktop's background colour at (x, y).
  void Background(uint32_t x, uint32_t y, uint8_t* bgrx) const;
};

// Background and a grid of windows of 560 x 300 pixels every 640 x 360.
void PaintDesktop(const Canvas& canvas);
std::vector<uint8_t> DesktopFrame(uint32_t width, uint32_t height);

// A mouse arrow of kArrowSide x kArrowSide pixels in B, G, R, alpha (white with a black edge,
// transparent around it), rows of kArrowSide * 4 bytes; its hotspot is the top-left corner.
inline constexpr uint32_t kArrowSide = 32;
std::vector<uint8_t> ArrowCursor();

}  // namespace nivra
