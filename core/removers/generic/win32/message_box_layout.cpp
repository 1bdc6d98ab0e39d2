#include "win32/message_box_layout.h"

namespace {

constexpr int32_t kMargin = 16;
constexpr int32_t kMinTextWidth = 150;
// Longer text wraps: a line across a wide screen is hard to read, and the
// box would stretch to the screen's edges.
constexpr int32_t kMaxTextWidth = 440;
constexpr int32_t kButtonWidth = 90;
constexpr int32_t kButtonHeight = 25;
constexpr int32_t kButtonStep = 106;
constexpr int32_t kCheckHeight = 16;

int32_t IconColumn(const TBoxMetrics& m, bool iconShown) {
  return iconShown ? m.IconSize + kMargin : kMargin;
}

}  // namespace

std::vector<int> MessageBoxButtons(uint32_t flags) {
  if ((flags & 0x0F) == MB_BUTTONS_YES_NO) return {MESSAGE_BOX_ID_YES, MESSAGE_BOX_ID_NO};
  return {MESSAGE_BOX_ID_OK};
}

uint32_t MessageBoxIconCode(uint32_t flags) {
  const uint32_t code = flags & 0xF0;
  return code >= MB_ICON_ERROR_CODE && code <= MB_ICON_INFORMATION_CODE ? code : 0;
}

const char* MessageBoxButtonText(int id) {
  static const char* const kTexts[] = {nullptr, "OK",  "Cancel", "Abort", "Retry",
                                       "Ignore", "Yes", "No",     "Close", "Help"};
  return id >= 1 && id <= 9 ? kTexts[id] : nullptr;
}

TBoxRect MessageBoxTextBounds(const TBoxMetrics& m, bool iconShown) {
  const int32_t column = IconColumn(m, iconShown);
  const int32_t screenWidth = m.ScreenWidth - 100 - kMargin;
  const int32_t width = screenWidth < kMaxTextWidth ? screenWidth : kMaxTextWidth;
  return {column + kMargin, kMargin, column + kMargin + width, m.ScreenHeight - 84};
}

TBoxLayout LayoutMessageBoxControls(const TBoxMetrics& m, const TBoxInput& in) {
  TBoxLayout out{};
  out.Text = in.Measured;
  // Text beyond the screen is cut: the measured rectangle may run past the
  // bottom of the bounds it was wrapped in.
  const TBoxRect bounds = MessageBoxTextBounds(m, in.IconShown);
  if (out.Text.Right > bounds.Right) out.Text.Right = bounds.Right;
  if (out.Text.Bottom > bounds.Bottom) out.Text.Bottom = bounds.Bottom;
  if (out.Text.Right - out.Text.Left < kMinTextWidth) out.Text.Right = out.Text.Left + kMinTextWidth;
  const int32_t minHeight = in.IconShown ? m.IconSize : 0;
  if (out.Text.Bottom - out.Text.Top < minHeight) out.Text.Bottom = out.Text.Top + minHeight;

  int32_t y = out.Text.Bottom + kMargin;
  if (in.CheckBox) {
    out.Check = {out.Text.Left, y, out.Text.Right, y + kCheckHeight};
    // A check box that could not be made takes no room.
    y += in.CheckCreated ? 2 * kMargin : kMargin;
  }
  int32_t x = out.Text.Right - in.ButtonCount * kButtonStep + kMargin;
  for (int i = 0; i < in.ButtonCount; ++i, x += kButtonStep)
    out.Buttons.push_back({x, y, x + kButtonWidth, y + kButtonHeight});

  out.Width = out.Text.Right + 2 * m.FrameWidth + kMargin;
  out.Height = y + 2 * m.FrameHeight + m.CaptionHeight + 41;
  out.X = (m.ScreenWidth - out.Width) / 2;
  out.Y = (m.ScreenHeight - out.Height) / 2;
  return out;
}
