// Windows back end of registry batches: the system's registry makes each
// change as it is made, so there is nothing to hold back and nothing to
// write at the end (see platform/registry_batch.h for how callers order
// their changes instead).
#include "platform/registry_batch.h"

void PlatformBeginRegistryBatch() {}

NTSTATUS PlatformEndRegistryBatch(bool) { return STATUS_SUCCESS; }
