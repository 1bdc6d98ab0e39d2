/*
 * Feeds scripted keyboard records to the key translator and compares the characters that come out.
 * The translator calls a poll function when it needs input, and that function puts records into
 * its queue. Translate's first flag tells whether the key is consumed or only peeked at, and the
 * second whether polling may wait. A key without a character of its own comes out as two bytes
 * over two consuming calls.
 */
#include "remover/boot/key_translator.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

KEYBOARD_INPUT_DATA Make(uint16_t code, uint16_t flags = 0) { return {0, code, flags, 0, 0}; }
KEYBOARD_INPUT_DATA Break(uint16_t code, uint16_t flags = 0) {
  return {0, code, static_cast<uint16_t>(flags | KEY_BREAK), 0, 0};
}

// Hands out the scripted records on the first poll; afterwards a poll without
// waiting finds nothing and a waiting poll fails (the input has ended).
struct TScript {
  std::vector<KEYBOARD_INPUT_DATA> Records;
  int Polls = 0;
  static int Poll(TKeyTranslator* t, bool wait, void* ctx) {
    auto* self = static_cast<TScript*>(ctx);
    // The -1 for a waiting poll is what ends ReadAll's loop, since a waiting call would otherwise
    // have nothing to return for.
    if (self->Polls++ > 0) return wait ? -1 : 0;
    for (const auto& r : self->Records) t->Enqueue(r);
    return static_cast<int>(self->Records.size());
  }
};

// A new translator for each call keeps a modifier that was never released, such as the shift in
// {Make(42), Make(16)}, from leaking into the next case. A 0x00 byte is collected like any other,
// as only NO_KEY ends the loop.
std::vector<int> ReadAll(std::vector<KEYBOARD_INPUT_DATA> records) {
  TKeyTranslator t;
  TScript s{std::move(records)};
  std::vector<int> out;
  for (;;) {
    uint8_t c = t.Translate(true, true, TScript::Poll, &s);
    if (c == NO_KEY) break;
    out.push_back(c);
  }
  return out;
}

TEST(KeyTranslator, CharactersByModifier) {
  struct Case {
    std::vector<KEYBOARD_INPUT_DATA> records;
    std::vector<int> chars;
  } const cases[] = {
      {{Make(16), Break(16)}, {'q'}},
      {{Make(42), Make(16)}, {'Q'}},
      {{Make(54), Make(2)}, {'!'}},
      {{Make(29), Make(30)}, {0x01}},
      {{Make(56), Make(2)}, {0x78}},
      {{Make(42), Make(16), Break(42), Make(16)}, {'Q', 'q'}},
      {{Make(1)}, {0x1B}},
      {{Make(28)}, {0x0D}},
      {{Make(59)}, {0x00, 0x3B}},                 // F1: lead 0, then the code
      {{Make(72, KEY_E0)}, {0xE0, 0x48}},         // Up
      {{Make(42, KEY_E0), Make(72, KEY_E0)}, {}}, // fake shift swallows the next record
      {{Make(29, KEY_E1), Make(69), Make(30)}, {'a'}},  // Pause marker
      {{Make(58), Make(94), Make(200)}, {}},      // no character / out of the table
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.records), c.chars);
}

TEST(KeyTranslator, PeekDoesNotConsume) {
  TKeyTranslator t;
  TScript s{{Make(59)}};
  EXPECT_EQ(t.Translate(false, false, TScript::Poll, &s), 0x3B) << "a peek returns the character";
  EXPECT_FALSE(t.Empty());
  EXPECT_EQ(t.Translate(true, false, TScript::Poll, &s), 0x00) << "consuming gives the lead byte";
  EXPECT_EQ(t.Translate(true, false, TScript::Poll, &s), 0x3B) << "then the held-back code";
  EXPECT_EQ(t.Translate(true, true, TScript::Poll, &s), NO_KEY) << "the input has ended";
}

TEST(KeyTranslator, PeekThenConsumeSeesTheSameKey) {
  TKeyTranslator t;
  std::vector<KEYBOARD_INPUT_DATA> recs = {Make(16)};
  // This poll never supplies a record, so both reads have to be answered from the one that was
  // queued directly. After it is consumed, the third call finds nothing.
  auto poll = [](TKeyTranslator*, bool, void*) { return 0; };
  t.Enqueue(recs[0]);
  EXPECT_EQ(t.Translate(false, false, poll, nullptr), 'q');
  EXPECT_EQ(t.Translate(true, false, poll, nullptr), 'q');
  EXPECT_EQ(t.Translate(false, false, poll, nullptr), NO_KEY);
}

TEST(KeyTranslator, FailedPollMeansNoKeyNeverAHang) {
  TKeyTranslator t;
  auto failing = [](TKeyTranslator*, bool, void*) { return -1; };
  EXPECT_EQ(t.Translate(true, true, failing, nullptr), NO_KEY);
}

TEST(ScanCodes, TableRowsCarryTheirCode) {
  // Each row's index equals its scan code, so a row inserted or left out would shift all the rows
  // after it and fail here.
  for (int i = 0; i < SCAN_CODE_ROWS; ++i) EXPECT_EQ(ScanCodeTable[i].Code, i);
  EXPECT_EQ(ScanCodeTable[88].Alt, 0x8C);
  EXPECT_EQ(ScanCodeTable[13].Alt, 0x83);
  EXPECT_EQ(ScanCodeTable[7].Ctrl, 0x1E);
  EXPECT_EQ(ScanCodeTable[50].Shift, 'M');
}

}  // namespace
