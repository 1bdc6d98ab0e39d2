// Backdoor.Generic3.SVX: a backdoor DLL loaded through AppInit_DLLs, known
// by its entry code. The DLL is deleted and its name taken out of the value.
#include <cstdlib>
#include <string>

#include "families/families.h"
#include "families/family_installs.h"
#include "families/family_paths.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/front_end.h"
#include "remover/framework/remover.h"
#include "remover/framework/run_outcome.h"
#include "remover/framework/text_helpers.h"
#include "runtime/registry_values.h"

const char* const BDG3SVXEntrySignature = "5589E5FF2541B78E2BE80731010084C00F854EFAFFFFE959FEFFFF83F8020F85";

namespace {

TBDG3SVXDescriptor* State(TRemoverEx* remover) { return static_cast<TBDG3SVXDescriptor*>(remover->Descriptor); }

bool IsSeparator(char16_t c) { return c == u' ' || c == u','; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

// Whether an AppInit_DLLs entry names the DLL: the same full path, or, for
// an entry without a folder, the same name in the system folder (where the
// loader looks for it).
bool EntryNames(std::u16string_view entry, const std::u16string& dll) {
  if (entry.find(u'\\') != std::u16string_view::npos) return SameWindowsPath(std::u16string(entry), dll);
  const std::u16string name = GetFileNamePart(dll.c_str());
  if (!EqualNoCase(entry, name)) return false;
  const std::u16string folder = CanonicalWindowsPath(dll.substr(0, dll.size() - name.size()));
  const std::u16string system = WindowsFolderDosPath() + u"\\system32\\";
  return EqualNoCase(folder, system);
}

}  // namespace

std::u16string BDG3SVX_WithoutDll(const char16_t* value, const char16_t* dllPath, bool* removed) {
  *removed = false;
  const std::u16string text = value ? value : u"";
  const std::u16string dll = dllPath ? dllPath : u"";
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t separatorStart = i;
    while (i < text.size() && IsSeparator(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsSeparator(text[i])) ++i;
    if (start == i) {
      // Separators at the end: kept when something stays before them.
      if (!out.empty()) out += text.substr(separatorStart);
      break;
    }
    const std::u16string_view entry(text.data() + start, i - start);
    if (EntryNames(entry, dll)) {
      *removed = true;
      continue;
    }
    if (!out.empty()) out += text.substr(separatorStart, start - separatorStart);
    out += entry;
  }
  return out;
}

void BDG3SVX_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  if (remover->FileKind == FK_PE_DLL) descriptor->Action = RM_ACTION_EMULATE;
}

bool BDG3SVX_OnEntryPoint(TRemoverEx* remover) {
  if (MatchHexSignature(remover->Code, sizeof remover->Code, BDG3SVXEntrySignature))
    remover->Descriptor->Status = FS_INFECTED;
  return false;
}

TResultCode BDG3SVX_Clean(TRemoverEx* remover, TykBasFile*) {
  TBDG3SVXDescriptor* state = State(remover);
  if (!state->RegistryCleared) {
    // Only the backdoor's own entry goes: other programs' DLLs in the value
    // keep loading. A failed write does not keep the DLL from being deleted
    // (the value then names a file that is not there, which loads nothing),
    // but it is said, and the run fails.
    char16_t* value = ReadRegistryString(REGISTRY_HIVE_MACHINE, BDG3SVX_WINDOWS_KEY, u"AppInit_DLLs", false);
    if (value) {
      bool removed = false;
      const std::u16string kept = BDG3SVX_WithoutDll(value, remover->Path, &removed);
      if (removed &&
          !NT_SUCCESS(WriteRegistryString(REGISTRY_HIVE_MACHINE, BDG3SVX_WINDOWS_KEY, u"AppInit_DLLs", kept.c_str()))) {
        ShowMessage(u"The registry could not be changed: AppInit_DLLs still names %s.", remover->Path);
        NoteRunError();
      }
      std::free(value);
    }
    state->RegistryCleared = 1;
  }
  return RM_DELETE_FILE;
}

const char* BDG3SVX_GetBootScript() { return "[ScanFiles]\nVirusName=%VirusName%\n<windir>\n"; }

// The installed form.
namespace {
constexpr TRemoverDescriptor kBDG3SVXForm{.Size = sizeof(TBDG3SVXDescriptor), .Flags = RMF_DEFAULT_TARGET_WINDIR,
                                          .StepLimit = 1, .CheckSystem = ReturnSuccess,
                                          .CheckFile = BDG3SVX_CheckFile, .OnEntryPoint = BDG3SVX_OnEntryPoint,
                                          .Clean = BDG3SVX_Clean, .GetBootScript = BDG3SVX_GetBootScript};
}  // namespace

PURGIX_FAMILY_ROW(7, BDG3SVX, u"Backdoor.Generic3.SVX", u"zqbg3svx", "RemoverBDG3SVX");
TResultCode BDG3SVX_Install(TRemoverEx* remover) {
  return InstallFamily<TBDG3SVXDescriptor>(remover, kBDG3SVXForm, LIVE_CHECK_BDG3SVX);
}
