// What the families that hook the virus's API calls share: the check of
// the files they drop (the size-and-signature match serves Prepender too).
#include "families/hook_families.h"

#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "runtime/stream.h"

// Settles what is done with a file by its kind: drivers and DLLs are matched against tables of
// known forms and marked for deletion, executables are marked to be run. A form matches only when
// the file's whole size and the bytes at the form's offset both fit; the size is tested first, so
// a file of another length is not read.
bool MatchDropSignature(TykBasSeekableStream* file, const TDropSignature* forms, uint32_t count) {
  int64_t size = 0;
  if (!file || file->GetSize(&size) < 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (static_cast<uint64_t>(size) != forms[i].Size) continue;
    uint8_t bytes[32];
    if (StreamReadExact(file, forms[i].Offset, bytes, sizeof bytes) &&
        MatchHexSignature(bytes, sizeof bytes, forms[i].Signature))
      return true;
  }
  return false;
}

void CheckDroppedOrEmulate(TRemoverEx* remover, TRemoverDescriptor* descriptor, const TDropForms& forms) {
  switch (remover->FileKind) {
    case FK_PE_DRIVER:
      if (MatchDropSignature(descriptor->File, forms.Drivers, forms.DriverCount)) descriptor->Action = RM_ACTION_DELETE;
      return;
    case FK_PE_DLL:
      if (MatchDropSignature(descriptor->File, forms.Dlls, forms.DllCount)) descriptor->Action = RM_ACTION_DELETE;
      return;
    case FK_PE_EXE:
      descriptor->Action = RM_ACTION_EMULATE;
      return;
    // A file of another kind, like a driver or DLL that matches no form, keeps the Action already
    // in its descriptor.
    default:
      return;
  }
}
