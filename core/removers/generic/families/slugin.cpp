// Win32/Slugin: its DLL is deleted; infected programs and DLLs carry a
// 128-byte trailer naming where the host bytes overwritten at the entry
// point were kept, and are repaired by putting them back and cutting the
// virus off.
#include <memory>
#include <new>

#include "families/families.h"
#include "families/family_installs.h"
#include "remover/framework/descriptor.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/file.h"

const char* const SluginDllSignature =
    "656C702E646C6C0077733268656C702E646C6C0025733A25733A257300000000504F53543A2573004745543A2573"
    "000025733A25733A25733A25733A61757468";
const char* const SluginEntrySignature =
    "60E8000000005B81EB--------83EC748BEC8B83--------8945008B83--------03450089452C8B83";

namespace {

TSluginDescriptor* State(TRemoverEx* remover) { return static_cast<TSluginDescriptor*>(remover->Descriptor); }

}  // namespace

void Slugin_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  TSluginDescriptor* state = State(remover);
  TykBasSeekableStream* file = descriptor->File;
  const uint32_t kind = remover->FileKind;
  if (kind != FK_PE_EXE && kind != FK_PE_DLL) return;
  const uint64_t size = remover->FileSize;

  // The virus's own DLL.
  if (kind == FK_PE_DLL && size == SLUGIN_DLL_SIZE) {
    uint8_t text[64];
    if (StreamReadExact(file, SLUGIN_DLL_TEXT_OFFSET, text, sizeof text) &&
        MatchHexSignature(text, sizeof text, SluginDllSignature)) {
      descriptor->Action = RM_ACTION_DELETE;
      return;
    }
  }

  // An infected host: the virus's entry code, and a trailer that fits the
  // headers.
  if (!remover->OptionalHeader) return;
  const uint32_t entry = remover->OptionalHeader->AddressOfEntryPoint;
  const uint32_t entryOffset = remover->RvaToFileOffset(entry);
  if (entryOffset == RM_NO_FILE_OFFSET) return;
  uint8_t code[64];
  if (!StreamReadExact(file, entryOffset, code, sizeof code)) return;
  if (!MatchHexSignature(code, sizeof code, SluginEntrySignature)) return;
  if (size < sizeof state->Trailer) return;
  if (!StreamReadExact(file, size - sizeof state->Trailer, state->Trailer, sizeof state->Trailer)) return;
  if (LoadLe32(state->Trailer) != static_cast<uint32_t>(remover->OptionalHeader->ImageBase) ||
      LoadLe32(state->Trailer + 4) != entry)
    return;

  const uint32_t keptLength = LoadLe32(state->Trailer + 20);
  const uint32_t keptOffset = LoadLe32(state->Trailer + 24);
  if (kind == FK_PE_EXE) {
    // The virus body, a program of its own, was appended whole.
    if (size < SLUGIN_BODY_SIZE + 2) return;
    state->TruncateAt = size - SLUGIN_BODY_SIZE;
    uint8_t mark[2];
    if (!StreamReadExact(file, state->TruncateAt, mark, 2) || mark[0] != 'M' || mark[1] != 'Z') return;
  } else {
    state->TruncateAt = keptOffset;
  }
  state->SourceOffset = keptOffset;
  state->CopyLength = keptLength;
  // The kept bytes lie in the file, and go back inside what stays of it.
  const uint64_t sourceEnd = uint64_t{keptOffset} + keptLength;
  const uint64_t destEnd = uint64_t{entryOffset} + keptLength;
  if (keptOffset <= size && keptLength <= SLUGIN_MAX_COPY && sourceEnd <= size &&
      destEnd <= state->TruncateAt) {
    state->DestOffset = entryOffset;
    descriptor->Action = RM_ACTION_CLEAN;
    descriptor->Status = FS_INFECTED;
  } else {
    descriptor->Action = RM_ACTION_NONE;
  }
}

TResultCode Slugin_Clean(TRemoverEx* remover, TykBasFile* file) {
  TSluginDescriptor* state = State(remover);
  // Everything is read and checked before the first write: the kept bytes
  // go back inside the entry section's raw data, and the cut takes only
  // what the virus appended.
  TRepairPlan plan(file);
  TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  if (state->CopyLength) {
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[state->CopyLength]);
    if (!bytes) return RC_OUT_OF_MEMORY;
    uint32_t got = 0;
    rc = file->ReadAt(state->SourceOffset, bytes.get(), state->CopyLength, &got, nullptr);
    if (rc < 0) return rc;
    if (got != state->CopyLength) return RC_READ_FAULT;
    plan.Write(state->DestOffset, bytes.get(), state->CopyLength);
  }
  plan.Truncate(state->TruncateAt);
  return plan.Apply();
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kSluginForm{.Size = sizeof(TSluginDescriptor), .CheckSystem = ReturnSuccess,
                                         .CheckFile = Slugin_CheckFile, .Clean = Slugin_Clean};
}  // namespace

PURGIX_FAMILY_ROW(17, Slugin, u"Win32/Slugin", u"zqslugin", "RemoverSlugin");
TResultCode Slugin_Install(TRemoverEx* remover) {
  return InstallFamily<TSluginDescriptor>(remover, kSluginForm, LIVE_CHECK_SLUGIN);
}
