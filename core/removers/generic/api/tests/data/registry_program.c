/* A guest program without the C run time that uses the registry the way
   installers and infectors do: it creates a multi-level key below
   HKEY_CURRENT_USER, writes values of every type through the A and W calls,
   enumerates them, queries with short and exact buffers, reads them through
   the native calls, deletes what it made, keeps one key with a value of
   every type, and uses the shell library's path, search and value helpers.
   Each step writes one line "step answer..." into its ".rslt" section; the
   process's exit code is the number of lines. Built with -DPROBE it also
   writes the lines to standard output (the run under Wine). A run starts by
   removing what an earlier run left behind, silently. */
#include <stdint.h>
#include <windows.h>
#include <winternl.h>
#include <shlwapi.h>

typedef enum { KeyBasicInformation = 0 } KEY_CLASS;
typedef enum { KeyValueBasicInformation = 0, KeyValueFullInformation = 1, KeyValuePartialInformation = 2 } VALUE_CLASS;
__declspec(dllimport) NTSTATUS NTAPI NtOpenKey(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*);
__declspec(dllimport) NTSTATUS NTAPI NtSetValueKey(HANDLE, UNICODE_STRING*, ULONG, ULONG, void*, ULONG);
__declspec(dllimport) NTSTATUS NTAPI NtQueryValueKey(HANDLE, UNICODE_STRING*, VALUE_CLASS, void*, ULONG, ULONG*);
__declspec(dllimport) NTSTATUS NTAPI NtDeleteValueKey(HANDLE, UNICODE_STRING*);
__declspec(dllimport) NTSTATUS NTAPI NtEnumerateKey(HANDLE, ULONG, KEY_CLASS, void*, ULONG, ULONG*);

#include "guest_memory_routines.h"

__attribute__((section(".rslt"), used)) char results[24576];
static unsigned used, lines;

static void Put(const char* s) {
  while (*s && used + 2 < sizeof results) results[used++] = *s++;
}
static void PutNumber(unsigned long long v) {
  char digits[24];
  int n = 0;
  do digits[n++] = (char)('0' + v % 10); while (v /= 10);
  while (n--) {
    char one[2] = {digits[n], 0};
    Put(one);
  }
}
static void PutHex(const void* data, unsigned size) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char* b = data;
  Put(" ");
  if (!size) Put("-");
  for (unsigned i = 0; i < size; ++i) {
    char two[3] = {hex[b[i] >> 4], hex[b[i] & 15], 0};
    Put(two);
  }
}
/* One line: the step, its numbers, and optionally bytes in hexadecimal. */
static void Line(const char* step, int count, const unsigned long long* values, const void* bytes,
                 unsigned size) {
  Put(step);
  for (int i = 0; i < count; ++i) {
    Put(" ");
    PutNumber(values[i]);
  }
  if (bytes) PutHex(bytes, size);
  Put("\n");
  ++lines;
}
#define L1(step, a) do { unsigned long long v_[] = {(unsigned long long)(a)}; Line(step, 1, v_, 0, 0); } while (0)
#define L2(step, a, b) do { unsigned long long v_[] = {(unsigned long long)(a), (unsigned long long)(b)}; Line(step, 2, v_, 0, 0); } while (0)
#define L3(step, a, b, c) do { unsigned long long v_[] = {(unsigned long long)(a), (unsigned long long)(b), (unsigned long long)(c)}; Line(step, 3, v_, 0, 0); } while (0)
#define LB(step, a, b, p, n) do { unsigned long long v_[] = {(unsigned long long)(a), (unsigned long long)(b)}; Line(step, 2, v_, p, n); } while (0)

static unsigned Length(const char* s) {
  unsigned n = 0;
  while (s[n]) ++n;
  return n;
}
static unsigned WideLength(const WCHAR* s) {
  unsigned n = 0;
  while (s[n]) ++n;
  return n;
}
static void Fill(void* p, unsigned n) { memset(p, 0xEE, n); }

#define ROOT "Software\\PurgixReg"

static void Clean(void) {
  static const char* const keys[] = {ROOT "\\Keep", ROOT "\\Sh\\A\\B", ROOT "\\Sh\\A", ROOT "\\Sh",
                                     ROOT "\\Level1\\Level2", ROOT "\\Level1", ROOT};
  for (unsigned i = 0; i < sizeof keys / sizeof keys[0]; ++i) RegDeleteKeyA(HKEY_CURRENT_USER, keys[i]);
  RegDeleteValueA(HKEY_CURRENT_USER, "PurgixTop");
}

static void Registry(void) {
  HKEY level1 = 0, level2 = 0, again = 0, keep = 0;
  DWORD disposition = 7, type, size, count;
  char buffer[128], name[64];
  WCHAR wide[64];

  /* A three-level key and its disposition; again it exists. */
  LONG r = RegCreateKeyExA(HKEY_CURRENT_USER, ROOT "\\Level1\\Level2", 0, "PurgixClass", 0,
                           KEY_ALL_ACCESS, 0, &level2, &disposition);
  L3("create_three_levels", r, disposition, level2 != 0);
  disposition = 7;
  r = RegCreateKeyExA(HKEY_CURRENT_USER, ROOT "\\Level1", 0, 0, 0, KEY_ALL_ACCESS, 0, &level1, &disposition);
  L2("create_existing", r, disposition);

  /* Values of every type, in the order of their names. */
  static const unsigned char bin[32] = {1, 2, 3, 0, 0xFF, 0x80, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                        0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x7F};
  const DWORD dw = 0x12345678;
  const unsigned long long qw = 0x1122334455667788ULL;
  L1("set_binary", RegSetValueExA(level2, "Bin", 0, REG_BINARY, bin, sizeof bin));
  L1("set_dword", RegSetValueExA(level2, "Dw", 0, REG_DWORD, (const BYTE*)&dw, 4));
  L1("set_expand", RegSetValueExA(level2, "Ex", 0, REG_EXPAND_SZ, (const BYTE*)"%TEMP%\\x", 9));
  L1("set_multi", RegSetValueExA(level2, "Multi", 0, REG_MULTI_SZ, (const BYTE*)"a\0bc\0", 6));
  L1("set_qword", RegSetValueExA(level2, "Qw", 0, REG_QWORD, (const BYTE*)&qw, 8));
  L1("set_sz", RegSetValueExA(level2, "Sz", 0, REG_SZ, (const BYTE*)"hello", 6));
  L1("set_wide_sz", RegSetValueExW(level2, L"WSz", 0, REG_SZ, (const BYTE*)L"wide", 10));

  /* The key's counts (the largest data is the binary value). */
  DWORD subkeys = 7, maxSub = 7, values = 7, maxName = 7, maxData = 7;
  r = RegQueryInfoKeyA(level2, 0, 0, 0, &subkeys, &maxSub, 0, &values, &maxName, &maxData, 0, 0);
  unsigned long long info[] = {r, subkeys, values, maxName, maxData};
  Line("query_info", 5, info, 0, 0);
  count = 11;
  Fill(buffer, 16);
  r = RegQueryInfoKeyA(level2, buffer, &count, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  L2("query_info_class_exact", r, count);
  count = 12;
  r = RegQueryInfoKeyA(level2, buffer, &count, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  LB("query_info_class", r, count, buffer, 12);

  /* Every value enumerated, then one past the end. */
  for (DWORD i = 0;; ++i) {
    DWORD nameLength = sizeof name;
    size = sizeof buffer;
    type = 77;
    Fill(buffer, sizeof buffer);
    r = RegEnumValueA(level2, i, name, &nameLength, 0, &type, (BYTE*)buffer, &size);
    if (r != 0) {
      L1("enum_value_end", r);
      break;
    }
    Put("enum_value ");
    Put(name);
    LB("", type, size, buffer, size);
  }
  DWORD nameLength = 2;
  type = 77;
  size = sizeof buffer;
  r = RegEnumValueA(level2, 1, name, &nameLength, 0, &type, (BYTE*)buffer, &size);
  L3("enum_value_short_name", r, type, size);
  nameLength = 3;
  r = RegEnumValueA(level2, 1, name, &nameLength, 0, &type, 0, 0);
  LB("enum_value_name", r, nameLength, name, 3);

  /* Short and exact buffers, the size alone, and the W form. */
  size = 3;
  Fill(buffer, 16);
  r = RegQueryValueExA(level2, "Sz", 0, &type, (BYTE*)buffer, &size);
  L3("query_short", r, type, size);
  size = 6;
  r = RegQueryValueExA(level2, "Sz", 0, &type, (BYTE*)buffer, &size);
  LB("query_exact", r, size, buffer, 7);
  size = 0;
  r = RegQueryValueExA(level2, "Multi", 0, 0, 0, &size);
  L2("query_size_alone", r, size);
  size = 10;
  r = RegQueryValueExW(level2, L"Sz", 0, &type, (BYTE*)wide, &size);
  L2("query_wide_short", r, size);
  size = 12;
  r = RegQueryValueExW(level2, L"sz", 0, &type, (BYTE*)wide, &size);
  LB("query_wide_exact", r, size, wide, 12);
  size = sizeof buffer;
  r = RegQueryValueExA(level2, "WSz", 0, &type, (BYTE*)buffer, &size);
  LB("query_narrow_of_wide", r, size, buffer, size);
  size = sizeof buffer;
  r = RegQueryValueExA(level2, "Missing", 0, &type, (BYTE*)buffer, &size);
  L1("query_missing", r);

  /* Subkey enumeration: the name needs room for its terminator. */
  DWORD length = 6;
  Fill(name, 16);
  r = RegEnumKeyExA(level1, 0, name, &length, 0, 0, 0, 0);
  L2("enum_key_ex_exact", r, length);
  length = 7;
  r = RegEnumKeyExA(level1, 0, name, &length, 0, 0, 0, 0);
  LB("enum_key_ex", r, length, name, 7);
  Fill(name, 16);
  r = RegEnumKeyA(level1, 0, name, 6);
  L1("enum_key_exact", r);
  r = RegEnumKeyA(level1, 0, name, 7);
  LB("enum_key", r, 0, name, 7);
  L1("enum_key_end", RegEnumKeyA(level1, 1, name, sizeof name));

  /* The native calls, relative to a Win32 key handle. */
  {
    HANDLE h = 0;
    UNICODE_STRING us = {12, 14, (PWSTR)L"Level2"};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, level1, 0);
    NTSTATUS st = NtOpenKey(&h, KEY_ALL_ACCESS, &oa);
    L2("nt_open", (ULONG)st, h != 0);
    UNICODE_STRING value = {8, 10, (PWSTR)L"NtSz"};
    st = NtSetValueKey(h, &value, 0, REG_SZ, (void*)L"nat", 8);
    L1("nt_set", (ULONG)st);
    ULONG result = 0;
    unsigned char record[64];
    Fill(record, sizeof record);
    st = NtQueryValueKey(h, &value, KeyValuePartialInformation, record, 19, &result);
    L2("nt_query_partial_short", (ULONG)st, result);
    st = NtQueryValueKey(h, &value, KeyValuePartialInformation, record, 20, &result);
    LB("nt_query_partial", (ULONG)st, result, record, 20);
    st = NtQueryValueKey(h, &value, KeyValueBasicInformation, record, sizeof record, &result);
    LB("nt_query_basic", (ULONG)st, result, record, result);
    st = NtQueryValueKey(h, &value, KeyValueFullInformation, record, sizeof record, &result);
    L3("nt_query_full", (ULONG)st, result, *(ULONG*)(record + 8));
    st = NtEnumerateKey(level1, 0, KeyBasicInformation, record, sizeof record, &result);
    LB("nt_enumerate_key", (ULONG)st, result, record + 8, result - 8);
    L1("nt_delete_value", (ULONG)NtDeleteValueKey(h, &value));
    L1("nt_delete_value_again", (ULONG)NtDeleteValueKey(h, &value));
    NtClose(h);
  }

  /* The empty subkey opens the key again; a missing one gives no handle. */
  again = (HKEY)7;
  r = RegOpenKeyExA(level2, "", 0, KEY_READ, &again);
  size = 4;
  DWORD read = 0;
  LONG q = RegQueryValueExA(again, "Dw", 0, 0, (BYTE*)&read, &size);
  L3("open_empty_subkey", r, q, read);
  RegCloseKey(again);
  again = (HKEY)7;
  r = RegOpenKeyExA(HKEY_CURRENT_USER, ROOT "\\Nope", 0, KEY_READ, &again);
  L2("open_missing", r, (uintptr_t)again);

  /* A missing default value reads as the empty string. */
  size = 16;
  Fill(buffer, 16);
  r = RegQueryValueA(HKEY_CURRENT_USER, ROOT "\\Level1", buffer, (LONG*)&size);
  LB("query_default_missing", r, size, buffer, 2);

  /* The predefined key itself takes values. */
  L1("set_top", RegSetValueExA(HKEY_CURRENT_USER, "PurgixTop", 0, REG_DWORD, (const BYTE*)&dw, 4));
  size = 4;
  read = 0;
  r = RegQueryValueExA(HKEY_CURRENT_USER, "PurgixTop", 0, &type, (BYTE*)&read, &size);
  L3("query_top", r, type, read);
  L1("delete_top", RegDeleteValueA(HKEY_CURRENT_USER, "PurgixTop"));
  L1("delete_top_again", RegDeleteValueA(HKEY_CURRENT_USER, "PurgixTop"));
  L1("close_predefined", RegCloseKey(HKEY_CURRENT_USER));

  /* Deleting: a key with a subkey stays, then bottom up. */
  L1("delete_with_subkey", RegDeleteKeyA(HKEY_CURRENT_USER, ROOT "\\Level1"));
  L1("delete_value", RegDeleteValueA(level2, "Bin"));
  L1("close_level2", RegCloseKey(level2));
  L1("delete_level2", RegDeleteKeyA(level1, "Level2"));
  L1("delete_level2_again", RegDeleteKeyA(level1, "Level2"));
  again = (HKEY)7;
  L2("open_deleted", RegOpenKeyExA(level1, "Level2", 0, KEY_READ, &again), (uintptr_t)again);
  L1("close_level1", RegCloseKey(level1));
  L1("delete_level1", RegDeleteKeyA(HKEY_CURRENT_USER, ROOT "\\Level1"));

  /* The key that stays, with a value of every type. */
  r = RegCreateKeyA(HKEY_CURRENT_USER, ROOT "\\Keep", &keep);
  L1("create_keep", r);
  RegSetValueExA(keep, "Path", 0, REG_SZ, (const BYTE*)"C:\\WINDOWS\\x.exe", 17);
  RegSetValueExA(keep, "Exp", 0, REG_EXPAND_SZ, (const BYTE*)"%SystemRoot%\\y.dll", 19);
  RegSetValueExA(keep, "List", 0, REG_MULTI_SZ, (const BYTE*)"one\0two\0", 9);
  RegSetValueExA(keep, "Count", 0, REG_DWORD, (const BYTE*)&dw, 4);
  RegSetValueExA(keep, "Big", 0, REG_QWORD, (const BYTE*)&qw, 8);
  RegSetValueExA(keep, "Blob", 0, REG_BINARY, bin, 5);
  HANDLE event = CreateEventA(0, TRUE, FALSE, 0);
  L1("notify_async", RegNotifyChangeKeyValue(keep, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE));
  RegCloseKey(keep);
  disposition = 7;
  r = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\PurgixReg\\keep", 0, 0, 0, KEY_ALL_ACCESS, 0, &keep,
                      &disposition);
  L2("create_keep_wide", r, disposition);
  L1("set_wide", RegSetValueExW(keep, L"Wide", 0, REG_SZ, (const BYTE*)L"wide text", 20));
  RegCloseKey(keep);
}

static void Shell(void) {
  char path[300];
  WCHAR wpath[300];
  char* p;

  p = PathCombineA(path, "C:\\dir", "file.txt");
  LB("combine", p == path, 0, path, Length(path));
  p = PathCombineA(path, "C:\\a\\b", "..\\c");
  LB("combine_dotdot", p == path, 0, path, Length(path));
  p = PathCombineA(path, "C:\\dir", "\\file.txt");
  LB("combine_rooted_file", p == path, 0, path, Length(path));
  {
    char dir[260];
    for (unsigned i = 0; i < 250; ++i) dir[i] = 'd';
    dir[0] = 'C', dir[1] = ':', dir[2] = '\\', dir[250] = 0;
    path[0] = 'x';
    p = PathCombineA(path, dir, "twenty-characters.ex");
    L2("combine_too_long", p != 0, path[0]);
    for (unsigned i = 0; i < 251; ++i) path[i] = dir[i];
    L2("append_too_long", PathAppendA(path, "twenty-characters.ex"), path[0]);
  }
  for (unsigned i = 0; i < 7; ++i) path[i] = "C:\\dir"[i];
  L1("append", PathAppendA(path, "sub\\.\\f"));
  LB("append_text", 0, 0, path, Length(path));
  for (unsigned i = 0; i < 8; ++i) path[i] = "C:\\dir\\"[i];
  PathAppendA(path, "\\f");
  LB("append_both_separators", 0, 0, path, Length(path));
  const char* at = "C:\\dir.d\\file";
  L1("find_extension_folder_dot", PathFindExtensionA(at) - at);
  at = "C:\\a\\b.txt";
  L1("find_extension", PathFindExtensionA(at) - at);
  L1("find_file_name", PathFindFileNameA(at) - at);
  for (unsigned i = 0; i < 11; ++i) path[i] = at[i];
  L1("remove_file_spec", PathRemoveFileSpecA(path));
  LB("remove_file_spec_text", 0, 0, path, Length(path));
  L1("add_backslash", PathAddBackslashA(path) - path);
  LB("add_backslash_text", 0, 0, path, Length(path));
  L1("file_exists_windows", PathFileExistsA("C:\\windows"));
  L1("file_exists_missing", PathFileExistsA("C:\\windows\\purgix-nope.txt"));
  L1("file_exists_wide_folder", PathFileExistsW(L"C:\\windows\\"));
  WCHAR* w = PathCombineW(wpath, L"C:\\dir", L"f.txt");
  LB("combine_wide", w == wpath, 0, wpath, 2 * WideLength(wpath));
  const WCHAR* wat = L"x\\a.b";
  L1("find_extension_wide", PathFindExtensionW(wat) - wat);

  const char* text = "Hello World";
  L1("strstr", StrStrA(text, "o W") - text);
  L1("strstri", StrStrIA(text, "WORLD") - text);
  L1("strstr_missing", StrStrA(text, "world") != 0);
  L1("strstr_empty", StrStrA(text, "") != 0);
  const WCHAR* wtext = L"abcdef";
  L1("strstr_wide", StrStrW(wtext, L"cd") - wtext);
  L1("strstri_wide", StrStrIW(wtext, L"CD") - wtext);
  const WCHAR* found = StrStrNW(wtext, L"de", 4);
  L1("strstrn_wide_start_inside", found ? found - wtext : 99);
  L1("strstrn_wide_start_outside", StrStrNW(wtext, L"de", 3) != 0);
  found = StrStrNIW(wtext, L"DE", 4);
  L1("strstrni_wide", found ? found - wtext : 99);

  L1("sh_set", SHSetValueA(HKEY_CURRENT_USER, ROOT "\\Sh\\A\\B", "v", REG_SZ, "x", 2));
  DWORD type = 77, size = 8;
  char data[8];
  LONG r = SHGetValueA(HKEY_CURRENT_USER, ROOT "\\sh\\a\\b", "V", &type, data, &size);
  LB("sh_get", r, size, data, size);
  WCHAR wdata[8];
  size = sizeof wdata;
  r = SHGetValueW(HKEY_CURRENT_USER, L"Software\\PurgixReg\\Sh\\A\\B", L"v", &type, wdata, &size);
  LB("sh_get_wide", r, size, wdata, size);
  L1("sh_get_missing", SHGetValueA(HKEY_CURRENT_USER, ROOT "\\Sh\\Nope", "v", 0, 0, 0));
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  Clean();
  Registry();
  Shell();
  results[used] = 0;
#ifdef PROBE
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), results, used, &written, 0);
#endif
  ExitProcess(lines);
}
