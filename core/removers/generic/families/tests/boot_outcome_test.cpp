// End to end: what the Linux program tells its user about a run. Each row
// runs the built program as a child over a generated tree and checks the
// exit code (0 nothing found, 1 infections found, 2 an error or a stopped
// run), the messages, and that the tree is as it was where the run must
// not change it: refused command lines, unusable drive settings, scans
// without healing, an unreadable registry, a folder or drive that cannot be
// read, a stopped scan.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/family_tree.h"
#include "support/file_bytes.h"
#include "support/hive_writer.h"
#include "support/windows_tree.h"

namespace {

namespace fs = std::filesystem;

using TSnapshot = std::map<std::string, std::vector<uint8_t>>;

enum class TTree {
  Clean,           // the generated installation only
  Infected,        // with Slugin's infected files
  NoSoftwareHive,  // the SOFTWARE hive file missing
  WinePrefix,      // a Wine prefix whose registry is Wine's text files
};

enum class TDisk {
  Untouched,  // every byte under the drive, the hives included
  Scanned,    // every file but the SYSTEM hive (the program drops its own
              // BootExecute entry whenever it runs) and a script's log
  Any,        // the run is meant to change things
};

struct TRow {
  const char* Name = "";
  const char* Program = "";  // the copy's short name
  std::vector<std::string> Args = {};
  TTree Tree = TTree::Clean;
  TDisk Disk = TDisk::Scanned;
  int ExitCode = 0;
  std::vector<std::string> Shown = {};     // each appears in the output
  std::vector<std::string> NotShown = {};  // none appears
  std::string Drive = {};                  // PURGIX_DRIVE_C when not the tree's drive
  std::string Script = {};                 // a boot script beside the program, when set
  std::vector<std::string> LogLines = {};  // lines of the script's log C:\outcome.log
  std::string Keys = {};                   // keyboard input
  bool UnreadableDocuments = false;   // C:\Users\Demo\Documents cannot be read
  bool UnreadableDriveD = false;      // a drive D: is mapped to a folder that cannot be read
  std::vector<std::string> Printed = {};  // each appears on standard output
  std::vector<std::string> Errors = {};   // each appears on standard error
  bool NoErrors = false;                  // standard error stays empty
  std::vector<std::string> Env = {};      // more settings ("<tree>" is the row's folder)
  // Files of the drive copied to other places in it (from, to; '/' separated).
  std::vector<std::pair<std::string, std::string>> Copies = {};
  // Symbolic links made in the drive (where, to a new folder of that name
  // below the row's folder, outside every drive).
  std::vector<std::pair<std::string, std::string>> Links = {};
  std::string SecondName = {};  // a file of the drive gets a second hard link outside the drive
  // {system call, file of the drive}: the row's program is first run with
  // KilledArgs (or its own arguments, less -noheal) and killed (strace) at its first such call
  // on that file, as a crash would end it: the file's truncation lands after
  // the repair's journal is armed and its new bytes are written.
  std::pair<std::string, std::string> KilledAt = {};
  // The killed run's arguments (the row's own when empty).
  std::vector<std::string> KilledArgs = {};
  std::vector<std::string> Fifos = {};       // named pipes made in the drive
  std::vector<std::string> LogLacks = {};    // none appears in the script's log
  std::string StdoutTo = {};                 // standard output goes to this file instead of the pipe
  // A folder of the drive on which the drive itself is bind-mounted (a
  // mount namespace of the run's own, where one can be made).
  std::string BindLoop = {};
  bool ReadOnlyDrive = false;                // the drive is bind-mounted read-only over itself
  std::string DriveDFile = {};               // a file made in <tree>/d, mapped as drive D:
};

const std::string kBootOutcomeGoats = PURGIX_FAMILY_GOAT_DIR;

// A final status line as the console writes it to a pipe: 69 columns with
// the word ending the last one (the short lines here fit them).
std::string Line(const std::string& text, const std::string& word) {
  return text + std::string(69 - word.size() - text.size(), ' ') + word + "\n";
}
// A status line that does not fit 69 columns comes out whole through a pipe.
std::string Whole(const std::string& text, const std::string& word) { return text + " " + word + "\n"; }
const char* const kStrace = "/usr/bin/strace";

// A folder path of the drive, so deep that its lines are long ('/' separated,
// no trailing '/'): the 200-character Windows path of a file in it is
// LongPath(name).
const std::string kDeepFolder = "Users/SomeBody/AppData/Local/Programs/Vendor Name Here/Product Name/" +
                                std::string(91, 'x') + "/Version 12.3.4567/Plugins";
std::string LongPath(const std::string& name) {
  std::string path = "C:\\" + kDeepFolder + "/" + name;
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}
const char* const kRefused = "Nothing was scanned.";

TSnapshot Snapshot(const fs::path& drive, TDisk disk) {
  TSnapshot files;
  for (const auto& entry : fs::recursive_directory_iterator(drive)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), drive).string();
    if (disk == TDisk::Scanned && (rel == "Windows/System32/config/SYSTEM" || rel == "outcome.log")) continue;
    files[rel] = ReadFileBytes(entry.path().string());
  }
  return files;
}

// A Wine prefix as Wine leaves it: drive C under drive_c, the registry in
// text files beside it, and z: linked to the host's root.
bool BuildWinePrefix(const fs::path& prefix) {
  std::error_code ec;
  fs::create_directories(prefix / "drive_c/windows/system32", ec);
  fs::create_directories(prefix / "dosdevices", ec);
  if (ec) return false;
  std::ofstream(prefix / "system.reg") << "WINE REGISTRY Version 2\n";
  std::ofstream(prefix / "user.reg") << "WINE REGISTRY Version 2\n";
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:", ec);
  fs::create_directory_symlink("/", prefix / "dosdevices/z:", ec);
  // The user's folders lead to the home folder, as Wine links them.
  const fs::path home = prefix.parent_path() / "home";
  fs::create_directories(home / "Downloads", ec);
  fs::create_directories(prefix / "drive_c/users/me", ec);
  if (ec) return false;
  std::ofstream(home / "Downloads/setup.exe") << "MZ downloaded";
  std::ofstream(prefix / "drive_c/users/me/notes.txt") << "notes";
  fs::create_directory_symlink(home / "Downloads", prefix / "drive_c/users/me/Downloads", ec);
  fs::create_directory_symlink(home / "Documents", prefix / "drive_c/users/me/Documents", ec);  // dangling
  return !ec;
}

// When the tests run as root, reading is never refused: the row's run drops
// to an unprivileged user instead. The prefix of the child's command line,
// or false with the reason when that cannot be done here.
bool UnprivilegedPrefix(std::vector<std::string>* prefix, std::string* reason) {
  if (geteuid() != 0) return true;
  if (hive_writer::RunTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"}).ExitCode != 0) {
    *reason = "running as root, and setpriv cannot drop to an unprivileged user here";
    return false;
  }
  *prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  return true;
}

// A mount namespace of the run's own, for rows that mount over the drive:
// as root a plain one, else one of a user namespace where the kernel
// allows it. The prefix of the child's command line, or false with the
// reason when neither can be made here.
bool MountNamespacePrefix(const std::string& probeFolder, std::vector<std::string>* prefix, std::string* reason) {
  std::vector<std::vector<std::string>> candidates;
  if (geteuid() == 0) candidates.push_back({"unshare", "-m"});
  candidates.push_back({"unshare", "-r", "-m"});
  for (const std::vector<std::string>& candidate : candidates) {
    std::vector<std::string> probe = candidate;
    probe.insert(probe.end(), {"/bin/sh", "-c", "mount --bind \"$0\" \"$0\"", probeFolder});
    if (hive_writer::RunTool(probe).ExitCode == 0) {
      *prefix = candidate;
      return true;
    }
  }
  *reason = "no mount namespace can be made here (not root, and unprivileged user namespaces are off)";
  return false;
}

// Quoted for /bin/sh.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class BootOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/purgix-outcome-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(Root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(Root, ec);
    unsetenv("PURGIX_DRIVE_C");
  }

  // Builds the row's tree in a fresh folder below Root and returns its root.
  fs::path BuildRowTree(const TRow& row, int index, std::string* program) {
    const fs::path root = fs::path(Root) / std::to_string(index);
    windows_tree::TTreeOptions options;
    options.ShortName = row.Program;
    options.ProgramToCopy = std::string(PURGIX_BINARY_DIR) + "/PurgixBoot";
    options.BootScript = row.Script;
    std::string error;
    if (row.Tree == TTree::WinePrefix) {
      EXPECT_TRUE(BuildWinePrefix(root / "prefix"));
      *program = (root / row.Program).string();
      fs::copy_file(options.ProgramToCopy, *program);
      return root;
    }
    EXPECT_TRUE(windows_tree::BuildTree(root.string(), options, &error)) << error;
    if (row.Tree == TTree::Infected) {
      EXPECT_TRUE(family_tree::AddFamilyFiles((root / "c").string(), row.Program, kBootOutcomeGoats, &error)) << error;
    }
    if (row.Tree == TTree::NoSoftwareHive) fs::remove(root / "c/Windows/System32/config/SOFTWARE");
    *program = (root / "c/Windows/System32" / (std::string(row.Program) + ".nt")).string();
    return root;
  }

  std::string Root;
};

TEST_F(BootOutcome, ExitCodesMessagesAndUntouchedTrees) {
  ASSERT_EQ(LongPath("program.exe").size(), 200u);
  const std::string cantOpen = "Can't open";
  std::vector<TRow> rows = {
      {.Name = "clean tree",
       .Program = "zqslugin",
       .Args = {"C:\\"},
       .Shown = {"Work complete"},
       .NotShown = {cantOpen, "Infected", "Cleaned"}},
      {.Name = "infections found, not healed",
       .Program = "zqslugin",
       .Args = {"C:\\", "-noheal"},
       .Tree = TTree::Infected,
       .ExitCode = 1,
       .Shown = {Line("C:\\Program Files\\Goat\\goat.exe", "Infected"), "Work complete"}},
      {.Name = "infections found and cleaned",
       .Program = "zqslugin",
       .Args = {"C:\\"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Any,
       .ExitCode = 1,
       .Shown = {Line("C:\\Program Files\\Goat\\goat.exe", "Cleaned"),
                 Line("C:\\Windows\\System32\\wshelp.dll", "Deleted")}},
      {.Name = "registry without hive files",
       .Program = "zqagent",
       .Args = {},
       .Tree = TTree::NoSoftwareHive,
       .Disk = TDisk::Any,
       .ExitCode = 2,
       .Shown = {Line("\\SystemRoot\\System32\\config\\SOFTWARE", cantOpen), "Work not complete"},
       .NotShown = {"No malicious registry keys found.", " OK\n", "Verifying"}},
      {.Name = "Wine prefix, whose registry is text files",
       .Program = "zqagent",
       .Args = {},
       .Tree = TTree::WinePrefix,
       .Disk = TDisk::Any,
       .ExitCode = 2,
       .Shown = {Line("\\SystemRoot\\System32\\config\\SOFTWARE", cantOpen)},
       .NotShown = {"No malicious registry keys found.", " OK\n"}},
      {.Name = "a repair that belongs to the Win32 program",
       .Program = "zqinduc",
       .Args = {},
       .ExitCode = 2,
       .Shown = {"Purgix for Win32/Induc", "Work not complete"},
       .NotShown = {"Work complete"},
       .Errors = {"zqinduc.nt: nothing was checked: the Win32/Induc repair checks the Delphi installations of a "
                  "running Windows, which only the Win32 program's copy made for the repair can do (zqinduc.exe, "
                  "built beside Purgix.exe by the Windows builds)."}},
      {.Name = "AppInit_DLLs without the SOFTWARE hive",
       .Program = "zqslugin",
       .Args = {"<appinitdlls>"},
       .Tree = TTree::NoSoftwareHive,
       .ExitCode = 2,
       .Shown = {Line("\\SystemRoot\\System32\\config\\SOFTWARE", cantOpen)}},
      {.Name = "option value forgotten",
       .Program = "zqslugin",
       .Args = {"-log"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Shown = {"-log needs the log's file name after it", kRefused},
       .NotShown = {"Purgix for"}},
      {.Name = "option taken for a value",
       .Program = "zqslugin",
       .Args = {"-log", "-noheal", "C:\\"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Shown = {"-log needs the log's file name after it", kRefused},
       .NotShown = {"Purgix for"}},
      {.Name = "script path forgotten",
       .Program = "zqslugin",
       .Args = {"C:\\", "-bootscript"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Shown = {"-bootscript needs the script's file name after it", kRefused}},
      {.Name = "host path as a target",
       .Program = "zqslugin",
       .Args = {"/mnt/win/c", "-noheal"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Shown = {"\"/mnt/win/c\" is neither an option nor a Windows path",
                 "(PURGIX_DRIVE_D=/mnt/win/c, then D:\\)", kRefused},
       .NotShown = {"Purgix for"}},
      {.Name = "mistyped option",
       .Program = "zqslugin",
       .Args = {"-nohael", "C:\\"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Shown = {"Unknown option \"-nohael\"", kRefused}},
      {.Name = "neither option nor target",
       .Program = "zqslugin",
       .Args = {"Program Files"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Shown = {"\"Program Files\" is not a target", kRefused}},
      {.Name = "drive that is not mapped",
       .Program = "zqslugin",
       .Args = {"C:\\Program Files\\Tool", "D:\\"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .NotShown = {"Purgix for", cantOpen},
       .Errors = {"zqslugin.nt: D:\\ cannot be scanned: drive D: is not mapped (set PURGIX_DRIVE_D=<folder>).\n"
                  "Nothing was scanned."}},
      {.Name = "a copy whose name is no family's",
       .Program = "zqfoo",
       .Args = {"C:\\Program Files\\Tool", "-noheal"},
       .Printed = {"Purgix for Win32/Parite", "Work complete"},
       .Errors = {"zqfoo.nt: The program's name \"zqfoo\" is no family's short name, so the first family was "
                  "chosen: this copy removes Win32/Parite (zqparite)."}},
      {.Name = "a boot run asked for",
       .Program = "zqslugin",
       .Args = {"-boot", "C:\\"},
       .Tree = TTree::Infected,
       .ExitCode = 2,
       .NotShown = {"Infected", "Cleaned"},
       .Printed = {"Failed to setup boot run of the Purgix (Error code 50).", "Work not complete"},
       .Errors = {"a run at the next boot cannot be set up from Linux"}},
      {.Name = "a boot script that is not there",
       .Program = "zqslugin",
       .Args = {"-bootscript", "C:\\missing.txt"},
       .Tree = TTree::Infected,
       .ExitCode = 2,
       .Printed = {"Work not complete"},
       .Errors = {"the boot script C:\\missing.lst could not be read"}},
      {.Name = "a drive variable with a lower-case letter",
       .Program = "zqslugin",
       .Args = {"D:\\"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .NotShown = {"Purgix for"},
       .Errors = {"PURGIX_DRIVE_d=<tree>/c names no drive: a drive's variable is PURGIX_DRIVE_D"},
       .Env = {"PURGIX_DRIVE_d=<tree>/c"}},
      {.Name = "a relative Wine prefix",
       .Program = "zqagent",
       .Args = {},
       .Tree = TTree::WinePrefix,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .NotShown = {"Purgix for"},
       .Errors = {"WINEPREFIX=prefix is not an absolute path"},
       .Env = {"WINEPREFIX=prefix"}},
      {.Name = "a Wine prefix whose user folders are links out of the drive",
       .Program = "zqslugin",
       .Args = {"C:\\users"},
       .Tree = TTree::WinePrefix,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Printed = {Line("C:\\users\\me\\Documents (a link, not followed)", cantOpen),
                   Line("C:\\users\\me\\Downloads (a link, not followed)", cantOpen), "Work complete"},
       .Errors = {"2 links out of their drives were not followed",
                  "  C:\\users\\me\\Downloads -> <tree>/home/Downloads\n"}},
      {.Name = "Wine's drive Z:, the host's root",
       .Program = "zqslugin",
       .Args = {"Z:\\", "-noheal"},
       .Tree = TTree::WinePrefix,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .NotShown = {"Purgix for"},
       .Errors = {"Z:\\ cannot be scanned: drive Z: is the Wine prefix's link to the host's root folder (/)",
                  "PURGIX_DRIVE_D=$HOME/Downloads"}},
      {.Name = "folder that cannot be read",
       .Program = "zqslugin",
       .Args = {"C:\\Users", "-noheal"},
       .ExitCode = 2,
       .Shown = {Line("C:\\Users\\Demo\\Documents\\ (permission denied)", cantOpen)},
       .UnreadableDocuments = true},
      {.Name = "every drive, one of which cannot be read",
       .Program = "zqslugin",
       .Args = {"<all>", "-noheal"},
       .ExitCode = 2,
       .Shown = {Line("D:\\ (permission denied)", cantOpen), "Work complete"},
       .UnreadableDriveD = true},
      {.Name = "targets that cannot be read, logged by a boot script",
       .Program = "zqslugin",
       .Args = {},
       .ExitCode = 2,
       .Shown = {"Can't open", "The log C:\\outcome.log is <tree>/c/outcome.log"},
       .Script = "[ScanFiles]\r\nVirusName=Win32/Slugin\r\nLogFile=C:\\outcome.log\r\nD:\\\r\nC:\\Missing\r\n"
                 "C:\\Users\r\n",
       .LogLines = {"D:\\ (drive not mapped)\tCan't open", "C:\\Missing (does not exist)\tCan't open",
                    "C:\\Users\\Demo\\Documents\\ (permission denied)\tCan't open"},
       .UnreadableDocuments = true},
      {.Name = "log on a drive that is not mapped",
       .Program = "zqslugin",
       .Args = {},
       .ExitCode = 2,
       .Shown = {"No log was written to D:\\outcome.log: drive D: is not mapped", "Work complete"},
       .Script = "[ScanFiles]\r\nVirusName=Win32/Slugin\r\nLogFile=D:\\outcome.log\r\nC:\\Program Files\r\n"},
      {.Name = "drive folder that does not exist",
       .Program = "zqslugin",
       .Args = {"C:\\"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Shown = {"PURGIX_DRIVE_C=/nonexistent/purgix-drive"},
       .NotShown = {"No Windows drive is mapped", "Purgix for"},
       .Drive = "/nonexistent/purgix-drive"},
      {.Name = "drive folder that is a file",
       .Program = "zqslugin",
       .Args = {"C:\\"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Shown = {"/c/Users/Demo/Documents/readme.txt: not a folder."},
       .NotShown = {"No Windows drive is mapped", "Purgix for"},
       .Drive = "<tree>/c/Users/Demo/Documents/readme.txt"},
      {.Name = "drive folder given relative",
       .Program = "zqslugin",
       .Args = {"C:\\"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Shown = {"PURGIX_DRIVE_C=c is not an absolute path"},
       .NotShown = {"No Windows drive is mapped", "Purgix for"},
       .Drive = "c"},
      {.Name = "a 200-character path through a pipe",
       .Program = "zqvirut",
       .Args = {"C:\\Users", "-noheal"},
       .Printed = {"\n" + Whole(LongPath("program.exe"), "OK"), "Work complete"},
       .Copies = {{"Program Files/Tool/tool.exe", kDeepFolder + "/program.exe"}}},
      {.Name = "a link's note through a pipe",
       .Program = "zqslugin",
       .Args = {"C:\\Users", "-noheal"},
       .ExitCode = 2,
       .Printed = {"\n" + Whole("C:\\Users\\Demo\\Downloads of a Somewhat Longer Name (a link, not followed)",
                                cantOpen)},
       .Links = {{"Users/Demo/Downloads of a Somewhat Longer Name", "home/Downloads"}}},
      {.Name = "a hard-link note through a pipe",
       .Program = "zqslugin",
       .Args = {"C:\\Program Files\\Goat"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Any,
       .ExitCode = 1,
       .Printed = {"\n" + Whole("C:\\Program Files\\Goat\\goat.exe (2 hard links: every name is changed)", "Infected"),
                   Line("C:\\Program Files\\Goat\\goat.exe", "Cleaned")},
       .SecondName = "Program Files/Goat/goat.exe"},
      // The next run settles the repair before it scans anything (here a
      // folder of no programs, so the file stays as the settling left it:
      // infected again, and the work is not complete).
      {.Name = "an interrupted repair through a pipe",
       .Program = "zqslugin",
       .Args = {"C:\\Windows\\System32\\config"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Any,
       .ExitCode = 2,
       .NotShown = {"Work complete"},
       .Printed = {"\n" + Whole("Interrupted repair undone: " + LongPath("goat.exe"), "Can't clean"),
                   "Work not complete"},
       .Copies = {{"Program Files/Goat/goat.exe", kDeepFolder + "/goat.exe"}},
       .KilledAt = {"ftruncate", kDeepFolder + "/goat.exe"},
       .KilledArgs = {LongPath("goat.exe")}},
      {.Name = "stopped with Esc",
       .Program = "zqslugin",
       .Args = {"C:\\"},
       .Tree = TTree::Infected,
       .ExitCode = 2,
       .Shown = {"User stopped"},
       .NotShown = {"Cleaned", "Deleted"},
       .Keys = "\x1b"},
  };

  // A run tells what it checked, and why not: control characters of names,
  // folders met twice, targets that cannot be read or were never reached,
  // a drive it cannot write, output nobody can read, and hints that name
  // what the user meant.
  const std::string c1Name = "ev\xC2\x85il\xC2\x9Bx.exe";  // U+0085 (next line), U+009B (CSI)
  const std::vector<TRow> truthRows = {
      {.Name = "C1 controls in a name, on standard output and in the log",
       .Program = "zqslugin",
       .Args = {},
       .Tree = TTree::Infected,
       .Disk = TDisk::Any,
       .ExitCode = 1,
       .NotShown = {"\xC2\x85", "\xC2\x9B"},
       .Script = "[ScanFiles]\r\nVirusName=Win32/Slugin\r\nLogFile=C:\\outcome.log\r\nC:\\Program Files\\Goat\r\n",
       .LogLines = {"C:\\Program Files\\Goat\\ev?il?x.exe\tCleaned"},
       // Shown as the private-use characters C0 controls of host names take.
       .Printed = {"C:\\Program Files\\Goat\\ev\xEF\x82\x85il\xEF\x82\x9Bx.exe"},
       .Copies = {{"Program Files/Goat/goat.exe", "Program Files/Goat/" + c1Name}},
       .LogLacks = {"\x85", "\x9B"}},
      {.Name = "a bind mount of the drive inside itself",
       .Program = "zqslugin",
       .Args = {"C:\\", "-noheal"},
       .Tree = TTree::Infected,
       .ExitCode = 2,
       .NotShown = {"C:\\Users\\Loop\\"},
       .Printed = {Line("C:\\Program Files\\Goat\\goat.exe", "Infected"),
                   Whole("C:\\Users\\Loop (a folder already scanned, not scanned again)", cantOpen)},
       .BindLoop = "Users/Loop"},
      {.Name = "a named pipe among the targets",
       .Program = "zqslugin",
       .Args = {"C:\\Program Files\\Tool", "C:\\pipe", "C:\\Program Files\\Goat", "-noheal"},
       .Tree = TTree::Infected,
       .ExitCode = 2,
       .NotShown = {"goat.exe"},
       // It ends the list of targets, as any named file that cannot be read:
       // what was left is named.
       .Printed = {Line("C:\\pipe (not a regular file)", cantOpen),
                   Whole("Not scanned, an earlier target ended the run: C:\\Program Files\\Goat", "Failed"),
                   "Work not complete"},
       .Fifos = {"pipe"}},
      {.Name = "a missing target",
       .Program = "zqslugin",
       .Args = {"C:\\Missing.exe", "C:\\Program Files\\Goat", "-noheal"},
       .Tree = TTree::Infected,
       .ExitCode = 2,
       .Printed = {Line("C:\\Missing.exe (does not exist)", cantOpen),
                   Line("C:\\Program Files\\Goat\\goat.exe", "Infected")}},
      {.Name = "a read-only drive",
       .Program = "zqslugin",
       .Args = {"C:\\Program Files\\Goat"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Printed = {Line("C:\\Program Files\\Goat\\goat.exe (read-only drive)", "Can't clean")},
       .ReadOnlyDrive = true},
      {.Name = "a boot script naming no family of this program",
       .Program = "zqslugin",
       .Args = {},
       .Tree = TTree::Infected,
       .ExitCode = 2,
       .NotShown = {"Infected"},
       .Script = "[ScanFiles]\r\nVirusName=Win32/Nosuch\r\nC:\\Program Files\\Goat\r\n",
       .Printed = {"Boot script: no family of this program is named Win32/Nosuch", "Work not complete"}},
      {.Name = "standard output that cannot be written",
       .Program = "zqslugin",
       .Args = {"C:\\", "-noheal"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .Errors = {"zqslugin.nt: standard output could not be written, so the run was ended there"},
       .StdoutTo = "/dev/full"},
      {.Name = "a host path inside drive D:",
       .Program = "zqslugin",
       .Args = {"<tree>/d/tool.exe"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .NotShown = {"PURGIX_DRIVE_C=", "Purgix for"},
       .Errors = {"\"<tree>/d/tool.exe\" is neither an option nor a Windows path. It lies in drive D:, so name it "
                  "'D:\\tool.exe'."},
       .DriveDFile = "tool.exe"},
      {.Name = "a host path as the log",
       .Program = "zqslugin",
       .Args = {"-log", "/home/user/x.log", "C:\\"},
       .Tree = TTree::Infected,
       .Disk = TDisk::Untouched,
       .ExitCode = 2,
       .NotShown = {"needs the log's file name after it", "Purgix for"},
       .Errors = {"-log takes the log's file name as a Windows path such as C:\\purgix.log, not the host path "
                  "\"/home/user/x.log\". A host file is reached through a drive letter mapped to its folder "
                  "(PURGIX_DRIVE_D=/home/user, then 'D:\\x.log').",
                  kRefused}},
      {.Name = "a mistyped copy name",
       .Program = "zqslugn",
       .Args = {"C:\\Program Files\\Tool", "-noheal"},
       .Errors = {"A copy meant for another family must carry that family's short name: the nearest to "
                  "\"zqslugn\" is zqslugin, for Win32/Slugin."}},
  };
  rows.insert(rows.end(), truthRows.begin(), truthRows.end());

  // Every spelling of the help option prints the usage, the copy's family,
  // every family and the exit codes, and ends with 0.
  for (const char* help : {"-?", "/?", "-h", "-help", "--help", "-H"}) {
    rows.push_back({.Name = help,
                    .Program = "zqslugin",
                    .Args = {"C:\\", help},
                    .Tree = TTree::Infected,
                    .Disk = TDisk::Untouched,
                    .NotShown = {"Purgix for", "Unknown option"},
                    .Printed = {"Usage: zqslugin.nt [target ...]", "zqslugin.nt removes Win32/Slugin (zqslugin)",
                                "zqvirut Win32/Virut", "zqinduc Win32/Induc", "Exit codes: 0 nothing found"},
                    .NoErrors = true});
  }
  // Started bare without a drive map: the usage comes with the reason.
  rows.push_back({.Name = "no arguments and no drive map",
                  .Program = "zqslugin",
                  .Tree = TTree::Infected,
                  .Disk = TDisk::Untouched,
                  .ExitCode = 2,
                  .Drive = "-",
                  .Errors = {"No Windows drive is mapped to a host folder.", "Usage: zqslugin.nt [target ...]"}});

  int index = 0;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::string program;
    const fs::path root = BuildRowTree(row, index++, &program);
    const fs::path drive = row.Tree == TTree::WinePrefix ? root / "prefix/drive_c" : root / "c";
    std::vector<std::string> argv;
    const bool unprivileged = row.UnreadableDocuments || row.UnreadableDriveD;
    if (unprivileged) {
      std::string reason;
      if (!UnprivilegedPrefix(&argv, &reason)) {
        std::cout << "[ SKIPPED  ] row \"" << row.Name << "\": " << reason << "\n";
        continue;
      }
      // The unprivileged user reaches the tree, reads all of it but one
      // folder, and may write a log at the drive's root.
      fs::permissions(Root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
      fs::permissions(drive, fs::perms::all);
    }
    for (const auto& [from, to] : row.Copies) {
      fs::create_directories((drive / to).parent_path());
      fs::copy_file(drive / from, drive / to);
    }
    for (const auto& [where, to] : row.Links) {
      fs::create_directories(root / to);
      fs::create_directory_symlink(root / to, drive / where);
    }
    if (!row.SecondName.empty()) fs::create_hard_link(drive / row.SecondName, root / "second-name");
    for (const std::string& fifo : row.Fifos) ASSERT_EQ(mkfifo((drive / fifo).c_str(), 0644), 0) << fifo;
    if (!row.BindLoop.empty()) fs::create_directories(drive / row.BindLoop);
    if (!row.DriveDFile.empty()) {
      fs::create_directories(root / "d");
      std::ofstream(root / "d" / row.DriveDFile) << "MZ";
    }
    const TSnapshot before = Snapshot(drive, row.Disk);
    const TSnapshot homeBefore = row.Tree == TTree::WinePrefix ? Snapshot(root / "home", TDisk::Untouched) : TSnapshot();
    if (row.UnreadableDocuments) fs::permissions(drive / "Users/Demo/Documents", fs::perms::none);
    if (row.UnreadableDriveD) {
      fs::create_directories(root / "d/x");
      fs::permissions(root / "d", fs::perms::none);
    }

    // Mounts over the drive are made in the run's own mount namespace,
    // just before the program starts.
    std::string mounts;
    if (!row.BindLoop.empty() || row.ReadOnlyDrive) {
      std::string reason;
      if (!MountNamespacePrefix(Root, &argv, &reason)) {
        std::cout << "[ SKIPPED  ] row \"" << row.Name << "\": " << reason << "\n";
        continue;
      }
      if (!row.BindLoop.empty())
        mounts += "mount --bind " + ShellQuoted(drive.string()) + " " + ShellQuoted((drive / row.BindLoop).string()) + " && ";
      if (row.ReadOnlyDrive)
        mounts += "mount --bind " + ShellQuoted(drive.string()) + " " + ShellQuoted(drive.string()) +
                  " && mount -o remount,bind,ro " + ShellQuoted(drive.string()) + " && ";
    }
    std::string driveValue = row.Drive.empty() ? drive.string() : row.Drive;
    if (driveValue.rfind("<tree>", 0) == 0) driveValue = root.string() + driveValue.substr(6);
    argv.insert(argv.end(), {"/usr/bin/env", "-C", root.string()});
    if (row.Tree == TTree::WinePrefix) {
      argv.insert(argv.end(), {"-u", "PURGIX_DRIVE_C", "WINEPREFIX=" + (root / "prefix").string()});
    } else if (row.Drive == "-") {
      argv.insert(argv.end(), {"-u", "WINEPREFIX", "-u", "PURGIX_DRIVE_C"});
    } else {
      argv.insert(argv.end(), {"-u", "WINEPREFIX", "PURGIX_DRIVE_C=" + driveValue});
    }
    if (row.UnreadableDriveD || !row.DriveDFile.empty()) argv.push_back("PURGIX_DRIVE_D=" + (root / "d").string());
    if (!mounts.empty()) {
      // Root of a user namespace keeps its state where the test can make it.
      fs::create_directories(root / "state");
      fs::permissions(root / "state", fs::perms::owner_all);
      argv.push_back("XDG_STATE_HOME=" + (root / "state").string());
    }
    if (unprivileged && geteuid() == 0) {
      // The unprivileged user keeps its state folder where it may make one.
      fs::create_directories(root / "state");
      fs::permissions(root / "state", fs::perms::all);
      argv.push_back("XDG_STATE_HOME=" + (root / "state").string());
    }
    for (std::string setting : row.Env) {
      if (const size_t at = setting.find("<tree>"); at != std::string::npos) setting.replace(at, 6, root.string());
      argv.push_back(setting);
    }
    // Standard error goes to a file of its own, standard output to the pipe.
    const fs::path errors = fs::path(Root) / (std::to_string(index) + ".err");
    std::ofstream(errors).close();
    fs::permissions(errors, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::group_read);
    if (!row.KilledAt.first.empty()) {
      // The crash: the same run, killed at the row's system call on its file.
      if (access(kStrace, X_OK) != 0) {
        std::cout << "[ SKIPPED  ] row \"" << row.Name << "\": strace is not installed (scripts/setup.sh installs it)\n";
        continue;
      }
      const std::string& call = row.KilledAt.first;
      std::vector<std::string> killed = argv;
      killed.insert(killed.end(), {kStrace, "-f", "-qq", "-o", "/dev/null", "-P", (drive / row.KilledAt.second).string(),
                                   "-e", "trace=" + call, "-e", "inject=" + call + ":signal=SIGKILL:when=1", program});
      std::vector<std::string> crashArgs = row.KilledArgs.empty() ? row.Args : row.KilledArgs;
      crashArgs.erase(std::remove(crashArgs.begin(), crashArgs.end(), "-noheal"), crashArgs.end());
      killed.insert(killed.end(), crashArgs.begin(), crashArgs.end());
      const auto crash = hive_writer::RunTool(killed, "", 120);
      ASSERT_EQ(crash.ExitCode, -1) << "the run to be killed ended by itself:\n" << crash.Output;
    }
    const std::string output = row.StdoutTo.empty() ? std::string() : " >" + ShellQuoted(row.StdoutTo);
    argv.insert(argv.end(), {"/bin/sh", "-c", mounts + "exec \"$0\" \"$@\" 2>'" + errors.string() + "'" + output, program});
    for (std::string arg : row.Args) {
      if (const size_t at = arg.find("<tree>"); at != std::string::npos) arg.replace(at, 6, root.string());
      argv.push_back(arg);
    }
    auto r = hive_writer::RunTool(argv, row.Keys, 120);
    std::string stderrText = ReadFileText(errors);
    for (size_t at; (at = stderrText.find(root.string())) != std::string::npos;)
      stderrText.replace(at, root.string().size(), "<tree>");
    if (row.UnreadableDocuments) fs::permissions(drive / "Users/Demo/Documents", fs::perms::owner_all);
    if (row.UnreadableDriveD) fs::permissions(root / "d", fs::perms::owner_all);
    for (size_t at; (at = r.Output.find(root.string())) != std::string::npos;)
      r.Output.replace(at, root.string().size(), "<tree>");

    const std::string both = r.Output + stderrText;
    ASSERT_FALSE(r.TimedOut) << both;
    EXPECT_EQ(r.ExitCode, row.ExitCode) << both;
    for (const std::string& text : row.Shown) EXPECT_NE(both.find(text), std::string::npos) << text << "\n" << both;
    for (const std::string& text : row.NotShown) EXPECT_EQ(both.find(text), std::string::npos) << text << "\n" << both;
    for (const std::string& text : row.Printed)
      EXPECT_NE(r.Output.find(text), std::string::npos) << text << "\non standard output:\n" << r.Output;
    for (const std::string& text : row.Errors)
      EXPECT_NE(stderrText.find(text), std::string::npos) << text << "\non standard error:\n" << stderrText;
    if (row.NoErrors) {
      EXPECT_EQ(stderrText, "");
    }
    if (row.Disk != TDisk::Any) {
      EXPECT_TRUE(Snapshot(drive, row.Disk) == before) << "the tree changed";
    }
    if (row.Tree == TTree::WinePrefix) {
      EXPECT_TRUE(Snapshot(root / "home", TDisk::Untouched) == homeBefore) << "a folder outside the drives changed";
    }
    if (!row.LogLines.empty()) {
      const std::string log = ReadFileText(drive / "outcome.log");
      for (const std::string& line : row.LogLines)
        EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << line << "\n" << log;
      for (const std::string& text : row.LogLacks) EXPECT_EQ(log.find(text), std::string::npos) << "in the log:\n" << log;
    }
  }
}

// On a terminal the status line keeps its 69 columns; a path too long for
// them is cut in the middle, so the line still names the file it is about.
TEST_F(BootOutcome, LongPathOnATerminalKeepsItsFileName) {
  TRow row{.Program = "zqvirut"};
  std::string program;
  const fs::path root = BuildRowTree(row, 0, &program);
  const fs::path drive = root / "c";
  fs::create_directories(drive / kDeepFolder);
  fs::copy_file(drive / "Program Files/Tool/tool.exe", drive / kDeepFolder / "program.exe");
  fs::create_directories(root / "state");
  fs::permissions(root / "state", fs::perms::owner_all);
  const std::string folder = LongPath("program.exe").substr(0, LongPath("program.exe").rfind('\\'));

  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("PURGIX_DRIVE_C", drive.c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    unsetenv("WINEPREFIX");
    execl(program.c_str(), program.c_str(), folder.c_str(), "-noheal", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    pollfd p{terminal, POLLIN, 0};
    // A guard against a hang, not a measure of speed.
    if (poll(&p, 1, 120000) <= 0) break;
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has gone
    output.append(buffer, static_cast<size_t>(n));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(terminal);

  // The final line: the path's start, the cut, the file's name, the word at
  // column 69; the terminal ends it with CR LF.
  const std::string name = "...\\program.exe";
  const std::string start = LongPath("program.exe").substr(0, 69 - 3 - name.size());
  const std::string line = start + name + std::string(69 - start.size() - name.size() - 2, ' ') + "OK\r\n";
  EXPECT_NE(output.find(line), std::string::npos) << line << "\nin:\n" << output;
  EXPECT_EQ(output.find(LongPath("program.exe")), std::string::npos) << "a line longer than the terminal's";
  EXPECT_NE(output.find("Work complete"), std::string::npos) << output;
}

}  // namespace
