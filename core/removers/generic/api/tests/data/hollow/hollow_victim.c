/* The program the hollow program starts suspended and empties: on its own
   it ends at once with exit code 1. */
#ifdef __x86_64__
unsigned start(void) {
#else
unsigned __attribute__((cdecl)) start(void) {
#endif
  return 1;
}
