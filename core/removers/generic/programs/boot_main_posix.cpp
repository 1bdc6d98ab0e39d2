// Linux entry of PurgixBoot: the rescue-disk use of the boot-time program.
// It runs over a Windows installation whose drives are mapped to host
// folders and hands the process parameters to NativeStartup as the Session
// Manager would: the image path (as a Windows path when the program lies
// inside a mapped drive) and the command line.
//
// What a command-line program owes its user and the boot screen has no use
// for lives here: arguments and drive settings are checked before anything
// is scanned (problems go to standard error), output that is not a terminal
// gets whole lines, the user is told where the logs went, and the exit code
// says what the run found: 0 nothing, 1 infections, 2 an error or a stopped
// run. Ctrl-C, SIGTERM and SIGHUP stop the run as Esc does; a run locks
// every mapped drive, so a second copy over the same drive is refused; and
// a run from the command line ends without the boot-time countdown, since
// no operating system loads after it here.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "families/remover_rows.h"
#include "families/setting_files.h"
#include "platform/host_names.h"
#include "platform/host_paths.h"
#include "platform/nt_process.h"
#include "platform/nt_rtl.h"
#include "platform/run_lock.h"
#include "platform/stop_signals.h"
#include "remover/boot/boot_script.h"
#include "remover/boot/boot_script_text.h"
#include "remover/boot/command_line.h"
#include "remover/boot/console_ui.h"
#include "remover/boot/native_startup.h"
#include "remover/framework/remover.h"
#include "remover/framework/remover_table.h"
#include "remover/framework/run_outcome.h"
#include "remover/framework/text_helpers.h"
#include "runtime/file_security.h"

namespace {

std::u16string Widen(const std::string& utf8) {
  std::u16string out;
  if (!PlatformUtf8ToUtf16(utf8, &out)) {
    // Bytes that are not UTF-8 are taken one to one.
    out.clear();
    for (unsigned char c : utf8) out.push_back(c);
  }
  return out;
}

// The program's path as Windows sees it: "L:\..." when it lies in a mapped
// drive, else its host path with '\' separators (its name still chooses
// the family; a boot script beside it cannot be reached).
// The Windows path ("L:\...") of a host path that lies in a mapped drive
// (its folder as the drive map resolves it), or false.
bool WindowsPathOfHost(const std::string& host, std::u16string* out) {
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    std::string root;
    if (!NT_SUCCESS(PlatformDriveRoot(letter, &root))) continue;
    std::string prefix = root == "/" ? root : root + "/";
    if (host != root && host.compare(0, prefix.size(), prefix) != 0) continue;
    std::u16string path;
    path += letter;
    path += u":\\";
    if (host != root)
      for (char16_t c : Widen(host.substr(prefix.size()))) path += c == u'/' ? u'\\' : c;
    *out = std::move(path);
    return true;
  }
  return false;
}

std::u16string ImagePath(const char* argv0) {
  char resolved[PATH_MAX];
  std::string host = realpath(argv0, resolved) ? resolved : argv0;
  if (std::u16string path; WindowsPathOfHost(host, &path)) return u"\\??\\" + path;
  std::u16string path = Widen(host);
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  return path;
}

// What a host path given where a Windows path belongs should have been: the
// path in the drive that holds it, or else the drive setting that reaches
// it (the first letter no drive has, so a mapped drive is never replaced).
std::u16string HostPathHint(const char16_t* arg) {
  const std::string given = PlatformUtf16ToUtf8Replacing(arg);
  char resolved[PATH_MAX];
  const std::string host = realpath(given.c_str(), resolved) ? resolved : given;
  if (std::u16string path; WindowsPathOfHost(host, &path))
    return u"It lies in drive " + path.substr(0, 2) + u", so name it '" + path + u"'.";
  char16_t letter = u'C';
  for (std::string root; letter < u'Z' && NT_SUCCESS(PlatformDriveRoot(letter, &root));) ++letter;
  const std::u16string drive(1, letter);
  // A path that is not there is taken for a file when its last part has an
  // extension (a log's name, say).
  struct stat st {};
  const size_t slash = host.rfind('/');
  const bool file = stat(host.c_str(), &st) == 0
                        ? !S_ISDIR(st.st_mode)
                        : slash != std::string::npos && host.find('.', slash) != std::string::npos;
  if (!file || slash == std::string::npos)
    return u"A host folder is reached through a drive letter mapped to it (PURGIX_DRIVE_" + drive + u"=" +
           Widen(host) + u", then " + drive + u":\\).";
  return u"A host file is reached through a drive letter mapped to its folder (PURGIX_DRIVE_" + drive + u"=" +
         Widen(slash == 0 ? std::string("/") : host.substr(0, slash)) + u", then '" + drive + u":\\" +
         Widen(host.substr(slash + 1)) + u"').";
}

// The command line: the program token, then each argument, quoted when it
// holds a blank (an argument cannot hold a double quote and a blank at once).
std::u16string CommandLine(int argc, char** argv, const std::u16string& image) {
  std::u16string line = u"\"" + image + u"\"";
  for (int i = 1; i < argc; ++i) {
    std::u16string arg = Widen(argv[i]);
    line += u' ';
    if (arg.empty() || arg.find(u' ') != std::u16string::npos) {
      line += u'"' + arg + u'"';
    } else {
      line += arg;
    }
  }
  return line;
}

// A counted string holds at most 32,767 characters; a longer text is not cut.
bool Counted(std::u16string& s, UNICODE_STRING* out) {
  if (s.size() > 0x7FFF) return false;
  const USHORT bytes = static_cast<USHORT>(s.size() * 2);
  *out = UNICODE_STRING{bytes, bytes, s.data()};
  return true;
}

std::string Narrow(const std::u16string& text) { return PlatformUtf16ToUtf8Replacing(text); }

// Says where each log of the run went, or why it was not written.
void ReportLogs(const TRunOutcome& outcome, bool logOptionGiven, bool bootRun) {
  for (const TRunLog& log : outcome.Logs) {
    const std::string windowsPath = Narrow(log.Path);
    UNICODE_STRING nt{};
    std::string host;
    const bool resolved = MakeNtPath(&nt, log.Path.c_str(), true) &&
                          NT_SUCCESS(PlatformResolveHostPath(
                              std::u16string_view(nt.Buffer, nt.Length / sizeof(char16_t)), &host));
    if (nt.Buffer) RtlFreeUnicodeString(&nt);
    if (log.Result == 0) {
      std::fprintf(stderr, "The log %s is %s\n", windowsPath.c_str(),
                   resolved ? host.c_str() : "on a drive that is no longer mapped");
    } else if (std::string root; log.Path.size() >= 2 && log.Path[1] == u':' && (log.Path[0] | 0x20) >= u'a' &&
                                 (log.Path[0] | 0x20) <= u'z' && !NT_SUCCESS(PlatformDriveRoot(log.Path[0], &root))) {
      const char letter = static_cast<char>(PlatformUpcaseChar(log.Path[0]));
      std::fprintf(stderr, "No log was written to %s: drive %c: is not mapped (PURGIX_DRIVE_%c).\n",
                   windowsPath.c_str(), letter, letter);
    } else if (log.Result == RC_UNSUPPORTED_TYPE) {
      std::fprintf(stderr,
                   "No log was written to %s%s%s: what is there is not a plain file of this run's own (a link, "
                   "a file with other names, a file of another user, or a folder on the way that is a link); "
                   "it was left as it is.\n",
                   windowsPath.c_str(), resolved ? " at " : "", resolved ? host.c_str() : "");
    } else {
      std::fprintf(stderr, "No log was written to %s%s%s: the file could not be created.\n",
                   windowsPath.c_str(), resolved ? " at " : "", resolved ? host.c_str() : "");
    }
  }
  if (logOptionGiven && outcome.Logs.empty())
    std::fprintf(stderr,
                 "No log was written: -log names the log of a boot run (-boot), which this program "
                 "cannot set up%s. A boot script beside the program writes its log (LogFile=).\n",
                 bootRun ? "" : ", and its name was scanned as a target like every argument that is no option");
}

// The usage, the family this copy removes, every family's short name and
// the exit codes.
std::string UsageText(const std::string& name, const TRemoverTableRow* row) {
  std::string text;
  text += "Usage: " + name + " [target ...] [-noheal] [-silent] [-log <file>] [-boot] [-bootscript <file>]\n";
  text += name + " removes " + Narrow(row->VirusName) + " (" + Narrow(row->ShortName) +
          "): the program's file name chooses the family it removes.\n\n";
  text +=
      "Targets: C: or C:\\ (a drive), C:\\folder, C:\\file.exe (Windows paths, in quotes for the shell),\n"
      "  <all> (every mapped drive, the default), <windir>, <appinitdlls>.\n"
      "Options:\n"
      "  -noheal            only report; without it infected files are repaired or deleted\n"
      "  -silent            no closing message after -boot or -bootscript\n"
      "  -log <file>        the log of a boot run set up with -boot (its name is scanned as a target too)\n"
      "  -boot, -bootscript <file>\n"
      "                     set up a run at the next boot: only the Win32 program on Windows can;\n"
      "                     here they fail\n"
      "  -h, -help, --help, -?, /?\n"
      "                     this text\n"
      "Drives: PURGIX_DRIVE_<letter>=<folder> (an absolute path, the letter in upper case), one\n"
      "  variable per drive, or WINEPREFIX=<prefix> (an absolute path) whose dosdevices links are\n"
      "  the drives. A boot script <name>.lst beside the program replaces the targets.\n\n"
      "Families (copy the program under the short name of the family to remove):\n";
  std::string line;
  for (const TRemoverTableRow* table : {RemoverTable, SpecialRemoverTable}) {
    for (const TRemoverTableRow* r = table; r->VirusName; ++r) {
      std::string entry = Narrow(r->ShortName) + " " + Narrow(r->VirusName);
      entry.resize(std::max<size_t>(entry.size() + 2, 34), ' ');
      if (line.size() + entry.size() > 102) {
        text += "  " + line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
        line.clear();
      }
      line += entry;
    }
  }
  if (!line.empty()) text += "  " + line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
  text +=
      "\nExit codes: 0 nothing found and everything asked for was checked; 1 infections found;\n"
      "  2 an error (bad arguments or drive settings, something that could not be read or judged,\n"
      "  a failed repair, a log not written) or a run stopped with Esc.\n";
  return text;
}

// The drive letter a target needs, or 0 for one that needs none (<all>).
char16_t TargetDrive(const char16_t* arg) {
  while (arg[0] == u'\\' && arg[1] == u'?' && arg[2] == u'?' && arg[3] == u'\\') arg += 4;
  if (arg[0] && arg[1] == u':') return arg[0];
  // The Windows folder and the registry hives lie on drive C.
  if (arg[0] == u'\\' || arg[0] == u'<') return EqualNoCaseAscii(arg, u"<all>") ? 0 : u'C';
  return 0;
}

// Links a walk met and did not follow, each reported on its own line; the
// first ones are listed with their targets at the end.
int UnfollowedLinks = 0;
constexpr int kLinksListed = 20;
std::string LinkList;

bool DescribeUnfollowedLink(const char16_t* path, std::u16string* reason) {
  UNICODE_STRING nt{};
  if (!path || !MakeNtPath(&nt, path, true)) return false;
  // "\??\C:\...": a drive whose folder was moved during the run.
  if (nt.Length >= 12 && nt.Buffer[5] == u':' && PlatformDriveMoved(nt.Buffer[4], nullptr)) {
    RtlFreeUnicodeString(&nt);
    *reason = u"its drive's folder was moved or replaced during the run";
    return true;
  }
  std::string target;
  const bool refused =
      PlatformRefusedLinkTarget(std::u16string_view(nt.Buffer, nt.Length / sizeof(char16_t)), &target);
  RtlFreeUnicodeString(&nt);
  if (!refused) return false;
  if (++UnfollowedLinks <= kLinksListed) LinkList += "  " + Narrow(path) + " -> " + target + "\n";
  *reason = u"a link, not followed";
  return true;
}

// What the drive map tells of a path the scan could not open: that nothing
// is there, or that it is no file a scan can read (a pipe, a device, a
// socket); false when it tells neither (the open's status then speaks).
bool DescribeUnopenable(const char16_t* path, std::u16string* reason) {
  if (!path) return false;
  if (std::string root; path[0] && path[1] == u':' && !NT_SUCCESS(PlatformDriveRoot(path[0], &root))) {
    *reason = u"drive not mapped";
    return true;
  }
  UNICODE_STRING nt{};
  if (!MakeNtPath(&nt, path, true)) return false;
  THostPath host;
  const NTSTATUS s = PlatformResolveHostPathEx(std::u16string_view(nt.Buffer, nt.Length / sizeof(char16_t)), &host);
  RtlFreeUnicodeString(&nt);
  if (s == STATUS_OBJECT_PATH_NOT_FOUND || s == STATUS_OBJECT_NAME_NOT_FOUND || (NT_SUCCESS(s) && !host.Exists)) {
    *reason = u"does not exist";
    return true;
  }
  struct stat st {};
  if (!NT_SUCCESS(s) || lstat(host.Full().c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return false;
  *reason = u"not a regular file";
  return true;
}

bool RunHasBootScriptOption(int argc, char16_t* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (RunOptionOf(argv[i]) == RUN_OPTION_BOOTSCRIPT) return true;
  return false;
}

std::string BaseName(const char* path) {
  std::string name = path ? path : "PurgixBoot";
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // The families' rows are looked up from the first line on: the usage
  // names them and the copy's name chooses one.
  SetRemoverTables(&FamilyRemoverTables);
  const std::string name = BaseName(argc > 0 ? argv[0] : nullptr);
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Widen(argv[i]));
  std::vector<char16_t*> argPointers;
  for (std::u16string& a : args) argPointers.push_back(a.data());

  // The family this copy removes, chosen as the run will choose it.
  char className[IDENTIFICATION_ROOM + 1];
  GetIdentificationClassName(className);
  TRemoverChoice how = REMOVER_CHOSEN_BY_NAME;
  const std::u16string ownName = Widen(name);
  const TRemoverTableRow* row = ChooseRemoverRow(ownName.c_str(), className, &how);
  const std::string notice = Narrow(RemoverChoiceNotice(ownName.c_str(), row, how));

  for (int i = 1; i < argc; ++i) {
    if (!IsHelpRequest(argPointers[i])) continue;
    std::fputs(UsageText(name, row).c_str(), stdout);
    if (!notice.empty()) std::printf("\n%s\n", notice.c_str());
    return RUN_EXIT_NOTHING_FOUND;
  }
  std::u16string problem;
  if (!CheckRunArguments(argc, argPointers.data(), &problem, HostPathHint)) {
    std::fprintf(stderr,
                 "%s: %s\nNothing was scanned.\n"
                 "Usage: %s [target ...] [-noheal] [-silent] [-log <file>] [-boot] [-bootscript <file>]\n"
                 "Targets: C: or C:\\ (a drive), C:\\folder, C:\\file.exe, <all> (every mapped drive), "
                 "<windir>, <appinitdlls>.\n",
                 name.c_str(), Narrow(problem).c_str(), name.c_str());
    return RUN_EXIT_ERROR;
  }
  bool logOptionGiven = false;
  for (char16_t* a : argPointers) logOptionGiven = logOptionGiven || RunOptionOf(a) == RUN_OPTION_LOG;

  const std::string driveProblems = PlatformDriveMapProblems();
  if (!driveProblems.empty()) {
    std::fprintf(stderr, "%s: a drive setting cannot be used; nothing was scanned.\n%s", name.c_str(),
                 driveProblems.c_str());
    return RUN_EXIT_ERROR;
  }
  if (!PlatformHasDriveMap()) {
    std::fprintf(stderr, "%s\n", PlatformNoDriveMapMessage().c_str());
    // Started bare, the program is most likely being tried out.
    if (argc <= 1) std::fprintf(stderr, "%s", UsageText(name, row).c_str());
    return RUN_EXIT_ERROR;
  }
  // A target on a drive that is not mapped could never be read: refused
  // with the other bad arguments rather than scanned as "Can't open". The
  // targets of a boot run (-boot) are the next boot's business, and the
  // script's name after -bootscript is no target.
  bool bootRun = false;
  for (int i = 1; i < argc; ++i) bootRun = bootRun || RunOptionOf(argPointers[i]) == RUN_OPTION_BOOT;
  for (int i = 1; i < argc && !bootRun; ++i) {
    const TRunOption option = RunOptionOf(argPointers[i]);
    if (option == RUN_OPTION_BOOTSCRIPT) ++i;
    if (option != RUN_OPTION_NONE) continue;
    const char16_t letter = TargetDrive(argPointers[i]);
    const std::string reason = letter ? PlatformUnmappedDriveReason(letter) : std::string();
    if (reason.empty()) continue;
    std::fprintf(stderr, "%s: %s cannot be scanned: %s\nNothing was scanned.\n", name.c_str(), argv[i],
                 reason.c_str());
    return RUN_EXIT_ERROR;
  }
  if (!notice.empty()) std::fprintf(stderr, "%s: %s\n", name.c_str(), notice.c_str());
  // Every drive is scanned when no target (or <all>) is named: a letter left
  // out on purpose is said.
  bool everyDrive = true;
  for (int i = 1; i < argc; ++i) {
    const TRunOption option = RunOptionOf(argPointers[i]);
    // The script's name is read, not scanned; the log's name is a target.
    if (option == RUN_OPTION_BOOTSCRIPT) ++i;
    if (option == RUN_OPTION_NONE) everyDrive = false;
  }
  for (int i = 1; i < argc; ++i)
    if (RunOptionOf(argPointers[i]) == RUN_OPTION_NONE && EqualNoCaseAscii(argPointers[i], u"<all>"))
      everyDrive = true;
  if (everyDrive) {
    for (char letter : PlatformHostRootLinkLetters())
      std::fprintf(stderr, "%s: %c: is not scanned: %s\n", name.c_str(), letter,
                   PlatformUnmappedDriveReason(static_cast<char16_t>(letter)).c_str());
  }
  SetUnfollowedLinkQuery(DescribeUnfollowedLink);
  SetCantOpenReasonQuery(DescribeUnopenable);
  std::string settingWhat, settingProblem;
  if (!LoadFamilySettingFiles(&settingWhat, &settingProblem)) {
    std::fprintf(stderr, "%s: %s cannot be used; nothing was scanned.\n%s\n", name.c_str(), settingWhat.c_str(),
                 settingProblem.c_str());
    return RUN_EXIT_ERROR;
  }
  // From here a stop signal asks the run to stop instead of killing it in
  // the middle of a repair.
  PlatformCatchStopSignals();
  // The drives are the folders they are now for the whole run: one moved
  // or repointed meanwhile is never walked anew.
  PlatformPinDrives();
  TPlatformRunLock runLock;
  std::string why;
  if (const TPlatformRunLock::TResult held = runLock.Acquire(&why); held != TPlatformRunLock::HELD) {
    if (held == TPlatformRunLock::BUSY)
      std::fprintf(stderr,
                   "%s: another run is working on drive %s; nothing was scanned.\n"
                   "Two runs over the same folders would undo each other's repairs: start this one "
                   "again when the other has ended.\n",
                   name.c_str(), why.c_str());
    else
      std::fprintf(stderr,
                   "%s: the program's own folder for repair journals cannot be used; nothing was scanned.\n%s\n",
                   name.c_str(), why.c_str());
    return RUN_EXIT_ERROR;
  }
  std::u16string image = ImagePath(argc > 0 ? argv[0] : "PurgixBoot");
  std::u16string line = CommandLine(argc, argv, image);
  TNativeProcessParameters parameters{};
  if (!Counted(image, &parameters.ImagePathName) || !Counted(line, &parameters.CommandLine)) {
    std::fprintf(stderr, "The command line is longer than Windows allows (32,767 characters); nothing was scanned.\n");
    return RUN_EXIT_ERROR;
  }
  // A pipe or a file gets each status line once, as a whole line.
  ConsoleUi::SetLineMode(!isatty(STDOUT_FILENO));
  SetCommandLineFrame(true);
  TNativePeb peb{&parameters};
  NativeStartup(&peb);
  const TRunOutcome& outcome = LastRunOutcome();
  if (outcome.OutputFailed)
    std::fprintf(stderr,
                 "%s: standard output could not be written, so the run was ended there: what it had not "
                 "reached was not checked.\n",
                 name.c_str());
  for (const std::u16string& notice : outcome.Notices) {
    // Names in it come from a drive: no control character reaches the
    // terminal as such.
    std::u16string shown = notice;
    for (char16_t& c : shown)
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = u'?';
    std::fprintf(stderr, "%s: %s\n", name.c_str(), Narrow(shown).c_str());
  }
  ReportLogs(outcome, logOptionGiven, bootRun);
  if (UnfollowedLinks > 0)
    std::fprintf(stderr,
                 "%s: %d link%s out of %s drive%s not followed (\"Can't open\" above): a scan never leaves "
                 "the drives it was given. To scan the folder a link leads to, map it as a drive of its own "
                 "(for example PURGIX_DRIVE_D=$HOME/Downloads, then D:\\).\n%s%s",
                 name.c_str(), UnfollowedLinks, UnfollowedLinks == 1 ? "" : "s",
                 UnfollowedLinks == 1 ? "its" : "their", UnfollowedLinks == 1 ? " was" : "s were", LinkList.c_str(),
                 UnfollowedLinks > kLinksListed ? "  ...\n" : "");
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    std::string folder;
    if (!PlatformDriveMoved(letter, &folder)) continue;
    std::fprintf(stderr,
                 "%s: %c: changed during the run: %s no longer names the folder the run started with (renamed, "
                 "replaced or linked elsewhere); the rest of that drive's work was refused (\"Can't open\" above).\n",
                 name.c_str(), static_cast<char>(letter), folder.c_str());
  }
  // What the boot screen leaves unsaid, a user at a terminal is told: why a
  // run ended with an error though it printed no failed file.
  std::string besideScript;
  if (row->IsSpecial() && row->SpecialIndex == 2 && !bootRun && !RunHasBootScriptOption(argc, argPointers.data()) &&
      !ReadProgramBootScript(image.c_str(), &besideScript))
    std::fprintf(stderr,
                 "%s: nothing was checked: the Win32/Induc repair checks the Delphi installations of a running "
                 "Windows, which only the Win32 program's copy made for the repair can do (zqinduc.exe, built "
                 "beside Purgix.exe by the Windows builds).\n",
                 name.c_str());
  for (int i = 1; i + 1 < argc; ++i) {
    std::string script;
    if (RunOptionOf(argPointers[i]) != RUN_OPTION_BOOTSCRIPT ||
        ReadBootScriptFile(argPointers[i + 1], false, &script))
      continue;
    std::fprintf(stderr,
                 "%s: the boot script %s could not be read (the file named after -bootscript, with the "
                 "extension .lst; at most 100,000 bytes).\n",
                 name.c_str(), Narrow(BootScriptPathFor(argPointers[i + 1])).c_str());
    break;
  }
  for (int i = 1; i < argc; ++i) {
    const TRunOption option = RunOptionOf(argPointers[i]);
    if (option != RUN_OPTION_BOOT && option != RUN_OPTION_BOOTSCRIPT) continue;
    std::fprintf(stderr,
                 "%s: a run at the next boot cannot be set up from Linux: there is no Windows start-up here "
                 "to run in. The Win32 program sets one up on the running Windows; here, scan the "
                 "targets directly (without %s).\n",
                 name.c_str(), argv[i]);
    break;
  }
  return RunExitCode(outcome);
}
