// The Win32 program's entry and the record its main dialog is opened with.
#pragma once

#include "remover/framework/remover_table.h"

class TPlatformRunLock;

struct TMainDialogParams {
  const TRemoverTableRow* Row;
  char16_t** Argv;  // argument 0 is the program's full path
  int Argc;
  // Held while the run works, released by the dialog once the work is done
  // (the finished window only shows results: another run may start).
  TPlatformRunLock* RunLock = nullptr;
};

// The application main: 3 when the run may not go on (administrator
// question declined, resident shield not paused), else the main dialog's
// result (1 after a normal run, -1 when it could not open).
int GuiMain();
// The remover row this copy serves, chosen from the program's path and this
// build's identification marker; with `how`, what chose it.
const TRemoverTableRow* ChooseGuiRemoverRow(const char16_t* programPath, TRemoverChoice* how = nullptr);
