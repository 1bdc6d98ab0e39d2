// What a run found, as statuses are shown, and the exit code it gives.
#include "remover/framework/run_outcome.h"

#include <gtest/gtest.h>

#include <vector>

#include "remover/framework/descriptor.h"
#include "remover/framework/front_end.h"

namespace {

// One failing status decides the code however many others there are: FS_CLEANED alone gives
// RUN_EXIT_INFECTED, but FS_CLEANED followed by FS_CANT_OPEN gives RUN_EXIT_ERROR. A file that was
// repaired or deleted still counts as found, so it does not bring the run back to
// RUN_EXIT_NOTHING_FOUND.
TEST(RunOutcome, StatusesShownMakeTheExitCode) {
  struct Case {
    std::vector<int32_t> statuses;
    bool stopped;
    int exitCode;
  } const cases[] = {
      {{}, false, RUN_EXIT_NOTHING_FOUND},
      {{FS_OK, FS_SCANNING, FS_NONE, FS_SUCCEEDED, FS_COPIED}, false, RUN_EXIT_NOTHING_FOUND},
      {{FS_INFECTED}, false, RUN_EXIT_INFECTED},
      {{FS_INFECTED_CANT_CLEAN}, false, RUN_EXIT_INFECTED},
      {{FS_OK, FS_CLEANED}, false, RUN_EXIT_INFECTED},
      {{FS_DELETED}, false, RUN_EXIT_INFECTED},
      {{FS_CANT_CLEAN}, false, RUN_EXIT_ERROR},  // a failed repair
      {{FS_CANT_OPEN}, false, RUN_EXIT_ERROR},
      {{FS_CORRUPT}, false, RUN_EXIT_ERROR},
      {{FS_FAILED}, false, RUN_EXIT_ERROR},
      {{FS_CLEANED, FS_CANT_OPEN}, false, RUN_EXIT_ERROR},
      {{}, true, RUN_EXIT_ERROR},  // stopped: what was not reached was not checked
      {{FS_CLEANED}, true, RUN_EXIT_ERROR},
  };
  for (const Case& c : cases) {
    // The outcome outlives each row, so without this an earlier row's infection or error would
    // carry into the next row's exit code.
    ResetRunOutcome();
    // Statuses reach the outcome through the front-end roles, shown or not.
    for (int32_t status : c.statuses) UpdateTask(BeginTask(u"%s", u"C:\\x", FS_NONE, false), status, true);
    if (c.stopped) NoteRunStopped();
    EXPECT_EQ(RunExitCode(LastRunOutcome()), c.exitCode) << c.statuses.size() << " statuses, stopped " << c.stopped;
  }
  ResetRunOutcome();
}

TEST(RunOutcome, LogsAndErrors) {
  ResetRunOutcome();
  NoteRunLog(u"C:\\a.log", 0);
  EXPECT_EQ(RunExitCode(LastRunOutcome()), RUN_EXIT_NOTHING_FOUND);
  // A log noted with 0 left the code at nothing found; this failure code alone turns it into an
  // error, and both logs stay listed in the order noted.
  NoteRunLog(u"D:\\b.log", RC_PATH_NOT_FOUND);
  EXPECT_EQ(RunExitCode(LastRunOutcome()), RUN_EXIT_ERROR) << "a log asked for and not written";
  ASSERT_EQ(LastRunOutcome().Logs.size(), 2u);
  EXPECT_EQ(LastRunOutcome().Logs[1].Path, u"D:\\b.log");
  // Clears the failed log's error first, or the next check would pass even if NoteRunError did
  // nothing.
  ResetRunOutcome();
  NoteRunError();
  EXPECT_EQ(RunExitCode(LastRunOutcome()), RUN_EXIT_ERROR);
  ResetRunOutcome();
  EXPECT_TRUE(LastRunOutcome().Logs.empty());
}

}  // namespace
