// The main dialog: the result list, the summary counters, Stop, and the
// worker thread that runs the remover's work routine. The worker never
// touches a control: it sends the dialog its folder, file and status changes
// (they run on the GUI thread while it waits) and posts the end of the run.
#include <windows.h>
#include <commctrl.h>

#include <climits>
#include <cstdarg>
#include <memory>
#include <new>
#include <string>

#include "platform/run_lock.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/front_end.h"
#include "runtime/formatter.h"
#include "win32/anchors.h"
#include "win32/gui_main.h"
#include "win32/gui_tasks.h"
#include "win32/gui_windows.h"
#include "win32/gui_work.h"
#include "win32/list_commands.h"
#include "win32/main_state.h"
#include "win32/resource_ids.h"

namespace {

constexpr int kStatusColumnWidth = 80;

wchar_t* W(const char16_t* text) { return reinterpret_cast<wchar_t*>(const_cast<char16_t*>(text)); }

TMainWindowState* StateOf(HWND dialog) {
  return dialog ? reinterpret_cast<TMainWindowState*>(GetWindowLongPtrW(dialog, DWLP_USER)) : nullptr;
}

// The dialog's bodies of the front-end roles, called on the worker thread.
class GuiUi : public TGuiFrontEnd {
 public:
  bool ShouldStop() override {
    HWND w = MainWindow;
    if (!w) return true;
    TMainWindowState* state = StateOf(w);
    if (!state) return true;
    const bool stop = !state->StopEvent || WaitForSingleObject(state->StopEvent, 0) != WAIT_TIMEOUT;
    state->UserStopped = stop;
    return stop;
  }
  void SetTitleV(const char16_t* format, va_list args) override {
    char16_t title[256];
    if (_vsnwprintf(title, 256, format, args) < 0) title[0] = 0;
    if (HWND w = MainWindow) SetWindowTextW(w, W(title));
  }
  void ShowFolderLine(const std::u16string& text) override {
    if (HWND w = MainWindow) SendMessageW(w, WM_RM_SET_FOLDER, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  bool AskYesNo(const char16_t* question, const char16_t* checkBoxText, bool* checkBoxAnswer) override {
    return ShowMessageBox(MainWindow, u"Question", question, checkBoxText, checkBoxAnswer, 0x24) == IDYES;
  }
  void ShowMessageV(const char16_t* format, va_list args) override {
    ShowFormatted(u"Information", 0x40, format, args);
  }
  void ShowErrorV(const char16_t* format, va_list args) override { ShowFormatted(u"Error", 0x10, format, args); }

 protected:
  void ShowTaskFile(TTaskRecord* task) override {
    if (HWND w = MainWindow) SendMessageW(w, WM_RM_SET_FILE, 0, reinterpret_cast<LPARAM>(task));
  }
  void ShowTaskStatus(TTaskRecord* task) override {
    if (HWND w = MainWindow) SendMessageW(w, WM_RM_SET_STATUS, 0, reinterpret_cast<LPARAM>(task));
  }
};

// A boot script's or a special repair's run: the list commands do not
// serve it, so the menu goes.
void DropMenu() {
  if (HWND w = MainWindow) SetMenu(w, nullptr);
}

DWORD WINAPI WorkerThreadProc(void* parameter) {
  auto* state = static_cast<TMainWindowState*>(parameter);
  static GuiUi gui;
  TFrontEnd* previous = SetFrontEnd(&gui);
  bool failed = true;
  std::u16string notScanned;
  const int result = RunRemoverWork(state->Row, state->Argv, state->Argc, DropMenu, &failed, &notScanned);
  state->RunFailed = failed;
  state->NotScanned = std::move(notScanned);
  SetFrontEnd(previous);
  PostMessageW(state->Dialog, WM_RM_DONE, static_cast<WPARAM>(result), 0);
  return 0;
}

void SetDialogIcons(HWND window) {
  HICON big = static_cast<HICON>(LoadImageW(ModuleInstance, MAKEINTRESOURCEW(IDI_PROGRAM), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  HICON small = static_cast<HICON>(LoadImageW(ModuleInstance, MAKEINTRESOURCEW(IDI_PROGRAM), IMAGE_ICON, 16, 16, 0));
  if (big) SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  if (small) SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
}

// The run's final line: text only, and no status of a file (FS_NONE), so
// that selecting or highlighting "OK" rows never takes it.
int AppendListRow(const char16_t* text, HWND list) {
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_PARAM;
  item.iItem = INT_MAX;
  item.pszText = W(text);
  item.lParam = FS_NONE;
  return static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
}

int FileColumnWidth(HWND list, bool scrollBarShown) {
  RECT client{};
  GetClientRect(list, &client);
  // The status column as it is now (it grows to its widest word).
  const int status = static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0));
  int width = client.right - client.left - (status > 0 ? status : kStatusColumnWidth);
  if (!scrollBarShown) width -= GetSystemMetrics(SM_CXVSCROLL);
  return width;
}

void AddColumn(HWND list, int index, const wchar_t* title, int width) {
  LVCOLUMNW column{};
  column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
  column.fmt = LVCFMT_LEFT;
  column.cx = width;
  column.pszText = const_cast<wchar_t*>(title);
  column.iSubItem = index;
  SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column));
}

INT_PTR OnInitMainDialog(HWND dialog, const TMainDialogParams* params) {
  SetDialogIcons(dialog);
  MainWindow = dialog;
  auto* state = new (std::nothrow) TMainWindowState;
  if (!state) return TRUE;
  state->Row = params->Row;
  state->Argv = params->Argv;
  state->Argc = params->Argc;
  state->RunLock = params->RunLock;
  state->Anchors = new (std::nothrow) TAnchors;
  state->List = GetDlgItem(dialog, IDC_LIST);
  state->StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state->Dialog = dialog;
  SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(state));

  RECT client{};
  GetClientRect(dialog, &client);
  if (HWND line = GetDlgItem(dialog, IDC_TOP_LINE))
    SetWindowPos(line, nullptr, 0, 0, client.right - client.left, 2, SWP_NOZORDER | SWP_NOACTIVATE);

  SendMessageW(state->List, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  AddColumn(state->List, 0, L"File name", FileColumnWidth(state->List, false));
  AddColumn(state->List, 1, L"Status", kStatusColumnWidth);

  if (state->Anchors) {
    struct {
      int Id;
      uint32_t Flags;
    } const anchors[] = {
        {IDC_TOP_LINE, AF_LEFT | AF_TOP | AF_RIGHT},
        {IDC_FOLDER, AF_LEFT | AF_TOP | AF_RIGHT},
        {IDC_FILE, AF_LEFT | AF_TOP | AF_RIGHT},
        {IDC_LIST, AF_LEFT | AF_TOP | AF_RIGHT | AF_BOTTOM},
        {IDC_SUMMARY, AF_LEFT | AF_RIGHT | AF_BOTTOM},
    };
    for (const auto& a : anchors) {
      if (HWND control = GetDlgItem(dialog, a.Id)) state->Anchors->AddAnchor(control, a.Flags);
    }
    for (int id : {IDC_SCANNED_LABEL, IDC_SCANNED, IDC_CLEAN_LABEL, IDC_CLEAN, IDC_INFECTED_LABEL, IDC_INFECTED,
                   IDC_CLEANED_LABEL, IDC_CLEANED, IDC_DELETED_LABEL, IDC_DELETED, IDC_NOT_CLEANED_LABEL,
                   IDC_NOT_CLEANED}) {
      if (HWND control = GetDlgItem(dialog, id)) state->Anchors->AddAnchor(control, AF_LEFT | AF_BOTTOM);
    }
  }
  if (HMENU menu = GetMenu(dialog)) {
    CheckMenuItem(GetSubMenu(menu, 3), IDM_AUTO_SCROLL,
                  MF_BYCOMMAND | (state->AutoScroll ? MF_CHECKED : MF_UNCHECKED));
  }
  return TRUE;
}

void OnSizeMainDialog(HWND dialog) {
  TMainWindowState* state = StateOf(dialog);
  if (!state) return;
  if (state->Anchors) state->Anchors->Resize();
  const bool scrollBar = (GetWindowLongW(state->List, GWL_STYLE) & WS_VSCROLL) != 0;
  SendMessageW(state->List, LVM_SETCOLUMNWIDTH, 0, FileColumnWidth(state->List, scrollBar));
}

// Waits for the worker to end while still serving what it sends the dialog.
void JoinWorker(HANDLE worker) {
  for (;;) {
    const DWORD r = MsgWaitForMultipleObjects(1, &worker, FALSE, INFINITE, QS_SENDMESSAGE);
    if (r != WAIT_OBJECT_0 + 1) break;
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

void OnDestroyMainDialog(HWND dialog) {
  MainWindow = nullptr;
  TMainWindowState* state = StateOf(dialog);
  if (!state) return;
  if (state->Worker) {
    // The window goes while the run is still on: it is stopped, and its
    // thread ended, before the state it writes is freed.
    if (state->StopEvent) SetEvent(state->StopEvent);
    JoinWorker(state->Worker);
    CloseHandle(state->Worker);
    state->Worker = nullptr;
  }
  SetWindowLongPtrW(dialog, DWLP_USER, 0);
  delete state->Anchors;
  if (state->StopEvent) CloseHandle(state->StopEvent);
  delete state;
}

void StartWorker(HWND dialog) {
  TMainWindowState* state = StateOf(dialog);
  if (!state || state->WorkerStarted) return;
  state->WorkerStarted = true;
  HANDLE thread = CreateThread(nullptr, 0, WorkerThreadProc, state, CREATE_SUSPENDED, nullptr);
  if (!thread) return;
  state->Worker = thread;
  ResumeThread(thread);
}

void OnWorkerDone(HWND dialog, WPARAM result) {
  TMainWindowState* state = StateOf(dialog);
  if (!state) return;
  if (state->Worker) {
    // The worker posted its end as its last step: the wait is short.
    WaitForSingleObject(state->Worker, INFINITE);
    CloseHandle(state->Worker);
    state->Worker = nullptr;
  }
  // The work is done: the window now only shows its results, and another
  // run need not wait for it to close.
  if (state->RunLock) state->RunLock->Release();
  // Links the walk did not follow each have their row; what they lead to
  // was not scanned, which the list says once, with how to scan it.
  const std::u16string links = UnfollowedLinksNote();
  if (!links.empty()) AppendListRow(links.c_str(), state->List);
  const std::u16string line = FinalRunLine(state->UserStopped, state->RunFailed, state->NotScanned);
  SetDlgItemTextW(dialog, IDC_FOLDER, W(line.c_str()));
  SetDlgItemTextW(dialog, IDC_FILE, W(line.c_str()));
  const int row = AppendListRow(line.c_str(), state->List);
  FitStatusColumn(state->List);
  if (row >= 0 && state->AutoScroll) SendMessageW(state->List, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE);
  if (result == 1 || state->CloseWhenDone) EndDialog(dialog, IDOK);
}

void OnSetFile(TTaskRecord* task, HWND dialog) {
  if (!task) return;
  SetDlgItemTextW(dialog, IDC_FILE, W(FileLineText(task->Text).c_str()));
  task->Row = -1;
}

void OnSetStatus(HWND dialog, TTaskRecord* task) {
  TMainWindowState* state = StateOf(dialog);
  if (!state || !task) return;
  const TStatusChange change = PlanStatusChange(task);
  if (!change.Show) return;
  if (change.AddRow) {
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = INT_MAX;
    item.pszText = W(task->Text.c_str());
    item.lParam = task->Status;
    const int row = static_cast<int>(SendMessageW(state->List, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (row >= 0) {
      SetStatusWord(state->List, row, task->Status);
      if (state->AutoScroll) SendMessageW(state->List, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE);
      task->Row = row;
    }
  } else {
    SetRowStatus(state->List, task->Row, task->Status);
  }
  for (int i = 0; i < SUMMARY_COUNTERS; ++i) {
    if (change.Counters & (1u << i)) IncrementCounter(SummaryCounterId(i), dialog);
  }
}

// The list's commands (Stop and close among them), then Help and About.
void OnMainCommand(HWND dialog, int command) {
  TMainWindowState* state = StateOf(dialog);
  if (!state) {
    if (command == IDOK || command == IDCANCEL || command == IDM_EXIT) EndDialog(dialog, IDOK);
    return;
  }
  if (OnListCommand(dialog, state, command)) return;
  if (command == IDM_HOW_TO_USE) ShowInfoDialog(dialog, IDD_HELP);
  if (command == IDM_ABOUT) ShowInfoDialog(dialog, IDD_ABOUT);
}

// The close box (and Alt+F4): a run still going on is stopped, and the
// dialog ends as soon as it has; else as Stop\Exit.
void OnCloseMainDialog(HWND dialog) {
  TMainWindowState* state = StateOf(dialog);
  if (state && state->Worker) state->CloseWhenDone = true;
  OnMainCommand(dialog, IDCANCEL);
}

}  // namespace

INT_PTR CALLBACK MainDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      return OnInitMainDialog(dialog, reinterpret_cast<const TMainDialogParams*>(lParam));
    case WM_SHOWWINDOW:
      if (wParam) PostMessageW(dialog, WM_RM_START, 0, 0);
      return FALSE;
    case WM_SIZE:
      OnSizeMainDialog(dialog);
      return FALSE;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      info->ptMinTrackSize.x = 600;
      info->ptMinTrackSize.y = 400;
      return TRUE;
    }
    case WM_COMMAND:
      OnMainCommand(dialog, LOWORD(wParam));
      return TRUE;
    case WM_CLOSE:
      OnCloseMainDialog(dialog);
      return TRUE;
    case WM_NOTIFY:
      return OnMainNotify(dialog, StateOf(dialog), reinterpret_cast<const NMHDR*>(lParam)) ? TRUE : FALSE;
    case WM_DESTROY:
      OnDestroyMainDialog(dialog);
      return FALSE;
    case WM_RM_START:
      StartWorker(dialog);
      return TRUE;
    case WM_RM_DONE:
      OnWorkerDone(dialog, wParam);
      return TRUE;
    case WM_RM_SET_FOLDER:
      SetDlgItemTextW(dialog, IDC_FOLDER, W(reinterpret_cast<const char16_t*>(lParam)));
      SetDlgItemTextW(dialog, IDC_FILE, L"");
      return TRUE;
    case WM_RM_SET_FILE:
      OnSetFile(reinterpret_cast<TTaskRecord*>(lParam), dialog);
      return TRUE;
    case WM_RM_SET_STATUS:
      OnSetStatus(dialog, reinterpret_cast<TTaskRecord*>(lParam));
      return TRUE;
    default:
      return FALSE;
  }
}
