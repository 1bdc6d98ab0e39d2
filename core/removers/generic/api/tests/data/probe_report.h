/* What a probe program writes when it runs under Wine: its record as one
   line of 32-bit hexadecimal fields on standard output. The includer
   defines WINAPI, DWORD and HANDLE. */
__declspec(dllimport) HANDLE WINAPI GetStdHandle(DWORD);
__declspec(dllimport) int WINAPI WriteFile(HANDLE, const void*, DWORD, DWORD*, void*);

static void ReportRecord(const volatile DWORD* record, unsigned count) {
  static const char hex[] = "0123456789abcdef";
  static char line[4096];
  unsigned n = 0;
  for (unsigned i = 0; i < count && n + 9 <= sizeof line; ++i) {
    for (int s = 28; s >= 0; s -= 4) line[n++] = hex[(record[i] >> s) & 15];
    line[n++] = i + 1 < count ? ' ' : '\n';
  }
  DWORD written;
  WriteFile(GetStdHandle((DWORD)-11), line, n, &written, 0);
}
