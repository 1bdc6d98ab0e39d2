// I-Worm/Luder: the worm patches programs with a 155-byte stub in the slack
// behind the first section's data (the entry point moved there, the low
// word of the file-header time stamp marked), which is undone without
// emulation; its own copies, also inside RAR archives, are run to their
// entry point, known by the code there, and deleted.
#include "families/families.h"
#include "families/family_installs.h"
#include "remover/framework/descriptor.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/file.h"

// The worm's code behind its start-up code, for its six packed forms (first
// byte B8) and its unpacked form (a compiler's start-up code: first byte
// 55, the call to GetVersion 38 bytes on).
const char* const LuderMovSignatures[LUDER_MOV_FORMS] = {
    "044180BE45DE058A1E46EB9906D60BD080FB2D7506834D145116CDC2052BFC55",
    "E5B2107B90F818FB99109140673DA3929E1995F47ECBB7F5EF94CF73581A9CA4",
    "DD608A0441007D8BBC058A1E46EBD0330DAC1780FB2D7506834D14A32C9A8505",
    "2DF20E34B05E00058A1E46EBD080FB2D7506834D14B26816CE052BAFD2BD8E82",
    "AA93661D860053ABAC0846F8610F8CB04907907A0F8FA659D69E089F77971232",
    "8DEB30D46E005345309A34F8610F8C3A805C657A0F8FA6F644804D9F77973909",
};
const char* const LuderStartupSignature = "FF15----400033D28AD48915----41008BC881E1FF000000890D----4100C1E1";

namespace {

TLuderDescriptor* State(TRemoverEx* remover) { return static_cast<TLuderDescriptor*>(remover->Descriptor); }

// The stub begins PUSHAD; MOV EAX, FS:[0] (with a 16-bit address).
constexpr uint8_t kStubStart[4] = {0x60, 0x64, 0x67, 0xA1};

}  // namespace

void Luder_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  TLuderDescriptor* state = State(remover);
  state->WormCopy = 0;
  if (remover->FileKind != FK_PE_EXE) return;
  descriptor->Action = RM_ACTION_EMULATE;
  if (!remover->FileHeader || !remover->OptionalHeader || !remover->Sections ||
      remover->FileHeader->NumberOfSections == 0)
    return;
  if ((remover->FileHeader->TimeDateStamp & 0xFFFF) != LUDER_TIME_MARK) return;
  const TImageSectionHeader& first = remover->Sections[0];
  const uint64_t offset = uint64_t{first.PointerToRawData} + first.VirtualSize;
  uint8_t stub[LUDER_STUB_READ];
  if (!StreamReadExact(descriptor->File, offset, stub, sizeof stub)) return;
  if (stub[0] != kStubStart[0] || stub[1] != kStubStart[1] || stub[2] != kStubStart[2] ||
      stub[3] != kStubStart[3] || stub[LUDER_STUB_RET_AT] != 0xC3)
    return;
  state->StubOffset = offset;
  // The host's entry as the stub jumps to it; one outside the image is
  // refused by the repair.
  state->HostEntry = LoadLe32(stub + LUDER_STUB_HOST_AT) - static_cast<uint32_t>(remover->OptionalHeader->ImageBase);
  state->EntryAddress = first.VirtualAddress + first.VirtualSize;
  descriptor->Action = RM_ACTION_CLEAN;
}

bool Luder_FilterArchiveMember(TRemoverEx*, const char16_t*, uint64_t size) {
  return size == LUDER_ARCHIVE_MEMBER_SIZE;
}

bool Luder_OnEntryPoint(TRemoverEx* remover) {
  TRemoverDescriptor* d = remover->Descriptor;
  TLuderDescriptor* state = State(remover);
  // The status is left as the scan driver has it (OK, or "Cleaned" when a
  // repaired file is scanned again): only a worm copy changes it.
  state->EntryAddress = remover->EntryPoint;
  const uint8_t first = remover->Code[0];
  if (first != 0xB8 && first != 0x55) return false;
  uint8_t code[32];
  if (remover->ReadGuestMemory(remover->EntryPoint + LUDER_CODE_AT, code, sizeof code) != sizeof code) return false;
  bool match = false;
  if (first == 0xB8) {
    for (const char* signature : LuderMovSignatures) match = match || MatchHexSignature(code, sizeof code, signature);
  } else {
    match = MatchHexSignature(code, sizeof code, LuderStartupSignature);
  }
  if (match) {
    d->Status = FS_INFECTED;
    state->WormCopy = 1;
  }
  return false;
}

TResultCode Luder_Clean(TRemoverEx* remover, TykBasFile* file) {
  const TLuderDescriptor* state = State(remover);
  if (state->WormCopy) return RM_DELETE_FILE;
  // A stub that jumps into itself (a file patched twice keeps only the
  // second stub, which names the first): no host entry is left to restore.
  if (state->HostEntry - state->EntryAddress < LUDER_STUB_SIZE) return RC_CANNOT_CLEAN;
  TRepairPlan plan(file);
  TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  plan.File->TimeDateStamp = 0;
  plan.HeadersChanged();
  plan.SetEntryPoint(state->HostEntry);
  // The stub must lie in the first section's raw data, where it was read.
  plan.Zero(state->StubOffset, LUDER_STUB_SIZE);
  // Every write must land: one that fails is a failed repair.
  return plan.Apply();
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kLuderForm{.Size = sizeof(TLuderDescriptor),
                                        .Flags = RMF_NO_API_FILTER | RMF_SCAN_ARCHIVES,
                                        .StepLimit = 2, .CheckSystem = ReturnSuccess, .CheckFile = Luder_CheckFile,
                                        .FilterArchiveMember = Luder_FilterArchiveMember,
                                        .OnEntryPoint = Luder_OnEntryPoint, .Clean = Luder_Clean};
}  // namespace

PURGIX_FAMILY_ROW(8, Luder, u"I-Worm/Luder", u"zqluder", "RemoverLuder");
TResultCode Luder_Install(TRemoverEx* remover) {
  return InstallFamily<TLuderDescriptor>(remover, kLuderForm, LIVE_CHECK_LUDER);
}
