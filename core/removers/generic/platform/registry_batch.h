// Groups the registry changes of one repair, so that they land together.
//
// Linux back end: while a batch is open, changes are made to the hives in
// memory only (every registry call of the process sees them); Commit writes
// each changed hive once (see platform/registry_hive.h), so a kill leaves
// every hive as it was or with all the batch's changes. Hives are written in
// the order they were first changed; when one cannot be written, it and the
// hives after it keep none of the batch's changes and Commit fails (a hive
// written before it keeps them: the caller orders its changes so that this
// state is one the next run finishes). A batch left without Commit, or one
// in which a change was lost (a registry call that failed part way), leaves
// every hive it touched as it was on disk.
//
// Windows back end: the real registry makes each change as it is made;
// Commit only reports success. Callers order their changes so that every
// state a kill can leave is one the next run recognises and finishes.
//
// Batches nest: only the outermost one writes, and a nested batch left
// without Commit makes the outermost one drop everything.
#pragma once

#include "platform/nt_types.h"

void PlatformBeginRegistryBatch();
NTSTATUS PlatformEndRegistryBatch(bool commit);

class TRegistryBatch {
 public:
  TRegistryBatch() { PlatformBeginRegistryBatch(); }
  ~TRegistryBatch() {
    if (!Ended) PlatformEndRegistryBatch(false);
  }
  TRegistryBatch(const TRegistryBatch&) = delete;
  TRegistryBatch& operator=(const TRegistryBatch&) = delete;

  NTSTATUS Commit() {
    Ended = true;
    return PlatformEndRegistryBatch(true);
  }

 private:
  bool Ended = false;
};
