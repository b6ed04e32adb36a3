// A picture as an output shows it (8-bit R, G, B per pixel, rows without padding), the cursor
// drawn over it, and its PNG file.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace device {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width x height x 3 bytes, R first

  static Picture Black(int width, int height);
  uint8_t* At(int x, int y) { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
  const uint8_t* At(int x, int y) const {
    return rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
  }
  // Copies `source` with its top-left corner at (x, y); what falls outside is cut off.
  void Paste(const Picture& source, int x, int y);
};

// Cursor image formats as the slot header names them.
inline constexpr uint16_t kCursorAlpha = 1;      // B, G, R, alpha (not premultiplied)
inline constexpr uint16_t kCursorAndXor = 2;     // B, G, R XOR colour and an AND byte

// Draws a cursor image (pixels of 4 bytes, `pitch` bytes a row) with its top-left corner at
// (x, y). Unknown formats draw nothing.
void DrawCursor(Picture& picture, uint16_t format, int width, int height, int pitch,
                std::span<const uint8_t> pixels, int x, int y);

// Writes an 8-bit RGB PNG; false (with a message) when the file cannot be written.
bool WritePng(const Picture& picture, const std::string& path, std::string* error = nullptr);

}  // namespace device
