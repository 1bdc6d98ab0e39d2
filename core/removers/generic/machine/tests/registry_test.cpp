// The in-memory registry: root keys, path lookup, key and value operations,
// deletion while open, limits and the byte budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/system/registry.h"
#include "machine_fixture.h"

namespace {

// Drives the registry functions of a machine through a process's handles and checks their
// statuses, the stored data and the hive's own counters. Most tests make keys under the current
// user root with Create, use Set and Get on the handle, then close or delete and look again.
// Several compare KeyCount, ItemCount or BytesUsed before and after, so a leaked key, value or
// buffer shows up as a wrong number. The last test builds its own machine, with the registry
// switched off.
constexpr std::uint64_t kHKLM = 0xFFFFFFFF80000002ULL;
// Both constants are 32-bit predefined handles sign-extended to 64 bits: 0x80000001 becomes
// 0xFFFFFFFF80000001.
constexpr std::uint64_t kHKCU = 0xFFFFFFFF80000001ULL;

class RegistryTest : public ::testing::Test {
 protected:
  // Asks for full access unless told otherwise, so a denied status in a test that keeps the
  // default comes from the key and not from the handle's rights.
  NTSTATUS Create(std::uint64_t root, const std::string& path, TEmuHandle* h,
                  std::uint32_t* disposition = nullptr, std::uint32_t access = EMU_KEY_ALL_ACCESS) {
    return EmuCreateRegistryKey(f.Process, root, path.data(), std::uint32_t(path.size()), access, 0,
                                nullptr, 0, 0, disposition, h);
  }
  NTSTATUS Open(std::uint64_t root, const std::string& path, TEmuHandle* h,
                std::uint32_t access = EMU_KEY_ALL_ACCESS) {
    return EmuOpenRegistryKey(f.Process, root, path.data(), std::uint32_t(path.size()), access, h);
  }
  NTSTATUS Set(TEmuHandle h, const std::string& name, const std::string& data,
               std::uint32_t type = EMU_REG_BINARY) {
    return EmuSetRegistryValue(f.Process, h, name.data(), std::uint32_t(name.size()), 0, type,
                               data.data(), std::uint32_t(data.size()));
  }
  // The output string is assigned only on success; after a failure it still holds what the caller
  // had in it.
  NTSTATUS Get(TEmuHandle h, const std::string& name, std::string* data) {
    TEmuRegValueInfo info{};
    NTSTATUS s = EmuQueryRegistryValue(f.Process, h, name.data(), std::uint32_t(name.size()), &info);
    if (s == 0) data->assign(reinterpret_cast<const char*>(info.Data), info.DataLength);
    return s;
  }
  TEmuRegHive* Hive() { return f.Machine->Registry; }

  TMachineFixture f;
};

TEST_F(RegistryTest, RootKeysAndPredefinedHandles) {
  ASSERT_NE(Hive(), nullptr);
  EXPECT_EQ(Hive()->KeyCount, 11u);
  // The starting count of items. The limit test expects to come back to this same ten after its
  // cleanup.
  EXPECT_EQ(Hive()->ItemCount, 10u);
  // Each predefined handle reaches its key, in both the 64-bit and the
  // truncated 32-bit spelling; the native root only by its full path.
  struct Case {
    std::uint64_t Root;
    const char* NativePath;
  } cases[] = {
      {0xFFFFFFFF80000000ULL, "Registry\\Machine\\SOFTWARE\\Classes"},
      {0x80000001ULL, "Registry\\User\\S-1-5-21"},
      {kHKLM, "Registry\\Machine"},
      {0xFFFFFFFF80000003ULL, "\\Registry\\User\\"},
      {0xFFFFFFFF80000005ULL, "Registry\\Machine\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
  };
  for (const Case& c : cases) {
    TEmuHandle a = 0, b = 0;
    ASSERT_EQ(Create(c.Root, "Probe", &a), 0) << c.NativePath;
    // The key is made through the predefined handle and opened through the native path with root
    // 0, which proves that both lead to the same parent. One path has outer backslashes, so its
    // joined form holds a doubled separator that the lookup must accept.
    std::string inner = std::string(c.NativePath) + "\\Probe";
    ASSERT_EQ(Open(0, inner, &b), 0) << inner;
    EXPECT_EQ(EmuDeleteRegistryKey(f.Process, b, "", 0), STATUS_OBJECT_NAME_NOT_FOUND);
    // Marking comes before the closes: the key goes away with its last handle, so the open that
    // follows must fail.
    EmuMarkRegistryKeyDeleted(f.Process, a);
    EmuCloseHandle(f.Process, a);
    EmuCloseHandle(f.Process, b);
    EXPECT_EQ(Open(0, inner, &b), STATUS_OBJECT_NAME_NOT_FOUND);
  }
  // Root keys cannot be deleted; a plain non-key handle is a type mismatch.
  EXPECT_EQ(EmuDeleteRegistryKey(f.Process, kHKLM, "SOFTWARE", 8), STATUS_ACCESS_DENIED);
  TEmuHandle key = 0;
  ASSERT_EQ(Open(kHKLM, "SYSTEM\\CurrentControlSet", &key), 0);
  // The handle was opened with full access, so the refusal protects the built-in key itself.
  EXPECT_EQ(EmuMarkRegistryKeyDeleted(f.Process, key), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Open(0x1234, "x", &key), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, CreateWalksOneLevelAndThePathRoutineMakesAllLevels) {
  TEmuHandle h = 0;
  std::uint32_t disposition = 0;
  // Create makes only the last component, and "One" does not exist yet.
  EXPECT_EQ(Create(kHKCU, "One\\Two", &h), STATUS_OBJECT_NAME_NOT_FOUND);
  // A trailing backslash adds no level. Disposition 1 means the key was newly made.
  EXPECT_EQ(Create(kHKCU, "One\\", &h, &disposition), 0);
  EXPECT_EQ(disposition, 1u);
  ASSERT_EQ(Set(h, "v", "keep"), 0);
  EmuCloseHandle(f.Process, h);
  // Opening again: disposition 2, the values stay.
  ASSERT_EQ(Create(kHKCU, "ONE", &h, &disposition), 0);
  EXPECT_EQ(disposition, 2u);
  std::string data;
  EXPECT_EQ(Get(h, "V", &data), 0);
  EXPECT_EQ(data, "keep");
  EmuCloseHandle(f.Process, h);
  // The 6 counts the characters A, \, \, B, \, C. The empty component between the two backslashes
  // is skipped, so the result is found as a\b\c below.
  EXPECT_EQ(EmuCreateRegistryKeyPath(f.Process, kHKCU, "A\\\\B\\C", 6, EMU_KEY_ALL_ACCESS, 0,
                                     nullptr, 0, 0, &disposition, &h),
            0);
  EXPECT_EQ(disposition, 1u);
  EmuCloseHandle(f.Process, h);
  EXPECT_EQ(Open(kHKCU, "a\\b\\c", &h), 0) << Hive()->KeyCount;
  EXPECT_EQ(Open(kHKCU, "a", &h), 0);
  EXPECT_EQ(Open(kHKCU, "a\\b", &h), 0);
  EmuCloseHandle(f.Process, h);
  // Empty paths find nothing; root 0 is refused by the path routine.
  for (const char* bad : {"", "\\", "\\\\"})
    EXPECT_EQ(Open(kHKCU, bad, &h), STATUS_OBJECT_NAME_NOT_FOUND) << bad;
  EXPECT_EQ(EmuCreateRegistryKeyPath(f.Process, 0, "Registry\\X", 10, 0, 0, nullptr, 0, 0, nullptr, &h),
            STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, NamesFoldOnlyAsciiLetters) {
  TEmuHandle h = 0;
  ASSERT_EQ(Create(kHKCU, "Run\xE9", &h), 0);
  EmuCloseHandle(f.Process, h);
  EXPECT_EQ(Open(kHKCU, "RUN\xE9", &h), 0);
  EmuCloseHandle(f.Process, h);
  // 0xE9 and 0xC9 differ by 0x20, just as ASCII letter cases do, but lie outside A to Z and so
  // stay distinct.
  EXPECT_EQ(Open(kHKCU, "RUN\xC9", &h), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(EmuRegNamesEqual("[", 1, "{", 1));  // 0x5B and 0x7B differ by 0x20 too
  EXPECT_TRUE(EmuRegNamesEqual("abz", 3, "ABZ", 3));
}

TEST_F(RegistryTest, ValueDataMoveFromInlineToOwnedBuffers) {
  TEmuHandle h = 0;
  ASSERT_EQ(Create(kHKCU, "Data", &h), 0);
  // One write of the same value and the buffer size expected after it. Up to 31 bytes fit inline
  // together with the terminating zero. Beyond that the length plus one is rounded up to a
  // multiple of 16: 32 + 1 = 33 gives 48, 47 + 1 = 48 still gives 48, 48 + 1 = 49 gives 64, and
  // 100 + 1 = 101 gives 112.
  struct Step {
    std::size_t Length;
    std::uint32_t Capacity;  // 0: inline; an owned buffer keeps what fits
  } steps[] = {{31, 0}, {32, 48}, {47, 48}, {48, 64}, {5, 64}, {0, 64}, {100, 112}};
  // The order of the steps matters, since each write starts from the buffer the last one left.
  // Lengths 5 and 0 would fit inline but keep the 64 bytes already owned.
  for (const Step& s : steps) {
    std::string data(s.Length, 'x');
    // A running alphabet instead of one repeated letter, so bytes copied to the wrong place are
    // noticed.
    for (std::size_t i = 0; i < s.Length; ++i) data[i] = char('a' + i % 26);
    ASSERT_EQ(Set(h, "", data), 0) << s.Length;
    TEmuRegItem* item = EmuFindRegItem(
        reinterpret_cast<TEmuKeyObject*>(EmuGetHandleEntry(f.Process, h)->Object)->Key,
        EMU_REG_VALUE, "", 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->DataCapacity, s.Capacity) << s.Length;
    EXPECT_EQ(item->Data == item->InlineData, s.Capacity == 0);
    EXPECT_EQ(item->Data[s.Length], 0) << "terminating zero";
    std::string back;
    ASSERT_EQ(Get(h, "", &back), 0);
    EXPECT_EQ(back, data);
  }
  EXPECT_EQ(EmuDeleteRegistryValue(f.Process, h, "", 0), 0);
  EXPECT_EQ(EmuDeleteRegistryValue(f.Process, h, "", 0), STATUS_OBJECT_NAME_NOT_FOUND);
  std::string back;
  EXPECT_EQ(Get(h, "", &back), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, HandleAccessIsChecked) {
  TEmuHandle read = 0, plain = 0;
  ASSERT_EQ(Create(kHKCU, "Acc", &read, nullptr, EMU_GENERIC_READ), 0);
  ASSERT_EQ(Open(kHKCU, "Acc", &plain, 0), 0);
  EXPECT_EQ(Set(read, "v", "1"), STATUS_ACCESS_DENIED);
  std::string d;
  // Not found, rather than denied, shows that the read handle passed the access check and the
  // lookup really ran. The handle opened with access 0 is stopped before that.
  EXPECT_EQ(Get(read, "v", &d), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Get(plain, "v", &d), STATUS_ACCESS_DENIED);
  TEmuRegKeyInfo info{};
  EXPECT_EQ(EmuQueryRegistryKeyInfo(f.Process, plain, &info), STATUS_ACCESS_DENIED);
  EXPECT_EQ(EmuEnumerateRegistryKey(f.Process, plain, 0, &info), STATUS_ACCESS_DENIED);
  EXPECT_EQ(EmuMarkRegistryKeyDeleted(f.Process, read), STATUS_ACCESS_DENIED);
  // The key has no subkeys, so the end of the list is the successful outcome for a handle with
  // read access.
  EXPECT_EQ(EmuEnumerateRegistryKey(f.Process, read, 0, &info), 0 + STATUS_NO_MORE_ENTRIES);
}

TEST_F(RegistryTest, KeyInfoAndEnumerationInCreationOrder) {
  TEmuHandle h = 0, sub = 0;
  ASSERT_EQ(Create(kHKCU, "Info", &h), 0);
  ASSERT_EQ(Set(h, "only", "12345"), 0);
  TEmuRegKeyInfo info{};
  // The key already holds a value, which must not be listed as a subkey.
  EXPECT_EQ(EmuEnumerateRegistryKey(f.Process, h, 0, &info), STATUS_NO_MORE_ENTRIES);
  const char cls[] = "ClassText";
  ASSERT_EQ(EmuCreateRegistryKey(f.Process, h, "Zeta", 4, EMU_KEY_ALL_ACCESS, 7, cls, 9, 0, nullptr,
                                 &sub),
            0);
  EmuCloseHandle(f.Process, sub);
  ASSERT_EQ(Create(h, "Al", &sub), 0);
  EmuCloseHandle(f.Process, sub);
  ASSERT_EQ(EmuQueryRegistryKeyInfo(f.Process, h, &info), 0);
  EXPECT_EQ(std::string(info.Name, info.NameLength), "Info");
  EXPECT_EQ(info.SubkeyCount, 2u);
  EXPECT_EQ(info.ValueCount, 1u);
  // Each maximum is taken on its own: "Zeta" gives 4 against 2 for "Al", its class gives 9, the
  // value name "only" gives 4 and its data "12345" gives 5.
  EXPECT_EQ(info.LongestSubkeyName, 4u);
  EXPECT_EQ(info.LongestSubkeyClass, 9u);
  EXPECT_EQ(info.LongestValueName, 4u);
  EXPECT_EQ(info.LongestValueData, 5u);
  // An exact comparison works because the machine's file time is frozen.
  EXPECT_EQ(info.LastWriteTime, f.Machine->FrozenFileTime);
  ASSERT_EQ(EmuEnumerateRegistryKey(f.Process, h, 0, &info), 0);
  EXPECT_EQ(std::string(info.Name, info.NameLength), "Zeta");
  EXPECT_EQ(info.TitleIndex, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.Class), info.ClassLength), "ClassText");
  // "Al" comes second although it sorts first, so the order is that of creation.
  ASSERT_EQ(EmuEnumerateRegistryKey(f.Process, h, 1, &info), 0);
  EXPECT_EQ(std::string(info.Name, info.NameLength), "Al");
  EXPECT_EQ(EmuEnumerateRegistryKey(f.Process, h, 2, &info), STATUS_NO_MORE_ENTRIES);
}

// Values are enumerated in creation order, subkeys skipped; a reopened key
// is the same key under a new handle, for a handle and a predefined key.
TEST_F(RegistryTest, ValueEnumerationAndReopening) {
  TEmuHandle h = 0, sub = 0, again = 0;
  ASSERT_EQ(Create(kHKCU, "Vals", &h), 0);
  ASSERT_EQ(Set(h, "b", "2", EMU_REG_SZ), 0);
  // The subkey is made between the two values, so index 1 reaches "a" only if values are counted
  // apart from subkeys.
  ASSERT_EQ(Create(h, "Between", &sub), 0);
  ASSERT_EQ(Set(h, "a", "11"), 0);
  TEmuRegValueInfo v{};
  ASSERT_EQ(EmuEnumerateRegistryValue(f.Process, h, 0, &v), 0);
  EXPECT_EQ(std::string(v.Name, v.NameLength), "b");
  EXPECT_EQ(v.Type, std::uint32_t(EMU_REG_SZ));
  ASSERT_EQ(EmuEnumerateRegistryValue(f.Process, h, 1, &v), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Data), v.DataLength), "11");
  EXPECT_EQ(EmuEnumerateRegistryValue(f.Process, h, 2, &v), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(EmuEnumerateRegistryValue(f.Process, sub, 0, &v), STATUS_NO_MORE_ENTRIES);
  TEmuHandle noQuery = 0;
  ASSERT_EQ(Open(kHKCU, "Vals", &noQuery, EMU_KEY_SET_VALUE), 0);
  EXPECT_EQ(EmuEnumerateRegistryValue(f.Process, noQuery, 0, &v), STATUS_ACCESS_DENIED);

  ASSERT_EQ(EmuReopenRegistryKey(f.Process, h, EMU_KEY_READ, &again), 0);
  EXPECT_NE(again, h);
  TEmuRegKey* key = reinterpret_cast<TEmuKeyObject*>(EmuGetHandleEntry(f.Process, h)->Object)->Key;
  EXPECT_EQ(reinterpret_cast<TEmuKeyObject*>(EmuGetHandleEntry(f.Process, again)->Object)->Key, key);
  // Three handles are open on this key: h, noQuery and again. The handle sub belongs to another
  // key.
  EXPECT_EQ(key->OpenCount, 3);
  // Access belongs to the handle and not to the key: the reopened one has read rights while h
  // keeps full access.
  EXPECT_EQ(EmuGetHandleEntry(f.Process, again)->Access, std::uint32_t(EMU_KEY_READ));
  ASSERT_EQ(EmuReopenRegistryKey(f.Process, kHKCU, EMU_KEY_READ, &again), 0);
  EXPECT_EQ(reinterpret_cast<TEmuKeyObject*>(EmuGetHandleEntry(f.Process, again)->Object)->Key,
            EmuGetRegistryRoot(f.Machine, EMU_REGROOT_CURRENT_USER));
  EXPECT_EQ(EmuReopenRegistryKey(f.Process, 0, EMU_KEY_READ, &again), STATUS_INVALID_HANDLE)
      << "the native root has no handle";
  // The failed call cleared the output, which still held the handle from the reopen before it.
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(EmuReopenRegistryKey(f.Process, 0x4444, EMU_KEY_READ, &again), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, DeletingAnOpenKeyWaitsForItsLastHandle) {
  TEmuHandle parent = 0, child = 0, again = 0;
  ASSERT_EQ(Create(kHKCU, "P", &parent), 0);
  ASSERT_EQ(Create(parent, "C", &child), 0);
  // A key with a subkey is refused by both ways of deleting, by name and by handle.
  EXPECT_EQ(EmuDeleteRegistryKey(f.Process, kHKCU, "P", 1), STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_EQ(EmuMarkRegistryKeyDeleted(f.Process, parent), STATUS_DIRECTORY_NOT_EMPTY);
  // Counted while P and C both exist, so the expected values below are one less once C is gone and
  // two less after P.
  const std::uint32_t keys = Hive()->KeyCount;
  EXPECT_EQ(EmuDeleteRegistryKey(f.Process, kHKCU, "P\\C", 3), 0);
  // Still reachable while open; nothing can be created below it.
  ASSERT_EQ(Open(kHKCU, "P\\C", &again), 0);
  TEmuHandle below = 0;
  EXPECT_EQ(Create(child, "Below", &below), STATUS_KEY_DELETED);
  EmuCloseHandle(f.Process, child);
  // The handle from the second open still holds the deleted key, so closing the first one frees
  // nothing yet.
  EXPECT_EQ(Hive()->KeyCount, keys);
  EmuCloseHandle(f.Process, again);
  EXPECT_EQ(Hive()->KeyCount, keys - 1);
  EXPECT_EQ(Open(kHKCU, "P\\C", &again), STATUS_OBJECT_NAME_NOT_FOUND);
  // A closed key goes at once; the parent is touched.
  EmuCloseHandle(f.Process, parent);
  EXPECT_EQ(EmuDeleteRegistryKey(f.Process, kHKCU, "P", 1), 0);
  EXPECT_EQ(Hive()->KeyCount, keys - 2);
}

TEST_F(RegistryTest, ItemLimitAndByteBudgetStopAGuestAndLeaveTheTreeAlone) {
  TEmuHandle h = 0;
  ASSERT_EQ(Create(kHKCU, "Many", &h), 0);
  std::uint32_t made = 0;
  NTSTATUS s = 0;
  // The bound of 5000 only ends the loop if the limit never strikes; the check after it would then
  // fail.
  for (std::uint32_t i = 0; i < 5000 && s == 0; ++i) {
    std::string name = "v" + std::to_string(i);
    s = Set(h, name, "x");
    if (s == 0) ++made;
  }
  EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Hive()->ItemCount, EMU_REG_ITEM_LIMIT);
  TEmuHandle other = 0;
  EXPECT_EQ(Create(kHKCU, "More", &other), STATUS_INSUFFICIENT_RESOURCES);
  // An existing value may still change.
  EXPECT_EQ(Set(h, "v0", "changed"), 0);
  EmuCloseHandle(f.Process, h);
  // Values do not stop a key from being deleted, unlike subkeys; they all go with it, and the item
  // count falls back to ten.
  ASSERT_EQ(EmuDeleteRegistryKey(f.Process, kHKCU, "Many", 4), 0);
  EXPECT_EQ(Hive()->ItemCount, 10u);

  // Large values: the budget ends them long before host memory would.
  ASSERT_EQ(Create(kHKCU, "Big", &h), 0);
  const std::string mib(1 << 20, 'b');
  int stored = 0;
  for (int i = 0; i < 16; ++i) {
    s = Set(h, "big" + std::to_string(i), mib);
    if (s != 0) break;
    ++stored;
  }
  EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
  // Three values of 1 MiB fit in the budget and the fourth, named big3 because counting starts at
  // 0, does not.
  EXPECT_EQ(stored, 3);
  EXPECT_LE(Hive()->BytesUsed, EMU_REG_BYTE_BUDGET);
  std::string back;
  EXPECT_EQ(Get(h, "big3", &back), STATUS_OBJECT_NAME_NOT_FOUND);  // failed create left nothing
  // Growing an existing value past the budget fails and keeps the old data.
  ASSERT_EQ(Set(h, "small", "old"), 0);
  // The larger value must be refused before the old data is given up, or the read below would not
  // return "old".
  EXPECT_EQ(Set(h, "small", mib), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(Get(h, "small", &back), 0);
  EXPECT_EQ(back, "old");
  EmuCloseHandle(f.Process, h);
  ASSERT_EQ(EmuDeleteRegistryKey(f.Process, kHKCU, "Big", 3), 0);
  // Only the key and item structures remain. A data buffer not given back to the budget would make
  // the left side larger.
  EXPECT_EQ(Hive()->BytesUsed, Hive()->KeyCount * sizeof(TEmuRegKey) + 10 * sizeof(TEmuRegItem));
}

TEST_F(RegistryTest, KeyHandleFailuresKeepOrRemoveTheNewKeyAsDocumented) {
  // A full handle table: the key is created and stays.
  f.Process->HandleTable.Limit = f.Process->HandleTable.InUse;
  TEmuHandle h = 0;
  std::uint32_t disposition = 0;
  EXPECT_EQ(Create(kHKCU, "Stays", &h, &disposition), STATUS_INSUFFICIENT_RESOURCES);
  f.Process->HandleTable.Limit = 64;
  ASSERT_EQ(Create(kHKCU, "Stays", &h, &disposition), 0);
  // Disposition 2, an existing key, proves that the failed call above did create it.
  EXPECT_EQ(disposition, 2u);
  EmuCloseHandle(f.Process, h);
  // No object budget: open fails with STATUS_NO_MEMORY.
  f.Machine->ObjectBudget = f.Machine->ObjectBytes;
  EXPECT_EQ(Open(kHKCU, "Stays", &h), STATUS_NO_MEMORY);
}

// Does not use the fixture, because the flag has to be in the configuration before the machine is
// allocated. With no hive, creating and opening report a missing name and enumeration reports the
// end of the list, so callers need no special case.
TEST(RegistryOff, NoRegistryMeansNothingIsFound) {
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.Flags = EMU_MF_NO_REGISTRY;
  TEmuMachine* m = EmuAllocateMachine(&config);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Registry, nullptr);
  TEmuProcess* p = EmuCreateMemoryProcess(m, true);
  TEmuHandle h = 0;
  EXPECT_EQ(EmuCreateRegistryKey(p, kHKLM, "X", 1, 0, 0, nullptr, 0, 0, nullptr, &h),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(EmuOpenRegistryKey(p, 0, "Registry", 8, 0, &h), STATUS_OBJECT_NAME_NOT_FOUND);
  TEmuRegKeyInfo info{};
  EXPECT_EQ(EmuEnumerateRegistryKey(p, 0, 0, &info), STATUS_NO_MORE_ENTRIES);
  // The machine was allocated here by hand, so it must also be torn down here.
  EmuTearDownMachine(m);
}

}  // namespace
