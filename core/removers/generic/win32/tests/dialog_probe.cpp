// Test tool run beside the Win32 program under Wine: finds the program's
// main window by its caption and class, and prints what a user would see of
// it (window caption, each control's id, class and text, in z-order), or
// closes it. (Wine keeps a window's menu in its own process: the menu is
// checked in the program's resources instead.)
//
//   purgix_dialog_probe show CAPTION TIMEOUT_MS   prints the window
//   purgix_dialog_probe close CAPTION TIMEOUT_MS  sends it WM_CLOSE
// Exit code 0 when the window was found, 1 when it never showed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

HWND WaitForWindow(const char* caption, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    HWND w = FindWindowA("#32770", caption);
    if (w && IsWindowVisible(w)) return w;
    if (GetTickCount() - start > timeoutMs) return nullptr;
    Sleep(100);
  }
}

BOOL CALLBACK PrintChild(HWND child, LPARAM parent) {
  // The dialog's own controls only (not the list view's header).
  if (GetParent(child) != reinterpret_cast<HWND>(parent)) return TRUE;
  char cls[64] = {}, text[256] = {};
  GetClassNameA(child, cls, sizeof cls);
  GetWindowTextA(child, text, sizeof text);
  std::printf("control %d %s \"%s\"%s\n", static_cast<int>(static_cast<short>(GetDlgCtrlID(child))),
              cls, text, IsWindowVisible(child) ? "" : " hidden");
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  HWND w = WaitForWindow(argv[2], static_cast<DWORD>(std::atoi(argv[3])));
  if (!w) {
    std::printf("no window \"%s\"\n", argv[2]);
    return 1;
  }
  if (std::strcmp(argv[1], "close") == 0) {
    PostMessageA(w, WM_CLOSE, 0, 0);
    return 0;
  }
  char text[256] = {};
  GetWindowTextA(w, text, sizeof text);
  std::printf("window \"%s\"\n", text);
  EnumChildWindows(w, PrintChild, reinterpret_cast<LPARAM>(w));
  std::fflush(stdout);
  return 0;
}
