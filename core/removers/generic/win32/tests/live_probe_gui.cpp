// The probe has no window: the checks' error box is printed instead. Also
// the probe's Windows-only helpers.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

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

// Maps a page at the address the backdoor's module takes, with its entry
// code behind a sound header, or (crafted) an e_lfanew and entry point that
// lead far outside the page.
bool MapBackdoorModule(bool crafted) {
  auto* page = static_cast<unsigned char*>(
      VirtualAlloc(reinterpret_cast<void*>(0x2B8D0000), 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!page) return false;
  static const unsigned char kEntry[32] = {0x55, 0x89, 0xE5, 0xFF, 0x25, 0x41, 0xB7, 0x8E, 0x2B, 0xE8, 0x07,
                                           0x31, 0x01, 0x00, 0x84, 0xC0, 0x0F, 0x85, 0x4E, 0xFA, 0xFF, 0xFF,
                                           0xE9, 0x59, 0xFE, 0xFF, 0xFF, 0x83, 0xF8, 0x02, 0x0F, 0x85};
  page[0] = 'M';
  page[1] = 'Z';
  const DWORD lfanew = crafted ? 0x7FFFFFF0u : 0x80u;
  const DWORD entry = crafted ? 0xFFFFFF00u : 0x300u;
  std::memcpy(page + 0x3C, &lfanew, 4);
  if (!crafted) std::memcpy(page + 0x80 + 0x28, &entry, 4);
  std::memcpy(page + 0x300, kEntry, sizeof kEntry);
  return true;
}
