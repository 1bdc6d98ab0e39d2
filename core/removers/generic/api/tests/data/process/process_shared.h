/* What the process program, its second program and its DLL share: the
   Windows types they use, where the second program and the DLL lie, the
   second program's mailbox (a section of its own that the others find
   through its headers), and the exit code a command line gives. */
#ifndef PROCESS_SHARED_H
#define PROCESS_SHARED_H

#include <stdint.h>

#ifdef __x86_64__
#define WINAPI
#else
#define WINAPI __attribute__((stdcall))
#endif
typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int32_t NTSTATUS;
typedef uintptr_t ULONG_PTR;
typedef int BOOL;
typedef uint16_t WCHAR;

#define CHILD_FOLDER "C:\\Program Files\\Purgix Probe"
#define KID_FOLDER "C:\\PurgixProbe"

/* The mailbox: 32-bit words in the second program's ".mbox" section. */
enum { kMailReady, kMailProcessId, kMailHash, kMailGo, kMailInjected, kMailWords };

/* FNV-1a of a command line. */
static inline DWORD LineHash(const char* line) {
  DWORD h = 2166136261u;
  for (; *line; ++line) h = (h ^ (uint8_t)*line) * 16777619u;
  return h;
}
/* The exit code the second program ends with: never STILL_ACTIVE. */
static inline DWORD ChildExitCode(DWORD value) { return value % 100000 + 1000; }

static inline DWORD Get32(const uint8_t* p) {
  return p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24;
}
/* The RVA of a section of an image's headers (`size` bytes of them), 0
   when it has none. */
static inline DWORD FindSection(const uint8_t* headers, DWORD size, const char* name) {
  if (size < 0x40) return 0;
  const DWORD pe = Get32(headers + 0x3C);
  if (pe > size || size - pe < 24) return 0;
  const DWORD sections = headers[pe + 6] | headers[pe + 7] << 8;
  DWORD at = pe + 24 + (headers[pe + 20] | headers[pe + 21] << 8);
  for (DWORD i = 0; i < sections && at <= size && size - at >= 40; ++i, at += 40) {
    DWORD k = 0;
    while (k < 8 && name[k] && headers[at + k] == (uint8_t)name[k]) ++k;
    if ((k == 8 || !name[k]) && (k == 8 || headers[at + k] == 0)) return Get32(headers + at + 12);
  }
  return 0;
}

/* The calling thread's TEB. */
static inline void* CurrentTeb(void) {
  void* teb;
#ifdef __x86_64__
  __asm__("movq %%gs:0x30, %0" : "=r"(teb));
#else
  __asm__("movl %%fs:0x18, %0" : "=r"(teb));
#endif
  return teb;
}

#endif
