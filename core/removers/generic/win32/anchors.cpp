#include "win32/anchors.h"

namespace {

TAnchorRect Rect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// The parent's client rectangle in screen coordinates.
bool ClientOnScreen(HWND parent, RECT* r) {
  if (!GetClientRect(parent, r)) return false;
  POINT origin{0, 0};
  if (!ClientToScreen(parent, &origin)) return false;
  OffsetRect(r, origin.x, origin.y);
  return true;
}

}  // namespace

bool TAnchors::AddAnchor(HWND control, uint32_t flags) {
  HWND parent = control && IsWindow(control) ? GetParent(control) : nullptr;
  if (!parent || !IsWindow(parent)) {
    OutputDebugStringA("Invalid window handle passed to TAnchors::AddAnchor\n");
    return false;
  }
  if (!Parent) Parent = parent;
  RECT r, k;
  if (!ClientOnScreen(parent, &r) || !GetWindowRect(control, &k)) return false;
  Entries.push_back({control, MakeAnchorEdges(flags, Rect(r), Rect(k))});
  return true;
}

bool TAnchors::ComputeRect(const TAnchorEntry& entry, TAnchorPlace* place) const {
  if (!IsWindow(entry.Control) || GetParent(entry.Control) != Parent) return false;
  RECT client, k;
  POINT origin{0, 0};
  if (!GetClientRect(Parent, &client) || !ClientToScreen(Parent, &origin) || !GetWindowRect(entry.Control, &k))
    return false;
  *place = ComputeAnchorPlace(entry.Edges, client.right - client.left, client.bottom - client.top, origin.x,
                              origin.y, Rect(k));
  return true;
}

bool TAnchors::Resize() {
  if (Entries.empty() || !IsWindow(Parent)) return false;
  HDWP batch = BeginDeferWindowPos(static_cast<int>(Entries.size()));
  for (const TAnchorEntry& entry : Entries) {
    TAnchorPlace p;
    if (!batch || !ComputeRect(entry, &p)) continue;
    batch = DeferWindowPos(batch, entry.Control, nullptr, p.X, p.Y, p.Width, p.Height,
                           SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE);
  }
  if (batch) EndDeferWindowPos(batch);
  return true;
}
