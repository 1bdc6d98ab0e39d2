/* A guest program without the C run time that looks everywhere the writer
   program leaves a trace and records what it finds; its own code at the
   writer's code page differs from the writer's, so a processor that ran
   the writer's decoded code there would answer the writer's value. */
#include "isolation_shared.h"

__attribute__((section(".rslt"), used)) volatile uint64_t record[R_COUNT] = {0};

void start(void) {
  /* Clocks first, before this program's own work moves them. */
  record[R_TICK_COUNT] = GetTickCount();
  GetSystemTimeAsFileTime((uint64_t*)&record[R_SYSTEM_TIME]);

  volatile uint32_t* data = VirtualAlloc(DATA_PAGE, 4096, MEM_COMMIT_RESERVE, PAGE_READWRITE);
  record[R_DATA_PAGE_ADDRESS] = (uintptr_t)data;
  if (data) record[R_DATA_PAGE_WORD] = data[0];
  volatile uint32_t* free = VirtualAlloc(0, 65536, MEM_COMMIT_RESERVE, PAGE_READWRITE);
  record[R_FREE_ALLOCATION] = (uintptr_t)free;
  if (free) record[R_FREE_WORD] = free[0];
  uint8_t* code = VirtualAlloc(CODE_PAGE, 4096, MEM_COMMIT_RESERVE, PAGE_EXECUTE_READWRITE);
  record[R_CODE_PAGE_ADDRESS] = (uintptr_t)code;
  if (code) record[R_CODE_RESULT] = RunCodeAt(code, 0x22222222u);

  record[R_FILE_ATTRIBUTES] = GetFileAttributesA(FILE_NAME);

  HANDLE key = 0;
  record[R_KEY_OPEN_STATUS] = (uint32_t)RegOpenKeyExA(HKEY_CURRENT_USER, KEY_NAME, 0, KEY_READ, &key);
  uint32_t value = 0, type = 0, size = 4;
  if (record[R_KEY_OPEN_STATUS] == 0) {
    record[R_VALUE_STATUS] = (uint32_t)RegQueryValueExA(key, VALUE_NAME, 0, &type, &value, &size);
    record[R_VALUE] = value;
    RegCloseKey(key);
  }

  record[R_MUTEX_FOUND] = OpenMutexA(SYNCHRONIZE, 0, MUTEX_NAME) != 0;
  record[R_MUTEX_ERROR] = GetLastError();
  record[R_EVENT_FOUND] = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, 0, EVENT_NAME) != 0;
  record[R_EVENT_ERROR] = GetLastError();
  record[R_SECTION_FOUND] = OpenFileMappingA(FILE_MAP_READ, 0, SECTION_NAME) != 0;
  record[R_SECTION_ERROR] = GetLastError();
  record[R_NEW_HANDLE] = (uintptr_t)CreateEventA(0, 0, 0, 0);
  record[R_DONE] = 1;
  GetLargePageMinimum();
}
