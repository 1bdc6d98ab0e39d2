// Win32/Alman: the virus adds a section to executables (or extends the last
// one), keeps the host's entry code in its body and overwrites it; on start
// it allocates memory, drops linkinfo.dll into the Windows folder and a
// driver, and copies the kept bytes back over the entry point with
// REP MOVSB before it returns to the host. The dropped DLL and driver are
// deleted by size and signature. Executables run with only the APIs of the
// drop allowed: the drop is refused, after which the virus is stepped to
// its copy, whose bytes and host address the repair takes.
#include <cstring>

#include "api/api_dispatch.h"
#include "families/family_api_lists.h"
#include "families/family_callbacks.h"
#include "families/family_installs.h"
#include "families/hook_families.h"
#include "machine/run/client.h"
#include "remover/framework/descriptor.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/file.h"

const char* const AlmanAllocSignatureA = "8945F8FCBE1110400003F3B9030000008BF8F3A4";
const char* const AlmanAllocSignatureB = "85C00F844E0100008945C0E8050200008945B0";

namespace {

TAlmanDescriptor* State(TRemoverEx* remover) { return static_cast<TAlmanDescriptor*>(remover->Descriptor); }

const TDropSignature kDrivers[] = {
    {0x4200, 1152, "558BEC518365FC00837D1000763D8B450C53568B75082BC6578B3D102C010089"},
    {0x4300, 1152, "558BEC518365FC00837D1000763D8B450C53568B75082BC6578B3D902B010089"},
};
const TDropSignature kDlls[] = {
    {0x9200, 1024, "558BEC83EC1C8D45FC5068FF010F00FF"},
    {0xB600, 1024, "FF7424086800BF0010FF74240CE85643"},
};

constexpr uint32_t kAllocType = 0x1000;
constexpr uint32_t kAllocProtection = 0x40;
constexpr uint32_t kHostEntryAt = 24;  // variant A: in the code behind the call
constexpr uint32_t kBodyStartAt = 20;  // variant B
constexpr uint32_t kInvalidHandle = 0xFFFFFFFF;
constexpr uint32_t kTopFourBits = 0xF0000000;
constexpr int32_t kSizeOfDosHeader = 64;

}  // namespace

bool Alman_IsDroppedDriver(TykBasSeekableStream* file) { return MatchDropSignature(file, kDrivers, 2); }
bool Alman_IsDroppedDll(TykBasSeekableStream* file) { return MatchDropSignature(file, kDlls, 2); }

void Alman_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  CheckDroppedOrEmulate(remover, descriptor, {kDrivers, 2, kDlls, 2});
}

TResultCode Alman_SelectTracedApis(TRemoverEx* remover) {
  static const uint32_t allowed[] = {ALMAN_API_GET_PROC_ADDRESS,  ALMAN_API_VIRTUAL_ALLOC,
                                     ALMAN_API_GET_WINDOWS_DIRECTORY_A, ALMAN_API_LSTRCAT,
                                     ALMAN_API_LSTRCAT_A,         ALMAN_API_GET_FILE_ATTRIBUTES_A,
                                     ALMAN_API_CREATE_FILE_A};
  return remover->AllowFamilyApis(allowed, sizeof allowed / sizeof allowed[0]) ? 0 : RC_OPERATION_ABORTED;
}

TResultCode Alman_InstallApiHooks(TRemoverEx* remover) {
  static const TFamilyApiHook hooks[] = {{ALMAN_API_VIRTUAL_ALLOC, Alman_HookVirtualAlloc},
                                         {ALMAN_API_CREATE_FILE_A, Alman_HookCreateFileA}};
  TApiHandlerEntry replaced[2] = {};
  TAlmanDescriptor* state = State(remover);
  if (!remover->AddFamilyApiOverrides(hooks, 2, replaced)) return RC_OPERATION_ABORTED;
  state->SavedVirtualAlloc = replaced[0];
  state->SavedCreateFileA = replaced[1];
  return 0;
}

bool Alman_IsDropPath(const char* path) {
  static const char* const forms[] = {"C:\\Windows\\linkinfo.dll", "C:\\Windows\\\\linkinfo.dll"};
  for (const char* form : forms) {
    size_t i = 0;
    while (form[i] && path[i]) {
      char a = path[i], b = form[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) break;
      ++i;
    }
    if (!form[i] && !path[i]) return true;
  }
  return false;
}

TCpuStatus Alman_HookVirtualAlloc(TCpuContext* cpu, uint64_t* arguments) {
  TRemoverEx* remover = FamilyRemoverOf(cpu);
  if (!remover) return EMU_STEP_STOP;
  TAlmanDescriptor* state = State(remover);
  if (static_cast<uint32_t>(arguments[0]) != 0 || static_cast<uint32_t>(arguments[2]) != kAllocType ||
      static_cast<uint32_t>(arguments[3]) != kAllocProtection)
    return EMU_STEP_STOP;
  // The caller's code behind the call names the variant.
  uint8_t word[4];
  const uint32_t esp = static_cast<uint32_t>(cpu->Gpr[CPU_RSP]);
  if (remover->ReadGuestMemory(esp + 4, word, 4) != 4) return EMU_STEP_STOP;
  uint8_t code[32];
  if (remover->ReadGuestMemory(LoadLe32(word), code, sizeof code) != sizeof code) return EMU_STEP_STOP;
  if (MatchHexSignature(code, sizeof code, AlmanAllocSignatureA)) {
    state->Variant = ALMAN_VARIANT_A;
    state->HostEntry = remover->ImageBase + LoadLe32(code + kHostEntryAt);
  } else if (MatchHexSignature(code, sizeof code, AlmanAllocSignatureB)) {
    state->Variant = ALMAN_VARIANT_B;
    state->BodyStart = remover->ImageBase + LoadLe32(code + kBodyStartAt);
  } else {
    return EMU_STEP_STOP;
  }
  return EmuInvokeApiHandler(&state->SavedVirtualAlloc, cpu, arguments);
}

TCpuStatus Alman_HookCreateFileA(TCpuContext* cpu, uint64_t* arguments) {
  TRemoverEx* remover = FamilyRemoverOf(cpu);
  if (!remover) return EMU_STEP_STOP;
  char path[ALMAN_PATH_CHARS + 1] = {};
  // Up to 260 bytes of the path: a shorter read near the end of guest
  // memory still holds a path that ends before it.
  uint32_t got = remover->ReadGuestMemory(static_cast<uint32_t>(arguments[0]), path, ALMAN_PATH_CHARS);
  if (got == 0) {
    for (uint32_t i = 0; i < ALMAN_PATH_CHARS; ++i) {
      if (remover->ReadGuestMemory(static_cast<uint32_t>(arguments[0]) + i, path + i, 1) != 1) break;
      if (path[i] == 0) break;
    }
  }
  if (Alman_IsDropPath(path)) {
    remover->Descriptor->OnHalt = Alman_OnHalt;
    cpu->Gpr[CPU_RAX] = kInvalidHandle;
  }
  return EMU_STEP_STOP;
}

bool Alman_OnHalt(TRemoverEx* remover) {
  remover->Descriptor->Flags |= RMF_SINGLE_STEP;
  remover->Descriptor->OnHalt = nullptr;
  return true;
}

bool Alman_OnEntryPoint(TRemoverEx* remover) {
  const uint32_t count = remover->FileHeader && remover->Sections ? remover->FileHeader->NumberOfSections : 0;
  if (count == 0) return false;
  const int32_t entry = remover->SectionIndexOfVa(remover->EntryPoint);
  if (entry < 0 || !(remover->Sections[entry].Characteristics & 0x80000000u)) return false;
  State(remover)->LastSectionStart = remover->ImageBase + remover->Sections[count - 1].VirtualAddress;
  return true;
}

bool Alman_OnStep(TRemoverEx* remover) {
  if (!remover->Regs) return false;
  if (remover->Code[0] != 0xF3 || remover->Code[1] != 0xA4) return true;
  const uint32_t destination = static_cast<uint32_t>(remover->Regs[7]);
  if (destination != remover->EntryPoint) return true;
  TAlmanDescriptor* state = State(remover);
  const uint32_t count = static_cast<uint32_t>(remover->Regs[1]);
  state->RestoreLength = count;
  state->RestoreAddress = destination;
  state->RestoreOffset = remover->VaToFileOffset(destination);
  // The buffer holds 2,048 bytes: a longer copy (or none) is not captured,
  // and the file is not taken as infected by it.
  if (count == 0 || count > ALMAN_HOST_BYTES) return false;
  if (remover->ReadGuestMemory(static_cast<uint32_t>(remover->Regs[6]), state->HostBytes, count) != count)
    return false;
  uint8_t word[4];
  if (remover->ReadGuestMemory(static_cast<uint32_t>(remover->Regs[4]), word, 4) != 4) return false;
  state->HostEntry = LoadLe32(word);
  state->Status = FS_INFECTED;
  return false;
}

TResultCode Alman_Clean(TRemoverEx* remover, TykBasFile* file) {
  const TAlmanDescriptor* state = State(remover);
  if (state->RestoreLength == 0 || state->RestoreLength > ALMAN_HOST_BYTES ||
      state->RestoreOffset == RM_NO_FILE_OFFSET)
    return RC_CANNOT_CLEAN;
  TRepairPlan plan(file);
  const TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  const uint32_t count = plan.Headers().SectionCount();
  if (count == 0) return RC_CANNOT_CLEAN;
  if (plan.Dos->e_lfanew > kSizeOfDosHeader) {
    plan.Dos->e_ip = 0;
    plan.Dos->e_cs = 0;
    plan.HeadersChanged();
  }
  plan.Write(state->RestoreOffset, state->HostBytes, state->RestoreLength);
  // The host's entry comes from the guest's stack: it must lie inside the
  // image (the plan checks it against the sections the file ends with).
  const uint64_t base = plan.Optional->ImageBase;
  if (state->HostEntry < base || state->HostEntry - base >= plan.Optional->SizeOfImage) return RC_CANNOT_CLEAN;
  const uint32_t hostEntry = static_cast<uint32_t>(state->HostEntry - base);
  if (state->Variant == ALMAN_VARIANT_A) {
    plan.RemoveLastSection(hostEntry);
  } else if (state->Variant == ALMAN_VARIANT_B) {
    const TImageSectionHeader& last = plan.Sections[count - 1];
    // The body's start comes from the guest's code: it must lie inside the
    // last section's raw data.
    const uint64_t lastStart = base + last.VirtualAddress;
    if (state->BodyStart < lastStart || state->BodyStart - lastStart > last.SizeOfRawData) return RC_CANNOT_CLEAN;
    const uint32_t raw = static_cast<uint32_t>(state->BodyStart - lastStart);
    const uint32_t virtualSize = (last.VirtualSize & kTopFourBits) ? raw : last.VirtualSize;
    if (raw == 0 && virtualSize == 0) return RC_OPERATION_ABORTED;
    plan.SetEntryPoint(hostEntry);
    plan.ResizeLastSection(virtualSize, raw);
  } else {
    return RC_CANNOT_CLEAN;
  }
  return plan.Apply(RM_RESCAN_FILE);
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kAlmanForm{.Size = sizeof(TAlmanDescriptor), .StepLimit = 0x600000,
                                        .CheckSystem = ReturnSuccess, .SelectTracedApis = Alman_SelectTracedApis,
                                        .InstallApiHooks = Alman_InstallApiHooks, .CheckFile = Alman_CheckFile,
                                        .OnEntryPoint = Alman_OnEntryPoint, .OnStep = Alman_OnStep,
                                        .Clean = Alman_Clean};
}  // namespace

PURGIX_FAMILY_ROW(12, Alman, u"Win32/Alman", u"zqalman", "RemoverAlman");
TResultCode Alman_Install(TRemoverEx* remover) { 
  return InstallFamily<TAlmanDescriptor>(remover, kAlmanForm, LIVE_CHECK_ALMAN, AlmanApis, ALMAN_API_COUNT);
}
