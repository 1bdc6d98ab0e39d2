/* A guest program without the C run time's start-up that uses the string
   layer the way programs do: code-page conversions, comparisons and case
   mapping, locale answers, MulDiv, environment variables and their
   expansion, atoms, and msvcrt's string and memory routines (long strings
   crossing pages, long memory operations, and a string that runs off the
   end of its memory, which only counted routines may touch). What it saw
   goes into its ".rslt" section; built with -DPROBE it also writes that
   record to standard output in hexadecimal (the run under Wine). */
#include <stddef.h>
#include <stdint.h>

#include "string_program_fields.h"

#ifdef __x86_64__
#define WINAPI
#else
#define WINAPI __attribute__((stdcall))
#endif
#define CDECL __attribute__((cdecl))
#define IMPORT __declspec(dllimport)
typedef uint32_t DWORD;
typedef uint16_t WCHAR;
typedef void* HANDLE;

IMPORT DWORD WINAPI GetACP(void);
IMPORT int WINAPI MultiByteToWideChar(DWORD, DWORD, const char*, int, WCHAR*, int);
IMPORT int WINAPI WideCharToMultiByte(DWORD, DWORD, const WCHAR*, int, char*, int, const char*, int*);
IMPORT int WINAPI CompareStringA(DWORD, DWORD, const char*, int, const char*, int);
IMPORT int WINAPI CompareStringW(DWORD, DWORD, const WCHAR*, int, const WCHAR*, int);
IMPORT int WINAPI LCMapStringA(DWORD, DWORD, const char*, int, char*, int);
IMPORT int WINAPI GetLocaleInfoA(DWORD, DWORD, char*, int);
IMPORT int WINAPI GetStringTypeW(DWORD, const WCHAR*, int, uint16_t*);
IMPORT int WINAPI MulDiv(int, int, int);
IMPORT int WINAPI lstrcmpA(const char*, const char*);
IMPORT int WINAPI lstrcmpiA(const char*, const char*);
IMPORT int WINAPI lstrlenA(const char*);
IMPORT char* WINAPI lstrcpyA(char*, const char*);
IMPORT int WINAPI SetEnvironmentVariableA(const char*, const char*);
IMPORT DWORD WINAPI GetEnvironmentVariableA(const char*, char*, DWORD);
IMPORT DWORD WINAPI ExpandEnvironmentStringsA(const char*, char*, DWORD);
IMPORT DWORD WINAPI ExpandEnvironmentStringsW(const WCHAR*, WCHAR*, DWORD);
IMPORT char* WINAPI GetEnvironmentStringsA(void);
IMPORT int WINAPI FreeEnvironmentStringsA(char*);
IMPORT char* WINAPI GetCommandLineA(void);
IMPORT WCHAR* WINAPI GetCommandLineW(void);
IMPORT uint16_t WINAPI GlobalAddAtomA(const char*);
IMPORT uint16_t WINAPI GlobalFindAtomA(const char*);
IMPORT DWORD WINAPI GlobalGetAtomNameA(uint16_t, char*, int);
IMPORT uint16_t WINAPI GlobalDeleteAtom(uint16_t);
IMPORT uint16_t WINAPI AddAtomW(const WCHAR*);
IMPORT DWORD WINAPI GetAtomNameW(uint16_t, WCHAR*, int);
IMPORT uint16_t WINAPI DeleteAtom(uint16_t);
IMPORT DWORD WINAPI GetLastError(void);
IMPORT void WINAPI SetLastError(DWORD);
IMPORT void* WINAPI VirtualAlloc(void*, size_t, DWORD, DWORD);
IMPORT void WINAPI ExitProcess(DWORD);

IMPORT size_t CDECL strlen(const char*);
IMPORT size_t CDECL wcslen(const WCHAR*);
IMPORT char* CDECL strcpy(char*, const char*);
IMPORT char* CDECL strcat(char*, const char*);
IMPORT char* CDECL strncpy(char*, const char*, size_t);
IMPORT int CDECL strcmp(const char*, const char*);
IMPORT int CDECL strncmp(const char*, const char*, size_t);
IMPORT int CDECL _stricmp(const char*, const char*);
IMPORT int CDECL _strnicmp(const char*, const char*, size_t);
IMPORT int CDECL _wcsicmp(const WCHAR*, const WCHAR*);
IMPORT char* CDECL strchr(const char*, int);
IMPORT char* CDECL strrchr(const char*, int);
IMPORT char* CDECL strstr(const char*, const char*);
IMPORT char* CDECL strpbrk(const char*, const char*);
IMPORT size_t CDECL strspn(const char*, const char*);
IMPORT size_t CDECL strcspn(const char*, const char*);
IMPORT long CDECL strtol(const char*, char**, int);
IMPORT unsigned long CDECL strtoul(const char*, char**, int);
IMPORT int CDECL tolower(int);
IMPORT int CDECL toupper(int);
IMPORT size_t CDECL wcstombs(char*, const WCHAR*, size_t);
IMPORT char* CDECL _strdup(const char*);
IMPORT char* CDECL _strlwr(char*);
IMPORT void* CDECL memset(void*, int, size_t);
IMPORT void* CDECL memcpy(void*, const void*, size_t);
IMPORT void* CDECL memmove(void*, const void*, size_t);
IMPORT int CDECL memcmp(const void*, const void*, size_t);
IMPORT void* CDECL memchr(const void*, int, size_t);

#define AS_ENUM(name, value) name,
enum { STRING_PROGRAM_FIELDS(AS_ENUM) kFields };

__attribute__((section(".rslt"), used)) volatile DWORD results[kFields] = {0};

static char text[512];
static WCHAR wide[256];

static DWORD Sign(int v) { return (DWORD)((v > 0) - (v < 0)); }
static DWORD Le32(const char* p) {
  return (DWORD)(unsigned char)p[0] | (DWORD)(unsigned char)p[1] << 8 |
         (DWORD)(unsigned char)p[2] << 16 | (DWORD)(unsigned char)p[3] << 24;
}
static void Fill(char* p, char c, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = c;
}

#ifdef PROBE
IMPORT HANDLE WINAPI GetStdHandle(DWORD);
IMPORT int WINAPI WriteFile(HANDLE, const void*, DWORD, DWORD*, void*);
#include "probe_report.h"
#endif

static void CodePagesAndLocale(void) {
  results[kAcp] = GetACP();
  results[kMbToWide] = MultiByteToWideChar(1252, 0, "h\xE9llo", -1, wide, 16);
  results[kMbToWideUnit] = wide[1];
  SetLastError(0);
  results[kMbToWideShort] = MultiByteToWideChar(1252, 0, "h\xE9llo", -1, wide, 5);
  results[kMbToWideShortError] = GetLastError();
  static const WCHAR abc[] = {'a', 'b', 'c', 0};
  Fill(text, 0, 8);
  results[kWideToMb] = WideCharToMultiByte(1252, 0, abc, -1, text, 8, 0, 0);
  results[kWideToMbText] = Le32(text);
  results[kCompareCase] = CompareStringA(0x409, 0, "a", -1, "A", -1);
  results[kCompareWord] = CompareStringA(0x409, 0, "apple", -1, "Banana", -1);
  results[kCompareUpperFirst] = CompareStringA(0x409, 0, "A", -1, "b", -1);
  results[kCompareIgnoreCase] = CompareStringA(0x409, 1, "HELLO", -1, "hello", -1);
  static const WCHAR ab[] = {'a', 'b', 0};
  results[kCompareW] = CompareStringW(0x409, 0, abc, -1, ab, -1);
  results[kLstrcmpWord] = (DWORD)lstrcmpA("apple", "Banana");
  results[kLstrcmpCase] = (DWORD)lstrcmpA("a", "A");
  results[kLstrcmpiEqual] = (DWORD)lstrcmpiA("ABC", "abc");
  Fill(text, 0, 8);
  results[kLcMap] = LCMapStringA(0x409, 0x200, "abc", -1, text, 8);
  results[kLcMapText] = Le32(text);
  SetLastError(0);
  results[kLcMapShort] = LCMapStringA(0x409, 0x200, "abc", -1, text, 3);
  results[kLcMapShortError] = GetLastError();
  results[kLocale] = GetLocaleInfoA(0x409, 0x1001, text, 64);
  results[kLocaleText] = strcmp(text, "English") == 0;
  SetLastError(0);
  results[kLocaleShort] = GetLocaleInfoA(0x409, 0x1001, text, 4);
  results[kLocaleShortError] = GetLastError();
  results[kMulDivSign] = (DWORD)MulDiv(-10, 2, 1);
  results[kMulDivRound] = (DWORD)MulDiv(5, 1, 2);
  results[kMulDivZero] = (DWORD)MulDiv(7, 3, 0);
  static const WCHAR a1[] = {'A', '1', 0};
  uint16_t types[2];
  GetStringTypeW(1, a1, 2, types);
  results[kStringType] = types[0];
  results[kStringTypeDigit] = types[1];
  /* Every character type of U+0000 to U+00FF, hashed. */
  static WCHAR latin[256];
  static uint16_t all[256];
  for (unsigned i = 0; i < 256; ++i) latin[i] = (WCHAR)i;
  for (unsigned type = 1, field = kCtype1Hash; type <= 4; type *= 2, ++field) {
    GetStringTypeW(type, latin, 256, all);
    DWORD hash = 0;
    for (unsigned i = 0; i < 256; ++i) hash = hash * 31 + all[i];
    results[field] = hash;
  }
}

static void Environment(void) {
  results[kSetVariable] = SetEnvironmentVariableA("PURGIX_T", "value1");
  results[kGetVariable] = GetEnvironmentVariableA("purgix_t", text, 64);
  results[kGetVariableText] = strcmp(text, "value1") == 0;
  SetEnvironmentVariableA("PURGIX_T2", "abc");
  results[kGetVariableShort] = GetEnvironmentVariableA("PURGIX_T2", text, 2);
  results[kExpandA] = ExpandEnvironmentStringsA("%PURGIX_T%\\x%NOPE%", text, 64);
  results[kExpandAText] = strcmp(text, "value1\\x%NOPE%") == 0;
  static const WCHAR source[] = {'%', 'P', 'U', 'R', 'G', 'I', 'X', '_', 'T', '%', 0};
  static const WCHAR expected[] = {'v', 'a', 'l', 'u', 'e', '1', 0};
  results[kExpandW] = ExpandEnvironmentStringsW(source, wide, 64);
  results[kExpandWText] = memcmp(wide, expected, sizeof expected) == 0;
  /* A block that outgrows its first region. */
  static char value[501];
  static char name[] = "PURGIX_BIG0";
  Fill(value, 'v', 500);
  DWORD all = 1;
  for (char i = '0'; i <= '9'; ++i) {
    name[10] = i;
    value[0] = i;
    all &= SetEnvironmentVariableA(name, value) == 1;
  }
  for (char i = '0'; i <= '9'; ++i) {
    name[10] = i;
    all &= GetEnvironmentVariableA(name, text, sizeof text) == 500 && text[0] == i && text[499] == 'v';
  }
  results[kBigVariables] = all && GetEnvironmentVariableA("PURGIX_T", text, 64) == 6;
  results[kRemoveVariable] = SetEnvironmentVariableA("PURGIX_T", 0);
  SetLastError(0);
  results[kRemovedGet] = GetEnvironmentVariableA("PURGIX_T", text, 64);
  results[kRemovedError] = GetLastError();
  char* strings = GetEnvironmentStringsA();
  results[kEnvironmentStrings] = strings != 0 && strings[0] != 0 && FreeEnvironmentStringsA(strings);
  results[kCommandLine] = GetCommandLineA()[0] != 0 && GetCommandLineW()[0] != 0;
}

static void Atoms(void) {
  const uint16_t atom = GlobalAddAtomA("PurgixAtom");
  results[kGlobalAtomRange] = atom >= 0xC000;
  results[kGlobalAtomFound] = GlobalFindAtomA("PURGIXATOM") == atom;
  results[kGlobalAtomName] = GlobalGetAtomNameA(atom, text, 64);
  results[kGlobalAtomNameText] = strcmp(text, "PurgixAtom") == 0;
  results[kIntegerAtom] = GlobalAddAtomA("#100");
  static const WCHAR local[] = {'L', 'o', 'c', 'a', 'l', 0};
  const uint16_t mine = AddAtomW(local);
  results[kLocalAtomName] = GetAtomNameW(mine, wide, 64);
  results[kLocalAtomNameText] = memcmp(wide, local, sizeof local) == 0;
  results[kDeleteAtom] = GlobalDeleteAtom(atom);
  results[kDeletedAtomFound] = GlobalFindAtomA("PurgixAtom");
  DeleteAtom(mine);
}

static void RunTimeStrings(void) {
  /* Long strings across page boundaries. */
  char* pages = VirtualAlloc(0, 0x10000, 0x3000, 4);
  char* one = pages + 0xFF0;
  char* two = pages + 0x5FF8;
  Fill(one, 'x', 10000);
  one[10000] = 0;
  strcpy(two, one);
  results[kStrlenAcrossPages] = strlen(one);
  results[kStrcmpAcrossPages] = strcmp(one, two);
  results[kStrcpyAcrossPages] = memcmp(one, two, 10001);
  two[9999] = 'y';
  results[kStrcmpAcrossPagesDiff] = Sign(strcmp(two, one));
  WCHAR* units = (WCHAR*)(pages + 0xB000 - 6);
  for (int i = 0; i < 5000; ++i) units[i] = 'w';
  units[5000] = 0;
  results[kWcslenAcrossPages] = wcslen(units);

  strcpy(text, "hello");
  strcat(text, " world");
  results[kStrcat] = strcmp(text, "hello world");
  Fill(text, 'z', 8);
  strncpy(text, "ab", 6);
  results[kStrncpyPad] = memcmp(text, "ab\0\0\0\0zz", 8);
  const char* hello = "hello";
  results[kStrchr] = strchr(hello, 'l') - hello;
  results[kStrchrTerminator] = strchr(hello, 0) - hello;
  results[kStrrchr] = strrchr(hello, 'l') - hello;
  const char* world = "hello world";
  results[kStrstr] = strstr(world, "wor") - world;
  results[kStrstrEmpty] = strstr(world, "") == world;
  results[kStricmpFold] = Sign(_stricmp("a", "_"));
  results[kStrcmpOrder] = Sign(strcmp("a", "B"));
  results[kStrncmp] = strncmp("abcd", "abce", 3);
  static const WCHAR upper[] = {'A', 'B', 'C', 0}, lower[] = {'a', 'b', 'd', 0};
  results[kWcsicmp] = Sign(_wcsicmp(upper, lower));
  char* end = 0;
  const char* hex = "0x1A";
  results[kStrtolHex] = strtol(hex, &end, 0);
  results[kStrtolHexEnd] = end - hex;
  results[kStrtolOctal] = strtol("017", 0, 0);
  const char* signedText = "  -42z";
  results[kStrtolSigned] = strtol(signedText, &end, 10);
  results[kStrtolSignedEnd] = end - signedText;
  results[kStrtolSaturated] = strtol("99999999999", 0, 10);
  results[kStrtoul] = strtoul("ffffffff", 0, 16);
  results[kTolowerEof] = tolower(-1);
  results[kToupper] = toupper('q');
  static const WCHAR six[] = {'a', 'b', 'c', 'd', 'e', 'f', 0};
  Fill(text, (char)0xCC, 8);
  results[kWcstombsShort] = wcstombs(text, six, 3);
  results[kWcstombsShortBytes] = Le32(text);
  results[kWcstombsLength] = wcstombs(0, six, 0);
  results[kSpan] = strspn("aaab", "a");
  results[kComplementSpan] = strcspn("abc", "c");
  results[kPbrk] = strpbrk(hello, "lo") - hello;
  char* copy = _strdup("dup me");
  results[kStrdup] = copy ? strcmp(copy, "dup me") : 1;
  strcpy(text, "MiXeD");
  results[kStrlwr] = strcmp(_strlwr(text), "mixed");
}

static void LongMemory(void) {
  unsigned char* p = VirtualAlloc(0, 0x60000, 0x3000, 4);
  unsigned char* q = p + 0x30000;
  memset(p, 0x5A, 200000);
  results[kMemsetLong] = p[0] == 0x5A && p[199999] == 0x5A && p[200000] == 0;
  for (unsigned i = 0; i < 150000; ++i) p[i] = (unsigned char)(0x80 | (i * 7 + (i >> 9)));
  p[150000] = 'Z';
  memcpy(q, p, 150000);
  results[kMemcpyLong] = memcmp(p, q, 150000);
  results[kMemchrLong] = (unsigned char*)memchr(p, 'Z', 200000) - p;
  memmove(p + 1, p, 100000);
  results[kMemmoveLong] = memcmp(p + 1, q, 100000) == 0 && p[0] == q[0];
}

static void EndOfMemory(void) {
  /* 4,096 bytes without a terminator, and no page after them. */
  char* s = VirtualAlloc(0, 0x1000, 0x3000, 4);
  Fill(s, 'u', 0x1000);
  results[kEdgeLstrlen] = lstrlenA(s);
  results[kEdgeLstrcpy] = lstrcpyA(text, s) != 0;
  results[kEdgeStrncmp] = strncmp(s, "uuu", 3);
  results[kEdgeStrnicmpLast] = _strnicmp(s + 0xFFE, "UUX", 2);
  results[kEdgeMemchr] = memchr(s, 'v', 0x1000) != 0;
  results[kEdgeCompare] = CompareStringA(0x409, 0, s, 0x1000, s, 0x1000);
  results[kEdgeConvert] = MultiByteToWideChar(1252, 0, s + 0xFFA, 6, wide, 16);
  Fill(text, 0, 8);
  strncpy(text, s + 0xFFD, 3);
  results[kEdgeStrncpy] = strcmp(text, "uuu");
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  CodePagesAndLocale();
  Environment();
  Atoms();
  RunTimeStrings();
  LongMemory();
  EndOfMemory();
  results[kMarker] = 0x600DF00D;
#ifdef PROBE
  Report(results, kFields);
#endif
  DWORD sum = 0;
  for (unsigned i = 0; i < kFields; ++i) sum = sum * 31 + results[i];
  ExitProcess(sum & 0xFF);
}
