// JPEG decoding through libjpeg. libjpeg reports errors by a jump out of the library, so the
// functions that call it keep everything that needs a destructor outside the jump's reach.
#include "device/jpeg.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace device {

namespace {
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void ErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Corrupt data is only a warning to libjpeg; counted, and the picture refused.
void EmitMessage(j_common_ptr info, int level) {
  if (level < 0) ++info->err->num_warnings;
}

void OutputMessage(j_common_ptr) {}

void SetUp(jpeg_decompress_struct& info, ErrorManager& errors) {
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = ErrorExit;
  errors.base.emit_message = EmitMessage;
  errors.base.output_message = OutputMessage;
}

// Reads the header and, when `out` is given, decodes into it (`outSize` bytes of RGB). Returns
// false on any error or warning.
bool Run(std::span<const uint8_t> stream, JpegSize* size, uint8_t* out, size_t outSize) {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  SetUp(info, errors);
  jpeg_create_decompress(&info);
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  size->width = info.image_width;
  size->height = info.image_height;
  if (out != nullptr) {
    if (static_cast<size_t>(info.image_width) * info.image_height * 3 != outSize) {
      jpeg_destroy_decompress(&info);
      return false;
    }
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const size_t pitch = static_cast<size_t>(info.output_width) * 3;
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = out + pitch * info.output_scanline;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  }
  const bool clean = errors.base.num_warnings == 0;
  jpeg_destroy_decompress(&info);
  return clean;
}
}  // namespace

std::optional<JpegSize> ReadJpegSize(std::span<const uint8_t> stream) {
  JpegSize size;
  if (stream.empty() || !Run(stream, &size, nullptr, 0)) return std::nullopt;
  return size;
}

std::optional<Picture> DecodeJpeg(std::span<const uint8_t> stream, uint32_t maxWidth,
                                  uint32_t maxHeight) {
  const std::optional<JpegSize> size = ReadJpegSize(stream);
  if (!size || size->width == 0 || size->height == 0 || size->width > maxWidth ||
      size->height > maxHeight) {
    return std::nullopt;
  }
  Picture picture = Picture::Black(static_cast<int>(size->width), static_cast<int>(size->height));
  JpegSize again;
  if (!Run(stream, &again, picture.rgb.data(), picture.rgb.size())) return std::nullopt;
  return picture;
}

}  // namespace device
