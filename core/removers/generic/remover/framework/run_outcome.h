// What one run found and how it ended, kept for a front end that reports it
// beyond the screen: the Linux program turns it into its exit code and tells
// where the logs went. One run at a time; the boot-time frame resets it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result_codes.h"

// A log the run opened or tried to open.
struct TRunLog {
  std::u16string Path;  // as the run named it (a Windows path)
  TResultCode Result;   // 0 when opened
};

struct TRunOutcome {
  // A file or registry value was found infected, whether or not it was
  // cleaned.
  bool InfectionFound = false;
  // Something could not be checked or repaired: a target, file, folder or
  // registry that could not be opened, a file that could not be judged, a
  // failed repair or script step, a log that could not be created, or a run
  // that ended early on an error.
  bool ErrorSeen = false;
  // The user stopped the run (Esc): what was not reached was not checked.
  bool Stopped = false;
  // Standard output (the screen's text) could not be written: the run was
  // ended there, since nobody could read what it reports.
  bool OutputFailed = false;
  // A scan that heals nothing (-noheal): it writes nothing on a drive, the
  // program's own start-up entry included.
  bool ReadOnly = false;
  std::vector<TRunLog> Logs;
  // What is said apart from the run's lines, once each, and counts for
  // nothing in its outcome: journals of interrupted repairs on drives this
  // run does not have (the Linux program writes them on standard error).
  std::vector<std::u16string> Notices;
};

// Exit codes of a program that reports the outcome the way scanners do.
inline constexpr int RUN_EXIT_NOTHING_FOUND = 0;
inline constexpr int RUN_EXIT_INFECTED = 1;
inline constexpr int RUN_EXIT_ERROR = 2;

void ResetRunOutcome();
const TRunOutcome& LastRunOutcome();

// A status shown for a file, folder, value or script step.
void NoteRunStatus(int32_t status);
void NoteRunError();
void NoteRunStopped();
// Also an error.
void NoteRunOutputFailed();
void NoteRunReadOnly();
void NoteRunLog(const char16_t* path, TResultCode result);
void NoteRunNotice(const std::u16string& text);

// 2 when the run was stopped or met an error (an incomplete check is never
// an all-clear), else 1 when anything was found infected, else 0.
int RunExitCode(const TRunOutcome& outcome);
