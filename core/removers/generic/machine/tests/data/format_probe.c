/* Prints, for every case of format_probe_cases.h, what msvcrt's sprintf and
   user32's wsprintfA make of it, one line each:
     M <index> <result> <hex bytes> .
     U <index> <result> <hex bytes> .
   Both are looked up at run time so that the compiler's own printf family
   cannot stand in for them. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "format_probe_cases.h"

typedef int(__cdecl* TSprintf)(char*, const char*, ...);
typedef int(WINAPIV* TWsprintf)(char*, const char*, ...);

static void Print(char kind, unsigned index, int result, const char* text) {
  int k;
  printf("%c %u %d ", kind, index, result);
  for (k = 0; k < result; ++k) printf("%02x", (unsigned char)text[k]);
  printf(" .\n");
}

int main(void) {
  TSprintf crt = (TSprintf)GetProcAddress(LoadLibraryA("msvcrt.dll"), "sprintf");
  TWsprintf user = (TWsprintf)GetProcAddress(LoadLibraryA("user32.dll"), "wsprintfA");
  static const char narrow[] = "abc";
  static const wchar_t wide[] = L"wide";
  unsigned i;
  int k;
  if (!crt || !user) return 1;
  for (i = 0; i < FORMAT_PROBE_CASE_COUNT; ++i) {
    unsigned long long a[3];
    char out[1100];
    for (k = 0; k < 3; ++k) {
      a[k] = kFormatProbeCases[i].Arguments[k];
      if (a[k] == FMT_NARROW_STRING) a[k] = (unsigned long long)(ULONG_PTR)narrow;
      if (a[k] == FMT_WIDE_STRING) a[k] = (unsigned long long)(ULONG_PTR)wide;
    }
    memset(out, 0, sizeof(out));
    Print('M', i, crt(out, kFormatProbeCases[i].Format, a[0], a[1], a[2]), out);
    memset(out, 0, sizeof(out));
    Print('U', i, user(out, kFormatProbeCases[i].Format, a[0], a[1], a[2]), out);
  }
  return 0;
}
