// Anchoring arithmetic of TAnchors, apart from the windows it moves: what a
// control remembers of its place when it is registered, and where it goes
// when its parent changes size.
#pragma once

#include <cstdint>

inline constexpr uint32_t AF_LEFT = 0x01;
inline constexpr uint32_t AF_LEFT_CENTER = 0x02;
inline constexpr uint32_t AF_TOP = 0x04;
inline constexpr uint32_t AF_TOP_CENTER = 0x08;
inline constexpr uint32_t AF_RIGHT = 0x10;
inline constexpr uint32_t AF_RIGHT_CENTER = 0x20;
inline constexpr uint32_t AF_BOTTOM = 0x40;
inline constexpr uint32_t AF_BOTTOM_CENTER = 0x80;

// The percentage of an edge that is not anchored.
inline constexpr int32_t ANCHOR_NONE = static_cast<int32_t>(0x80000000u);

struct TAnchorEdge {
  int32_t Percent = ANCHOR_NONE;  // 0, 50 or 100
  int32_t Offset = 0;             // signed pixel distance
};

struct TAnchorEdges {
  TAnchorEdge Left, Top, Right, Bottom;
};

struct TAnchorRect {
  int32_t Left, Top, Right, Bottom;
};

struct TAnchorPlace {
  int32_t X, Y, Width, Height;
  bool operator==(const TAnchorPlace&) const = default;
};

// The edges of a control registered with flags: parent is the parent's
// client rectangle and control the control's window rectangle, both in
// screen coordinates. Of the two flags of one edge the centre form wins.
TAnchorEdges MakeAnchorEdges(uint32_t flags, const TAnchorRect& parent, const TAnchorRect& control);

// The control's new place in the parent's client coordinates: clientWidth
// and clientHeight are the parent's client size, originX and originY its
// client area's top-left corner in screen coordinates, control the
// control's current window rectangle in screen coordinates.
TAnchorPlace ComputeAnchorPlace(const TAnchorEdges& edges, int32_t clientWidth, int32_t clientHeight,
                                int32_t originX, int32_t originY, const TAnchorRect& control);
