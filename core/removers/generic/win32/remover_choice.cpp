// The Win32 program's choice of remover row, in the order of the boot-time
// program: the short name from the program's file name, then this build's
// identification marker, then the special rows, else the first row.
#include "remover/framework/remover_table.h"
#include "win32/gui_main.h"

// This program's identification field (in place of the boot-time program's
// "NoIdentification"): the build's copies for the special rows have another
// class name stamped over "RemoverMabezat" (win32/stamp_marker.py).
extern "C" {
__attribute__((used)) volatile char RemoverIdentificationText[IDENTIFICATION_FIELD_SIZE] =
    "RemoverIdentification:RemoverMabezat\0                       ";
}
static_assert(sizeof("RemoverIdentification:RemoverMabezat\0                       ") ==
              IDENTIFICATION_FIELD_SIZE);

const TRemoverTableRow* ChooseGuiRemoverRow(const char16_t* programPath, TRemoverChoice* how) {
  char className[IDENTIFICATION_ROOM + 1];
  GetIdentificationClassName(className);
  return ChooseRemoverRow(programPath ? programPath : u"", className, how);
}
