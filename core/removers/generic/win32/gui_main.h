// The Win32 program's entry and the record its main dialog is opened with.
#pragma once

struct TRemoverTableRow;

struct TMainDialogParams {
  const TRemoverTableRow* Row;
  char** Argv;
  int Argc;
};

// The application main: the main dialog's result (-1 when it could not open).
int GuiMain();
// The remover row this copy serves, chosen from the program's path
// (argument 0) and this build's identification marker.
const TRemoverTableRow* ChooseGuiRemoverRow(const char* programPath);
