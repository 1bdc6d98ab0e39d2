/* What the two isolation programs share: the names and places of the traces
   the writer leaves, and the record the reader keeps of what it finds. */
#include <stdint.h>

#ifdef __x86_64__
#define STDCALL
#else
#define STDCALL __attribute__((stdcall))
#endif

typedef void* HANDLE;

__declspec(dllimport) void* STDCALL VirtualAlloc(void* address, uintptr_t size, uint32_t type,
                                                 uint32_t protect);
__declspec(dllimport) HANDLE STDCALL CreateFileA(const char* name, uint32_t access, uint32_t share,
                                                 void* security, uint32_t disposition,
                                                 uint32_t flags, HANDLE model);
__declspec(dllimport) int STDCALL WriteFile(HANDLE file, const void* data, uint32_t size,
                                            uint32_t* written, void* overlapped);
__declspec(dllimport) int STDCALL CloseHandle(HANDLE handle);
__declspec(dllimport) uint32_t STDCALL GetFileAttributesA(const char* name);
__declspec(dllimport) HANDLE STDCALL CreateMutexA(void* security, int owned, const char* name);
__declspec(dllimport) HANDLE STDCALL OpenMutexA(uint32_t access, int inherit, const char* name);
__declspec(dllimport) HANDLE STDCALL CreateEventA(void* security, int manual, int initial,
                                                  const char* name);
__declspec(dllimport) HANDLE STDCALL OpenEventA(uint32_t access, int inherit, const char* name);
__declspec(dllimport) HANDLE STDCALL CreateFileMappingA(HANDLE file, void* security, uint32_t protect,
                                                        uint32_t high, uint32_t low,
                                                        const char* name);
__declspec(dllimport) HANDLE STDCALL OpenFileMappingA(uint32_t access, int inherit, const char* name);
__declspec(dllimport) void* STDCALL MapViewOfFile(HANDLE mapping, uint32_t access, uint32_t high,
                                                  uint32_t low, uintptr_t size);
__declspec(dllimport) uint32_t STDCALL GetTickCount(void);
__declspec(dllimport) void STDCALL Sleep(uint32_t milliseconds);
__declspec(dllimport) void STDCALL GetSystemTimeAsFileTime(uint64_t* time);
__declspec(dllimport) uint32_t STDCALL GetLastError(void);
__declspec(dllimport) int32_t STDCALL RegCreateKeyExA(HANDLE key, const char* sub, uint32_t reserved,
                                                      char* cls, uint32_t options, uint32_t access,
                                                      void* security, HANDLE* out,
                                                      uint32_t* disposition);
__declspec(dllimport) int32_t STDCALL RegOpenKeyExA(HANDLE key, const char* sub, uint32_t options,
                                                    uint32_t access, HANDLE* out);
__declspec(dllimport) int32_t STDCALL RegSetValueExA(HANDLE key, const char* name, uint32_t reserved,
                                                     uint32_t type, const void* data, uint32_t size);
__declspec(dllimport) int32_t STDCALL RegQueryValueExA(HANDLE key, const char* name, uint32_t* reserved,
                                                       uint32_t* type, void* data, uint32_t* size);
__declspec(dllimport) int32_t STDCALL RegCloseKey(HANDLE key);
/* An export the machine never answers: the run stops there. */
__declspec(dllimport) uintptr_t STDCALL GetLargePageMinimum(void);

#define HKEY_CURRENT_USER ((HANDLE)(uintptr_t)0x80000001u)
#define MEM_COMMIT_RESERVE 0x3000u
#define PAGE_READWRITE 0x04u
#define PAGE_EXECUTE_READWRITE 0x40u
#define GENERIC_WRITE 0x40000000u
#define CREATE_ALWAYS 2u
#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_WRITE 0x0002u
#define KEY_ALL_ACCESS 0xF003Fu
#define KEY_READ 0x20019u
#define REG_DWORD 4u

/* Where the traces go. */
#define DATA_PAGE ((void*)(uintptr_t)0x20000000u)
#define CODE_PAGE ((void*)(uintptr_t)0x30000000u)
#define FILE_NAME "C:\\isolation_trace.txt"
#define KEY_NAME "Software\\IsolationTrace"
#define VALUE_NAME "Trace"
#define MUTEX_NAME "IsolationTraceMutex"
#define EVENT_NAME "IsolationTraceEvent"
#define SECTION_NAME "IsolationTraceSection"
#define TRACE_PATTERN 0x5EC0DE5Au

/* `mov eax, value; ret` at the code page, then called: what the processor
   ran there. */
static uint32_t RunCodeAt(uint8_t* code, uint32_t value) {
  code[0] = 0xB8;
  code[1] = (uint8_t)value;
  code[2] = (uint8_t)(value >> 8);
  code[3] = (uint8_t)(value >> 16);
  code[4] = (uint8_t)(value >> 24);
  code[5] = 0xC3;
  return ((uint32_t(*)(void))(void*)code)();
}

/* The record: one 64-bit word per finding, in the ".rslt" section. */
enum {
  R_DATA_PAGE_ADDRESS,  /* where the fixed data page came, 0 when refused */
  R_DATA_PAGE_WORD,     /* its first word as found */
  R_FREE_ALLOCATION,    /* where an allocation of no fixed place came */
  R_FREE_WORD,          /* its first word as found */
  R_CODE_PAGE_ADDRESS,
  R_CODE_RESULT,        /* what the code written at the code page returned */
  R_FILE_ATTRIBUTES,
  R_KEY_OPEN_STATUS,
  R_VALUE_STATUS,
  R_VALUE,
  R_MUTEX_FOUND,
  R_MUTEX_ERROR,
  R_EVENT_FOUND,
  R_EVENT_ERROR,
  R_SECTION_FOUND,
  R_SECTION_ERROR,
  R_NEW_HANDLE,         /* the value of a new unnamed event's handle */
  R_TICK_COUNT,
  R_SYSTEM_TIME,
  R_DONE,
  R_COUNT
};
