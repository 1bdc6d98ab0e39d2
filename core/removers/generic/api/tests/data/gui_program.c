/* A GUI-subsystem program without the C run time's start-up that uses a
   hidden window the way droppers do: it registers a class, creates a hidden
   window (whose procedure sees WM_CREATE), sets a thread timer with a
   procedure, sleeps, pumps messages counting WM_TIMER, posts itself thread
   messages, formats text with wsprintf, maps case with the Char routines,
   loads strings from its own string table, shows message boxes, probes
   GDI, and leaves its loop when WM_DESTROY posts the quit message (on
   Windows; in the emulated machine DestroyWindow only checks the handle
   and the loop ends when GetMessage finds nothing). What it saw goes into
   its ".rslt" section; built with -DPROBE it also writes that record to
   standard output (the run under Wine, which shows no message box). */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "gui_program_fields.h"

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
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef LRESULT(WINAPI* WNDPROC)(HANDLE, DWORD, WPARAM, LPARAM);
typedef void(WINAPI* TIMERPROC)(HANDLE, DWORD, uintptr_t, DWORD);

typedef struct {
  DWORD style;
  WNDPROC lpfnWndProc;
  int cbClsExtra, cbWndExtra;
  HANDLE hInstance, hIcon, hCursor, hbrBackground;
  const char* lpszMenuName;
  const char* lpszClassName;
} WNDCLASSA;
typedef struct {
  HANDLE hwnd;
  DWORD message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  int32_t x, y;
} MSG;
typedef struct {
  void* lpCreateParams;
  HANDLE hInstance, hMenu, hwndParent;
  int32_t cy, cx, y, x;
  int32_t style;
  const char* lpszName;
  const char* lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTA;
typedef struct {
  DWORD biSize;
  int32_t biWidth, biHeight;
  uint16_t biPlanes, biBitCount;
  DWORD biCompression, biSizeImage;
  int32_t biXPelsPerMeter, biYPelsPerMeter;
  DWORD biClrUsed, biClrImportant;
  DWORD colours[1];
} BITMAPINFO;

IMPORT uint16_t WINAPI RegisterClassA(const WNDCLASSA*);
IMPORT HANDLE WINAPI CreateWindowExA(DWORD, const char*, const char*, DWORD, int, int, int, int,
                                     HANDLE, HANDLE, HANDLE, void*);
IMPORT LRESULT WINAPI DefWindowProcA(HANDLE, DWORD, WPARAM, LPARAM);
IMPORT int WINAPI DestroyWindow(HANDLE);
IMPORT void WINAPI PostQuitMessage(int);
IMPORT uintptr_t WINAPI SetTimer(HANDLE, uintptr_t, DWORD, TIMERPROC);
IMPORT int WINAPI KillTimer(HANDLE, uintptr_t);
IMPORT int WINAPI GetMessageA(MSG*, HANDLE, DWORD, DWORD);
IMPORT int WINAPI PeekMessageA(MSG*, HANDLE, DWORD, DWORD, DWORD);
IMPORT int WINAPI TranslateMessage(const MSG*);
IMPORT LRESULT WINAPI DispatchMessageA(const MSG*);
IMPORT int WINAPI PostThreadMessageA(DWORD, DWORD, WPARAM, LPARAM);
IMPORT HANDLE WINAPI FindWindowA(const char*, const char*);
IMPORT DWORD WINAPI GetWindowThreadProcessId(HANDLE, DWORD*);
IMPORT int WINAPI MessageBoxA(HANDLE, const char*, const char*, DWORD);
IMPORT HANDLE WINAPI GetDesktopWindow(void);
IMPORT HANDLE WINAPI GetDC(HANDLE);
IMPORT int WINAPI ReleaseDC(HANDLE, HANDLE);
IMPORT DWORD WINAPI MsgWaitForMultipleObjects(DWORD, const HANDLE*, int, DWORD, DWORD);
IMPORT int CDECL wsprintfA(char*, const char*, ...);
IMPORT int CDECL wsprintfW(WCHAR*, const WCHAR*, ...);
IMPORT int WINAPI wvsprintfA(char*, const char*, va_list);
IMPORT char* WINAPI CharUpperA(char*);
IMPORT char* WINAPI CharLowerA(char*);
IMPORT WCHAR* WINAPI CharLowerW(WCHAR*);
IMPORT DWORD WINAPI CharUpperBuffA(char*, DWORD);
IMPORT DWORD WINAPI CharLowerBuffW(WCHAR*, DWORD);
IMPORT char* WINAPI CharNextA(const char*);
IMPORT WCHAR* WINAPI CharNextW(const WCHAR*);
IMPORT char* WINAPI CharPrevA(const char*, const char*);
IMPORT int WINAPI LoadStringA(HANDLE, DWORD, char*, int);
IMPORT int WINAPI LoadStringW(HANDLE, DWORD, WCHAR*, int);
IMPORT int WINAPI GetKeyboardType(int);
IMPORT HANDLE WINAPI GetKeyboardLayout(DWORD);
IMPORT int WINAPI GetDeviceCaps(HANDLE, int);
IMPORT DWORD WINAPI SetTextColor(HANDLE, DWORD);
IMPORT DWORD WINAPI GetTextColor(HANDLE);
IMPORT DWORD WINAPI SetPixel(HANDLE, int, int, DWORD);
IMPORT DWORD WINAPI GetPixel(HANDLE, int, int);
IMPORT HANDLE WINAPI CreateDIBSection(HANDLE, const BITMAPINFO*, DWORD, void**, HANDLE, DWORD);
IMPORT int WINAPI DeleteObject(HANDLE);
IMPORT DWORD WINAPI GetCurrentThreadId(void);
IMPORT DWORD WINAPI GetCurrentProcessId(void);
IMPORT void WINAPI Sleep(DWORD);
IMPORT DWORD WINAPI GetLastError(void);
IMPORT void WINAPI SetLastError(DWORD);
IMPORT int WINAPI lstrcmpA(const char*, const char*);
IMPORT int WINAPI lstrcmpiA(const char*, const char*);
IMPORT void WINAPI ExitProcess(DWORD);
#ifdef PROBE
IMPORT HANDLE WINAPI GetStdHandle(DWORD);
IMPORT int WINAPI WriteFile(HANDLE, const void*, DWORD, DWORD*, void*);
#include "probe_report.h"
#endif

#define WM_CREATE 0x1
#define WM_DESTROY 0x2
#define WM_TIMER 0x113
#define WM_APP 0x8000

#define AS_ENUM(name) name,
#define AS_MACHINE_ENUM(name, value) name,
enum { GUI_WINE_FIELDS(AS_ENUM) kWineFields };
enum { kMachineFirst = kWineFields - 1, GUI_MACHINE_FIELDS(AS_MACHINE_ENUM) kMachineEnd };
enum { kLogCount = kMachineEnd, kLogFirst, kFields = kLogFirst + GUI_LOG_CAPACITY };

__attribute__((section(".rslt"), used)) volatile DWORD results[kFields] = {0};

static HANDLE window;
static HANDLE windowInCreate;
static uintptr_t timerId;
static DWORD timerCalls, timerProcedureOk = 1;

static void Log(DWORD source, DWORD message) {
  if (results[kLogCount] < GUI_LOG_CAPACITY) results[kLogFirst + results[kLogCount]++] = source << 16 | message;
}

static DWORD Hash(const char* s) {
  DWORD h = 2166136261u;
  while (*s) h = (h ^ (uint8_t)*s++) * 16777619u;
  return h;
}
static DWORD HashW(const WCHAR* s) {
  DWORD h = 2166136261u;
  while (*s) h = (h ^ *s++) * 16777619u;
  return h;
}

static LRESULT WINAPI WindowProcedure(HANDLE hwnd, DWORD message, WPARAM w, LPARAM l) {
  if (message == WM_CREATE) {
    Log(GUI_FROM_WINDOW, message);
    windowInCreate = hwnd;
    const CREATESTRUCTA* cs = (const CREATESTRUCTA*)l;
    results[kCreateStruct] = (cs->lpCreateParams == (void*)0x1234) | (cs->cx == 123) << 1 |
                             (cs->cy == 45) << 2 | (cs->x == 3) << 3 | (cs->y == 4) << 4 |
                             ((DWORD)cs->style == 0x80000000u) << 5 | (cs->dwExStyle == 0) << 6 |
                             (lstrcmpA(cs->lpszName, "probe") == 0) << 7 |
                             (((uintptr_t)cs->lpszClass >> 16) != 0 &&
                              lstrcmpiA(cs->lpszClass, "ProbeClass") == 0) << 8;
    return 0;
  }
  if (message == WM_DESTROY) {
    Log(GUI_FROM_WINDOW, message);
    results[kDestroyMessage] = 1;
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, message, w, l);
}

static void WINAPI TimerProcedure(HANDLE hwnd, DWORD message, uintptr_t id, DWORD time) {
  (void)time;
  Log(GUI_FROM_TIMER, message);
  ++timerCalls;
  if (hwnd != 0 || message != WM_TIMER || id != timerId) timerProcedureOk = 0;
}

static char text[4096];
static WCHAR wtext[2100];
static char longText[2001];
static WCHAR longWide[2001];

static int ListFormat(char* buffer, const char* format, ...) {
  va_list list;
  va_start(list, format);
  int n = wvsprintfA(buffer, format, list);
  va_end(list);
  return n;
}

static void Fill(char* p, char c, unsigned n) {
  for (unsigned i = 0; i < n; ++i) p[i] = c;
}

#define FORMAT(count, hash, ...)                   \
  do {                                             \
    results[count] = wsprintfA(text, __VA_ARGS__); \
    results[hash] = Hash(text);                    \
  } while (0)

static void Text(void) {
  static const WCHAR wideWord[] = {'w', 'i', 'd', 'e', 0};
  FORMAT(kFmtItems, kFmtItemsHash, "%d items", 42);
  FORMAT(kFmtHex, kFmtHexHash, "%#x", 255);
  FORMAT(kFmtPercent, kFmtPercentHash, "100%% %%d", 5);
  FORMAT(kFmtPrecision, kFmtPrecisionHash, "%5.10d", 42);
  FORMAT(kFmtPadding, kFmtPaddingHash, "%-5d|%05d|%c", 7, -7, 'A');
  FORMAT(kFmtStrings, kFmtStringsHash, "%s|%ls|%ws", "str", wideWord, wideWord);
  FORMAT(kFmtNumbers, kFmtNumbersHash, "%u %X %lx %i", -1, 0xabc, 0xabc, -3);
  FORMAT(kFmtPlus, kFmtPlusHash, "%+d", 7);
  FORMAT(kFmtStringPrecision, kFmtStringPrecisionHash, "%.3s|%10s|", "abcdef", "ab");
  FORMAT(kFmtShortString, kFmtShortStringHash, "%hs", "narrow");
  Fill(longText, 'x', 2000);
  Fill(text, '#', 1100);
  results[kFmtLong] = wsprintfA(text, "%s", longText);
  results[kFmtLongEnd] = (uint8_t)text[1022] | (uint8_t)text[1023] << 8 | (uint8_t)text[1024] << 16;
  static const WCHAR wideFormat[] = {'%', 'd', '-', '%', 's', '-', '%', 'c', 0};
  static const WCHAR ab[] = {'a', 'b', 0};
  results[kFmtWide] = wsprintfW(wtext, wideFormat, 5, ab, 'q');
  results[kFmtWideHash] = HashW(wtext);
  static const WCHAR wideString[] = {'%', 's', 0};
  for (unsigned i = 0; i < 2000; ++i) longWide[i] = 'y';
  for (unsigned i = 0; i < 1100; ++i) wtext[i] = '#';
  results[kFmtWideLong] = wsprintfW(wtext, wideString, longWide);
  results[kFmtWideLongEnd] = (wtext[1022] & 0xFF) | (wtext[1023] & 0xFF) << 8 | (wtext[1024] & 0xFF) << 16;
  results[kFmtList] = ListFormat(text, "[%i|%s]", 12, "x");
  results[kFmtListHash] = Hash(text);

  char ascii[] = "Hello, World! [z] 09";
  CharUpperA(ascii);
  results[kUpperString] = Hash(ascii);
  CharLowerA(ascii);
  results[kLowerString] = Hash(ascii);
  results[kUpperChar] = (DWORD)(uintptr_t)CharUpperA((char*)(uintptr_t)'a');
  char accented[] = "\xE9t\xE9";
  CharUpperA(accented);
  results[kUpperAccented] = Hash(accented);
  results[kUpperHighChar] = (DWORD)(uintptr_t)CharUpperA((char*)(uintptr_t)0x1E9);
  WCHAR wide[] = {'A', 'B', 'C', ' ', 'x', 'y', 'z', 0};
  CharLowerW(wide);
  results[kLowerWide] = HashW(wide);
  results[kLowerWideHigh] = (DWORD)(uintptr_t)CharLowerW((WCHAR*)(uintptr_t)0x141);
  char buff[] = "abcdef";
  results[kUpperBuff] = CharUpperBuffA(buff, 3);
  results[kUpperBuffHash] = Hash(buff);
  WCHAR wbuff[] = {'X', 'Y', 'Z', 0};
  results[kLowerBuffWide] = CharLowerBuffW(wbuff, 2);
  results[kLowerBuffWideHash] = HashW(wbuff);
  static const char two[] = "ab", none[] = "";
  static const WCHAR wtwo[] = {'a', 'b', 0};
  results[kCharSteps] = (DWORD)(CharNextA(two) - two) | (DWORD)(CharNextA(none) - none) << 4 |
                        (DWORD)((const char*)CharNextW(wtwo) - (const char*)wtwo) << 8 |
                        (DWORD)(CharPrevA(two, two) - two) << 12 |
                        (DWORD)(CharPrevA(two, two + 2) - two) << 16;

  Fill(text, '#', 16);
  results[kLoadString] = LoadStringA(0, 17, text, 4);
  results[kLoadStringHash] = Hash(text);
  results[kLoadStringSize] = LoadStringA(0, 17, text, 0);
  const WCHAR* resource = 0;
  results[kLoadStringPointer] = LoadStringW(0, 17, (WCHAR*)&resource, 0);
  results[kLoadStringPointerText] = resource && resource[0] == 'a' && resource[5] == 'f';
  results[kKeyboardType] = GetKeyboardType(0) | GetKeyboardType(1) << 8 | GetKeyboardType(2) << 16;
  results[kLayout] = (DWORD)(uintptr_t)GetKeyboardLayout(0);
}

static void Graphics(void) {
  HANDLE desktop = GetDesktopWindow();
  HANDLE dc = GetDC(0);
  results[kDesktop] = desktop != 0 && dc != 0;
  results[kTechnology] = GetDeviceCaps(dc, 2);
  results[kBitsPerPixel] = GetDeviceCaps(dc, 12);
  DWORD first = SetTextColor(dc, 0xFF);
  DWORD second = SetTextColor(dc, 0x12);
  results[kTextColour] = first | second << 8 | GetTextColor(dc) << 16;
  SetTextColor(dc, first);
  SetPixel(dc, 3, 4, 0x123456);
  results[kPixel] = GetPixel(dc, 3, 4);
  ReleaseDC(0, dc);
  BITMAPINFO info = {40, 16, 16, 1, 32, 0, 0, 0, 0, 0, 0, {0}};
  void* bits = 0;
  HANDLE section = CreateDIBSection(0, &info, 0, &bits, 0, 0);
  if (section && bits) {
    ((volatile uint8_t*)bits)[1023] = 0x5A;
    results[kDibSection] = ((volatile uint8_t*)bits)[1023] == 0x5A && DeleteObject(section);
  }
  results[kMsgWaitNone] = MsgWaitForMultipleObjects(0, 0, 0, 0, 0xFF);
}

static void Loop(void) {
  MSG msg;
  DWORD timers = 0;
  int answer;
  while ((answer = GetMessageA(&msg, 0, 0, 0)) > 0) {
    if (msg.message == WM_TIMER) {
      Log(GUI_FROM_LOOP, msg.message);
      results[kTimerMessage] = msg.hwnd == 0 && msg.wParam == timerId;
      results[kTimerParameter] = msg.lParam == (LPARAM)(uintptr_t)TimerProcedure;
      ++timers;
    } else if (msg.message >= WM_APP) {
      Log(GUI_FROM_LOOP, msg.message);
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    if (msg.message == WM_TIMER && timers == 3) {
      // Three are enough: the timer goes, and the program posts itself
      // its next step.
      results[kTimerMade] = results[kTimerMade] && KillTimer(0, timerId);
      SetLastError(0);
      KillTimer(0, timerId);
      results[kKillAgain] = GetLastError();
      results[kPosted] = PostThreadMessageA(GetCurrentThreadId(), WM_APP + 1, 1, 2);
      MSG peek;
      results[kPeeked] = PeekMessageA(&peek, 0, WM_APP + 1, WM_APP + 1, 0) && peek.message == WM_APP + 1;
      SetLastError(0);
      // WM_USER: a message the loop does not log, should it arrive.
      results[kPostedBadThread] = PostThreadMessageA(GetCurrentThreadId() | 1, 0x400, 0, 0);
      results[kPostedBadThread] |= (GetLastError() == 1444) << 1;
    } else if (msg.message == WM_APP + 1) {
      Text();
      Graphics();
#ifndef PROBE
      results[kMessageBoxOk] = MessageBoxA(window, "Formatted.", "Probe", 0);
      results[kMessageBoxYesNo] = MessageBoxA(0, "Go on?", "Probe", 4);
#endif
      const WPARAM w = (WPARAM)0x1122334455667788ull;
      const LPARAM l = (LPARAM)0x99AABBCCDDEEFF00ull;
      PostThreadMessageA(GetCurrentThreadId(), WM_APP + 2, w, l);
    } else if (msg.message == WM_APP + 2) {
      results[kWideParameters] = msg.wParam == (WPARAM)0x1122334455667788ull &&
                                 msg.lParam == (LPARAM)0x99AABBCCDDEEFF00ull;
      SetLastError(0);
      DestroyWindow((HANDLE)0x1234);
      results[kDestroyBadError] = GetLastError();
      results[kDestroyed] = DestroyWindow(window);
    }
  }
  results[kTimers] = timers;
  results[kLoopEnd] = (DWORD)answer;
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  WNDCLASSA wc = {0};
  wc.lpfnWndProc = WindowProcedure;
  wc.lpszClassName = "ProbeClass";
  const uint16_t atom = RegisterClassA(&wc);
  results[kAtom] = atom;
  results[kRegistered] = atom != 0;
  wc.lpszClassName = "PROBECLASS";
  results[kAtomAgain] = RegisterClassA(&wc);
  window = CreateWindowExA(0, "ProbeClass", "probe", 0x80000000u, 3, 4, 123, 45, 0, 0, 0, (void*)0x1234);
  results[kWindow] = (DWORD)(uintptr_t)window;
  results[kCreated] = window != 0;
  results[kCreateBeforeReturn] = windowInCreate != 0 && windowInCreate == window;
  results[kFound] = FindWindowA("probeclass", "PROBE") == window;
  DWORD process = 0;
  const DWORD thread = GetWindowThreadProcessId(window, &process);
  results[kOwner] = (thread == GetCurrentThreadId()) | (process == GetCurrentProcessId()) << 1;
  results[kShellTray] = (DWORD)(uintptr_t)FindWindowA("Shell_TrayWnd", 0);
  results[kProgman] = (DWORD)(uintptr_t)FindWindowA(0, "Program Manager");
  process = 0;
  results[kShellOwner] = GetWindowThreadProcessId((HANDLE)(uintptr_t)results[kShellTray], &process) |
                         process << 16;

  timerId = SetTimer(0, 0, 100, TimerProcedure);
  results[kTimerMade] = timerId != 0;
  Sleep(10);
  Loop();
  results[kTimerCalls] = timerCalls;
  results[kTimerProcedure] = timerProcedureOk && timerCalls != 0;
  results[kMarker] = 0x600DF00D;
#ifdef PROBE
  Report(results, kFields);
#endif
  DWORD sum = 0;
  for (unsigned i = 0; i < kWineFields; ++i) sum = sum * 31 + results[i];
  ExitProcess(sum & 0xFF);
}
