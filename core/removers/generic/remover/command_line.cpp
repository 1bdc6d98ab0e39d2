#include "remover/command_line.h"

namespace {

bool IsSkippable(char16_t c) { return c >= 1 && c <= 32; }

bool StartsWithNtPrefix(const char16_t* s) {
  return s[0] == u'\\' && s[1] == u'?' && s[2] == u'?' && s[3] == u'\\';
}

// Ends a token that started at `p`: at the closing quote when quoted, else at
// the next blank. Returns where scanning goes on.
char16_t* EndToken(char16_t* p, bool quoted) {
  char16_t stop = quoted ? u'"' : u' ';
  while (*p && *p != stop) ++p;
  if (*p) *p++ = 0;
  return p;
}

}  // namespace

int SplitNativeCommandLine(char16_t* commandLine, char16_t* argv[NATIVE_ARG_SLOTS], bool* overflow) {
  for (int i = 1; i < NATIVE_ARG_SLOTS; ++i) argv[i] = nullptr;
  if (overflow) *overflow = false;
  int count = 1;
  char16_t* p = commandLine;
  if (p) {
    while (IsSkippable(*p)) ++p;
    // The program's own token.
    if (*p == u'"') {
      p = EndToken(p + 1, true);
    } else {
      p = EndToken(p, false);
    }
    while (count < NATIVE_ARG_SLOTS - 1 && *p) {
      while (IsSkippable(*p)) ++p;
      if (!*p) break;
      bool quoted = *p == u'"';
      char16_t* start = quoted ? p + 1 : p;
      p = EndToken(start, quoted);
      if (StartsWithNtPrefix(start)) start += 4;
      argv[count++] = start;
    }
    if (overflow) {
      while (IsSkippable(*p)) ++p;
      *overflow = *p != 0;
    }
  }
  // Once more over every slot, the program path included.
  for (int i = 0; i < count; ++i) {
    if (argv[i] && StartsWithNtPrefix(argv[i])) argv[i] += 4;
  }
  return count;
}
