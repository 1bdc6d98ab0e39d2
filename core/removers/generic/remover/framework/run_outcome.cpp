#include "remover/framework/run_outcome.h"

#include "remover/framework/descriptor.h"

namespace {
TRunOutcome Outcome;
}

void ResetRunOutcome() { Outcome = TRunOutcome(); }

const TRunOutcome& LastRunOutcome() { return Outcome; }

void NoteRunStatus(int32_t status) {
  switch (status) {
    case FS_INFECTED:
    case FS_INFECTED_CANT_CLEAN:
    case FS_CLEANED:
    case FS_DELETED:
      Outcome.InfectionFound = true;
      break;
    case FS_CANT_CLEAN:
      // An infected file whose repair failed.
      Outcome.InfectionFound = true;
      Outcome.ErrorSeen = true;
      break;
    case FS_CANT_OPEN:
    case FS_CORRUPT:
    case FS_FAILED:
      Outcome.ErrorSeen = true;
      break;
    default:
      break;
  }
}

void NoteRunError() { Outcome.ErrorSeen = true; }

void NoteRunStopped() { Outcome.Stopped = true; }

void NoteRunOutputFailed() {
  Outcome.OutputFailed = true;
  Outcome.ErrorSeen = true;
}

void NoteRunReadOnly() { Outcome.ReadOnly = true; }

void NoteRunLog(const char16_t* path, TResultCode result) {
  Outcome.Logs.push_back({path ? path : u"", result});
  if (result != 0) Outcome.ErrorSeen = true;
}

void NoteRunNotice(const std::u16string& text) {
  for (const std::u16string& said : Outcome.Notices)
    if (said == text) return;
  Outcome.Notices.push_back(text);
}

int RunExitCode(const TRunOutcome& outcome) {
  if (outcome.Stopped || outcome.ErrorSeen) return RUN_EXIT_ERROR;
  return outcome.InfectionFound ? RUN_EXIT_INFECTED : RUN_EXIT_NOTHING_FOUND;
}
