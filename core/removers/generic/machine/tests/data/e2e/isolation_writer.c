/* A guest program without the C run time that leaves a trace of itself
   everywhere a later program could find one: a data page and a code page at
   fixed places (the code run there), a free allocation, a file on C:, a
   registry key and value, a named mutex, event and section (left open), and
   a wait that moves the clock; it records that each step worked. */
#include "isolation_shared.h"

__attribute__((section(".rslt"), used)) volatile uint64_t record[R_COUNT] = {0};

void start(void) {
  volatile uint32_t* data = VirtualAlloc(DATA_PAGE, 4096, MEM_COMMIT_RESERVE, PAGE_READWRITE);
  record[R_DATA_PAGE_ADDRESS] = (uintptr_t)data;
  if (data) data[0] = TRACE_PATTERN;
  volatile uint32_t* free = VirtualAlloc(0, 65536, MEM_COMMIT_RESERVE, PAGE_READWRITE);
  record[R_FREE_ALLOCATION] = (uintptr_t)free;
  if (free) free[0] = TRACE_PATTERN;
  uint8_t* code = VirtualAlloc(CODE_PAGE, 4096, MEM_COMMIT_RESERVE, PAGE_EXECUTE_READWRITE);
  record[R_CODE_PAGE_ADDRESS] = (uintptr_t)code;
  if (code) record[R_CODE_RESULT] = RunCodeAt(code, 0x11111111u);

  HANDLE file = CreateFileA(FILE_NAME, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0x80, 0);
  uint32_t written = 0;
  if (file != (HANDLE)(intptr_t)-1) {
    WriteFile(file, "trace", 5, &written, 0);
    CloseHandle(file);
  }
  record[R_FILE_ATTRIBUTES] = GetFileAttributesA(FILE_NAME);

  HANDLE key = 0;
  record[R_KEY_OPEN_STATUS] =
      (uint32_t)RegCreateKeyExA(HKEY_CURRENT_USER, KEY_NAME, 0, 0, 0, KEY_ALL_ACCESS, 0, &key, 0);
  const uint32_t value = TRACE_PATTERN;
  record[R_VALUE_STATUS] = (uint32_t)RegSetValueExA(key, VALUE_NAME, 0, REG_DWORD, &value, 4);
  record[R_VALUE] = value;
  RegCloseKey(key);

  record[R_MUTEX_FOUND] = CreateMutexA(0, 1, MUTEX_NAME) != 0;
  record[R_EVENT_FOUND] = CreateEventA(0, 1, 1, EVENT_NAME) != 0;
  HANDLE section = CreateFileMappingA((HANDLE)(intptr_t)-1, 0, PAGE_READWRITE, 0, 4096, SECTION_NAME);
  record[R_SECTION_FOUND] = section != 0;
  if (section) {
    volatile uint32_t* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 4096);
    if (view) view[0] = TRACE_PATTERN;
  }
  record[R_NEW_HANDLE] = (uintptr_t)CreateEventA(0, 0, 0, 0);
  /* Time passes in this machine: none of it may pass in the next. */
  Sleep(2000);
  record[R_TICK_COUNT] = GetTickCount();
  GetSystemTimeAsFileTime((uint64_t*)&record[R_SYSTEM_TIME]);
  record[R_DONE] = 1;
  GetLargePageMinimum();
}
