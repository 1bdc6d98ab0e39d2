/* A goat program without a C run time: its entry point computes and exits
   with 42 when the sum came out right (1 otherwise), calling nothing but
   kernel32's ExitProcess. The emulated machine runs it to its end, so a
   family's emulation of an infected copy can follow the virus back into
   the host and see the host finish; Wine tells by the exit code that a
   repaired copy still works. */
#include <windows.h>

static volatile int counter;

void start(void) {
  for (int i = 0; i < 1000; ++i) counter += i;
  ExitProcess(counter == 499500 ? 42 : 1);
}
