/* memset and memcpy for the guest programs built without the C run time:
   the code generator may call them for structure copies and fills. */
#ifndef GUEST_MEMORY_ROUTINES_H
#define GUEST_MEMORY_ROUTINES_H

#include <stddef.h>

void* memset(void* d, int c, size_t n) {
  unsigned char* p = d;
  while (n--) *p++ = (unsigned char)c;
  return d;
}
void* memcpy(void* d, const void* s, size_t n) {
  unsigned char* p = d;
  const unsigned char* q = s;
  while (n--) *p++ = *q++;
  return d;
}

#endif
