// Pictures: pasting, the cursor overlay (AND/XOR pairs and alpha) and PNG files through libpng.
#include "device/picture.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include "device/wire.h"

namespace device {

// Negative sizes clamp to zero, giving an empty picture with no pixel bytes.
Picture Picture::Black(int width, int height) {
  Picture picture;
  picture.width = std::max(width, 0);
  picture.height = std::max(height, 0);
  picture.rgb.assign(static_cast<size_t>(picture.width) * picture.height * 3, 0);
  return picture;
}

// Clips the source to the destination once for columns and in the loop for rows, then copies each
// row as one run. With x = -3, a 10-wide source and a 5-wide destination, left is 0 and right is
// 5, so source columns 3 to 7 land in columns 0 to 4.
void Picture::Paste(const Picture& source, int x, int y) {
  const int left = std::max(x, 0);
  const int right = std::min(x + source.width, width);
  if (left >= right) return;
  for (int row = std::max(y, 0); row < std::min(y + source.height, height); ++row) {
    const uint8_t* from = source.At(left - x, row - y);
    std::copy_n(from, static_cast<size_t>(right - left) * 3, At(left, row));
  }
}

void DrawCursor(Picture& picture, uint16_t format, int width, int height, int pitch,
                std::span<const uint8_t> pixels, int x, int y) {
  if (format != kCursorAlpha && format != kCursorAndXor) return;
  if (width <= 0 || height <= 0 || pitch < width * 4) return;
  // The last row needs only width x 4 bytes, not a whole pitch: height 2, pitch 40 and width 8
  // need 72 bytes.
  if (pixels.size() < static_cast<size_t>(pitch) * (height - 1) + static_cast<size_t>(width) * 4) {
    return;
  }
  for (int row = 0; row < height; ++row) {
    const int py = y + row;
    // Pixels off the picture are skipped one by one, so a cursor partly off screen still draws its
    // visible part.
    if (py < 0 || py >= picture.height) continue;
    for (int column = 0; column < width; ++column) {
      const int px = x + column;
      if (px < 0 || px >= picture.width) continue;
      const size_t at = static_cast<size_t>(row) * pitch + static_cast<size_t>(column) * 4;
      const uint8_t b = wire::GetU8(pixels, at);
      const uint8_t g = wire::GetU8(pixels, at + 1);
      const uint8_t r = wire::GetU8(pixels, at + 2);
      const uint8_t top = wire::GetU8(pixels, at + 3);
      uint8_t* out = picture.At(px, py);
      const uint8_t colour[3] = {r, g, b};
      for (int c = 0; c < 3; ++c) {
        if (format == kCursorAndXor) {
          // The AND byte masks each channel of the screen, the colour is then XORed in.
          out[c] = static_cast<uint8_t>((out[c] & top) ^ colour[c]);
        } else {
          // Alpha blend rounded to nearest: colour 255 at alpha 128 over 0 gives (32640 + 127) /
          // 255 = 128.
          out[c] = static_cast<uint8_t>((colour[c] * top + out[c] * (255 - top) + 127) / 255);
        }
      }
    }
  }
}

namespace {
// Hands libpng's message to the string given as its error pointer, then jumps back to the setjmp
// in WriteRows.
void PngError(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = message;
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

// libpng's errors jump back into this frame, which holds nothing that needs a destructor.
bool WriteRows(FILE* file, const Picture& picture, png_bytepp rows, std::string* message) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, message, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // The jump target is set before any call that may fail; after a jump both structures are
  // destroyed and false is returned.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}
}  // namespace

// The row pointers are built here, outside WriteRows, since libpng's error jump lands in that
// frame.
bool WritePng(const Picture& picture, const std::string& path, std::string* error) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgb.size() != static_cast<size_t>(picture.width) * picture.height * 3) {
    if (error) *error = "an empty picture has no PNG";
    return false;
  }
  std::vector<png_bytep> rows(static_cast<size_t>(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(picture.At(0, y));
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::string message;
  bool ok = WriteRows(file, picture, rows.data(), &message);
  // A failed close also fails the write, since buffered bytes may only reach the file when it is
  // closed.
  if (std::fclose(file) != 0) ok = false;
  // libpng's own message is preferred; the generic one covers a failure that left none, such as a
  // failed close.
  if (!ok && error) *error = message.empty() ? "cannot write " + path : message;
  return ok;
}

}  // namespace device
