/* Resolves functions of ws2_32, wsock32, comctl32, oleaut32 and shlwapi
   the way programs that import by ordinal do, and once more by name: bit i
   of the ".rslt" word 1 is set when entry i gives a function by ordinal and
   the same one by name; word 2 counts the entries resolved by ordinal. The
   ordinals are those of the DLLs' own export tables. No C run time. */
#include <stdint.h>

#define STDCALL __attribute__((stdcall))
__declspec(dllimport) void* STDCALL LoadLibraryA(const char* name);
__declspec(dllimport) void* STDCALL GetProcAddress(void* module, const char* name);
__declspec(dllimport) void STDCALL ExitProcess(uint32_t code);

__attribute__((section(".rslt"), used)) volatile unsigned results[32];

static const struct {
  const char* Dll;
  uintptr_t Ordinal;
  const char* Name;
} kEntries[] = {
    {"ws2_32.dll", 3, "closesocket"},          {"ws2_32.dll", 9, "htons"},
    {"ws2_32.dll", 115, "WSAStartup"},         {"ws2_32.dll", 116, "WSACleanup"},
    {"ws2_32.dll", 151, "__WSAFDIsSet"},       {"wsock32.dll", 3, "closesocket"},
    {"wsock32.dll", 9, "htons"},               {"wsock32.dll", 115, "WSAStartup"},
    {"wsock32.dll", 116, "WSACleanup"},        {"wsock32.dll", 151, "__WSAFDIsSet"},
    {"comctl32.dll", 17, "InitCommonControls"}, {"comctl32.dll", 50, "ImageList_Create"},
    {"oleaut32.dll", 2, "SysAllocString"},     {"oleaut32.dll", 6, "SysFreeString"},
    {"oleaut32.dll", 8, "VariantInit"},        {"shlwapi.dll", 589, "PathFileExistsA"},
    {"shlwapi.dll", 768, "StrCmpIW"},
};

void start(void) {
  unsigned same = 0, found = 0;
  for (unsigned i = 0; i < sizeof kEntries / sizeof kEntries[0]; ++i) {
    void* module = LoadLibraryA(kEntries[i].Dll);
    if (!module) continue;
    void* byOrdinal = GetProcAddress(module, (const char*)kEntries[i].Ordinal);
    void* byName = GetProcAddress(module, kEntries[i].Name);
    found += byOrdinal != 0;
    if (byOrdinal && byOrdinal == byName) same |= 1u << i;
  }
  results[1] = same;
  results[2] = found;
  results[0] = 0x600DF00D;
  ExitProcess(7);
}
