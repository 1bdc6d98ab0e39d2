// The service database: the list built from the registry, creation with
// its registry mirror, preset names, handle blocks in guest memory and
// enumeration records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "machine/memory/heap.h"
#include "machine/system/initial_content.h"
#include "machine/system/registry.h"
#include "machine/system/services.h"
#include "machine_fixture.h"

namespace {

// Checks the service database against a machine whose registry is filled before the list is built
// from it; that order matters, because the list gets its entries from the registry keys. Each test
// starts from this state: a nameless manager entry followed by three services. The tests then
// create, replace, delete and enumerate records, looking at the results both through the list and
// through the registry keys that mirror it. The helpers walk the live structures at every call, so
// a result taken before a change can be compared with one taken after it.
class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() {
    EmuCreateInitialRegistry(f.Machine);
    EmuBuildServiceList(f.Machine);
    EmuCreateHeap(f.Process, 0, 0x10000, 0);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    // The list is circular with its head inside the machine, so the walk ends on reaching the head
    // again. The cast below relies on the list entry standing at the very start of TEmuService.
    for (TEmuListEntry* l = f.Machine->Services.Next; l != &f.Machine->Services; l = l->Next)
      out.push_back(reinterpret_cast<TEmuService*>(l)->Name);
    return out;
  }
  // Null means that there is no such key; the tests use this to see that a mirror was deleted or
  // never made.
  TEmuRegKey* ServiceKey(const std::string& name) {
    const std::string path = "Machine\\SYSTEM\\CurrentControlSet\\Services\\" + name;
    return EmuFindRegistryKey(EmuGetRegistryRoot(f.Machine, EMU_REGROOT_REGISTRY), path.data(),
                              std::uint32_t(path.size()), nullptr, nullptr, nullptr);
  }
  std::vector<std::string> ValueNames(TEmuRegKey* key) {
    std::vector<std::string> out;
    // Items of other kinds hang on the same chain and are skipped. The names come out in the
    // chain's order, which a test below compares exactly.
    for (TEmuRegItem* i = key->First; i; i = i->Next)
      if (i->Kind == EMU_REG_VALUE) out.emplace_back(i->Name, i->NameLength);
    return out;
  }

  TMachineFixture f;
};

TEST_F(ServicesTest, ListComesFromTheRegistry) {
  EXPECT_EQ(Names(), (std::vector<std::string>{"", "ACPI", "Ntfs", "Spooler"}));
  TCpuContext* cpu = f.Accessor();
  TEmuService* spooler = EmuFindService(cpu, "SPOOLER");
  ASSERT_NE(spooler, nullptr);
  // Ids count from 1, which the manager has, so the fourth entry gets 4 and the next service
  // created gets 5.
  EXPECT_EQ(spooler->Id, 4u);
  EXPECT_EQ(spooler->Type, 0x110u);
  EXPECT_EQ(spooler->StartType, 2u);
  EXPECT_EQ(spooler->ControlsAccepted, 1u);
  EXPECT_EQ(spooler->CurrentState, EMU_SERVICE_RUNNING);
  EXPECT_STREQ(spooler->ImagePath, "C:\\Windows\\system32\\spoolsv.exe");
  EXPECT_STREQ(spooler->DisplayName, "Spooler");
  EXPECT_EQ(EmuFindService(cpu, "ntfs")->ControlsAccepted, 0u);
  EXPECT_EQ(EmuFindService(cpu, ""), nullptr);  // the manager is never found
}

TEST(ServiceImagePath, Normalisation) {
  struct Case {
    const char* In;
    const char* Out;
  } cases[] = {
      {"%systemroot%\\system32\\x.exe", "C:\\Windows\\system32\\x.exe"},
      {"SYSTEMROOT\\x.sys", "C:\\Windows\\x.sys"},
      {"System32\\drivers\\y.sys", "C:\\Windows\\System32\\drivers\\y.sys"},
      {"\\??\\C:\\evil.exe", "C:\\evil.exe"},
      {"D:\\plain.exe", "D:\\plain.exe"},
      {"%SystemRoot%x", "%SystemRoot%x"},
  };
  for (const Case& c : cases) {
    // One byte beyond the limit for the terminator, since a cut path fills all
    // EMU_SERVICE_PATH_MAX characters.
    char out[EMU_SERVICE_PATH_MAX + 1];
    EmuNormalizeServiceImagePath(c.In, out);
    EXPECT_STREQ(out, c.Out) << c.In;
  }
  const std::string longPath = "System32\\" + std::string(400, 'a');
  char out[EMU_SERVICE_PATH_MAX + 1];
  // Cut, and the whole length answered, so a caller can refuse it.
  EXPECT_EQ(EmuNormalizeServiceImagePath(longPath.c_str(), out), 11 + longPath.size());
  EXPECT_EQ(std::strlen(out), EMU_SERVICE_PATH_MAX);
  EXPECT_EQ(EmuNormalizeServiceImagePath("\\??\\C:\\a.exe", out), 8u);
}

TEST(ServicePresets, PrefixesMatchInAnyCase) {
  ASSERT_NE(EmuPresetServiceNames[0], nullptr);
  std::size_t count = 0;
  while (EmuPresetServiceNames[count]) ++count;
  // The table ends with a null entry that is not counted. Adding or removing a name means changing
  // this number too.
  EXPECT_EQ(count, 127u);
  const std::string first = EmuPresetServiceNames[0];
  std::string lower = first;
  // The cast keeps a negative char from reaching tolower, where it would be undefined.
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(EmuIsPresetServiceName(first.c_str()));
  EXPECT_TRUE(EmuIsPresetServiceName((lower + "Extra").c_str()));
  // The tested name must begin with a whole preset name. This also needs no other entry in the
  // table to be a prefix of the shortened text.
  EXPECT_FALSE(EmuIsPresetServiceName(first.substr(0, first.size() - 1).c_str()));
  EXPECT_FALSE(EmuIsPresetServiceName("Spooler"));
}

TEST_F(ServicesTest, CreatedServicesAreMirroredAndReplacedNotDuplicated) {
  TEmuService* s = EmuCreateService(f.Machine, "evilsvc", "Evil Service", "%SystemRoot%\\evil.exe",
                                    1, 0x10, 2, EMU_SERVICE_STOPPED, 1, true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Id, 5u);
  // Looked up in other letter case than it was created with, so key names must match regardless of
  // case.
  TEmuRegKey* key = ServiceKey("EVILSVC");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(ValueNames(key),
            (std::vector<std::string>{"DisplayName", "ErrorControl", "ImagePath", "Start", "Type"}));
  // A changed service written again keeps one value of each name with the
  // new data.
  s->StartType = 4;
  ASSERT_EQ(EmuWriteServiceKey(f.Machine, s), 0);
  // The key pointer fetched before the second write is used again, so that write has to update the
  // key in place.
  EXPECT_EQ(ValueNames(key).size(), 5u);
  const TEmuRegItem* start = EmuFindRegItem(key, EMU_REG_VALUE, "Start", 5);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->Data[0], 4);
  const TEmuRegItem* path = EmuFindRegItem(key, EMU_REG_VALUE, "ImagePath", 9);
  EXPECT_STREQ(reinterpret_cast<const char*>(path->Data), "C:\\Windows\\evil.exe");
  // Deleting the key; a second time finds nothing.
  EXPECT_EQ(EmuDeleteServiceKey(f.Machine, s), 0);
  EXPECT_EQ(ServiceKey("evilsvc"), nullptr);
  // Only the registry key went away; the record itself is still valid and can be passed in again.
  EXPECT_EQ(EmuDeleteServiceKey(f.Machine, s), STATUS_OBJECT_NAME_NOT_FOUND);
  // A rebuilt machine would list the mirrored service like the others.
  EXPECT_NE(EmuCreateService(f.Machine, "quiet", "quiet", "", 0, 1, 3, 1, 0, false), nullptr);
  EXPECT_EQ(ServiceKey("quiet"), nullptr);
}

// New texts for a record keep everything else: its place in the list, id,
// handler, flags and counts.
TEST_F(ServicesTest, ReplacedTextsKeepTheRecord) {
  TEmuService* s = EmuCreateService(f.Machine, "middle", "Middle", "C:\\m.exe", 1, 0x10, 2, 4, 1, false);
  ASSERT_NE(s, nullptr);
  // Gives the record a neighbour on both sides, so that the order check notices a replacement
  // appended at the end of the list.
  EmuCreateService(f.Machine, "last", "last", "", 0, 0x10, 3, 1, 0, false);
  s->ControlHandler = 0x401000;
  s->HandlerContext = 7;
  s->Flags[EMU_SERVICE_FLAG_HANDLER_EX] = 1;
  s->OpenCount = 2;
  s->GuestCallCount = 1;
  s->GuestCalls[0] = {8, 0x1234, 0x5678};
  const std::uint32_t id = s->Id;
  const std::vector<std::string> order = Names();
  // The test goes on with the returned record, not with s; id and order were saved beforehand for
  // the comparison.
  TEmuService* n = EmuReplaceServiceStrings(s, "Middle Two", "SystemRoot\\m2.exe");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Names(), order);
  EXPECT_EQ(EmuFindServiceById(f.Machine, id), n);
  EXPECT_STREQ(n->Name, "middle");
  EXPECT_STREQ(n->DisplayName, "Middle Two");
  EXPECT_STREQ(n->ImagePath, "C:\\Windows\\m2.exe");
  EXPECT_EQ(n->ControlHandler, 0x401000u);
  EXPECT_EQ(n->HandlerContext, 7u);
  EXPECT_EQ(n->Flags[EMU_SERVICE_FLAG_HANDLER_EX], 1u);
  EXPECT_EQ(n->OpenCount, 2u);
  EXPECT_EQ(n->GuestCallCount, 1u);
  EXPECT_EQ(n->GuestCalls[0].Site, 0x1234u);
  EXPECT_EQ(n->StartType, 2u);
  EXPECT_EQ(n->CurrentState, 4u);
  // Texts that do not fit leave the record as it was.
  EXPECT_EQ(EmuReplaceServiceStrings(n, std::string(EMU_SERVICE_NAME_MAX + 1, 'd').c_str(), ""), nullptr);
  // The path has 259 characters as given and 270 once normalised, which is over the limit.
  EXPECT_EQ(EmuReplaceServiceStrings(n, "d", ("System32\\" + std::string(250, 'p')).c_str()), nullptr);
  EXPECT_STREQ(EmuFindServiceById(f.Machine, id)->DisplayName, "Middle Two");
  EXPECT_EQ(EmuFindServiceById(f.Machine, 1)->Id, 1u) << "the manager is found by its id";
  EXPECT_EQ(EmuFindServiceById(f.Machine, 999), nullptr);
}

TEST_F(ServicesTest, TheDatabaseIsLimitedAndMirrorFailuresAreReported) {
  std::uint32_t made = 0;
  for (std::uint32_t i = 0; i < EMU_SERVICE_LIMIT + 10; ++i)
    if (EmuCreateService(f.Machine, ("s" + std::to_string(i)).c_str(), "d", "", 0, 0x10, 3, 1, 0, false))
      ++made;
  // The three services from the registry count towards the limit but the manager does not, so the
  // last 13 attempts of the loop are refused.
  EXPECT_EQ(made + 3, EMU_SERVICE_LIMIT);
  EXPECT_EQ(EmuCreateService(f.Machine, std::string(EMU_SERVICE_NAME_MAX + 1, 'n').c_str(), "d", "",
                             0, 0, 0, 0, 0, false),
            nullptr);
  // A full registry: the create with mirror fails and leaves no record.
  TEmuMachine* m = f.Machine;
  // The database is full at this point. Without emptying and rebuilding it, the create below would
  // fail for the service limit and not for the registry's.
  EmuFreeServices(m);
  EmuBuildServiceList(m);
  // A mirror takes a key and five values, so room for two more items runs out part way through
  // writing it.
  m->Registry->ItemLimit = m->Registry->ItemCount + 2;
  const std::size_t before = Names().size();
  EXPECT_EQ(EmuCreateService(m, "mirror", "d", "", 0, 0x10, 3, 1, 0, true), nullptr);
  EXPECT_EQ(Names().size(), before);
  EXPECT_EQ(EmuFindService(f.Accessor(), "mirror"), nullptr);
}

TEST_F(ServicesTest, HandleBlocksLiveInGuestMemory) {
  TCpuContext* cpu = f.Accessor();
  TEmuService* spooler = EmuFindService(cpu, "Spooler");
  // The handle is the guest address of its block, so the fields can be read straight from it: the
  // service's id at offset 0, the last argument at 4, and fixed values at 12 and 24.
  const std::uint64_t h = EmuCreateServiceHandle(cpu, spooler, 0xF01FF);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(f.PeekLe(h, 4), spooler->Id);
  EXPECT_EQ(f.PeekLe(h + 4, 4), 0xF01FFu);
  EXPECT_EQ(f.PeekLe(h + 12, 4), 0x76AB0150u);
  EXPECT_EQ(f.PeekLe(h + 24, 4), 0xEEA8C6AAu);
  EXPECT_EQ(spooler->OpenCount, 1u);
  EXPECT_EQ(EmuCloseServiceHandle(cpu, h), 0);
  EXPECT_EQ(spooler->OpenCount, 0u);
  // A closed handle and a wild address give different errors: the old block no longer passes as a
  // handle, while 0x10 cannot be read at all.
  EXPECT_EQ(EmuCloseServiceHandle(cpu, h), STATUS_INVALID_HANDLE);
  EXPECT_EQ(EmuCloseServiceHandle(cpu, 0x10), STATUS_ACCESS_VIOLATION);
  // A deleted service goes with its last handle.
  TEmuService* s = EmuCreateService(f.Machine, "gone", "gone", "", 0, 0x10, 3, 1, 0, false);
  const std::uint64_t a = EmuCreateServiceHandle(cpu, s, 1);
  const std::uint64_t b = EmuCreateServiceHandle(cpu, s, 1);
  // The mark alone removes nothing. The first close leaves one handle open and the service can
  // still be found; the second takes the record off the list, so s must not be used after it.
  s->Deleted = 1;
  EXPECT_EQ(EmuCloseServiceHandle(cpu, a), 0);
  EXPECT_NE(EmuFindService(cpu, "gone"), nullptr);
  EXPECT_EQ(EmuCloseServiceHandle(cpu, b), 0);
  EXPECT_EQ(EmuFindService(cpu, "gone"), nullptr);
}

TEST_F(ServicesTest, EnumerationRecords) {
  TCpuContext* cpu = f.Accessor();
  TEmuService* spooler = EmuFindService(cpu, "Spooler");
  struct Case {
    std::uint32_t Width;
    // Name and display name are both "Spooler", 8 characters with the terminator: 2 * 8 * 2 = 32
    // bytes wide, 16 narrow.
    std::uint32_t StringBytes;
    std::uint32_t RecordEnd;  // first byte after the record (64-bit process)
  } cases[] = {{2, 32, 44}, {1, 16, 44}, {2 | EMU_ENUM_SERVICE_PROCESS_FORM, 32, 52}};
  for (const Case& c : cases) {
    // The 0xCC filler shows where writing stopped: the record's last byte must have become 0 and
    // the byte after it must be untouched.
    std::vector<std::uint8_t> record(64, 0xCC), strings(64, 0);
    EXPECT_EQ(EmuWriteEnumServiceStatus(cpu, spooler, record.data(), strings.data(), 0x5000, c.Width),
              c.StringBytes);
    auto le = [&](std::size_t at, unsigned n) {
      std::uint64_t v = 0;
      for (unsigned i = 0; i < n; ++i) v |= std::uint64_t(record[at + i]) << (8 * i);
      return v;
    };
    EXPECT_EQ(le(0, 8), 0x5000u);
    // The display name follows directly on the name, and both take the same space: 0x5010 for wide
    // text, 0x5008 for narrow.
    EXPECT_EQ(le(8, 8), 0x5000u + c.StringBytes / 2);
    EXPECT_EQ(le(16, 4), 0x110u);
    EXPECT_EQ(le(20, 4), EMU_SERVICE_RUNNING);
    EXPECT_EQ(record[c.RecordEnd - 1], 0);
    EXPECT_EQ(record[c.RecordEnd], 0xCC);
    // Masks off the form flag and leaves the bytes per character, which is where the second letter
    // begins.
    const unsigned w = c.Width & 0xF;
    EXPECT_EQ(strings[0], 'S');
    EXPECT_EQ(strings[w], 'p');
  }
}

}  // namespace
