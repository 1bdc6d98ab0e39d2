/* A GUI-subsystem program without the C run time that asks the shell, COM,
   OLE automation and URL moniker DLLs for objects the way installers and
   launchers do: each call's HRESULT is checked, then the out-pointer is
   used (a method of the object is called, a text is read and freed). Each
   variable starts out holding a stale pointer, so a call that claims an
   object without writing one shows. It converts GUIDs to and from text,
   duplicates strings, checks window handles (none, the desktop, a window
   it made and destroyed), and ends with an access violation that no
   handler takes, so the process's exit code is the exception's code.

   Each step writes one line "step answer..." into its ".rslt" section;
   built with -DPROBE it also writes the lines to standard output (the run
   under Wine) before the fault. An object step answers "ok" when the call
   failed and left NULL or succeeded with an object that answered a call,
   "stale" when it failed and left the old pointer, and "empty" when it
   claimed success with NULL.

   Built with -DON_DEMAND it only loads a DLL no file provides, calls an
   export of it and exits (the machine stops at that call). */
#define COBJMACROS
#include <windows.h>
#include <objbase.h>
#include <ole2.h>
#include <olectl.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <urlmon.h>

#define RESULT_BYTES 8192
#include "program_lines.h"

/* Where a variable's old contents point: no memory of the process. */
#define STALE ((void*)(ULONG_PTR)0x0BAD0000u)

static void End(void) { Put("\n"); ++lines; }
static void PutHex(unsigned long v) {
  static const char hex[] = "0123456789abcdef";
  char digits[9];
  for (int i = 0; i < 8; ++i) digits[i] = hex[(v >> (28 - 4 * i)) & 15];
  digits[8] = 0;
  Put(digits);
}
static void PutWide(const WCHAR* text) {
  char one[2] = {0, 0};
  for (; text && *text; ++text) {
    one[0] = *text < 128 ? (char)*text : '?';
    Put(one);
  }
}
static void Step(const char* step) {
  Put(step);
  Put(" ");
}

/* The outcome of a call that hands back an interface: the object is
   released when there is one. */
static void Object(const char* step, HRESULT hr, void* object) {
  Step(step);
  if (SUCCEEDED(hr)) {
    if (!object) {
      Put("empty");
    } else {
      IUnknown_Release((IUnknown*)object);
      Put("ok");
    }
  } else {
    Put(object ? "stale" : "ok");
  }
  End();
}

/* The same for a block of the task allocator (an item list, a text). */
static void Block(const char* step, HRESULT hr, void* block) {
  Step(step);
  if (SUCCEEDED(hr)) {
    if (!block) {
      Put("empty");
    } else {
      CoTaskMemFree(block);
      Put("ok");
    }
  } else {
    Put(block ? "stale" : "ok");
  }
  End();
}

static const GUID kFolderWindows = {0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}};
static const GUID kShellLink = {0x00021401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID kUnknown = {0x00000000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID kClassFactory = {0x00000001, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID kShellFolder = {0x000214E6, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID kPicture = {0x7BF80980, 0xBF32, 0x101A, {0x8B, 0xBB, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};
static const GUID kNoSuchClass = {0x5EC7E7A1, 0x9B0D, 0x4D11, {0x8E, 0x2F, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

static void ShellObjects(void) {
  IMalloc* malloc = STALE;
  HRESULT hr = SHGetMalloc(&malloc);
  if (SUCCEEDED(hr) && malloc) {
    /* What a real program does next: a block of the shell's allocator. */
    void* block = IMalloc_Alloc(malloc, 16);
    if (block) IMalloc_Free(malloc, block);
  }
  Object("SHGetMalloc", hr, malloc);

  IShellFolder* desktop = STALE;
  hr = SHGetDesktopFolder(&desktop);
  if (SUCCEEDED(hr) && desktop) {
    IShellFolder* again = STALE;
    if (SUCCEEDED(IShellFolder_QueryInterface(desktop, &kShellFolder, (void**)&again)) && again)
      IShellFolder_Release(again);
  }
  Object("SHGetDesktopFolder", hr, desktop);

  LPITEMIDLIST list = STALE;
  hr = SHGetFolderLocation(0, CSIDL_WINDOWS, 0, 0, &list);
  Block("SHGetFolderLocation", hr, list);
  list = STALE;
  hr = SHParseDisplayName(L"C:\\", 0, &list, 0, 0);
  Block("SHParseDisplayName", hr, list);
  WCHAR* path = STALE;
  hr = SHGetKnownFolderPath(&kFolderWindows, 0, 0, &path);
  if (SUCCEEDED(hr) && path) {
    volatile WCHAR first = path[0];
    (void)first;
  }
  Block("SHGetKnownFolderPath", hr, path);

  char name[MAX_PATH];
  WCHAR wideName[MAX_PATH];
  GetModuleFileNameA(0, name, MAX_PATH);
  GetModuleFileNameW(0, wideName, MAX_PATH);
  IStream* stream = STALE;
  hr = SHCreateStreamOnFileA(name, STGM_READ, &stream);
  if (SUCCEEDED(hr) && stream) {
    char head[2];
    ULONG got = 0;
    IStream_Read(stream, head, 2, &got);
  }
  Object("SHCreateStreamOnFileA", hr, stream);
  stream = STALE;
  hr = SHCreateStreamOnFileW(wideName, STGM_READ, &stream);
  Object("SHCreateStreamOnFileW", hr, stream);
}

static void Com(void) {
  IMalloc* malloc = STALE;
  HRESULT hr = CoGetMalloc(1, &malloc);
  if (SUCCEEDED(hr) && malloc) {
    void* block = IMalloc_Alloc(malloc, 8);
    if (block) IMalloc_Free(malloc, block);
  }
  Object("CoGetMalloc", hr, malloc);

  IUnknown* object = STALE;
  hr = CoCreateInstance(&kShellLink, 0, CLSCTX_INPROC_SERVER, &kUnknown, (void**)&object);
  Object("CoCreateInstance", hr, object);
  object = STALE;
  hr = CoCreateInstance(&kNoSuchClass, 0, CLSCTX_INPROC_SERVER, &kUnknown, (void**)&object);
  Object("CoCreateInstance_unregistered", hr, object);
  object = STALE;
  hr = CoGetClassObject(&kShellLink, CLSCTX_INPROC_SERVER, 0, &kClassFactory, (void**)&object);
  Object("CoGetClassObject", hr, object);
  MULTI_QI result = {&kUnknown, STALE, 0};
  hr = CoCreateInstanceEx(&kShellLink, 0, CLSCTX_INPROC_SERVER, 0, 1, &result);
  Object("CoCreateInstanceEx", SUCCEEDED(hr) ? result.hr : hr, result.pItf);

  IBindCtx* bind = STALE;
  hr = CreateBindCtx(0, &bind);
  Object("CreateBindCtx", hr, bind);
  IStream* stream = STALE;
  hr = CreateStreamOnHGlobal(0, TRUE, &stream);
  if (SUCCEEDED(hr) && stream) {
    ULONG written = 0;
    IStream_Write(stream, "purgix", 6, &written);
  }
  Object("CreateStreamOnHGlobal", hr, stream);
  IStorage* storage = STALE;
  hr = StgOpenStorage(L"C:\\purgix_no_such_storage.doc", 0, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, 0, &storage);
  Object("StgOpenStorage", hr, storage);

  /* A ProgID nobody registers: the class text's failure and no class. */
  CLSID clsid;
  memset(&clsid, 0x5A, sizeof clsid);
  hr = CLSIDFromProgID(L"Purgix.NoSuchProgId", &clsid);
  Step("CLSIDFromProgID");
  PutHex((unsigned long)hr);
  End();
}

static void PutGuid(const GUID* g) {
  PutHex(g->Data1);
  Put(" ");
  PutHex(g->Data2);
  Put(" ");
  PutHex(g->Data3);
  for (int i = 0; i < 8; ++i) {
    Put(" ");
    PutNumber(g->Data4[i]);
  }
}

static void Guids(void) {
  static const WCHAR* const texts[] = {
      L"{00021401-0000-0000-C000-000000000046}",
      L"{f38bf404-1d43-42f2-9305-67de0b28fc23}",
      L"{F38BF404-1D43-42F2-9305-67DE0B28FC23",
      L"{F38BF404-1D43-42F2-9305-67DE0B28FC23}x",
      L"F38BF404-1D43-42F2-9305-67DE0B28FC23",
      L"{F38BF404-1D43-42F2-9305-67DE0B28FCZ3}",
  };
  for (unsigned i = 0; i < sizeof texts / sizeof *texts; ++i) {
    CLSID clsid;
    memset(&clsid, 0x5A, sizeof clsid);
    HRESULT hr = CLSIDFromString(texts[i], &clsid);
    Put("CLSIDFromString_");
    PutNumber(i);
    Put(" ");
    if (SUCCEEDED(hr))
      PutGuid(&clsid);
    else
      Put("failed");
    End();
    IID iid;
    hr = IIDFromString(texts[i], &iid);
    Put("IIDFromString_");
    PutNumber(i);
    Put(" ");
    if (SUCCEEDED(hr))
      PutGuid(&iid);
    else
      Put("failed");
    End();
  }
  CLSID none;
  memset(&none, 0x5A, sizeof none);
  HRESULT hr = CLSIDFromString(0, &none);
  Step("CLSIDFromString_null");
  PutHex((unsigned long)hr);
  Put(" ");
  PutGuid(&none);
  End();

  WCHAR* text = STALE;
  hr = StringFromCLSID(&kPicture, &text);
  Step("StringFromCLSID");
  if (SUCCEEDED(hr) && text && text != STALE) {
    PutWide(text);
    CoTaskMemFree(text);
  } else {
    Put(text ? "stale" : "failed");
  }
  End();
  text = STALE;
  hr = StringFromIID(&kShellFolder, &text);
  Step("StringFromIID");
  if (SUCCEEDED(hr) && text && text != STALE) {
    PutWide(text);
    CoTaskMemFree(text);
  } else {
    Put(text ? "stale" : "failed");
  }
  End();
  WCHAR buffer[40];
  Step("StringFromGUID2");
  PutNumber((unsigned)StringFromGUID2(&kFolderWindows, buffer, 40));
  Put(" ");
  PutWide(buffer);
  End();
  Step("StringFromGUID2_short");
  PutNumber((unsigned)StringFromGUID2(&kFolderWindows, buffer, 38));
  End();

  GUID a, b;
  HRESULT ha = CoCreateGuid(&a), hb = CoCreateGuid(&b);
  Step("CoCreateGuid");
  PutHex((unsigned long)ha);
  Put(" ");
  PutHex((unsigned long)hb);
  Put(" version ");
  PutNumber(a.Data3 >> 12);
  Put(" ");
  PutNumber(b.Data3 >> 12);
  Put(" variant ");
  PutNumber(a.Data4[0] >> 6);
  Put(" ");
  PutNumber(b.Data4[0] >> 6);
  Put(" distinct ");
  PutNumber(a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3 ||
            *(const ULONGLONG*)a.Data4 != *(const ULONGLONG*)b.Data4);
  End();
}

static void Strings(void) {
  WCHAR* copy = STALE;
  HRESULT hr = SHStrDupA("Purgix copy", &copy);
  Step("SHStrDupA");
  PutHex((unsigned long)hr);
  Put(" ");
  if (SUCCEEDED(hr) && copy && copy != STALE) {
    PutWide(copy);
    CoTaskMemFree(copy);
  }
  End();
  copy = STALE;
  hr = SHStrDupW(L"wide text", &copy);
  Step("SHStrDupW");
  PutHex((unsigned long)hr);
  Put(" ");
  if (SUCCEEDED(hr) && copy && copy != STALE) {
    PutWide(copy);
    CoTaskMemFree(copy);
  }
  End();
  copy = STALE;
  hr = SHStrDupW(L"", &copy);
  Step("SHStrDupW_empty");
  PutHex((unsigned long)hr);
  Put(" ");
  if (SUCCEEDED(hr) && copy && copy != STALE) {
    PutNumber(copy[0]);
    CoTaskMemFree(copy);
  }
  End();
}

static void Automation(void) {
  ITypeLib* library = STALE;
  HRESULT hr = LoadTypeLib(L"stdole2.tlb", &library);
  Object("LoadTypeLib", hr, library);
  IUnknown* active = STALE;
  hr = GetActiveObject(&kNoSuchClass, 0, &active);
  Object("GetActiveObject", hr, active);
  /* A stream of bytes no picture format has. */
  IStream* stream = 0;
  if (FAILED(CreateStreamOnHGlobal(0, TRUE, &stream))) stream = 0;
  if (stream) {
    ULONG written = 0;
    IStream_Write(stream, "not a picture at all", 20, &written);
    LARGE_INTEGER start = {{0, 0}};
    IStream_Seek(stream, start, STREAM_SEEK_SET, 0);
  }
  IPicture* picture = STALE;
  hr = OleLoadPicture(stream, 20, FALSE, &kPicture, (void**)&picture);
  Object("OleLoadPicture", hr, picture);
  if (stream) IStream_Release(stream);

  IMoniker* moniker = STALE;
  hr = CreateURLMoniker(0, L"http://purgix.invalid/", &moniker);
  Object("CreateURLMoniker", hr, moniker);
  WCHAR* mime = STALE;
  static const char html[] = "<html><body>purgix</body></html>";
  hr = FindMimeFromData(0, 0, (void*)html, sizeof html - 1, 0, 0, &mime, 0);
  Block("FindMimeFromData", hr, mime);
}

static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  return DefWindowProcA(window, message, w, l);
}

static void WindowHandles(void) {
  SetLastError(0);
  Step("IsWindow_null");
  PutNumber(IsWindow(0));
  End();
  Step("IsWindow_desktop");
  PutNumber(IsWindow(GetDesktopWindow()) != 0);
  End();
  WNDCLASSA c;
  memset(&c, 0, sizeof c);
  c.lpfnWndProc = Procedure;
  c.hInstance = GetModuleHandleA(0);
  c.lpszClassName = "PurgixObjectProgram";
  Step("RegisterClass");
  PutNumber(RegisterClassA(&c) != 0);
  End();
  HWND window = CreateWindowExA(0, "PurgixObjectProgram", "object program", WS_OVERLAPPED, 0, 0, 100, 100, 0,
                                0, c.hInstance, 0);
  Step("CreateWindowEx");
  PutNumber(window != 0);
  End();
  Step("IsWindow_live");
  PutNumber(IsWindow(window) != 0);
  End();
  Step("SetWindowTextA_live");
  PutNumber(SetWindowTextA(window, "renamed") != 0);
  End();
  Step("DestroyWindow");
  PutNumber(DestroyWindow(window) != 0);
  End();
  Step("IsWindow_destroyed");
  PutNumber(IsWindow(window));
  End();
  Step("DestroyWindow_again");
  PutNumber(DestroyWindow(window));
  End();
  /* The calls that name a window answer for no window as Windows does. */
  SetLastError(0);
  Step("IsWindowVisible_null");
  PutNumber(IsWindowVisible(0));
  End();
  SetLastError(0);
  Step("SetWindowTextW_null");
  PutNumber(SetWindowTextW(0, L"x"));
  Put(" ");
  PutNumber(GetLastError());
  End();
  SetLastError(0);
  Step("SetWindowTextA_destroyed");
  PutNumber(SetWindowTextA(window, "x"));
  Put(" ");
  PutNumber(GetLastError());
  End();
  SetLastError(0);
  Step("ShowWindow_destroyed");
  PutNumber(ShowWindow(window, SW_HIDE));
  Put(" ");
  PutNumber(GetLastError());
  End();
  Step("GetWindow_null");
  PutNumber(GetWindow(0, GW_OWNER) != 0);
  End();
  SetLastError(0);
  Step("PostMessage_destroyed");
  PutNumber(PostMessageA(window, WM_USER, 0, 0));
  Put(" ");
  PutNumber(GetLastError());
  End();
  Step("PostMessage_thread");
  PutNumber(PostMessageA(0, WM_USER, 0, 0));
  End();
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
#ifdef ON_DEMAND
  /* No file provides this DLL: the machine hands out its dummy DLL, whose
     export is made on demand and answers nothing. */
  HMODULE module = LoadLibraryA("purgix_absent_library.dll");
  FARPROC absent = module ? GetProcAddress(module, "PurgixAbsentExport") : 0;
  if (absent) absent();
  ExitProcess(module ? 1 : 2);
#else
  /* No error box for the fault at the end. */
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  CoInitialize(0);
  ShellObjects();
  Com();
  Guids();
  Strings();
  Automation();
  WindowHandles();
  results[used] = 0;
#ifdef PROBE
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), results, used, &written, 0);
  /* Wine's debugger would show its crash window on the virtual display and
     wait: it only reports (the probe's prefix is a fresh copy). */
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\WineDbg", 0, 0, 0, KEY_SET_VALUE, 0, &key, 0) == 0) {
    DWORD no = 0;
    RegSetValueExA(key, "ShowCrashDialog", 0, REG_DWORD, (const BYTE*)&no, sizeof no);
    RegCloseKey(key);
  }
#endif
  /* An access violation without a handler ends the process. */
  *(volatile int*)(ULONG_PTR)16 = (int)lines;
  ExitProcess(0);
#endif
}
