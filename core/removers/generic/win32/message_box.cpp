// The program's own message box: the empty dialog 106 laid out at run time
// around its measured text, with an optional check box and Yes/No or OK.
#include <windows.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "runtime/formatter.h"
#include "win32/gui_windows.h"
#include "win32/message_box_layout.h"
#include "win32/resource_ids.h"

namespace {

struct TMessageBoxRequest {
  HWND Owner;
  const char16_t* Title;
  const char16_t* Text;
  const char16_t* CheckText;
  bool* CheckState;
  uint32_t Flags;
};

const wchar_t* W(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

LPCWSTR SystemIcon(uint32_t code) {
  switch (code) {
    case MB_ICON_ERROR_CODE: return MAKEINTRESOURCEW(32513);  // IDI_ERROR
    case MB_ICON_QUESTION_CODE: return MAKEINTRESOURCEW(32514);  // IDI_QUESTION
    case MB_ICON_WARNING_CODE: return MAKEINTRESOURCEW(32515);  // IDI_WARNING
    case MB_ICON_INFORMATION_CODE: return MAKEINTRESOURCEW(32516);  // IDI_INFORMATION
    default: return nullptr;
  }
}

HWND Child(HWND dialog, DWORD exStyle, const wchar_t* cls, const wchar_t* text, DWORD style, const TBoxRect& r,
           int id, HFONT font) {
  HWND w = CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, r.Left, r.Top, r.Right - r.Left,
                           r.Bottom - r.Top, dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           ModuleInstance, nullptr);
  if (w && font) SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return w;
}

void LayoutMessageBox(HWND dialog, const TMessageBoxRequest* request) {
  const TBoxMetrics m{GetSystemMetrics(SM_CXSCREEN),   GetSystemMetrics(SM_CYSCREEN),
                      GetSystemMetrics(SM_CXICON),     GetSystemMetrics(SM_CXDLGFRAME),
                      GetSystemMetrics(SM_CYDLGFRAME), GetSystemMetrics(SM_CYCAPTION)};
  if (request->Title) SetWindowTextW(dialog, W(request->Title));
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));

  TBoxInput in;
  if (LPCWSTR iconId = SystemIcon(MessageBoxIconCode(request->Flags))) {
    if (HICON icon = LoadIconW(nullptr, iconId)) {
      HWND s = CreateWindowExW(WS_EX_NOPARENTNOTIFY, L"Static", nullptr, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_ICON,
                               16, 16, 0, 0, dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(-1)),
                               ModuleInstance, nullptr);
      if (s) SendMessageW(s, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
      in.IconShown = true;
    }
  }

  const TBoxRect bounds = MessageBoxTextBounds(m, in.IconShown);
  RECT measured{bounds.Left, bounds.Top, bounds.Right, bounds.Bottom};
  if (HDC dc = GetDC(nullptr)) {
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    DrawTextExW(dc, const_cast<wchar_t*>(request->Text ? W(request->Text) : L""), -1, &measured,
                DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX | DT_EDITCONTROL, nullptr);
    if (old) SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
  }
  in.Measured = {measured.left, measured.top, measured.right, measured.bottom};
  in.CheckBox = request->CheckText && request->CheckState;
  in.CheckCreated = in.CheckBox;
  const std::vector<int> buttons = MessageBoxButtons(request->Flags);
  in.ButtonCount = static_cast<int>(buttons.size());
  TBoxLayout layout = LayoutMessageBoxControls(m, in);

  if (request->Text) Child(dialog, 0, L"Static", W(request->Text), SS_LEFT | SS_NOPREFIX, layout.Text, -1, font);
  if (in.CheckBox) {
    HWND check = Child(dialog, 0, L"Button", W(request->CheckText), BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP,
                       layout.Check, MESSAGE_BOX_CHECK_ID, font);
    if (check) {
      SendMessageW(check, BM_SETCHECK, *request->CheckState ? BST_CHECKED : BST_UNCHECKED, 0);
    } else {
      in.CheckCreated = false;
      layout = LayoutMessageBoxControls(m, in);
    }
  }
  // A button that cannot be made leaves its place to the next.
  size_t slot = 0;
  for (size_t i = 0; i < buttons.size(); ++i) {
    const bool first = slot == 0;
    const DWORD style = WS_TABSTOP | (first ? BS_DEFPUSHBUTTON | WS_GROUP : BS_PUSHBUTTON);
    wchar_t caption[16] = {};
    const char* text = MessageBoxButtonText(buttons[i]);
    for (size_t c = 0; text && text[c] && c + 1 < 16; ++c) caption[c] = static_cast<unsigned char>(text[c]);
    HWND b = Child(dialog, 0, L"Button", caption, style, layout.Buttons[slot], buttons[i], font);
    if (!b) continue;
    if (first) {
      SendMessageW(dialog, DM_SETDEFID, static_cast<WPARAM>(buttons[i]), 0);
      SetFocus(b);
    }
    ++slot;
  }
  SetWindowPos(dialog, nullptr, layout.X, layout.Y, layout.Width, layout.Height, SWP_NOZORDER);
}

INT_PTR CALLBACK MessageBoxDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      LayoutMessageBox(dialog, reinterpret_cast<const TMessageBoxRequest*>(lParam));
      // The focus is on the default button already.
      return FALSE;
    case WM_COMMAND: {
      if (HIWORD(wParam) != 0 || LOWORD(wParam) == MESSAGE_BOX_CHECK_ID) return FALSE;
      auto* request = reinterpret_cast<const TMessageBoxRequest*>(GetWindowLongPtrW(dialog, DWLP_USER));
      if (request && request->CheckState && request->CheckText)
        *request->CheckState = IsDlgButtonChecked(dialog, MESSAGE_BOX_CHECK_ID) == BST_CHECKED;
      EndDialog(dialog, LOWORD(wParam));
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void ShowFormatted(const char16_t* title, uint32_t flags, const char16_t* format, va_list args) {
  char16_t text[512];
  if (_vsnwprintf(text, 512, format, args) < 0) text[0] = 0;
  ShowMessageBox(MainWindow, title, text, nullptr, nullptr, flags);
}

int ShowMessageBox(HWND owner, const char16_t* title, const char16_t* text, const char16_t* checkText,
                   bool* checkState, uint32_t flags) {
  TMessageBoxRequest request{owner, title, text, checkText, checkState, flags};
  return static_cast<int>(DialogBoxParamW(ModuleInstance, MAKEINTRESOURCEW(IDD_MESSAGE), owner,
                                          MessageBoxDlgProc, reinterpret_cast<LPARAM>(&request)));
}

void ShowError(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  ShowFormatted(u"Error", MB_ICON_ERROR_CODE, format, args);
  va_end(args);
}

void ShowInfo(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  ShowFormatted(u"Information", MB_ICON_INFORMATION_CODE, format, args);
  va_end(args);
}
