// Keyboard make codes and their characters.
#pragma once

#include <cstdint>

// The record a keyboard class device delivers (12 bytes on the wire).
struct KEYBOARD_INPUT_DATA {
  uint16_t UnitId;
  uint16_t MakeCode;
  uint16_t Flags;
  uint16_t Reserved;
  uint32_t ExtraInformation;
};
inline constexpr uint32_t KEYBOARD_INPUT_DATA_SIZE = 12;
inline constexpr uint16_t KEY_MAKE = 0;
inline constexpr uint16_t KEY_BREAK = 1;
inline constexpr uint16_t KEY_E0 = 2;
inline constexpr uint16_t KEY_E1 = 4;

inline constexpr uint8_t NO_KEY = 0xFF;

// One row per make code 0..93: the code itself, the character plain, with
// Shift, with Ctrl, with Alt, and the lead byte of a two-byte key (NO_KEY:
// no character / a one-byte key).
struct TScanCodeRow {
  uint8_t Code;
  uint8_t Plain;
  uint8_t Shift;
  uint8_t Ctrl;
  uint8_t Alt;
  uint8_t Lead;
};
inline constexpr int SCAN_CODE_ROWS = 94;
extern const TScanCodeRow ScanCodeTable[SCAN_CODE_ROWS];

// Make codes of the modifier keys.
inline constexpr uint16_t MAKE_LEFT_SHIFT = 42;
inline constexpr uint16_t MAKE_RIGHT_SHIFT = 54;
inline constexpr uint16_t MAKE_CTRL = 29;
inline constexpr uint16_t MAKE_ALT = 56;
