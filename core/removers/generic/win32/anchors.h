// Keeps the child controls of a resizable dialog in place when it changes
// size: each registered control keeps, for each anchored edge, its distance
// to the parent's matching edge or centre line.
#pragma once

#include <windows.h>

#include <vector>

#include "win32/anchors_layout.h"

struct TAnchorEntry {
  HWND Control;
  TAnchorEdges Edges;
};

class TAnchors {
 public:
  // False (with a debugger note) when the control or its parent is no window.
  bool AddAnchor(HWND control, uint32_t flags);
  // Moves every registered control in one deferred batch; false when there
  // is none or the parent is gone.
  bool Resize();
  // The control's new place; false when it is gone or has another parent.
  bool ComputeRect(const TAnchorEntry& entry, TAnchorPlace* place) const;

 private:
  std::vector<TAnchorEntry> Entries;
  HWND Parent = nullptr;
};
