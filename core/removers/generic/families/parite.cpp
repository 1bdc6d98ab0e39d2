// Win32/Parite: the virus adds a last section, moves the entry point there
// and decrypts itself in a loop closed by a JNZ. Behind a call in the
// decrypted code it keeps a 76-byte record of the host: its image base and
// entry point and the file offsets and original bytes of up to two 8-byte
// patches it made in the host. Executables are single-stepped through the
// loop to that call; the record, checked against the file's headers, gives
// the patches back and the entry point the last section is removed with.
// Its dropped DLLs are known by their entry code and deleted.
#include <cstring>

#include "families/families.h"
#include "families/family_installs.h"
#include "remover/framework/descriptor.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/file.h"

const char* const PariteDllSignature = "807C2408010F858601000060BE2E--44008DBED2";
// PUSH EBP; MOV EBP, ESP; SUB ESP, imm32: the routine the record's call leads to.
const char* const PariteHostCallSignature = "558BEC81";

namespace {

TPariteDescriptor* State(TRemoverEx* remover) { return static_cast<TPariteDescriptor*>(remover->Descriptor); }

uint32_t Ip(const TRemoverEx* remover) { return static_cast<uint32_t>(remover->Regs[16]); }

uint32_t LastListed(const TPariteDescriptor* state) { return state->LoopList[state->LoopCount - 1]; }

}  // namespace

void Parite_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  if (remover->FileKind == FK_PE_EXE) {
    descriptor->Action = RM_ACTION_EMULATE;
    return;
  }
  if (remover->FileKind != FK_PE_DLL || remover->EntryFileOffset == RM_NO_FILE_OFFSET) return;
  uint8_t code[32];
  if (StreamReadExact(descriptor->File, remover->EntryFileOffset, code, sizeof code) &&
      MatchHexSignature(code, sizeof code, PariteDllSignature))
    descriptor->Action = RM_ACTION_DELETE;
}

bool Parite_OnEntryPoint(TRemoverEx* remover) {
  TPariteDescriptor* state = State(remover);
  state->LoopList[0] = remover->EntryPoint;
  state->LoopCount = 1;
  state->OnStep = Parite_RecordLoop;
  return true;
}

bool Parite_RecordLoop(TRemoverEx* remover) {
  TPariteDescriptor* state = State(remover);
  if (!remover->Regs || state->LoopCount == 0) return false;
  const uint32_t ip = Ip(remover);
  if (ip < state->LoopList[0] || uint64_t{ip} > uint64_t{LastListed(state)} + 16) return false;
  // Each listed address is there once: the one found at a guess is the
  // one the whole search would find.
  const uint32_t count = state->LoopCount;
  uint32_t i = state->LoopNext;
  if (i >= count || state->LoopList[i] != ip) {
    i = state->LoopTop;
    if (i >= count || state->LoopList[i] != ip) {
      i = 0;
      while (i < count && state->LoopList[i] != ip) ++i;
      if (i == count) {
        state->LoopList[state->LoopCount++] = ip;
        return state->LoopCount < PARITE_LOOP_ADDRESSES;
      }
    }
    state->LoopTop = i;
  }
  state->LoopNext = i + 1;
  // Only a JNZ met again closes the loop; any other repeated address is
  // the loop still running. The way out is behind the loop's last
  // instruction, wherever the JNZ stands in it: the instruction behind a
  // JNZ at the loop's top is still inside the loop.
  if (remover->Code[0] == 0x75) {
    state->LoopExit = LastListed(state) + 2;
    state->OnStep = Parite_OnStepLoop;
  }
  return true;
}

bool Parite_OnStepLoop(TRemoverEx* remover) {
  TPariteDescriptor* state = State(remover);
  if (!remover->Regs) return false;
  const uint32_t ip = Ip(remover);
  if (ip == state->LoopExit) {
    std::memset(state->LoopList, 0, sizeof state->LoopList);
    state->LoopCount = 0;
    state->LoopNext = 0;
    state->LoopTop = 0;
    state->OnStep = Parite_CheckHostRecord;
    return Parite_CheckHostRecord(remover);
  }
  return ip >= state->LoopList[0] && ip <= LastListed(state);
}

void Parite_DecodeRecord(uint8_t* record) {
  uint8_t heap[16];
  for (uint32_t n = 0; n < 16; ++n) {
    const uint8_t b = record[(n & 1 ? PARITE_RECORD_PATCH2 + 4 : PARITE_RECORD_PATCH1 + 4) + n / 2];
    uint32_t i = n;
    heap[i] = b;
    while (i > 0 && heap[i] > heap[(i - 1) / 2]) {
      const uint8_t parent = heap[(i - 1) / 2];
      heap[(i - 1) / 2] = heap[i];
      heap[i] = parent;
      i = (i - 1) / 2;
    }
  }
  uint32_t entry = LoadLe32(record + PARITE_RECORD_ENTRY);
  for (uint32_t k = 0; k < 4; ++k) entry ^= LoadLe32(heap + 4 * k);
  StoreLe32(record + PARITE_RECORD_ENTRY, entry);
}

bool Parite_CheckHostRecord(TRemoverEx* remover) {
  TPariteDescriptor* state = State(remover);
  TRemoverDescriptor* d = remover->Descriptor;
  if (!remover->Regs || !remover->OptionalHeader) return false;
  if (++state->LoopCount > PARITE_RECORD_STEPS) return false;
  const uint32_t ip = Ip(remover);
  if (ip < remover->ImageBase) return false;
  if (remover->Code[0] != 0xE8) return true;

  uint8_t record[PARITE_RECORD_SIZE];
  if (remover->ReadGuestMemory(ip, record, sizeof record) != sizeof record) return false;
  const uint32_t target = ip + 5 + LoadLe32(record + 1);
  uint8_t prologue[32];
  if (remover->ReadGuestMemory(target, prologue, sizeof prologue) != sizeof prologue ||
      !MatchHexSignature(prologue, sizeof prologue, PariteHostCallSignature))
    return false;
  d->Status = FS_INFECTED;
  const uint32_t low = LoadLe32(record + PARITE_RECORD_LOW);
  const bool consistent = LoadLe32(record + PARITE_RECORD_BASE) == remover->OptionalHeader->ImageBase &&
                          low < LoadLe32(record + PARITE_RECORD_HIGH) &&
                          LoadLe32(record + PARITE_RECORD_PATCH1) < low &&
                          LoadLe32(record + PARITE_RECORD_PATCH2) < low;
  if (!consistent) {
    d->Status = FS_CORRUPT;
  } else {
    if (record[PARITE_RECORD_ENCODED] == 8) Parite_DecodeRecord(record);
    if (LoadLe32(record + PARITE_RECORD_ENTRY) > remover->OptionalHeader->SizeOfImage) d->Status = FS_CORRUPT;
  }
  std::memcpy(state->HostRecord, record, sizeof record);
  return false;
}

TResultCode Parite_Clean(TRemoverEx* remover, TykBasFile* file) {
  const TPariteDescriptor* state = State(remover);
  TRepairPlan plan(file);
  TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  const uint32_t count = plan.File->NumberOfSections;
  if (count < 2) return RC_CANNOT_CLEAN;
  // The host's entry must lie before the section that goes: an entry of 0
  // would keep the virus's, inside it.
  const uint32_t entry = LoadLe32(state->HostRecord + PARITE_RECORD_ENTRY);
  if (entry == 0 || entry >= plan.Sections[count - 1].VirtualAddress) return RC_CANNOT_CLEAN;
  // A patch lies in the host's raw data, behind the headers, whole inside
  // the file (checked by the plan before anything is written).
  for (const uint32_t at : {PARITE_RECORD_PATCH1, PARITE_RECORD_PATCH2}) {
    const uint32_t offset = LoadLe32(state->HostRecord + at);
    if (offset == 0) continue;
    if (offset < plan.Optional->SizeOfHeaders) return RC_CANNOT_CLEAN;
    plan.Write(offset, state->HostRecord + at + 4, PARITE_PATCH_SIZE);
  }
  plan.RemoveLastSection(entry);
  return plan.Apply();
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kPariteForm{.Size = sizeof(TPariteDescriptor), .Flags = RMF_SINGLE_STEP | RMF_STEP_LEAVES_PROCESSOR,
                                         .CheckSystem = ReturnSuccess, .CheckFile = Parite_CheckFile,
                                         .OnEntryPoint = Parite_OnEntryPoint, .Clean = Parite_Clean};
}  // namespace

PURGIX_FAMILY_ROW(1, Parite, u"Win32/Parite", u"zqparite", "RemoverParite");
TResultCode Parite_Install(TRemoverEx* remover) {
  return InstallFamily<TPariteDescriptor>(remover, kPariteForm, LIVE_CHECK_PARITE);
}
