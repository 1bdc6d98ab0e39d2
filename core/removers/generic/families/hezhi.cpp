// Win32/Hezhi: the virus appends itself to a large writable last section,
// sets up an exception frame through FS:[0], asks for its resident copy
// with an event named "DELPHI" and, before it returns to the host, writes
// the host's saved first 512 bytes back into its own process with
// WriteProcessMemory. FS is cleared at the entry point so the frame set-up
// faults; once it is recognised FS comes back and later faults go to the
// virus's own handler. The event is answered as existing, and the write is
// captured (never carried out) for the repair.
#include <cstring>

#include "api/api_dispatch.h"
#include "families/families.h"
#include "families/family_api_lists.h"
#include "families/family_callbacks.h"
#include "families/family_installs.h"
#include "machine/run/client.h"
#include "remover/framework/descriptor.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/file.h"

const char* const HezhiFaultSignature = "6467FF360000646789260000B8FFFFFFFFFFE0FFE06467A10000";

namespace {

THezhiDescriptor* State(TRemoverEx* remover) { return static_cast<THezhiDescriptor*>(remover->Descriptor); }

constexpr char kEventName[] = "DELPHI";
constexpr uint32_t kEventHandle = 8;
constexpr uint32_t kCurrentProcess = 0xFFFFFFFF;
constexpr uint32_t kVirusPageMask = ~uint32_t{127};

}  // namespace

TResultCode Hezhi_InstallApiHooks(TRemoverEx* remover) {
  static const TFamilyApiHook hooks[] = {{HEZHI_API_OPEN_EVENT_A, Hezhi_HookOpenEventA},
                                         {HEZHI_API_WRITE_PROCESS_MEMORY, Hezhi_HookWriteProcessMemory}};
  // Replaced for good: the handlers they replace are not called.
  TApiHandlerEntry replaced[HEZHI_API_COUNT] = {};
  return remover->AddFamilyApiOverrides(hooks, HEZHI_API_COUNT, replaced) ? 0 : RC_OPERATION_ABORTED;
}

bool Hezhi_OnEntryPoint(TRemoverEx* remover) {
  if (!remover->FileHeader || !remover->Sections || remover->FileHeader->NumberOfSections == 0) return false;
  const TImageSectionHeader& last = remover->Sections[remover->FileHeader->NumberOfSections - 1];
  if (last.VirtualSize <= HEZHI_MIN_LAST_SECTION || last.SizeOfRawData <= HEZHI_MIN_LAST_SECTION ||
      (last.Characteristics & HEZHI_LAST_SECTION_FLAGS) != HEZHI_LAST_SECTION_FLAGS)
    return false;
  THezhiDescriptor* state = State(remover);
  state->SavedFs = remover->Cpu->Seg[CPU_SEG_FS];
  remover->Cpu->Seg[CPU_SEG_FS] = TCpuSegment{};
  return true;
}

uint8_t Hezhi_OnFault(TRemoverEx* remover) {
  if (!MatchHexSignature(remover->Code, sizeof remover->Code, HezhiFaultSignature)) return EMU_REPLY_END_PROCESS;
  THezhiDescriptor* state = State(remover);
  TRemoverDescriptor* d = remover->Descriptor;
  remover->Cpu->Seg[CPU_SEG_FS] = state->SavedFs;
  state->VirusPage = static_cast<uint32_t>(remover->Cpu->Rip) & kVirusPageMask;
  d->OnFault = Hezhi_PassFault;
  state->EventHookArmed = 1;
  d->StepLimit = HEZHI_RUN_STEP_LIMIT;
  // Infected, and "Can't clean" until the host's bytes are captured.
  d->Status = FS_CANT_CLEAN;
  return EMU_REPLY_HANDLED;
}

uint8_t Hezhi_PassFault(TRemoverEx*) { return EMU_REPLY_DELIVER; }

TCpuStatus Hezhi_HookOpenEventA(TCpuContext* cpu, uint64_t* arguments) {
  TRemoverEx* remover = FamilyRemoverOf(cpu);
  if (!remover) return EMU_STEP_STOP;
  THezhiDescriptor* state = State(remover);
  if (!state->EventHookArmed) return EMU_STEP_STOP;
  state->EventHookArmed = 0;
  char name[16];
  if (remover->ReadGuestMemory(static_cast<uint32_t>(arguments[2]), name, sizeof name) != sizeof name ||
      std::memcmp(name, kEventName, sizeof kEventName) != 0)
    return EMU_STEP_STOP;
  state->WriteHookArmed = 1;
  remover->Descriptor->StepLimit = HEZHI_RUN_STEP_LIMIT;
  cpu->Gpr[CPU_RAX] = kEventHandle;
  return CPU_DONE;
}

TCpuStatus Hezhi_HookWriteProcessMemory(TCpuContext* cpu, uint64_t* arguments) {
  TRemoverEx* remover = FamilyRemoverOf(cpu);
  if (!remover) return EMU_STEP_STOP;
  THezhiDescriptor* state = State(remover);
  if (!state->WriteHookArmed || static_cast<uint32_t>(arguments[0]) != kCurrentProcess) return EMU_STEP_STOP;
  const uint32_t target = static_cast<uint32_t>(arguments[1]);
  const uint32_t size = static_cast<uint32_t>(arguments[3]);
  state->WriteAddress = target;
  state->NewEntry = target != remover->EntryPoint ? target : 0;
  state->WriteLength = size;
  state->WriteOffset = remover->VaToFileSpan(target, size < HEZHI_HOST_BYTES ? size : HEZHI_HOST_BYTES);
  if (size == HEZHI_HOST_BYTES && static_cast<uint32_t>(arguments[4]) == 0 &&
      remover->ReadGuestMemory(static_cast<uint32_t>(arguments[2]), state->HostBytes, HEZHI_HOST_BYTES) ==
          HEZHI_HOST_BYTES)
    remover->Descriptor->Status = FS_INFECTED;
  return EMU_STEP_STOP;
}

TResultCode Hezhi_Clean(TRemoverEx* remover, TykBasFile* file) {
  const THezhiDescriptor* state = State(remover);
  // Only the 512 bytes captured can be written back, and only where they
  // lie in one section's raw data.
  if (state->WriteLength != HEZHI_HOST_BYTES || state->WriteOffset == RM_NO_FILE_OFFSET) return RC_CANNOT_CLEAN;
  TRepairPlan plan(file);
  TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  const uint32_t count = plan.Headers().SectionCount();
  if (count == 0) return RC_CANNOT_CLEAN;
  const uint64_t base = plan.Optional->ImageBase;
  if (state->NewEntry) {
    if (state->NewEntry < base || state->NewEntry - base >= plan.Optional->SizeOfImage) return RC_CANNOT_CLEAN;
    plan.SetEntryPoint(static_cast<uint32_t>(state->NewEntry - base));
  }
  plan.Write(state->WriteOffset, state->HostBytes, HEZHI_HOST_BYTES);
  // The virus's page must lie inside the last section: a cut anywhere else
  // would take the host with it.
  const TImageSectionHeader& last = plan.Sections[count - 1];
  const uint64_t start = base + last.VirtualAddress;
  if (state->VirusPage < start || state->VirusPage - start >= last.VirtualSize) return RC_CANNOT_CLEAN;
  const uint32_t size = static_cast<uint32_t>(state->VirusPage - start);
  plan.ResizeLastSection(size, size);
  return plan.Apply();
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kHezhiForm{.Size = sizeof(THezhiDescriptor), .Flags = RMF_NO_API_FILTER,
                                        .StepLimit = 0x30000, .CheckSystem = ReturnSuccess,
                                        .InstallApiHooks = Hezhi_InstallApiHooks, .CheckFile = CheckFileEmulateExe,
                                        .OnEntryPoint = Hezhi_OnEntryPoint, .OnFault = Hezhi_OnFault,
                                        .Clean = Hezhi_Clean};
}  // namespace

PURGIX_FAMILY_ROW(11, Hezhi, u"Win32/Hezhi", u"zqhezhi", "RemoverHezhi");
TResultCode Hezhi_Install(TRemoverEx* remover) { 
  return InstallFamily<THezhiDescriptor>(remover, kHezhiForm, LIVE_CHECK_HEZHI, HezhiApis, HEZHI_API_COUNT);
}
