// Format choice and rectangle shaping for the update thread: pure functions of the head's
// geometry and the adapter's settings, so that every rule can be checked without a thread.
#include "driver/pipeline/rect_shaping.h"

#include <algorithm>

namespace driver {
namespace {

constexpr int32_t kAccumulateAlign = 512;

int32_t FloorTo(int32_t value, int32_t multiple) {
  // Rectangles are clipped to the frame before they get here, so value is never negative.
  return value / multiple * multiple;
}

int32_t RoundUpTo(int32_t value, int32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

uint64_t Area(const DirtyRect& r) { return uint64_t(uint32_t(r.right - r.left)) * uint32_t(r.bottom - r.top); }

DirtyRect Intersect(const DirtyRect& a, const DirtyRect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

DirtyRect Unite(const DirtyRect& a, const DirtyRect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

bool Covers(const DirtyRect& outer, const DirtyRect& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
         outer.bottom >= inner.bottom;
}

// One axis of the grid growth: the start edge one cell further out (so an edge on the grid moves
// a whole cell), the end edge up to the grid, both inside [low, high].
void GrowToGrid(int32_t* start, int32_t* end, int32_t low, int32_t high) {
  if (*start > 0) *start = FloorTo(*start - 1, kGridCell);
  *start = std::max(*start, low);
  *end = std::min(RoundUpTo(*end, kGridCell), high);
}

// One axis of the minimum size. Growing may not leave the visible part: the encoder refuses a
// rectangle outside the frame, and nothing outside the visible part is shown.
void EnsureMinimum(int32_t* start, int32_t* end, int32_t low, int32_t high) {
  if (*end - *start >= kGridCell) return;
  if (*start > kGridCell) {
    *start -= kGridCell;
  } else {
    *end += kGridCell;
  }
  *start = std::max(*start, low);
  *end = std::min(*end, high);
}

// A rotated head's grid runs from the frame's far edge when the frame is not a multiple of 32
// wide (high): both edges shift by the remainder so that blocks line up in device coordinates.
void AnchorAtFarEdge(int32_t* start, int32_t* end, uint32_t frameExtent, int32_t low, int32_t high) {
  const int32_t e = int32_t(frameExtent % kGridCell);
  if (e == 0) return;
  *end = std::min(*end + e, high);
  *start = std::max(*start + e - kGridCell, low);
}

}  // namespace

FormatChoice ChooseFormat(const FormatInput& in) {
  const uint64_t w = in.frameWidth, h = in.frameHeight;
  const uint64_t twoBytes = w * h * 2;
  const uint64_t rawRoom = (w + 31) / 32 * h * 96 + kHeaderSpace;
  const bool uncompressed = in.transferMode == 1 || in.slowEncodeFallback;
  FormatChoice choice;
  if (in.vendorVer < kFirstRawVendorVersion) {
    choice = uncompressed ? FormatChoice{kFormatPlanar420, twoBytes, true, false}
                          : FormatChoice{kFormatJpeg, w * h, false, false};
  } else if (in.rawRefreshPending) {
    choice = {kFormatRaw24, rawRoom, false, false};
  } else if (in.vendorVer >= 7 && in.transferMode == -1) {
    choice = {kFormatGreenBlueRed420, twoBytes, true, false};
  } else if (uncompressed) {
    // The semi-planar layout needs the device's line width to be a multiple of 16.
    const uint32_t deviceWidth = (in.rotation == 1 || in.rotation == 3) ? in.frameHeight : in.frameWidth;
    choice = deviceWidth % 16 != 0 ? FormatChoice{kFormatPlanar420, twoBytes, true, false}
                                   : FormatChoice{kFormatSemiPlanar420, twoBytes, false, false};
  } else if (in.transferMode == 2) {
    choice = {kFormatRaw24, rawRoom, false, false};
  } else {
    choice = {kFormatJpeg, w * h, false, false};
  }
  if (choice.format == kFormatJpeg && in.ringWasShort) {
    choice.room = w * h * 2;
    choice.ringShortConsumed = true;
  }
  return choice;
}

DirtyRect WholeArea(const DirtyRect& visibleRect, bool clipToVisible, uint32_t frameWidth, uint32_t frameHeight) {
  const DirtyRect frame{0, 0, int32_t(frameWidth), int32_t(frameHeight)};
  if (!clipToVisible || visibleRect.IsEmpty()) return frame;
  const DirtyRect visible = Intersect(visibleRect, frame);
  return visible.IsEmpty() ? frame : visible;
}

bool ShapeRectangle(const ShapeInput& in, ShapeResult* result) {
  *result = ShapeResult{};
  result->accumulatedRect = in.accumulatedRect;
  const DirtyRect area = WholeArea(in.visibleRect, in.clipToVisible, in.frameWidth, in.frameHeight);
  if (area.IsEmpty()) return false;

  // 1. Clip.
  DirtyRect r = Intersect(in.rect, area);
  if (r.IsEmpty()) return false;

  // 2 and 3. The grid and the minimum size.
  GrowToGrid(&r.left, &r.right, area.left, area.right);
  GrowToGrid(&r.top, &r.bottom, area.top, area.bottom);
  EnsureMinimum(&r.left, &r.right, area.left, area.right);
  EnsureMinimum(&r.top, &r.bottom, area.top, area.bottom);
  if (r.IsEmpty()) return false;

  // 4. Partial or whole.
  const uint64_t wholeArea = Area(area);
  switch (in.policy) {
    case kPolicyDefault: {
      const bool largeSemiPlanar = in.format == kFormatSemiPlanar420 && in.modeWidth > 2048 &&
                                   Area(r) > uint64_t(in.maxPartialUpdate);
      if (largeSemiPlanar || Area(r) * 100 > wholeArea * 70) {
        r = area;
        result->wholeFrame = true;
        result->policyMadeWhole = true;
      }
      break;
    }
    case kPolicyWholeFrame:
      r = area;
      result->wholeFrame = true;
      result->policyMadeWhole = true;
      break;
    case kPolicyPartial:
      break;
    case kPolicyAccumulate: {
      if (in.rotation == 1 || in.rotation == 3) {
        r.top = std::max(FloorTo(r.top, kAccumulateAlign), area.top);
      } else {
        r.left = std::max(FloorTo(r.left, kAccumulateAlign), area.left);
      }
      if (!in.accumulatedRect.IsEmpty()) r = Intersect(Unite(r, in.accumulatedRect), area);
      if (Covers(r, area)) {
        r = area;
        result->wholeFrame = true;
      } else {
        result->accumulatedRect = r;
        result->accumulated = true;
      }
      break;
    }
    default:
      return false;
  }

  // 5. Rotated heads: the grid anchored at the far edge.
  if (in.rotation == 2 || in.rotation == 3) AnchorAtFarEdge(&r.left, &r.right, in.frameWidth, area.left, area.right);
  if (in.rotation == 1 || in.rotation == 2) AnchorAtFarEdge(&r.top, &r.bottom, in.frameHeight, area.top, area.bottom);

  result->rect = r;
  return true;
}

bool TimingDecisionDue(uint32_t count) { return count > kTimedEncodesNeeded; }

bool EncodeTooSlow(uint32_t totalMs, uint32_t count) {
  return count != 0 && totalMs / count > kSlowEncodeAverageMs;
}

}  // namespace driver
