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
// Only the item data (list_rules.h: the verdict and what was done since).
void SetRowData(HWND list, int row, int32_t data);
// Only the status word.
void SetStatusWord(HWND list, int row, int32_t status);
// Column 1 with a text of its own (the verdict and what the list's
// commands did to the file).
void SetRowWord(HWND list, int row, const std::u16string& word);
// The control id of a summary counter (its place in the COUNT_* order), 0
// for none.
int SummaryCounterId(int counter);
// Steps the summary counter `controlId` by one: +1, or -1 where a list
// command moves a row's count to another counter. A control whose text is
// no number, or that would go below 0, is left alone.
void IncrementCounter(int controlId, HWND dialog, int step = 1);
// Widens the status column to the widest status word of the list (up to
// half of the list), taking the room from the file column.
void FitStatusColumn(HWND list);
