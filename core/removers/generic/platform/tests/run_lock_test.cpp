// The registration a run holds over its drives: it lives in the program's
// state folder and never on a drive, a run over the same or an overlapping
// folder is refused while the first lives, nothing planted on a drive keeps
// a run away, and a state folder that others could write is not used.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/run_lock.h"
#include "platform/state_folder.h"
#include "support/temp_drive.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> RunFiles(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("run-", 0) == 0) found.push_back(name);
  }
  return found;
}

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

TEST(RunLock, LivesInTheStateFolderOwnerOnlyAndLeavesTheDriveAlone) {
  TStateFolderGuard state;
  TTempFolder drive;
  drive.MakeDir("Windows/Temp");
  TDriveMapGuard map({{'C', drive.Path()}});
  const mode_t mask = umask(0);  // owner-only whatever the umask
  TPlatformRunLock lock;
  std::string why;
  const TPlatformRunLock::TResult held = lock.Acquire(&why);
  umask(mask);
  ASSERT_EQ(held, TPlatformRunLock::HELD) << why;
  struct stat st;
  ASSERT_EQ(lstat(state.Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::vector<std::string> files = RunFiles(state.Folder());
  ASSERT_EQ(files.size(), 1u);
  const std::string file = state.Folder() + "/" + files[0];
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(LockedByAnyone(file));
  EXPECT_TRUE(fs::is_empty(drive / "Windows/Temp")) << "nothing of the run's lies on the drive";
  lock.Release();
  EXPECT_TRUE(RunFiles(state.Folder()).empty());
}

// Drives of a second run against those of a first that still lives.
TEST(RunLock, ASecondRunOverTheSameOrAnOverlappingFolderIsRefused) {
  TStateFolderGuard state;
  TTempFolder x, other;
  x.MakeDir("sub/deeper");
  struct Case {
    const char* name;
    std::map<char, std::string> first, second;
    bool refused;
    const char* named;  // in the refusal
  } const cases[] = {
      {"the same folder", {{'C', x.Path()}}, {{'C', x.Path()}}, true, "C: ("},
      {"the same folder under another letter", {{'C', x.Path()}}, {{'E', x.Path()}}, true, "C: ("},
      {"a folder inside the first's", {{'C', x.Path()}}, {{'D', x / "sub"}}, true, "which holds this run's D:"},
      {"a folder holding the first's", {{'D', x / "sub/deeper"}}, {{'C', x.Path()}}, true, "inside this run's C:"},
      {"a link to the first's folder", {{'C', x.Path()}}, {{'C', other / "link"}}, true, "C: ("},
      {"apart", {{'C', x / "sub"}}, {{'C', other.Path()}}, false, ""},
  };
  std::error_code ec;
  fs::create_directory_symlink(x.Path(), other / "link", ec);
  ASSERT_FALSE(ec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    TPlatformRunLock first, second;
    {
      TDriveMapGuard map(c.first);
      ASSERT_EQ(first.Acquire(&why), TPlatformRunLock::HELD) << why;
    }
    TDriveMapGuard map(c.second);
    why.clear();
    const TPlatformRunLock::TResult got = second.Acquire(&why);
    if (c.refused) {
      EXPECT_EQ(got, TPlatformRunLock::BUSY);
      EXPECT_NE(why.find(c.named), std::string::npos) << why;
      first.Release();
      EXPECT_EQ(second.Acquire(&why), TPlatformRunLock::HELD) << "taken once the first run ended: " << why;
    } else {
      EXPECT_EQ(got, TPlatformRunLock::HELD) << why;
    }
  }
}

// What a drive's users or a killed run can leave: a lock file of older
// versions on the drive, held by another process, keeps no run away; the
// file of a run that was killed is removed by the next.
TEST(RunLock, NothingOnTheDriveAndNoDeadRunKeepsARunAway) {
  TStateFolderGuard state;
  TTempFolder drive;
  drive.MakeDir("Windows/Temp");
  drive.WriteFile("Windows/Temp/purgix-run.lock", "");
  drive.WriteFile("purgix-run.lock", "");
  TDriveMapGuard map({{'C', drive.Path()}});
  // A process that holds the planted lock files locked while the run starts.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    for (const std::string& f : {drive / "Windows/Temp/purgix-run.lock", drive / "purgix-run.lock"}) {
      const int fd = open(f.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) _exit(1);
    }
    char c = 1;
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // A run that was killed: its file is there, locked by nobody.
  fs::create_directories(state.Folder());
  fs::permissions(state.Folder(), fs::perms::owner_all, fs::perm_options::replace);
  const std::string dead = state.Folder() + "/run-1-1.lock";
  {
    TTempFolder scratch;
    const int fd = open(dead.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string record = "C 1:1 " + drive.Path() + "\n";
    ASSERT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    close(fd);
  }
  TPlatformRunLock lock;
  std::string why;
  EXPECT_EQ(lock.Acquire(&why), TPlatformRunLock::HELD) << why;
  EXPECT_FALSE(fs::exists(dead));
  lock.Release();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // The planted files are the drive's: left as they were.
  EXPECT_TRUE(drive.Exists("Windows/Temp/purgix-run.lock"));
  EXPECT_TRUE(drive.Exists("purgix-run.lock"));
}

// A state folder that another user could have written into is not used, and
// the run is told why.
TEST(RunLock, AStateFolderOthersCouldWriteIsNotUsed) {
  TTempFolder drive, elsewhere;
  struct Case {
    const char* name;
    const char* said;
  } const cases[] = {
      {"open to others", "can be read or written by other users"},
      {"a link", "is not a folder"},
      {"a file", "is not a folder"},
      {"inside a drive", "lies on drive C:"},
      {"below folders still to be made on a drive", "lies on drive C:"},
      {"holding a drive", "lies inside"},
      {"another user's", "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStateFolderGuard state;
    const std::string name = c.name;
    std::string driveFolder = drive.Path();
    if (name == "open to others") {
      fs::create_directories(state.Folder());
      fs::permissions(state.Folder(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all,
                      fs::perm_options::replace);
    } else if (name == "a link") {
      fs::create_directory_symlink(elsewhere.Path(), state.Folder());
    } else if (name == "a file") {
      TTempFolder unused;
      std::FILE* f = std::fopen(state.Folder().c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    } else if (name == "inside a drive") {
      driveFolder = state.Home();
    } else if (name == "below folders still to be made on a drive") {
      // XDG_STATE_HOME names a folder of the drive that is not there yet.
      driveFolder = state.Home();
      setenv("XDG_STATE_HOME", (state.Home() + "/made/by/nobody").c_str(), 1);
    } else if (name == "holding a drive") {
      fs::create_directories(state.Folder() + "/drive");
      fs::permissions(state.Folder(), fs::perms::owner_all, fs::perm_options::replace);
      driveFolder = state.Folder() + "/drive";
    } else if (name == "another user's") {
      if (geteuid() != 0) continue;  // only root can give a folder away
      fs::create_directories(state.Folder());
      fs::permissions(state.Folder(), fs::perms::owner_all, fs::perm_options::replace);
      ASSERT_EQ(chown(state.Folder().c_str(), 65534, 65534), 0);
    }
    TDriveMapGuard map({{'C', driveFolder}});
    TPlatformRunLock lock;
    std::string why;
    EXPECT_EQ(lock.Acquire(&why), TPlatformRunLock::NO_STATE_FOLDER);
    EXPECT_NE(why.find(c.said), std::string::npos) << why;
    std::u16string nt;
    EXPECT_NE(PlatformStateFolder(&nt), STATUS_SUCCESS);
    if (name == "inside a drive" || name == "below folders still to be made on a drive") {
      // Refused before anything of it was made: the drive holds what it held.
      EXPECT_TRUE(fs::is_empty(driveFolder)) << "the refused state folder was made on the drive";
    }
  }
}

}  // namespace
