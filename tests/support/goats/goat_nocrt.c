/* A goat program without a C run time: its entry point computes, writes
   "goat ok 499500" to standard output and exits with 0, calling only
   kernel32 (GetStdHandle, WriteFile, ExitProcess). The emulated machine
   runs it to its end, so a family's emulation of an infected copy can
   follow the virus back into the host and see the host finish. */
#include <windows.h>

static volatile int counter;

void start(void) {
  for (int i = 0; i < 1000; ++i) counter += i;
  char line[] = "goat ok 000000\n";
  for (int value = counter, at = 13; at >= 8; --at, value /= 10) line[at] = (char)('0' + value % 10);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &written, NULL);
  ExitProcess(counter == 499500 ? 0 : 1);
}
