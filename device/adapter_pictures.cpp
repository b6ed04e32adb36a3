// What each output shows: its programmed mode, the current surface at its placement and the
// cursor over it, and the PNG file of that picture.
#include "device/adapter.h"

namespace device {

// Gives each output's active size from its decoded timing record; a zero width or height counts as
// no mode. It takes no lock itself and is called by ShowOutput with mutex_ held.
std::array<std::optional<FrameSize>, 2> VirtualAdapter::ModeSizes() const {
  std::array<std::optional<FrameSize>, 2> modes;
  for (size_t i = 0; i < 2; ++i) {
    const std::optional<TimingRecordBytes>& timing = outputs_[i].state.timing;
    if (!timing) continue;
    const TimingRecord record = DecodeTimingRecord(*timing);
    if (record.hActive != 0 && record.vActive != 0) {
      modes[i] = FrameSize{record.hActive, record.vActive};
    }
  }
  return modes;
}

std::optional<OutputFrame> VirtualAdapter::CurrentFrame(int output) const {
  if (output < 0 || output > 1) return std::nullopt;
  MutexGuard guard(mutex_);
  return decoder_.Current(output);
}

Picture VirtualAdapter::ShowOutput(int output) const {
  if (output < 0 || output > 1) return {};
  MutexGuard guard(mutex_);
  const OutputState& state = outputs_[output].state;
  const std::optional<OutputFrame>& frame = decoder_.Current(output);
  const std::optional<FrameSize> mode = ModeSizes()[output];
  Picture picture;
  // The canvas takes the mode size. Without a mode it is sized to reach the surface: placement
  // (100, 50) with an 800×600 surface gives 900×650. With neither, it stays the default Picture.
  if (mode) {
    picture = Picture::Black(static_cast<int>(mode->width), static_cast<int>(mode->height));
  } else if (frame) {
    picture = Picture::Black(static_cast<int>(frame->placementX + frame->surface.width),
                             static_cast<int>(frame->placementY + frame->surface.height));
  }
  // The second kind has no power request: its output is on whenever it has a picture.
  const bool on = profile_.kind == DeviceKind::SecondKind || state.powered;
  // An output that is off shows its black canvas without surface or cursor.
  if (!on) return picture;
  if (frame) {
    // If Render returns nothing, the canvas stays black.
    if (const std::optional<Picture> surface = decoder_.Render(output, memory_)) {
      picture.Paste(*surface, static_cast<int>(frame->placementX),
                    static_cast<int>(frame->placementY));
    }
  }
  const CursorState& cursor = state.cursor;
  // The cursor is drawn only when it is visible, its slot is in range and the slot's bytes decode.
  // Bytes shorter than the 8-byte header plus pitch × height draw nothing.
  if (cursor.visible && cursor.slot < kCursorSlots) {
    if (const std::optional<CursorImage> image = DecodeCursorImage(slots_[cursor.slot].bytes)) {
      DrawCursor(picture, image->format, image->width, image->height, image->pitch,
                 image->pixels, cursor.x, cursor.y);
    }
  }
  return picture;
}

bool VirtualAdapter::SavePng(int output, const std::string& path, std::string* error) const {
  // ShowOutput takes and releases the lock, so the PNG is written without holding it.
  const Picture picture = ShowOutput(output);
  return WritePng(picture, path, error);
}

}  // namespace device
