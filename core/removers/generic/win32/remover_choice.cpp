// The Win32 program's choice of remover row, in the order of the boot-time
// program: the short name from the program's file name, then this build's
// identification marker, then the special rows, else the first row.
#include <string>

#include "remover/remover_table.h"
#include "win32/gui_main.h"

namespace {
// The class name of this build's marker "RemoverIdentification:RemoverMabezat".
constexpr char kIdentificationClass[] = "RemoverMabezat";
}  // namespace

const TRemoverTableRow* ChooseGuiRemoverRow(const char* programPath) {
  // 8-bit ANSI path widened byte for byte; only '\' separates folders here.
  std::u16string path;
  for (const char* p = programPath; *p; ++p) path += static_cast<unsigned char>(*p);
  return ChooseRemoverRow(path.c_str(), kIdentificationClass);
}
