#include "win32/text_lines.h"

int ReadTextLine(std::FILE* stream, char* buffer) {
  int stored = 0;
  bool any = false;
  for (;;) {
    const int c = std::fgetc(stream);
    if (c == EOF) break;
    any = true;
    if (c == '\n') break;
    if (stored < TEXT_LINE_BUFFER - 1) buffer[stored++] = static_cast<char>(c <= 32 && c != '\t' ? ' ' : c);
  }
  buffer[stored] = 0;
  return any ? stored : -1;
}
