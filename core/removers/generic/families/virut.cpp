// Win32/Virut: the remover's checks, the API watch, the capture of the
// body's hand-back and the repairs of programs and web pages. The two code
// walkers it searches the entry section with are in virut_tracer.cpp.
#include "families/virut.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "api/api_dispatch.h"
#include "families/family_api_lists.h"
#include "families/family_callbacks.h"
#include "families/family_installs.h"
#include "machine/run/client.h"
#include "remover/framework/descriptor.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/crt.h"
#include "runtime/file.h"

// Detects and repairs Win32/Virut in programs and web pages. A page is decided by a byte scan that
// records the file range of its first iframe, from which the page repair starts. A program is
// emulated: the entry point handler locates the body, the step handler watches API calls and code
// bytes until decryption is recognised, and the next hooked Create call hands stepping over to the
// capture. The capture records where the host resumes and which file spans to cut, and the program
// repair relies on those values. This state is carried in TVirutDescriptor.
const TVirutSignature VirutSignatures[VIRUT_SIGNATURES] = {
    {"85C07513CD2EC1E01F792483C8FFCD2EC1E01F781AEB05C1EB0974130F31", 0},
    {"85C07508CD2C85C079E9EB0F500F014C24FE588B4006C1E01079D855E8DCFFFF", 0},
    {"558B6C2404816C2404--------E8EBFFFFFF", 0},
    {"F3A40F00C185C9750583C8FFCD2E81E300F0", 0},
    {"F3A4E8B20000008BC8E8AB0000002BC17479", 0},
    {"F3A4E8B10000008BC8E8AA0000002BC17479", 0},
    {"F3A4E84E0000008BC8E8470000002BC17417", 0},
    {"F3A4E84C0000008BC8E8450000002BC17415", 0},
    {"F3A4900F31908BC8900F31902BC19083F820900f86", VIRUT_FAKE_TSC},
    {"F3A4900F31908BC8900F31902BC19083F82090", 0},
    {"F3A40F318BC80F312BC1??83F820??0F87--000000", 0},
    {"F3A4817B4E54686973750D8B433C8D0418", 0},
    {"F4F3A4F40F31F48BC8F40F31F42BC1F483F820F4", 0},
};

// Virut_HasMarker compares each name with its terminating zero against a 16-byte read, so a marker
// added here may have at most 15 characters.
const char* const VirutMarkers[VIRUT_MARKERS] = {"VT_3", "VT_4", "Vx_4", "Vx_5", "VevT", "VevTT"};

namespace {

// ---------------------------------------------------------------- settings
constexpr char kHttp[] = "http://";
constexpr size_t kHttpLength = sizeof kHttp - 1;
constexpr size_t kMaxHost = 56;
char IframeHost[kMaxHost + 1] = "jl.chura.pl";

// ---------------------------------------------------------------- helpers
TVirutDescriptor* State(TRemoverEx* remover) { return static_cast<TVirutDescriptor*>(remover->Descriptor); }
// The cast is unchecked: it holds because Virut_Install installs this family with a
// TVirutDescriptor.
TVirutDescriptor* State(TRemover* remover) { return static_cast<TVirutDescriptor*>(remover->Descriptor); }

uint32_t Ip(TRemoverEx* remover) { return static_cast<uint32_t>(remover->Cpu->Rip); }
void SetIp(TRemoverEx* remover, uint32_t ip) { remover->Cpu->Rip = ip; }

// Folds only A to Z, so the result does not depend on the locale and bytes from 0x80 up stay as
// they are.
char Lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Does not stop at a terminator: both sides must have length readable bytes.
bool EqualNoCase(const uint8_t* bytes, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (Lower(bytes[i]) != Lower(static_cast<uint8_t>(text[i]))) return false;
  return true;
}

// The bytes the matcher may look at past the start: TRemover::ScanFileBytes
// guarantees 2,048; the decoding of the address stops well before.
constexpr uint32_t kIframeLookAhead = 2048;
constexpr char kIframeOpen[] = "<iframe src=\"";
constexpr uint32_t kIframeOpenLength = sizeof kIframeOpen - 1;
constexpr char kIframeClose[] = "</iframe>";
constexpr uint32_t kIframeCloseLength = sizeof kIframeClose - 1;
// Equal to the length of the opening text, so the closing tag is looked for no earlier than the
// first byte of the address.
constexpr uint32_t kIframeCloseFirst = 13;
constexpr uint32_t kIframeCloseLast = 99;
constexpr uint32_t kAddressChars = 63;
// How far past its start the bytes can decide whether an iframe starts
// there: "</iframe>" must begin by position 99 and be followed by at most
// CR LF; the address compared (no '<' in it) ends before that tag.
constexpr uint32_t kIframeReach = kIframeCloseLast + kIframeCloseLength + 2;

// Half-open: start is inside, end is not, so an empty range contains nothing.
bool Within(uint32_t value, uint32_t start, uint32_t end) { return value >= start && value < end; }

// The Create hooks: before the body is recognised the call is carried out;
// once it is, the call is the body's announcement: it is not carried out
// (the object does not exist), and the body is followed instruction by
// instruction back to the host.
TCpuStatus CreateHook(TCpuContext* cpu, uint64_t* arguments, TApiHandlerEntry TVirutDescriptor::*saved) {
  // The three Create hooks share this body and differ only in the saved entry they name, which is
  // the handler that was in place before Virut_InstallApiHooks replaced it.
  TRemoverEx* remover = FamilyRemoverOf(cpu);
  if (!remover) return EMU_STEP_STOP;
  TVirutDescriptor* state = State(remover);
  if (!state->Decrypted) {
    const TApiHandlerEntry& entry = state->*saved;
    if (!entry.Handler) return EMU_STEP_STOP;
    return EmuInvokeApiHandler(&entry, cpu, arguments);
  }
  // From here Virut_CaptureBody replaces Virut_OnStep. Stepping must be switched on explicitly,
  // since a rerun starts with it off.
  FamilySingleStep(remover, true);
  state->OnStep = Virut_CaptureBody;
  state->StepCount = 0;
  // Provisional: the capture raises this to FS_INFECTED when the host is reached. If the run ends
  // before that, the verdict stays "cannot clean" and Virut_OnHalt still reports it.
  state->Status = FS_CANT_CLEAN;
  cpu->Gpr[CPU_RAX] = 0;
  return EMU_STEP_STOP;
}

// Reads a 32-bit stack argument, counted from 0: index 0 is at ESP + 8, index 3 at ESP + 20. The
// value means something only when ok comes back true, so callers test ok before they use it.
uint32_t ArgumentAt(TRemoverEx* remover, uint32_t index, bool* ok) {
  uint8_t word[4] = {};
  const uint32_t at = static_cast<uint32_t>(remover->Regs[CPU_RSP]) + 8 + 4 * index;
  *ok = remover->ReadGuestMemory(at, word, 4) == 4;
  return LoadLe32(word);
}

// The absolute security descriptor with a present, null access list.
constexpr uint8_t kNullDacl[20] = {0x01, 0x00, 0x04, 0x00};

}  // namespace

// Hands out the live buffer, not a copy: a later Virut_SetIframeHost changes the text behind this
// pointer.
const char* Virut_IframeHost() { return IframeHost; }

bool Virut_SetIframeHost(const char* host) {
  if (!host) return false;
  const size_t length = std::strlen(host);
  if (length == 0 || length > kMaxHost) return false;
  std::memcpy(IframeHost, host, length + 1);
  return true;
}

// ---------------------------------------------------------------- checks

void Virut_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  // A program gets no verdict here, only a request for emulation. A page is settled on the spot,
  // and the scan leaves the range Virut_CleanHtml needs in the descriptor. Other kinds, and pages
  // without a match, leave the descriptor as it was.
  if (remover->FileKind == FK_PE_EXE) {
    descriptor->Action = RM_ACTION_EMULATE;
  } else if (remover->FileKind == FK_HTML && remover->ScanFileBytes(Virut_MatchIframe)) {
    descriptor->Status = FS_INFECTED;
    descriptor->Action = RM_ACTION_CLEAN;
  }
}

namespace {

// The length of the virus's iframe that starts at bytes (its line end
// included), 0 when none starts there. At most kIframeLookAhead bytes are
// read, and the answer depends only on the first kIframeReach of them.
uint32_t IframeLength(const uint8_t* bytes) {
  // The single-byte test comes first because this runs for each position of a page, and nearly all
  // positions fail it.
  if (Lower(bytes[0]) != '<' || !EqualNoCase(bytes, kIframeOpen, kIframeOpenLength)) return 0;
  // The address, decoded: "&#" and decimal digits stand for one character
  // (kept in 8 bits), the character after the digits is passed over. No
  // byte past the guaranteed look-ahead is read, however long the digits.
  char address[kAddressChars + 1] = {};
  uint32_t decoded = 0;
  uint32_t at = kIframeOpenLength;
  constexpr uint32_t kStop = kIframeLookAhead - 1;
  while (decoded < kAddressChars && at < kStop && bytes[at] != '"') {
    // Example: "&#104;" gives 1, then 10, then 104, which is 'h'; the step after the digits passes
    // over the ';'. Looking at bytes[at + 1] stays within the look-ahead because at is below
    // kStop.
    if (bytes[at] == '&' && bytes[at + 1] == '#') {
      at += 2;
      uint32_t value = 0;
      while (at < kStop && bytes[at] >= '0' && bytes[at] <= '9') value = (value * 10 + (bytes[at++] - '0')) & 0xFF;
      address[decoded++] = static_cast<char>(value);
      ++at;
    } else {
      address[decoded++] = static_cast<char>(bytes[at++]);
    }
  }
  const size_t hostLength = std::strlen(IframeHost);
  // With the default host of 11 characters, at least 18 characters must have been decoded. A
  // shorter address cannot match, and its unset rest is not worth comparing.
  if (decoded < kHttpLength + hostLength) return 0;
  // Only the beginning of the address is compared, without regard to case, so any path behind the
  // host is accepted.
  if (!EqualNoCase(reinterpret_cast<const uint8_t*>(address), kHttp, kHttpLength) ||
      !EqualNoCase(reinterpret_cast<const uint8_t*>(address) + kHttpLength, IframeHost, hostLength))
    return 0;
  // The first closing tag wins. Example: found at 70, the tag ends at 79, and a CR LF behind it
  // makes the length 81. A line feed without a carriage return is not counted and stays in the
  // page.
  for (uint32_t p = kIframeCloseFirst; p <= kIframeCloseLast; ++p) {
    if (!EqualNoCase(bytes + p, kIframeClose, kIframeCloseLength)) continue;
    uint32_t end = p + kIframeCloseLength;
    if (bytes[end] == '\r') {
      ++end;
      if (bytes[end] == '\n') ++end;
    }
    return end;
  }
  return 0;
}

}  // namespace

// Stores the match as a half-open range of file offsets. Only this one range is kept;
// Virut_CleanHtml finds further iframes by itself.
bool Virut_MatchIframe(TRemover* remover, const uint8_t* bytes, uint64_t offset) {
  const uint32_t length = IframeLength(bytes);
  if (length == 0) return false;
  TVirutDescriptor* state = State(remover);
  state->HtmlStart = offset;
  state->HtmlEnd = offset + length;
  return true;
}

// ---------------------------------------------------------------- emulation

TResultCode Virut_InstallApiHooks(TRemoverEx* remover) {
  // The order matters: replaced[] is filled in parallel to this table, and the assignments below
  // pick the saved handlers by index. A hook inserted in the middle would make CreateHook call the
  // wrong original.
  static const TFamilyApiHook hooks[] = {{VIRUT_API_CREATE_EVENT_A, Virut_HookCreateEventA},
                                         {VIRUT_API_CREATE_MUTEX_A, Virut_HookCreateMutexA},
                                         {VIRUT_API_CREATE_SEMAPHORE_A, Virut_HookCreateSemaphoreA},
                                         {VIRUT_API_GET_TICK_COUNT, Virut_HookGetTickCount}};
  constexpr uint32_t kHooks = sizeof hooks / sizeof hooks[0];
  TApiHandlerEntry replaced[kHooks] = {};
  if (!remover->AddFamilyApiOverrides(hooks, kHooks, replaced)) return RC_OPERATION_ABORTED;
  TVirutDescriptor* state = State(remover);
  state->SavedCreateEventA = replaced[0];
  state->SavedCreateMutexA = replaced[1];
  state->SavedCreateSemaphoreA = replaced[2];
  state->SavedGetTickCount = replaced[3];
  return 0;
}

// Reads page by page so that an unreadable page costs only what lies from there on. Example: 64
// bytes from 0x401FF0 are read as 16 and then 48. Returns the number of bytes obtained, which may
// be short; it also stops at the 4 GB limit instead of wrapping round.
uint32_t Virut_ReadGuestSpan(TRemoverEx* remover, uint32_t address, uint8_t* buffer, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    const uint64_t at = uint64_t{address} + done;
    if (at > UINT32_MAX) break;
    const uint32_t toPage = 0x1000 - static_cast<uint32_t>(at & 0xFFF);
    const uint32_t want = std::min(toPage, length - done);
    const uint32_t got = remover->ReadGuestMemory(static_cast<uint32_t>(at), buffer + done, want);
    done += got;
    if (got != want) break;
  }
  return done;
}

// Derives the body's range from the data ranges the remover holds. It takes the last range longer
// than 16 bytes, or the first range when no later one is long enough, and leaves the descriptor
// untouched when it returns false.
bool Virut_LocateBody(TRemoverEx* remover) {
  TVirutDescriptor* state = State(remover);
  const uint32_t count = remover->DataRangeCount;
  if (count == 0 || count > REMOVER_DATA_RANGES) return false;
  const TAddressRange* ranges = remover->DataRanges;
  uint32_t i = count - 1;
  while (i > 0 && ranges[i].End - ranges[i].Start <= 16) --i;
  const uint32_t end = ranges[i].End;
  uint32_t start = ranges[i].Start;
  if (end < start) return false;
  // A range too short to be the body alone is joined with the ones before it, as long as the whole
  // span stays below VIRUT_MAX_BODY_SPAN. The end stays fixed and only the start moves down.
  if (end - start < VIRUT_MIN_BODY) {
    for (uint32_t j = i; j-- > 0;) {
      if (ranges[j].Start > end || end - ranges[j].Start >= VIRUT_MAX_BODY_SPAN) break;
      start = ranges[j].Start;
    }
    const uint32_t span = end - start;
    if (span < VIRUT_MIN_BODY || span >= VIRUT_MAX_BODY_SPAN) return false;
  }
  // Tested in 64 bits so that the tail added to the end cannot wrap to a low address.
  if (uint64_t{end} + VIRUT_BODY_TAIL > UINT32_MAX) return false;
  state->BodyStart = start;
  state->BodyEnd = end + VIRUT_BODY_TAIL;
  state->BodyFromRanges = 1;
  return true;
}

// Decides whether the program can be Virut at all, sets up the ranges the step handlers rely on
// and starts the watch. False means this family gives up on the file.
bool Virut_OnEntryPoint(TRemoverEx* remover) {
  TVirutDescriptor* state = State(remover);
  TRemoverDescriptor* d = remover->Descriptor;
  // The run that Virut_WatchApiCalls asked for. Decrypted is already set by then, so
  // single-stepping is not needed: the program runs freely until a Create hook fires and starts
  // the capture.
  if (remover->RunCount == 1) {
    FamilySingleStep(remover, false);
    d->OnStep = ReturnOne<bool, TRemoverEx*>;
    SetIp(remover, state->RestartAddress);
    return true;
  }
  if (!remover->FileHeader || !remover->Sections || !remover->OptionalHeader) return false;
  const uint32_t count = remover->FileHeader->NumberOfSections;
  if (count == 0) return false;
  const TImageSectionHeader& first = remover->Sections[0];
  const TImageSectionHeader& last = remover->Sections[count - 1];
  if (first.VirtualSize == 0 && first.SizeOfRawData == 0) return false;
  // The last section must be large enough in memory and in the file to hold a body, and must carry
  // all the flags in VIRUT_LAST_SECTION_FLAGS, not just some of them.
  if (last.VirtualSize < VIRUT_MIN_BODY || last.SizeOfRawData < VIRUT_MIN_BODY ||
      (last.Characteristics & VIRUT_LAST_SECTION_FLAGS) != VIRUT_LAST_SECTION_FLAGS)
    return false;
  const uint32_t ip = Ip(remover);
  const uint32_t base = remover->ImageBase;
  const TImageSectionHeader* entry = nullptr;
  for (uint32_t i = 0; i < count && !entry; ++i) {
    // The sum is made in 64 bits: a section address from a damaged header could otherwise wrap and
    // seem to contain the entry point.
    const uint64_t start = uint64_t{base} + remover->Sections[i].VirtualAddress;
    if (ip >= start && ip < start + remover->Sections[i].VirtualSize) entry = &remover->Sections[i];
  }
  if (!entry) return false;
  const uint64_t entryStart = uint64_t{base} + entry->VirtualAddress;
  const uint64_t entryEnd = entryStart + entry->VirtualSize;
  const uint64_t lastStart = uint64_t{base} + last.VirtualAddress;
  const uint64_t lastEnd = lastStart + last.VirtualSize;
  const uint64_t lastRawEnd = lastStart + last.SizeOfRawData;
  // The ends are checked before they are narrowed to the 32-bit fields below.
  if (entryEnd > UINT32_MAX || lastEnd > UINT32_MAX || lastRawEnd > UINT32_MAX) return false;
  state->EntrySectionStart = static_cast<uint32_t>(entryStart);
  state->EntrySectionEnd = static_cast<uint32_t>(entryEnd);
  state->LastSectionStart = static_cast<uint32_t>(lastStart);
  state->LastSectionEnd = static_cast<uint32_t>(lastEnd);
  state->BodyStart = state->LastSectionStart;
  state->BodyEnd = static_cast<uint32_t>(lastRawEnd);
  state->HostRangeStart = state->EntrySectionStart;
  state->HostRangeEnd = state->LastSectionEnd;
  state->EntryAddress = ip;

  // Where a decryptor is looked for: the last 4,096 bytes of the entry
  // section, behind any table of the image that lies in them.
  state->TraceStart = entry->VirtualSize <= VIRUT_TRACE_WINDOW ? state->EntrySectionStart
                                                              : state->EntrySectionEnd - VIRUT_TRACE_WINDOW;
  for (const TAddressRange& region : remover->ImageRegions)
    if (region.Start > state->EntrySectionStart && region.End <= state->EntrySectionEnd &&
        region.End > state->TraceStart)
      state->TraceStart = region.End;

  if (!Virut_LocateBody(remover)) return false;
  // Zero stands for "no instruction seen yet" in these three; Virut_OnStep and the capture test
  // for it.
  state->EntryLow = state->EntryHigh = state->BodyLow = 0;
  state->RestartAddress = ip;
  // Kept as the infected state of the entry code. Virut_CleanPe compares it with the bytes
  // captured at the hand-back to see how much has to be restored.
  Virut_ReadGuestSpan(remover, ip, state->EntryBytes, VIRUT_CODE_BYTES);

  bool found = Within(ip, state->BodyStart, state->BodyEnd);
  if (!found && Within(ip, state->TraceStart, state->EntrySectionEnd)) {
    // PUSH imm32 followed by RET is a jump in disguise. Example: 68 00 50 40 00 C3 goes to
    // 0x405000, which counts when that address lies in the body.
    const bool pushRet = remover->Code[0] == 0x68 && remover->Code[5] == 0xC3 &&
                         Within(LoadLe32(remover->Code + 1), state->BodyStart, state->BodyEnd);
    found = pushRet || Virut_TraceRun(remover, ip, state->TraceStart, state->EntrySectionEnd, state->BodyStart,
                                      state->BodyEnd);
  }
  // Reached when the entry point does not visibly lead to the body. If a trace of the code right
  // there fails as well and the entry section has the flags of the last one, the host's code is
  // searched for a jump into the body. Finding none is no refusal: the run is then watched from
  // the ordinary entry point.
  if (!found && uint64_t{ip} + VIRUT_TRIAL_SPAN <= UINT32_MAX &&
      !Virut_TraceRun(remover, ip, ip, ip + VIRUT_TRIAL_SPAN, state->BodyStart, state->BodyEnd) &&
      (entry->Characteristics & VIRUT_LAST_SECTION_FLAGS) == VIRUT_LAST_SECTION_FLAGS) {
    const uint32_t at = Virut_FindJumpIntoBody(remover, ip);
    if (at != 0) {
      // The jump found becomes the entry for the rest of the work: the emulation starts there, a
      // rerun restarts there, and the repair restores the bytes at this address. EntryBytes must
      // therefore be read again.
      state->EntryAddress = state->RestartAddress = at;
      std::memset(state->EntryBytes, 0, sizeof state->EntryBytes);
      Virut_ReadGuestSpan(remover, at, state->EntryBytes, VIRUT_CODE_BYTES);
      SetIp(remover, at);
      // The instruction pointer was moved by hand, so remover->Code still holds the old bytes, and
      // Virut_OnStep below reads it.
      if (remover->ReadCodeAtStop() == 0) return false;
    }
  }
  d->OnStep = Virut_OnStep;
  // Called directly so that the first instruction is examined too, not only those after it.
  return Virut_OnStep(remover);
}

bool Virut_OnStep(TRemoverEx* remover) {
  TVirutDescriptor* state = State(remover);
  // The code bytes at the stop are at hand: the stack is read only at a
  // CALL [mem].
  if (remover->Code[0] == 0xFF && remover->Code[1] == 0x15 && Virut_IsJunkApiCall(remover->Cpu)) {
    // FF 15 with its address is 6 bytes long. The junk call is stepped over before the API watch
    // sees it, so it does not use up the one foreign call each early stage tolerates.
    SetIp(remover, Ip(remover) + 6);
    return true;
  }
  if (!state->Decrypted) {
    // Once set, the flag is not worked out again: it ends the API watch and makes the Create hooks
    // treat the next call as the body's announcement.
    state->Decrypted = Virut_WatchApiCalls(remover) ? 1 : 0;
    if (state->ApiWatchFailed) return false;
  }
  const uint32_t ip = Ip(remover);
  if (ip >= state->TraceStart && ip <= state->EntrySectionEnd) {
    // Tracks the lowest and highest instruction run in the decryptor's window. The capture turns
    // the two into the span to be wiped.
    if (state->EntryLow == 0 || ip < state->EntryLow) state->EntryLow = ip;
    if (ip > state->EntryHigh) state->EntryHigh = ip;
  }
  if (Within(ip, state->BodyStart, state->BodyEnd) && (state->BodyLow == 0 || ip < state->BodyLow))
    state->BodyLow = ip;
  const uint8_t* code = remover->Code;
  if (code[0] == 0xF4) {
    // HLT is privileged and would fault in user mode, so it is passed over as if it were a
    // one-byte no-op.
    SetIp(remover, ip + 1);
  } else if (code[0] == 0x0F && code[1] == 0x31 && state->FakeTsc != 0) {
    // Active only after a signature with a FakeTsc value has matched. Two successive reads differ
    // by exactly VIRUT_FAKE_TSC_STEP, so the time the code measures does not depend on the
    // emulator's speed.
    remover->Cpu->Gpr[CPU_RAX] = state->FakeTsc;
    SetIp(remover, ip + 2);
    state->FakeTsc += VIRUT_FAKE_TSC_STEP;
  }
  return true;
}

bool Virut_MatchesEndOfDecryption(TVirutDescriptor* state, const uint8_t* code, size_t length) {
  // A quick filter, as this runs at each watched step. It lists the first bytes of the patterns in
  // VirutSignatures; a signature that starts with another byte is not found until its first byte
  // is added here.
  const uint8_t first = code[0];
  if (first != 0x85 && first != 0x55 && first != 0xF3 && first != 0xF4) return false;
  // In the order given (one form is the start of another).
  for (const TVirutSignature& s : VirutSignatures) {
    if (!MatchHexSignature(code, length, s.Pattern)) continue;
    // The reason the order counts: the pattern that carries VIRUT_FAKE_TSC is a longer form of the
    // one after it. Were the shorter one tried first, it would match and the counter would stay
    // off.
    if (s.FakeTsc) state->FakeTsc = s.FakeTsc;
    return true;
  }
  return false;
}

// Follows the expected calls as a small state machine: 0 waits for a marked Create call, 1 for an
// affinity call, and 2 and 3 for the tick loops. Returns true when decryption counts as finished,
// either by signature or because a rerun was requested. A call that fits no stage sets
// ApiWatchFailed, on which Virut_OnStep ends the run.
bool Virut_WatchApiCalls(TRemoverEx* remover) {
  TVirutDescriptor* state = State(remover);
  const TApiId id = remover->ApiIdAtStop();
  if (id != 0) {
    const int32_t api = remover->FamilyApiAtStop();
    const bool kernel32 = ApiIdIsOfDll(id, "kernel32.dll");
    bool accepted = false;
    bool ok = true;
    switch (state->ApiState) {
      case 0: {
        uint32_t nameIndex = 0;
        if (api == VIRUT_API_CREATE_EVENT_A || api == VIRUT_API_CREATE_SEMAPHORE_A)
          nameIndex = 3;
        else if (api == VIRUT_API_CREATE_MUTEX_A)
          nameIndex = 2;
        // The name is the fourth argument of CreateEventA and CreateSemaphoreA but the third of
        // CreateMutexA. Zero means the call is none of these.
        if (nameIndex != 0) {
          bool ok2 = true;
          const uint32_t attributes = ArgumentAt(remover, 0, &ok);
          const uint32_t name = ArgumentAt(remover, nameIndex, &ok2);
          if (ok && ok2 && Virut_HasMarker(remover, attributes, name)) {
            state->ApiState = 1;
            accepted = true;
          }
        }
        // One kernel32 call that does not fit is forgiven in this stage; the next one fails the
        // watch. Stage 1 has its own allowance.
        if (!accepted && kernel32 && !state->OtherApiSeen[0]) {
          state->OtherApiSeen[0] = 1;
          accepted = true;
        }
        break;
      }
      case 1:
        if (api == VIRUT_API_SET_PROCESS_AFFINITY_MASK || api == VIRUT_API_SET_THREAD_AFFINITY_MASK) {
          bool ok2 = true;
          const uint32_t handle = ArgumentAt(remover, 0, &ok);
          const uint32_t mask = ArgumentAt(remover, 1, &ok2);
          // 0xFFFFFFFF and 0xFFFFFFFE are the pseudo handles of the current process and the
          // current thread. Real handles, and masks beyond the first two processors, do not
          // advance the stage.
          if (ok && ok2 && handle >= 0xFFFFFFFE && mask < 4) {
            state->ApiState = 2;
            accepted = true;
          }
        }
        if (!accepted && kernel32 && !state->OtherApiSeen[1]) {
          state->OtherApiSeen[1] = 1;
          accepted = true;
        }
        break;
      default:
        if (api == VIRUT_API_GET_TICK_COUNT) {
          ++state->TickCalls;
          accepted = true;
        } else if (api == VIRUT_API_FREE_RESOURCE || api == VIRUT_API_LOCK_RESOURCE) {
          accepted = true;
        }
        break;
    }
    // From stage 2 on there is no allowance: anything but the tick count and the two resource
    // calls ends up here.
    if (!accepted) state->ApiWatchFailed = 1;
  }
  const uint8_t* code = remover->Code;
  // An RDTSC after at least ten tick calls marks a timing loop. The first one only resets the
  // count and moves to stage 3, and a second one triggers the rerun.
  if (code[0] == 0x0F && code[1] == 0x31 && state->TickCalls > 9 && state->ApiState >= 2) {
    if (state->ApiState == 2) {
      state->TickCalls = 0;
      state->ApiState = 3;
    } else {
      // Returning true makes the caller set Decrypted, which the rerun needs. The status is
      // provisional until the capture replaces it.
      state->Status = FS_CANT_CLEAN;
      remover->RequestRerun();
      return true;
    }
  }
  return Virut_MatchesEndOfDecryption(state, code, sizeof remover->Code);
}

// Accepts either sign: a known object name stored inside the body, or the null access list. The
// second may be reached through a security attributes structure or directly, with the argument
// pointing at the descriptor itself. An unreadable address counts as no match.
bool Virut_HasMarker(TRemoverEx* remover, uint32_t securityAttributes, uint32_t name) {
  TVirutDescriptor* state = State(remover);
  if (Within(name, state->BodyStart, state->BodyEnd)) {
    uint8_t text[16];
    if (remover->ReadGuestMemory(name, text, sizeof text) == sizeof text)
      for (const char* marker : VirutMarkers)
        if (std::memcmp(text, marker, std::strlen(marker) + 1) == 0) return true;
  }
  if (securityAttributes == 0) return false;
  uint8_t attributes[12];
  // The 32-bit SECURITY_ATTRIBUTES: a length of 12, a descriptor pointer that is not null and a
  // handle that is not inherited.
  if (remover->ReadGuestMemory(securityAttributes, attributes, sizeof attributes) == sizeof attributes &&
      LoadLe32(attributes) == 12 && LoadLe32(attributes + 4) != 0 && LoadLe32(attributes + 8) == 0) {
    uint8_t record[sizeof kNullDacl];
    if (remover->ReadGuestMemory(LoadLe32(attributes + 4), record, sizeof record) == sizeof record &&
        std::memcmp(record, kNullDacl, sizeof kNullDacl) == 0)
      return true;
  }
  uint8_t record[sizeof kNullDacl];
  return remover->ReadGuestMemory(securityAttributes, record, sizeof record) == sizeof record &&
         std::memcmp(record, kNullDacl, sizeof kNullDacl) == 0;
}

TCpuStatus Virut_HookCreateEventA(TCpuContext* cpu, uint64_t* arguments) {
  return CreateHook(cpu, arguments, &TVirutDescriptor::SavedCreateEventA);
}

TCpuStatus Virut_HookCreateMutexA(TCpuContext* cpu, uint64_t* arguments) {
  return CreateHook(cpu, arguments, &TVirutDescriptor::SavedCreateMutexA);
}

TCpuStatus Virut_HookCreateSemaphoreA(TCpuContext* cpu, uint64_t* arguments) {
  return CreateHook(cpu, arguments, &TVirutDescriptor::SavedCreateSemaphoreA);
}

TCpuStatus Virut_HookGetTickCount(TCpuContext* cpu, uint64_t*) {
  TRemoverEx* remover = FamilyRemoverOf(cpu);
  if (!remover) return EMU_STEP_STOP;
  TVirutDescriptor* state = State(remover);
  // Time advances by one for every ten calls: calls 0 to 9 return VIRUT_TICK_BASE, calls 10 to 19
  // return one more. Loops that wait for the tick to change therefore end after a predictable
  // number of calls.
  cpu->Gpr[CPU_RAX] = state->TickHookCalls / 10 + VIRUT_TICK_BASE;
  ++state->TickHookCalls;
  return CPU_DONE;
}

bool Virut_CaptureBody(TRemoverEx* remover) {
  TVirutDescriptor* state = State(remover);
  const uint32_t ip = Ip(remover);
  // Still in the body as long as the address is at or above BodyStart. The program's own entry
  // point is the exception: reaching it is a hand-back even when it lies above that limit.
  if (ip >= state->BodyStart && ip != remover->EntryPoint) {
    // Gives up on a body that does not return to the host within the limit.
    if (state->StepCount > VIRUT_CAPTURE_STEPS) {
      state->Status = FS_CANT_CLEAN;
      return false;
    }
    return true;
  }
  std::memset(state->CapturedBytes, 0, sizeof state->CapturedBytes);
  // Read now because the body has just put the host's code back in memory. The count may be short
  // near an unreadable page, and the repair uses only what was obtained.
  state->CapturedCount = static_cast<int32_t>(Virut_ReadGuestSpan(remover, ip, state->CapturedBytes, VIRUT_CODE_BYTES));
  // A body located from the data ranges is cut from its start, not from the lowest instruction
  // seen running. This has to come before the two spans below, which both depend on BodyLow.
  if (state->BodyFromRanges) state->BodyLow = state->BodyStart;
  state->EntryPatchOffset = RM_NO_FILE_OFFSET;
  state->BodyLowOffset = RM_NO_FILE_OFFSET;
  if (state->EntryLow != 0 && state->EntryLow < state->BodyLow && state->EntryHigh >= state->EntryLow) {
    state->EntryPatchLength = state->EntryHigh - state->EntryLow;
    // Both ends: the span up to and with the highest instruction's first byte.
    state->EntryPatchOffset = remover->VaToFileSpan(state->EntryLow, state->EntryPatchLength + 1);
  }
  if (state->BodyLow != 0 && state->BodyEnd > state->BodyLow) {
    state->BodyCutLength = state->BodyEnd - state->BodyLow;
    state->BodyLowOffset = remover->VaToFileSpan(state->BodyLow, state->BodyCutLength);
  }
  state->CaptureAddress = ip;
  state->EntryAddressOffset = remover->VaToFileOffset(state->EntryAddress);
  // Replaces the provisional "cannot clean"; returning false then ends the stepping with the spans
  // complete.
  state->Status = FS_INFECTED;
  return false;
}

// A status other than 0 means one of the steps has reached a verdict, provisional or final.
bool Virut_OnHalt(TRemoverEx* remover) { return remover->Descriptor->Status != 0; }

// ---------------------------------------------------------------- repairs

TResultCode Virut_Clean(TRemoverEx* remover, TykBasFile* file) {
  if (remover->FileKind == FK_PE_EXE) return Virut_CleanPe(remover, file);
  if (remover->FileKind == FK_HTML) return Virut_CleanHtml(remover, file);
  return RC_NOT_IMPLEMENTED;
}

TResultCode Virut_CleanPe(TRemoverEx* remover, TykBasFile* file) {
  const TVirutDescriptor* state = State(remover);
  // Everything from BodyLow to the end of the section is cut away, so the host must resume below
  // it; otherwise the repaired program would start in removed bytes.
  if (state->BodyLow == 0 || state->CaptureAddress >= state->BodyLow) return RC_CANNOT_CLEAN;
  TRepairPlan plan(file);
  const TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  const uint32_t count = plan.Headers().SectionCount();
  if (count == 0) return RC_CANNOT_CLEAN;
  const uint64_t base = plan.Optional->ImageBase;

  // The virus's mark: the words from 28 to 46 of the DOS header.
  TImageDosHeader& dos = *plan.Dos;
  // The DOS header is 64 bytes long. With a smaller e_lfanew the PE header overlaps it, and
  // clearing these words would damage the PE header.
  if (dos.e_lfanew >= 64) {
    // Any nonzero word at 28, 32, 36, 38, 40 or 44 counts as the mark; all ten words from 28 to 46
    // are then cleared.
    const bool marked = dos.e_res[0] || dos.e_res[2] || dos.e_oemid || dos.e_oeminfo || dos.e_res2[0] ||
                        dos.e_res2[2];
    if (marked) {
      std::fill(std::begin(dos.e_res), std::end(dos.e_res), uint16_t{0});
      dos.e_oemid = dos.e_oeminfo = 0;
      std::fill(dos.e_res2, dos.e_res2 + 4, uint16_t{0});
      plan.HeadersChanged();
    }
  }
  // Both 0 and RM_NO_FILE_OFFSET mean that the span has no usable place in the file.
  if (state->BodyCutLength != 0 && state->BodyLowOffset != 0 && state->BodyLowOffset != RM_NO_FILE_OFFSET)
    plan.Zero(state->BodyLowOffset, state->BodyCutLength);
  // The decryptor is wiped unless the host resumes at its first byte, where the host's own code
  // belongs. The wipe is planned before the bytes at the entry are written.
  if (state->CaptureAddress != state->EntryLow && state->EntryPatchOffset != 0 &&
      state->EntryPatchOffset != RM_NO_FILE_OFFSET && state->EntryPatchLength != 0)
    plan.Zero(state->EntryPatchOffset, state->EntryPatchLength);

  // The host resumes where the virus was entered, so its code had been overwritten there: the
  // bytes are restored and the entry point stays. Otherwise the header's entry point had been
  // redirected and is set back.
  if (state->CaptureAddress == state->EntryAddress) {
    const uint32_t captured = static_cast<uint32_t>(std::clamp<int32_t>(state->CapturedCount, 0, VIRUT_CODE_BYTES));
    uint32_t length = 0;
    // Finds the last byte that differs. Example: differences at offsets 0 and 5 give a length of
    // 6, and the equal bytes between them are written along. Equal contents give 0 and nothing is
    // written.
    for (uint32_t i = 0; i < captured; ++i)
      if (state->CapturedBytes[i] != state->EntryBytes[i]) length = i + 1;
    if (length != 0) {
      if (state->EntryAddressOffset == RM_NO_FILE_OFFSET || state->EntryAddressOffset == 0) return RC_CANNOT_CLEAN;
      plan.Write(state->EntryAddressOffset, state->CapturedBytes, length);
    }
  } else {
    // The header takes an address relative to the image base, so the captured one must lie inside
    // the image before the base is taken off.
    if (state->CaptureAddress < base || state->CaptureAddress - base >= plan.Optional->SizeOfImage)
      return RC_CANNOT_CLEAN;
    plan.SetEntryPoint(static_cast<uint32_t>(state->CaptureAddress - base));
  }

  // The last section ends where the body began.
  const TImageSectionHeader& last = plan.Sections[count - 1];
  const uint64_t lastStart = base + last.VirtualAddress;
  if (state->BodyLow < lastStart || state->BodyLow - lastStart > last.SizeOfRawData) return RC_CANNOT_CLEAN;
  // Example: a section at 0x40D000 with the body at 0x40E200 keeps 0x1200 bytes. The check above
  // ensures that the section can only shrink.
  const uint32_t size = static_cast<uint32_t>(state->BodyLow - lastStart);
  if (plan.Optional->NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_RESOURCE) {
    TImageDataDirectory& resources = plan.Optional->DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
    const uint64_t start = base + resources.VirtualAddress;
    if (resources.VirtualAddress != 0 && start + resources.Size > state->BodyLow) {
      // The resource directory must not reach into the removed part. Starting at 0x40D000 with the
      // body at 0x40E200, it is cut to 0x1200 bytes; one that starts behind the cut gets size 0.
      resources.Size = start < state->BodyLow ? static_cast<uint32_t>(state->BodyLow - start) : 0;
      plan.HeadersChanged();
    }
  }
  plan.ResizeLastSection(size, size);
  return plan.Apply(RM_RESCAN_FILE);
}

TResultCode Virut_CleanHtml(TRemoverEx* remover, TykBasFile* file) {
  const TVirutDescriptor* state = State(remover);
  int64_t size = 0;
  TResultCode rc = file->GetSize(&size);
  if (rc < 0) return rc;
  const uint64_t fileSize = static_cast<uint64_t>(size);
  if (state->HtmlEnd <= state->HtmlStart || state->HtmlEnd > fileSize) return RC_CANNOT_CLEAN;
  const uint64_t tail = fileSize - state->HtmlEnd;
  // The whole rest of the page is held in memory twice, so its size is limited before anything is
  // allocated.
  if (tail > VIRUT_MAX_HTML_TAIL) return RC_OUT_OF_MEMORY;

  // A page the virus visited more than once holds more than one iframe:
  // the cut is repeated over what follows until none is left, as a scan of
  // the page after each cut would find them, so the page is whole after one
  // repair however many there were. Each cut shortens the page, so the
  // number of cuts is bounded by its size. The bytes before the first cut
  // hold no iframe of their own; the last kIframeReach of them are taken
  // along, since a cut can join them with what follows into a new one.
  const uint64_t carry = std::min<uint64_t>(state->HtmlStart, kIframeReach);
  const uint64_t from = state->HtmlStart - carry;
  const size_t head = static_cast<size_t>(carry);
  const size_t count = static_cast<size_t>(tail);
  // The page's bytes behind the cut, followed by the zeros the matcher may
  // read past the end of the page.
  std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[count + kIframeLookAhead]());
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[head + count + 1]);
  if (!in || !out) return RC_OUT_OF_MEMORY;
  // Treats a short read as a failure: a page rebuilt from incomplete data would lose its end.
  auto readExactly = [&](uint64_t at, uint8_t* into, size_t length) -> TResultCode {
    if (length == 0) return 0;
    uint32_t got = 0;
    const TResultCode r = file->ReadAt(static_cast<int64_t>(at), into, static_cast<uint32_t>(length), &got, nullptr);
    if (r < 0) return r;
    return got == length ? 0 : RC_CANNOT_CLEAN;
  };
  if ((rc = readExactly(from, out.get(), head)) < 0) return rc;
  if ((rc = readExactly(state->HtmlEnd, in.get(), count)) < 0) return rc;

  // out[0, kept) is the page as cut so far; in[next, count) is still to be
  // looked at. After a cut the kept bytes that can now begin an iframe are
  // looked at again, with the bytes that now follow them.
  size_t kept = head;
  size_t next = 0;
  bool recheck = true;
  uint8_t window[kIframeReach + kIframeLookAhead];
  while (true) {
    bool cut = false;
    if (recheck) {
      recheck = false;
      // Only the last kIframeReach kept bytes can belong to an iframe that crosses the join, so
      // earlier ones need no second look.
      const size_t back = std::min<size_t>(kept, kIframeReach);
      // in[next, next + kIframeLookAhead) is there: the page's bytes, then zeros.
      std::memcpy(window, out.get() + kept - back, back);
      std::memcpy(window + back, in.get() + next, kIframeLookAhead);
      std::memset(window + back + kIframeLookAhead, 0, sizeof window - back - kIframeLookAhead);
      for (size_t q = 0; q < back; ++q) {
        const uint32_t length = IframeLength(window + q);
        // An iframe that now starts in the kept bytes reaches past them (it
        // did not start there before the cut).
        if (length == 0 || length <= back - q) continue;
        // The iframe is removed from both sides of the join. Example: with back 110, q 100 and
        // length 60, the last 10 kept bytes are dropped and next moves on by 50.
        kept -= back - q;
        next = std::min<size_t>(next + (length - (back - q)), count);
        cut = recheck = true;
        break;
      }
      // This cut has made a new join, which must be checked before the search moves forward.
      if (cut) continue;
    }
    size_t at = next;
    for (; at < count; ++at) {
      const uint32_t length = IframeLength(in.get() + at);
      if (length == 0) continue;
      std::memcpy(out.get() + kept, in.get() + next, at - next);
      kept += at - next;
      // The clamp keeps next within the page's bytes, so the copy of kIframeLookAhead bytes into
      // the window stays inside the buffer.
      next = std::min<size_t>(at + length, count);
      recheck = cut = true;
      break;
    }
    if (!cut) break;
  }
  // No iframe is left: what remains behind the last cut is taken over unchanged.
  std::memcpy(out.get() + kept, in.get() + next, count - next);
  kept += count - next;

  uint32_t put = 0;
  if (kept) {
    // Writing starts at from, not at HtmlStart, because a cut across the join may have removed
    // some of the carried bytes.
    rc = file->WriteAt(static_cast<int64_t>(from), out.get(), static_cast<uint32_t>(kept), &put, nullptr);
    if (rc < 0) return rc;
    if (put != kept) return RC_CANNOT_CLEAN;
  }
  // The file is shortened only after the write has succeeded in full; a failed write returns with
  // the length unchanged. When nothing was kept, the page simply ends at from.
  rc = file->SetSize(static_cast<int64_t>(from + kept));
  return rc < 0 ? rc : 0;
}

// The installed form.
namespace {
// There is no OnStep here: Virut_OnEntryPoint sets it, and CreateHook later exchanges it for the
// capture. The run is limited to 0x200000 (2,097,152) steps.
constexpr TRemoverDescriptor kVirutForm{.Size = sizeof(TVirutDescriptor),
                                        .Flags = RMF_SINGLE_STEP | RMF_NO_API_FILTER | RMF_MAP_IMAGE_REGIONS,
                                        .StepLimit = 0x200000, .CheckSystem = ReturnSuccess,
                                        .InstallApiHooks = Virut_InstallApiHooks, .CheckFile = Virut_CheckFile,
                                        .OnEntryPoint = Virut_OnEntryPoint, .OnHalt = Virut_OnHalt,
                                        .Clean = Virut_Clean};
}  // namespace

PURGIX_FAMILY_ROW(9, Virut, u"Win32/Virut", u"zqvirut", "RemoverVirut");
// The template argument and the Size in kVirutForm must both name TVirutDescriptor, because
// State() casts the remover's descriptor to that type.
TResultCode Virut_Install(TRemoverEx* remover) { 
  return InstallFamily<TVirutDescriptor>(remover, kVirutForm, LIVE_CHECK_VIRUT, VirutApis, VIRUT_API_COUNT);
}
