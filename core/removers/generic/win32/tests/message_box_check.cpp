// Test program run under Wine on a virtual display: shows the program's own
// message box (linked from the program's sources and resources) in a series
// of cases while a second thread finds each box, reports what it shows and
// answers it the way a user would: a button, Enter, Esc, or the close box.
// Prints one line per case, then the file versions GetOwnFileVersion reads
// (this program's, from the program's resources, and a program without
// version information); the test compares them with the expected lines.
#include <windows.h>

#include <cstdio>
#include <string>

#include "win32/gui_windows.h"
#include "win32/message_box_layout.h"

namespace {

enum TAnswer { CLICK_YES, CLICK_NO, CLICK_OK, PRESS_ENTER, PRESS_ESC, CLOSE_BOX, TOGGLE_CHECK_THEN_YES };

struct TCase {
  const char16_t* Title;
  const char16_t* Text;
  const char16_t* CheckText;  // null: none
  bool CheckState;
  uint32_t Flags;
  TAnswer Answer;
};

HWND WaitForBox(const wchar_t* title) {
  for (int i = 0; i < 1000; ++i) {
    HWND w = FindWindowW(L"#32770", title);
    if (w && IsWindowVisible(w)) return w;
    Sleep(10);
  }
  return nullptr;
}

struct TSeen {
  std::string Line;
};

BOOL CALLBACK Describe(HWND child, LPARAM p) {
  auto* seen = reinterpret_cast<TSeen*>(p);
  char cls[32] = {}, text[128] = {};
  GetClassNameA(child, cls, sizeof cls);
  GetWindowTextA(child, text, sizeof text);
  const int id = static_cast<short>(GetDlgCtrlID(child));
  const LONG style = GetWindowLongA(child, GWL_STYLE);
  if (std::string(cls) == "Button") {
    seen->Line += " [" + std::to_string(id) + " " + text;
    if (id == MESSAGE_BOX_CHECK_ID) seen->Line += SendMessageA(child, BM_GETCHECK, 0, 0) == BST_CHECKED ? " checked" : " clear";
    if ((style & 0x0F) == BS_DEFPUSHBUTTON) seen->Line += " default";
    if (GetFocus() == child) seen->Line += " focus";
    seen->Line += "]";
  } else if (style & SS_ICON) {
    seen->Line += " [icon]";
  } else {
    RECT r{};
    GetWindowRect(child, &r);
    seen->Line += std::string(" \"") + text + "\" width " + std::to_string(r.right - r.left);
  }
  return TRUE;
}

struct TRun {
  const TCase* Cases;
  int Count;
  const char* HoldFile;  // the first box is answered once this file exists
  std::string Seen[16];
};

DWORD WINAPI Answerer(void* p) {
  auto* run = static_cast<TRun*>(p);
  for (int i = 0; i < run->Count; ++i) {
    const TCase& c = run->Cases[i];
    HWND box = WaitForBox(reinterpret_cast<const wchar_t*>(c.Title));
    if (!box) {
      run->Seen[i] = " no box";
      continue;
    }
    // The focus as the box's own thread sees it.
    AttachThreadInput(GetCurrentThreadId(), GetWindowThreadProcessId(box, nullptr), TRUE);
    TSeen seen;
    EnumChildWindows(box, Describe, reinterpret_cast<LPARAM>(&seen));
    RECT client{};
    GetClientRect(box, &client);
    HWND last = GetDlgItem(box, MessageBoxButtons(c.Flags).back());
    RECT b{};
    GetWindowRect(last, &b);
    MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&b), 2);
    // The last button ends 16 pixels from the right and bottom of the box.
    seen.Line += " margins " + std::to_string(client.right - b.right) + "," + std::to_string(client.bottom - b.bottom);
    AttachThreadInput(GetCurrentThreadId(), GetWindowThreadProcessId(box, nullptr), FALSE);
    run->Seen[i] = seen.Line;
    for (int wait = 0; i == 0 && run->HoldFile && wait < 3000; ++wait) {
      if (GetFileAttributesA(run->HoldFile) != INVALID_FILE_ATTRIBUTES) break;
      Sleep(10);
    }
    switch (c.Answer) {
      case CLICK_YES: SendMessageW(GetDlgItem(box, IDYES), BM_CLICK, 0, 0); break;
      case CLICK_NO: SendMessageW(GetDlgItem(box, IDNO), BM_CLICK, 0, 0); break;
      case CLICK_OK: SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0); break;
      case PRESS_ENTER: PostMessageW(GetDlgItem(box, MessageBoxButtons(c.Flags)[0]), WM_KEYDOWN, VK_RETURN, 0); break;
      case PRESS_ESC: PostMessageW(GetDlgItem(box, MessageBoxButtons(c.Flags)[0]), WM_KEYDOWN, VK_ESCAPE, 0); break;
      case CLOSE_BOX: PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0); break;
      case TOGGLE_CHECK_THEN_YES:
        SendMessageW(GetDlgItem(box, MESSAGE_BOX_CHECK_ID), BM_CLICK, 0, 0);
        SendMessageW(GetDlgItem(box, IDYES), BM_CLICK, 0, 0);
        break;
    }
  }
  return 0;
}

}  // namespace

// Argument: a file whose creation lets the first box be answered (the test
// takes its screenshot first); none: every box is answered at once.
int main(int argc, char** argv) {
  ModuleInstance = GetModuleHandleW(nullptr);
  static const TCase cases[] = {
      {u"Case 1", u"Do you wish to go on ?", nullptr, false, 0x24, CLICK_YES},
      {u"Case 2", u"Do you wish to go on ?", nullptr, false, 0x24, CLICK_NO},
      {u"Case 3", u"Schedule a run ?", u"Save log to C:\\zqvirut.log", true, 0x24, CLICK_YES},
      {u"Case 4", u"Schedule a run ?", u"Save log to C:\\zqvirut.log", true, 0x24, TOGGLE_CHECK_THEN_YES},
      {u"Case 5", u"Schedule a run ?", u"Save log to C:\\zqvirut.log", false, 0x24, CLICK_NO},
      {u"Case 6", u"Done.", nullptr, false, 0x40, CLICK_OK},
      {u"Case 7", u"Failed & stopped.", nullptr, false, 0x10, PRESS_ENTER},
      {u"Case 8", u"Do you wish to go on ?", nullptr, false, 0x24, PRESS_ESC},
      {u"Case 9", u"Done.", nullptr, false, 0x00, CLOSE_BOX},
  };
  TRun run{cases, static_cast<int>(sizeof cases / sizeof cases[0]), argc > 1 ? argv[1] : nullptr, {}};
  HANDLE answerer = CreateThread(nullptr, 0, Answerer, &run, 0, nullptr);
  int results[16] = {};
  bool states[16] = {};
  for (int i = 0; i < run.Count; ++i) {
    states[i] = cases[i].CheckState;
    results[i] = ShowMessageBox(nullptr, cases[i].Title, cases[i].Text, cases[i].CheckText,
                                cases[i].CheckText ? &states[i] : nullptr, cases[i].Flags);
  }
  WaitForSingleObject(answerer, 30000);
  for (int i = 0; i < run.Count; ++i) {
    std::printf("case %d:%s -> %d", i + 1, run.Seen[i].c_str(), results[i]);
    if (cases[i].CheckText) std::printf(" check %d", states[i] ? 1 : 0);
    std::printf("\n");
  }
  // The caller's values stay where a file has no version information.
  const char16_t* files[] = {nullptr, u"C:\\probe.exe", u"C:\\no such file.exe"};
  for (const char16_t* file : files) {
    uint32_t ms = 0xAAAA5555, ls = 0x5555AAAA;
    GetOwnFileVersion(file, &ms, &ls);
    std::printf("version %s %u.%u.%u.%u\n", file ? "of another program" : "of this program", ms >> 16, ms & 0xFFFF,
                ls >> 16, ls & 0xFFFF);
  }
  return 0;
}
