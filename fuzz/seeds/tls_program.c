/* A seed program for the image and loader fuzz targets: thread-local data
   and a TLS callback (a .tls directory), imports of kernel32 and msvcrt by
   name, and (as built) no base relocations. */
#include <stdio.h>
#include <windows.h>

static __thread int counter = 5;

static void NTAPI OnThreadAttach(PVOID module, DWORD reason, PVOID reserved) {
  (void)module;
  (void)reserved;
  counter += (int)reason;
}

__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK seed_tls_callback = OnThreadAttach;

int main(void) {
  char buffer[64];
  DWORD length = GetEnvironmentVariableA("PATH", buffer, sizeof buffer);
  HMODULE self = GetModuleHandleA(NULL);
  printf("%lu %p %d\n", (unsigned long)length, (void*)self, counter);
  return (int)(length & 0xFF) + counter;
}
