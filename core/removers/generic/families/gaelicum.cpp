// Win32/Gaelicum: the virus appends its body to the last section and moves
// the entry point there; its first instruction loads the host's entry (a
// relative address) into ECX. The program is run to its entry point, where
// that value is read; the repair puts the entry point back, clears the
// virus's DOS-header mark and cuts the section where the body begins.
#include "families/families.h"
#include "families/family_installs.h"
#include "remover/framework/descriptor.h"
#include "platform/le_bytes.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/file.h"

const char* const GaelicumEntrySignature = "5260B9--------E8000000005F4F6631FF66813F4D5A75F501F989E5894D20FC";

namespace {

TGaelicumDescriptor* State(TRemoverEx* remover) { return static_cast<TGaelicumDescriptor*>(remover->Descriptor); }

// The MOV ECX's operand: the host's entry as a relative address.
constexpr uint32_t kHostEntryAt = 3;

}  // namespace

bool Gaelicum_OnEntryPoint(TRemoverEx* remover) {
  if (!remover->FileHeader || !remover->Sections || remover->FileHeader->NumberOfSections == 0) return false;
  if (!MatchHexSignature(remover->Code, sizeof remover->Code, GaelicumEntrySignature)) return false;
  TGaelicumDescriptor* state = State(remover);
  // A sum past 4 GB names no address of this image: the repair refuses it.
  state->HostEntry = remover->ImageBase + LoadLe32(remover->Code + kHostEntryAt);
  state->VirusEntry = remover->EntryPoint;
  state->VirusEntryOffset = remover->VaToFileOffset(remover->EntryPoint);
  remover->Descriptor->Status = FS_INFECTED;
  return false;
}

TResultCode Gaelicum_Clean(TRemoverEx* remover, TykBasFile* file) {
  const TGaelicumDescriptor* state = State(remover);
  TRepairPlan plan(file);
  TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  const uint32_t count = plan.Headers().SectionCount();
  if (count == 0) return RC_CANNOT_CLEAN;
  const TImageSectionHeader& last = plan.Sections[count - 1];
  const uint64_t base = plan.Optional->ImageBase;
  // The body must begin inside the last section (a cut at a negative or
  // too large size would take the host with it), and the host's entry
  // must lie inside the image.
  const uint64_t start = base + last.VirtualAddress;
  const uint64_t extent = last.VirtualSize > last.SizeOfRawData ? last.VirtualSize : last.SizeOfRawData;
  if (state->VirusEntry < start || state->VirusEntry - start >= extent) return RC_CANNOT_CLEAN;
  if (state->HostEntry < base || state->HostEntry - base >= plan.Optional->SizeOfImage) return RC_CANNOT_CLEAN;
  const uint32_t size = static_cast<uint32_t>(state->VirusEntry - start);

  plan.Dos->e_res2[(GAELICUM_MARK_OFFSET - 40) / 2] = 0;
  plan.HeadersChanged();
  plan.SetEntryPoint(static_cast<uint32_t>(state->HostEntry - base));
  plan.ResizeLastSection(size, size);
  return plan.Apply();
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kGaelicumForm{.Size = sizeof(TGaelicumDescriptor), .CheckSystem = ReturnSuccess,
                                           .CheckFile = CheckFileEmulateExe, .OnEntryPoint = Gaelicum_OnEntryPoint,
                                           .Clean = Gaelicum_Clean};
}  // namespace

PURGIX_FAMILY_ROW(16, Gaelicum, u"Win32/Gaelicum", u"zqgael", "RemoverGaelicum");
TResultCode Gaelicum_Install(TRemoverEx* remover) {
  return InstallFamily<TGaelicumDescriptor>(remover, kGaelicumForm, LIVE_CHECK_GAELICUM);
}
