// Win32/Kriz: an encrypted body is appended whose entry begins PUSHFD,
// PUSHAD; a short loop decrypts it, and the host's address is handed back
// by storing it into the PUSHAD frame (MOV [ESP+24h], EAX) before POPAD and
// a jump or call. Executables are single-stepped through the loop to that
// store; the entry point is restored and the body zeroed in place. Infected
// DLLs carrying one of the authors' marker texts are deleted, but never a
// library of the running system. A second variant ("C:\VIRUS" in its entry
// code) is followed but not repaired.
#include <algorithm>
#include <cstring>
#include <string>

#include "families/families.h"
#include "families/family_installs.h"
#include "families/family_paths.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/front_end.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "remover/framework/text_helpers.h"
#include "runtime/file.h"

namespace {

// The authors' texts as the setting gave them; the notice that the DLL
// check is off is given once while none are set.
struct TAuthorMarkers {
  std::string Texts[KRIZ_MARKERS];
  bool Set = false;
  // Kriz_ClearAuthorMarkers resets this along with the texts, so the notice can be given again
  // after a clear.
  bool OffTold = false;
};

TAuthorMarkers& AuthorMarkers() {
  static TAuthorMarkers markers;
  return markers;
}

TKrizDescriptor* State(TRemoverEx* remover) { return static_cast<TKrizDescriptor*>(remover->Descriptor); }

// Register slot 16 is the instruction pointer, cut to 32 bits. Regs may be null, so callers test
// it first.
uint32_t Ip(const TRemoverEx* remover) { return static_cast<uint32_t>(remover->Regs[16]); }

// Ignores case for ASCII letters only and needs the whole name to match. A shorter name fails at
// its terminating zero, so nothing behind it is read; name itself must not be null.
bool IsKernel32(const char16_t* name) {
  const char16_t* expected = u"kernel32.dll";
  for (; *expected; ++name, ++expected) {
    char16_t c = *name;
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != *expected) return false;
  }
  return *name == 0;
}

constexpr uint8_t kVariantBText[8] = {'C', ':', '\\', 'V', 'I', 'R', 'U', 'S'};

}  // namespace

// Collects the lines in a local array and stores them only when all have passed, so a refused text
// leaves the earlier markers in force. A blank line counts as a line, but a line break at the very
// end adds none: "a\nb\n" is two lines. Surplus lines are counted for the message and not kept.
bool Kriz_SetAuthorMarkers(const std::string& text, std::string* problem) {
  std::string lines[KRIZ_MARKERS];
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    if (end > at && text[end - 1] == '\r') --end;
    if (count < KRIZ_MARKERS) lines[count] = text.substr(at, end - at);
    ++count;
    at = next;
  }
  if (count != KRIZ_MARKERS) {
    *problem = "it holds " + std::to_string(count) + " lines; it must hold the 5 marker texts, one a line";
    return false;
  }
  for (uint32_t i = 0; i < KRIZ_MARKERS; ++i) {
    const std::string which = "marker text " + std::to_string(i + 1);
    if (lines[i].size() != KrizMarkerLengths[i]) {
      *problem = which + " has " + std::to_string(lines[i].size()) + " characters; it must have " +
                 std::to_string(KrizMarkerLengths[i]);
      return false;
    }
    // The length test counts a zero byte like any other character, so it needs a test of its own.
    if (lines[i].find('\0') != std::string::npos) {
      *problem = which + " holds a zero byte";
      return false;
    }
  }
  TAuthorMarkers& markers = AuthorMarkers();
  for (uint32_t i = 0; i < KRIZ_MARKERS; ++i) markers.Texts[i] = std::move(lines[i]);
  markers.Set = true;
  return true;
}

void Kriz_ClearAuthorMarkers() { AuthorMarkers() = TAuthorMarkers{}; }

bool Kriz_AuthorMarkersSet() { return AuthorMarkers().Set; }

// Each text is compared with its terminating zero.
bool Kriz_HasAuthorMarker(const uint8_t* window) {
  const TAuthorMarkers& markers = AuthorMarkers();
  if (!markers.Set) return false;
  // Both end offsets are tried. The size test counts the terminating zero too, so a long text at a
  // late offset is passed over instead of being compared beyond the window.
  for (uint32_t at = KRIZ_MARKER_FIRST; at <= KRIZ_MARKER_LAST; ++at)
    for (const std::string& text : markers.Texts)
      if (at + text.size() + 1 <= KRIZ_MARKER_WINDOW && std::memcmp(window + at, text.c_str(), text.size() + 1) == 0)
        return true;
  return false;
}

void Kriz_TellIfMarkersUnset() {
  TAuthorMarkers& markers = AuthorMarkers();
  if (markers.Set || markers.OffTold) return;
  markers.OffTold = true;
  ShowMessage(KRIZ_NO_MARKERS_MESSAGE);
}

bool Kriz_IsSystemLibrary(const char16_t* path) {
  const char16_t* name = GetFileNamePart(path);
  // A path without a folder part cannot be placed in the system folder and counts as not being
  // there.
  if (!name || name == path) return false;
  std::u16string folder(path, static_cast<size_t>(name - path));
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  const std::u16string windows = WindowsFolderDosPath();
  return SameWindowsPath(folder, windows + u"\\system32", windows);
}

void Kriz_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  // A file that fits neither branch keeps its Action and gets no entry callback from here.
  if (remover->FileKind == FK_PE_EXE && remover->FileSize >= KRIZ_EXE_MIN_SIZE) {
    descriptor->Action = RM_ACTION_EMULATE;
    descriptor->OnEntryPoint = Kriz_OnEntryPoint;
  } else if (remover->FileKind == FK_PE_DLL && remover->FileSize >= KRIZ_DLL_MIN_SIZE && AuthorMarkers().Set) {
    // Without the authors' texts no DLL can be told infected: none is run.
    descriptor->Action = RM_ACTION_EMULATE;
    descriptor->OnEntryPoint = Kriz_OnDllEntryPoint;
  }
}

// ---- executables

bool Kriz_OnEntryPoint(TRemoverEx* remover) {
  TKrizDescriptor* state = State(remover);
  // The entry begins PUSHFD, PUSHAD.
  if (remover->Code[0] != 0x9C || remover->Code[1] != 0x60) return false;
  state->EntryAddress = remover->EntryPoint;
  // LowAddress starts at the entry and is only ever lowered, by Kriz_FindHostCall; Kriz_Clean
  // relies on that.
  state->LowAddress = remover->EntryPoint;
  if (std::memcmp(remover->Code + 8, kVariantBText, sizeof kVariantBText) == 0) {
    state->Variant = KRIZ_VARIANT_B;
    state->OnStep = Kriz_SkipApiThunks;
    return true;
  }
  state->Variant = KRIZ_VARIANT_A;
  state->Visited[0] = remover->EntryPoint;
  state->LastRecorded = remover->EntryPoint;
  state->StepCounter = 1;
  state->OnStep = Kriz_RecordLoop;
  return true;
}

// Finds the decryption loop by noting the address of each step until one repeats. With steps at
// 401000h, 401001h, 401002h, 401006h and then 401002h again, the loop address is 401002h and
// LastRecorded stays 401006h. A step below the entry, or more than 16 bytes past the last address
// noted, gives up.
bool Kriz_RecordLoop(TRemoverEx* remover) {
  TKrizDescriptor* state = State(remover);
  if (!remover->Regs || state->StepCounter == 0 || state->StepCounter > KRIZ_VISITED) return false;
  const uint32_t ip = Ip(remover);
  if (ip < state->Visited[0] || uint64_t{ip} > uint64_t{state->Visited[state->StepCounter - 1]} + 16) return false;
  for (uint32_t i = 0; i < state->StepCounter; ++i) {
    if (state->Visited[i] != ip) continue;
    state->LoopAddress = ip;
    state->OnStep = Kriz_OnStepLoop;
    return true;
  }
  if (state->StepCounter >= KRIZ_VISITED) return false;
  state->Visited[state->StepCounter++] = ip;
  state->LastRecorded = ip;
  // Filling the last slot without a repeat also gives up.
  return state->StepCounter < KRIZ_VISITED;
}

bool Kriz_OnStepLoop(TRemoverEx* remover) {
  TKrizDescriptor* state = State(remover);
  if (!remover->Regs) return false;
  const uint32_t ip = Ip(remover);
  // Only an address above the highest one recorded counts as leaving the loop; jumps back within
  // the recorded range keep stepping.
  if (ip > state->LastRecorded) {
    state->StepCounter = 0;
    state->OnStep = Kriz_FindHostCall;
    // The current instruction is passed on at once, since it may already be the call that the next
    // stage looks for.
    return Kriz_FindHostCall(remover);
  }
  return ip >= state->Visited[0];
}

bool Kriz_SkipApiThunks(TRemoverEx* remover) {
  TKrizDescriptor* state = State(remover);
  if (!remover->Regs || ++state->StepCounter > KRIZ_THUNK_STEPS) return false;
  const bool isCall = remover->Code[0] == 0xE8;
  // The first call is left to run and only sets the flag; the very next step must be a call as
  // well, or the trace ends.
  if (!(state->ThunkFlags & 1)) {
    if (isCall) state->ThunkFlags |= 1;
    return true;
  }
  if (!isCall) return false;
  const uint32_t ip = Ip(remover);
  // The displacement counts from the end of the 5-byte call and wraps in 32 bits: at 401010h,
  // FFFFFFF0h gives 401015h - 10h = 401005h.
  const uint32_t target = ip + 5 + LoadLe32(remover->Code + 1);
  uint8_t thunks[16];
  if (remover->ReadGuestMemory(target, thunks, sizeof thunks) != sizeof thunks) return false;
  // Three 6-byte indirect jumps (FF 25) in a row mark an import table's thunks. Of the third, only
  // the opcode bytes are tested.
  for (uint32_t at : {0u, 6u, 12u})
    if (thunks[at] != 0xFF || thunks[at + 1] != 0x25) return false;
  // The call into the import thunks is skipped as if it failed.
  uint64_t* regs = remover->Regs;
  regs[0] = 0xFFFFFFFFu;
  // The call is not executed, so no return address was pushed; the 4 bytes dropped are one
  // argument, as a callee that cleans its own stack would remove it.
  regs[4] = static_cast<uint32_t>(regs[4] + 4);
  regs[16] = static_cast<uint32_t>(ip + 5);
  state->StepCounter = 0;
  state->OnStep = Kriz_FindHostCall;
  return true;
}

// Waits for a fixed sequence of instructions, with others allowed between them: a call, a RET, MOV
// EAX, EBP, and then the store of EAX followed by a jump or call. Each step can satisfy one stage
// at most, and the whole search shares one step budget.
bool Kriz_FindHostCall(TRemoverEx* remover) {
  TKrizDescriptor* state = State(remover);
  if (!remover->Regs || ++state->StepCounter > KRIZ_HOST_CALL_STEPS) return false;
  const uint32_t ip = Ip(remover);
  if (ip < remover->ImageBase) return false;
  // The lowest address reached becomes the start of the span that Kriz_Clean zeroes.
  if (ip < state->LowAddress) state->LowAddress = ip;
  const uint8_t* code = remover->Code;
  if (!state->SeenCall) {
    state->SeenCall = code[0] == 0xE8;
    return true;
  }
  if (!state->SeenRet) {
    state->SeenRet = code[0] == 0xC3;
    return true;
  }
  if (!state->SeenMovEax) {
    state->SeenMovEax = code[0] == 0x8B && code[1] == 0xC5;
    return true;
  }
  // The offset 24h is the 32 bytes of PUSHAD plus the 4 of PUSHFD, so the store hits the stack
  // slot just above both.
  if (!MatchHexSignature(code, sizeof remover->Code, "89442424EB") &&
      !MatchHexSignature(code, sizeof remover->Code, "89442424E8"))
    return true;
  // EAX already holds the host's address before the store runs.
  state->HostEntry = static_cast<uint32_t>(remover->Regs[0]);
  const uint64_t end = uint64_t{remover->ImageBase} + (remover->OptionalHeader ? remover->OptionalHeader->SizeOfImage : 0);
  // Only an address strictly inside the image counts: with base 400000h and size 8000h, 401000h
  // passes while 400000h and 408000h do not. Without an optional header the range is empty and the
  // status is left alone.
  if (state->HostEntry > remover->ImageBase && state->HostEntry < end) state->Status = FS_INFECTED;
  return false;
}

// ---- DLLs

bool Kriz_OnDllEntryPoint(TRemoverEx* remover) {
  TKrizDescriptor* state = State(remover);
  state->OnStep = Kriz_FindAuthorMarker;
  state->SeenRet = 0;
  // Nothing lowers this on the DLL path, so the marker window is read from the entry point itself.
  state->LowAddress = remover->EntryPoint;
  return true;
}

bool Kriz_FindAuthorMarker(TRemoverEx* remover) {
  TKrizDescriptor* state = State(remover);
  if (++state->StepCounter > KRIZ_MARKER_STEPS) return false;
  // The window is examined once, at the first RET, when the code leading up to it has run; the
  // outcome there is final.
  if (remover->Code[0] != 0xC3) return true;
  uint8_t window[KRIZ_MARKER_WINDOW];
  if (remover->ReadGuestMemory(state->LowAddress, window, sizeof window) != sizeof window ||
      !Kriz_HasAuthorMarker(window))
    return false;
  if (Kriz_IsSystemLibrary(remover->Path)) {
    // The running system needs its libraries: one is never deleted, it must
    // be replaced from the installation media.
    state->SystemLibrary = 1;
    // Action is not set to delete here, and the SystemLibrary flag makes Kriz_Clean refuse the
    // file too.
    state->Status = FS_CANT_CLEAN;
    if (IsKernel32(GetFileNamePart(remover->Path))) ShowErrorMessage(KRIZ_KERNEL32_MESSAGE);
    return false;
  }
  state->Status = FS_INFECTED;
  state->Action = RM_ACTION_DELETE;
  return false;
}

// ---- repair

TResultCode Kriz_Clean(TRemoverEx* remover, TykBasFile* file) {
  const TKrizDescriptor* state = State(remover);
  if (state->Variant != KRIZ_VARIANT_A || state->SystemLibrary) return RC_CANNOT_CLEAN;
  TRepairPlan plan(file);
  TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  const uint32_t base = static_cast<uint32_t>(plan.Optional->ImageBase);
  // Keeps the two subtractions below from wrapping.
  if (state->HostEntry <= base || state->LowAddress < base) return RC_CANNOT_CLEAN;
  const uint32_t hostRva = state->HostEntry - base;
  const uint32_t lowRva = state->LowAddress - base;
  // The zeroed span starts in the virus's section at or after its entry
  // and must not hold the host's entry: host code the trace stepped
  // through is never zeroed.
  if (state->LowAddress < state->EntryAddress) return RC_CANNOT_CLEAN;
  const uint32_t entryRva = state->EntryAddress - base;
  uint64_t fill = RM_NO_FILE_OFFSET;
  bool found = false;
  for (uint32_t i = 0; i < plan.File->NumberOfSections; ++i) {
    const TImageSectionHeader& s = plan.Sections[i];
    // The larger of the two sizes is used because either may exceed the other; the sum is 64-bit
    // so that it cannot wrap.
    const uint64_t end = uint64_t{s.VirtualAddress} + std::max(s.VirtualSize, s.SizeOfRawData);
    if (lowRva < s.VirtualAddress || lowRva >= end) continue;
    found = true;
    if (entryRva < s.VirtualAddress || entryRva >= end) return RC_CANNOT_CLEAN;
    // For a span from 5000h to 6000h, a host entry at 5800h is refused, while 1000h or 6000h is
    // accepted.
    if (hostRva >= lowRva && hostRva < end) return RC_CANNOT_CLEAN;
    // A section at 5000h with raw data at 3000h puts 5200h at file offset 3200h. A start beyond
    // the raw data has no bytes in the file, so only the entry point is restored.
    if (lowRva - s.VirtualAddress < s.SizeOfRawData) fill = uint64_t{s.PointerToRawData} + (lowRva - s.VirtualAddress);
    break;
  }
  if (!found) return RC_CANNOT_CLEAN;
  plan.SetEntryPoint(hostRva);
  if (fill != RM_NO_FILE_OFFSET) plan.ZeroToSectionEnd(fill);
  return plan.Apply();
}

// The installed form.
namespace {
// No entry or step callback is set here: Kriz_CheckFile picks the entry callback by file kind, and
// that one picks the first step callback.
constexpr TRemoverDescriptor kKrizForm{.Size = sizeof(TKrizDescriptor), .Flags = RMF_SINGLE_STEP | RMF_STEP_LEAVES_PROCESSOR,
                                       .CheckSystem = ReturnSuccess, .CheckFile = Kriz_CheckFile,
                                       .Clean = Kriz_Clean};
}  // namespace

PURGIX_FAMILY_ROW(5, Kriz, u"Win32/Kriz", u"zqkriz", "RemoverKriz");
TResultCode Kriz_Install(TRemoverEx* remover) {
  Kriz_TellIfMarkersUnset();
  return InstallFamily<TKrizDescriptor>(remover, kKrizForm, LIVE_CHECK_KRIZ);
}
