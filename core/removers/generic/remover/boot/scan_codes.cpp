/*
 * Builds the table from make codes to characters at compile time. The TTableBuilder constructor
 * first fills each row with NO_KEY, then overwrites the rows of character keys through Set and
 * Letters; ScanCodeTable copies the result. The fill must come first, and rows left untouched,
 * such as those of the modifier keys, stay without a character.
 */
#include "remover/boot/scan_codes.h"

namespace {

constexpr uint8_t N = NO_KEY;

struct TTableBuilder {
  TScanCodeRow Rows[SCAN_CODE_ROWS];

  constexpr TTableBuilder() : Rows{} {
    for (int i = 0; i < SCAN_CODE_ROWS; ++i) Rows[i] = {static_cast<uint8_t>(i), N, N, N, N, N};
    Set(1, 0x1B, 0x1B, N, N, N);
    const char* top = "1234567890-=";
    const char* topShift = "!@#$%^&*()_+";
    for (int i = 0; i < 12; ++i) {
      uint8_t ctrl = N;
      if (top[i] == '6') ctrl = 0x1E;
      if (top[i] == '-') ctrl = 0x1F;
      // i = 0 is code 2, '1', with Alt 0x78; i = 11 is code 13, '=', with Alt 0x83.
      Set(2 + i, static_cast<uint8_t>(top[i]), static_cast<uint8_t>(topShift[i]), ctrl,
          static_cast<uint8_t>(0x78 + i), N);
    }
    Set(14, 0x08, 0x08, 0x7F, 0x08, N);
    Set(15, 0x09, 0x09, 0x94, N, N);
    Letters(16, "qwertyuiop");
    Set(26, '[', '{', 0x1B, N, N);
    Set(27, ']', '}', 0x1D, N, N);
    Set(28, 0x0D, 0x0D, 0x0A, N, N);
    Letters(30, "asdfghjkl");
    Set(39, ';', ':', N, N, N);
    Set(40, '\'', '"', N, N, N);
    Set(41, 0x60, '~', N, N, N);
    Set(43, '\\', '|', 0x1C, N, N);
    Letters(44, "zxcvbnm");
    Set(51, ',', '<', N, N, N);
    Set(52, '.', '>', N, N, N);
    Set(53, '/', '?', N, N, N);
    Set(55, '*', '*', N, '*', N);
    Set(57, ' ', ' ', ' ', N, N);
    for (int i = 0; i < 10; ++i) {
      // The lead 0x00 is a real byte, distinct from NO_KEY (0xFF), so these keys come out as two
      // bytes. i = 9 gives code 68 with 0x44 plain.
      Set(59 + i, static_cast<uint8_t>(0x3B + i), static_cast<uint8_t>(0x54 + i),
          static_cast<uint8_t>(0x5E + i), static_cast<uint8_t>(0x68 + i), 0x00);
    }
    Set(71, 0x47, 0x47, 0x77, 0x97, 0xE0);
    Set(72, 0x48, 0x48, 0x8D, 0x98, 0xE0);
    Set(73, 0x49, 0x49, 0x86, 0x99, 0xE0);
    Set(74, '-', '-', N, '-', N);
    Set(75, 0x4B, 0x4B, 0x73, 0x9B, 0xE0);
    Set(76, '5', N, N, N, N);
    Set(77, 0x4D, 0x4D, 0x74, 0x9D, 0xE0);
    Set(78, '+', '+', N, '+', N);
    Set(79, 0x4F, 0x4F, 0x75, 0x9F, 0xE0);
    Set(80, 0x50, 0x50, 0x91, 0xA0, 0xE0);
    Set(81, 0x51, 0x51, 0x76, 0xA1, 0xE0);
    Set(82, 0x52, 0x52, 0x92, 0xA2, 0xE0);
    Set(83, 0x53, 0x53, 0x93, 0xA3, 0xE0);
    Set(87, 0x85, 0x87, 0x89, 0x8B, 0xE0);
    Set(88, 0x86, 0x88, 0x8A, 0x8C, 0xE0);
  }

  constexpr void Set(int code, uint8_t plain, uint8_t shift, uint8_t ctrl, uint8_t alt, uint8_t lead) {
    Rows[code] = {static_cast<uint8_t>(code), plain, shift, ctrl, alt, lead};
  }

  constexpr void Letters(int first, const char* letters) {
    for (int i = 0; letters[i]; ++i) {
      uint8_t c = static_cast<uint8_t>(letters[i]);
      // For 'q' (0x71) this gives Shift 'Q' (0x51) and Ctrl 0x11; the arithmetic holds only for
      // lower-case letters.
      Set(first + i, c, static_cast<uint8_t>(c - 0x20), static_cast<uint8_t>(c - 0x60), N, N);
    }
  }
};

constexpr TTableBuilder kBuilt{};

}  // namespace

// Nine tens and four single rows make 94. If SCAN_CODE_ROWS grows, rows must be added here:
// omitted ones would be zero-filled and read as character 0, not NO_KEY.
const TScanCodeRow ScanCodeTable[SCAN_CODE_ROWS] = {
#define ROW(i) kBuilt.Rows[i]
#define ROW10(i) ROW(i), ROW(i + 1), ROW(i + 2), ROW(i + 3), ROW(i + 4), ROW(i + 5), ROW(i + 6), \
                 ROW(i + 7), ROW(i + 8), ROW(i + 9)
    ROW10(0), ROW10(10), ROW10(20), ROW10(30), ROW10(40), ROW10(50), ROW10(60), ROW10(70), ROW10(80),
    ROW(90), ROW(91), ROW(92), ROW(93),
#undef ROW10
#undef ROW
};
