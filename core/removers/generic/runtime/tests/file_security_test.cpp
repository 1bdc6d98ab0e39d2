/*
 * Tests the helpers that let a repair reach, unlock and delete files, together with the resident
 * shield control. The fixture maps drive C: to a temporary host folder, so a test calls a helper
 * with a Windows or NT path and then checks the result through plain host calls. The descriptor
 * and pending-delete tests need no files: they build byte buffers, change single bytes at known
 * offsets and compare what comes back. Many cases also check that a refused call leaves its input,
 * its output or the host file as it was.
 */
#include "runtime/file_security.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nt_rtl.h"
#include "runtime/file.h"
#include "runtime/shield.h"
#include "support/temp_drive.h"

namespace {

class FileSecurityTest : public ::testing::Test {
 protected:
  FileSecurityTest() : Guard({{'C', Tmp / "c"}}) {
    Tmp.WriteFile("c/Windows/Temp/.keep", "");
    Tmp.WriteFile("c/virus.exe", "MZ infected");
    Tmp.WriteFile("c/locked.exe", "MZ locked");
    // Mode 0444 has no write bit, which the tests expect to see reported as
    // FILE_ATTRIBUTE_READONLY.
    chmod((Tmp / "c/locked.exe").c_str(), 0444);
    Tmp.WriteFile("outside/victim.exe", "MZ victim");
    // The target lies beside the folder mapped as C:, so following this link would leave the
    // drive.
    Tmp.MakeLink("c/out.exe", Tmp / "outside/victim.exe");
  }
  // Follows links. When stat fails, the expectation is recorded and the zeroed structure is
  // returned, so the test goes on.
  struct stat Stat(const std::string& rel) {
    struct stat st{};
    EXPECT_EQ(stat((Tmp / rel).c_str(), &st), 0) << rel;
    return st;
  }
  // Must stay declared before Guard: members are built in declaration order, and Guard's
  // initialiser already uses Tmp. Destruction runs the other way, so the mapping ends before the
  // folder object does.
  TTempFolder Tmp;
  TDriveMapGuard Guard;
};

TEST(MakeNtPathTest, NtPathsAreCopiedAndOthersConverted) {
  struct TCase {
    const void* Path;
    // Tells whether Path points to char16_t or to 8-bit text; the pointer itself is untyped, so a
    // wrong flag would misread the text.
    bool Wide;
    const char16_t* Nt;  // null: fails
  };
  const TCase cases[] = {
      {u"C:\\x", true, u"\\??\\C:\\x"},
      {u"\\??\\C:\\x", true, u"\\??\\C:\\x"},
      {u"\\SystemRoot\\x", true, u"\\SystemRoot\\x"},
      {u"\\Device\\Tyk7Rs", true, u"\\Device\\Tyk7Rs"},
      {u"\\\\?\\C:\\a\\..\\b", true, u"\\??\\C:\\a\\..\\b"},
      {u"x\\y", true, u"\\??\\C:\\x\\y"},
      {"D:\\\xE9t\xE9.txt", false, u"\\??\\D:\\\u00E9t\u00E9.txt"},
      {"\\??\\C:\\boot.ini", false, u"\\??\\C:\\boot.ini"},
      {u"", true, nullptr},
      {nullptr, true, nullptr},
  };
  for (const TCase& c : cases) {
    UNICODE_STRING nt{};
    bool ok = MakeNtPath(&nt, c.Path, c.Wide);
    EXPECT_EQ(ok, c.Nt != nullptr);
    if (!ok) {
      // A failed call must leave no buffer behind, since the caller skips the free on this path.
      EXPECT_EQ(nt.Buffer, nullptr);
      continue;
    }
    // Length counts bytes, so half of it is the number of characters.
    EXPECT_EQ(std::u16string(nt.Buffer, nt.Length / 2), std::u16string(c.Nt));
    RtlFreeUnicodeString(&nt);
  }
}

TEST_F(FileSecurityTest, UnlockAndRestoreKeepAttributesAndTimesAroundARepair) {
  // utimensat takes the access time first and the modification time second; two different values
  // show up a swap in the restore.
  struct timespec old[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (Tmp / "c/locked.exe").c_str(), old, 0), 0);
  // The host's file system may not support user attributes; the hidden-bit check below is then
  // left out rather than failed.
  bool xattrs = setxattr((Tmp / "c/locked.exe").c_str(), "user.DOSATTRIB", "0x2", 3, 0) == 0;

  // The name differs in letter case from the file on disk, so this also covers the
  // case-insensitive lookup.
  FILE_BASIC_INFORMATION* saved = UnlockFileAttributes(u"C:\\LOCKED.exe");
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(saved->FileAttributes & FILE_ATTRIBUTE_READONLY);
  EXPECT_NE(Stat("c/locked.exe").st_mode & S_IWUSR, 0u) << "read-only was cleared for the repair";

  // The repair writes the file.
  TykBasFile f;
  ASSERT_EQ(f.Open(u"C:\\locked.exe", TYK_OPEN_EXISTING, 2 | 4, 1, 0), 0);
  // Writing moves the modification time to the present, so the old time found below can come only
  // from the restore.
  ASSERT_EQ(f.WriteAt(0, "MZ", 2, nullptr, nullptr), 0);
  f.Close();

  RestoreFileAttributes(u"C:\\locked.exe", saved);
  struct stat st = Stat("c/locked.exe");
  EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only again";
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  if (xattrs) {
    // getxattr adds no terminator; the zeroed array and the size less one supply it.
    char text[16] = {};
    ASSERT_GT(getxattr((Tmp / "c/locked.exe").c_str(), "user.DOSATTRIB", text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "0x2") << "hidden survives the unlock";
  }

  EXPECT_EQ(UnlockFileAttributes(u"C:\\missing.exe"), nullptr);
  // Restore has to accept the null that a failed unlock returns, so callers can pair the two
  // without a check between them.
  RestoreFileAttributes(u"C:\\missing.exe", nullptr);
}

TEST(SecurityDescriptorTest, OnlyASingleEveryoneEntryWithoutReadIsLockedDown) {
  auto locked = [](const std::vector<uint8_t>& sd) { return IsLockedDownDescriptor(sd.data(), sd.size()); };
  EXPECT_TRUE(locked(BuildEveryoneDescriptor(FILE_EXECUTE)));
  EXPECT_TRUE(locked(BuildEveryoneDescriptor(FILE_READ_DATA)));  // lacks the other three
  EXPECT_FALSE(locked(BuildEveryoneDescriptor(GENERIC_READ)));   // mapped to file read rights
  // 0x20089 is 0x20000 + 0x80 + 0x08 + 0x01: read control, read attributes, read extended
  // attributes and read data, the full set that counts as readable.
  EXPECT_FALSE(locked(BuildEveryoneDescriptor(0x20089)));
  EXPECT_FALSE(locked(BuildEveryoneDescriptor(GENERIC_ALL)));

  std::vector<uint8_t> sd = BuildEveryoneDescriptor(FILE_EXECUTE);
  std::vector<uint8_t> other = sd;
  // The offset is 20 bytes of descriptor header, 8 of list header, 8 of entry header and mask,
  // then byte 7 of the SID, the last byte of its authority. Everyone is S-1-1-0, so that byte was
  // 1.
  other[20 + 8 + 8 + 7] = 5;  // S-1-5-0: not Everyone
  EXPECT_FALSE(locked(other));
  std::vector<uint8_t> deny = sd;
  deny[20 + 8] = 1;  // an ACCESS_DENIED entry
  EXPECT_FALSE(locked(deny));
  std::vector<uint8_t> two = sd;
  // The entry count sits 4 bytes into the list header; the bytes still hold a single entry.
  two[20 + 4] = 2;  // claims two entries
  EXPECT_FALSE(locked(two));
  // Malformed descriptors never read past their end and answer false.
  for (size_t cut = 0; cut < sd.size(); ++cut) EXPECT_FALSE(IsLockedDownDescriptor(sd.data(), cut)) << cut;
  std::vector<uint8_t> farDacl = sd;
  // Byte 16 is the low byte of the list's offset. 0xF0 points to byte 240, far past the 48 bytes
  // of this descriptor.
  farDacl[16] = 0xF0;
  EXPECT_FALSE(locked(farDacl));
}

TEST(SecurityDescriptorTest, AttributeWritesAreLetThroughEveryEntry) {
  // Two entries: allow Everyone execute, deny Everyone everything.
  std::vector<uint8_t> sd = BuildEveryoneDescriptor(FILE_EXECUTE);
  // The entry starts after the 20-byte descriptor header and the 8-byte list header and runs to
  // the end: 20 bytes, of which 8 are header and mask and 12 are the SID.
  std::vector<uint8_t> ace(sd.begin() + 28, sd.end());
  ace[0] = 1;
  // The mask follows the entry's 4-byte header, low byte first.
  for (int b = 0; b < 4; ++b) ace[4 + b] = static_cast<uint8_t>(FILE_ALL_ACCESS >> (8 * b));
  sd.insert(sd.end(), ace.begin(), ace.end());
  // The list is now 8 + 20 + 20 = 48 bytes, so its low size byte is enough and the high one stays
  // 0.
  sd[20 + 2] = static_cast<uint8_t>(sd.size() - 20);  // ACL size
  sd[20 + 4] = 2;                                     // two entries
  ASSERT_TRUE(AllowAttributeWrites(sd.data(), sd.size()));
  auto mask = [&](size_t at) {
    return static_cast<uint32_t>(sd[at] | (sd[at + 1] << 8) | (sd[at + 2] << 16) | (sd[at + 3] << 24));
  };
  // The allow entry gains the two attribute rights, while the deny entry below loses them:
  // 0x1F01FF becomes 0x1F00EF. Both changes are needed, as a remaining deny could still block the
  // write.
  EXPECT_EQ(mask(28 + 4), FILE_EXECUTE | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA);
  EXPECT_EQ(mask(28 + 20 + 4), FILE_ALL_ACCESS & ~(FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA));

  // An entry running past its list changes nothing at all.
  std::vector<uint8_t> bad = BuildEveryoneDescriptor(FILE_EXECUTE);
  // Two entries are claimed but one is present. The first is well formed, so the whole list has to
  // be checked before any mask is written, or the comparison below would find a half-changed
  // buffer.
  bad[20 + 4] = 2;
  std::vector<uint8_t> copy = bad;
  EXPECT_FALSE(AllowAttributeWrites(bad.data(), bad.size()));
  EXPECT_EQ(bad, copy);
  // Ten bytes cannot hold the 20-byte descriptor header.
  EXPECT_FALSE(AllowAttributeWrites(bad.data(), 10));
}

TEST_F(FileSecurityTest, GrantFileAccessClearsReadOnlyOnlyForWriteMasksAndNeverChangesOwners) {
  struct stat before = Stat("c/locked.exe");
  EXPECT_TRUE(IsDaclReadable(u"C:\\locked.exe")) << "no access lists on this host";
  EXPECT_EQ(GrantFileAccess(u"C:\\locked.exe", GENERIC_READ), STATUS_SUCCESS);
  // A mask without write rights must leave the mode bits exactly as they were.
  EXPECT_EQ(Stat("c/locked.exe").st_mode, before.st_mode);
  EXPECT_EQ(GrantFileAccess(u"C:\\locked.exe", GENERIC_READ | GENERIC_WRITE | DELETE), STATUS_SUCCESS);
  struct stat after = Stat("c/locked.exe");
  EXPECT_NE(after.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "times are left alone";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  EXPECT_EQ(GrantFileAccess(u"C:\\missing.exe", GENERIC_ALL), STATUS_OBJECT_NAME_NOT_FOUND);
  // With the target read-only, a grant that followed the link would show up as a new write bit.
  chmod((Tmp / "outside/victim.exe").c_str(), 0444);
  EXPECT_EQ(GrantFileAccess(u"C:\\out.exe", GENERIC_ALL), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Stat("outside/victim.exe").st_mode & 0222, 0u) << "the host file outside is untouched";
}

TEST_F(FileSecurityTest, PresenceAndForcedDeletion) {
  EXPECT_TRUE(IsFilePresent(u"C:\\VIRUS.EXE"));
  // A folder counts as present too. This one exists because the fixture put a .keep file in
  // Windows/Temp, where \SystemRoot leads.
  EXPECT_TRUE(IsFilePresent(u"\\SystemRoot\\Temp"));
  EXPECT_FALSE(IsFilePresent(u"C:\\missing.exe"));

  // The wanted end state already holds, so a missing file is a success and not an error.
  EXPECT_EQ(ForceDeleteFile(u"C:\\missing.exe"), STATUS_SUCCESS);
  EXPECT_EQ(ForceDeleteFile(u"C:\\virus.exe"), STATUS_SUCCESS);
  EXPECT_FALSE(Tmp.Exists("c/virus.exe"));
  EXPECT_EQ(ForceDeleteFile(u"\\??\\C:\\LOCKED.EXE"), STATUS_SUCCESS) << "read-only is no obstacle";
  EXPECT_FALSE(Tmp.Exists("c/locked.exe"));
}

// A tree whose host paths are far longer than the host allows in one call:
// its files are found, listed, read and deleted like any other; a file that
// cannot be told is never reported as absent.
TEST_F(FileSecurityTest, DeepTreesAreSeenListedAndDeleted) {
  const std::string segment(240, 'd');
  constexpr int kDepth = 20;  // about 4,800 bytes below the drive folder
  // The folders are made and later removed one level at a time through these handles, because the
  // full host path is too long for a single call.
  std::vector<int> folders{open((Tmp / "c").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(folders.back(), 0);
  std::u16string nt = u"\\??\\C:";
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(mkdirat(folders.back(), segment.c_str(), 0755), 0) << i;
    folders.push_back(openat(folders.back(), segment.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folders.back(), 0);
    // The finished path has 6 + 20 * 241 = 4826 characters, or 9652 bytes, which still fits the
    // 16-bit length of a UNICODE_STRING.
    nt += u"\\" + std::u16string(segment.begin(), segment.end());
  }
  const int deep = folders.back();
  int f = openat(deep, "Deep.exe", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(write(f, "MZ deep", 7), 7);
  close(f);

  EXPECT_TRUE(IsFilePresent((nt + u"\\DEEP.EXE").c_str()));
  EXPECT_FALSE(IsFilePresent((nt + u"\\missing.exe").c_str()));
  TykBasFile file;
  ASSERT_EQ(file.Open((nt + u"\\deep.exe").c_str(), TYK_OPEN_EXISTING, 2, 1, 0), 0);
  // One byte more than is read, and zeroed, so the text compared below is terminated.
  char bytes[8] = {};
  uint32_t got = 0;
  EXPECT_EQ(file.ReadAt(0, bytes, 7, &got, nullptr), 0);
  EXPECT_STREQ(bytes, "MZ deep");
  file.Close();

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, nt.c_str());
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE dir = nullptr;
  ASSERT_EQ(NtOpenFile(&dir, FILE_LIST_DIRECTORY | SYNCHRONIZE, &oa, &io, FILE_SHARE_READ,
                       FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT),
            STATUS_SUCCESS);
  std::set<std::u16string> listed;
  alignas(8) uint8_t buffer[1024];
  // The first true asks for one entry per call, so the loop reads just the record at the start of
  // the buffer. The last false continues the scan instead of restarting it, and any status but
  // success ends the loop.
  while (NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                              FileDirectoryInformation, true, nullptr, false) == STATUS_SUCCESS) {
    auto* entry = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buffer);
    // The name carries no terminator and its length is in bytes.
    listed.emplace(entry->FileName, entry->FileNameLength / 2);
  }
  NtClose(dir);
  EXPECT_EQ(listed, (std::set<std::u16string>{u".", u"..", u"Deep.exe"}));

  EXPECT_EQ(ForceDeleteFile((nt + u"\\deep.exe").c_str()), STATUS_SUCCESS);
  struct stat st;
  // Looks through the folder's own handle, so the answer does not depend on the path handling
  // under test.
  EXPECT_NE(fstatat(deep, "Deep.exe", &st, AT_SYMLINK_NOFOLLOW), 0) << "the file is gone";

  // The chain is removed from the bottom (too deep for a removal by path).
  for (int i = kDepth; i > 0; --i) {
    close(folders[static_cast<size_t>(i)]);
    // A folder must be empty to be removed, hence the order from the deepest up, with its parent's
    // handle naming it.
    EXPECT_EQ(unlinkat(folders[static_cast<size_t>(i) - 1], segment.c_str(), AT_REMOVEDIR), 0);
  }
  close(folders[0]);
}

TEST_F(FileSecurityTest, AFileThatCannotBeDeletedIsReportedWithItsContentIntact) {
  // Held open without delete sharing, and no registry to schedule it in.
  TykBasFile holder;
  ASSERT_EQ(holder.Open(u"C:\\virus.exe", TYK_OPEN_EXISTING, 2, 1, 0), 0);
  NTSTATUS s = ForceDeleteFile(u"C:\\virus.exe");
  EXPECT_LT(s, 0) << std::hex << s;
  EXPECT_EQ(Tmp.ReadFile("c/virus.exe"), "MZ infected") << "never zeroed";
  holder.Close();

  // A link leading outside: refused, and the file it names is unharmed.
  s = ForceDeleteFile(u"C:\\out.exe");
  EXPECT_LT(s, 0) << std::hex << s;
  EXPECT_EQ(Tmp.ReadFile("outside/victim.exe"), "MZ victim");
}

struct TPendingCase {
  const char* Name;
  std::u16string Existing;  // units of the old value
  bool Ok;
  // Compared only when Ok is true; otherwise the output must stay untouched.
  std::u16string Expected;
};

// Lays out UTF-16 text as the registry stores it, low byte first: 'A' becomes 0x41, 0x00.
std::vector<uint8_t> Bytes(const std::u16string& units) {
  std::vector<uint8_t> b;
  for (char16_t c : units) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

TEST(PendingDeleteTest, AppendsAPairAfterTheExistingPairs) {
  using namespace std::string_literals;
  // The three zeros end the name, give an empty target (which means delete) and close the list.
  // The s suffix keeps them; a plain literal would be cut at its first zero.
  const std::u16string add = u"\\??\\C:\\x.exe\0\0\0"s;
  // An old closing text has to go before the new pair is added, or the list would end there. For
  // the second row, A, an empty target and the closing zero lose that zero, and the new pair
  // follows directly. A source without a target is refused, since the new name would be taken for
  // its target.
  const TPendingCase cases[] = {
      {"no value", u""s, true, add},
      {"delete pair and closing", u"A\0\0\0"s, true, u"A\0\0"s + add},
      {"rename pair and closing", u"A\0B\0\0"s, true, u"A\0B\0"s + add},
      {"delete pair without closing", u"A\0\0"s, true, u"A\0\0"s + add},
      {"rename pair without closing", u"A\0B\0"s, true, u"A\0B\0"s + add},
      {"extra zeros", u"A\0\0\0\0\0"s, true, u"A\0\0"s + add},
      {"only the closing text", u"\0"s, true, add},
      {"source without target", u"A\0"s, false, u""s},
      {"unterminated", u"A"s, false, u""s},
      {"data after the closing text", u"A\0\0\0Z\0"s, false, u""s},
  };
  for (const TPendingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The 9 is a marker: a refused call must leave it, and a successful one must replace it.
    std::vector<uint8_t> old = Bytes(c.Existing), out = {9};
    bool ok = AppendPendingDelete(old.data(), old.size(), u"\\??\\C:\\x.exe", &out);
    EXPECT_EQ(ok, c.Ok);
    if (ok) {
      EXPECT_EQ(out, Bytes(c.Expected));
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>{9});
    }
  }
  // Three bytes are not a whole number of 16-bit units.
  std::vector<uint8_t> odd = {'A', 0, 0};
  std::vector<uint8_t> out;
  EXPECT_FALSE(AppendPendingDelete(odd.data(), odd.size(), u"\\??\\C:\\x.exe", &out));
}

// A file whose last pair in the list deletes it is already scheduled: the
// list stays as it is. A later pair that renames a file to its name makes a
// new deletion due.
TEST(PendingDeleteTest, AFileTheListDeletesLastIsNotAddedAgain) {
  using namespace std::string_literals;
  struct TCase {
    const char* Name;
    std::u16string Existing;
    bool Listed;
  };
  // Besides the order of pairs, the rows check that names match whole, so x.exe2 is another file,
  // and that a pair with a target is a rename even when its source matches.
  const TCase cases[] = {
      {"deleted", u"\\??\\C:\\x.exe\0\0\0"s, true},
      {"deleted, in other letter case", u"\\??\\c:\\X.EXE\0\0\0"s, true},
      {"deleted among others", u"A\0B\0\\??\\C:\\x.exe\0\0C\0\0\0"s, true},
      {"renamed to its name after its deletion", u"\\??\\C:\\x.exe\0\0T\0\\??\\C:\\x.exe\0\0"s, false},
      {"renamed away, not deleted", u"\\??\\C:\\x.exe\0T\0\0"s, false},
      {"another file", u"\\??\\C:\\x.exe2\0\0\0"s, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> old = Bytes(c.Existing);
    std::vector<uint8_t> out;
    // Starts as the opposite of the expected answer, so a call that forgets to set it fails the
    // test.
    bool listed = !c.Listed;
    // Being listed already is still a success; the flag alone tells the two outcomes apart.
    ASSERT_TRUE(AppendPendingDelete(old.data(), old.size(), u"\\??\\C:\\x.exe", &out, &listed));
    EXPECT_EQ(listed, c.Listed);
    if (c.Listed) {
      EXPECT_EQ(out, old);
    } else {
      EXPECT_GT(out.size(), old.size());
    }
  }
}

TEST_F(FileSecurityTest, ShieldWithoutDriverCountsAsPausedAndCreatesNothing) {
  // Collects the names in the drive folder; a folder that cannot be opened gives an empty set.
  auto listing = [&] {
    std::set<std::string> names;
    DIR* d = opendir((Tmp / "c").c_str());
    while (dirent* e = d ? readdir(d) : nullptr) names.insert(e->d_name);
    if (d) closedir(d);
    return names;
  };
  std::set<std::string> before = listing();
  // An arbitrary value to recognise later: without a device there is no driver to store a cookie,
  // so the pause must leave it alone.
  uint32_t cookie = 0xC0FFEE;
  EXPECT_TRUE(ControlResidentShield(&cookie, true));
  EXPECT_EQ(cookie, 0xC0FFEEu);
  EXPECT_TRUE(ControlResidentShield(&cookie, false));
  // The shield opens its device with FILE_OPEN_IF, which creates a missing file. An unchanged
  // listing shows that the device name did not end up as a file on the drive.
  EXPECT_EQ(listing(), before);
}

}  // namespace
