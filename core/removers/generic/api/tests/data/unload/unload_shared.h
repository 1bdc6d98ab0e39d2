/* What the DLL unload test's programs share: the calling convention of
   entries and callbacks, and the log the freed DLL keeps. */
#ifndef UNLOAD_SHARED_H
#define UNLOAD_SHARED_H
#include <stdint.h>

#ifdef __x86_64__
#define STDCALL
#else
#define STDCALL __attribute__((stdcall))
#endif

typedef struct {
  int32_t Reasons[8]; /* the entry's reasons in order */
  int32_t Count;
  int32_t TlsReasons[8];
  int32_t TlsCount;
} Log;

#endif
