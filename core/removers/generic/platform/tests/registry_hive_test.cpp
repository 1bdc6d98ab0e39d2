// The NT registry calls over hive files, checked against hivex's own tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "platform/host_handle_table.h"
#include "platform/nt_registry.h"
#include "platform/registry_hive.h"
#include "support/hive_writer.h"
#include "support/registry_ops.h"

namespace {

using namespace registry_ops;
using hive_writer::ReadFileBytes;
using hive_writer::RunTool;
using hive_writer::THiveTree;

constexpr std::u16string_view kSystem = u"\\Registry\\Machine\\SYSTEM";
constexpr std::u16string_view kSoftware = u"\\Registry\\Machine\\SOFTWARE";

// Joins the two with one backslash, so `rest` is given without a leading one: kSystem and u"Setup"
// become \Registry\Machine\SYSTEM\Setup.
std::u16string Path(std::u16string_view root, std::u16string_view rest) {
  return std::u16string(root) + u"\\" + std::u16string(rest);
}

// hivexget's .reg-style listing of one key's values.
std::string HivexValues(const std::string& hive, const std::string& key) {
  hive_writer::TToolResult r = RunTool({"hivexget", hive, key});
  EXPECT_FALSE(r.TimedOut);
  // EXPECT and not ASSERT, because a function that returns a value cannot use gtest's fatal
  // checks. A missing key therefore fails the test here, so an empty result without that failure
  // means a key with no values.
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  return r.Output;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order; sorting lets callers compare against a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// The writer's empty hive, read by hivex before any of our code touched it.
TEST(HiveWriter, EmptyHiveOpensInHivexWithItsRootOnly) {
  THiveTree tree;
  ASSERT_TRUE(hive_writer::WriteEmptyHive(tree.SystemHive, "CMI-CreateHive"));
  // The two commands go in as the tool's input. Empty output with exit code 0 means the root has
  // neither subkeys nor values.
  hive_writer::TToolResult sh = RunTool({"hivexsh", tree.SystemHive}, "ls\nlsval\n");
  EXPECT_EQ(sh.ExitCode, 0);
  EXPECT_EQ(sh.Output, "");
  hive_writer::TToolResult xml = RunTool({"hivexml", tree.SystemHive});
  EXPECT_EQ(xml.ExitCode, 0) << xml.Output;
  EXPECT_NE(xml.Output.find("<node name=\"CMI-CreateHive\""), std::string::npos) << xml.Output;
  // A change in the base block without a new checksum makes it unreadable.
  std::vector<uint8_t> bytes = hive_writer::BuildEmptyHive();
  // Offset 0x2C lies before the checksum field at 0x1FC, in the part the checksum covers, so one
  // flipped bit is enough for a mismatch.
  bytes[0x2C] ^= 2;
  ASSERT_TRUE(hive_writer::WriteFileBytes(tree.SystemHive, bytes));
  EXPECT_NE(RunTool({"hivexsh", tree.SystemHive}, "ls\n").ExitCode, 0);
}

TEST(RegistryHive, LocatorFindsTheHivesOfTheMappedDrive) {
  THiveTree tree;
  std::string path;
  ASSERT_EQ(RegistryLocateHive(u"SYSTEM", &path), STATUS_SUCCESS);
  // Both sides are made canonical, because the locator may reach the same file through links or
  // another spelling of the path.
  EXPECT_EQ(std::filesystem::canonical(path), std::filesystem::canonical(tree.SystemHive));
  ASSERT_EQ(RegistryLocateHive(u"SOFTWARE", &path), STATUS_SUCCESS);
  EXPECT_EQ(std::filesystem::canonical(path), std::filesystem::canonical(tree.SoftwareHive));
}

TEST(RegistryHive, FoldersAndHiveFileAreFoundWithoutRegardToCase) {
  THiveTree tree;
  const std::string windows = tree.Drive + "/Windows";
  // The renames run from the inside out: tree.SystemHive and tree.ConfigDir still spell the
  // original folders, so each path must be used before a folder above it changes its name.
  std::filesystem::rename(tree.SystemHive, tree.ConfigDir + "/system");
  std::filesystem::rename(tree.ConfigDir, tree.Drive + "/Windows/System32/CONFIG");
  std::filesystem::rename(windows, tree.Drive + "/WINDOWS");
  ASSERT_EQ(CreatePath(Path(kSystem, u"Setup")), STATUS_SUCCESS);
  // The commit has to write back under the spelling found on disk. A second file named SYSTEM
  // beside "system" would show in this list.
  EXPECT_EQ(FilesIn(tree.Drive + "/WINDOWS/System32/CONFIG"),
            (std::vector<std::string>{"SOFTWARE", "system"}));
  EXPECT_EQ(RunTool({"hivexget", tree.Drive + "/WINDOWS/System32/CONFIG/system", "\\Setup"}).ExitCode, 0);
}

// Every value type keeps its type number and bytes, seen through our calls
// and through hivexget.
TEST(RegistryHive, EachValueTypeIsStoredExactly) {
  struct Case {
    const char* Name;
    ULONG Type;
    std::vector<uint8_t> Data;
    const char* RegLine;  // hivexget's rendering
  };
  // The explicit length 7 keeps the closing zero as part of the data: six visible characters and
  // the zero, 14 bytes in all. The cases without a closing zero check that none is added.
  const std::vector<uint8_t> sz = Utf16Bytes(std::u16string(u"C:\\a\"b\0", 7));
  // Exactly the largest size one cell takes; ValuesTooLargeForOneCellAreRefused tries one byte
  // more.
  const std::vector<uint8_t> big(REG_MAX_CELL_DATA, 0xA5);
  const std::vector<Case> cases = {
      {"Sz", REG_SZ, sz, "\"Sz\"=\"C:\\\\a\\\"b\""},
      {"SzNoZero", REG_SZ, Utf16Bytes(u"ab"), "\"SzNoZero\"=\"ab\""},
      {"Expand", REG_EXPAND_SZ, Utf16Bytes(std::u16string(u"%x%\0", 4)), "\"Expand\"=str(2):\"%x%\""},
      {"Multi", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0b\0\0", 5)),
       "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00"},
      {"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, "\"Dword\"=dword:12345678"},
      {"Binary", REG_BINARY, {0x00, 0xFF, 0x10}, "\"Binary\"=hex(3):00,ff,10"},
      {"Five", REG_BINARY, {1, 2, 3, 4, 5}, "\"Five\"=hex(3):01,02,03,04,05"},
      {"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}, "\"Qword\"=hex(11):01,02,03,04,05,06,07,08"},
      {"None", REG_NONE, {}, "\"None\"=hex(0):"},
      {"OneByte", REG_SZ, {0x41}, nullptr},
      {"Odd", 0x12345, {9}, "\"Odd\"=hex(74565):09"},
      {"Largest", REG_BINARY, big, nullptr},
  };
  THiveTree tree;
  const std::u16string key = Path(kSoftware, u"Vendor\\Product");
  ASSERT_EQ(CreatePath(key), STATUS_SUCCESS);
  for (const Case& c : cases) {
    // Widens the name one char at a time, which is right only for ASCII names like those in the
    // table.
    std::u16string name(c.Name, c.Name + strlen(c.Name));
    ASSERT_EQ(SetValue(key, name, c.Type, c.Data.data(), c.Data.size()), STATUS_SUCCESS) << c.Name;
  }
  // Taken once after all values are set, so it also shows that later values did not disturb
  // earlier ones.
  const std::string listing = HivexValues(tree.SoftwareHive, "\\Vendor\\Product");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::u16string name(c.Name, c.Name + strlen(c.Name));
    ULONG type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(Query(key, name, &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, c.Type);
    EXPECT_EQ(data, c.Data);
    // Cases with a null RegLine, OneByte and Largest, are compared through Query only in this
    // loop.
    if (c.RegLine) {
      EXPECT_NE(listing.find(std::string(c.RegLine) + "\n"), std::string::npos) << listing;
    }
  }
  // The largest value, read back by hivex on its own.
  hive_writer::TToolResult raw = RunTool({"hivexget", tree.SoftwareHive, "\\Vendor\\Product", "Largest"});
  EXPECT_EQ(raw.Output, std::string(big.begin(), big.end()));
}

TEST(RegistryHive, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  THiveTree tree;
  ASSERT_EQ(CreatePath(Path(kSystem, u"ControlSet001\\Services")), STATUS_SUCCESS);
  HANDLE made = nullptr;
  ULONG created = 0;
  // The first creation fixes the spelling "MyDrv" that the later checks expect to survive access
  // under other spellings.
  ASSERT_EQ(Create(Path(kSystem, u"ControlSet001\\Services\\MyDrv"), KEY_ALL_ACCESS, &made, &created),
            STATUS_SUCCESS);
  EXPECT_EQ(created, REG_CREATED_NEW_KEY);
  NtClose(made);
  const std::u16string other = Path(kSystem, u"controlset001\\SERVICES\\mydrv");
  HANDLE key = nullptr;
  ULONG disposition = 0;
  // Every component differs in case from the stored one, and the call must still open the existing
  // key and not make a second one.
  ASSERT_EQ(Create(other, KEY_ALL_ACCESS, &key, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  NtClose(key);
  ASSERT_EQ(SetString(other, u"ImagePath", u"one"), STATUS_SUCCESS);
  // Replaces the value set just above, since the names differ only in case. The listing below then
  // holds one value, with the first spelling and the second data.
  ASSERT_EQ(SetString(other, u"IMAGEPATH", u"two"), STATUS_SUCCESS);
  EXPECT_EQ(SubkeyNames(Path(kSystem, u"ControlSet001\\Services")), std::vector<std::u16string>{u"MyDrv"});
  EXPECT_EQ(HivexValues(tree.SystemHive, "\\ControlSet001\\Services\\MyDrv"), "\"ImagePath\"=\"two\"\n");
  // Letters beyond ASCII fold too.
  ASSERT_EQ(CreatePath(Path(kSoftware, u"\u00C4pfel\u0416")), STATUS_SUCCESS);
  EXPECT_TRUE(KeyExists(Path(kSoftware, u"\u00E4PFEL\u0436")));
}

TEST(RegistryHive, MissingKeyIsNotFoundAndNothingIsCreated) {
  THiveTree tree;
  ASSERT_EQ(CreatePath(Path(kSoftware, u"A")), STATUS_SUCCESS);
  const std::vector<uint8_t> before = ReadFileBytes(tree.SoftwareHive);
  // Starts as a non-null value so that the null check after the failed open proves the call clears
  // the handle.
  HANDLE key = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(Open(Path(kSoftware, u"A\\Missing"), KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  // NtCreateKey makes only the last component.
  EXPECT_EQ(Create(Path(kSoftware, u"A\\Missing\\Leaf"), KEY_ALL_ACCESS, &key), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(SetString(Path(kSoftware, u"A\\Missing"), u"V", u"x"), STATUS_OBJECT_NAME_NOT_FOUND);
  // Compares the whole file, so even a commit that changed nothing but header fields would be
  // noticed.
  EXPECT_EQ(ReadFileBytes(tree.SoftwareHive), before);
  // Roots other than the two machine hives do not exist here.
  for (std::u16string_view path : {u"\\Registry\\User\\S-1-5-18", u"\\Registry\\Machine\\SAM",
                                   u"\\Registry\\Machine", u"\\Registry"}) {
    EXPECT_EQ(Open(path, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
  }
  // An absolute path without its leading backslash is a syntax error, which callers can tell apart
  // from a missing key.
  EXPECT_EQ(Open(u"Registry\\Machine\\SOFTWARE", KEY_READ, &key), STATUS_OBJECT_PATH_SYNTAX_BAD);
}

TEST(RegistryHive, CurrentControlSetIsTheOneSelectCurrentNames) {
  THiveTree tree;
  // Two sets exist so that the test can tell which one a path through CurrentControlSet reached.
  for (std::u16string_view set : {u"ControlSet001", u"ControlSet002"})
    ASSERT_EQ(CreatePath(Path(kSystem, std::u16string(set) + u"\\Control\\Session Manager")), STATUS_SUCCESS);
  ASSERT_EQ(CreatePath(Path(kSystem, u"Select")), STATUS_SUCCESS);
  // Without Select\Current there is no current control set.
  const std::u16string sm = Path(kSystem, u"CurrentControlSet\\Control\\Session Manager");
  EXPECT_FALSE(KeyExists(sm));

  // Current = 2 selects ControlSet002. Using 2 and not 1 rules out an implementation that simply
  // takes the first set.
  ASSERT_EQ(SetDword(Path(kSystem, u"Select"), u"Current", 2), STATUS_SUCCESS);
  ASSERT_EQ(SetString(sm, u"BootExecute", u"two"), STATUS_SUCCESS);
  EXPECT_EQ(HivexValues(tree.SystemHive, "\\ControlSet002\\Control\\Session Manager"),
            "\"BootExecute\"=\"two\"\n");
  // The empty listing shows that the write through CurrentControlSet did not touch the set that
  // was not selected.
  EXPECT_EQ(HivexValues(tree.SystemHive, "\\ControlSet001\\Control\\Session Manager"), "");
  // Lower case, and through a handle on the hive's root.
  HANDLE root = nullptr, key = nullptr;
  ASSERT_EQ(Open(kSystem, KEY_READ, &root), STATUS_SUCCESS);
  EXPECT_EQ(Open(u"currentcontrolset\\control", KEY_READ, &key, root), STATUS_SUCCESS);
  NtClose(key);
  NtClose(root);

  // A control set that is named but missing, or a value of the wrong type.
  ASSERT_EQ(SetDword(Path(kSystem, u"Select"), u"Current", 3), STATUS_SUCCESS);
  EXPECT_FALSE(KeyExists(sm));
  // The string "1" would name the existing ControlSet001 if it were converted, so the failure
  // shows that only a proper number is accepted.
  ASSERT_EQ(SetString(Path(kSystem, u"Select"), u"Current", u"1"), STATUS_SUCCESS);
  EXPECT_FALSE(KeyExists(sm));
  // An unresolved CurrentControlSet must not be created as an ordinary key with that literal name
  // in the SYSTEM hive.
  EXPECT_EQ(Create(Path(kSystem, u"CurrentControlSet"), KEY_ALL_ACCESS, &key), STATUS_OBJECT_NAME_NOT_FOUND);
  // CurrentControlSet is not a name inside the SOFTWARE hive.
  ASSERT_EQ(CreatePath(Path(kSoftware, u"CurrentControlSet")), STATUS_SUCCESS);
  EXPECT_EQ(RunTool({"hivexget", tree.SoftwareHive, "\\CurrentControlSet"}).ExitCode, 0);
}

TEST(RegistryHive, MalformedHiveFilesAreMissingKeys) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<uint8_t> random(8192);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> good = hive_writer::BuildEmptyHive();
  std::vector<uint8_t> badSum = good;
  // Changes the stored checksum alone and leaves the data it covers intact.
  badSum[0x1FC] ^= 1;
  std::vector<uint8_t> noBins = good;
  // Keeps only the 4 KiB base block, whose checksum still matches; the bins that should follow it
  // are gone.
  noBins.resize(0x1000);
  std::vector<uint8_t> badRoot = good;
  badRoot[0x24] = 0x08;  // the root cell offset points into the bin header
  badRoot[0x1FC] = 0;
  {
    // The checksum is recomputed so that the file gets past that check and is refused for its root
    // offset. Without this the case would only repeat "bad checksum".
    uint32_t sum = hive_writer::HeaderChecksum(badRoot.data());
    for (int i = 0; i < 4; ++i) badRoot[0x1FC + i] = static_cast<uint8_t>(sum >> (8 * i));
  }
  std::vector<uint8_t> longBins = good;
  // 0x2B is the highest byte of the little-endian length at 0x28, so 0x6B there means at least
  // 0x6B000000, or 1,795,162,112 bytes. A reader that trusted the field would run far past the end
  // of the file.
  longBins[0x2B] = 0x6B;  // the bins claim 1.8 GB of an 8 KiB file
  longBins[0x1FC] = 0;
  {
    uint32_t sum = hive_writer::HeaderChecksum(longBins.data());
    for (int i = 0; i < 4; ++i) longBins[0x1FC + i] = static_cast<uint8_t>(sum >> (8 * i));
  }
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
  } cases[] = {
      {"bins longer than the file", longBins},
      {"empty", {}},
      {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 100)},
      {"header only", noBins},
      {"bad checksum", badSum},
      {"bad root offset", badRoot},
      {"random bytes", random},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh tree for each case keeps a hive from one case from being seen by the next.
    THiveTree tree;
    ASSERT_TRUE(hive_writer::WriteFileBytes(tree.SystemHive, c.Bytes));
    HANDLE key = nullptr;
    EXPECT_EQ(Open(kSystem, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Create(Path(kSystem, u"New"), KEY_ALL_ACCESS, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    // A file that cannot be parsed must be left byte for byte as found, not replaced by a new
    // empty hive when a key is created.
    EXPECT_EQ(ReadFileBytes(tree.SystemHive), c.Bytes);
  }
  THiveTree tree;
  std::filesystem::remove(tree.SystemHive);
  HANDLE key = nullptr;
  EXPECT_EQ(Open(kSystem, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
  // A folder in place of the hive file must also give a missing key, not a crash or another
  // status.
  std::filesystem::create_directory(tree.SystemHive);
  EXPECT_EQ(Open(kSystem, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A commit that cannot be written leaves the hive file as it was, the change
// is gone from memory too, and no temporary file is left behind.
TEST(RegistryHive, FailedCommitLeavesTheOldHiveIntact) {
  enum class Fault { ReadOnlyFolder, FileSizeLimit };
  for (Fault fault : {Fault::ReadOnlyFolder, Fault::FileSizeLimit}) {
    SCOPED_TRACE(fault == Fault::ReadOnlyFolder ? "read-only folder" : "file size limit");
    if (fault == Fault::ReadOnlyFolder && geteuid() == 0) continue;  // root writes anyway
    THiveTree tree;
    const std::u16string key = Path(kSystem, u"Keep");
    ASSERT_EQ(CreatePath(key), STATUS_SUCCESS);
    ASSERT_EQ(SetString(key, u"Old", u"value"), STATUS_SUCCESS);
    const std::vector<uint8_t> before = ReadFileBytes(tree.SystemHive);
    const std::vector<std::string> filesBefore = FilesIn(tree.ConfigDir);

    HANDLE h = nullptr;
    // The handle is opened before the fault is set up and kept until after it is lifted, so the
    // later checks can show that it survives failed commits.
    ASSERT_EQ(Open(key, KEY_ALL_ACCESS, &h), STATUS_SUCCESS);
    rlimit oldLimit{};
    getrlimit(RLIMIT_FSIZE, &oldLimit);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with an error that the commit can report.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    if (fault == Fault::ReadOnlyFolder) {
      chmod(tree.ConfigDir.c_str(), 0555);
    } else {
      rlimit small = oldLimit;
      // 1024 bytes is less than the hive's 4 KiB base block, so no complete hive can be written.
      // Only the soft limit is lowered, which allows it to be raised again without privileges.
      small.rlim_cur = 1024;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    UNICODE_STRING name = Counted(u"New");
    const uint32_t one = 1;
    // Setting a value, deleting one and creating a key are each tried under the fault, since each
    // is a change that has to be committed and undone on its own.
    const NTSTATUS setStatus = NtSetValueKey(h, &name, 0, REG_DWORD, &one, 4);
    UNICODE_STRING old = Counted(u"Old");
    const NTSTATUS deleteStatus = NtDeleteValueKey(h, &old);
    HANDLE child = nullptr;
    const NTSTATUS createStatus = Create(u"Child", KEY_ALL_ACCESS, &child, nullptr, h);
    // Limit, signal handler and folder mode are restored before anything is checked, so that a
    // failed check cannot leave them behind for later tests and the tools started below do not
    // inherit them.
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    signal(SIGXFSZ, oldHandler);
    chmod(tree.ConfigDir.c_str(), 0755);

    EXPECT_FALSE(NT_SUCCESS(setStatus));
    EXPECT_FALSE(NT_SUCCESS(deleteStatus));
    EXPECT_FALSE(NT_SUCCESS(createStatus));
    EXPECT_EQ(ReadFileBytes(tree.SystemHive), before);
    EXPECT_EQ(FilesIn(tree.ConfigDir), filesBefore);
    // The same handle sees the hive as it is on disk.
    ULONG got = 0;
    uint8_t buf[64];
    // "New" is absent again and "Old" is back: the rollback has to cover both the added and the
    // deleted value.
    EXPECT_EQ(NtQueryValueKey(h, &name, KeyValuePartialInformation, buf, sizeof buf, &got),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(NtQueryValueKey(h, &old, KeyValuePartialInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"Child", KEY_READ, &child, h), STATUS_OBJECT_NAME_NOT_FOUND);
    // And the next change goes through once the fault is gone.
    EXPECT_EQ(NtSetValueKey(h, &name, 0, REG_DWORD, &one, 4), STATUS_SUCCESS);
    NtClose(h);
    // Only the retried change is added. Had a failed deletion or child key stayed in memory, this
    // commit would have written it out.
    EXPECT_EQ(HivexValues(tree.SystemHive, "\\Keep"), "\"Old\"=\"value\"\n\"New\"=dword:00000001\n");
  }
}

TEST(RegistryHive, AHiveLeftHalfWrittenIsReadButNotChanged) {
  THiveTree tree;
  ASSERT_EQ(CreatePath(Path(kSystem, u"K")), STATUS_SUCCESS);
  ASSERT_EQ(SetString(Path(kSystem, u"K"), u"V", u"x"), STATUS_SUCCESS);
  std::vector<uint8_t> bytes = ReadFileBytes(tree.SystemHive);
  bytes[0x04] += 1;  // primary sequence number ahead of the secondary one
  // The checksum field is cleared and recomputed over the changed header, so the differing
  // sequence numbers are the only thing wrong with the file.
  bytes[0x1FC] = bytes[0x1FD] = bytes[0x1FE] = bytes[0x1FF] = 0;
  const uint32_t sum = hive_writer::HeaderChecksum(bytes.data());
  for (int i = 0; i < 4; ++i) bytes[0x1FC + i] = static_cast<uint8_t>(sum >> (8 * i));
  ASSERT_TRUE(hive_writer::WriteFileBytes(tree.SystemHive, bytes));

  ULONG type = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(Query(Path(kSystem, u"K"), u"V", &type, &data), STATUS_SUCCESS);
  EXPECT_EQ(SetString(Path(kSystem, u"K"), u"V", u"y"), STATUS_REGISTRY_IO_FAILED);
  EXPECT_EQ(CreatePath(Path(kSystem, u"K\\New")), STATUS_REGISTRY_IO_FAILED);
  EXPECT_EQ(ReadFileBytes(tree.SystemHive), bytes);
  // The refused write must not remain in memory either: the value still reads "x" with its closing
  // zero, not "y".
  EXPECT_EQ(Query(Path(kSystem, u"K"), u"V", &type, &data), STATUS_SUCCESS);
  EXPECT_EQ(data, Utf16Bytes(std::u16string(u"x\0", 2)));
}

TEST(RegistryHive, CommitReplacesTheFileAndLeavesNoTemporaryFile) {
  THiveTree tree;
  // An unusual mode, so that a replacement file created with default permissions would be noticed.
  chmod(tree.SystemHive.c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(stat(tree.SystemHive.c_str(), &before), 0);
  ASSERT_EQ(CreatePath(Path(kSystem, u"K")), STATUS_SUCCESS);
  struct stat after {};
  ASSERT_EQ(stat(tree.SystemHive.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // renamed over, not rewritten in place
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(FilesIn(tree.ConfigDir), (std::vector<std::string>{"SOFTWARE", "SYSTEM"}));
}

// The new hive file keeps the old one's owner, permission bits and extended
// attributes.
TEST(RegistryHive, CommitKeepsOwnerModeAndAttributes) {
  THiveTree tree;
  ASSERT_EQ(chmod(tree.SystemHive.c_str(), 0604), 0);
  // Not every file system takes user attributes, so the result decides whether they are checked
  // after the commit.
  const bool xattrs = setxattr(tree.SystemHive.c_str(), "user.purgix.test", "hive", 4, 0) == 0;
  if (!xattrs) std::printf("extended attributes not supported here: not checked\n");
  uid_t owner = geteuid();
  gid_t group = getegid();
  // Only root may give a file to another user. Choosing an owner other than the process itself
  // shows that the commit copies ownership and does not just leave the writer's own.
  if (owner == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    owner = nobody->pw_uid;
    group = nobody->pw_gid;
    ASSERT_EQ(chown(tree.SystemHive.c_str(), owner, group), 0);
  } else {
    std::printf("not root: the owner stays the test's own user\n");
  }
  // Creating the key causes the commit that replaces the file; the attributes below are read from
  // the new one.
  ASSERT_EQ(CreatePath(Path(kSystem, u"K")), STATUS_SUCCESS);
  struct stat after {};
  ASSERT_EQ(stat(tree.SystemHive.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(after.st_uid, owner);
  EXPECT_EQ(after.st_gid, group);
  if (xattrs) {
    // The stored attribute is 4 bytes with no terminator; the zeroed 8-byte buffer supplies one
    // for the string comparison.
    char value[8] = {};
    EXPECT_EQ(getxattr(tree.SystemHive.c_str(), "user.purgix.test", value, sizeof value), 4);
    EXPECT_STREQ(value, "hive");
  }
  EXPECT_EQ(HivexValues(tree.SystemHive, "\\K"), "");
}

// A folder swapped for a link after the hive was opened: the commit goes
// nowhere else, and fails.
TEST(RegistryHive, CommitDoesNotFollowASwappedFolder) {
  THiveTree tree;
  HANDLE key = nullptr;
  ASSERT_EQ(Open(std::u16string(kSystem), KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  const std::string elsewhere = tree.Drive + "/../elsewhere";
  std::filesystem::rename(tree.ConfigDir, elsewhere);
  // The old path now leads through the link to the same files, so a commit that resolved the path
  // again would succeed and change the hive in `elsewhere`.
  std::filesystem::create_directory_symlink(elsewhere, tree.ConfigDir);
  const std::vector<uint8_t> before = ReadFileBytes(elsewhere + "/SYSTEM");
  // UNICODE_STRING lengths count bytes, not characters: the single UTF-16 unit "K" is 2.
  UNICODE_STRING name{2, 2, const_cast<char16_t*>(u"K")};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, key, nullptr);
  HANDLE sub = nullptr;
  // NTSTATUS failures are negative, so this accepts any error code and demands only that the
  // commit does not succeed.
  EXPECT_LT(NtCreateKey(&sub, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr), 0);
  if (sub) NtClose(sub);
  NtClose(key);
  EXPECT_EQ(ReadFileBytes(elsewhere + "/SYSTEM"), before);
  EXPECT_EQ(FilesIn(elsewhere), (std::vector<std::string>{"SOFTWARE", "SYSTEM"}));
  // Removes the link itself, not its target, and must come before the rename, which needs the name
  // free to put the real folder back for the tree's cleanup.
  std::filesystem::remove(tree.ConfigDir);
  std::filesystem::rename(elsewhere, tree.ConfigDir);
}

// Handles on one hive share it: changes through either reach the file, and
// a key deleted through one handle is deleted for the others.
TEST(RegistryHive, HandlesOnOneHiveShareIt) {
  THiveTree tree;
  ASSERT_EQ(CreatePath(Path(kSystem, u"A\\Sub")), STATUS_SUCCESS);
  ASSERT_EQ(CreatePath(Path(kSystem, u"B")), STATUS_SUCCESS);
  HANDLE a = nullptr, b = nullptr, sub1 = nullptr, sub2 = nullptr;
  ASSERT_EQ(Open(Path(kSystem, u"A"), KEY_ALL_ACCESS, &a), STATUS_SUCCESS);
  ASSERT_EQ(Open(Path(kSystem, u"B"), KEY_ALL_ACCESS, &b), STATUS_SUCCESS);
  ASSERT_EQ(Open(Path(kSystem, u"A\\Sub"), KEY_ALL_ACCESS, &sub1), STATUS_SUCCESS);
  // A second handle on the key behind sub1, opened relative to `a` and in another case. The
  // deletion below goes through sub1 and is observed through sub2.
  ASSERT_EQ(Open(u"sub", KEY_ALL_ACCESS, &sub2, a), STATUS_SUCCESS);
  const uint32_t v = 5;
  UNICODE_STRING n = Counted(u"V");
  ASSERT_EQ(NtSetValueKey(a, &n, 0, REG_DWORD, &v, 4), STATUS_SUCCESS);
  // This commit comes after one made through `a`. If each handle had its own copy of the hive, it
  // would write back the old state and lose the value in A.
  ASSERT_EQ(NtSetValueKey(b, &n, 0, REG_DWORD, &v, 4), STATUS_SUCCESS);
  EXPECT_EQ(HivexValues(tree.SystemHive, "\\A"), "\"V\"=dword:00000005\n");
  EXPECT_EQ(HivexValues(tree.SystemHive, "\\B"), "\"V\"=dword:00000005\n");

  EXPECT_EQ(NtDeleteKey(a), STATUS_CANNOT_DELETE);  // it has a subkey
  ASSERT_EQ(NtDeleteKey(sub1), STATUS_SUCCESS);
  uint8_t buf[64];
  ULONG got = 0;
  EXPECT_EQ(NtSetValueKey(sub2, &n, 0, REG_DWORD, &v, 4), STATUS_KEY_DELETED);
  EXPECT_EQ(NtQueryValueKey(sub1, &n, KeyValuePartialInformation, buf, sizeof buf, &got), STATUS_KEY_DELETED);
  // Deleting A\Sub must not disturb handles on other keys of the same hive.
  EXPECT_EQ(NtSetValueKey(b, &n, 0, REG_DWORD, &v, 4), STATUS_SUCCESS);
  EXPECT_EQ(RunTool({"hivexget", tree.SystemHive, "\\A\\Sub"}).ExitCode != 0, true);
  // The same handle that was refused above now works, because the subkey is gone; the refusal did
  // not spoil the handle.
  ASSERT_EQ(NtDeleteKey(a), STATUS_SUCCESS);
  EXPECT_EQ(SubkeyNames(kSystem), std::vector<std::u16string>{u"B"});
  HANDLE root = nullptr;
  ASSERT_EQ(Open(kSystem, KEY_ALL_ACCESS, &root), STATUS_SUCCESS);
  EXPECT_EQ(NtDeleteKey(root), STATUS_CANNOT_DELETE);
  // Handles on deleted keys are still open handles and must be closed like the others.
  for (HANDLE h : {a, b, sub1, sub2, root}) EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST(RegistryHive, HandlesKeepTheirAccessRights) {
  THiveTree tree;
  ASSERT_EQ(CreatePath(Path(kSoftware, u"K")), STATUS_SUCCESS);
  ASSERT_EQ(SetString(Path(kSoftware, u"K"), u"V", u"x"), STATUS_SUCCESS);
  HANDLE ro = nullptr;
  // KEY_QUERY_VALUE alone allows neither changes nor the listing of subkeys, so each of the calls
  // below needs a right this handle lacks.
  ASSERT_EQ(Open(Path(kSoftware, u"K"), KEY_QUERY_VALUE, &ro), STATUS_SUCCESS);
  UNICODE_STRING n = Counted(u"V");
  EXPECT_EQ(NtSetValueKey(ro, &n, 0, REG_SZ, "x\0", 2), STATUS_ACCESS_DENIED);
  EXPECT_EQ(NtDeleteValueKey(ro, &n), STATUS_ACCESS_DENIED);
  EXPECT_EQ(NtDeleteKey(ro), STATUS_ACCESS_DENIED);
  uint8_t buf[64];
  ULONG got;
  EXPECT_EQ(NtEnumerateKey(ro, 0, KeyBasicInformation, buf, sizeof buf, &got), STATUS_ACCESS_DENIED);
  HANDLE child = nullptr;
  EXPECT_EQ(Create(u"Child", KEY_ALL_ACCESS, &child, nullptr, ro), STATUS_ACCESS_DENIED);
  NtClose(ro);
  HANDLE rw = nullptr;
  // Generic rights have to be mapped to key rights when the key is opened; GENERIC_WRITE includes
  // setting values, which is what deleting one requires.
  ASSERT_EQ(Open(Path(kSoftware, u"K"), 0x40000000u /* GENERIC_WRITE */, &rw), STATUS_SUCCESS);
  EXPECT_EQ(NtDeleteValueKey(rw, &n), STATUS_SUCCESS);
  NtClose(rw);
}

TEST(RegistryHive, QueryReportsSizesForShortBuffers) {
  THiveTree tree;
  const std::u16string key = Path(kSoftware, u"K");
  ASSERT_EQ(CreatePath(key), STATUS_SUCCESS);
  const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(SetValue(key, u"Val", REG_BINARY, data, sizeof data), STATUS_SUCCESS);
  HANDLE h = nullptr;
  ASSERT_EQ(Open(key, KEY_READ, &h), STATUS_SUCCESS);
  // Asked for as "val" but stored as "Val": the full information checked below must carry the
  // stored spelling.
  UNICODE_STRING n = Counted(u"val");
  const ULONG partialHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  struct Case {
    KEY_VALUE_INFORMATION_CLASS Class;
    ULONG Length;
    NTSTATUS Status;
    ULONG Needed;
  } cases[] = {
      {KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, partialHeader + 10},
      {KeyValuePartialInformation, partialHeader - 1, STATUS_BUFFER_TOO_SMALL, partialHeader + 10},
      {KeyValuePartialInformation, partialHeader + 4, STATUS_BUFFER_OVERFLOW, partialHeader + 10},
      {KeyValuePartialInformation, partialHeader + 10, STATUS_SUCCESS, partialHeader + 10},
      {KeyValueBasicInformation, 64, STATUS_SUCCESS, static_cast<ULONG>(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) + 6)},
      {KeyValueFullInformation, 64, STATUS_SUCCESS, 20 + 8 + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Length);
    // Eight extra bytes of 0xEE follow the length passed to the call; any that change show a write
    // beyond it.
    std::vector<uint8_t> buf(c.Length + 8, 0xEE);
    ULONG got = 0;
    EXPECT_EQ(NtQueryValueKey(h, &n, c.Class, c.Length ? buf.data() : nullptr, c.Length, &got), c.Status);
    EXPECT_EQ(got, c.Needed);
    for (size_t i = c.Length; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "written past the buffer";
    if (c.Class == KeyValueFullInformation) {
      uint32_t at = 0, len = 0, nameLen = 0;
      std::memcpy(&at, buf.data() + offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), 4);
      std::memcpy(&len, buf.data() + offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), 4);
      std::memcpy(&nameLen, buf.data() + offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), 4);
      EXPECT_EQ(nameLen, 6u);
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf.data() + 20), 3), u"Val");
      ASSERT_EQ(len, 10u);
      // The data is found through the reported DataOffset, as callers must do, because padding may
      // separate it from the name.
      EXPECT_EQ(0, std::memcmp(buf.data() + at, data, 10));
    }
  }
  // Values listed by index, ending with STATUS_NO_MORE_ENTRIES.
  uint8_t buf[64];
  ULONG got = 0;
  EXPECT_EQ(NtEnumerateValueKey(h, 0, KeyValueBasicInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
  // The key has a single value, so index 1 is the first one past the end.
  EXPECT_EQ(NtEnumerateValueKey(h, 1, KeyValueBasicInformation, buf, sizeof buf, &got), STATUS_NO_MORE_ENTRIES);
  NtClose(h);
}

TEST(RegistryHive, ValuesTooLargeForOneCellAreRefused) {
  THiveTree tree;
  const std::u16string key = Path(kSoftware, u"K");
  ASSERT_EQ(CreatePath(key), STATUS_SUCCESS);
  const std::vector<uint8_t> before = ReadFileBytes(tree.SoftwareHive);
  // One byte over the limit. The value must be refused before anything is written, hence the
  // comparison of the whole file.
  std::vector<uint8_t> big(REG_MAX_CELL_DATA + 1, 1);
  EXPECT_EQ(SetValue(key, u"Big", REG_BINARY, big.data(), big.size()), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(ReadFileBytes(tree.SoftwareHive), before);
}

TEST(RegistryHive, BadArgumentsAndHandles) {
  THiveTree tree;
  HANDLE key = nullptr;
  ASSERT_EQ(Open(kSoftware, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  // A length of 3 bytes would cut a UTF-16 unit in half.
  UNICODE_STRING odd{3, 4, const_cast<char16_t*>(u"ab")};
  EXPECT_EQ(NtSetValueKey(key, &odd, 0, REG_SZ, "", 0), STATUS_INVALID_PARAMETER);
  // The explicit count of 3 is needed because the view would otherwise stop at the embedded zero.
  UNICODE_STRING withZero = Counted(std::u16string_view(u"a\0b", 3));
  EXPECT_EQ(NtSetValueKey(key, &withZero, 0, REG_SZ, "", 0), STATUS_INVALID_PARAMETER);
  HANDLE child = nullptr;
  // 255 characters is the longest key name accepted; the two calls test both sides of that limit.
  EXPECT_EQ(Create(std::u16string(256, u'x'), KEY_ALL_ACCESS, &child, nullptr, key), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(Create(std::u16string(255, u'x'), KEY_ALL_ACCESS, &child, nullptr, key), STATUS_SUCCESS);
  NtClose(child);
  // With a root handle the path must be relative, so a leading backslash is a syntax error.
  EXPECT_EQ(Open(u"\\abs", KEY_READ, &child, key), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
  uint8_t buf[32];
  ULONG got;
  // No handle is opened after the close, so the old handle value must be recognised as stale and
  // not reach the hive.
  EXPECT_EQ(NtEnumerateKey(key, 0, KeyBasicInformation, buf, sizeof buf, &got), STATUS_INVALID_HANDLE);
  EXPECT_EQ(NtFlushKey(key), STATUS_INVALID_HANDLE);
}

}  // namespace
