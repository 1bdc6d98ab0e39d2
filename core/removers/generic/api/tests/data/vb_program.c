/* A stand-in for a Visual Basic program: its entry calls MSVBVM60's
   ThunRTMain with its header, which never returns on Windows; the
   ExitProcess after it is reached only when ThunRTMain returns. */
#include <stdint.h>

#ifdef __x86_64__
#define WINAPI
#else
#define WINAPI __attribute__((stdcall))
#endif

__declspec(dllimport) void WINAPI ThunRTMain(void*);
__declspec(dllimport) void WINAPI ExitProcess(uint32_t);

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  ThunRTMain((void*)42);
  ExitProcess(7);
}
