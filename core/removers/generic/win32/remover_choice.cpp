// The Win32 program's choice of remover row, in the order of the boot-time
// program: the short name from the program's file name, then this build's
// identification marker, then the special rows, else the first row.
#include "remover/remover_table.h"
#include "win32/gui_main.h"

namespace {
// The class name of this build's marker "RemoverIdentification:RemoverMabezat".
constexpr char kIdentificationClass[] = "RemoverMabezat";
}  // namespace

const TRemoverTableRow* ChooseGuiRemoverRow(const char16_t* programPath, TRemoverChoice* how) {
  return ChooseRemoverRow(programPath ? programPath : u"", kIdentificationClass, how);
}
