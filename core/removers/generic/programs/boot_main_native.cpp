// Windows entry of PurgixBoot: the native-subsystem image the Session Manager
// starts from BootExecute. No C library starts it: the entry runs the static
// constructors itself, hands the image path and command line of the process
// parameters to NativeStartup, runs the static destructors and ends the
// process.
#include <string>

#include "platform/nt_console.h"
#include "platform/nt_process.h"
#include "families/remover_rows.h"
#include "platform/win/native/native_process.h"
#include "platform/win/unfollowed_links.h"
#include "remover/boot/native_startup.h"
#include "remover/framework/remover.h"

extern "C" void PURGIX_NTAPI NtProcessStartup(void* peb) {
  NativeRunConstructors();
  UNICODE_STRING image{}, line{};
  NativeProcessParameters(peb, &image, &line);
  TNativeProcessParameters parameters{image, line};
  TNativePeb ourPeb{&parameters};
  SetRemoverTables(&FamilyRemoverTables);
  // The walk never follows a junction, symbolic link or mount point, and
  // says so of each.
  SetUnfollowedLinkQuery(PlatformUnfollowedLink);
  NativeStartup(&ourPeb);
  // Links the walk did not follow each had their line; what they lead to
  // was not scanned, which is said once, with how to scan it.
  std::u16string links = PlatformUnfollowedLinksNote();
  if (!links.empty()) {
    links = u"\n" + links + u"\n";
    UNICODE_STRING text{static_cast<USHORT>(links.size() * 2), static_cast<USHORT>(links.size() * 2), links.data()};
    NtDisplayString(&text);
  }
  NativeRunExitRoutines();
  NativeTerminateProcess(0);
}
