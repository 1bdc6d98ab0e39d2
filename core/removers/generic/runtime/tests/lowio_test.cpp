#include "runtime/lowio.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/rt_errno.h"
#include "support/temp_drive.h"

namespace {

class LowIoTest : public ::testing::Test {
 protected:
  LowIoTest() : Guard({{'C', Tmp / "c"}}) {
    Tmp.WriteFile("c/dir/file.txt", "hello world");
    Tmp.WriteFile("c/dir/Notes.TXT", "n");
    Tmp.MakeDir("c/dir/Sub");
    Tmp.WriteFile("c/boot.ini", "[boot]");
  }
  TTempFolder Tmp;
  TDriveMapGuard Guard;
};

struct TWopenCase {
  const char* Name;
  const char16_t* Path;
  int Flags;
  int Mode;
  int Errno;             // 0: the open succeeds
  const char* Content;   // of the file afterwards; null: it does not exist
  bool HostWritable;     // owner write permission afterwards
};

TEST_F(LowIoTest, WopenTranslatesTheRuntimeFlags) {
  const TWopenCase cases[] = {
      {"read existing", u"C:\\dir\\FILE.txt", RT_O_RDONLY, 0, 0, "hello world", true},
      {"read missing", u"C:\\dir\\new.txt", RT_O_RDONLY, 0, RT_ENOENT, nullptr, false},
      {"exclusive alone opens", u"C:\\dir\\file.txt", RT_O_RDONLY | RT_O_EXCL, 0, 0, "hello world", true},
      {"create missing", u"C:\\dir\\new.txt", RT_O_WRONLY | RT_O_CREAT, RT_S_IREAD | RT_S_IWRITE, 0, "", true},
      {"create read-only", u"C:\\dir\\new.txt", RT_O_WRONLY | RT_O_CREAT, RT_S_IREAD, 0, "", false},
      {"create keeps existing", u"C:\\dir\\file.txt", RT_O_RDWR | RT_O_CREAT, 0, 0, "hello world", true},
      {"create exclusive existing", u"C:\\dir\\file.txt", RT_O_WRONLY | RT_O_CREAT | RT_O_EXCL, 0, RT_EEXIST, "hello world", true},
      {"all three existing", u"C:\\dir\\file.txt", RT_O_RDWR | RT_O_CREAT | RT_O_TRUNC | RT_O_EXCL, 0, RT_EEXIST, "hello world", true},
      {"truncate existing", u"C:\\dir\\file.txt", RT_O_RDWR | RT_O_TRUNC, 0, 0, "", true},
      {"truncate exclusive", u"C:\\dir\\file.txt", RT_O_WRONLY | RT_O_TRUNC | RT_O_EXCL, 0, 0, "", true},
      {"truncate read-only handle", u"C:\\dir\\file.txt", RT_O_RDONLY | RT_O_TRUNC, 0, RT_EACCES, "hello world", true},
      {"truncate missing", u"C:\\dir\\new.txt", RT_O_WRONLY | RT_O_TRUNC, 0, RT_ENOENT, nullptr, false},
      {"create and truncate", u"C:\\dir\\file.txt", RT_O_WRONLY | RT_O_CREAT | RT_O_TRUNC, RT_S_IWRITE, 0, "", true},
      {"bad access mode", u"C:\\dir\\file.txt", 3, 0, RT_EINVAL, "hello world", true},
      {"a folder", u"C:\\dir\\sub", RT_O_RDONLY, 0, RT_EINVAL, nullptr, false},
      {"missing folder", u"C:\\nodir\\x", RT_O_WRONLY | RT_O_CREAT, RT_S_IWRITE, RT_ENOENT, nullptr, false},
  };
  for (const TWopenCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Tmp.WriteFile("c/dir/file.txt", "hello world");
    chmod((Tmp / "c/dir/new.txt").c_str(), 0644);
    unlink((Tmp / "c/dir/new.txt").c_str());
    _set_errno(-5);
    int fd = _wopen(c.Path, c.Flags, c.Mode);
    if (c.Errno == 0) {
      ASSERT_GE(fd, 0) << "errno " << *_errno();
      if ((c.Flags & 3) != RT_O_RDONLY) {
        EXPECT_EQ(_write(fd, "", 0), 0);
      }
      EXPECT_EQ(_close(fd), 0);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(*_errno(), c.Errno);
    }
    std::u16string p = c.Path;
    std::string rel = p.find(u"new.txt") != std::u16string::npos ? "c/dir/new.txt" : "c/dir/file.txt";
    if (p.find(u"sub") != std::u16string::npos || p.find(u"nodir") != std::u16string::npos) continue;
    if (!c.Content) {
      EXPECT_FALSE(Tmp.Exists(rel));
      continue;
    }
    EXPECT_EQ(Tmp.ReadFile(rel), c.Content);
    struct stat st;
    ASSERT_EQ(stat((Tmp / rel).c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & S_IWUSR) != 0, c.HostWritable);
  }
}

TEST_F(LowIoTest, ReadWriteSeekTellAndStat) {
  int fd = _wopen(u"C:\\dir\\file.txt", RT_O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_lseek(fd, 0, 2), 11);  // the size
  EXPECT_EQ(_tell(fd), 11);
  char buf[16] = {};
  EXPECT_EQ(_read(fd, buf, 4), 0) << "at the end a read gives 0, not -1";
  EXPECT_EQ(_lseek(fd, 6, 0), 6);
  EXPECT_EQ(_read(fd, buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(_lseek(fd, -5, 1), 6);
  EXPECT_EQ(_write(fd, "WORLD!", 6), 6);
  EXPECT_EQ(_tell(fd), 12);
  EXPECT_EQ(_lseek(fd, 0, 3), -1);
  EXPECT_EQ(*_errno(), RT_EINVAL);
  EXPECT_EQ(_lseek(fd, -100, 1), -1);
  EXPECT_EQ(*_errno(), RT_EINVAL);
  EXPECT_EQ(_tell(fd), 12) << "a refused seek keeps the position";

  TStat64 st;
  std::memset(&st, 0xAB, sizeof st);
  ASSERT_EQ(_fstat64(fd, &st), 0);
  struct stat host;
  ASSERT_EQ(stat((Tmp / "c/dir/file.txt").c_str(), &host), 0);
  EXPECT_EQ(st.Size, 12);
  EXPECT_EQ(st.Mode, 0666);
  EXPECT_EQ(st.Nlink, 1);
  EXPECT_EQ(st.Dev, 0u);
  EXPECT_EQ(st.Uid, 0);
  EXPECT_EQ(st.Mtime, host.st_mtim.tv_sec);
  EXPECT_EQ(st.Atime, host.st_atim.tv_sec);
  EXPECT_EQ(_close(fd), 0);
  EXPECT_EQ(Tmp.ReadFile("c/dir/file.txt"), "hello WORLD!");

  EXPECT_EQ(_close(fd), -1);
  EXPECT_EQ(*_errno(), RT_EBADF);
  EXPECT_EQ(_read(fd, buf, 1), -1);
  EXPECT_EQ(*_errno(), RT_EBADF);

  chmod((Tmp / "c/boot.ini").c_str(), 0444);
  fd = _wopen(u"C:\\BOOT.INI", RT_O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(_fstat64(fd, &st), 0);
  EXPECT_EQ(st.Mode, 0444);
  EXPECT_EQ(_write(fd, "x", 1), -1);
  EXPECT_EQ(*_errno(), RT_EACCES);
  _close(fd);
}

TEST_F(LowIoTest, OpensShareNothingAndTemporaryFilesGoAway) {
  int a = _wopen(u"C:\\dir\\file.txt", RT_O_RDONLY, 0);
  ASSERT_GE(a, 0);
  EXPECT_EQ(_wopen(u"C:\\dir\\file.txt", RT_O_RDONLY, 0), -1);
  _close(a);
  int t = _wopen(u"C:\\dir\\scratch.tmp", RT_O_RDWR | RT_O_CREAT | RT_O_TEMPORARY, RT_S_IWRITE);
  ASSERT_GE(t, 0);
  EXPECT_TRUE(Tmp.Exists("c/dir/scratch.tmp"));
  EXPECT_EQ(_write(t, "abc", 3), 3);
  _close(t);
  EXPECT_FALSE(Tmp.Exists("c/dir/scratch.tmp"));
}

TEST_F(LowIoTest, MakeDirectory) {
  EXPECT_EQ(_wmkdir(u"C:\\dir\\NewDir"), 0);
  struct stat st;
  ASSERT_EQ(stat((Tmp / "c/dir/NewDir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(_wmkdir(u"C:\\DIR\\newdir"), -1);
  EXPECT_EQ(*_errno(), RT_EEXIST);
  EXPECT_EQ(_wmkdir(u"C:\\nodir\\x"), -1);
  EXPECT_EQ(*_errno(), RT_ENOENT);
}

std::vector<std::u16string> FindAll(const char16_t* pattern, std::vector<TFindData>* data = nullptr) {
  std::vector<std::u16string> names;
  TFindData fd{};
  intptr_t h = _wfindfirst(pattern, &fd);
  if (h == -1) return names;
  do {
    names.emplace_back(fd.Name);
    if (data) data->push_back(fd);
  } while (_wfindnext(h, &fd) == 0 && names.size() < 1000);
  EXPECT_EQ(_findclose(h), 0);
  return names;
}

TEST_F(LowIoTest, FindFirstAndNextOneEntryPerCall) {
  EXPECT_EQ(FindAll(u"C:\\*"), (std::vector<std::u16string>{u"boot.ini", u"dir"}));
  std::vector<TFindData> data;
  EXPECT_EQ(FindAll(u"c:\\DIR\\*", &data),
            (std::vector<std::u16string>{u".", u"..", u"file.txt", u"Notes.TXT", u"Sub"}));
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[2].Size, 11);
  EXPECT_EQ(data[2].Attrib, 0u) << "NORMAL is outside the 0x37 mask";
  EXPECT_EQ(data[4].Attrib, 0x10u);
  struct stat host;
  ASSERT_EQ(stat((Tmp / "c/dir/file.txt").c_str(), &host), 0);
  EXPECT_EQ(data[2].TimeWrite / 10000000 - 11644473600LL, host.st_mtim.tv_sec);

  EXPECT_EQ(FindAll(u"C:\\dir\\*.txt"), (std::vector<std::u16string>{u"file.txt", u"Notes.TXT"}));
  // A single name finds its entry whatever its case: how a target is looked up.
  EXPECT_EQ(FindAll(u"C:\\DIR\\sub"), (std::vector<std::u16string>{u"Sub"}));

  TFindData fd{};
  _set_errno(0);
  EXPECT_EQ(_wfindfirst(u"C:\\dir\\*.exe", &fd), -1);
  EXPECT_EQ(_wfindfirst(u"C:\\nodir\\*", &fd), -1);
  EXPECT_EQ(*_errno(), RT_ENOENT);
  EXPECT_EQ(_wfindfirst(u"Q:\\*", &fd), -1) << "an unmapped drive has no entries";
  EXPECT_EQ(_wfindfirst(u"C:\\dir\\", &fd), -1) << "no name pattern";
  EXPECT_EQ(_wfindnext(-1, &fd), -1);
  EXPECT_EQ(_findclose(-1), 0);

  // A closed handle, and one that was never handed out but looks like a
  // search (its first words hold the marker), are refused without being
  // read through.
  intptr_t closed = _wfindfirst(u"C:\\dir\\*", &fd);
  ASSERT_NE(closed, -1);
  EXPECT_EQ(_findclose(closed), 0);
  EXPECT_EQ(_wfindnext(closed, &fd), -1);
  EXPECT_EQ(_findclose(closed), -1);
  alignas(16) uint32_t forged[64];
  for (uint32_t& word : forged) word = DIRECTORY_SEARCH_MAGIC;
  EXPECT_EQ(_wfindnext(reinterpret_cast<intptr_t>(forged), &fd), -1);
  EXPECT_EQ(_findclose(reinterpret_cast<intptr_t>(forged)), -1);

  // 8-bit patterns reach the same search.
  TDirectorySearch* search = OpenDirectorySearch("C:\\dir\\n*", false);
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(QueryDirectoryEntry(search), STATUS_SUCCESS);
  EXPECT_EQ(QueryDirectoryEntry(search), STATUS_NO_MORE_FILES);
  CloseDirectorySearch(search);
}

// The walk's search gives the names _wfindfirst gives and each entry's
// folder bit, and leaves what it would have to look up (hidden, read-only,
// size, times) at 0.
TEST_F(LowIoTest, NameAndKindSearchGivesTheNamesAndFolderBitOnly) {
  ASSERT_EQ(setxattr((Tmp / "c/dir/file.txt").c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
  ASSERT_EQ(chmod((Tmp / "c/dir/Notes.TXT").c_str(), 0444), 0);
  std::vector<TFindData> full;
  const std::vector<std::u16string> names = FindAll(u"C:\\dir\\*", &full);
  ASSERT_EQ(full.size(), 5u);
  EXPECT_EQ(full[2].Attrib, 0x2u) << "hidden";
  EXPECT_EQ(full[3].Attrib, 0x1u) << "read-only";
  std::vector<TFindData> kinds;
  TFindData fd{};
  intptr_t h = FindFirstNameAndKind(u"C:\\dir\\*", &fd);
  ASSERT_NE(h, -1);
  do kinds.push_back(fd);
  while (_wfindnext(h, &fd) == 0 && kinds.size() < 100);
  EXPECT_EQ(_findclose(h), 0);
  ASSERT_EQ(kinds.size(), full.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(std::u16string(kinds[i].Name), names[i]);
    EXPECT_EQ(kinds[i].Attrib, full[i].Attrib & 0x10u) << i;
    EXPECT_EQ(kinds[i].Size, 0) << i;
    EXPECT_EQ(kinds[i].TimeWrite, 0) << i;
  }
  EXPECT_EQ(FindFirstNameAndKind(u"C:\\nodir\\*", &fd), -1);
}

// A folder walk in the scan driver's manner over a tree with links, by
// either search: it must visit each real file once, never leave the drive
// and never loop.
TEST_F(LowIoTest, FolderWalkDoesNotFollowLinks) {
  Tmp.WriteFile("outside/secret.exe", "MZ");
  Tmp.WriteFile("c/dir/Sub/deep/a.exe", "MZ");
  Tmp.MakeLink("c/dir/Sub/deep/up", "../..");
  Tmp.MakeLink("c/dir/escape", Tmp / "outside");
  Tmp.MakeLink("c/dir/alias.exe", "Sub/deep/a.exe");
  for (auto findFirst : {_wfindfirst, FindFirstNameAndKind}) {
    std::vector<std::u16string> files;
    uint32_t escapeAttrib = 0;
    std::function<void(const std::u16string&)> walk = [&](const std::u16string& folder) {
      std::u16string pattern = folder + u"\\*";
      TFindData fd{};
      intptr_t h = findFirst(pattern.c_str(), &fd);
      if (h == -1) return;
      do {
        std::u16string name = fd.Name;
        if (name == u"." || name == u"..") continue;
        std::u16string path = folder + u"\\" + name;
        if (name == u"escape") escapeAttrib = fd.Attrib;
        if (fd.Attrib & 0x10) walk(path);
        else files.push_back(path);
      } while (_wfindnext(h, &fd) == 0 && files.size() < 100);
      _findclose(h);
    };
    walk(u"C:");
    std::set<std::u16string> got(files.begin(), files.end());
    // The link out of the drive is met as an entry of its own (so a walk can
    // say it was not followed), never as a folder to enter; the links inside
    // are not listed at all.
    EXPECT_EQ(got, (std::set<std::u16string>{u"C:\\boot.ini", u"C:\\dir\\file.txt", u"C:\\dir\\Notes.TXT",
                                             u"C:\\dir\\Sub\\deep\\a.exe", u"C:\\dir\\escape"}));
    EXPECT_EQ(files.size(), got.size());
    // The walk's own search marks it as the link it is; the C runtime's
    // search keeps to the runtime's attribute bits.
    EXPECT_EQ(escapeAttrib, findFirst == FindFirstNameAndKind ? 0x400u : 0u);
  }
}

// A find search reads many entries per listing call and hands them out one
// by one: a folder with more entries than one call's buffer holds, names of
// the greatest length among short ones, comes out whole, in order, each
// name once, by either search; a folder emptied while it is listed ends
// the search without handing out a name twice or one it never held.
struct TFindBatchCase {
  const char* Name;
  intptr_t (*FindFirst)(const char16_t*, TFindData*);
  bool EmptyAfterFirst;
};

TEST_F(LowIoTest, FindSearchesHandOutEveryEntryOnceAcrossBuffers) {
  std::vector<std::u16string> names;
  for (int i = 0; i < 120; ++i) {
    std::string name = "f" + std::to_string(1000 + i);
    if (i % 5 == 2) name += std::string(255 - name.size(), 'x');  // the longest a name may be
    Tmp.WriteFile("c/many/" + name, "");
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::u16string> all{u".", u".."};
  all.insert(all.end(), names.begin(), names.end());
  const TFindBatchCase cases[] = {
      {"full records", _wfindfirst, false},
      {"names and kinds", FindFirstNameAndKind, false},
      {"full records, emptied", _wfindfirst, true},
      {"names and kinds, emptied", FindFirstNameAndKind, true},
  };
  for (const TFindBatchCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const std::u16string& name : names) Tmp.WriteFile("c/many/" + std::string(name.begin(), name.end()), "");
    std::vector<std::u16string> got;
    TFindData fd{};
    intptr_t h = c.FindFirst(u"C:\\many\\*", &fd);
    ASSERT_NE(h, -1);
    do {
      got.emplace_back(fd.Name);
      if (c.EmptyAfterFirst && got.size() == 1) {
        for (const std::u16string& name : names)
          ASSERT_EQ(unlink((Tmp / ("c/many/" + std::string(name.begin(), name.end()))).c_str()), 0);
      }
    } while (_wfindnext(h, &fd) == 0 && got.size() < 1000);
    EXPECT_EQ(_findclose(h), 0);
    if (!c.EmptyAfterFirst) {
      EXPECT_EQ(got, all);
      continue;
    }
    // What was handed out is in the order of the listing, each name once,
    // and names only what the folder held.
    ASSERT_GE(got.size(), 2u);
    std::vector<std::u16string> sorted = got;
    EXPECT_TRUE(std::is_sorted(got.begin() + 2, got.end()));
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (const std::u16string& name : got) EXPECT_NE(std::find(all.begin(), all.end(), name), all.end());
  }
}

}  // namespace
