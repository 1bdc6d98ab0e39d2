#include "win32/anchors_layout.h"

namespace {

// Percentages are 0, 50 or 100 and client sizes are window sizes: the
// product is taken in 64 bits so no size can make it wrap.
int32_t Share(int32_t percent, int32_t size) {
  return static_cast<int32_t>(static_cast<int64_t>(percent) * size / 100);
}

}  // namespace

TAnchorEdges MakeAnchorEdges(uint32_t flags, const TAnchorRect& r, const TAnchorRect& k) {
  const int32_t halfWidth = (r.Right - r.Left) / 2;
  const int32_t halfHeight = (r.Bottom - r.Top) / 2;
  TAnchorEdges e;
  if (flags & AF_LEFT_CENTER) {
    e.Left = {50, k.Left - halfWidth - r.Left};
  } else if (flags & AF_LEFT) {
    e.Left = {0, k.Left - r.Left};
  }
  if (flags & AF_TOP_CENTER) {
    e.Top = {50, k.Top - halfHeight - r.Top};
  } else if (flags & AF_TOP) {
    e.Top = {0, k.Top - r.Top};
  }
  if (flags & AF_RIGHT_CENTER) {
    e.Right = {50, halfWidth + r.Left - k.Right};
  } else if (flags & AF_RIGHT) {
    e.Right = {100, r.Right - k.Right};
  }
  if (flags & AF_BOTTOM_CENTER) {
    e.Bottom = {50, halfHeight + r.Top - k.Bottom};
  } else if (flags & AF_BOTTOM) {
    e.Bottom = {100, r.Bottom - k.Bottom};
  }
  return e;
}

TAnchorPlace ComputeAnchorPlace(const TAnchorEdges& e, int32_t w, int32_t h, int32_t originX, int32_t originY,
                                const TAnchorRect& k) {
  const int32_t w0 = k.Right - k.Left;
  const int32_t h0 = k.Bottom - k.Top;
  TAnchorPlace p{};
  p.X = e.Left.Percent == ANCHOR_NONE ? k.Left - originX : Share(e.Left.Percent, w) + e.Left.Offset;
  p.Y = e.Top.Percent == ANCHOR_NONE ? k.Top - originY : Share(e.Top.Percent, h) + e.Top.Offset;
  p.Width = w0;
  if (e.Right.Percent != ANCHOR_NONE) {
    const int32_t edge = Share(e.Right.Percent, w);
    if (e.Left.Percent == ANCHOR_NONE) p.X = edge - e.Right.Offset - w0;
    p.Width = edge - e.Right.Offset - p.X;
  }
  p.Height = h0;
  if (e.Bottom.Percent != ANCHOR_NONE) {
    const int32_t edge = Share(e.Bottom.Percent, h);
    if (e.Top.Percent == ANCHOR_NONE) p.Y = edge - e.Bottom.Offset - h0;
    p.Height = edge - e.Bottom.Offset - p.Y;
  }
  return p;
}
