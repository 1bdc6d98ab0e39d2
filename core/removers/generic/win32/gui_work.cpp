#include "win32/gui_work.h"

#include <memory>
#include <new>

#include "machine/run/client.h"
#include "platform/win/unfollowed_links.h"
#include "remover/framework/remover.h"
#include "remover/boot/work_routine.h"
#include "runtime/registry_values.h"
#include "runtime/shield.h"
#include "win32/win32_live_system.h"
#include "win32/win32_services.h"

void PrepareProcess() {
  EnablePrivileges();
  EmuStartup();
  InstallWin32Services();
  InstallLiveSystemChecks();
}

int RunRemoverWork(const TRemoverTableRow* row, char16_t** argv, int argc, void (*scriptOrSpecialRun)(),
                   bool* runFailed, std::u16string* notScanned) {
  *runFailed = true;
  notScanned->clear();
  std::unique_ptr<TRemoverEx> remover(new (std::nothrow) TRemoverEx);
  if (!remover) return 0;
  uint32_t cookie = 0;
  ControlResidentShield(&cookie, true);
  const TRunBeginsHook previous = SetScriptOrSpecialRunHook(scriptOrSpecialRun);
  int result = 0;
  try {
    result = remover->Run(row, argv, argc);
    *runFailed = remover->RunFailed || remover->LeftInfected;
    *notScanned = remover->NotScannedLine;
  } catch (...) {
    // A fault of the run ends it; the shield is resumed all the same.
  }
  SetScriptOrSpecialRunHook(previous);
  ControlResidentShield(&cookie, false);
  return result;
}

std::u16string UnfollowedLinksNote() { return PlatformUnfollowedLinksNote(); }
