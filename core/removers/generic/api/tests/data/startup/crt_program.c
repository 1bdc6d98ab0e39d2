/* A program built with the C run time's normal start-up (mingw-w64's, with
   msvcrt): its main runs after __set_app_type, __getmainargs, _initterm and
   the rest of the start-up, and checks what the start-up exports of msvcrt,
   kernel32, ntdll and imagehlp answer. The ".rslt" section keeps the
   answers; the tests read it when the program ends (under Wine, the exit
   runner reads it at ExitProcess). The two exit functions registered with
   atexit run at the exit and leave their order there too. */
#include <windows.h>

/* What this program calls, declared here rather than taken from the C
   run-time headers, so that nothing is inlined or renamed. */
#define SIGINT 2
#define LC_ALL 0
typedef void(__cdecl* Handler)(int);
#define SIG_DFL ((Handler)0)
#define SIG_ERR ((Handler)-1)
__declspec(dllimport) Handler __cdecl signal(int number, Handler handler);
__declspec(dllimport) char* __cdecl setlocale(int category, const char* locale);
__declspec(dllimport) wchar_t* __cdecl _wsetlocale(int category, const wchar_t* locale);
__declspec(dllimport) unsigned __cdecl _controlfp(unsigned value, unsigned mask);
__declspec(dllimport) int __cdecl atexit(void (*function)(void));
typedef int(__cdecl* ExitFunction)(void);
__declspec(dllimport) ExitFunction __cdecl _onexit(ExitFunction function);
__declspec(dllimport) void __cdecl _initterm(void (**begin)(void), void (**end)(void));
__declspec(dllimport) int __cdecl fflush(void* stream);
__declspec(dllimport) int __cdecl ___mb_cur_max_func(void);
__declspec(dllimport) extern const unsigned short _ctype[];
__declspec(dllimport) extern char* _acmdln;
__declspec(dllimport) void* WINAPI RtlImageNtHeader(void* base);
__declspec(dllimport) void* WINAPI RtlImageDirectoryEntryToData(void* base, BOOLEAN image, USHORT entry,
                                                                 ULONG* size);
__declspec(dllimport) PIMAGE_NT_HEADERS WINAPI ImageNtHeader(void* base);
__declspec(dllimport) PIMAGE_NT_HEADERS WINAPI CheckSumMappedFile(void* base, DWORD length, DWORD* headerSum,
                                                                   DWORD* checkSum);

#ifdef OWN_STRING_ROUTINES
/* The start-up copies the arguments with these; a machine that does not
   answer the C run time's string routines yet gets them from here. */
size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
void* memcpy(void* to, const void* from, size_t n) {
  for (size_t i = 0; i < n; ++i) ((char*)to)[i] = ((const char*)from)[i];
  return to;
}
#endif

enum {
  R_MARKER, R_ARGC, R_ARGV, R_ENV, R_COMMAND_LINE, R_CONSTRUCTOR, R_EXIT_ORDER, R_SIGNAL, R_LOCALE, R_CONTROL,
  R_ROUNDING, R_CTYPE, R_WCTYPE, R_MB_CUR_MAX, R_POINTERS, R_NT_HEADER, R_IMPORTS, R_IMPORTS_SIZE, R_CHECKSUM,
  R_HEADER_SUM, R_ODD_CHECKSUM, R_ENUMERATORS, R_FILTER, R_CONSOLE_HANDLERS, R_ENVIRONMENT, R_INITTERM, R_ONEXIT,
  R_FFLUSH
};
__attribute__((section(".rslt"), used)) volatile unsigned results[32];

static unsigned constructed;
__attribute__((constructor)) static void Construct(void) { constructed = 0x1234; }

static void ExitFirst(void) { results[R_EXIT_ORDER] = results[R_EXIT_ORDER] * 10 + 1; }
static void ExitSecond(void) { results[R_EXIT_ORDER] = results[R_EXIT_ORDER] * 10 + 2; }
static void __cdecl OnSignal(int number) { (void)number; }
static int __cdecl OnExit(void) { return 0; }
static unsigned initterm;
static void Counted(void) { ++initterm; }

static unsigned calls;
static BOOL CALLBACK CountA(char* text) { calls += text && text[0]; return TRUE; }
static BOOL CALLBACK CountW(wchar_t* text) { calls += text && text[0]; return TRUE; }
static BOOL CALLBACK CountLanguage(char* text, LONG_PTR parameter) {
  calls += text && text[0] && parameter == 77;
  return TRUE;
}
static LONG WINAPI Filter(EXCEPTION_POINTERS* pointers) { (void)pointers; return EXCEPTION_CONTINUE_SEARCH; }
static BOOL WINAPI OnControl(DWORD event) { (void)event; return TRUE; }

/* The words of a table summed with their positions as weights. */
static unsigned Weighted(const unsigned short* table, int count) {
  unsigned sum = 0;
  for (int i = 0; i < count; ++i) sum += (unsigned)(i + 1) * table[i];
  return sum;
}

static unsigned Checksums(unsigned* headerSum, unsigned* odd) {
  static unsigned char file[1024];
  for (int i = 0; i < 1024; ++i) file[i] = (unsigned char)(i * 7 + 3);
  file[0] = 'M';
  file[1] = 'Z';
  *(DWORD*)(file + 0x3C) = 0x80;
  *(DWORD*)(file + 0x80) = 0x4550;
  *(DWORD*)(file + 0x80 + 88) = 0x12345678;
  DWORD header = 0, sum = 0, header2 = 0, sum2 = 0;
  PIMAGE_NT_HEADERS nt = CheckSumMappedFile(file, sizeof file, &header, &sum);
  PIMAGE_NT_HEADERS nt2 = CheckSumMappedFile(file, sizeof file - 1, &header2, &sum2);
  *headerSum = header;
  *odd = (nt == (void*)(file + 0x80) && nt2 == nt && header2 == header) ? sum2 : 0;
  return sum;
}

int main(int argc, char** argv, char** envp) {
  results[R_ARGC] = (unsigned)argc;
  results[R_ARGV] = argv && argv[0] && argv[0][0] && !argv[argc];
  results[R_ENV] = 0;
  if (envp && envp[0]) {
    for (const char* p = envp[0]; *p; ++p) results[R_ENV] |= *p == '=';
  }
  results[R_COMMAND_LINE] = _acmdln && _acmdln[0];
  results[R_CONSTRUCTOR] = constructed;
  atexit(ExitFirst);
  atexit(ExitSecond);
  results[R_SIGNAL] = (signal(SIGINT, OnSignal) == SIG_DFL) | (signal(SIGINT, SIG_DFL) == OnSignal) << 1 |
                      (signal(99, OnSignal) == SIG_ERR) << 2;
  const char* locale = setlocale(LC_ALL, NULL);
  const wchar_t* wide = _wsetlocale(LC_ALL, NULL);
  results[R_LOCALE] = (locale && locale[0] == 'C' && !locale[1]) | (wide && wide[0] == 'C' && !wide[1]) << 1;
  results[R_CONTROL] = _controlfp(0, 0) & 0x8031F;
  _controlfp(0x200, 0x300);
  results[R_ROUNDING] = _controlfp(0, 0) & 0x300;
  _controlfp(0, 0x300);
  results[R_CTYPE] = Weighted(_ctype, 257);
  results[R_WCTYPE] = Weighted(_pwctype - 1, 257);
  results[R_MB_CUR_MAX] = (unsigned)___mb_cur_max_func();
  void* p = (void*)&results;
  results[R_POINTERS] = (DecodePointer(EncodePointer(p)) == p) | (DecodeSystemPointer(EncodeSystemPointer(p)) == p) << 1;
  char* base = (char*)GetModuleHandleA(NULL);
  results[R_NT_HEADER] = (char*)ImageNtHeader(base) == (char*)RtlImageNtHeader(base)
                             ? (unsigned)((char*)ImageNtHeader(base) - base)
                             : 0;
  ULONG size = 0;
  char* imports = (char*)RtlImageDirectoryEntryToData(base, TRUE, IMAGE_DIRECTORY_ENTRY_IMPORT, &size);
  results[R_IMPORTS] = imports ? (unsigned)(imports - base) : 0;
  results[R_IMPORTS_SIZE] = size;
  unsigned headerSum = 0, odd = 0;
  results[R_CHECKSUM] = Checksums(&headerSum, &odd);
  results[R_HEADER_SUM] = headerSum;
  results[R_ODD_CHECKSUM] = odd;
  unsigned enumerators = 0;
  calls = 0;
  enumerators |= (EnumSystemLocalesA(CountA, LCID_INSTALLED) && calls) << 0;
  calls = 0;
  enumerators |= (EnumSystemCodePagesW(CountW, CP_INSTALLED) && calls) << 1;
  calls = 0;
  enumerators |= (EnumDateFormatsA(CountA, 0x409, DATE_SHORTDATE) && calls) << 2;
  calls = 0;
  enumerators |= (EnumTimeFormatsW(CountW, 0x409, 0) && calls) << 3;
  calls = 0;
  enumerators |= (EnumUILanguagesA(CountLanguage, 0, 77) && calls) << 4;
  results[R_ENUMERATORS] = enumerators;
  LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(Filter);
  results[R_FILTER] = before != NULL && SetUnhandledExceptionFilter(before) == Filter;
  results[R_CONSOLE_HANDLERS] = SetConsoleCtrlHandler(OnControl, TRUE) | SetConsoleCtrlHandler(OnControl, FALSE) << 1 |
                                (!SetConsoleCtrlHandler(OnControl, FALSE) && GetLastError() == 87) << 2;
  wchar_t* environment = GetEnvironmentStringsW();
  results[R_ENVIRONMENT] = environment && environment[0] && FreeEnvironmentStringsW(environment);
  void (*table[3])(void) = {Counted, NULL, Counted};
  _initterm(table, table + 3);
  results[R_INITTERM] = initterm;
  results[R_ONEXIT] = _onexit(OnExit) == OnExit;
  results[R_FFLUSH] = (unsigned)fflush(NULL);
  results[R_MARKER] = 0x600DF00D;
  return 42;
}
