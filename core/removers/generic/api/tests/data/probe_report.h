/* The probe build of a guest program (-DPROBE, run under Wine) writes its
   record of 32-bit fields to standard output: one line of eight-digit
   hexadecimal numbers. The including program declares WriteFile and
   GetStdHandle, and DWORD. */
static void Report(const volatile DWORD* record, unsigned count) {
  static const char hex[] = "0123456789abcdef";
  char line[9 * 256 + 1];
  unsigned n = 0;
  for (unsigned i = 0; i < count && i < 256; ++i) {
    for (int s = 28; s >= 0; s -= 4) line[n++] = hex[(record[i] >> s) & 15];
    line[n++] = i + 1 < count ? ' ' : '\n';
  }
  DWORD written;
  WriteFile(GetStdHandle((DWORD)-11), line, n, &written, 0);
}
