/*
 * Walks queued keyboard records in arrival order and turns key presses into one-byte characters.
 * Translate first hands out a held-back second byte, then lets the poll callback fill Queue, then
 * tracks modifiers in ModifierBits and looks presses up in ScanCodeTable. Modifier, skip and
 * held-back state lasts between calls until Clear resets it.
 */
#include "remover/boot/key_translator.h"

#include <cstddef>

namespace {

uint8_t ModifierBitOf(uint16_t makeCode) {
  switch (makeCode) {
    case MAKE_RIGHT_SHIFT: return 1;
    case MAKE_LEFT_SHIFT: return 2;
    case MAKE_CTRL: return 4;
    case MAKE_ALT: return 8;
    default: return 0;
  }
}

}  // namespace

void TKeyTranslator::Clear() {
  Queue.clear();
  ModifierBits = 0;
  HeldBack = NO_KEY;
  SkipNext = false;
}

uint8_t TKeyTranslator::Translate(bool consume, bool wait, TPollFn poll, void* context) {
  if (HeldBack != NO_KEY) {
    uint8_t c = HeldBack;
    if (consume) HeldBack = NO_KEY;
    return c;
  }
  uint8_t found = NO_KEY;
  do {
    if (poll(this, wait && Queue.empty(), context) < 0) return NO_KEY;
    size_t index = 0;
    while (found == NO_KEY && index < Queue.size()) {
      const KEYBOARD_INPUT_DATA record = Queue[index];
      if (consume) {
        Queue.pop_front();
      } else {
        ++index;
      }
      if (SkipNext) {
        SkipNext = false;
        continue;
      }
      if ((record.MakeCode == MAKE_CTRL && (record.Flags & KEY_E1)) ||
          (record.MakeCode == MAKE_LEFT_SHIFT && (record.Flags & KEY_E0))) {
        SkipNext = true;
        continue;
      }
      uint8_t bit = ModifierBitOf(record.MakeCode);
      if (record.Flags & KEY_BREAK) {
        ModifierBits &= static_cast<uint8_t>(~bit);
        continue;
      }
      ModifierBits |= bit;
      if (record.MakeCode >= SCAN_CODE_ROWS) continue;
      const TScanCodeRow& row = ScanCodeTable[record.MakeCode];
      uint8_t c;
      if (ModifierBits & 3) {
        c = row.Shift;
      } else if (ModifierBits & 4) {
        c = row.Ctrl;
      } else if (ModifierBits & 8) {
        c = row.Alt;
      } else {
        c = row.Plain;
      }
      // Modifier presses get here too; their rows hold NO_KEY in each column, so they change only
      // ModifierBits.
      if (c == NO_KEY) continue;
      if (row.Lead != NO_KEY && consume) {
        // F1 (code 59) has lead 0 and plain 0x3B: this call returns 0, the next one 0x3B. A peek
        // holds nothing back and returns the second byte.
        HeldBack = c;
        found = row.Lead;
      } else {
        found = c;
      }
    }
  } while (found == NO_KEY && wait);
  return found;
}
