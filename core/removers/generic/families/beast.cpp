// Win95/Beast: two blocks of the virus hidden in OLE compound documents,
// found anywhere in the file and overwritten with zeros.
#include <algorithm>

#include "families/families.h"
#include "families/family_installs.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/file.h"

const char* const BeastBlock1Signature =
    "0200692E65786500433A5C492E455845000000030009000000433A5C492E455845";
const char* const BeastBlock2Signature =
    "000000000000A84D40001000000038484000D8294000DC284000042940002C294000124545787465726E616C457863"
    "657074696F6E90558BEC5389D389C2C1EA";

namespace {

// The matcher is offered 2,048 readable bytes at every position.
constexpr size_t kMatchWindow = 2048;

TBeastDescriptor* State(TRemover* remover) { return static_cast<TBeastDescriptor*>(remover->Descriptor); }

}  // namespace

bool Beast_MatchBody(TRemover* remover, const uint8_t* bytes, uint64_t offset) {
  TBeastDescriptor* state = State(remover);
  if (MatchHexSignature(bytes, kMatchWindow, BeastBlock1Signature)) {
    state->Block1Offset = offset;
    state->Block1Length = BEAST_BLOCK1_LENGTH;
  }
  if (MatchHexSignature(bytes, kMatchWindow, BeastBlock2Signature)) {
    state->Block2Offset = offset;
    state->Block2Length = BEAST_BLOCK2_LENGTH;
  }
  return state->Block1Length != 0 && state->Block2Length != 0;
}

void Beast_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  if (remover->FileKind != FK_COMPOUND_DOCUMENT) return;
  if (!remover->ScanFileBytes(Beast_MatchBody)) return;
  descriptor->Status = FS_INFECTED;
  descriptor->Action = RM_ACTION_CLEAN;
}

TResultCode Beast_Clean(TRemoverEx* remover, TykBasFile* file) {
  TBeastDescriptor* state = State(remover);
  // Both blocks lie inside the file (they were found there); a block that
  // would reach past its end is cut at the end. Both are checked before
  // either is written.
  TRepairPlan plan(file);
  const uint64_t size = plan.FileSize();
  const uint64_t blocks[2][2] = {{state->Block1Offset, state->Block1Length},
                                 {state->Block2Offset, state->Block2Length}};
  for (const auto& block : blocks) {
    if (!block[1]) continue;
    if (block[0] >= size) plan.Refuse();
    else plan.Zero(block[0], std::min(block[1], size - block[0]));
  }
  return plan.Apply();
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kBeastForm{.Size = sizeof(TBeastDescriptor), .CheckFile = Beast_CheckFile,
                                        .Clean = Beast_Clean};
}  // namespace

PURGIX_FAMILY_ROW(19, Beast, u"Win95/Beast", u"zqbeast", "RemoverBeast");
TResultCode Beast_Install(TRemoverEx* remover) {
  return InstallFamily<TBeastDescriptor>(remover, kBeastForm, LIVE_CHECK_COUNT);
}
