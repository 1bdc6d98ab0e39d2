// Registry strings and service removal over generated hives, checked with
// hivex's own tools.
#include <gtest/gtest.h>
#include <hivex.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/nt_registry.h"
#include "platform/registry_batch.h"
#include "runtime/file.h"
#include "runtime/registry_values.h"
#include "support/hive_writer.h"
#include "support/registry_ops.h"

namespace {

using namespace registry_ops;
using hive_writer::ReadFileBytes;
using hive_writer::RunTool;
using hive_writer::THiveTree;

// Runs the registry string helpers and RemoveService against hive files built on disk, then checks
// the outcome both through registry calls and through hivex's own tools, so a mistake shared by
// writing and reading still shows. Each test owns a THiveTree, which supplies the SYSTEM and
// SOFTWARE hive files and a directory standing for drive C. Where a call must change nothing, the
// test compares the bytes of the whole hive file from before and after. The service tests share a
// fixture that fills numbered control sets with services and creates the files those services
// name.
const std::u16string kRegistryValuesSystem = u"\\Registry\\Machine\\SYSTEM";
const std::u16string kRegistryValuesSoftware = u"\\Registry\\Machine\\SOFTWARE";

// The text comes back in a buffer released with free, so unique_ptr's default deleter would not
// match it.
struct TFree {
  void operator()(char16_t* p) const { free(p); }
};
using TText = std::unique_ptr<char16_t, TFree>;

// Any non-zero exit of the tool becomes "<missing>", whatever its reason. A test that compares two
// results therefore has to make sure the first one holds real values.
std::string Hivexget(const std::string& hive, const std::string& key) {
  hive_writer::TToolResult r = RunTool({"hivexget", hive, key});
  EXPECT_FALSE(r.TimedOut);
  return r.ExitCode == 0 ? r.Output : "<missing>";
}

// Bytes of UTF-16 text as .reg hex: "61,00,62,00".
std::string HexList(std::u16string_view text) {
  std::string out;
  char buf[8];
  for (uint8_t b : Utf16Bytes(text)) {
    // The comma goes before each byte except the first, so the list has no trailing comma. The
    // longest piece is a comma, two digits and the closing zero, 4 of the 8 characters.
    snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : ",", b);
    out += buf;
  }
  return out;
}

// Stored data may lack its terminator, so the reader has to add its own. It takes two zeros
// because a REG_MULTI_SZ list ends with an empty string: with both added, even a list stored
// without its end can be walked.
TEST(ReadRegistryString, KeepsEveryCharacterAndAlwaysEndsInTwoZeros) {
  struct Case {
    const char* Name;
    ULONG Type;
    std::vector<uint8_t> Data;
    std::u16string Expected;  // the characters before the closing zeros
  };
  // An odd last byte is kept as the low half of a character, so 61 00 62 reads as "ab". Texts with
  // zeros inside are built with an explicit length, since the plain constructor would stop at the
  // first zero: the 6 in the list case counts a, 0, b, c, 0, 0.
  const std::vector<Case> cases = {
      {"terminated", REG_SZ, Utf16Bytes(std::u16string(u"abc\0", 4)), std::u16string(u"abc\0", 4)},
      {"no terminator", REG_SZ, Utf16Bytes(u"abc"), u"abc"},
      {"one byte", REG_SZ, {0x41}, u"A"},
      {"odd length", REG_EXPAND_SZ, {0x61, 0, 0x62}, u"ab"},
      {"empty", REG_SZ, {}, u""},
      {"list", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0bc\0\0", 6)), std::u16string(u"a\0bc\0\0", 6)},
      {"list without its end", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0bc", 4)), std::u16string(u"a\0bc", 4)},
  };
  THiveTree tree;
  const std::u16string key = kRegistryValuesSoftware + u"\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
  ASSERT_EQ(CreatePath(key), STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every case overwrites the same value, so a type or length left over from the case before
    // would show up here.
    ASSERT_EQ(SetValue(key, u"AppInit_DLLs", c.Type, c.Data.data(), c.Data.size()), STATUS_SUCCESS);
    TText text(ReadRegistryString(REGISTRY_HIVE_MACHINE,
                                  u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
                                  u"AppInit_DLLs", false));
    ASSERT_TRUE(text);
    // The comparison runs over the expected length instead of up to the first zero, because lists
    // have zeros inside. For the six-character list the two closing zeros are then at indexes 6
    // and 7, for the empty value at 0 and 1.
    EXPECT_EQ(std::u16string(text.get(), c.Expected.size()), c.Expected);
    EXPECT_EQ(text.get()[c.Expected.size()], 0);
    EXPECT_EQ(text.get()[c.Expected.size() + 1], 0);
  }
}

TEST(ReadRegistryString, MissingKeysAndValuesGiveNullAndChangeNothing) {
  THiveTree tree;
  ASSERT_EQ(CreatePath(kRegistryValuesSoftware + u"\\Vendor"), STATUS_SUCCESS);
  ASSERT_EQ(SetString(kRegistryValuesSoftware + u"\\Vendor", u"Name", u"x"), STATUS_SUCCESS);
  const std::vector<uint8_t> before = ReadFileBytes(tree.SoftwareHive);
  // The last argument asks for the value to be deleted once read. With no key or value found there
  // is nothing to delete, and the hive must not be written at all.
  EXPECT_EQ(ReadRegistryString(REGISTRY_HIVE_MACHINE, u"SOFTWARE\\Missing", u"Name", true), nullptr);
  EXPECT_EQ(ReadRegistryString(REGISTRY_HIVE_MACHINE, u"SOFTWARE\\Vendor", u"Missing", true), nullptr);
  // No user hive is loaded here, as at boot time.
  EXPECT_EQ(ReadRegistryString(REGISTRY_HIVE_USER, u"SOFTWARE\\Vendor", u"Name", false), nullptr);
  EXPECT_EQ(ReadFileBytes(tree.SoftwareHive), before);
  // Any other selector takes the path as it is.
  TText text(ReadRegistryString(7, u"\\Registry\\Machine\\SOFTWARE\\Vendor", u"name", false));
  // The value was stored as "Name" and asked for as "name", so this also shows that the lookup
  // ignores case.
  ASSERT_TRUE(text);
  EXPECT_EQ(std::u16string(text.get()), u"x");
}

TEST(ReadRegistryString, DeletesTheValueAfterReadingIt) {
  THiveTree tree;
  ASSERT_EQ(CreatePath(kRegistryValuesSoftware + u"\\Vendor"), STATUS_SUCCESS);
  ASSERT_EQ(SetString(kRegistryValuesSoftware + u"\\Vendor", u"Once", u"secret"), STATUS_SUCCESS);
  ASSERT_EQ(SetString(kRegistryValuesSoftware + u"\\Vendor", u"Other", u"kept"), STATUS_SUCCESS);
  // The text has to outlive the value: it is checked after the value has left the hive.
  TText text(ReadRegistryString(REGISTRY_HIVE_MACHINE, u"SOFTWARE\\Vendor", u"Once", true));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::u16string(text.get()), u"secret");
  // The exact output proves both halves at once: "Once" is gone and its neighbour "Other" is
  // unchanged.
  EXPECT_EQ(Hivexget(tree.SoftwareHive, "\\Vendor"), "\"Other\"=\"kept\"\n");
}

// A key that is missing is not a registry that cannot be read: only a hive
// that does not open is reported, with the file it comes from.
TEST(CheckRegistryHive, TellsAnUnreadableHiveFromAMissingKey) {
  THiveTree tree;
  // Starts with a text of its own, so that a successful check can be seen to clear it.
  std::u16string file = u"unchanged";
  EXPECT_EQ(CheckRegistryHive(REGISTRY_HIVE_MACHINE, u"Software\\Missing\\Key", &file), STATUS_SUCCESS);
  EXPECT_EQ(file, u"");
  // The hive is picked by the first part of the path, in any case and with or without a leading
  // backslash.
  EXPECT_EQ(CheckRegistryHive(REGISTRY_HIVE_MACHINE, u"\\SYSTEM\\Select", &file), STATUS_SUCCESS);
  // Only machine keys are checked.
  EXPECT_EQ(CheckRegistryHive(REGISTRY_HIVE_USER, u"Software\\x", &file), STATUS_SUCCESS);

  // Only the SOFTWARE file goes. The SYSTEM check further down must still succeed, since one
  // unreadable hive says nothing about another.
  std::filesystem::remove(tree.SoftwareHive);
  EXPECT_FALSE(NT_SUCCESS(CheckRegistryHive(REGISTRY_HIVE_MACHINE, u"Software\\Microsoft", &file)));
  EXPECT_EQ(file, u"\\SystemRoot\\System32\\config\\SOFTWARE");
  EXPECT_EQ(CheckRegistryHive(REGISTRY_HIVE_MACHINE, u"SYSTEM\\Select", &file), STATUS_SUCCESS);
  // A file that is no hive cannot be read either.
  std::ofstream(tree.SystemHive, std::ios::trunc) << "not a hive";
  // The path says "system", yet the reported file is spelled SYSTEM: the name does not follow the
  // caller's spelling.
  EXPECT_FALSE(NT_SUCCESS(CheckRegistryHive(REGISTRY_HIVE_MACHINE, u"system\\Select", &file)));
  EXPECT_EQ(file, u"\\SystemRoot\\System32\\config\\SYSTEM");
}

TEST(WriteRegistryString, SetsAStringOnAnExistingKeyOnly) {
  THiveTree tree;
  ASSERT_EQ(CreatePath(kRegistryValuesSoftware + u"\\Software\\Test"), STATUS_SUCCESS);
  // The key was created as "Software\Test" and is reached as "software\test"; key names match
  // without regard to case, and the stored spelling stays.
  ASSERT_EQ(WriteRegistryString(REGISTRY_HIVE_MACHINE, u"SOFTWARE\\software\\test", u"Run", u"x"), STATUS_SUCCESS);
  EXPECT_EQ(Hivexget(tree.SoftwareHive, "\\Software\\Test"), "\"Run\"=\"x\"\n");
  ULONG type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(Query(kRegistryValuesSoftware + u"\\Software\\Test", u"Run", &type, &data), STATUS_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // The closing zero is stored as part of the value: one character plus the terminator makes 4
  // bytes.
  EXPECT_EQ(data, (std::vector<uint8_t>{'x', 0, 0, 0}));
  // Overwritten values become REG_SZ whatever they were.
  ASSERT_EQ(SetDword(kRegistryValuesSoftware + u"\\Software\\Test", u"Run", 7), STATUS_SUCCESS);
  // An empty string is a valid value to write; it replaces the DWORD and does not delete the
  // value.
  ASSERT_EQ(WriteRegistryString(REGISTRY_HIVE_MACHINE, u"SOFTWARE\\Software\\Test", u"Run", u""), STATUS_SUCCESS);
  EXPECT_EQ(Hivexget(tree.SoftwareHive, "\\Software\\Test"), "\"Run\"=\"\"\n");

  const std::vector<uint8_t> before = ReadFileBytes(tree.SoftwareHive);
  // A missing key is an error and is not created. The user hive call must fail too, though the
  // test does not fix its status. The byte comparison below covers both.
  EXPECT_EQ(WriteRegistryString(REGISTRY_HIVE_MACHINE, u"SOFTWARE\\Software\\Missing", u"Run", u"x"),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(NT_SUCCESS(WriteRegistryString(REGISTRY_HIVE_USER, u"Software\\Test", u"Run", u"x")));
  EXPECT_EQ(ReadFileBytes(tree.SoftwareHive), before);
}

TEST(ExpandServicePath, RewritesTheKnownPrefixes) {
  struct Case {
    std::u16string In, Out;
  } cases[] = {
      {u"%SystemRoot%\\System32\\drivers\\x.sys", u"\\SystemRoot\\System32\\drivers\\x.sys"},
      {u"%systemroot%\\x.sys", u"\\SystemRoot\\x.sys"},
      {u"%WinDir%\\x.sys", u"\\SystemRoot\\x.sys"},
      {u"system32\\x.dll", u"\\SystemRoot\\system32\\x.dll"},
      {u"\\systemroot\\x.sys", u"\\SystemRoot\\x.sys"},
      {u"\\??\\C:\\x.sys", u"C:\\x.sys"},
      {u"C:\\Program Files\\a.exe -k", u"C:\\Program Files\\a.exe -k"},
      {u"System32", u"System32"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    char16_t out[64];
    ASSERT_TRUE(ExpandServicePath(c.In.c_str(), out, 64));
    EXPECT_EQ(std::u16string(out), c.Out);
  }
  // A result that does not fit is not cut: a cut path names another file.
  char16_t small[12] = u"untouched";
  // The full result, "\SystemRoot\system32\x.dll", needs 26 characters and a closing zero, far
  // more than 12. The buffer must end up empty, so a caller that ignores the result finds no half
  // path in it.
  EXPECT_FALSE(ExpandServicePath(u"system32\\x.dll", small, 12));
  EXPECT_EQ(small[0], 0);
}

// A SYSTEM hive with services in several control sets, and the files they
// name on drive C.
class RemoveServiceTest : public ::testing::Test {
 protected:
  // Touch opens files with ofstream, which does not create directories, so they must exist first.
  void SetUp() override {
    std::filesystem::create_directories(tree.Drive + "/Windows/System32/drivers");
    std::filesystem::create_directories(tree.Drive + "/Tools");
  }
  // Each service gets an Enum subkey, so removing it means deleting a tree and not just a single
  // key. A DLL is written under Parameters only when one is given. A failed ASSERT in here leaves
  // this helper only; the calling test goes on.
  void AddService(int set, const std::u16string& name, const std::u16string& imagePath,
                  const std::u16string& serviceDll = u"") {
    const std::u16string key = Services(set) + u"\\" + name;
    ASSERT_EQ(CreatePath(key + u"\\Enum"), STATUS_SUCCESS);
    ASSERT_EQ(SetString(key, u"ImagePath", imagePath, REG_EXPAND_SZ), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Start", 2), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key + u"\\Enum", u"Count", 1), STATUS_SUCCESS);
    if (!serviceDll.empty()) {
      ASSERT_EQ(CreatePath(key + u"\\Parameters"), STATUS_SUCCESS);
      ASSERT_EQ(SetString(key + u"\\Parameters", u"ServiceDll", serviceDll, REG_EXPAND_SZ), STATUS_SUCCESS);
    }
  }
  static std::u16string Services(int set) {
    std::u16string s = kRegistryValuesSystem + u"\\ControlSet00";
    // One digit is appended, so set must be from 0 to 9: 5 gives ControlSet005.
    s.push_back(static_cast<char16_t>(u'0' + set));
    return s + u"\\Services";
  }
  // Names come in enumeration order, and the tests compare them in that order.
  std::vector<std::u16string> ServiceNames(int set) { return SubkeyNames(Services(set)); }
  std::string File(const std::string& rel) { return tree.Drive + "/" + rel; }
  void Touch(const std::string& rel) { std::ofstream(File(rel)) << "MZ"; }

  THiveTree tree;
};

TEST_F(RemoveServiceTest, ByNameRemovesTheServiceInEveryControlSetWithItsFile) {
  // The sets include both ends of the one-digit range and leave gaps between them, so a walk that
  // stopped at the first missing set would leave services behind in 5 and 9.
  for (int set : {0, 1, 5, 9}) {
    AddService(set, u"Alpha", u"system32\\drivers\\alpha.sys");
    AddService(set, u"Evil", u"system32\\drivers\\evil.sys");
    AddService(set, u"Zulu", u"\\SystemRoot\\System32\\drivers\\zulu.sys");
  }
  Touch("Windows/System32/drivers/evil.sys");
  Touch("Windows/System32/drivers/alpha.sys");
  Touch("Windows/System32/drivers/zulu.sys");
  const std::string alphaBefore = Hivexget(tree.SystemHive, "\\ControlSet001\\Services\\Alpha");
  // Without this, two "<missing>" answers would compare equal below and prove nothing.
  ASSERT_NE(alphaBefore.find("\"ImagePath\"="), std::string::npos) << alphaBefore;

  EXPECT_EQ(RemoveService(u"EVIL", SERVICE_MATCH_NAME | SERVICE_DELETE_FILES), 0);
  for (int set : {0, 1, 5, 9})
    EXPECT_EQ(ServiceNames(set), (std::vector<std::u16string>{u"Alpha", u"Zulu"})) << set;
  EXPECT_FALSE(std::filesystem::exists(File("Windows/System32/drivers/evil.sys")));
  EXPECT_TRUE(std::filesystem::exists(File("Windows/System32/drivers/alpha.sys")));
  EXPECT_TRUE(std::filesystem::exists(File("Windows/System32/drivers/zulu.sys")));
  // The other services, read by hivex on its own, are as they were.
  EXPECT_EQ(Hivexget(tree.SystemHive, "\\ControlSet001\\Services\\Evil"), "<missing>");
  EXPECT_EQ(Hivexget(tree.SystemHive, "\\ControlSet001\\Services\\Alpha"), alphaBefore);
  EXPECT_EQ(Hivexget(tree.SystemHive, "\\ControlSet009\\Services\\Zulu\\Enum"), "\"Count\"=dword:00000001\n");

  // Nothing left to remove.
  const std::vector<uint8_t> before = ReadFileBytes(tree.SystemHive);
  // A second run finds no match, which is reported as such and must not write the hive.
  EXPECT_EQ(RemoveService(u"Evil", SERVICE_MATCH_NAME | SERVICE_DELETE_FILES), RC_FILE_NOT_FOUND);
  EXPECT_EQ(ReadFileBytes(tree.SystemHive), before);
}

TEST_F(RemoveServiceTest, ANameIsOneKeyName) {
  AddService(1, u"Alpha", u"a.sys");
  AddService(1, u"Beta", u"b.sys");
  const std::vector<uint8_t> before = ReadFileBytes(tree.SystemHive);
  // Taken as paths, these names would reach the Services key itself or a key inside a service.
  // They must count as names that match nothing.
  for (const char16_t* name : {u"", u"\\", u"Alpha\\Enum", u"..\\Services"}) {
    EXPECT_EQ(RemoveService(name, SERVICE_MATCH_NAME), RC_FILE_NOT_FOUND);
  }
  HANDLE services = nullptr;
  ASSERT_EQ(Open(Services(1), KEY_ALL_ACCESS, &services), STATUS_SUCCESS);
  // An empty name would stand for the opened key itself, here the whole Services key, so the tree
  // deletion refuses it by name.
  EXPECT_EQ(DeleteKeyTree(services, u""), STATUS_OBJECT_NAME_INVALID);
  NtClose(services);
  EXPECT_EQ(ReadFileBytes(tree.SystemHive), before);
}

TEST_F(RemoveServiceTest, AFileThatCannotBeDeletedKeepsTheService) {
  AddService(1, u"Stuck", u"\\??\\C:\\Tools\\stuck.sys");
  AddService(2, u"Stuck", u"\\??\\C:\\Tools\\gone.sys");
  AddService(3, u"Stuck", u"\\??\\C:\\Tools\\folder.sys");
  // Held open without delete sharing: the file cannot go now.
  Touch("Tools/stuck.sys");
  TykBasFile holder;
  ASSERT_EQ(holder.Open(u"C:\\Tools\\stuck.sys", TYK_OPEN_EXISTING, 2, 1, 0), 0);
  // A folder, even an empty one, is never a service's file to delete.
  std::filesystem::create_directories(File("Tools/folder.sys"));
  // The result is 0 because one of the three services went. The file of set 2 was never created,
  // and a file that is already absent does not hold its service back.
  EXPECT_EQ(RemoveService(u"Stuck", SERVICE_MATCH_NAME | SERVICE_DELETE_FILES), 0);
  EXPECT_EQ(ServiceNames(1), std::vector<std::u16string>{u"Stuck"});
  EXPECT_TRUE(ServiceNames(2).empty());
  EXPECT_EQ(ServiceNames(3), std::vector<std::u16string>{u"Stuck"});
  EXPECT_TRUE(std::filesystem::is_directory(File("Tools/folder.sys")));

  // Once Windows can be told to delete it at its next start, the file is
  // taken care of and the service goes.
  ASSERT_EQ(CreatePath(kRegistryValuesSystem + u"\\Select"), STATUS_SUCCESS);
  // Current is 1, so the delayed deletion is recorded under ControlSet001, whose Session Manager
  // key is created next.
  ASSERT_EQ(SetDword(kRegistryValuesSystem + u"\\Select", u"Current", 1), STATUS_SUCCESS);
  ASSERT_EQ(CreatePath(kRegistryValuesSystem + u"\\ControlSet001\\Control\\Session Manager"), STATUS_SUCCESS);
  EXPECT_EQ(RemoveService(u"Stuck", SERVICE_MATCH_NAME | SERVICE_DELETE_FILES), 0);
  EXPECT_TRUE(ServiceNames(1).empty());
  EXPECT_EQ(ServiceNames(3), std::vector<std::u16string>{u"Stuck"});
  holder.Close();
  // The file outlives both the removal and the closing of the handle: its deletion has only been
  // scheduled.
  EXPECT_TRUE(std::filesystem::exists(File("Tools/stuck.sys")));
  EXPECT_TRUE(std::filesystem::is_directory(File("Tools/folder.sys")));
  // The list pairs a path with an empty new name, which means delete. The six zero bytes are the
  // path's terminator, the empty name and the end of the list. The folder from set 3 must not
  // appear.
  EXPECT_EQ(Hivexget(tree.SystemHive, "\\ControlSet001\\Control\\Session Manager"),
            "\"PendingFileRenameOperations\"=hex(7):" + HexList(u"\\??\\C:\\Tools\\stuck.sys") +
                ",00,00,00,00,00,00\n");
}

TEST_F(RemoveServiceTest, ByImagePathOrServiceDllRemovesEveryMatch) {
  // Neighbours in enumeration order: removing one moves the next into its place.
  AddService(1, u"A1", u"\\SystemRoot\\System32\\drivers\\evil.sys");
  AddService(1, u"A2", u"%SystemRoot%\\system32\\EVIL.SYS");
  AddService(1, u"A3", u"C:\\Tools\\evil.sys");
  // A path of over 600 characters must still be read whole, as its file name stands at the very
  // end.
  AddService(1, u"A4", u"C:\\" + std::u16string(600, u'd') + u"\\evil.sys");
  AddService(1, u"Keep", u"\\SystemRoot\\System32\\drivers\\good.sys");
  AddService(2, u"Host", u"%SystemRoot%\\system32\\svchost.exe -k netsvcs", u"C:\\Tools\\evil.dll");
  AddService(2, u"Host2", u"%SystemRoot%\\system32\\svchost.exe -k netsvcs", u"C:\\Tools\\good.dll");

  // Without SERVICE_COMPARE_FILE_NAMES the whole path has to match, so only A3 goes although A1,
  // A2 and A4 name a file called evil.sys too.
  EXPECT_EQ(RemoveService(u"C:\\Tools\\evil.sys", SERVICE_MATCH_IMAGE_PATH), 0);
  EXPECT_EQ(ServiceNames(1), (std::vector<std::u16string>{u"A1", u"A2", u"A4", u"Keep"}));
  // Now the directories are ignored on both sides: no service uses D:\x, yet A1, A2 and A4 all
  // match.
  EXPECT_EQ(RemoveService(u"D:\\x\\Evil.sys", SERVICE_MATCH_IMAGE_PATH | SERVICE_COMPARE_FILE_NAMES), 0);
  EXPECT_EQ(ServiceNames(1), std::vector<std::u16string>{u"Keep"});
  // Host and Host2 have the same image path, so only the DLL under Parameters can tell them apart.
  EXPECT_EQ(RemoveService(u"c:\\tools\\EVIL.DLL", SERVICE_MATCH_SERVICE_DLL), 0);
  EXPECT_EQ(ServiceNames(2), std::vector<std::u16string>{u"Host2"});
  EXPECT_EQ(RemoveService(u"nothing.sys", SERVICE_MATCH_IMAGE_PATH | SERVICE_COMPARE_FILE_NAMES),
            RC_FILE_NOT_FOUND);
}

// The files step deletes the service's own program: never a shared system
// host, never a name that includes the arguments.
TEST_F(RemoveServiceTest, FilesStepDeletesTheServicesOwnBinary) {
  // A host in the Windows system directories is kept and the service's DLL is deleted in its
  // place; with no DLL, or with a DLL that is itself such a host, no file goes. Any other program
  // is deleted itself and its DLL stays. The directory decides, not the name: C:\Tools\svchost.exe
  // is deleted like any other program.
  struct Case {
    const char16_t* imagePath;
    const char16_t* serviceDll;  // empty: none
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  } const cases[] = {
      {u"%SystemRoot%\\system32\\svchost.exe", u"C:\\Tools\\evil.dll",
       {"Tools/evil.dll"}, {"Windows/System32/svchost.exe"}},
      {u"%SystemRoot%\\system32\\svchost.exe -k netsvcs", u"%SystemRoot%\\system32\\evil.dll",
       {"Windows/System32/evil.dll"}, {"Windows/System32/svchost.exe"}},
      {u"C:\\Windows\\SysWOW64\\SVCHOST.EXE -k netsvcs", u"C:\\Tools\\evil.dll",
       {"Tools/evil.dll"}, {"Windows/SysWOW64/svchost.exe"}},
      {u"%SystemRoot%\\system32\\lsass.exe", u"", {}, {"Windows/System32/lsass.exe"}},
      {u"%SystemRoot%\\system32\\svchost.exe -k netsvcs", u"%SystemRoot%\\system32\\svchost.exe",
       {}, {"Windows/System32/svchost.exe"}},
      {u"C:\\Tools\\evil.exe -k netsvcs", u"C:\\Tools\\evil.dll", {"Tools/evil.exe"}, {"Tools/evil.dll"}},
      {u"\"C:\\Tools\\evil svc.exe\" /run", u"", {"Tools/evil svc.exe"}, {"Tools/evil"}},
      {u"C:\\Tools\\evil svc.exe", u"", {"Tools/evil svc.exe"}, {"Tools/evil"}},
      {u"C:\\Tools\\svchost.exe -k netsvcs", u"C:\\Tools\\evil.dll", {"Tools/svchost.exe"},
       {"Tools/evil.dll"}},
  };
  std::filesystem::create_directories(File("Windows/SysWOW64"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.imagePath, c.imagePath + std::char_traits<char16_t>::length(c.imagePath)));
    // Every file is put back for each case, since the case before may have deleted some.
    // "Tools/evil" is a decoy: cutting "evil svc.exe" at its first space would delete it.
    for (const char* f : {"Windows/System32/svchost.exe", "Windows/SysWOW64/svchost.exe",
                          "Windows/System32/lsass.exe", "Windows/System32/evil.dll", "Tools/evil.dll",
                          "Tools/evil.exe", "Tools/evil", "Tools/evil svc.exe", "Tools/svchost.exe"})
      Touch(f);
    AddService(1, u"Evil", c.imagePath, c.serviceDll);
    EXPECT_EQ(RemoveService(u"Evil", SERVICE_MATCH_NAME | SERVICE_DELETE_FILES), 0);
    // The service goes in every case, even when no file may be deleted.
    EXPECT_TRUE(ServiceNames(1).empty());
    for (const std::string& f : c.gone) EXPECT_FALSE(std::filesystem::exists(File(f))) << f;
    for (const std::string& f : c.kept) EXPECT_TRUE(std::filesystem::exists(File(f))) << f;
  }
}

// A service key with a name longer than any real one (written straight into
// the hive) neither stops the walk nor escapes it.
TEST_F(RemoveServiceTest, LongServiceNamesAreWalkedLikeOthers) {
  AddService(1, u"Zed", u"evil.sys");
  ASSERT_EQ(CreatePath(Services(1)), STATUS_SUCCESS);
  // The leading "0" sorts this key before Zed, so Zed is reached only if the walk gets past a name
  // of 701 characters.
  const std::string longName = "0" + std::string(700, 'L');
  {
    hive_h* h = hivex_open(tree.SystemHive.c_str(), HIVEX_OPEN_WRITE);
    ASSERT_NE(h, nullptr);
    hive_node_h services = hivex_node_get_child(h, hivex_node_get_child(h, hivex_root(h), "ControlSet001"), "Services");
    hive_node_h node = hivex_node_add_child(h, services, longName.c_str());
    ASSERT_NE(node, 0u);
    // "evil.sys" and its terminator in UTF-16, written out by hand. The literal adds one more zero
    // byte of its own, which the "- 1" below leaves out: 18 bytes are stored.
    char path[] = "e\0v\0i\0l\0.\0s\0y\0s\0\0\0";
    hive_set_value v{const_cast<char*>("ImagePath"), hive_t_REG_SZ, sizeof path - 1, path};
    ASSERT_EQ(hivex_node_set_value(h, node, &v, 0), 0);
    // hivex keeps changes in memory until the commit, so closing without it would lose the new
    // key.
    ASSERT_EQ(hivex_commit(h, nullptr, 0), 0);
    hivex_close(h);
  }
  // Must stop the test if it fails, because the next line indexes the list.
  ASSERT_EQ(ServiceNames(1).size(), 2u);
  EXPECT_EQ(ServiceNames(1)[0].size(), longName.size());
  EXPECT_EQ(RemoveService(u"evil.sys", SERVICE_MATCH_IMAGE_PATH), 0);
  EXPECT_TRUE(ServiceNames(1).empty());
}

// Removals that cannot be written to the hive are not removals: the result
// is the registry's failure (not "none found"), the hive file is as it was,
// and the services are still there for the process too.
TEST_F(RemoveServiceTest, RemovalsThatCannotBeWrittenAreAFailureAndChangeNothing) {
  // The second round relies on the first having removed nothing: AddService then only sets the
  // same values again.
  for (ULONG mode : {SERVICE_MATCH_IMAGE_PATH, SERVICE_MATCH_NAME}) {
    SCOPED_TRACE(mode);
    AddService(1, u"A1", u"evil.sys");
    AddService(2, u"A1", u"evil.sys");
    AddService(1, u"A2", u"evil.sys");
    const std::vector<uint8_t> before = ReadFileBytes(tree.SystemHive);
    rlimit oldLimit{};
    getrlimit(RLIMIT_FSIZE, &oldLimit);
    // Writing past the size limit raises SIGXFSZ, which by default ends the process. Ignored, it
    // lets the write fail with an error the code under test can report.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = oldLimit;
    // Only the soft limit is lowered, so the process may raise it again without special rights.
    small.rlim_cur = 1024;  // every commit of the hive fails
    setrlimit(RLIMIT_FSIZE, &small);
    const TResultCode result = RemoveService(mode == SERVICE_MATCH_NAME ? u"A1" : u"evil.sys", mode);
    // The limit goes back before the signal handler, so the default action is never active while
    // the small limit is. Both are restored before the checks, and the next round needs them to
    // write the hive.
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    signal(SIGXFSZ, oldHandler);
    EXPECT_LT(result, 0);
    EXPECT_NE(result, RC_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFileBytes(tree.SystemHive), before);
    // These names come through the registry calls, not from the file, so they show that the failed
    // deletions were undone in memory as well.
    EXPECT_EQ(ServiceNames(1), (std::vector<std::u16string>{u"A1", u"A2"}));
    EXPECT_EQ(ServiceNames(2), std::vector<std::u16string>{u"A1"});
  }
}

// A removal cut short where each change lands at once (Windows) leaves a
// disabled service that names its DLL in the service key itself: such a
// service is found by its DLL and removed. A service whose key cannot be
// removed gets back what was changed to remove it.
TEST_F(RemoveServiceTest, AServiceKeyIsDisabledAndKeepsNamingItsDllUntilItGoes) {
  // Built by hand and not with AddService: this key has no Parameters subkey, and its ServiceDll
  // sits beside ImagePath.
  const std::u16string cut = Services(1) + u"\\Cut";
  ASSERT_EQ(CreatePath(cut), STATUS_SUCCESS);
  ASSERT_EQ(SetString(cut, u"ImagePath", u"%SystemRoot%\\system32\\svchost.exe -k netsvcs", REG_EXPAND_SZ),
            STATUS_SUCCESS);
  ASSERT_EQ(SetDword(cut, u"Start", 4), STATUS_SUCCESS);
  ASSERT_EQ(SetString(cut, u"ServiceDll", u"C:\\Tools\\evil.dll", REG_EXPAND_SZ), STATUS_SUCCESS);
  EXPECT_EQ(RemoveService(u"c:\\tools\\EVIL.DLL", SERVICE_MATCH_SERVICE_DLL), 0);
  EXPECT_TRUE(ServiceNames(1).empty());

  // Deeper than any key tree may be: the removal fails and puts back the
  // service's start type, and drops the name it had given the DLL.
  AddService(1, u"Deep", u"%SystemRoot%\\system32\\svchost.exe -k netsvcs", u"C:\\Tools\\evil.dll");
  {
    std::u16string path = Services(1) + u"\\Deep\\Parameters";
    // Adds 520 levels below Parameters, enough to make the tree deletion give up.
    for (int level = 0; level < 520; ++level) path += u"\\d";
    TRegistryBatch batch;  // one write of the hive, not 520
    ASSERT_EQ(CreatePath(path), STATUS_SUCCESS);
    ASSERT_EQ(batch.Commit(), STATUS_SUCCESS);
  }
  // Lists the values of the Deep key itself. Equal output after the failed removal means that
  // Start is back and no ServiceDll value has stayed behind in this key.
  const std::string before = Hivexget(tree.SystemHive, "\\ControlSet001\\Services\\Deep");
  // The only match could not be removed, so the answer is the same as for no match.
  EXPECT_EQ(RemoveService(u"Deep", SERVICE_MATCH_NAME), RC_FILE_NOT_FOUND);
  EXPECT_EQ(Hivexget(tree.SystemHive, "\\ControlSet001\\Services\\Deep"), before);
  // str(2) is how the tool prints REG_EXPAND_SZ. The DLL's original entry under Parameters must
  // survive the attempt too.
  EXPECT_EQ(Hivexget(tree.SystemHive, "\\ControlSet001\\Services\\Deep\\Parameters"),
            "\"ServiceDll\"=str(2):\"C:\\\\Tools\\\\evil.dll\"\n");
}

TEST_F(RemoveServiceTest, DeleteKeyTreeTakesEverythingBelowAndNothingBeside) {
  const std::u16string base = kRegistryValuesSoftware + u"\\Root";
  // "Kept\Doomed" repeats the doomed name one level down in a sibling, so a deletion by name alone
  // would be caught.
  for (const char16_t* path : {u"\\Doomed\\A\\A1\\A11", u"\\Doomed\\A\\A2", u"\\Doomed\\B", u"\\Kept\\Doomed"})
    ASSERT_EQ(CreatePath(base + path), STATUS_SUCCESS);
  ASSERT_EQ(SetString(base + u"\\Doomed\\A\\A2", u"V", u"x"), STATUS_SUCCESS);
  HANDLE root = nullptr;
  ASSERT_EQ(Open(base, KEY_ALL_ACCESS, &root), STATUS_SUCCESS);
  EXPECT_EQ(DeleteKeyTree(root, u"doomed"), STATUS_SUCCESS);
  EXPECT_EQ(DeleteKeyTree(root, u"Doomed"), STATUS_OBJECT_NAME_NOT_FOUND);
  NtClose(root);
  // The script lists Root, then Kept. One line for each proves that Doomed is gone from Root and
  // that the key of the same name under Kept is still there.
  hive_writer::TToolResult listing = RunTool({"hivexsh", tree.SoftwareHive}, "cd \\Root\nls\ncd Kept\nls\n");
  EXPECT_EQ(listing.Output, "Kept\nDoomed\n");
}

}  // namespace
