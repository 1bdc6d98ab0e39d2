// Win32/Mabezat: the virus writes its code over the host's (a few bytes at
// the entry point and a block further down) and keeps the overwritten bytes
// behind its own 0x8000-byte block at the end of the file. Infected
// programs are single-stepped until the virus copies its data block, which
// names the host's size; the kept bytes are then read from the file, put
// back, and the file cut to the host's size. Its autorun file, DLL and
// dropper are deleted.
#include <cstring>
#include <string_view>

#include "families/families.h"
#include "families/family_installs.h"
#include "remover/framework/descriptor.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "remover/framework/text_helpers.h"
#include "runtime/file.h"

// "[AutoRun]", CR LF, "ShellExecute=zPharaoh.exe".
const char* const MabezatAutorunSignature = "5B4175746F52756E5D0D0A5368656C6C457865637574653D7A50686172616F682E657865";
const char* const MabezatDllSignature = "C3558BEC81EC34030000535657E81809000033DBC745E4C8AF0000891DD45600";
const char* const MabezatDropperSignature = "5383EC44B823104000B9000000008A1880C3--881883C00183C10181F937D100";
// The data block's text: a date, the DLL's name, a backslash.
const char* const MabezatDataSignature = "313631303139373600000074617a6562616d612e646c6c000000005c00000046";

namespace {

TMabezatDescriptor* State(TRemoverEx* remover) { return static_cast<TMabezatDescriptor*>(remover->Descriptor); }

constexpr uint64_t kKeptBytes = MABEZAT_HOST_BLOCK + MABEZAT_TAIL;

}  // namespace

bool Mabezat_IsDroppedDll(TykBasSeekableStream* file) {
  const TDropSignature form{MABEZAT_DLL_SIZE, MABEZAT_DLL_SIGNATURE_AT, MabezatDllSignature};
  return MatchDropSignature(file, &form, 1);
}

void Mabezat_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  const uint64_t size = remover->FileSize;
  switch (remover->FileKind) {
    case FK_OTHER: {
      if (std::u16string_view(GetFileNamePart(remover->Path)) != u"autorun.inf" || size != MABEZAT_AUTORUN_SIZE)
        return;
      uint8_t text[MABEZAT_AUTORUN_SIZE];
      if (StreamReadExact(descriptor->File, 0, text, sizeof text) &&
          MatchHexSignature(text, sizeof text, MabezatAutorunSignature))
        descriptor->Action = RM_ACTION_DELETE;
      return;
    }
    case FK_PE_DLL:
      if (Mabezat_IsDroppedDll(descriptor->File)) descriptor->Action = RM_ACTION_DELETE;
      return;
    case FK_PE_EXE:
      descriptor->Action = RM_ACTION_EMULATE;
      return;
    default:
      return;
  }
}

bool Mabezat_OnEntryPoint(TRemoverEx* remover) {
  if (!remover->FileHeader || !remover->Sections || remover->FileHeader->NumberOfSections == 0) return false;
  TRemoverDescriptor* d = remover->Descriptor;
  if (MatchHexSignature(remover->Code, sizeof remover->Code, MabezatDropperSignature)) {
    d->Action = RM_ACTION_DELETE;
    d->Status = FS_INFECTED;
    return false;
  }
  if (remover->Code[0] != 0xBB) return false;
  State(remover)->LowAddress = remover->EntryPoint;
  return true;
}

bool Mabezat_OnStep(TRemoverEx* remover) {
  TMabezatDescriptor* state = State(remover);
  if (!remover->Regs) return false;
  const uint32_t ip = static_cast<uint32_t>(remover->Regs[16]);
  if (state->SecondAddress == 0 && ip < state->LowAddress) {
    state->SecondAddress = state->LowAddress;
    state->LowAddress = ip;
  }
  if (remover->Code[0] != 0xF3 || remover->Code[1] != 0xA5) return true;
  uint8_t block[64];
  if (uint64_t{state->LowAddress} + sizeof block > UINT32_MAX ||
      remover->ReadGuestMemory(state->LowAddress, block, sizeof block) != sizeof block)
    return false;  // no data block to read: nothing found
  if (!MatchHexSignature(block + MABEZAT_DATA_TEXT_AT, 32, MabezatDataSignature)) return true;

  TRemoverDescriptor* d = remover->Descriptor;
  state->HostSize = LoadLe32(block + MABEZAT_HOST_SIZE_AT);
  state->BlockSize = LoadLe32(block + MABEZAT_BLOCK_SIZE_AT);
  d->Status = FS_INFECTED;
  if (state->BlockSize != MABEZAT_BLOCK_SIZE) return false;
  // The kept bytes lie behind the host and the virus's block, and the file
  // must hold all of them; a host of size 0 is no host.
  const uint64_t kept = uint64_t{state->HostSize} + MABEZAT_BLOCK_SIZE;
  if (state->HostSize == 0 || kept + kKeptBytes > remover->FileSize) return false;
  TykBasSeekableStream* file = d->File;
  state->HostBlockOffset = remover->VaToFileSpan(state->LowAddress, MABEZAT_HOST_BLOCK);
  if (state->HostBlockOffset == RM_NO_FILE_OFFSET ||
      !StreamReadExact(file, kept, state->HostBlock, MABEZAT_HOST_BLOCK))
    return false;
  if (state->SecondAddress) {
    state->TailOffset = remover->VaToFileSpan(state->SecondAddress, MABEZAT_TAIL);
    if (state->TailOffset == RM_NO_FILE_OFFSET ||
        !StreamReadExact(file, kept + MABEZAT_HOST_BLOCK, state->TailBytes, MABEZAT_TAIL))
      return false;
  }
  state->Valid = 1;
  return false;
}

TResultCode Mabezat_Clean(TRemoverEx* remover, TykBasFile* file) {
  const TMabezatDescriptor* state = State(remover);
  if (!state->Valid) return RC_NOT_IMPLEMENTED;
  TRepairPlan plan(file);
  TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  // Checked again on the file the repair works on: the host's size, then
  // every write (inside a section's raw data that stays), all before the
  // first byte is written; the size is set only once every write landed.
  if (uint64_t{state->HostSize} + MABEZAT_BLOCK_SIZE + kKeptBytes > plan.FileSize()) return RC_CANNOT_CLEAN;
  plan.Write(state->HostBlockOffset, state->HostBlock, MABEZAT_HOST_BLOCK);
  if (state->SecondAddress) plan.Write(state->TailOffset, state->TailBytes, MABEZAT_TAIL);
  plan.Truncate(state->HostSize);
  return plan.Apply();
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kMabezatForm{.Size = sizeof(TMabezatDescriptor), .Flags = RMF_SINGLE_STEP | RMF_STEP_LEAVES_PROCESSOR,
                                          .StepLimit = 0x4000, .CheckSystem = ReturnSuccess,
                                          .CheckFile = Mabezat_CheckFile, .OnEntryPoint = Mabezat_OnEntryPoint,
                                          .OnStep = Mabezat_OnStep, .Clean = Mabezat_Clean};
}  // namespace

PURGIX_FAMILY_ROW(15, Mabezat, u"Win32/Mabezat", u"zqmabez", "RemoverMabezat");
TResultCode Mabezat_Install(TRemoverEx* remover) {
  return InstallFamily<TMabezatDescriptor>(remover, kMabezatForm, LIVE_CHECK_MABEZAT);
}
