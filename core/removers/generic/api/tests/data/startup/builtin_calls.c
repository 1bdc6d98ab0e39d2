/* Imports an export of each emulated DLL whose image carries built-in code
   (user32, msvcrt, imagehlp, ws2_32; ntdll and kernel32 come with every
   process), so that a machine running it has them all mapped, and stops at
   an export the machine never answers. No C run time. */
#include <stdint.h>

#define STDCALL __attribute__((stdcall))
__declspec(dllimport) uintptr_t STDCALL GetLargePageMinimum(void);
__declspec(dllimport) void* STDCALL MonitorFromWindow(void* window, uint32_t flags);
__declspec(dllimport) void* __cdecl signal(int number, void* handler);
__declspec(dllimport) void* STDCALL ImageNtHeader(void* base);
__declspec(dllimport) int STDCALL WSAGetLastError(void);

void* volatile keep[4];

void start(void) {
  keep[0] = (void*)MonitorFromWindow;
  keep[1] = (void*)signal;
  keep[2] = (void*)ImageNtHeader;
  keep[3] = (void*)WSAGetLastError;
  GetLargePageMinimum();
  for (;;) {
  }
}
