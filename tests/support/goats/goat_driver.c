/* A goat kernel driver: native subsystem, one import from ntoskrnl.exe. */
typedef long NTSTATUS;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT;
typedef struct _UNICODE_STRING UNICODE_STRING;
__declspec(dllimport) unsigned long __stdcall DbgPrint(const char* format, ...);

NTSTATUS __stdcall DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* path) {
  (void)driver;
  (void)path;
  DbgPrint("goat driver\n");
  return 0;
}
