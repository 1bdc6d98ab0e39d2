/* A program whose exception nobody handles: it writes to address 0 at its
   entry. No C run time. */
void start(void) {
  *(volatile int*)0 = 1;
  for (;;) {
  }
}
