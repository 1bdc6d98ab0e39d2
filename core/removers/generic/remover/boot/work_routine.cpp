/*
 * Carries out one remover run: it reads the switches, then takes the first path that applies:
 * schedule a boot run, set up a given boot script, run a script found beside the program, run a
 * special tool, or scan as an ordinary family. The scan path installs the family and checks
 * memory, and scans targets only if both give 0; an active virus leads to a question and a boot
 * run instead. The boot-run set-up, image check and start hook are replaceable pointers shared by
 * all runs, so replacements must be in place before Run.
 */
#include "remover/boot/work_routine.h"

#include <cstring>
#include <string>
#include <vector>

#include "remover/boot/boot_script.h"
#include "remover/boot/boot_script_text.h"
#include "remover/boot/command_line.h"
#include "remover/framework/front_end.h"
#include "remover/framework/remover.h"
#include "remover/framework/remover_table.h"
#include "remover/framework/run_outcome.h"
#include "remover/framework/text_helpers.h"

namespace {

const char16_t* const kScriptTitle = u"TYK Restore & Remove Tool";
const char16_t* const kTitle = u"Purgix for %s";
const char16_t* const kScanningMemory = u"Scanning memory ...";
const char16_t* const kMemoryScanError =
    u"An error occured during memory scanning (error code: %u).\nPurgix can't tell if the virus is "
    u"active or not,\nand thus can't continue.";
const char16_t* const kVirusActiveQuestion =
    u"The virus is active in memory and may re-infect files that have been already cleaned.\nIt is "
    u"necessary to run the remover during next system boot.\nDo you wish to schedule remover run "
    u"for the next restart ?";
const char16_t* const kBootScanQuestion =
    u"Purgix needs to perform scanning and cleaning during system boot.\nDo you wish to schedule "
    u"remover run for the next restart ?";
const char16_t* const kNoBootImage =
    u"Internal error: Boot file is not available.\nPurgix cannot prepare boot run.";
const char16_t* const kBootRunScheduled =
    u"Purgix will complete its work during next system boot.\nPlease, save your work and reboot "
    u"your PC as soon as possible.";
const char16_t* const kBootRunFailed = u"Failed to setup boot run of the Purgix (Error code %u).";
// Closing lines of a run whose targets the live-system check kept from
// being scanned.
const char16_t* const kNotScannedVirusActive = u"Not scanned: the virus is active in memory";
const char16_t* const kNotScannedBootScan = u"Not scanned: the scan must run during system boot";
const char16_t* const kDeclined = u", and no run at the next restart was scheduled";
const char16_t* const kNotSetUp = u", and the run at the next restart could not be set up";
const char16_t* const kScheduled = u"; the scan runs at the next restart";

// An unknown switch also counts as an option, so it is passed over rather than taken as a path to
// scan.
bool IsOption(const char16_t* arg) { return RunOptionOf(arg) != RUN_OPTION_NONE; }

std::vector<std::u16string> BootListOf(const TRemoverEx* remover) {
  std::vector<std::u16string> list;
  for (const TBootListNode* node = remover->BootList; node; node = node->Next)
    list.emplace_back(node->Text, node->Length);
  return list;
}

// Builds the boot script from the installed family's template or the default.
bool BuildScript(TRemoverEx* remover, const TRemoverTableRow* row, const char16_t* logName,
                 std::string* script) {
  // A family may have no GetBootScript callback, or one that returns null; both cases end with the
  // default template.
  const char* templ = nullptr;
  if (remover->Descriptor && remover->Descriptor->GetBootScript)
    templ = remover->Descriptor->GetBootScript();
  if (!templ) templ = DEFAULT_BOOT_SCRIPT_TEMPLATE;
  return ExpandBootScriptTemplate(templ, BootListOf(remover), row->VirusName, logName, u"", script);
}

// True when the set-up succeeded.
bool ReportBootRunSetup(uint32_t error, bool silent) {
  // An error is shown even in a silent run; silent holds back only the success message.
  if (error != 0) {
    ShowErrorMessage(kBootRunFailed, error);
    return false;
  }
  if (!silent) ShowMessage(kBootRunScheduled);
  return true;
}

}  // namespace

namespace {
uint32_t BootRunNotSupported(const char16_t*, const char*) { return BOOT_RUN_NOT_SUPPORTED; }
TBootRunSetup CurrentBootRunSetup = BootRunNotSupported;
}  // namespace

uint32_t SetupBootRun(const char16_t* shortName, const char* script) {
  return CurrentBootRunSetup(shortName, script);
}

TBootRunSetup SetBootRunSetup(TBootRunSetup setup) {
  TBootRunSetup previous = CurrentBootRunSetup;
  CurrentBootRunSetup = setup ? setup : BootRunNotSupported;
  return previous;
}
namespace {
bool NoBootImage() { return false; }
TBootImageCheck CurrentBootImageCheck = NoBootImage;
TRunBeginsHook ScriptOrSpecialRunHook = nullptr;
}  // namespace

bool IsBootImageAvailable() { return CurrentBootImageCheck(); }

TBootImageCheck SetBootImageCheck(TBootImageCheck check) {
  TBootImageCheck previous = CurrentBootImageCheck;
  CurrentBootImageCheck = check ? check : NoBootImage;
  return previous;
}
void OnScriptOrSpecialRunBegins() {
  if (ScriptOrSpecialRunHook) ScriptOrSpecialRunHook();
}
TRunBeginsHook SetScriptOrSpecialRunHook(TRunBeginsHook hook) {
  TRunBeginsHook previous = ScriptOrSpecialRunHook;
  ScriptOrSpecialRunHook = hook;
  return previous;
}

// Returns 0 both when the check finds nothing and when there is none to make: a NoHeal run, no
// Descriptor or no CheckSystem. Run scans targets only on 0.
TResultCode TRemoverEx::ScanMemory() {
  if (NoHeal || !Descriptor || !Descriptor->CheckSystem) return 0;
  MemoryScanRunning = true;
  BeginTask(kScanningMemory, nullptr, -1, true);
  TResultCode r = Descriptor->CheckSystem(this);
  MemoryScanRunning = false;
  if (r == 0) return 0;
  // These two answers are requests, not errors: the question and flag set here are what Run acts
  // on after it has skipped the scan. Any other nonzero code is shown as an error and marks the
  // run failed, with no boot run requested here.
  if (r == RM_VIRUS_ACTIVE || r == RM_BOOT_RUN_NEEDED) {
    AddBootTarget(u"<all>");
    BootQuestion = r == RM_VIRUS_ACTIVE ? kVirusActiveQuestion : kBootScanQuestion;
    BootRunRequested = true;
    return r;
  }
  ShowErrorMessage(kMemoryScanError, static_cast<uint32_t>(r));
  RunFailed = true;
  return r;
}

// Returns 1 when a switch asked for a boot run or gave a boot script, and 0 on the other paths,
// whether or not the work succeeded. RunFailed is what records a failure.
int TRemoverEx::Run(const TRemoverTableRow* row, char16_t** argv, int argc) {
  const char16_t* defaultTarget = u"<all>";
  char16_t logName[LOG_NAME_CHARS] = {};
  int logArgument = -1;
  bool silent = false;
  bool boot = false;
  bool bootScriptFlag = false;
  std::string bootScriptText;
  bool haveBootScriptText = false;

  // 1. Options; their values stay in the argument list.
  for (int i = 1; i < argc; ++i) {
    switch (RunOptionOf(argv[i])) {
      case RUN_OPTION_NOHEAL: NoHeal = true; break;
      case RUN_OPTION_SILENT: silent = true; break;
      case RUN_OPTION_BOOT: boot = true; break;
      case RUN_OPTION_LOG:
        // A log switch that comes last has no value and is ignored. A boot script switch that
        // comes last leaves haveBootScriptText false, which step 3 turns into a failed run.
        if (i + 1 < argc) {
          logArgument = i + 1;
          // A name that does not fit is not cut into another file's name.
          if (!WideCopy(logName, LOG_NAME_CHARS, argv[i + 1])) logName[0] = 0;
        }
        break;
      case RUN_OPTION_BOOTSCRIPT:
        bootScriptFlag = true;
        if (i + 1 < argc) haveBootScriptText = ReadBootScriptFile(argv[i + 1], false, &bootScriptText);
        break;
      case RUN_OPTION_NONE:
      case RUN_OPTION_UNKNOWN: break;
    }
  }

  // 2. A boot run asked for on the command line.
  if (boot) {
    bool any = false;
    for (int i = 1; i < argc; ++i) {
      if (IsOption(argv[i]) || i == logArgument || (logName[0] && EqualNoCaseAscii(argv[i], logName) &&
                                                    WideLength(argv[i]) == WideLength(logName)))
        continue;
      AddBootTarget(argv[i]);
      any = true;
    }
    if (!any) AddBootTarget(u"<all>");
    std::string script;
    if (!BuildScript(this, row, logName, &script)) {
      RunFailed = true;
      return 1;
    }
    if (!ReportBootRunSetup(SetupBootRun(row->ShortName, script.c_str()), silent)) RunFailed = true;
    return 1;
  }

  // 3. A boot script given on the command line.
  if (bootScriptFlag) {
    if (!haveBootScriptText) {
      RunFailed = true;
      return 1;
    }
    if (!ReportBootRunSetup(SetupBootRun(u"bootrun", bootScriptText.c_str()), silent))
      RunFailed = true;
    return 1;
  }

  // 4. A boot script beside the program.
  std::string lines;
  // argv[0] is read only when argc is above 0. A script found here takes precedence over the row's
  // own remover, special or ordinary.
  if (argc > 0 && ReadProgramBootScript(argv[0], &lines)) {
    SetTitle(kScriptTitle);
    OnScriptOrSpecialRunBegins();
    RunBootScript(lines.c_str());
    return 0;
  }

  // 5. A special repair tool.
  if (row->IsSpecial()) {
    OnScriptOrSpecialRunBegins();
    const TRemoverTables* tables = GetRemoverTables();
    if (row->SpecialIndex > 3 || !tables) return 0;
    const TSpecialRemoverRow& special = tables->SpecialRoutines[row->SpecialIndex];
    if (special.Title) {
      // Passing the title as an argument to "%s" keeps a percent sign in it from being read as a
      // format.
      SetTitle(u"%s", special.Title);
    } else {
      SetTitle(kTitle, row->VirusName);
    }
    if (special.Routine) special.Routine(this, argv, argc);
    return 0;
  }

  // 6. An ordinary family.
  if (NoHeal) NoteRunReadOnly();
  SetTitle(kTitle, row->VirusName);
  VirusName = row->VirusName;
  TResultCode installed = 0;
  if (row->Install) {
    // A failed Install skips the memory check and all targets. The Descriptor flags are read only
    // after success, to pick the target used when no path was given.
    installed = row->Install(this);
    if (installed != 0) RunFailed = true;
    if (installed == 0 && Descriptor && (Descriptor->Flags & RMF_DEFAULT_TARGET_WINDIR))
      defaultTarget = u"<windir>";
  }
  const TResultCode memory = installed == 0 ? ScanMemory() : 0;
  if (installed == 0 && memory == 0) {
    bool anyTarget = false;
    for (int i = 1; i < argc; ++i) {
      if (IsOption(argv[i])) continue;
      anyTarget = true;
      if (ScanTarget(argv[i]) != 0) {
        RunFailed = true;
        // The targets after it are named, so the user knows what is left.
        for (int j = i + 1; j < argc; ++j)
          if (!IsOption(argv[j])) ReportNotScanned(argv[j]);
        break;
      }
    }
    if (!anyTarget && ScanTarget(defaultTarget) != 0) RunFailed = true;
  }
  if (::ShouldStop() || !BootRunRequested) return 0;
  // The check found the virus active (or asked for a boot run): nothing was
  // scanned, and the closing line must not say the work is complete.
  const bool deferred = installed == 0 && memory != 0;
  // Sets the closing line only when the memory check kept the scan from running; a boot run
  // requested after scanning leaves NotScannedLine alone.
  auto notScanned = [&](const char16_t* how) {
    if (!deferred) return;
    NotScannedLine = memory == RM_VIRUS_ACTIVE ? kNotScannedVirusActive : kNotScannedBootScan;
    NotScannedLine += how;
  };
  if (!IsBootImageAvailable()) {
    ShowErrorMessage(kNoBootImage);
    notScanned(kNotSetUp);
    return 0;
  }
  // Only the Win32 program gets here: ask, then schedule.
  std::u16string defaultLog = u"C:\\";
  defaultLog += row->ShortName;
  defaultLog += u".log";
  WideCopy(logName, LOG_NAME_CHARS, defaultLog.c_str());
  std::u16string checkBox = u"Save log to ";
  checkBox += logName;
  // ScanMemory sets BootQuestion along with its request; a request without a question gets the
  // general one.
  if (!BootQuestion) BootQuestion = kBootScanQuestion;
  bool saveLog = false;
  if (!AskYesNo(BootQuestion, checkBox.c_str(), &saveLog)) {
    notScanned(kDeclined);
    return 0;
  }
  if (!saveLog) logName[0] = 0;
  std::string script;
  // If the script cannot be built, && stops before SetupBootRun, and the closing line is the same
  // as for a failed set-up.
  const bool scheduled = BuildScript(this, row, logName, &script) &&
                         ReportBootRunSetup(SetupBootRun(row->ShortName, script.c_str()), false);
  notScanned(scheduled ? kScheduled : kNotSetUp);
  return 0;
}
