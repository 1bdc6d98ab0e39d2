/* An executable for the loader's tests: imports from kernel32, user32 and
   the test DLL, by name and (LoaderHidden) by ordinal. */
#include <windows.h>

__declspec(dllimport) int LoaderAdd(int a, int b);
__declspec(dllimport) int LoaderValue(void);

int main(void) {
  DWORD t = GetTickCount();
  HWND w = GetDesktopWindow();
  return LoaderAdd((int)t, (int)(INT_PTR)w) + LoaderValue();
}
