#include "win32/gui_windows.h"

HINSTANCE ModuleInstance = nullptr;
std::atomic<HWND> MainWindow{nullptr};
