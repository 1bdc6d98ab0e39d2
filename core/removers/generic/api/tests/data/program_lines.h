/* What the guest programs that report in lines share (no C run time): the
   memory routines the code generator may call, and the writing of text and
   numbers into the program's ".rslt" section, which the tests read back.
   The including program defines RESULT_BYTES, the section's size, first. */
#include <stddef.h>

#include "guest_memory_routines.h"

__attribute__((section(".rslt"), used)) char results[RESULT_BYTES];
static unsigned used, lines;

static void Put(const char* s) {
  while (*s && used + 2 < sizeof results) results[used++] = *s++;
}
static void PutNumber(unsigned long long v) {
  char digits[24];
  int n = 0;
  do digits[n++] = (char)('0' + v % 10); while (v /= 10);
  while (n--) {
    char one[2] = {digits[n], 0};
    Put(one);
  }
}
