// End to end: the built PurgixBoot program run over generated Windows trees,
// its console bytes and log bytes compared with expected files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/hive_writer.h"
#include "support/registry_ops.h"
#include "support/windows_tree.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

fs::path ExpectedPath(const std::string& name) {
  return fs::path(PURGIX_SOURCE_DIR) / "core/removers/generic/remover/tests/data/boot" / name;
}

// Compares with an expected file; PURGIX_UPDATE_EXPECTED=1 rewrites the file
// instead (review the difference before committing it).
void ExpectFile(const std::string& name, const std::string& actual) {
  if (std::getenv("PURGIX_UPDATE_EXPECTED")) {
    std::ofstream(ExpectedPath(name), std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, ReadText(ExpectedPath(name))) << "expected file " << name;
}


struct TInteractiveResult {
  std::string Output;
  bool TimedOut = false;
  int ExitCode = -1;
};

// Runs a program and collects everything it prints; killed after
// `timeoutSeconds`. With a prompt, its standard input stays open and `keys`
// are typed once the prompt has appeared; without one, the keys are all the
// input there is (a file, so the end of input is there from the start and
// the run does not depend on timing). With `onTerminal` its output goes to a
// terminal (a pseudo-terminal in raw mode, so the bytes arrive as written)
// instead of a pipe; with `keyboardOnTerminal` too its standard input is
// that terminal, as for a user who started it from a shell (the keys, if
// any, are typed there).
TInteractiveResult RunInteractive(const std::vector<std::string>& argv, const std::string& prompt,
                                  const std::string& keys, int timeoutSeconds, bool onTerminal = false,
                                  bool keyboardOnTerminal = false) {
  TInteractiveResult result;
  int in[2], out[2];
  if (pipe(in) != 0) return result;
  if (onTerminal) {
    out[0] = posix_openpt(O_RDWR | O_NOCTTY);
    if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0) return result;
    out[1] = open(ptsname(out[0]), O_RDWR | O_NOCTTY);
    termios raw;
    if (out[1] < 0 || tcgetattr(out[1], &raw) != 0) return result;
    cfmakeraw(&raw);
    if (tcsetattr(out[1], TCSANOW, &raw) != 0) return result;
  } else if (pipe(out) != 0) {
    return result;
  }
  int inputFile = -1;
  if (prompt.empty() && !(onTerminal && keyboardOnTerminal)) {
    char name[] = "/tmp/purgix-keys-XXXXXX";
    inputFile = mkstemp(name);
    if (inputFile < 0) return result;
    unlink(name);
    if (write(inputFile, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return result;
    lseek(inputFile, 0, SEEK_SET);
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(onTerminal && keyboardOnTerminal ? out[1] : inputFile >= 0 ? inputFile : in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (inputFile >= 0) close(inputFile);
  bool typed = prompt.empty() && !(onTerminal && keyboardOnTerminal);
  if (!typed && prompt.empty()) {
    typed = true;
    if (write(out[0], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) typed = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.TimedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    result.Output.append(buf, static_cast<size_t>(n));
    if (!typed && result.Output.find(prompt) != std::string::npos) {
      typed = true;
      const int keyboard = onTerminal && keyboardOnTerminal ? out[0] : in[1];
      if (write(keyboard, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) break;
    }
  }
  close(in[1]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  return result;
}

// One tree per test in its own temporary folder; the program copied in as
// System32\<short>.nt and run from there with PURGIX_DRIVE_C set.
class BootProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/purgix-boot-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(Root, ec);
    unsetenv("PURGIX_DRIVE_C");
  }

  void Build(const std::string& script = "", const std::string& shortName = "zqvirut") {
    windows_tree::TTreeOptions options;
    options.ShortName = shortName;
    options.ProgramToCopy = std::string(PURGIX_BINARY_DIR) + "/PurgixBoot";
    options.BootScript = script;
    std::string error;
    ASSERT_TRUE(windows_tree::BuildTree(Root, options, &error)) << error;
    Program = (fs::path(Root) / "c/Windows/System32" / (shortName + ".nt")).string();
  }

  // Runs the program with the given arguments and keyboard input; the
  // tree's host folder is written "<tree>" in the output.
  TInteractiveResult Run(std::vector<std::string> args, const std::string& keys = "", bool onTerminal = false) {
    std::vector<std::string> argv = {"/usr/bin/env", "PURGIX_DRIVE_C=" + Drive(), Program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunInteractive(argv, "", keys, 60, onTerminal);
    for (size_t at; (at = r.Output.find(Root)) != std::string::npos;) r.Output.replace(at, Root.size(), "<tree>");
    return r;
  }

  std::string Drive() const { return (fs::path(Root) / "c").string(); }
  fs::path C(const std::string& rel) const { return fs::path(Root) / "c" / rel; }

  std::string Root;
  std::string Program;
};

TEST_F(BootProgram, ScansATreeAndRemovesItsBootExecuteEntry) {
  Build();
  auto r = Run({"C:\\"});
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  ExpectFile("scan_tree.txt", r.Output);
  EXPECT_EQ(windows_tree::ReadBootExecute(), std::vector<std::u16string>{u"autocheck autochk *"});
}

// On a terminal every file and folder shows as a progress line that the
// next one overwrites; a pipe gets only the lines that stay.
TEST_F(BootProgram, ATerminalShowsTheProgressLines) {
  Build();
  auto r = Run({"C:\\"}, "", true);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  ExpectFile("scan_tree_terminal.txt", r.Output);
}

TEST_F(BootProgram, FileTargetAllAndNoHeal) {
  Build();
  auto file = Run({"C:\\Users\\Demo\\Documents\\readme.txt"});
  ExpectFile("file_target.txt", file.Output);
  auto all = Run({"<all>", "-noheal"});
  ExpectFile("all_noheal.txt", all.Output);
}

TEST_F(BootProgram, MissingTargetDoesNotStopTheNextOne) {
  Build();
  auto r = Run({"C:\\Missing", "C:\\Program Files"});
  ExpectFile("missing_then_folder.txt", r.Output);
}

TEST_F(BootProgram, LogWithoutBootIsScannedAsATarget) {
  Build();
  auto r = Run({"-log", "C:\\Users\\Demo\\Documents\\notes.txt"});
  ExpectFile("log_without_boot.txt", r.Output);
  EXPECT_FALSE(fs::exists(C("Users/Demo/Documents/notes.txt.log")));
}

TEST_F(BootProgram, BootOptionDoesNotClaimABootRun) {
  Build();
  auto r = Run({"-boot", "C:\\"});
  ExpectFile("boot_option.txt", r.Output);
  EXPECT_EQ(r.Output.find("will complete its work"), std::string::npos);
}

TEST_F(BootProgram, BootScriptWithEverySection) {
  const std::string script =
      "; every section once\r\n"
      "[CopyFile]\r\nSourceName=C:\\Users\\Demo\\Documents\\readme.txt\r\nTargetName=C:\\copy.txt\r\n"
      "[CopyFile]\r\nSourceName=C:\\Users\\Demo\\Documents\\readme.txt\r\nTargetName=C:\\copy.txt\r\n"
      "[FullAccess]\r\nFileName=C:\\copy.txt\r\n"
      "[DeleteFile]\r\nFileName=C:\\Users\\Demo\\Documents\\notes.txt\r\n"
      "[DeleteService]\r\nServiceName=NoSuchService\r\n"
      "[RegSetValue]\r\nKeyName=SYSTEM\\Select\r\nValueName=Demo\r\nValue=x\r\n"
      "[RegSetValue]\r\nHiveName=OTHER\r\nKeyName=SYSTEM\\Select\r\nValueName=Demo\r\nValue=y\r\n"
      "[ScanFiles]\r\nVirusName=Win32/Virut\r\nLogFile=C:\\zqvirut.log\r\nC:\\Program Files\r\n";
  Build(script);
  auto r = Run({});
  ExpectFile("script_every_section.txt", r.Output);
  EXPECT_EQ(ReadText(C("copy.txt")), "Hello.\r\n");
  EXPECT_FALSE(fs::exists(C("Users/Demo/Documents/notes.txt")));
  ExpectFile("script_every_section.log", ReadText(C("zqvirut.log")));
  ULONG type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(registry_ops::Query(u"\\Registry\\Machine\\SYSTEM\\Select", u"Demo", &type, &data), STATUS_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, registry_ops::Utf16Bytes(std::u16string(u"x") + u'\0'));
}

TEST_F(BootProgram, ScriptLineEndsReadAlike) {
  for (const char* eol : {"\r\n", "\n", "\r"}) {
    std::string e = eol;
    Build("[ScanFiles]" + e + "VirusName=Win32/Virut" + e + "LogFile=C:\\s.log" + e + "C:\\Program Files" + e);
    auto r = Run({});
    SCOPED_TRACE(e == "\n" ? "LF" : e == "\r" ? "CR" : "CRLF");
    ExpectFile("script_scan.txt", r.Output);
    ExpectFile("script_scan.log", ReadText(C("s.log")));
    std::error_code ec;
    fs::remove_all(Root + "/c", ec);
  }
}

TEST_F(BootProgram, EmptyOversizedAndUnknownFamilyScripts) {
  Build(" ");
  ExpectFile("script_empty.txt", Run({"C:\\Program Files"}).Output);
  const std::string head = "[ScanFiles]\r\nVirusName=Win32/Virut\r\nC:\\\r\n;";
  WriteText(C("Windows/System32/zqvirut.lst"), head + std::string(100001 - head.size(), ';'));
  ASSERT_EQ(fs::file_size(C("Windows/System32/zqvirut.lst")), 100001u);
  // A script over 100,000 bytes is not run; the targets are scanned.
  ExpectFile("script_oversized.txt", Run({"C:\\Program Files"}).Output);
  WriteText(C("Windows/System32/zqvirut.lst"), "[ScanFiles]\r\nVirusName=Win32/Nothing\r\nC:\\\r\n");
  ExpectFile("script_unknown_family.txt", Run({}).Output);
}

// A file on the scanned disk never becomes the program's script: only the
// program's own path with ".lst" for its extension, in its own folder.
TEST_F(BootProgram, OnlyTheScriptInTheProgramsOwnFolderRuns) {
  Build();
  const std::string takeOver = "[DeleteFile]\r\nFileName=C:\\Users\\Demo\\Documents\\notes.txt\r\n";
  WriteText(C("lst"), takeOver);
  WriteText(C("tools.lst"), takeOver);
  WriteText(C("Windows/System32/lst"), takeOver);
  fs::create_directories(C("tools.d"));
  struct Case {
    std::string program;  // host path of the copy
    bool scriptBeside;    // a script written as <program>.lst runs
  } const cases[] = {
      {Root + "/zqvirut", false},                      // outside every drive, no extension
      {C("tools.d/zqvirut").string(), true},           // a '.' in the folder name
      {C("Windows/System32/zqvirut").string(), true},  // no extension inside the drive
  };
  const std::string own = "[CopyFile]\r\nSourceName=C:\\Users\\Demo\\Documents\\readme.txt\r\n"
                          "TargetName=C:\\own.txt\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    fs::copy_file(Program, c.program, fs::copy_options::overwrite_existing);
    if (c.scriptBeside) WriteText(c.program + ".lst", own);
    std::vector<std::string> argv = {"/usr/bin/env", "PURGIX_DRIVE_C=" + Drive(), c.program,
                                     "C:\\Users\\Demo\\Documents\\readme.txt"};
    auto r = RunInteractive(argv, "", "", 60);
    ASSERT_FALSE(r.TimedOut);
    EXPECT_TRUE(fs::exists(C("Users/Demo/Documents/notes.txt"))) << r.Output;
    if (c.scriptBeside) {
      EXPECT_EQ(ReadText(C("own.txt")), "Hello.\r\n") << r.Output;
      fs::remove(C("own.txt"));
    } else {
      EXPECT_NE(r.Output.find("Purgix for Win32/Virut"), std::string::npos) << r.Output;
    }
  }
}

// The countdown belongs to a run started at boot time by its script.
TEST_F(BootProgram, KeyEndsTheCountdown) {
  Build("[ScanFiles]\r\nVirusName=Win32/Virut\r\nC:\\Users\\Demo\\Documents\\readme.txt\r\n");
  auto r = RunInteractive({"/usr/bin/env", "PURGIX_DRIVE_C=" + Drive(), Program}, "(30 seconds)", "x", 20);
  ASSERT_FALSE(r.TimedOut) << r.Output;
  EXPECT_EQ(r.ExitCode, 0);
  ExpectFile("countdown_key.txt", r.Output);
}

// Started from a shell on a terminal, whose keyboard never runs dry, a run
// of command-line targets ends after its closing line: no operating system
// loads after it here, and a countdown would only look like a hang.
TEST_F(BootProgram, ACommandLineRunOnATerminalEndsWithoutTheCountdown) {
  Build();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* closing;
  } const cases[] = {
      {"a file", {"C:\\Users\\Demo\\Documents\\readme.txt"}, "Work complete"},
      {"a missing target", {"C:\\Missing"}, "Work complete"},
      {"a boot run that cannot be set up", {"-boot", "C:\\"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/env", "PURGIX_DRIVE_C=" + Drive(), Program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunInteractive(argv, "", "", 20, true, true);
    ASSERT_FALSE(r.TimedOut) << r.Output;
    if (c.closing) {
      EXPECT_NE(r.Output.find(c.closing), std::string::npos) << r.Output;
    }
    EXPECT_EQ(r.Output.find("Press any key"), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("Loading operating system"), std::string::npos) << r.Output;
  }
}

TEST_F(BootProgram, EscStopsTheScan) {
  Build();
  auto r = Run({"C:\\"}, "\x1b");
  ASSERT_FALSE(r.TimedOut);
  ExpectFile("esc_stops.txt", r.Output);
}

TEST_F(BootProgram, TheProgramNameChoosesTheFamily) {
  struct Case {
    const char* name;
    const char* title;
    bool notice;  // the name chose no family: said first, on standard error
  } const cases[] = {{"zqslt", "Purgix for Win32/Sality\n\n", false},
                     {"ZQMABEZ", "Purgix for Win32/Mabezat\n\n", false},
                     {"purgixboot", "Purgix for Win32/Parite\n\n", true}};
  for (const Case& c : cases) {
    Build("", c.name);
    auto r = Run({"C:\\Users\\Demo\\Documents\\readme.txt"});
    const std::string notice = std::string(c.name) + ".nt: The program's name \"" + c.name +
                               "\" is no family's short name, so the first family was chosen: this copy removes "
                               "Win32/Parite (zqparite).";
    EXPECT_EQ(r.Output.rfind(notice, 0) == 0, c.notice) << c.name << ": " << r.Output;
    const std::string shown = c.notice ? r.Output.substr(r.Output.find('\n') + 1) : r.Output;
    EXPECT_EQ(shown.rfind(c.title, 0), 0u) << c.name << ": " << r.Output;
    std::error_code ec;
    fs::remove_all(Root + "/c", ec);
  }
}

// A program path too long for the program's buffer is not cut into another
// family's name: the choice falls to the identification text alone.
TEST_F(BootProgram, AnOverlongProgramPathIsNotCutIntoAFamilyName) {
  Build();
  // "C:\" + 254 characters + "\" puts "zqslt" right at the cut.
  const fs::path folder = C(std::string(254, 'd'));
  fs::create_directories(folder);
  const fs::path program = folder / ("zqslt" + std::string(50, 'y'));
  fs::copy_file(Program, program);
  auto r = RunInteractive({"/usr/bin/env", "PURGIX_DRIVE_C=" + Drive(), program.string(),
                           "C:\\Users\\Demo\\Documents\\readme.txt"},
                          "", "", 60);
  ASSERT_FALSE(r.TimedOut);
  // The name (whole, not cut) is said to choose no family, then the run.
  EXPECT_EQ(r.Output.rfind(program.filename().string() + ": The program's name", 0), 0u) << r.Output;
  EXPECT_NE(r.Output.find("\nPurgix for Win32/Parite\n\n"), std::string::npos) << r.Output;
}

// More targets than the program takes: refused with a message, nothing
// scanned, never "Work complete".
TEST_F(BootProgram, TooManyArgumentsAreRefused) {
  Build();
  std::vector<std::string> args(31, "C:\\Missing");
  args.push_back("C:\\Users\\Demo\\Documents\\readme.txt");
  auto r = Run(args);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_NE(r.Output.find("more arguments than Purgix accepts"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("readme.txt"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("Work complete"), std::string::npos) << r.Output;
}

TEST_F(BootProgram, MissingDriveMapIsAClearError) {
  Build();
  auto r = hive_writer::RunTool({"/usr/bin/env", "-u", "PURGIX_DRIVE_C", "-u", "WINEPREFIX", Program}, "", 30);
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_NE(r.Output.find("PURGIX_DRIVE_"), std::string::npos) << r.Output;
}

}  // namespace
