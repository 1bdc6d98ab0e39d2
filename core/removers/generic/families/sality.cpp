// Win32/Sality and Win32/Tanatos: the virus appends an encrypted body to a
// writable and executable last section and overwrites a piece of the host's
// code (a call in the entry section, or the entry code) so that control
// reaches its decryptor, which later puts the host's code back in memory.
// Executables are single-stepped from the entry point (or from the call the
// body is reached through); LoadLibraryA, GetModuleFileNameA and
// CreateMutexA are hooked, since the decrypted body calls them once it has
// put the host's code back. The repair writes that code into the file and
// cuts the body off the last section.
#include <cstring>

#include "api/api_dispatch.h"
#include "families/family_api_lists.h"
#include "families/family_callbacks.h"
#include "families/family_installs.h"
#include "families/hook_families.h"
#include "machine/run/client.h"
#include "remover/framework/descriptor.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/file.h"

// Sality_CheckFile hands this table and SalityDlls to CheckDroppedOrEmulate together with
// SALITY_DRIVER_FORMS and SALITY_DLL_FORMS as the counts. The same constants size the arrays, so a
// row added or removed needs its constant changed too, or zero-filled rows would be handed over.
// Several driver rows share one text and differ only in their numbers, so the three values of a
// row belong together.
const TDropSignature SalityDrivers[SALITY_DRIVER_FORMS] = {
    {5077, 3712, "5C004400650076006900630065005C004D00430049004400520056005F003200"},
    {5941, 2944, "5C004400650076006900630065005C0049005000460049004C00540045005200"},
    {5477, 2768, "5C004400650076006900630065005C0049005000460049004C00540045005200"},
    {5509, 2784, "5C004400650076006900630065005C0049005000460049004C00540045005200"},
    {5509, 2768, "5C004400650076006900630065005C0049005000460049004C00540045005200"},
    {5669, 2832, "5C004400650076006900630065005C0049005000460049004C00540045005200"},
    {5509, 2752, "5C004400650076006900630065005C0049005000460049004C00540045005200"},
};
const TDropSignature SalityDlls[SALITY_DLL_FORMS] = {
    {0x5C00, 1536, "55FC8B45F883C0018945F88B4DFC0FBE1185D2741E8B45F80FBE0885C974148B"},
    {81920, 0xB000, "80DE00104D5A90000300000004000000FFFF0000B80000000000000040000000"},
};
// Sality_OnStep compares this only when the code at the instruction pointer begins B8 00, so a
// changed signature must keep those two bytes. It is the one signature that also makes
// Sality_HookLoadLibraryA fail the body's library loads.
const char* const SalityLoaderSignature = "B80010400003C55B03EB8985481240005033DB64678B1E300085DB780E";
// Each form begins E8 00, the pair Sality_OnStep tests before it tries them; a form with another
// start would never be compared. Each also describes exactly 32 bytes, the length AnyMatch passes
// on, so none can grow without that length growing too.
const char* const SalityCallSignatures[SALITY_CALL_FORMS] = {
    "E8000000005D81ED05104000582D--------8985AE11400080BDCF1740000075",
    "E8000000005D81ED05104000582D--------89854312400080BD732740000075",
    "E8000000005D81ED05104000582D--------8985----400080BD732740000075",
    "E8000000005D81ED051040008B44242083E8058944242089854812400080BD73",
};
// Tried only on code that begins F3 A4, under the same 32-byte limit as the call forms.
const char* const SalityCopySignatures[SALITY_COPY_FORMS] = {
    "F3A433DB64678B1E300085DB780E8B5B0C8B5B1C8B1B8B5B08F8EB0A",
    "F3A459E8000000005D81ED0510400089854012400033DB64678B1E300085DB78",
};

namespace {

// The cast is unchecked. It holds because Sality_Install installs the form with TSalityDescriptor
// as its type, and the form's Size is taken from the same type.
TSalityDescriptor* State(TRemoverEx* remover) { return static_cast<TSalityDescriptor*>(remover->Descriptor); }

// Slot 16 of Regs is the instruction pointer, cut to 32 bits here; Sality_OnEntryPoint writes the
// same slot to move the start. Regs must not be null, which the callers test first.
uint32_t Ip(const TRemoverEx* remover) { return static_cast<uint32_t>(remover->Regs[16]); }

// The E8 opcode and its four displacement bytes. The displacement counts from the end of these
// five bytes, so the size is also part of the target calculation.
constexpr uint32_t kCallSize = 5;
constexpr uint32_t kPushad = 0x60;
constexpr uint32_t kPage = 4096;
// Rounds an address down to a multiple of 512, so that 0x40A437 becomes 0x40A400.
constexpr uint32_t kLowestCodeMask = ~uint32_t{511};
// The page reserved behind the image (the virus keeps data there).
constexpr uint32_t kScratchType = 0x3001;
constexpr uint32_t kScratchProtection = 0x40;

// True only when all the flags asked for are set; a section that is writable but not executable
// must not pass for one that is both.
bool Has(uint32_t characteristics, uint32_t flags) { return (characteristics & flags) == flags; }

// The common test of the hooks and the stepper: the host's code is back
// where the virus is entered (ReadBackBytes is read again each time).
bool HostCodeBack(TRemoverEx* remover) {
  // SavedBytes must already hold what Sality_OnEntryPoint read at SavedCodeAddress. A short read
  // counts as "not back yet". The bytes read stay in ReadBackBytes, and Sality_Clean later writes
  // them to the file, so the last call before the run stops decides what is restored.
  TSalityDescriptor* state = State(remover);
  if (remover->ReadGuestMemory(state->SavedCodeAddress, state->ReadBackBytes, SALITY_SAVED_BYTES) !=
      SALITY_SAVED_BYTES)
    return false;
  // One changed byte is enough here. Whether the change has a usable length is left to
  // Sality_Clean.
  return std::memcmp(state->ReadBackBytes, state->SavedBytes, SALITY_SAVED_BYTES) != 0;
}

// The caller's buffer must hold at least 32 bytes, since that length is passed on whatever the
// signature's own length is.
bool AnyMatch(const uint8_t* code, const char* const* signatures, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (MatchHexSignature(code, 32, signatures[i])) return true;
  return false;
}

}  // namespace

void Sality_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  // The two DLL forms differ in size: only the form of the file's size is
  // compared.
  CheckDroppedOrEmulate(remover, descriptor, {SalityDrivers, SALITY_DRIVER_FORMS, SalityDlls, SALITY_DLL_FORMS});
}

TResultCode Sality_InstallApiHooks(TRemoverEx* remover) {
  // Each replaced handler must end up in Saved under its own SALITY_API_ index, because the hooks
  // look it up there to pass a call on. The row count has to equal SALITY_API_COUNT.
  static const TFamilyApiHook hooks[] = {{SALITY_API_LOAD_LIBRARY_A, Sality_HookLoadLibraryA},
                                         {SALITY_API_GET_MODULE_FILE_NAME_A, Sality_HookGetModuleFileNameA},
                                         {SALITY_API_CREATE_MUTEX_A, Sality_HookCreateMutexA}};
  return remover->AddFamilyApiOverrides(hooks, SALITY_API_COUNT, State(remover)->Saved) ? 0 : RC_OPERATION_ABORTED;
}

// Returns the address of the first E8 call in the section whose target lies from CodeStart up to
// VirusEnd and starts with pushad, or 0 if there is none. Both limits must be set before the call.
// The bytes come from guest memory, not from the file.
uint32_t Sality_FindCallToBody(TRemoverEx* remover, uint32_t sectionIndex) {
  const TSalityDescriptor* state = State(remover);
  const TImageSectionHeader& s = remover->Sections[sectionIndex];
  const uint32_t start = remover->ImageBase + s.VirtualAddress;
  const uint32_t size = s.VirtualSize;
  uint8_t chunk[SALITY_SCAN_CHUNK];
  // Chunks overlap by the four displacement bytes, so a call across a chunk
  // boundary is still seen whole.
  for (uint32_t at = 0; at < size; at += SALITY_SCAN_CHUNK - 4) {
    const uint32_t want = size - at < SALITY_SCAN_CHUNK ? size - at : SALITY_SCAN_CHUNK;
    const uint32_t got = remover->ReadGuestMemory(start + at, chunk, want);
    // Only whole calls within the bytes really read are looked at; a call cut off at the end of a
    // chunk is met again at the start of the next.
    for (uint32_t i = 0; i + kCallSize <= got; ++i) {
      if (chunk[i] != 0xE8) continue;
      const uint32_t displacement = static_cast<uint32_t>(chunk[i + 1]) | chunk[i + 2] << 8 | chunk[i + 3] << 16 |
                                    static_cast<uint32_t>(chunk[i + 4]) << 24;
      if (displacement == 0) continue;
      const uint32_t call = start + at + i;
      // The sum wraps at 32 bits, which makes backward calls work without signed arithmetic. A
      // call at 0x401010 with displacement 0x8FEB gives 0x401015 + 0x8FEB = 0x40A000; with
      // displacement 0xFFFFFFFB a call leads back to itself.
      const uint32_t target = call + kCallSize + displacement;
      if (target < state->CodeStart || target >= state->VirusEnd) continue;
      uint8_t first = 0;
      if (remover->ReadGuestMemory(target, &first, 1) == 1 && first == kPushad) return call;
    }
    // A short read means the rest of the section is not readable, and a chunk below full size was
    // the last one.
    if (got < want || want < SALITY_SCAN_CHUNK) break;
  }
  return 0;
}

// Decides from the section layout whether the file is worth stepping, and fills in the addresses
// that the stepper, the hooks and Sality_Clean depend on. True is returned only once SavedBytes
// holds the code to watch.
bool Sality_OnEntryPoint(TRemoverEx* remover) {
  const uint32_t count = remover->FileHeader && remover->Sections ? remover->FileHeader->NumberOfSections : 0;
  if (count == 0 || remover->Sections[0].VirtualSize == 0) return false;
  const TImageSectionHeader& last = remover->Sections[count - 1];
  if (!Has(last.Characteristics, SALITY_LAST_SECTION_FLAGS) || last.VirtualSize < SALITY_MIN_LAST_SECTION ||
      last.SizeOfRawData < SALITY_MIN_LAST_SECTION)
    return false;
  const int32_t entrySection = remover->SectionIndexOfVa(remover->EntryPoint);
  // The entry point must lie in a section before the last. This also turns away images with a
  // single section, where the two are the same.
  if (entrySection < 0 || static_cast<uint32_t>(entrySection) == count - 1) return false;
  TSalityDescriptor* state = State(remover);
  state->VirusStart = state->CodeStart = remover->ImageBase + last.VirtualAddress;
  state->VirusEnd = state->VirusStart + last.VirtualSize;
  state->LowestCode = 0;
  state->SavedCodeOffset = remover->VaToFileOffset(remover->EntryPoint);
  // CodeStart begins at the last section's start and moves up to the highest region end beyond it,
  // so a call into a listed region is not taken for a call into the body. Sality_OnStep still uses
  // VirusStart, the section's real start.
  for (const TAddressRange& region : remover->ImageRegions)
    if (region.End > state->CodeStart) state->CodeStart = region.End;

  const TImageSectionHeader& entry = remover->Sections[entrySection];
  // The entry section is searched for a call only if it carries the same flags as the last one.
  // Otherwise, or when no call is found, the entry code itself is watched.
  if (Has(entry.Characteristics, SALITY_LAST_SECTION_FLAGS)) {
    if (const uint32_t call = Sality_FindCallToBody(remover, static_cast<uint32_t>(entrySection))) {
      if (remover->ReadGuestMemory(call, state->SavedBytes, SALITY_SAVED_BYTES) != SALITY_SAVED_BYTES) return false;
      // Rounds the image end up to the next page: 0x40A200 becomes 0x40B000. An end in the last
      // page of the 32-bit range wraps to 0, and then no page is allocated.
      const uint32_t scratch = (remover->ImageEnd + kPage - 1) & ~(kPage - 1);
      if (scratch != 0) EmuAllocateProcessMemory(remover->Process, scratch, kPage, kScratchType, kScratchProtection);
      state->SavedCodeAddress = call;
      state->SavedCodeOffset = remover->VaToFileOffset(call);
      // Execution starts at the call itself, so the host code between the entry point and the call
      // is not run.
      remover->Regs[16] = call;
      return true;
    }
  }
  if (remover->ReadGuestMemory(remover->EntryPoint, state->SavedBytes, SALITY_SAVED_BYTES) != SALITY_SAVED_BYTES)
    return false;
  state->SavedCodeAddress = remover->EntryPoint;
  return true;
}

bool Sality_OnStep(TRemoverEx* remover) {
  TSalityDescriptor* state = State(remover);
  if (!remover->Regs) return false;
  const uint32_t ip = Ip(remover);
  if (ip < state->VirusStart || ip >= state->VirusEnd) {
    // Control is back where the virus was entered after its decryptor ran. The stepping ends here
    // either way, but the file counts as repairable only if the code there has changed.
    if (ip == state->SavedCodeAddress && state->DecryptorSeen) {
      if (HostCodeBack(remover)) state->Status = FS_INFECTED;
      return false;
    }
    // Steps outside the image, as in system libraries, do not end the run; only code of the image
    // outside the last section is held to SALITY_OUTSIDE_STEPS.
    const bool inImage = ip >= remover->ImageBase && ip < remover->ImageEnd;
    return !(inImage && state->StepCount > SALITY_OUTSIDE_STEPS);
  }
  const uint32_t lowest = ip & kLowestCodeMask;
  // Zero means that no code of the last section has run yet. The file offset is recorded with the
  // address, so that Sality_Clean can check it against the headers of the file it repairs.
  if (state->LowestCode == 0 || lowest < state->LowestCode) {
    state->LowestCode = lowest;
    state->LowestCodeOffset = remover->VaToFileOffset(lowest);
  }
  const uint8_t* code = remover->Code;
  // The two leading bytes are compared first because this runs on each step, and the hex
  // signatures are costlier to match.
  if (code[0] == 0xB8 && code[1] == 0x00) {
    if (MatchHexSignature(code, sizeof remover->Code, SalityLoaderSignature))
      state->FailLoadLibrary = state->DecryptorSeen = 1;
  } else if (code[0] == 0xE8 && code[1] == 0x00) {
    if (AnyMatch(code, SalityCallSignatures, SALITY_CALL_FORMS)) state->DecryptorSeen = 1;
  } else if (code[0] == 0xF3 && code[1] == 0xA4) {
    if (AnyMatch(code, SalityCopySignatures, SALITY_COPY_FORMS)) state->DecryptorSeen = 1;
  }
  // Infected from the decryptor on, and "Can't clean" until the host's
  // code is found back (a fault meanwhile leaves it "Corrupt").
  if (state->DecryptorSeen && state->Status != FS_INFECTED && state->Status != FS_CORRUPT)
    state->Status = FS_CANT_CLEAN;
  return true;
}

uint8_t Sality_OnFault(TRemoverEx* remover) {
  TSalityDescriptor* state = State(remover);
  const uint32_t ip = remover->Regs ? Ip(remover) : 0;
  // A fault before the virus is reached leaves the status alone. FS_CORRUPT is not final: if the
  // host's code is found back later, FS_INFECTED replaces it.
  if ((ip >= state->VirusStart && ip < state->VirusEnd) || state->DecryptorSeen) state->Status = FS_CORRUPT;
  return EMU_REPLY_DELIVER;
}

TCpuStatus Sality_HookLoadLibraryA(TCpuContext* cpu, uint64_t* arguments) {
  TRemoverEx* remover = FamilyRemoverOf(cpu);
  if (!remover) return EMU_STEP_STOP;
  TSalityDescriptor* state = State(remover);
  const TApiHandlerEntry& saved = state->Saved[SALITY_API_LOAD_LIBRARY_A];
  // A null name is passed to the saved handler before any other test, so such a call never ends
  // the run.
  if (static_cast<uint32_t>(arguments[0]) == 0) return EmuInvokeApiHandler(&saved, cpu, arguments);
  // A library load before any decryptor signature was seen ends the run with the status unchanged.
  if (!state->DecryptorSeen) return EMU_STEP_STOP;
  if (HostCodeBack(remover)) {
    state->Status = FS_INFECTED;
    return EMU_STEP_STOP;
  }
  // The call returns 0, which LoadLibraryA gives for failure, and the saved handler is not run.
  // The body goes on as if the library were missing. This applies only after the loader signature
  // was seen.
  if (state->FailLoadLibrary) {
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  return EmuInvokeApiHandler(&saved, cpu, arguments);
}

TCpuStatus Sality_HookGetModuleFileNameA(TCpuContext* cpu, uint64_t* arguments) {
  TRemoverEx* remover = FamilyRemoverOf(cpu);
  if (!remover) return EMU_STEP_STOP;
  TSalityDescriptor* state = State(remover);
  // Unlike the LoadLibraryA hook, this one lets a call through when no decryptor was seen.
  if (state->DecryptorSeen && HostCodeBack(remover)) {
    state->Status = FS_INFECTED;
    return EMU_STEP_STOP;
  }
  return EmuInvokeApiHandler(&state->Saved[SALITY_API_GET_MODULE_FILE_NAME_A], cpu, arguments);
}

// The run ends at this call whatever is found, so the saved handler is never invoked from here.
TCpuStatus Sality_HookCreateMutexA(TCpuContext* cpu, uint64_t*) {
  TRemoverEx* remover = FamilyRemoverOf(cpu);
  if (!remover) return EMU_STEP_STOP;
  TSalityDescriptor* state = State(remover);
  if (state->DecryptorSeen && HostCodeBack(remover)) state->Status = FS_INFECTED;
  return EMU_STEP_STOP;
}

TResultCode Sality_Clean(TRemoverEx* remover, TykBasFile* file) {
  const TSalityDescriptor* state = State(remover);
  // Shortens the length from the end while the bytes agree, leaving the span up to the last
  // difference. If bytes 0 to 4 changed and the rest did not, n is 5. Zero means there is nothing
  // to restore. The full length means that even the last byte differs, so the change may go on
  // past what was saved, and the repair is refused.
  uint32_t n = SALITY_SAVED_BYTES;
  while (n > 0 && state->SavedBytes[n - 1] == state->ReadBackBytes[n - 1]) --n;
  if (n == 0 || n == SALITY_SAVED_BYTES || state->SavedCodeOffset == RM_NO_FILE_OFFSET) return RC_CANNOT_CLEAN;
  TRepairPlan plan(file);
  const TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  const uint32_t count = plan.Headers().SectionCount();
  if (count == 0) return RC_CANNOT_CLEAN;
  // If no code address in the last section was recorded, this write is the whole repair and the
  // section stays as it is.
  plan.Write(state->SavedCodeOffset, state->ReadBackBytes, n);
  const TImageSectionHeader& last = plan.Sections[count - 1];
  const uint64_t virusStart = plan.Optional->ImageBase + last.VirtualAddress;
  // The virus start recorded must be the last section's of the file being
  // repaired, and the cut must leave the section's start in its raw data.
  if (state->LowestCode == 0 || state->LowestCode < state->VirusStart) return plan.Apply();
  if (state->VirusStart != virusStart) return RC_CANNOT_CLEAN;
  // Code ran in the section's first 512 bytes, so nothing in front of the body is worth keeping
  // and the whole section goes.
  if (state->LowestCode == state->VirusStart) {
    plan.RemoveLastSection(0);
    return plan.Apply();
  }
  // With VirusStart 0x40A000 and LowestCode 0x40A400, 0x400 bytes are kept. If the raw data starts
  // at 0x6000 the body is at 0x6400, and LowestCodeOffset must say the same.
  const uint32_t keep = state->LowestCode - state->VirusStart;
  if (keep > last.SizeOfRawData) return RC_CANNOT_CLEAN;
  // The body's bytes up to the section's raw end; at the raw end itself
  // there is nothing left to zero.
  if (keep < last.SizeOfRawData) {
    const uint64_t offset = uint64_t{last.PointerToRawData} + keep;
    if (state->LowestCodeOffset != offset) return RC_CANNOT_CLEAN;
    plan.ZeroToSectionEnd(offset, SALITY_ZERO_FILL);
  }
  // Also reached when keep equals the raw size; nothing was zeroed then, but the section's sizes
  // are still set.
  plan.ResizeLastSection(keep, keep);
  return plan.Apply();
}

// The installed form.
namespace {
constexpr uint32_t kSalityFlags =
    RMF_SINGLE_STEP | RMF_NO_API_FILTER | RMF_MAP_IMAGE_REGIONS | RMF_CONTINUE_ON_THREAD_EVENTS;
constexpr TRemoverDescriptor kSalityForm{.Size = sizeof(TSalityDescriptor), .Flags = kSalityFlags,
                                         .StepLimit = 0x800000, .CheckSystem = ReturnSuccess,
                                         .InstallApiHooks = Sality_InstallApiHooks, .CheckFile = Sality_CheckFile,
                                         .OnEntryPoint = Sality_OnEntryPoint, .OnStep = Sality_OnStep,
                                         .OnFault = Sality_OnFault, .Clean = Sality_Clean};
}  // namespace

// Both rows lead to Sality_Install, so the two names share one form, one set of hooks and one
// repair. A change made for one changes the other.
PURGIX_FAMILY_ROW(2, Sality, u"Win32/Sality", u"zqslt", "RemoverSality");
PURGIX_FAMILY_ROW(14, Sality, u"Win32/Tanatos", u"zqtanat", "RemoverTanatos");
TResultCode Sality_Install(TRemoverEx* remover) { 
  return InstallFamily<TSalityDescriptor>(remover, kSalityForm, LIVE_CHECK_SALITY, SalityApis, SALITY_API_COUNT);
}
