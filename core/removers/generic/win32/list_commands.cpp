// The result list's commands: selecting and highlighting rows by status,
// copying, renaming and deleting the files of the selected rows, and saving
// the list as a log. Which rows and names are taken is decided in
// list_rules; here the list is read and the file system called.
#include "win32/list_commands.h"

#include <commdlg.h>

#include <algorithm>
#include <string>
#include <vector>

#include "remover/framework/descriptor.h"
#include "remover/framework/remover_table.h"
#include "win32/gui_tasks.h"
#include "win32/gui_windows.h"
#include "win32/list_rules.h"
#include "win32/main_state.h"
#include "win32/resource_ids.h"

namespace {

constexpr COLORREF kHighlightColour = 0x00E9D2BC;

wchar_t* W(const char16_t* text) { return reinterpret_cast<wchar_t*>(const_cast<char16_t*>(text)); }
const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

int RowCount(HWND list) { return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

int32_t RowData(HWND list, int row) {
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  if (!SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return FS_NONE;
  return static_cast<int32_t>(item.lParam);
}

// A column's text read into chars characters: a longer text comes back cut
// to chars (which the callers can tell by its length).
std::u16string RowText(HWND list, int row, int column, size_t chars) {
  std::u16string text(chars + 1, u'\0');
  LVITEMW item{};
  item.iSubItem = column;
  item.cchTextMax = static_cast<int>(chars + 1);
  item.pszText = reinterpret_cast<wchar_t*>(text.data());
  const LRESULT n = SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  text.resize(n > 0 && static_cast<size_t>(n) <= chars ? static_cast<size_t>(n) : 0);
  return text;
}

int NextSelected(HWND list, int after) {
  return static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(after), LVNI_SELECTED));
}

void Inform(HWND dialog, const char16_t* text) { ShowMessageBox(dialog, u"Purgix", text, nullptr, nullptr, 0x40); }

void StopOrClose(HWND dialog, TMainWindowState* state) {
  if (state->Worker) {
    if (state->StopEvent) SetEvent(state->StopEvent);
    return;
  }
  EndDialog(dialog, IDOK);
}

void SelectRowsByStatus(TMainWindowState* state, int32_t status) {
  std::vector<int32_t> statuses;
  const int count = RowCount(state->List);
  for (int i = 0; i < count; ++i) statuses.push_back(RowData(state->List, i));
  for (int row : RowsWithStatus(statuses, status)) {
    LVITEMW item{};
    item.stateMask = LVIS_SELECTED;
    item.state = LVIS_SELECTED;
    SendMessageW(state->List, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  }
}

void HighlightStatus(TMainWindowState* state, int32_t status) {
  state->Highlighted = status;
  InvalidateRect(state->List, nullptr, TRUE);
}

void ToggleAutoScroll(HWND dialog, TMainWindowState* state) {
  state->AutoScroll = !state->AutoScroll;
  if (HMENU menu = GetMenu(dialog))
    CheckMenuItem(GetSubMenu(menu, 3), IDM_AUTO_SCROLL, MF_BYCOMMAND | (state->AutoScroll ? MF_CHECKED : MF_UNCHECKED));
}

// The popup is the dialog's own "Operations" menu: a run that has dropped
// its menu (a boot script's, a special repair's) offers no list commands.
void ShowListPopupMenu(HWND dialog) {
  HMENU menu = GetMenu(dialog);
  HMENU popup = menu ? GetSubMenu(menu, 2) : nullptr;
  if (!popup) return;
  POINT at{};
  GetCursorPos(&at);
  SetForegroundWindow(dialog);
  TrackPopupMenu(popup, TPM_RIGHTBUTTON, at.x, at.y, 0, dialog, nullptr);
  PostMessageW(dialog, WM_NULL, 0, 0);
}

INT_PTR CALLBACK CopyDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      // One character less than the folder's room: a longer text would be
      // cut when stored and name another folder.
      SendDlgItemMessageW(dialog, IDC_COPY_TARGET, EM_LIMITTEXT, kCopyFolderChars - 1, 0);
      CheckDlgButton(dialog, IDC_COPY_OVERWRITE, BST_CHECKED);
      CheckDlgButton(dialog, IDC_COPY_RENAME, BST_CHECKED);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        if (auto* state = reinterpret_cast<TMainWindowState*>(GetWindowLongPtrW(dialog, DWLP_USER))) {
          GetDlgItemTextW(dialog, IDC_COPY_TARGET, W(state->CopyFolder), static_cast<int>(kCopyFolderChars));
          state->Overwrite = IsDlgButtonChecked(dialog, IDC_COPY_OVERWRITE) == BST_CHECKED;
          state->ChangeExtension = IsDlgButtonChecked(dialog, IDC_COPY_RENAME) == BST_CHECKED;
        }
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

bool AskCopyTarget(HWND dialog, TMainWindowState* state) {
  state->CopyFolder[0] = 0;
  DialogBoxParamW(ModuleInstance, MAKEINTRESOURCEW(IDD_COPY), dialog, CopyDlgProc, reinterpret_cast<LPARAM>(state));
  return state->CopyFolder[0] != 0;
}

// Deletes a file whatever its attributes; a file that stays gets its
// attributes back.
bool DeleteListedFile(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
  if (DeleteFileW(path)) return true;
  if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(path, attributes);
  return false;
}

// A file as the system knows it, whatever name it was reached by.
struct TFileIdentity {
  DWORD Volume = 0, High = 0, Low = 0;
  bool operator==(const TFileIdentity&) const = default;
};

bool IdentityOf(const std::u16string& path, TFileIdentity* identity) {
  HANDLE file = CreateFileW(W(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (known) *identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return known;
}

std::u16string Decimal(size_t value) {
  std::u16string out;
  for (char c : std::to_string(value)) out += static_cast<char16_t>(c);
  return out;
}

// The system's text for an error, without its line end.
std::u16string SystemMessage(DWORD error) {
  wchar_t text[512] = {};
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                 512, nullptr);
  std::u16string out(reinterpret_cast<const char16_t*>(text), n < 512 ? n : 0);
  while (!out.empty() && (out.back() == u'\r' || out.back() == u'\n' || out.back() == u' ')) out.pop_back();
  return out.empty() ? u"error " + Decimal(error) : out;
}

// What one "Copy selected files" has done: the files it wrote, which no
// later copy of the same batch overwrites (it takes a free name instead),
// and the copies that failed, told at its end.
struct TCopyBatch {
  std::vector<TFileIdentity> Written;
  std::vector<std::u16string> WrittenNames;
  std::vector<std::u16string> Failures;  // "path: reason"
};

bool SameName(const std::u16string& a, const std::u16string& b) {
  return CompareStringOrdinal(W(a), -1, W(b), -1, TRUE) == CSTR_EQUAL;
}

bool WrittenByBatch(const TCopyBatch& batch, const std::u16string& target) {
  for (const std::u16string& name : batch.WrittenNames)
    if (SameName(name, target)) return true;
  TFileIdentity identity;
  return IdentityOf(target, &identity) &&
         std::find(batch.Written.begin(), batch.Written.end(), identity) != batch.Written.end();
}

bool NameIsFree(const std::u16string& path) {
  return GetFileAttributesW(W(path)) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Copies a row's file into the copy folder. The row keeps its verdict; what
// became of the copy is added to its word (the free name it had to take, a
// file of its name it replaced), and a failure's reason is kept for the end
// of the batch.
TRowAct CopyRow(const TMainWindowState* state, const std::u16string& path, TCopyBatch* batch,
                std::u16string* copyName) {
  auto failed = [&](const std::u16string& reason) {
    batch->Failures.push_back(path + u": " + reason);
    return TRowAct::NotCopied;
  };
  std::u16string target;
  if (!CopyTargetPath(state->CopyFolder, path, state->ChangeExtension, &target))
    return failed(u"the copy's name would be too long");
  BOOL failIfExists = state->Overwrite ? FALSE : TRUE;
  bool renamed = false;
  if (WrittenByBatch(*batch, target)) {
    std::u16string free;
    for (unsigned n = 2; n < 1000 && NumberedCopyTarget(target, n, &free); ++n) {
      if (NameIsFree(free) && !WrittenByBatch(*batch, free)) break;
      free.clear();
    }
    if (free.empty()) return failed(u"no free name for the copy");
    target = std::move(free);
    failIfExists = TRUE;
    renamed = true;
  }
  // A file the user already had under that name is replaced only with
  // "Overwrite existing files" on, and the row says so.
  const bool replacing = !failIfExists && !NameIsFree(target);
  if (!CopyFileW(W(path), W(target), failIfExists)) return failed(SystemMessage(GetLastError()));
  batch->WrittenNames.push_back(target);
  TFileIdentity identity;
  if (IdentityOf(target, &identity)) batch->Written.push_back(identity);
  if (renamed) *copyName = target.substr(target.find_last_of(u"\\/") + 1);
  return replacing ? TRowAct::CopiedOver : TRowAct::Copied;
}

// Renames or deletes a row's file; a failure's reason goes to `failures`.
TRowAct RenameOrDeleteRow(int command, const std::u16string& path, std::vector<std::u16string>* failures,
                          std::u16string* newName) {
  const bool rename = command == IDM_RENAME_FILES;
  const TRowAct failedAct = rename ? TRowAct::NotRenamed : TRowAct::NotDeleted;
  if (!RowPathWhole(path.size())) {
    failures->push_back(path + u": the listed path was cut");
    return failedAct;
  }
  if (rename) {
    std::u16string target;
    if (!RenameTargetPath(path, &target)) {
      failures->push_back(path + u": the new name would be too long");
      return failedAct;
    }
    if (!MoveFileW(W(path), W(target))) {
      failures->push_back(path + u": " + SystemMessage(GetLastError()));
      return failedAct;
    }
    *newName = target.substr(target.find_last_of(u"\\/") + 1);
    return TRowAct::Renamed;
  }
  if (!DeleteListedFile(W(path))) {
    failures->push_back(path + u": " + SystemMessage(GetLastError()));
    return failedAct;
  }
  return TRowAct::Deleted;
}

// The files of a command that failed, in an error box: each file with the
// system's reason, the first ones named.
void TellFailures(HWND dialog, const std::u16string& what, const std::vector<std::u16string>& failures) {
  if (failures.empty()) return;
  constexpr size_t kNamed = 10;
  std::u16string text = Decimal(failures.size()) + u" file(s) could not be " + what + u":";
  for (size_t i = 0; i < failures.size() && i < kNamed; ++i) text += u"\n" + failures[i];
  if (failures.size() > kNamed) text += u"\n...";
  ShowMessageBox(dialog, u"Error", text.c_str(), nullptr, nullptr, 0x10);
}

void OperateOnSelectedFiles(HWND dialog, TMainWindowState* state, int command) {
  HWND list = state->List;
  const int count = RowCount(list);
  switch (CheckListOperation(state->Worker != nullptr, NextSelected(list, -1), count)) {
    case TListOperationCheck::WorkerRunning:
      Inform(dialog, u"Please, wait until remover finishes scanning.");
      return;
    case TListOperationCheck::NothingSelected:
      Inform(dialog, u"No file(s) selected.\nPlease, select one or more files and repeat");
      return;
    case TListOperationCheck::Go:
      break;
  }
  const char16_t* question =
      command == IDM_COPY_FILES
          ? u"Selected file(s) will be copied to chosen target directory.\nDo you want to continue ?"
      : command == IDM_RENAME_FILES
          ? u"Selected file(s) will be renamed to non-executable extension.\nDo you want to continue ?"
          : u"Selected file(s) will be deleted.\nDo you want to continue ?";
  if (ShowMessageBox(dialog, u"Purgix", question, nullptr, nullptr, 0x24) != IDYES) return;
  TCopyBatch batch;
  std::vector<std::u16string> failures;
  for (int row = NextSelected(list, -1); row >= 0 && row < count; row = NextSelected(list, row)) {
    const int32_t data = RowData(list, row);
    if (!RowTakesFileCommand(row, count, data)) continue;
    // One character more than a whole path may hold: a cut one is refused.
    const std::u16string path = RowText(list, row, 0, kRowPathChars);
    std::u16string detail;
    const TRowAct act = command == IDM_COPY_FILES ? CopyRow(state, path, &batch, &detail)
                                                  : RenameOrDeleteRow(command, path, &failures, &detail);
    const TRowActResult after = ApplyRowAct(data, RowText(list, row, 1, kRowWordChars), act, detail);
    SetRowData(list, row, after.Data);
    SetRowWord(list, row, after.Word);
    for (int i = 0; i < SUMMARY_COUNTERS; ++i)
      if (after.Steps.Steps[i]) IncrementCounter(SummaryCounterId(i), dialog, after.Steps.Steps[i]);
  }
  if (command == IDM_COPY_FILES) {
    TellFailures(dialog, u"copied to " + std::u16string(state->CopyFolder), batch.Failures);
  } else {
    TellFailures(dialog, command == IDM_RENAME_FILES ? u"renamed" : u"deleted", failures);
  }
  FitStatusColumn(list);
}

// Writes the whole text; false on any failure (the partial file is left for
// the user to see what was written).
bool WriteLogFile(const wchar_t* path, const std::string& text) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ShowError(u"Cannot create the log file");
    return false;
  }
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  const bool closed = CloseHandle(file) != 0;
  if (!ok || !closed) {
    ShowError(u"Cannot write the log file");
    return false;
  }
  return true;
}

void SaveLog(HWND dialog, TMainWindowState* state) {
  wchar_t file[260] = L"Purgix.log";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = dialog;
  ofn.lpstrFilter = L"Log Files (*.log)\0*.log\0All Files (*.*)\0*.*\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = 259;
  ofn.lpstrTitle = L"Save log file";
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_SHAREAWARE | OFN_EXPLORER |
              OFN_ENABLESIZING;
  if (!GetSaveFileNameW(&ofn)) return;

  const int count = RowCount(state->List);
  std::vector<std::u16string> texts;
  texts.reserve(static_cast<size_t>(count) * 2);
  for (int i = 0; i < count; ++i) {
    texts.push_back(RowText(state->List, i, 0, kRowPathChars));
    texts.push_back(RowText(state->List, i, 1, kRowPathChars));
  }
  std::vector<TLogRow> rows;
  for (size_t i = 0; i + 1 < texts.size(); i += 2) rows.push_back({texts[i], texts[i + 1]});
  SYSTEMTIME now{};
  GetLocalTime(&now);
  const TLogDate date{now.wDay, now.wMonth, now.wYear, now.wHour, now.wMinute};
  const char16_t* virus = state->Row && state->Row->VirusName ? state->Row->VirusName : u"";
  WriteLogFile(file, LogText(virus, date, rows));
}

}  // namespace

void SetStatusWord(HWND list, int row, int32_t status) {
  LVITEMW item{};
  item.iSubItem = 1;
  item.pszText = W(FileStatusWord(status));
  SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

int SummaryCounterId(int counter) {
  static const int kCounterIds[SUMMARY_COUNTERS] = {IDC_SCANNED, IDC_CLEAN,   IDC_INFECTED,
                                                    IDC_CLEANED, IDC_DELETED, IDC_NOT_CLEANED};
  return counter >= 0 && counter < SUMMARY_COUNTERS ? kCounterIds[counter] : 0;
}

// Reads the counter's unsigned number and writes it back stepped; a control
// whose text is no number is left alone. A step of -1 (a list command moving
// a row's count to another counter) never takes a counter below zero: the
// counter was only ever stepped up, so its number was counted from rows.
void IncrementCounter(int controlId, HWND dialog, int step) {
  if (!controlId) return;
  BOOL number = FALSE;
  const UINT value = GetDlgItemInt(dialog, controlId, &number, FALSE);
  if (!number || (step < 0 && value == 0)) return;
  SetDlgItemInt(dialog, controlId, step < 0 ? value - 1 : value + 1, FALSE);
}

void FitStatusColumn(HWND list) {
  // Every status word is read in full: the column grows to its widest word
  // (the file column gives up the room), never past half of the list.
  const int count = RowCount(list);
  int widest = 0;
  for (int i = 0; i < count; ++i) {
    const std::u16string word = RowText(list, i, 1, kRowWordChars);
    const int width = static_cast<int>(SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(W(word))));
    if (width > widest) widest = width;
  }
  RECT client{};
  GetClientRect(list, &client);
  const int half = (client.right - client.left) / 2;
  const int now = static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0));
  int want = widest + 16;  // the cell's margins
  if (want > half) want = half;
  if (want <= now) return;
  const int file = static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0));
  SendMessageW(list, LVM_SETCOLUMNWIDTH, 1, want);
  SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, file - (want - now) > 50 ? file - (want - now) : 50);
}

void SetRowWord(HWND list, int row, const std::u16string& word) {
  LVITEMW item{};
  item.iSubItem = 1;
  item.pszText = W(word.c_str());
  SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

void SetRowData(HWND list, int row, int32_t data) {
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  item.lParam = data;
  SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

void SetRowStatus(HWND list, int row, int32_t status) {
  SetRowData(list, row, status);
  SetStatusWord(list, row, status);
}

bool OnListCommand(HWND dialog, TMainWindowState* state, int command) {
  if (!state) return false;
  switch (command) {
    case IDOK:
    case IDCANCEL:
    case IDM_EXIT:
      StopOrClose(dialog, state);
      return true;
    case IDM_SAVE_LOG:
      SaveLog(dialog, state);
      return true;
    case IDM_SELECT_OK:
      SelectRowsByStatus(state, FS_OK);
      return true;
    case IDM_SELECT_INFECTED:
      SelectRowsByStatus(state, FS_INFECTED);
      return true;
    case IDM_SELECT_CANT_CLEAN:
      SelectRowsByStatus(state, FS_CANT_CLEAN);
      return true;
    case IDM_HIGHLIGHT_OK:
      HighlightStatus(state, FS_OK);
      return true;
    case IDM_HIGHLIGHT_INFECTED:
      HighlightStatus(state, FS_INFECTED);
      return true;
    case IDM_HIGHLIGHT_CANT_CLEAN:
      HighlightStatus(state, FS_CANT_CLEAN);
      return true;
    case IDM_STOP_HIGHLIGHTING:
      HighlightStatus(state, HIGHLIGHT_NONE);
      return true;
    case IDM_COPY_FILES:
      if (AskCopyTarget(dialog, state)) OperateOnSelectedFiles(dialog, state, command);
      return true;
    case IDM_RENAME_FILES:
    case IDM_DELETE_FILES:
      OperateOnSelectedFiles(dialog, state, command);
      return true;
    case IDM_AUTO_SCROLL:
      ToggleAutoScroll(dialog, state);
      return true;
    default:
      return false;
  }
}

bool OnMainNotify(HWND dialog, TMainWindowState* state, const NMHDR* header) {
  if (!state || !header || header->idFrom != IDC_LIST) return false;
  if (header->code == static_cast<UINT>(NM_RCLICK)) {
    ShowListPopupMenu(dialog);
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
    return true;
  }
  if (header->code != static_cast<UINT>(NM_CUSTOMDRAW)) return false;
  auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(const_cast<NMHDR*>(header));
  LONG_PTR answer = CDRF_DODEFAULT;
  if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) {
    answer = CDRF_NOTIFYITEMDRAW;
  } else if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT &&
             RowVerdict(static_cast<int32_t>(draw->nmcd.lItemlParam)) == state->Highlighted) {
    draw->clrTextBk = kHighlightColour;
  }
  SetWindowLongPtrW(dialog, DWLP_MSGRESULT, answer);
  return true;
}
