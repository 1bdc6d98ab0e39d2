/* The second program of the process program, without the C run time: it
   keeps its id and its command line's hash in its mailbox (a section of its
   own) and says it is ready. Started with "wait" on its command line it
   waits until its go word is written, then ends its only thread with
   ExitThread; otherwise it returns at once. Either way its exit code is
   made from its command line (and the go word). */
#include "process_shared.h"

__declspec(dllimport) const char* WINAPI GetCommandLineA(void);
__declspec(dllimport) DWORD WINAPI GetCurrentProcessId(void);
__declspec(dllimport) void WINAPI Sleep(DWORD);
__declspec(dllimport) void WINAPI ExitThread(DWORD);

__attribute__((section(".mbox"), used)) volatile DWORD mailbox[kMailWords] = {0};

static int Waits(const char* line) {
  for (; *line; ++line)
    if (line[0] == ' ' && line[1] == 'w' && line[2] == 'a' && line[3] == 'i' && line[4] == 't') return 1;
  return 0;
}

#ifdef __x86_64__
DWORD start(void) {
#else
DWORD __attribute__((cdecl)) start(void) {
#endif
  const char* line = GetCommandLineA();
  const DWORD hash = LineHash(line);
  mailbox[kMailProcessId] = GetCurrentProcessId();
  mailbox[kMailHash] = hash;
  mailbox[kMailReady] = 1;
  if (!Waits(line)) return ChildExitCode(hash);
  for (int i = 0; i < 100000 && !mailbox[kMailGo]; ++i) Sleep(1);
  ExitThread(ChildExitCode(hash ^ mailbox[kMailGo]));
  return 0;
}
