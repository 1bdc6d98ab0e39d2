// Test tool run beside the Win32 program under Wine: finds the program's
// windows by caption (a dialog whose caption starts with the text given)
// and reads or drives them as a user would.
//
//   purgix_dialog_probe show CAPTION TIMEOUT_MS      the window's caption and controls
//   purgix_dialog_probe rows CAPTION                 counters and result list rows
//   purgix_dialog_probe text CAPTION ID TIMEOUT_MS   one control's text
//   purgix_dialog_probe wait-text CAPTION ID TEXT TIMEOUT_MS  (TEXT* : a prefix)
//   purgix_dialog_probe command CAPTION ID           posts a menu command
//   purgix_dialog_probe send CAPTION ID              sends one (done when it returns)
//   purgix_dialog_probe freeze CAPTION               suspends every thread of the
//                                                    program but the dialog's
//   purgix_dialog_probe stop-thaw CAPTION            Stop, then resumes them
//   purgix_dialog_probe close-thaw CAPTION           WM_CLOSE, then resumes them
//   purgix_dialog_probe reshow CAPTION               hides and shows it again
//   purgix_dialog_probe geometry CAPTION ID...       client size and the controls'
//                                                    places (client coordinates)
//   purgix_dialog_probe grow CAPTION DX DY           makes the window larger
//   purgix_dialog_probe close CAPTION TIMEOUT_MS     sends it WM_CLOSE
//   purgix_dialog_probe wait-gone CAPTION TIMEOUT_MS
//   purgix_dialog_probe select CAPTION ROW...        selects exactly these list rows
//   purgix_dialog_probe selected CAPTION             the selected rows' numbers
//   purgix_dialog_probe show-row CAPTION ROW         scrolls the list to show the row
//   purgix_dialog_probe answer TITLE BUTTON TIMEOUT_MS  prints the text of the box
//                                                    titled exactly TITLE, presses
//                                                    BUTTON and waits for it to go
//   purgix_dialog_probe fill CAPTION TEXT TIMEOUT_MS ID...  puts TEXT in the first
//                                                    of the controls that exists,
//                                                    presses OK, waits for it to go
//   purgix_dialog_probe hold PATH RELEASE TIMEOUT_MS keeps the file open, sharing
//                                                    reads only, until RELEASE exists
// Every wait is for the event it needs (a window, a text, a window gone),
// and none gives up before the hang limit (kHangMs), whatever TIMEOUT_MS
// asks (a larger one is kept): on a loaded machine Wine may take long to
// show a window, and only a program that hangs should fail a wait.
// Exit code 0 on success, 1 when the window never showed or the wait ran
// out. (Wine keeps a window's menu in its own process: the menu is checked
// in the program's resources instead.)
#include <windows.h>
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The limit of every wait: reached only by a program that hangs.
constexpr DWORD kHangMs = 240000;

DWORD Limit(DWORD asked) { return asked > kHangMs ? asked : kHangMs; }

struct TFind {
  const char* Caption;
  HWND Found;
  bool Exact;
};

BOOL CALLBACK MatchTop(HWND w, LPARAM p) {
  auto* find = reinterpret_cast<TFind*>(p);
  char cls[64] = {}, text[256] = {};
  GetClassNameA(w, cls, sizeof cls);
  if (std::strcmp(cls, "#32770") != 0 || !IsWindowVisible(w)) return TRUE;
  GetWindowTextA(w, text, sizeof text);
  if (find->Exact ? std::strcmp(text, find->Caption) != 0
                  : std::strncmp(text, find->Caption, std::strlen(find->Caption)) != 0)
    return TRUE;
  find->Found = w;
  return FALSE;
}

HWND FindDialog(const char* caption, bool exact = false) {
  TFind find{caption, nullptr, exact};
  EnumWindows(MatchTop, reinterpret_cast<LPARAM>(&find));
  return find.Found;
}

HWND WaitForWindow(const char* caption, DWORD timeoutMs, bool exact = false) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (HWND w = FindDialog(caption, exact)) return w;
    if (GetTickCount() - start > timeoutMs) return nullptr;
    Sleep(20);
  }
}

std::string Text(HWND w) {
  char text[8192] = {};
  // A limit so a program that hangs cannot hang the probe.
  SendMessageTimeoutA(w, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_NORMAL, kHangMs, nullptr);
  return text;
}

BOOL CALLBACK PrintChild(HWND child, LPARAM parent) {
  // The dialog's own controls only (not the list view's header).
  if (GetParent(child) != reinterpret_cast<HWND>(parent)) return TRUE;
  char cls[64] = {};
  GetClassNameA(child, cls, sizeof cls);
  std::printf("control %d %s \"%s\"%s\n", static_cast<int>(static_cast<short>(GetDlgCtrlID(child))), cls,
              Text(child).c_str(), IsWindowVisible(child) ? "" : " hidden");
  return TRUE;
}

// The text of a list row's column, read through memory in the program.
std::string ItemText(HANDLE process, HWND list, int row, int column) {
  const SIZE_T chars = 1024;
  auto* remote = static_cast<unsigned char*>(
      VirtualAllocEx(process, nullptr, sizeof(LVITEMW) + chars * sizeof(wchar_t), MEM_COMMIT, PAGE_READWRITE));
  if (!remote) return "<no memory>";
  LVITEMW item{};
  item.iSubItem = column;
  item.cchTextMax = static_cast<int>(chars);
  item.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(LVITEMW));
  std::string out = "<unreadable>";
  DWORD_PTR n = 0;
  if (WriteProcessMemory(process, remote, &item, sizeof item, nullptr) &&
      SendMessageTimeoutW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(remote),
                          SMTO_NORMAL, kHangMs, &n)) {
    std::vector<wchar_t> text(chars, 0);
    if (ReadProcessMemory(process, remote + sizeof(LVITEMW), text.data(), (chars - 1) * sizeof(wchar_t),
                          nullptr)) {
      char utf8[4096] = {};
      WideCharToMultiByte(CP_UTF8, 0, text.data(), -1, utf8, sizeof utf8 - 1, nullptr, nullptr);
      out = utf8;
    }
  }
  VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  return out;
}

int PrintRows(HWND w) {
  static const int kCounters[] = {1008, 1009, 1010, 1012, 1014, 1016};
  for (int id : kCounters) std::printf("counter %d %s\n", id, Text(GetDlgItem(w, id)).c_str());
  HWND list = GetDlgItem(w, 1004);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (!process) {
    std::printf("cannot open the program's process\n");
    return 1;
  }
  const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i)
    std::printf("row %s\t%s\n", ItemText(process, list, i, 0).c_str(), ItemText(process, list, i, 1).c_str());
  CloseHandle(process);
  return 0;
}

// Sets a list row's selection through an item record in the program's
// memory (row -1: every row).
bool SetRowSelected(HANDLE process, HWND list, int row, bool selected) {
  void* remote = VirtualAllocEx(process, nullptr, sizeof(LVITEMW), MEM_COMMIT, PAGE_READWRITE);
  if (!remote) return false;
  LVITEMW item{};
  item.stateMask = LVIS_SELECTED;
  item.state = selected ? LVIS_SELECTED : 0;
  DWORD_PTR ok = 0;
  const bool done = WriteProcessMemory(process, remote, &item, sizeof item, nullptr) &&
                    SendMessageTimeoutW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row),
                                        reinterpret_cast<LPARAM>(remote), SMTO_NORMAL, kHangMs, &ok) &&
                    ok;
  VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  return done;
}

BOOL CALLBACK PrintStatic(HWND child, LPARAM) {
  char cls[64] = {};
  GetClassNameA(child, cls, sizeof cls);
  if (_stricmp(cls, "Static") == 0 && !Text(child).empty()) std::printf("box %s\n", Text(child).c_str());
  return TRUE;
}

// Waits until the window is gone; its owner's code after the modal loop has
// then run up to its next message wait.
bool WaitGone(HWND w, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (IsWindow(w)) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(10);
  }
  return true;
}

// Suspends (or resumes) every thread of the window's process but the one
// that owns the window.
bool SetThreadsRunning(HWND w, bool run) {
  DWORD pid = 0;
  const DWORD gui = GetWindowThreadProcessId(w, &pid);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int done = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != pid || entry.th32ThreadID == gui) continue;
    if (HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
      if ((run ? ResumeThread(t) : SuspendThread(t)) != static_cast<DWORD>(-1)) ++done;
      CloseHandle(t);
    }
  }
  CloseHandle(snapshot);
  return done > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const char* caption = argv[2];
  auto number = [&](int i) { return i < argc ? static_cast<DWORD>(std::atoi(argv[i])) : 0u; };
  DWORD timeout = kHangMs;
  if (command == "show" || command == "close" || command == "wait-gone") timeout = Limit(number(3));
  if (command == "answer" || command == "fill" || command == "text") timeout = Limit(number(4));
  if (command == "wait-text") timeout = Limit(number(5));

  if (command == "hold") {
    HANDLE file = CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      std::printf("cannot open %s\n", argv[2]);
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    const DWORD start = GetTickCount();
    while (argc > 3 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES && GetTickCount() - start < Limit(number(4)))
      Sleep(10);
    CloseHandle(file);
    return 0;
  }
  if (command == "wait-gone") {
    const DWORD start = GetTickCount();
    while (FindDialog(caption)) {
      if (GetTickCount() - start > timeout) {
        std::printf("the window \"%s\" is still there\n", caption);
        return 1;
      }
      Sleep(20);
    }
    return 0;
  }
  HWND w = WaitForWindow(caption, timeout, command == "answer");
  if (!w) {
    std::printf("no window \"%s\"\n", caption);
    return 1;
  }
  if (command == "close") {
    PostMessageA(w, WM_CLOSE, 0, 0);
    return 0;
  }
  if (command == "command") {
    PostMessageA(w, WM_COMMAND, number(3), 0);
    return 0;
  }
  if (command == "rows") return PrintRows(w);
  if (command == "send") {
    DWORD_PTR ignored = 0;
    return SendMessageTimeoutA(w, WM_COMMAND, number(3), 0, SMTO_NORMAL, kHangMs, &ignored) ? 0 : 1;
  }
  if (command == "select") {
    HWND list = GetDlgItem(w, 1004);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process) return 1;
    bool ok = SetRowSelected(process, list, -1, false);
    for (int i = 3; i < argc; ++i) ok = SetRowSelected(process, list, std::atoi(argv[i]), true) && ok;
    CloseHandle(process);
    return ok ? 0 : 1;
  }
  if (command == "show-row") {
    DWORD_PTR ok = 0;
    return SendMessageTimeoutW(GetDlgItem(w, 1004), LVM_ENSUREVISIBLE, static_cast<WPARAM>(number(3)), FALSE,
                               SMTO_NORMAL, kHangMs, &ok) && ok
               ? 0
               : 1;
  }
  if (command == "selected") {
    HWND list = GetDlgItem(w, 1004);
    for (LRESULT row = -1; (row = SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row), LVNI_SELECTED)) >= 0;)
      std::printf("selected %d\n", static_cast<int>(row));
    return 0;
  }
  if (command == "answer") {
    EnumChildWindows(w, PrintStatic, 0);
    std::fflush(stdout);
    const int button = static_cast<int>(number(3));
    PostMessageA(w, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(w, button)));
    return WaitGone(w, timeout) ? 0 : 1;
  }
  if (command == "fill") {
    HWND control = nullptr;
    for (int i = 5; i < argc && !control; ++i) control = GetDlgItem(w, std::atoi(argv[i]));
    DWORD_PTR ignored = 0;
    if (!control || !SendMessageTimeoutA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[3]), SMTO_NORMAL,
                                         kHangMs, &ignored)) {
      std::printf("no control to fill in \"%s\"\n", caption);
      return 1;
    }
    PostMessageA(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(w, IDOK)));
    return WaitGone(w, timeout) ? 0 : 1;
  }
  if (command == "geometry") {
    RECT client{};
    GetClientRect(w, &client);
    std::printf("client %ld %ld\n", client.right, client.bottom);
    for (int i = 3; i < argc; ++i) {
      RECT r{};
      GetWindowRect(GetDlgItem(w, std::atoi(argv[i])), &r);
      MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
      std::printf("control %s %ld %ld %ld %ld\n", argv[i], r.left, r.top, r.right - r.left, r.bottom - r.top);
    }
    return 0;
  }
  if (command == "grow") {
    RECT r{};
    GetWindowRect(w, &r);
    // Sent to the window's thread: the anchors have moved the controls when
    // this returns.
    return SetWindowPos(w, nullptr, 0, 0, r.right - r.left + std::atoi(argv[3]), r.bottom - r.top + std::atoi(argv[4]),
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)
               ? 0
               : 1;
  }
  if (command == "reshow") {
    // The window's thread gets WM_SHOWWINDOW for each.
    ShowWindow(w, SW_HIDE);
    ShowWindow(w, SW_SHOW);
    return IsWindowVisible(w) ? 0 : 1;
  }
  if (command == "text") {
    // The text as it is: its CR LF line ends are not doubled.
    _setmode(_fileno(stdout), _O_BINARY);
    std::printf("%s\n", Text(GetDlgItem(w, static_cast<int>(number(3)))).c_str());
    return 0;
  }
  if (command == "wait-text") {
    HWND control = GetDlgItem(w, static_cast<int>(number(3)));
    std::string want = argv[4];
    const bool prefix = !want.empty() && want.back() == '*';
    if (prefix) want.pop_back();
    const DWORD start = GetTickCount();
    std::string now;
    while (prefix ? (now = Text(control)).compare(0, want.size(), want) != 0 : (now = Text(control)) != want) {
      if (GetTickCount() - start > timeout) {
        std::printf("control %s shows \"%s\", not \"%s\"\n", argv[3], now.c_str(), argv[4]);
        return 1;
      }
      Sleep(20);
    }
    return 0;
  }
  if (command == "freeze") return SetThreadsRunning(w, false) ? 0 : 1;
  if (command == "stop-thaw" || command == "close-thaw") {
    // Stop (or the close) is taken by the dialog's own thread before the
    // worker goes on.
    DWORD_PTR ignored = 0;
    const bool sent = (command == "stop-thaw" ? SendMessageTimeoutA(w, WM_COMMAND, 40002, 0, SMTO_NORMAL, kHangMs, &ignored)
                                              : SendMessageTimeoutA(w, WM_CLOSE, 0, 0, SMTO_NORMAL, kHangMs, &ignored)) != 0;
    const bool resumed = SetThreadsRunning(w, true);
    return sent && resumed ? 0 : 1;
  }
  if (command == "show") {
    std::printf("window \"%s\"\n", Text(w).c_str());
    EnumChildWindows(w, PrintChild, reinterpret_cast<LPARAM>(w));
    std::fflush(stdout);
    return 0;
  }
  std::printf("unknown command %s\n", command.c_str());
  return 2;
}
