// The probe has no window: the checks' error box is printed instead.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "win32/gui_windows.h"

std::atomic<HWND> MainWindow{nullptr};

int ShowMessageBox(HWND, const char16_t* title, const char16_t* text, const char16_t*, bool*, uint32_t) {
  std::printf("BOX ");
  for (const char16_t* p = title; *p; ++p) std::putchar(*p < 128 ? static_cast<int>(*p) : '?');
  std::printf(": ");
  for (const char16_t* p = text; *p; ++p) std::putchar(*p == u'\n' ? '|' : (*p < 128 ? static_cast<int>(*p) : '?'));
  std::printf("\n");
  return IDOK;
}
