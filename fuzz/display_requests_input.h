// The byte layout of a display_requests_fuzz input: a chain selector, then requests of the frame
// buffer redirect, the shared surface and the cursor, each with its fields spelled out so that most
// inputs get past the length checks. The fuzz target reads it and make_seeds writes seeds with it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "fuzz/control_requests_input.h"

namespace fuzz::display_input {

using control_input::Reader;
using control_input::Writer;

// Byte 0, bit 0: the chain of driver model 2 (clear) or of driver model 3 (set).
inline constexpr uint8_t kModelRedirect = 0;
inline constexpr uint8_t kModelSurface = 1;

enum class Kind : uint8_t {
  GetDefaultMode, SetSourceSize, SetMode, QueryMode, WriteRegion, SetCursor,
  SurfaceGetInfo, SurfaceGetModes, SurfaceSetMode, SurfaceStop, SurfaceSetQuality, SurfacePresent,
};
inline constexpr uint8_t kKinds = uint8_t(Kind::SurfacePresent) + 1;

// Channels every chain keeps open: head 0's and head 1's display channels and a pipe channel,
// which addresses no head.
inline constexpr uint8_t kChannels = 3;

// How a length is formed from the one the request's fields call for ("natural"): as it is, moved
// by a signed byte, or a raw 16-bit value.
enum class LengthForm : uint8_t { Natural, NaturalToo, Moved, Raw };

struct Length {
  LengthForm form = LengthForm::Natural;
  int8_t delta = 0;
  uint16_t raw = 0;
};

// Sizes of a mode request: common ones (so that modes are accepted), a turned one, raw values.
inline constexpr uint32_t kSizes[][2] = {{640, 480}, {800, 600}, {1024, 768}, {1280, 1024}, {1920, 1080}, {768, 1024}};
inline constexpr uint8_t kSizeRaw16 = std::size(kSizes);
inline constexpr uint8_t kSizeRaw32 = kSizeRaw16 + 1;
inline constexpr uint8_t kSizeChoices = kSizeRaw32 + 1;

struct Size {
  uint8_t choice = 2;
  uint32_t width = 0;  // raw choices only
  uint32_t height = 0;
};

// A mode request's depth and refresh: common values, or raw.
inline constexpr uint32_t kDepths[] = {32, 16, 24};
inline constexpr uint32_t kRefreshes[] = {60, 0, 75};

struct ModeFields {
  Size size;
  uint8_t depth = 0;    // index into kDepths, or raw when it is past them
  uint8_t refresh = 0;  // index into kRefreshes, or raw
  uint32_t rawDepth = 0;
  uint32_t rawRefresh = 0;
};

// Rectangles: small ones near the origin, raw 16-bit or 32-bit corners, or small ones hung from
// the right and bottom edges of the head's current frame (which may wrap below zero).
enum class RectForm : uint8_t { Small, Raw16, Raw32, FromFarEdges };
inline constexpr uint8_t kRectForms = 4;

struct RectFields {
  RectForm form = RectForm::Small;
  uint32_t a = 0, b = 0, c = 0, d = 0;  // Small: left, top, width, height; FromFarEdges: the distances
};

// Pixel depths of a region write and formats of a present; the last choice of each is raw.
inline constexpr uint32_t kRegionDepths[] = {32, 24, 16, 8};
inline constexpr uint32_t kPresentFormats[] = {8, 4, 2, 1, 16};
// Cursor flags and shape types.
inline constexpr uint32_t kCursorFlags[] = {1, 2, 4, 3, 5, 6, 7, 0};
inline constexpr uint32_t kCursorTypes[] = {1, 2, 4, 8};

struct Step {
  Kind kind = Kind::GetDefaultMode;
  uint8_t channel = 0;  // modulo kChannels
  Length input;
  Length output;
  uint8_t fill = 0;  // seeds the pixel and shape bytes

  ModeFields mode;           // SetSourceSize, SetMode, SurfaceSetMode (its depth is ignored)
  uint32_t flags = 0;        // SetMode, QueryMode: one byte on the wire
  RectFields rect;           // WriteRegion, SurfacePresent
  uint8_t pixelChoice = 0;   // WriteRegion: kRegionDepths, SurfacePresent: kPresentFormats; raw past them
  uint32_t rawPixel = 0;
  bool rawOffset = false;    // SurfacePresent: a raw u32 offset, else a byte
  uint32_t offset = 0;
  bool rawPitch = false;     // SurfacePresent: a raw u32 pitch, else the packed pitch moved by `pitchDelta`
  uint32_t pitch = 0;
  int8_t pitchDelta = 0;
  uint16_t useJpeg = 0;      // SurfaceSetQuality
  uint16_t quality = 0;

  // SetCursor.
  uint8_t cursorFlags = 0;   // kCursorFlags, raw past them
  uint32_t rawCursorFlags = 0;
  uint8_t cursorType = 0;    // kCursorTypes, raw past them
  uint32_t rawCursorType = 0;
  bool largeShape = false;   // width and height as raw u32, else bytes
  uint32_t shapeWidth = 0, shapeHeight = 0;
  int16_t x = 0, y = 0;
  uint8_t hotspotX = 0, hotspotY = 0;
  int8_t maskPitchDelta = 0, colorPitchDelta = 0;
  bool flipColorPitch = false;  // a bottom-up colour plane
  int8_t colorOffsetDelta = 0;
};

inline int8_t Signed(uint8_t byte) { return int8_t(byte); }

inline Length ReadLength(Reader& in, uint8_t form) {
  Length length;
  length.form = LengthForm(form & 3);
  if (length.form == LengthForm::Moved) length.delta = Signed(in.Byte());
  if (length.form == LengthForm::Raw) length.raw = in.U16();
  return length;
}
inline void WriteLength(Writer& out, const Length& length) {
  if (length.form == LengthForm::Moved) out.Byte(uint8_t(length.delta));
  if (length.form == LengthForm::Raw) out.U16(length.raw);
}

inline Size ReadSize(Reader& in) {
  Size size;
  size.choice = uint8_t(in.Byte() % kSizeChoices);
  if (size.choice == kSizeRaw16) {
    size.width = in.U16();
    size.height = in.U16();
  } else if (size.choice == kSizeRaw32) {
    size.width = in.U32();
    size.height = in.U32();
  }
  return size;
}
inline void WriteSize(Writer& out, const Size& size) {
  out.Byte(size.choice);
  if (size.choice == kSizeRaw16) {
    out.U16(uint16_t(size.width));
    out.U16(uint16_t(size.height));
  } else if (size.choice == kSizeRaw32) {
    out.U32(size.width);
    out.U32(size.height);
  }
}

inline ModeFields ReadMode(Reader& in) {
  ModeFields mode;
  mode.size = ReadSize(in);
  const uint8_t extras = in.Byte();
  mode.depth = uint8_t(extras & 3);
  mode.refresh = uint8_t((extras >> 2) & 3);
  if (mode.depth >= std::size(kDepths)) mode.rawDepth = in.U32();
  if (mode.refresh >= std::size(kRefreshes)) mode.rawRefresh = in.U32();
  return mode;
}
inline void WriteMode(Writer& out, const ModeFields& mode) {
  WriteSize(out, mode.size);
  out.Byte(uint8_t(mode.depth | mode.refresh << 2));
  if (mode.depth >= std::size(kDepths)) out.U32(mode.rawDepth);
  if (mode.refresh >= std::size(kRefreshes)) out.U32(mode.rawRefresh);
}

inline RectFields ReadRect(Reader& in) {
  RectFields rect;
  rect.form = RectForm(in.Byte() % kRectForms);
  switch (rect.form) {
    case RectForm::Small:
    case RectForm::FromFarEdges:
      rect.a = in.Byte();
      rect.b = in.Byte();
      rect.c = in.Byte();
      rect.d = in.Byte();
      break;
    case RectForm::Raw16:
      rect.a = in.U16();
      rect.b = in.U16();
      rect.c = in.U16();
      rect.d = in.U16();
      break;
    case RectForm::Raw32:
      rect.a = in.U32();
      rect.b = in.U32();
      rect.c = in.U32();
      rect.d = in.U32();
      break;
  }
  return rect;
}
inline void WriteRect(Writer& out, const RectFields& rect) {
  out.Byte(uint8_t(rect.form));
  for (const uint32_t value : {rect.a, rect.b, rect.c, rect.d}) {
    switch (rect.form) {
      case RectForm::Small:
      case RectForm::FromFarEdges: out.Byte(uint8_t(value)); break;
      case RectForm::Raw16: out.U16(uint16_t(value)); break;
      case RectForm::Raw32: out.U32(value); break;
    }
  }
}

// A choice byte into `table`, with one more value for a raw u32 that follows.
template <size_t N>
uint8_t ReadChoice(Reader& in, const uint32_t (&)[N], uint32_t* raw) {
  const uint8_t choice = uint8_t(in.Byte() % (N + 1));
  if (choice == N) *raw = in.U32();
  return choice;
}
template <size_t N>
void WriteChoice(Writer& out, const uint32_t (&)[N], uint8_t choice, uint32_t raw) {
  out.Byte(choice);
  if (choice >= N) out.U32(raw);
}
template <size_t N>
uint32_t Chosen(const uint32_t (&table)[N], uint8_t choice, uint32_t raw) {
  return choice < N ? table[choice] : raw;
}

// One step: kind, channel, the two length forms in one byte, the fill byte, the kind's fields.
inline Step ReadStep(Reader& in) {
  Step step;
  step.kind = Kind(in.Byte() % kKinds);
  step.channel = uint8_t(in.Byte() % kChannels);
  const uint8_t forms = in.Byte();
  step.input = ReadLength(in, forms);
  step.output = ReadLength(in, forms >> 2);
  step.fill = in.Byte();
  switch (step.kind) {
    case Kind::SetSourceSize:
    case Kind::SurfaceSetMode: step.mode = ReadMode(in); break;
    case Kind::SetMode:
      step.mode = ReadMode(in);
      step.flags = in.Byte();
      break;
    case Kind::QueryMode: step.flags = in.Byte(); break;
    case Kind::WriteRegion:
      step.rect = ReadRect(in);
      step.pixelChoice = ReadChoice(in, kRegionDepths, &step.rawPixel);
      break;
    case Kind::SurfacePresent: {
      step.rect = ReadRect(in);
      step.pixelChoice = ReadChoice(in, kPresentFormats, &step.rawPixel);
      const uint8_t form = in.Byte();
      step.rawOffset = (form & 1) != 0;
      step.rawPitch = (form & 2) != 0;
      step.offset = step.rawOffset ? in.U32() : in.Byte();
      if (step.rawPitch) {
        step.pitch = in.U32();
      } else {
        step.pitchDelta = Signed(in.Byte());
      }
      break;
    }
    case Kind::SurfaceSetQuality:
      step.useJpeg = in.U16();
      step.quality = in.U16();
      break;
    case Kind::SetCursor: {
      step.cursorFlags = ReadChoice(in, kCursorFlags, &step.rawCursorFlags);
      step.cursorType = ReadChoice(in, kCursorTypes, &step.rawCursorType);
      const uint8_t form = in.Byte();
      step.largeShape = (form & 1) != 0;
      step.flipColorPitch = (form & 2) != 0;
      if (step.largeShape) {
        step.shapeWidth = in.U32();
        step.shapeHeight = in.U32();
      } else {
        step.shapeWidth = in.Byte();
        step.shapeHeight = in.Byte();
      }
      step.x = int16_t(in.U16());
      step.y = int16_t(in.U16());
      step.hotspotX = in.Byte();
      step.hotspotY = in.Byte();
      step.maskPitchDelta = Signed(in.Byte());
      step.colorPitchDelta = Signed(in.Byte());
      step.colorOffsetDelta = Signed(in.Byte());
      break;
    }
    default: break;
  }
  return step;
}

inline void WriteStep(Writer& out, const Step& step) {
  out.Byte(uint8_t(step.kind));
  out.Byte(step.channel);
  out.Byte(uint8_t(uint8_t(step.input.form) | uint8_t(step.output.form) << 2));
  WriteLength(out, step.input);
  WriteLength(out, step.output);
  out.Byte(step.fill);
  switch (step.kind) {
    case Kind::SetSourceSize:
    case Kind::SurfaceSetMode: WriteMode(out, step.mode); break;
    case Kind::SetMode:
      WriteMode(out, step.mode);
      out.Byte(uint8_t(step.flags));
      break;
    case Kind::QueryMode: out.Byte(uint8_t(step.flags)); break;
    case Kind::WriteRegion:
      WriteRect(out, step.rect);
      WriteChoice(out, kRegionDepths, step.pixelChoice, step.rawPixel);
      break;
    case Kind::SurfacePresent:
      WriteRect(out, step.rect);
      WriteChoice(out, kPresentFormats, step.pixelChoice, step.rawPixel);
      out.Byte(uint8_t((step.rawOffset ? 1 : 0) | (step.rawPitch ? 2 : 0)));
      if (step.rawOffset) {
        out.U32(step.offset);
      } else {
        out.Byte(uint8_t(step.offset));
      }
      if (step.rawPitch) {
        out.U32(step.pitch);
      } else {
        out.Byte(uint8_t(step.pitchDelta));
      }
      break;
    case Kind::SurfaceSetQuality:
      out.U16(step.useJpeg);
      out.U16(step.quality);
      break;
    case Kind::SetCursor:
      WriteChoice(out, kCursorFlags, step.cursorFlags, step.rawCursorFlags);
      WriteChoice(out, kCursorTypes, step.cursorType, step.rawCursorType);
      out.Byte(uint8_t((step.largeShape ? 1 : 0) | (step.flipColorPitch ? 2 : 0)));
      if (step.largeShape) {
        out.U32(step.shapeWidth);
        out.U32(step.shapeHeight);
      } else {
        out.Byte(uint8_t(step.shapeWidth));
        out.Byte(uint8_t(step.shapeHeight));
      }
      out.U16(uint16_t(step.x));
      out.U16(uint16_t(step.y));
      out.Byte(step.hotspotX);
      out.Byte(step.hotspotY);
      out.Byte(uint8_t(step.maskPitchDelta));
      out.Byte(uint8_t(step.colorPitchDelta));
      out.Byte(uint8_t(step.colorOffsetDelta));
      break;
    default: break;
  }
}

}  // namespace fuzz::display_input
