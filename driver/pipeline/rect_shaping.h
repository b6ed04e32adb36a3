// The decisions the update thread makes for each changed rectangle before it is encoded: the
// payload format the device and the settings allow, and the shape of the rectangle (clipped,
// grown to the 32-pixel grid, partial or whole frame by the update policy).
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

// Update policies (the adapter's flipMode).
inline constexpr uint32_t kPolicyDefault = 0;     // partial, whole frame above 70 percent
inline constexpr uint32_t kPolicyWholeFrame = 1;  // always the whole frame
inline constexpr uint32_t kPolicyPartial = 2;     // always partial
inline constexpr uint32_t kPolicyAccumulate = 3;  // region frames that grow until they cover all

inline constexpr int32_t kGridCell = 32;

struct FormatInput {
  uint32_t vendorVer = 0;
  int8_t transferMode = 0;
  bool slowEncodeFallback = false;
  bool rawRefreshPending = false;
  bool ringWasShort = false;  // the last JPEG did not fit its room
  int32_t rotation = 0;
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
};

struct FormatChoice {
  uint32_t format = 0;
  uint64_t room = 0;               // bytes the output may need in the transfer buffer
  bool forcesWholeFrame = false;   // the format is only ever sent as a whole frame (policy 1)
  bool ringShortConsumed = false;  // the doubled JPEG room was granted; the caller clears the flag
};

FormatChoice ChooseFormat(const FormatInput& input);

struct ShapeInput {
  DirtyRect rect;           // frame coordinates, as taken from the queue
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  DirtyRect visibleRect;    // the part of the frame the output shows; empty: the whole frame
  bool clipToVisible = false;
  int32_t rotation = 0;
  uint32_t policy = kPolicyDefault;
  uint32_t format = 0;
  uint32_t modeWidth = 0;
  uint32_t maxPartialUpdate = 0;
  DirtyRect accumulatedRect;  // policy 3: what the region frames so far have covered
};

struct ShapeResult {
  DirtyRect rect;
  bool wholeFrame = false;    // encoder flag: the output covers the whole frame
  bool accumulated = false;   // encoder flag: a region frame of policy 3
  bool policyMadeWhole = false;  // policies 0 and 1 turned the update into a whole frame
  DirtyRect accumulatedRect;  // the new accumulatedRect (unchanged unless policy 3 partial)
};

// The area an output of this head covers when it is "the whole frame": the visible part when
// updates are clipped to it, otherwise the frame.
DirtyRect WholeArea(const DirtyRect& visibleRect, bool clipToVisible, uint32_t frameWidth, uint32_t frameHeight);

// False when the rectangle is dropped (outside the visible part, empty, or an unknown policy).
// The result never leaves the visible part of the frame.
bool ShapeRectangle(const ShapeInput& input, ShapeResult* result);

// The encode timing verdict after `count` timed whole-frame JPEG encodes of `totalMs` in all:
// true when the average is above 40 ms (the head then falls back to uncompressed 4:2:0).
// Decided once more than 500 encodes have been timed.
inline constexpr uint32_t kTimedEncodesNeeded = 500;
inline constexpr uint32_t kSlowEncodeAverageMs = 40;
bool TimingDecisionDue(uint32_t count);
bool EncodeTooSlow(uint32_t totalMs, uint32_t count);

}  // namespace driver
