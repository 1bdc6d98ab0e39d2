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
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/host_names.h"
#include "platform/host_paths.h"
#include "platform/nt_process.h"
#include "platform/nt_rtl.h"
#include "platform/run_lock.h"
#include "platform/stop_signals.h"
#include "remover/command_line.h"
#include "remover/console_ui.h"
#include "remover/native_startup.h"
#include "remover/run_outcome.h"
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
std::u16string ImagePath(const char* argv0) {
  char resolved[PATH_MAX];
  std::string host = realpath(argv0, resolved) ? resolved : argv0;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    std::string root;
    if (!NT_SUCCESS(PlatformDriveRoot(letter, &root))) continue;
    std::string prefix = root == "/" ? root : root + "/";
    if (host.compare(0, prefix.size(), prefix) != 0) continue;
    std::u16string path;
    path += letter;
    path += u":\\";
    for (char16_t c : Widen(host.substr(prefix.size()))) path += c == u'/' ? u'\\' : c;
    return u"\\??\\" + path;
  }
  std::u16string path = Widen(host);
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  return path;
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
void ReportLogs(const TRunOutcome& outcome, bool logOptionGiven) {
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
    } else {
      std::fprintf(stderr, "No log was written to %s%s%s: the file could not be created.\n",
                   windowsPath.c_str(), resolved ? " at " : "", resolved ? host.c_str() : "");
    }
  }
  if (logOptionGiven && outcome.Logs.empty())
    std::fprintf(stderr,
                 "No log was written: -log names the log of a boot run (-boot), which this program "
                 "cannot set up. A boot script beside the program writes its log (LogFile=).\n");
}

std::string BaseName(const char* path) {
  std::string name = path ? path : "PurgixBoot";
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = BaseName(argc > 0 ? argv[0] : nullptr);
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Widen(argv[i]));
  std::vector<char16_t*> argPointers;
  for (std::u16string& a : args) argPointers.push_back(a.data());
  std::u16string problem;
  if (!CheckRunArguments(argc, argPointers.data(), &problem)) {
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
    return RUN_EXIT_ERROR;
  }
  // From here a stop signal asks the run to stop instead of killing it in
  // the middle of a repair.
  PlatformCatchStopSignals();
  TPlatformRunLock runLock;
  if (std::string busy; !runLock.Acquire(&busy)) {
    std::fprintf(stderr,
                 "%s: another run is working on drive %s; nothing was scanned.\n"
                 "Two runs over the same drive would undo each other's repairs: start this one "
                 "again when the other has ended.\n",
                 name.c_str(), busy.c_str());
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
  SetCommandLineCountdown(false);
  TNativePeb peb{&parameters};
  NativeStartup(&peb);
  const TRunOutcome& outcome = LastRunOutcome();
  ReportLogs(outcome, logOptionGiven);
  return RunExitCode(outcome);
}
