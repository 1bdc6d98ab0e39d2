// The lock a run holds on every mapped drive: where its file lies, who may
// read it, that a second holder is refused, and that a drive's content can
// neither lead it out of the drive nor hang it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/run_lock.h"
#include "support/temp_drive.h"

namespace {

// The lock is the kernel's, on an open file description: asked without
// taking it.
bool LockedByAnyone(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock query {};
  query.l_type = F_RDLCK;
  query.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
  close(fd);
  return held;
}

TEST(RunLock, LiesInTheDrivesTemporaryFolderElseItsRootOwnerOnly) {
  struct Case {
    const char* name;
    const char* folder;    // made below the drive first ("" for none)
    const char* lockFile;  // where the lock file must be
  } const cases[] = {
      {"Windows\\Temp", "Windows/Temp", "Windows/Temp/purgix-run.lock"},
      {"another letter case", "WINDOWS/TEMP", "WINDOWS/TEMP/purgix-run.lock"},
      {"WINNT\\Temp", "WINNT/Temp", "WINNT/Temp/purgix-run.lock"},
      {"no temporary folder", "", "purgix-run.lock"},
      {"a Windows folder without Temp", "Windows", "purgix-run.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempFolder drive;
    if (*c.folder) drive.MakeDir(c.folder);
    TDriveMapGuard map({{'C', drive.Path()}});
    const mode_t mask = umask(0);  // the file is owner-only whatever the umask
    TPlatformRunLock lock;
    std::string busy;
    const bool taken = lock.Acquire(&busy);
    umask(mask);
    ASSERT_TRUE(taken) << busy;
    const std::string file = drive / c.lockFile;
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(LockedByAnyone(file));
    lock.Release();
    EXPECT_FALSE(drive.Exists(c.lockFile));
  }
}

// A second holder is refused and told which drive is taken; it keeps
// nothing locked, and once the first lets go the drive can be taken again.
TEST(RunLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  TTempFolder c, d;
  c.MakeDir("Windows/Temp");
  TDriveMapGuard map({{'C', c.Path()}, {'D', d.Path()}});
  TPlatformRunLock first;
  std::string busy;
  ASSERT_TRUE(first.Acquire(&busy));
  EXPECT_TRUE(LockedByAnyone(d / "purgix-run.lock"));

  TPlatformRunLock second;
  EXPECT_FALSE(second.Acquire(&busy));
  EXPECT_EQ(busy, "C: (" + c.Path() + ")");

  first.Release();
  EXPECT_FALSE(LockedByAnyone(c / "Windows/Temp/purgix-run.lock"));
  EXPECT_FALSE(c.Exists("Windows/Temp/purgix-run.lock"));
  EXPECT_FALSE(d.Exists("purgix-run.lock"));
  ASSERT_TRUE(second.Acquire(&busy)) << busy;
  EXPECT_TRUE(LockedByAnyone(c / "Windows/Temp/purgix-run.lock"));
}

// Two letters for one folder take one lock; a lock file a killed run left
// behind (its kernel lock gone with it) is taken over.
TEST(RunLock, OneFolderUnderTwoLettersAndALeftoverFile) {
  TTempFolder c;
  c.MakeDir("Windows/Temp");
  c.WriteFile("Windows/Temp/purgix-run.lock", "");
  TDriveMapGuard map({{'C', c.Path()}, {'E', c.Path()}});
  TPlatformRunLock lock;
  std::string busy;
  ASSERT_TRUE(lock.Acquire(&busy)) << busy;
  EXPECT_TRUE(LockedByAnyone(c / "Windows/Temp/purgix-run.lock"));
}

// The lock file's name on a drive is the drive's content: a link there is
// not followed (out of the drive, or anywhere), and a pipe does not hold
// the run up. Such a folder is passed over for the drive's root.
TEST(RunLock, ALinkOrAPipeInPlaceOfTheLockFileIsNotUsed) {
  TTempFolder outside;
  outside.WriteFile("victim", "keep");
  for (const char* kind : {"link", "dangling link", "pipe", "folder"}) {
    SCOPED_TRACE(kind);
    TTempFolder drive;
    drive.MakeDir("Windows/Temp");
    const std::string planted = drive / "Windows/Temp/purgix-run.lock";
    const std::string k = kind;
    if (k == "link") drive.MakeLink("Windows/Temp/purgix-run.lock", outside / "victim");
    if (k == "dangling link") drive.MakeLink("Windows/Temp/purgix-run.lock", outside / "made-by-the-lock");
    if (k == "pipe") {
      ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
    }
    if (k == "folder") drive.MakeDir("Windows/Temp/purgix-run.lock");
    TDriveMapGuard map({{'C', drive.Path()}});
    TPlatformRunLock lock;
    std::string busy;
    ASSERT_TRUE(lock.Acquire(&busy)) << busy;
    EXPECT_TRUE(LockedByAnyone(drive / "purgix-run.lock"));
    lock.Release();
    EXPECT_TRUE(drive.Exists("Windows/Temp/purgix-run.lock"));
    EXPECT_EQ(outside.ReadFile("victim"), "keep");
    EXPECT_FALSE(outside.Exists("made-by-the-lock"));
  }
}

}  // namespace
