// The main dialog's menu commands on the result list and the list's own
// notifications (its context menu and the highlight), on the GUI thread.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <string>

struct TMainWindowState;

// A list command of the menu (or its popup); false for any other command.
bool OnListCommand(HWND dialog, TMainWindowState* state, int command);
// Right click on the result list and its custom draw; false for anything
// else. The answer is left in the dialog's DWLP_MSGRESULT.
bool OnMainNotify(HWND dialog, TMainWindowState* state, const NMHDR* header);

// A row's item data and status word.
void SetRowStatus(HWND list, int row, int32_t status);
// Only the status word.
void SetStatusWord(HWND list, int row, int32_t status);
// Column 1 with a text of its own (a copy's outcome).
void SetRowWord(HWND list, int row, const std::u16string& word);
// Steps one summary counter (its place in the COUNT_* order) by +1 or -1;
// a counter whose text is no number, or that would go below 0, is left.
void StepSummaryCounter(HWND dialog, int counter, int delta);
