// Small helpers the families' callbacks share.
#pragma once

#include "cpu/cpu_context.h"
#include "machine/run/client.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/remover.h"

// Turns the stop after every instruction on or off for the rest of the
// file's runs.
inline void FamilySingleStep(TRemoverEx* remover, bool on) {
  if (on)
    remover->Descriptor->Flags |= RMF_SINGLE_STEP;
  else
    remover->Descriptor->Flags &= ~RMF_SINGLE_STEP;
}

// The run context an API override was called for (the machine's client),
// or null when there is none or it has no family installed.
inline TRemoverEx* FamilyRemoverOf(TCpuContext* cpu) {
  auto* remover = static_cast<TRemoverEx*>(EmuGetClientContext(cpu));
  return remover && remover->Descriptor ? remover : nullptr;
}
