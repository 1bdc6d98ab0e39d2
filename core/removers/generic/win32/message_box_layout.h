// Layout of the program's message box, apart from the windows it places: the
// box is an empty dialog laid out around its measured text, with an
// optional check box under the text and Yes/No or OK buttons, centred on
// the screen.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr uint32_t MB_BUTTONS_YES_NO = 4;   // low 4 bits of the flags
inline constexpr uint32_t MB_ICON_ERROR_CODE = 0x10;
inline constexpr uint32_t MB_ICON_QUESTION_CODE = 0x20;
inline constexpr uint32_t MB_ICON_WARNING_CODE = 0x30;
inline constexpr uint32_t MB_ICON_INFORMATION_CODE = 0x40;
inline constexpr int MESSAGE_BOX_CHECK_ID = 5000;
inline constexpr int MESSAGE_BOX_ID_OK = 1;
inline constexpr int MESSAGE_BOX_ID_CANCEL = 2;
inline constexpr int MESSAGE_BOX_ID_YES = 6;
inline constexpr int MESSAGE_BOX_ID_NO = 7;

// The button ids of the flags, in their order on the box.
std::vector<int> MessageBoxButtons(uint32_t flags);
// The icon code of the flags (0x10 to 0x40), or 0 for none.
uint32_t MessageBoxIconCode(uint32_t flags);
// The caption of a button id ("OK", "Yes", ...), null for an unknown id.
const char* MessageBoxButtonText(int id);

struct TBoxRect {
  int32_t Left, Top, Right, Bottom;
  bool operator==(const TBoxRect&) const = default;
};

// The system's sizes the layout depends on.
struct TBoxMetrics {
  int32_t ScreenWidth, ScreenHeight;  // SM_CXSCREEN, SM_CYSCREEN
  int32_t IconSize;                   // SM_CXICON
  int32_t FrameWidth, FrameHeight;    // SM_CXDLGFRAME, SM_CYDLGFRAME
  int32_t CaptionHeight;              // SM_CYCAPTION
};

// The rectangle the text is measured in (word-wrapped to its width: at
// most 440 pixels, less on a screen too narrow for that).
TBoxRect MessageBoxTextBounds(const TBoxMetrics& m, bool iconShown);

// What was created, and the text as measured.
struct TBoxInput {
  bool IconShown = false;
  TBoxRect Measured{};       // the measured text rectangle
  bool CheckBox = false;     // a check box was asked for
  bool CheckCreated = false; // and could be created
  int ButtonCount = 1;
};

struct TBoxLayout {
  TBoxRect Text;                // the text: cut to the bounds, width at least 150, height at least the icon's
  TBoxRect Check;               // the check box when there is one
  std::vector<TBoxRect> Buttons;
  int32_t X, Y, Width, Height;  // the window, centred on the screen
};

TBoxLayout LayoutMessageBoxControls(const TBoxMetrics& m, const TBoxInput& in);
