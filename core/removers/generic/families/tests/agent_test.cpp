// The Agent repair: end to end as the boot program named zqagent over a
// generated tree (console, driver list, quarantine, archive read back with
// GNU tar and Python's tarfile, a second run), and in process for the
// quarantine's failure paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "families/agent.h"
#include "remover/framework/remover.h"
#include "remover/framework/run_outcome.h"
#include "remover/tests/recording_front_end.h"
#include "support/family_runner.h"
#include "support/file_bytes.h"
#include "support/hive_writer.h"
#include "support/registry_ops.h"
#include "support/windows_tree.h"

namespace {

namespace fs = std::filesystem;

const char16_t* const kDrivers32 =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
// The control set is written out, so it must agree with the Current value of 1 that the
// AgentQuarantine fixture puts under Select.
const char16_t* const kSessionManager =
    u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Control\\Session Manager";

// Compares the text with a stored file in the source tree, so an intended change of the console or
// log wording needs that file changed as well.
void ExpectFile(const std::string& name, const std::string& actual) {
  family_runner::ExpectTextFile(std::string(PURGIX_SOURCE_DIR) + "/core/removers/generic/families/tests/data/boot",
                                name, actual);
}

std::u16string ValueText(const std::u16string& key, const std::u16string& name) {
  ULONG type = 0;
  std::vector<uint8_t> data;
  if (!NT_SUCCESS(registry_ops::Query(key, name, &type, &data))) return u"<none>";
  std::u16string text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (!c) break;
    text.push_back(c);
  }
  return text;
}

// The names in PendingFileRenameOperations (sources only).
std::vector<std::u16string> PendingDeletes() {
  // The value is a list of pairs, source then destination, and an empty destination asks for
  // deletion. Destinations are not checked here, so a rename would show up in the result too.
  ULONG type = 0;
  std::vector<uint8_t> data;
  std::vector<std::u16string> names;
  if (!NT_SUCCESS(registry_ops::Query(kSessionManager, u"PendingFileRenameOperations", &type, &data)))
    return names;
  // Each zero character opens a new text, so empty ones are kept. They must be, because dropping
  // the empty destinations would shift the pairs. "A", zero, zero, "B" and three zeros split into
  // A, empty, B and three empties; every second text gives A and B, and the last empty pair is
  // skipped.
  std::vector<std::u16string> texts(1);
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c) {
      texts.back().push_back(c);
    } else {
      texts.emplace_back();
    }
  }
  for (size_t i = 0; i + 1 < texts.size(); i += 2)
    if (!texts[i].empty()) names.push_back(texts[i]);
  return names;
}

// Runs the real boot program as a child process over a generated Windows tree. SetUp builds the
// tree with the program copied in under the short name zqagent, fills Drivers32 and places two of
// the foreign files; Run starts the copy, and the tests read back the registry, the working folder
// and the archive.
class AgentBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char pattern[] = "/tmp/purgix-agent-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root = pattern;
    windows_tree::TTreeOptions options;
    options.ShortName = "zqagent";
    options.ProgramToCopy = std::string(PURGIX_BINARY_DIR) + "/PurgixBoot";
    std::string error;
    ASSERT_TRUE(windows_tree::BuildTree(Root, options, &error)) << error;
    ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(kDrivers32)));
    // One entry for each way a value is judged. Only evil.dll and bad2.dll are created below, so a
    // run can make two quarantine copies at most, although three entries are foreign.
    const std::pair<const char16_t*, const char16_t*> values[] = {
        {u"aux", u"evil.dll"},          // foreign, in the system folder
        {u"aux1", u"MMDRV.DLL"},        // a known driver, in capitals
        {u"aux2", u""},                 // empty counts as good
        {u"aux3", u"C:\\Program Files\\Bad\\bad2.dll"},  // foreign, with its folder
        {u"aux4", u"missing.dll"},      // foreign, no file
        {u"wave", u"wdmaud.drv"},
        {u"midi", u"mmdrv.dll"},
    };
    for (const auto& [name, text] : values)
      ASSERT_TRUE(NT_SUCCESS(registry_ops::SetString(kDrivers32, name, text)));
    Put("Windows/System32/evil.dll", "evil driver bytes\n");
    // At 5000 bytes the file spans several 512-byte blocks, so the test of its copy covers more
    // than one short read.
    Put("Program Files/Bad/bad2.dll", std::string(5000, 'b'));
  }
  void TearDown() override {
    // The error_code form does not throw, so a tree that cannot be removed does not fail the test.
    std::error_code ec;
    fs::remove_all(Root, ec);
    // Run hands the variable to the child alone; clearing it here keeps a value set in this
    // process from reaching the next test.
    unsetenv("PURGIX_DRIVE_C");
  }
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(C(rel).parent_path());
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before the program starts.
    std::ofstream(C(rel), std::ios::binary) << text;
  }
  hive_writer::TToolResult Run() {
    const std::string program = C("Windows/System32/zqagent.nt").string();
    // Going through env sets the drive for the child without touching this process's environment.
    return hive_writer::RunTool({"/usr/bin/env", "PURGIX_DRIVE_C=" + Drive(), program}, "", 60);
  }
  std::string Drive() const { return (fs::path(Root) / "c").string(); }
  fs::path C(const std::string& rel) const { return fs::path(Drive()) / rel; }
  std::string Root;
};

TEST_F(AgentBoot, ForeignEntriesQuarantinedPackedAndPointedBack) {
  auto r = Run();
  // Checked before the rest, since a run that was cut short would only yield misleading
  // differences in the output.
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 1) << "foreign entries were found";
  ExpectFile("zqagent.txt", r.Output);

  // The list holds good names only; the good entries are as they were.
  EXPECT_EQ(ValueText(kDrivers32, u"aux"), u"wdmaud.drv");
  // The capitals survive, which shows that known names are matched without regard to case and are
  // not rewritten in the usual spelling.
  EXPECT_EQ(ValueText(kDrivers32, u"aux1"), u"MMDRV.DLL");
  EXPECT_EQ(ValueText(kDrivers32, u"aux2"), u"");
  EXPECT_EQ(ValueText(kDrivers32, u"aux3"), u"wdmaud.drv");
  // A foreign entry is replaced even when its file is missing. The replacement is a name this key
  // already holds, wdmaud.drv from wave; the AgentQuarantine tests expect mmdrv.dll, which their
  // key holds under midi.
  EXPECT_EQ(ValueText(kDrivers32, u"aux4"), u"wdmaud.drv");

  // The originals stay until the restart, which deletes the two copied.
  EXPECT_TRUE(fs::exists(C("Windows/System32/evil.dll")));
  EXPECT_EQ(PendingDeletes(), (std::vector<std::u16string>{u"\\SystemRoot\\System32\\evil.dll",
                                                           u"\\??\\C:\\Program Files\\Bad\\bad2.dll"}));

  // The first copy and the log went into the archive and are gone; the
  // second copy stays in the working folder.
  const fs::path work = C("TykTemp");
  EXPECT_FALSE(fs::exists(work / "zqagent.log"));
  EXPECT_FALSE(fs::exists(work / "zqagent_vir0000.vir"));
  EXPECT_EQ(ReadFileText(work / "zqagent_vir0001.vir"), std::string(5000, 'b'));
  const std::string archive = (work / "zqagent_files.tar").string();
  ASSERT_TRUE(fs::exists(archive));
  // A tar archive is made of 512-byte blocks, with file data padded to a whole block, so any other
  // size means a broken end.
  EXPECT_EQ(fs::file_size(archive) % 512, 0u);

  auto list = hive_writer::RunTool({"tar", "-tf", archive});
  EXPECT_EQ(list.ExitCode, 0) << list.Output;
  // The order matters: the log is packed before the copy.
  EXPECT_EQ(list.Output, "zqagent.log\nzqagent_vir0000.vir\n");
  auto member = hive_writer::RunTool({"tar", "-xOf", archive, "zqagent_vir0000.vir"});
  EXPECT_EQ(member.Output, "evil driver bytes\n");
  auto log = hive_writer::RunTool({"tar", "-xOf", archive, "zqagent.log"});
  ExpectFile("zqagent.log", log.Output);

  // A second reader with its own idea of the format. It compares the size in the header with the
  // bytes really there, and checks the mode, the type and that a time was set.
  const std::string script =
      "import sys, tarfile\n"
      "with tarfile.open(sys.argv[1]) as t:\n"
      "    for m in t.getmembers():\n"
      "        data = t.extractfile(m).read()\n"
      "        print(m.name, m.size, len(data), oct(m.mode), m.type == tarfile.REGTYPE, m.mtime > 0)\n";
  auto python = hive_writer::RunTool({"python3", "-c", script, archive});
  EXPECT_EQ(python.ExitCode, 0) << python.Output;
  const std::string logSize = std::to_string(log.Output.size());
  // 18 is the length of "evil driver bytes" with its line end. The log's size varies with its
  // text, so it is taken from the extracted member.
  EXPECT_EQ(python.Output, "zqagent.log " + logSize + " " + logSize + " 0o644 True True\n"
                           "zqagent_vir0000.vir 18 18 0o644 True True\n");
}

TEST_F(AgentBoot, SecondRunKeepsTheFirstArchive) {
  ASSERT_FALSE(Run().TimedOut);
  const fs::path first = C("TykTemp/zqagent_files.tar");
  // The bytes are kept, not just the fact that the file exists, so that a rewrite or an append by
  // the second run would be noticed.
  const std::vector<uint8_t> before = ReadFileBytes(first.string());
  ASSERT_FALSE(before.empty());
  // Something foreign again, so the second run quarantines too.
  ASSERT_TRUE(NT_SUCCESS(registry_ops::SetString(kDrivers32, u"aux5", u"evil.dll")));
  // evil.dll can be copied again because its deletion waits for a restart that never comes in this
  // test.
  auto second = Run();
  ASSERT_FALSE(second.TimedOut);
  ExpectFile("zqagent_second.txt", second.Output);
  EXPECT_EQ(ReadFileBytes(first.string()), before);
  const std::string archive = C("TykTemp/zqagent_files_1.tar").string();
  auto list = hive_writer::RunTool({"tar", "-tf", archive});
  // The copy is number 0000 again: the first run deleted that file after packing it, so the name
  // is free, while 0001 is still taken.
  EXPECT_EQ(list.Output, "zqagent.log\nzqagent_vir0000.vir\n");
  // A run with nothing to clean still packs (and deletes) its log.
  auto third = Run();
  // The second run has put aux5 right, so the third finds only good names and exits with 0 where a
  // find gives 1.
  EXPECT_EQ(third.ExitCode, 0) << "nothing was found";
  ExpectFile("zqagent_nothing.txt", third.Output);
  auto nothing = hive_writer::RunTool({"tar", "-tf", C("TykTemp/zqagent_files_2.tar").string()});
  EXPECT_EQ(nothing.Output, "zqagent.log\n");
  EXPECT_FALSE(fs::exists(C("TykTemp/zqagent.log")));
}

// In process: the quarantine's failures never schedule the original's
// deletion, and the registry value is replaced all the same.
struct AgentQuarantine : ::testing::Test {
  hive_writer::THiveTree tree;
  TRecordingFrontEnd ui;
  TRemoverEx remover;
  fs::path C(const std::string& rel) const { return fs::path(tree.Drive) / rel; }
  void SetUp() override {
    ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(kDrivers32)));
    ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(kSessionManager)));
    ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(u"\\Registry\\Machine\\SYSTEM\\Select")));
    // Makes ControlSet001 the current set, the one PendingDeletes reads.
    ASSERT_TRUE(NT_SUCCESS(registry_ops::SetDword(u"\\Registry\\Machine\\SYSTEM\\Select", u"Current", 1)));
    ASSERT_TRUE(NT_SUCCESS(registry_ops::SetString(kDrivers32, u"aux", u"C:\\evil.dll")));
    // The one good name in the key, and so the replacement the tests below expect for aux.
    ASSERT_TRUE(NT_SUCCESS(registry_ops::SetString(kDrivers32, u"midi", u"mmdrv.dll")));
    fs::create_directories(C("TykTemp"));
  }
};

TEST_F(AgentQuarantine, NoFreeQuarantineNameLeavesTheOriginal) {
  // The outcome is shared by the whole process; without this an error noted by an earlier test
  // would satisfy the ErrorSeen check at the end.
  ResetRunOutcome();
  std::ofstream(C("evil.dll")) << "x";
  // Takes every name from 0000 to 0999, so the search for a free one has to fail. If the range of
  // numbers tried ever grows, this loop must grow with it.
  for (int n = 0; n < 1000; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "TykTemp/zqagent_vir%04d.vir", n);
    std::ofstream(C(name)) << "";
  }
  std::u16string first;
  EXPECT_EQ(Agent_VerifyDrivers32Value(&remover, AGENT_DRIVERS32_KEY, u"aux", u"C:\\TykTemp\\zqagent_vir%04u.vir",
                                       &first),
            1);
  EXPECT_EQ(first, u"");
  // The value is replaced although the copy failed. Only the deletion depends on the copy, so the
  // sole instance of the file is never lost.
  EXPECT_EQ(ValueText(kDrivers32, u"aux"), u"mmdrv.dll");
  EXPECT_TRUE(PendingDeletes().empty());
  EXPECT_TRUE(fs::exists(C("evil.dll")));
  // The file that stays is named, and the run fails.
  ASSERT_EQ(ui.Messages.size(), 1u);
  EXPECT_NE(ui.Messages[0].find(u"could not be copied into quarantine"), std::u16string::npos);
  EXPECT_TRUE(LastRunOutcome().ErrorSeen);
}

TEST_F(AgentQuarantine, UnreadableOrMissingFileIsNotScheduled) {
  std::u16string first;
  // The result only has to be non-zero; the test does not tie it to one error code.
  EXPECT_NE(Agent_QuarantineFile(u"C:\\missing.dll", u"C:\\TykTemp\\zqagent_vir%04u.vir", &first), 0);
  EXPECT_EQ(first, u"");
  EXPECT_TRUE(PendingDeletes().empty());
  // The target name must not be left behind as an empty file either.
  EXPECT_FALSE(fs::exists(C("TykTemp/zqagent_vir0000.vir")));
}

TEST_F(AgentQuarantine, CopiedFileIsScheduledAndRecordedOnce) {
  std::ofstream(C("a.dll")) << "aaaa";
  std::ofstream(C("b.dll")) << "bbbb";
  std::u16string first;
  EXPECT_EQ(Agent_QuarantineFile(u"C:\\a.dll", u"C:\\TykTemp\\zqagent_vir%04u.vir", &first), 0);
  EXPECT_EQ(Agent_QuarantineFile(u"C:\\b.dll", u"C:\\TykTemp\\zqagent_vir%04u.vir", &first), 0);
  // The second call must leave the name alone: first keeps the earliest copy, and later ones do
  // not replace it.
  EXPECT_EQ(first, u"C:\\TykTemp\\zqagent_vir0000.vir");
  EXPECT_EQ(ReadFileText(C("TykTemp/zqagent_vir0001.vir")), "bbbb");
  EXPECT_EQ(PendingDeletes(), (std::vector<std::u16string>{u"\\??\\C:\\a.dll", u"\\??\\C:\\b.dll"}));
}

TEST_F(AgentQuarantine, ArchiveIsNeverCreatedOverAnother) {
  std::ofstream(C("TykTemp/zqagent_files.tar")) << "earlier";
  std::ofstream(C("TykTemp/x.txt")) << "x";
  const std::u16string files[] = {u"C:\\TykTemp\\x.txt"};
  // AGENT_PACK_DELETE asks for the files to be deleted after packing, so the check that x.txt is
  // still there shows that a refused archive deletes nothing.
  EXPECT_NE(Agent_PackQuarantine(u"C:\\TykTemp\\zqagent_files.tar", AGENT_PACK_DELETE, files, 1), 0);
  EXPECT_EQ(ReadFileText(C("TykTemp/zqagent_files.tar")), "earlier");
  EXPECT_TRUE(fs::exists(C("TykTemp/x.txt")));
  // The plain name is taken, so the next one carries _1, in line with the archive of the second
  // run above.
  EXPECT_EQ(Agent_ArchiveName(u"C:\\TykTemp"), u"C:\\TykTemp\\zqagent_files_1.tar");
  // A file that cannot be packed: no archive at all, and every file stays.
  const std::u16string some[] = {u"C:\\TykTemp\\x.txt", u"C:\\TykTemp\\missing.log"};
  EXPECT_NE(Agent_PackQuarantine(u"C:\\TykTemp\\zqagent_files_1.tar", AGENT_PACK_DELETE, some, 2), 0);
  EXPECT_FALSE(fs::exists(C("TykTemp/zqagent_files_1.tar")));
  EXPECT_TRUE(fs::exists(C("TykTemp/x.txt")));
}

// A registry that cannot be written: the value is "Can't clean" and stays,
// nothing is scheduled, and no quarantine copy is left for it.
TEST_F(AgentQuarantine, ARegistryThatCannotBeWrittenLeavesTheValueAndSaysSo) {
  // Four bytes, well below the limit set further down, so the quarantine copy itself can succeed
  // and only the registry write fails.
  std::ofstream(C("evil.dll")) << "evil";
  const std::vector<uint8_t> system = hive_writer::ReadFileBytes(tree.SystemHive);
  const std::vector<uint8_t> software = hive_writer::ReadFileBytes(tree.SoftwareHive);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an error
  // that the code can handle.
  auto handler = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered; the hard limit stays, so the old value can be put back without
  // privileges.
  rlimit small = old;
  small.rlim_cur = 1024;  // files up to 1 KiB (the copy) are written, hives are not
  setrlimit(RLIMIT_FSIZE, &small);
  std::u16string first;
  const int outcome = Agent_VerifyDrivers32Value(&remover, AGENT_DRIVERS32_KEY, u"aux",
                                                 u"C:\\TykTemp\\zqagent_vir%04u.vir", &first);
  // Restored before the first check, since the limit holds for each file this process writes, test
  // reports included.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, handler);
  EXPECT_EQ(outcome, AGENT_VALUE_UNCHANGED);
  ASSERT_EQ(ui.FinalLines().size(), 1u);
  EXPECT_EQ(ui.FinalLines()[0].Status, FS_CANT_CLEAN);
  // The files are compared byte for byte, so a partly written hive would be seen even if the value
  // still read correctly.
  EXPECT_EQ(hive_writer::ReadFileBytes(tree.SystemHive), system);
  EXPECT_EQ(hive_writer::ReadFileBytes(tree.SoftwareHive), software);
  EXPECT_EQ(ValueText(kDrivers32, u"aux"), u"C:\\evil.dll");
  EXPECT_TRUE(PendingDeletes().empty());
  EXPECT_EQ(first, u"");
  // The copy was possible under the limit, so its absence shows that it is taken back when the
  // registry cannot be changed.
  EXPECT_FALSE(fs::exists(C("TykTemp/zqagent_vir0000.vir")));
}

// -noheal: each foreign entry is reported, and nothing is copied,
// scheduled or rewritten; the working folder gets the archive of the log.
TEST_F(AgentQuarantine, NoHealReportsAndChangesNoRegistryValue) {
  std::ofstream(C("evil.dll")) << "evil";
  const std::vector<uint8_t> system = hive_writer::ReadFileBytes(tree.SystemHive);
  const std::vector<uint8_t> software = hive_writer::ReadFileBytes(tree.SoftwareHive);
  remover.NoHeal = true;
  EXPECT_EQ(Agent_Run(&remover), 0);
  EXPECT_EQ(hive_writer::ReadFileBytes(tree.SystemHive), system);
  EXPECT_EQ(hive_writer::ReadFileBytes(tree.SoftwareHive), software);
  EXPECT_TRUE(fs::exists(C("evil.dll")));
  EXPECT_FALSE(fs::exists(C("TykTemp/zqagent_vir0000.vir")));
  // Two things are gathered in one pass: no line may report a cleaning, and the line for aux must
  // say infected. The flag is tested after the loop because other lines come as well.
  bool infected = false;
  for (const TRecordedLine& line : ui.FinalLines()) {
    EXPECT_NE(line.Status, FS_CLEANED);
    infected = infected || (line.Text == u"Verifying variable \"aux\"" && line.Status == FS_INFECTED);
  }
  EXPECT_TRUE(infected);
  ASSERT_EQ(ui.Messages.size(), 1u);
  EXPECT_NE(ui.Messages[0].find(u"Nothing was changed"), std::u16string::npos);
  auto list = hive_writer::RunTool({"tar", "-tf", C("TykTemp/zqagent_files.tar").string()});
  EXPECT_EQ(list.Output, "zqagent.log\n");
}

// A deletion the list already holds last (a run cut short, run again) is
// not added twice.
TEST_F(AgentQuarantine, ARunAgainSchedulesEachFileOnce) {
  std::ofstream(C("a.dll")) << "aaaa";
  std::u16string first;
  EXPECT_EQ(Agent_QuarantineFile(u"C:\\a.dll", u"C:\\TykTemp\\zqagent_vir%04u.vir", &first), 0);
  // a.dll is still in place after the first call, as its deletion only waits for a restart, so the
  // second call has a file to copy and succeeds too.
  EXPECT_EQ(Agent_QuarantineFile(u"C:\\a.dll", u"C:\\TykTemp\\zqagent_vir%04u.vir", &first), 0);
  EXPECT_EQ(PendingDeletes(), std::vector<std::u16string>{u"\\??\\C:\\a.dll"});
}

// The Win32 program's registry backup: the repair changes nothing without
// the first one, and packs both when they were saved.
struct BackupCalls {
  // The members are static because Save is passed as a plain function pointer and has no object to
  // reach them through. They therefore outlive a test and have to be reset.
  static inline std::vector<std::u16string> Paths;
  static inline bool Fail = false;
  static inline fs::path Drive;
  static TResultCode Save(TRemoverEx*, const char16_t* path) {
    // Recorded before the failure is decided, so a test can also see the attempts that failed.
    Paths.emplace_back(path);
    if (Fail) return 1003;
    std::string rel;
    // Skips the three characters of the drive and turns the rest into a path below the test drive:
    // C:\TykTemp\zqagent_backup1.reg becomes TykTemp/zqagent_backup1.reg.
    for (const char16_t* p = path + 3; *p; ++p) rel.push_back(*p == u'\\' ? '/' : static_cast<char>(*p));
    std::ofstream(Drive / rel) << "REGEDIT4\n";
    return 0;
  }
};

struct AgentBackup : AgentQuarantine {
  void SetUp() override {
    // The base has to come first, since it creates the keys and the working folder that the backup
    // is written to.
    AgentQuarantine::SetUp();
    BackupCalls::Paths.clear();
    BackupCalls::Drive = tree.Drive;
    std::ofstream(C("evil.dll")) << "evil";
    SetAgentRegistryBackup(BackupCalls::Save);
  }
  // The routine is set for the whole process; left in place, it would run in later tests with the
  // drive of a tree that is gone.
  void TearDown() override { SetAgentRegistryBackup(nullptr); }
};

TEST_F(AgentBackup, NothingChangedWithoutTheFirstBackup) {
  BackupCalls::Fail = true;
  EXPECT_EQ(Agent_Run(&remover), 0);
  // Put back right after the run, before any check, because SetUp does not reset it and the next
  // test needs working backups.
  BackupCalls::Fail = false;
  // A single path: after the first backup fails, the second is not even tried.
  EXPECT_EQ(BackupCalls::Paths, (std::vector<std::u16string>{u"C:\\TykTemp\\zqagent_backup1.reg"}));
  EXPECT_EQ(ValueText(kDrivers32, u"aux"), u"C:\\evil.dll");
  EXPECT_FALSE(fs::exists(C("TykTemp/zqagent_vir0000.vir")));
  EXPECT_TRUE(PendingDeletes().empty());
  // Agent_Run returns 0 here as well, so RunFailed is what tells this run from a good one.
  EXPECT_TRUE(remover.RunFailed);
}

TEST_F(AgentBackup, BothBackupsArePackedWithTheRepair) {
  EXPECT_EQ(Agent_Run(&remover), 0);
  EXPECT_EQ(BackupCalls::Paths, (std::vector<std::u16string>{u"C:\\TykTemp\\zqagent_backup1.reg",
                                                             u"C:\\TykTemp\\zqagent_backup2.reg"}));
  EXPECT_EQ(ValueText(kDrivers32, u"aux"), u"mmdrv.dll");
  auto list = hive_writer::RunTool({"tar", "-tf", C("TykTemp/zqagent_files.tar").string()});
  // The log comes first, then the backups from before and after the repair, then the copy.
  EXPECT_EQ(list.Output, "zqagent.log\nzqagent_backup1.reg\nzqagent_backup2.reg\nzqagent_vir0000.vir\n");
  // Packed backups are deleted like the log, so the archive holds the remaining copy.
  EXPECT_FALSE(fs::exists(C("TykTemp/zqagent_backup1.reg")));
}

}  // namespace
