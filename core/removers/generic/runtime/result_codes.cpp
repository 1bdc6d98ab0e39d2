/*
 * Turns Win32 error numbers into the program's own result codes by a linear search of a fixed
 * table, with a generic form for numbers the table lacks.
 */
#include "runtime/result_codes.h"

// Searched top to bottom; the order is part of the contract.
const TWin32ToResultRow Win32ToResultTable[WIN32_TO_RESULT_ROWS] = {
    {2, 0x3D},    {3, 0x3E},    {6, 0x3F},    {4306, 0x40}, {4307, 0x41}, {30, 0x42},
    {29, 0x43},   {122, 0x44},  {13, 0x45},   {18, 0x46},   {52, 0x47},   {1630, 0x48},
    {24, 0x49},   {23, 0x4A},   {123, 0x4B},  {4312, 0x4C}, {487, 0x4D},  {12, 0x4E},
    {183, 0x4F},  {87, 0x02},   {131, 0x51},  {998, 0x52},  {14, 0x01},   {32, 0x53},
    {50, 0x54},   {4317, 0x55}, {1, 0x56},    {995, 0x57},  {5, 0x58},
};

TResultCode MapWin32Error(uint32_t win32Error) {
  for (const TWin32ToResultRow& row : Win32ToResultTable) {
    if (row.Win32Error == win32Error) return MakeResultCode(0xE0010000u + row.Code);
  }
  // The mask keeps the sum inside 0xC007xxxx: 1450 (0x5AA) becomes 0xC00705AA.
  return MakeResultCode(0xC0070000u + (win32Error & 0xFFFFu));
}
