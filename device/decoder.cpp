// The decoder of frame, region frame and rectangle commands. Raw frames arrive already laid out in
// their surface (the host stores them at the surface's address), so decoding them is checking that
// the payload holds the planes the descriptor names; JPEG is decoded and written into the layout.
#include "device/decoder.h"

#include <algorithm>

#include "device/jpeg.h"
#include "device/wire.h"

namespace device {

namespace {
// Every descriptor command starts its payload with a 48-byte descriptor, and the image data
// follows it.
constexpr size_t kDescriptorSize = 48;
constexpr uint32_t kFormatJpeg = 13;

// Descriptor commands.
constexpr uint32_t kRegionFrame0 = 1;
constexpr uint32_t kRegionFrame1 = 2;
constexpr uint32_t kFrame0 = 3;
constexpr uint32_t kFrame1 = 4;
constexpr uint32_t kRectangleUpdate = 7;

// The surface types a JPEG frame may be written into.
bool IsJpegFrameType(uint32_t type) {
  return type == surface_type::kPacked422 || type == surface_type::kSemiPlanar420 ||
         type == surface_type::kPlanar444 || type == surface_type::kClientPlanar444;
}

// For a raw frame the surface type must equal the format, because the bytes are already laid out
// in it.
bool IsRawFrameFormat(uint32_t format) {
  return format == surface_type::kPlanar420 || format == surface_type::kSemiPlanar420 ||
         format == surface_type::kBgr || format == surface_type::kGreenBlueRed;
}

// A value outside the enum falls through to BadDimensions.
std::optional<DecodeRefusal> FromProblem(SurfaceProblem problem) {
  switch (problem) {
    case SurfaceProblem::None: return std::nullopt;
    case SurfaceProblem::BadDimensions: return DecodeRefusal::BadDimensions;
    case SurfaceProblem::OutOfRange: return DecodeRefusal::SurfaceOutOfRange;
  }
  return DecodeRefusal::BadDimensions;
}

// Whether every plane of the surface lies inside the bytes the command brought.
bool PayloadHolds(const Surface& surface, uint64_t dataAddress, uint64_t dataBytes) {
  for (const PlaneExtent& plane : SurfacePlanes(surface)) {
    // Addresses are device-memory addresses. The data range starts right after the descriptor in
    // memory.
    if (plane.address < dataAddress || plane.End() > dataAddress + dataBytes) return false;
  }
  return true;
}

// A raw frame's descriptor names no size unless the picture is centred on a larger monitor. The
// height follows exactly from where the planes lie; the width only up to the pitch's rounding, so
// the output's mode settles it when it agrees with the pitch.
std::optional<FrameSize> RawFrameSize(const Surface& s, uint64_t dataAddress, uint64_t dataBytes,
                                      const std::optional<FrameSize>& mode) {
  // The rows from the first plane (or from plane 1 for planar 4:2:0) to the end of the data give
  // the height. For example, a BGR pitch of 5760 gives a widest width of 1920, and 6,220,800 data
  // bytes after plane 0 give 1080 rows.
  const uint64_t dataEnd = dataAddress + dataBytes;
  uint64_t widest = 0;
  uint64_t height = 0;
  uint64_t rounding = 16;
  switch (s.type) {
    case surface_type::kBgr:
      if (s.pitch0 == 0 || s.plane[0] < dataAddress || s.plane[0] > dataEnd) return std::nullopt;
      widest = s.pitch0 / 3;
      height = (dataEnd - s.plane[0]) / s.pitch0;
      rounding = 32;
      break;
    case surface_type::kSemiPlanar420:
    case surface_type::kGreenBlueRed:
      if (s.pitch0 == 0 || s.plane[1] <= s.plane[0]) return std::nullopt;
      widest = s.pitch0;
      height = (s.plane[1] - s.plane[0]) / s.pitch0;
      break;
    case surface_type::kPlanar420:
      // The two chroma planes together hold one row of half width per picture row.
      if (s.pitch1 == 0 || s.plane[1] < dataAddress || s.plane[1] > dataEnd) return std::nullopt;
      widest = s.pitch0;
      height = (dataEnd - s.plane[1]) / s.pitch1;
      break;
    default:
      return std::nullopt;
  }
  uint64_t width = widest;
  // The mode width is taken only within one rounding step below the widest width. For example, a
  // pitch of 1932 with mode 1920 gives 1920, while a mode of 1900 falls outside the step and keeps
  // 1932.
  if (mode && mode->width <= widest && mode->width + rounding > widest) width = mode->width;
  if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) return std::nullopt;
  return FrameSize{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

// Where `rows` rows of `width` bytes at `destination`, `pitch` apart, lie in one of the surface's
// planes; nullopt when they leave every plane.
struct PlaneSpot {
  // The index of the plane found, and the row and byte within that plane where the rows begin.
  size_t plane = 0;
  uint64_t row = 0;
  uint64_t byte = 0;
};
std::optional<PlaneSpot> FindInPlanes(const Surface& surface, uint64_t destination, uint64_t pitch,
                                      uint64_t width, uint64_t rows) {
  const std::vector<PlaneExtent> planes = SurfacePlanes(surface);
  for (size_t i = 0; i < planes.size(); ++i) {
    const PlaneExtent& plane = planes[i];
    // Takes the first plane that starts at or before the destination. A mismatched pitch or an
    // overflow moves the search on to the next plane.
    if (destination < plane.address || plane.pitch == 0) continue;
    const uint64_t offset = destination - plane.address;
    const PlaneSpot spot{i, offset / plane.pitch, offset % plane.pitch};
    if (rows > 1 && pitch != plane.pitch) continue;
    // For example, plane pitch 2048, 1920 row bytes and 1080 rows, with a destination 10 rows plus
    // 100 bytes in, gives row 10 and byte 100. A width of 1800 then fits, since 100 + 1800 ≤ 1920.
    if (spot.byte + width > plane.rowBytes || spot.row + rows > plane.rows) continue;
    return spot;
  }
  return std::nullopt;
}

// A stream decoded once, as its coded planes where a surface takes them as they are and as RGB
// where a surface needs converting.
class DecodedJpeg {
 public:
  // Holds only a span, so the payload must outlive the object. Each form is decoded at most once
  // and reused, so a region written to two surfaces decodes once. A failed decode leaves the cache
  // empty and is tried again on the next call.
  DecodedJpeg(std::span<const uint8_t> stream, const JpegSize& size) : stream_(stream), size_(size) {}

  // Stores the picture at (x, y) of the surface; false when the stream does not decode.
  bool WriteTo(const Surface& surface, DeviceMemory& memory, uint32_t x, uint32_t y) {
    if (SurfaceTakesPlanes(surface, x, y, size_)) {
      // Surfaces that SurfaceTakesPlanes accepts at this position get the coded planes, which
      // skips the conversion to RGB.
      if (!planes_) planes_ = DecodeJpegPlanes(stream_, size_);
      if (!planes_) return false;
      WriteSurfacePlanes(surface, memory, x, y, *planes_);
      return true;
    }
    const Picture* picture = Rgb();
    if (picture == nullptr) return false;
    WriteSurface(surface, memory, x, y, *picture);
    return true;
  }

 private:
  // The picture as RGB; nullptr when the stream does not decode.
  const Picture* Rgb() {
    if (!picture_) picture_ = DecodeJpeg(stream_, size_);
    return picture_ ? &*picture_ : nullptr;
  }

  std::span<const uint8_t> stream_;
  JpegSize size_;
  std::optional<YccPlanes> planes_;
  std::optional<Picture> picture_;
};
}  // namespace

const char* DecodeRefusalName(DecodeRefusal refusal) {
  switch (refusal) {
    case DecodeRefusal::BadDescriptor: return "malformed frame descriptor";
    case DecodeRefusal::BadJpeg: return "JPEG that does not decode";
    case DecodeRefusal::BadDimensions: return "dimensions that do not fit the surface";
    case DecodeRefusal::SurfaceOutOfRange: return "surface outside device memory";
    case DecodeRefusal::NoSurface: return "no current surface";
    case DecodeRefusal::OutsideSurface: return "outside the current surface";
    case DecodeRefusal::kCount: break;
  }
  return "?";
}

// Counts each refusal by kind and returns it, so callers can write return Refuse(...).
std::optional<DecodeRefusal> FrameDecoder::Refuse(DecodeRefusal refusal) {
  ++counters_.refusals[static_cast<size_t>(refusal)];
  return refusal;
}

std::optional<DecodeRefusal> FrameDecoder::DecodeMemoryWrite(
    std::span<const uint8_t, 32> header, std::span<const uint8_t> payload, DeviceMemory& memory,
    const std::array<std::optional<FrameSize>, 2>& modes) {
  // Payloads that are too short or carry unknown commands are plain memory writes, not
  // descriptors. They return nullopt and count nothing.
  if (payload.size() < kDescriptorSize) return std::nullopt;
  const uint32_t command = wire::GetU32(payload, 0);
  if (command != kRegionFrame0 && command != kRegionFrame1 && command != kFrame0 &&
      command != kFrame1 && command != kRectangleUpdate) {
    return std::nullopt;
  }
  if (wire::GetU32(payload, 4) != payload.size() - kDescriptorSize) {
    return Refuse(DecodeRefusal::BadDescriptor);
  }
  const std::span<const uint8_t> descriptor = payload.first(kDescriptorSize);
  const std::span<const uint8_t> data = payload.subspan(kDescriptorSize);
  // The adapter has already stored the payload at the header's address, so the data starts 48
  // bytes past it.
  const uint64_t dataAddress = static_cast<uint64_t>(wire::GetU32(header, 8)) + kDescriptorSize;
  switch (command) {
    case kFrame0:
    case kFrame1: {
      const int output = command == kFrame0 ? 0 : 1;
      return DecodeFrame(output, descriptor, dataAddress, data, memory, modes[output]);
    }
    case kRegionFrame0:
    case kRegionFrame1:
      return DecodeRegion(command == kRegionFrame0 ? 0 : 1, descriptor, dataAddress, data, memory);
    default:
      return DecodeRectangle(descriptor, data, memory);
  }
}

// On success the frame becomes the output's current surface. Region and rectangle commands and
// Render then depend on it. Any refusal leaves the previous current frame in place.
std::optional<DecodeRefusal> FrameDecoder::DecodeFrame(int output,
                                                       std::span<const uint8_t> d,
                                                       uint64_t dataAddress,
                                                       std::span<const uint8_t> data,
                                                       DeviceMemory& memory,
                                                       const std::optional<FrameSize>& mode) {
  Surface s;
  s.type = wire::GetU32(d, 12);
  s.pitch0 = wire::GetU16(d, 16);
  s.pitch1 = wire::GetU16(d, 18);
  s.plane = {wire::GetU32(d, 20), wire::GetU32(d, 24), wire::GetU32(d, 28)};
  const uint32_t format = wire::GetU32(d, 32);
  OutputFrame frame;
  frame.placementX = wire::GetU16(d, 36);
  frame.placementY = wire::GetU16(d, 38);
  const FrameSize named{wire::GetU16(d, 40), wire::GetU16(d, 42)};
  // A size counts as unnamed only when both fields are zero.
  const bool sizeNamed = named.width != 0 || named.height != 0;

  if (format == kFormatJpeg) {
    if (!IsJpegFrameType(s.type)) return Refuse(DecodeRefusal::BadDescriptor);
    const std::optional<JpegSize> size = ReadJpegSize(data);
    if (!size) return Refuse(DecodeRefusal::BadJpeg);
    // A named size must equal the size in the JPEG stream exactly.
    if (sizeNamed && (named.width != size->width || named.height != size->height)) {
      return Refuse(DecodeRefusal::BadDimensions);
    }
    s.width = size->width;
    s.height = size->height;
    if (const auto refusal = FromProblem(CheckSurface(s, memory))) return Refuse(*refusal);
    if (!DecodedJpeg(data, *size).WriteTo(s, memory, 0, 0)) return Refuse(DecodeRefusal::BadJpeg);
  } else if (IsRawFrameFormat(format)) {
    if (s.type != format) return Refuse(DecodeRefusal::BadDescriptor);
    std::optional<FrameSize> size = named;
    // Unnamed raw sizes are derived from the plane layout and the output's mode.
    if (!sizeNamed) size = RawFrameSize(s, dataAddress, data.size(), mode);
    if (!size) return Refuse(DecodeRefusal::BadDimensions);
    s.width = size->width;
    s.height = size->height;
    if (const auto refusal = FromProblem(CheckSurface(s, memory))) return Refuse(*refusal);
    // The planes must lie within the bytes this command brought. Otherwise they would show memory
    // the frame never wrote.
    if (!PayloadHolds(s, dataAddress, data.size())) return Refuse(DecodeRefusal::BadDimensions);
  } else {
    return Refuse(DecodeRefusal::BadDescriptor);
  }
  frame.surface = s;
  current_[output] = frame;
  ++counters_.frames;
  return std::nullopt;
}

std::optional<DecodeRefusal> FrameDecoder::DecodeRegion(int output, std::span<const uint8_t> d,
                                                        uint64_t dataAddress,
                                                        std::span<const uint8_t> data,
                                                        DeviceMemory& memory) {
  const uint32_t left = wire::GetU16(d, 16);
  const uint32_t top = wire::GetU16(d, 18);
  Surface s;
  s.type = wire::GetU32(d, 12);
  s.width = wire::GetU16(d, 20);
  s.height = wire::GetU16(d, 22);
  s.pitch0 = wire::GetU16(d, 24);
  s.pitch1 = wire::GetU16(d, 26);
  s.plane = {wire::GetU32(d, 28), wire::GetU32(d, 32), wire::GetU32(d, 36)};
  const uint32_t format = wire::GetU32(d, 40);

  const bool jpeg = format == kFormatJpeg;
  // JPEG regions exclude the kClientPlanar444 type. Raw regions accept only the planar and
  // semi-planar 4:2:0 formats, with the type equal to the format.
  if (jpeg ? !IsJpegFrameType(s.type) || s.type == surface_type::kClientPlanar444
           : (format != surface_type::kPlanar420 && format != surface_type::kSemiPlanar420) ||
                 s.type != format) {
    return Refuse(DecodeRefusal::BadDescriptor);
  }
  if (!current_[output]) return Refuse(DecodeRefusal::NoSurface);
  const Surface& target = current_[output]->surface;
  if (s.width == 0 || s.height == 0) return Refuse(DecodeRefusal::BadDimensions);
  // The values are 16-bit fields widened to 32 bits, so these sums cannot overflow.
  if (left + s.width > target.width || top + s.height > target.height) {
    return Refuse(DecodeRefusal::OutsideSurface);
  }
  if (const auto refusal = FromProblem(CheckSurface(s, memory))) return Refuse(*refusal);

  // The region's own surface keeps its bytes; the output shows them over its current surface.
  if (jpeg) {
    const std::optional<JpegSize> size = ReadJpegSize(data);
    if (!size) return Refuse(DecodeRefusal::BadJpeg);
    if (size->width != s.width || size->height != s.height) {
      return Refuse(DecodeRefusal::BadDimensions);
    }
    DecodedJpeg decoded(data, *size);
    // The region's own surface is written first. If it fails, short-circuiting skips the target.
    if (!decoded.WriteTo(s, memory, 0, 0) || !decoded.WriteTo(target, memory, left, top)) {
      return Refuse(DecodeRefusal::BadJpeg);
    }
  } else {
    if (!PayloadHolds(s, dataAddress, data.size())) return Refuse(DecodeRefusal::BadDimensions);
    // Raw region bytes already sit in the region's surface. They are read back and converted into
    // the target's layout at (left, top).
    WriteSurface(target, memory, left, top, ReadSurface(s, memory));
  }
  ++counters_.regions;
  return std::nullopt;
}

std::optional<DecodeRefusal> FrameDecoder::DecodeRectangle(std::span<const uint8_t> d,
                                                           std::span<const uint8_t> data,
                                                           DeviceMemory& memory) {
  const uint32_t type = wire::GetU32(d, 12);
  const uint32_t width = wire::GetU16(d, 16);
  const uint32_t height = wire::GetU16(d, 18);
  const uint32_t pitch0 = wire::GetU16(d, 20);
  const uint32_t pitch1 = wire::GetU16(d, 22);
  const uint32_t destination = wire::GetU32(d, 24);
  if (wire::GetU32(d, 36) != kFormatJpeg || !IsSurfaceType(type)) {
    return Refuse(DecodeRefusal::BadDescriptor);
  }
  // The command does not say which output it updates: the one whose current surface holds the
  // destination. Chroma destinations are not trusted: the layout places them from the luma's.
  const OutputFrame* frame = nullptr;
  bool anySurface = false;
  // Takes the first output whose current surface has the same type and whose plane 0 spans pitch0
  // × height bytes containing the destination.
  for (const std::optional<OutputFrame>& candidate : current_) {
    if (!candidate) continue;
    anySurface = true;
    const Surface& s = candidate->surface;
    if (s.type == type && destination >= s.plane[0] &&
        destination - s.plane[0] < static_cast<uint64_t>(s.pitch0) * s.height) {
      frame = &*candidate;
      break;
    }
  }
  if (frame == nullptr) {
    return Refuse(anySurface ? DecodeRefusal::OutsideSurface : DecodeRefusal::NoSurface);
  }
  const Surface& s = frame->surface;
  if (pitch0 != s.pitch0 || pitch1 != s.pitch1) return Refuse(DecodeRefusal::BadDescriptor);
  const uint64_t offset = destination - s.plane[0];
  const uint32_t bytesPerPixel = Plane0BytesPerPixel(s.type);
  // For example, pitch0 5760 with 3 bytes per pixel and offset 2 × 5760 + 30 gives y = 2 and x =
  // 10. An offset in the middle of a pixel is refused.
  if ((offset % s.pitch0) % bytesPerPixel != 0) return Refuse(DecodeRefusal::BadDescriptor);
  const uint64_t x = (offset % s.pitch0) / bytesPerPixel;
  const uint64_t y = offset / s.pitch0;
  if (width == 0 || height == 0) return Refuse(DecodeRefusal::BadDimensions);
  if (x + width > s.width || y + height > s.height) return Refuse(DecodeRefusal::OutsideSurface);
  const std::optional<JpegSize> size = ReadJpegSize(data);
  if (!size) return Refuse(DecodeRefusal::BadJpeg);
  if (size->width != width || size->height != height) return Refuse(DecodeRefusal::BadDimensions);
  if (!DecodedJpeg(data, *size).WriteTo(s, memory, static_cast<uint32_t>(x), static_cast<uint32_t>(y))) {
    return Refuse(DecodeRefusal::BadJpeg);
  }
  ++counters_.rectangles;
  return std::nullopt;
}

// Checks the raw rectangle operations 7 and 8 against the current surfaces. Operation 8 goes only
// into GreenBlueRed surfaces, and the others go into semi-planar 4:2:0 or BGR. Both the plane-0
// rows and the plane-1 rows must land in the same surface. The first such surface accepts the
// write and is counted.
std::optional<DecodeRefusal> FrameDecoder::CheckRectangleWrite(std::span<const uint8_t, 32> h) {
  const uint32_t operation = wire::GetU32(h, 0);
  const uint64_t length = wire::GetU32(h, 4);
  const uint64_t destination0 = wire::GetU32(h, 8);
  const uint64_t destination1 = wire::GetU32(h, 12);
  const uint64_t pitch0 = wire::GetU16(h, 16);
  const uint64_t pitch1 = wire::GetU16(h, 18);
  const uint64_t width = wire::GetU16(h, 20);
  const uint64_t height = wire::GetU16(h, 22);
  if (length == 0) return std::nullopt;
  if (width == 0) return Refuse(DecodeRefusal::BadDimensions);
  // Rows of `width` bytes fill plane 0 for `height` rows, the rest go to plane 1.
  const uint64_t rows0 = std::min<uint64_t>(height, (length + width - 1) / width);
  const uint64_t rest = length > width * height ? length - width * height : 0;
  const uint64_t rows1 = (rest + width - 1) / width;
  bool anySurface = false;
  for (const std::optional<OutputFrame>& frame : current_) {
    if (!frame) continue;
    anySurface = true;
    const Surface& s = frame->surface;
    const bool accepted = operation == 8 ? s.type == surface_type::kGreenBlueRed
                                         : s.type == surface_type::kSemiPlanar420 ||
                                               s.type == surface_type::kBgr;
    if (!accepted) continue;
    if (rows0 > 0 && !FindInPlanes(s, destination0, pitch0, width, rows0)) continue;
    if (rows1 > 0 && !FindInPlanes(s, destination1, pitch1, width, rows1)) continue;
    ++counters_.rectangleWrites;
    return std::nullopt;
  }
  return Refuse(anySurface ? DecodeRefusal::OutsideSurface : DecodeRefusal::NoSurface);
}

std::optional<Picture> FrameDecoder::Render(int output, const DeviceMemory& memory) const {
  // at() throws std::out_of_range for an output outside the array. The result is nullopt until a
  // frame has been decoded for this output.
  const std::optional<OutputFrame>& frame = current_.at(output);
  if (!frame) return std::nullopt;
  return ReadSurface(frame->surface, memory);
}

}  // namespace device
