// "How to use the remover" and "About Purgix": one dialog procedure for
// both, which tells them apart by the controls it finds.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "remover/boot/boot_script_text.h"
#include "remover/framework/remover_table.h"
#include "runtime/formatter.h"
#include "win32/gui_windows.h"
#include "win32/main_state.h"
#include "win32/resource_ids.h"

namespace {

const wchar_t* W(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// Formats the window's own text (its format, at most 255 characters) with
// the arguments and sets the result; the length of the text.
int SetWindowTextFormat(HWND window, ...) {
  wchar_t format[256] = {};
  GetWindowTextW(window, format, 256);
  va_list args;
  va_start(args, window);
  std::vector<char16_t> text(16 * 1024);
  int n = _vsnwprintf(text.data(), text.size(), reinterpret_cast<const char16_t*>(format), args);
  va_end(args);
  SetWindowTextW(window, W(text.data()));
  return n < 0 ? 0 : n;
}

// The help text with the row's names put in; empty without the resource.
std::string LoadHelpText(HMODULE module, const TMainWindowState* state) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(IDR_HELP_TEXT), L"RT_ANSITEXT");
  if (!found) return std::string();
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  const DWORD size = SizeofResource(module, found);
  if (!data || size == 0) return std::string();
  std::string_view templ(static_cast<const char*>(data), size);
  // The resource compiler ends the text with a zero.
  while (!templ.empty() && templ.back() == 0) templ.remove_suffix(1);
  std::string text;
  const TRemoverTableRow* row = state ? state->Row : nullptr;
  if (!ExpandBootScriptTemplate(templ, {}, row ? row->VirusName : u"", u"", row ? row->ShortName : u"", &text))
    return std::string();
  // The help resource shows only the targets; the options that change what
  // a run does (scan only above all) and the version of the build that
  // answers follow it here, so the resource stays as shipped (a program
  // without version information shows 0.0.0.0).
  text +=
      "\r\n"
      "Targets and options\r\n"
      "============================================\r\n"
      "\r\n"
      "<all>          all available drives (the default)\r\n"
      "<windir>       the Windows folder\r\n"
      "<appinitdlls>  the programs the AppInit_DLLs registry value names\r\n"
      "-noheal        scan only: infected files are reported, none is\r\n"
      "               cleaned or deleted\r\n"
      "-boot          scan and clean the targets at the next restart,\r\n"
      "               before Windows starts\r\n"
      "-log <file>    with -boot: the log file of the boot-time run\r\n"
      "-bootscript <file>  set up that boot script for the next restart\r\n"
      "-silent        with -boot or -bootscript: no closing message\r\n"
      "Options may also be written with / (/noheal).\r\n";
  uint32_t ms = 0, ls = 0;
  GetOwnFileVersion(nullptr, &ms, &ls);
  char version[80];
  std::snprintf(version, sizeof version, "\r\nVersion %u.%u.%u.%u\r\n", ms >> 16, ms & 0xFFFFu, ls >> 16,
                ls & 0xFFFFu);
  text += version;
  return text;
}

INT_PTR CALLBACK InfoDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      const auto* state = reinterpret_cast<const TMainWindowState*>(lParam);
      const TRemoverTableRow* row = state ? state->Row : nullptr;
      if (HWND title = GetDlgItem(dialog, IDC_ABOUT_TITLE)) {
        // A program without version information shows 0.0.0.0.
        uint32_t ms = 0, ls = 0;
        GetOwnFileVersion(nullptr, &ms, &ls);
        SetWindowTextFormat(title, row ? row->VirusName : u"", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
      }
      if (HWND help = GetDlgItem(dialog, IDC_HELP_TEXT)) {
        const std::string text = LoadHelpText(ModuleInstance, state);
        SetWindowTextA(help, text.c_str());
      }
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) EndDialog(dialog, IDOK);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

int ShowInfoDialog(HWND mainDialog, int templateId) {
  LPARAM state = mainDialog ? GetWindowLongPtrW(mainDialog, DWLP_USER) : 0;
  DialogBoxParamW(ModuleInstance, MAKEINTRESOURCEW(templateId), mainDialog, InfoDlgProc, state);
  return 1;
}

int GetOwnFileVersion(const char16_t* path, uint32_t* versionMs, uint32_t* versionLs) {
  wchar_t own[MAX_PATH] = {};
  if (!path) {
    const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 0;
  }
  const wchar_t* file = path ? W(path) : own;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
  if (size == 0) return 0;
  std::vector<unsigned char> block(size, 0);
  if (!GetFileVersionInfoW(file, 0, size, block.data())) return 0;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO))
    return 0;
  *versionMs = fixed->dwFileVersionMS;
  *versionLs = fixed->dwFileVersionLS;
  return 0;
}
