// Turns queued keyboard records into characters: modifier tracking, the
// scan-code table and the two-byte codes of function and cursor keys.
#pragma once

#include <deque>

#include "remover/boot/scan_codes.h"

class TKeyTranslator {
 public:
  // Fetches more records into the translator (Enqueue); returns the number
  // queued, or -1 when the keyboards failed or have no more input.
  using TPollFn = int (*)(TKeyTranslator* translator, bool wait, void* context);

  void Enqueue(const KEYBOARD_INPUT_DATA& record) { Queue.push_back(record); }
  void Clear();
  bool Empty() const { return Queue.empty(); }

  // The next character or NO_KEY. `consume` removes what it walks (a peek
  // leaves the queue as it was); `wait` polls with waiting and repeats until
  // a character comes or the poll fails.
  uint8_t Translate(bool consume, bool wait, TPollFn poll, void* context);

 private:
  std::deque<KEYBOARD_INPUT_DATA> Queue;
  uint8_t ModifierBits = 0;
  uint8_t HeldBack = NO_KEY;
  bool SkipNext = false;  // after an E1 Ctrl (Pause) or an E0 fake Shift
};
