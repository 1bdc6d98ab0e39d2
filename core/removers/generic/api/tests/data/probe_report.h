/* The record of a probe, written to standard output as one line of
   hexadecimal words, which the run under Wine keeps as the oracle. Included
   after DWORD, HANDLE and WINAPI are defined, in programs built with
   -DPROBE. */
#ifdef PROBE
__declspec(dllimport) HANDLE WINAPI GetStdHandle(DWORD);
__declspec(dllimport) int WINAPI WriteFile(HANDLE, const void*, DWORD, DWORD*, void*);

static void ProbeReport(const volatile DWORD* words, unsigned count) {
  static const char hex[] = "0123456789abcdef";
  HANDLE out = GetStdHandle((DWORD)-11);
  for (unsigned i = 0; i < count; ++i) {
    char word[9];
    unsigned n = 0;
    for (int s = 28; s >= 0; s -= 4) word[n++] = hex[(words[i] >> s) & 15];
    word[n++] = i + 1 < count ? ' ' : '\n';
    DWORD written;
    WriteFile(out, word, n, &written, 0);
  }
}
#endif
