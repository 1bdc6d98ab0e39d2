/* A self-unpacking program without the C run time. Its payload lives in a
   section of its own (".payld") that the packer script encrypts after the
   build; the stub finds the section through the image's headers, copies it
   decrypted into memory from VirtualAlloc, resolves the payload's calls
   with LoadLibraryA and GetProcAddress, makes the copy PAGE_EXECUTE_READ and
   calls it at its first byte, the original entry point. Before packing the
   seed is 0 and the copy is the plain bytes, so the unpacked build runs the
   same way.

   The payload is position independent: no globals, no literals in other
   sections, every call through the table the stub filled. Its exit code is
   0x0E7A0000 with one bit per check that passed. */
#include <windows.h>

typedef struct {
  LPVOID(WINAPI* VirtualAlloc)(LPVOID, SIZE_T, DWORD, DWORD);
  SIZE_T(WINAPI* VirtualQuery)(LPCVOID, PMEMORY_BASIC_INFORMATION, SIZE_T);
  BOOL(WINAPI* VirtualFree)(LPVOID, SIZE_T, DWORD);
  HANDLE(WINAPI* GetProcessHeap)(void);
  LPVOID(WINAPI* HeapAlloc)(HANDLE, DWORD, SIZE_T);
  BOOL(WINAPI* HeapFree)(HANDLE, DWORD, LPVOID);
  VOID(WINAPI* ExitProcess)(UINT);
} Api;

/* What the packer writes (Magic, Seed) and what the stub leaves for the
   tests (where it put the payload and how big it is). */
typedef struct {
  DWORD Magic;
  DWORD Seed;
  ULONGLONG Buffer;
  DWORD Size;
  DWORD Reserved;
} PackInfo;

__attribute__((section(".pinfo"), used)) volatile PackInfo pack_info = {0x4B434150u, 0, 0, 0, 0};

extern IMAGE_DOS_HEADER __ImageBase;

__attribute__((section(".payld"), noinline, used)) void Payload(const Api* api, BYTE* self) {
  unsigned code = 0x0E7A0000u;
  MEMORY_BASIC_INFORMATION mbi;
  if (api->VirtualQuery(self, &mbi, sizeof mbi) != 0) {
    if ((BYTE*)mbi.AllocationBase == self) code |= 0x1;
    if (mbi.Protect == PAGE_EXECUTE_READ) code |= 0x2;
    if (mbi.AllocationProtect == PAGE_READWRITE) code |= 0x4;
    if (mbi.Type == MEM_PRIVATE && mbi.State == MEM_COMMIT) code |= 0x8;
  }
  HANDLE heap = api->GetProcessHeap();
  DWORD* words = (DWORD*)api->HeapAlloc(heap, 0, 256 * sizeof(DWORD));
  if (words) {
    DWORD sum = 0;
    for (DWORD i = 0; i < 256; ++i) words[i] = i * i + 3;
    for (DWORD i = 0; i < 256; ++i) sum += words[i];
    if (sum == 5559680u + 768u) code |= 0x10;
    if (api->HeapFree(heap, 0, words)) code |= 0x20;
  }
  BYTE* scratch = (BYTE*)api->VirtualAlloc(NULL, 0x2000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (scratch) {
    scratch[0x1FFF] = 0x77;
    if (scratch[0x1FFF] == 0x77 && api->VirtualFree(scratch, 0, MEM_RELEASE)) code |= 0x40;
  }
  api->ExitProcess(code);
}

static Api api;

static void* Resolve(HMODULE module, const char* name) { return (void*)GetProcAddress(module, name); }

#ifdef _WIN64
void start(void) {
#else
void __cdecl start(void) {
#endif
  BYTE* image = (BYTE*)&__ImageBase;
  const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(image + __ImageBase.e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  const IMAGE_SECTION_HEADER* payload = NULL;
  for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    const BYTE* n = section->Name;
    if (n[0] == '.' && n[1] == 'p' && n[2] == 'a' && n[3] == 'y' && n[4] == 'l' && n[5] == 'd') payload = section;
  }
  if (!payload) ExitProcess(0xDEAD0001u);
  const DWORD size = payload->Misc.VirtualSize;
  const BYTE* source = image + payload->VirtualAddress;
  BYTE* copy = (BYTE*)VirtualAlloc(NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!copy) ExitProcess(0xDEAD0002u);
  DWORD key = pack_info.Seed;
  for (DWORD i = 0; i < size; ++i) {
    BYTE k = 0;
    if (pack_info.Seed) {
      key = key * 0x41C64E6Du + 0x3039u;
      k = (BYTE)(key >> 16);
    }
    copy[i] = source[i] ^ k;
  }
  HMODULE kernel = LoadLibraryA("kernel32.dll");
  if (!kernel) ExitProcess(0xDEAD0003u);
  api.VirtualAlloc = Resolve(kernel, "VirtualAlloc");
  api.VirtualQuery = Resolve(kernel, "VirtualQuery");
  api.VirtualFree = Resolve(kernel, "VirtualFree");
  api.GetProcessHeap = Resolve(kernel, "GetProcessHeap");
  api.HeapAlloc = Resolve(kernel, "HeapAlloc");
  api.HeapFree = Resolve(kernel, "HeapFree");
  api.ExitProcess = Resolve(kernel, "ExitProcess");
  if (!api.VirtualAlloc || !api.VirtualQuery || !api.VirtualFree || !api.GetProcessHeap || !api.HeapAlloc ||
      !api.HeapFree || !api.ExitProcess)
    ExitProcess(0xDEAD0004u);
  DWORD old = 0;
  if (!VirtualProtect(copy, size, PAGE_EXECUTE_READ, &old) || old != PAGE_READWRITE) ExitProcess(0xDEAD0005u);
  pack_info.Buffer = (ULONG_PTR)copy;
  pack_info.Size = size;
  ((void (*)(const Api*, BYTE*))(void*)copy)(&api, copy);
  ExitProcess(0xDEAD0006u);
}
