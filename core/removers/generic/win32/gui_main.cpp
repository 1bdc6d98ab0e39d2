// Start-up of the Win32 program Purgix: WinMain and the application main,
// which opens the main dialog from the resources. The dialog's work (the
// worker thread, the result list, the menu commands) comes with the rest of
// the Win32 front end; here the dialog shows and closes.
#include <windows.h>
#include <commctrl.h>

#include <cstdlib>

#include "win32/gui_main.h"
#include "win32/resource_ids.h"

namespace {

HINSTANCE ModuleInstance = nullptr;
HWND MainWindow = nullptr;

INT_PTR CALLBACK MainDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      MainWindow = dialog;
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDM_EXIT || LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, 1);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      EndDialog(dialog, 1);
      return TRUE;
    case WM_DESTROY:
      MainWindow = nullptr;
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

int GuiMain() {
  // Error mode: no critical-error, fault or open-file boxes.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  InitCommonControls();
  TMainDialogParams params{};
  params.Argv = __argv;
  params.Argc = __argc;
  params.Row = ChooseGuiRemoverRow(__argc > 0 ? __argv[0] : "");
  INT_PTR result = DialogBoxParamA(ModuleInstance, MAKEINTRESOURCEA(IDD_MAIN), MainWindow,
                                   MainDlgProc, reinterpret_cast<LPARAM>(&params));
  return static_cast<int>(result);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  ModuleInstance = instance;
  GuiMain();
  return 0;
}
