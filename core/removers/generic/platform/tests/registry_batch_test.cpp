// Registry changes grouped into one commit per hive, and the hive copies a
// killed run leaves: removed by a later run only while their name still
// holds the file the run recorded. Hives are read back with hivexget.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/host_handle_table.h"
#include "platform/nt_registry.h"
#include "platform/registry_batch.h"
#include "platform/registry_hive.h"
#include "platform/scratch_records.h"
#include "support/hive_writer.h"
#include "support/registry_ops.h"

namespace registry_batch_test {

namespace fs = std::filesystem;
using namespace registry_ops;
using hive_writer::ReadFileBytes;
using hive_writer::RunTool;
using hive_writer::THiveTree;

const std::u16string kSystem = u"\\Registry\\Machine\\SYSTEM";
const std::u16string kSoftware = u"\\Registry\\Machine\\SOFTWARE";

std::string Hivexget(const std::string& hive, const std::string& key) {
  hive_writer::TToolResult r = RunTool({"hivexget", hive, key});
  return r.ExitCode == 0 ? r.Output : "<missing>";
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A service as Windows keeps one: the key, its values and a Parameters
// subkey naming the DLL.
void AddService(const std::u16string& name) {
  const std::u16string key = kSystem + u"\\ControlSet001\\Services\\" + name;
  ASSERT_EQ(CreatePath(key + u"\\Parameters"), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(key, u"Start", 2), STATUS_SUCCESS);
  ASSERT_EQ(SetString(key + u"\\Parameters", u"ServiceDll", u"C:\\x.dll"), STATUS_SUCCESS);
}

NTSTATUS DeleteKey(const std::u16string& path) {
  HANDLE key = nullptr;
  NTSTATUS s = Open(path, DELETE, &key);
  if (NT_SUCCESS(s)) s = NtDeleteKey(key);
  if (key) NtClose(key);
  return s;
}

// Changes of several keys and values land in one rename of the hive, and
// nothing of them is on disk before the batch is committed.
TEST(RegistryBatch, ChangesLandInOneCommitPerHive) {
  THiveTree tree;
  AddService(u"Svc");
  ASSERT_EQ(CreatePath(kSoftware + u"\\K"), STATUS_SUCCESS);
  const std::vector<uint8_t> system = ReadFileBytes(tree.SystemHive);
  const std::vector<uint8_t> software = ReadFileBytes(tree.SoftwareHive);
  const ino_t systemInode = InodeOf(tree.SystemHive);

  TRegistryBatch batch;
  ASSERT_EQ(DeleteKey(kSystem + u"\\ControlSet001\\Services\\Svc\\Parameters"), STATUS_SUCCESS);
  ASSERT_EQ(DeleteKey(kSystem + u"\\ControlSet001\\Services\\Svc"), STATUS_SUCCESS);
  ASSERT_EQ(SetString(kSoftware + u"\\K", u"V", u"new"), STATUS_SUCCESS);
  // The process sees its changes at once; the files are untouched.
  EXPECT_FALSE(KeyExists(kSystem + u"\\ControlSet001\\Services\\Svc"));
  EXPECT_EQ(ReadFileBytes(tree.SystemHive), system);
  EXPECT_EQ(ReadFileBytes(tree.SoftwareHive), software);
  EXPECT_EQ(InodeOf(tree.SystemHive), systemInode);

  EXPECT_EQ(batch.Commit(), STATUS_SUCCESS);
  EXPECT_NE(InodeOf(tree.SystemHive), systemInode);
  EXPECT_EQ(Hivexget(tree.SystemHive, "\\ControlSet001\\Services\\Svc"), "<missing>");
  EXPECT_EQ(Hivexget(tree.SoftwareHive, "\\K"), "\"V\"=\"new\"\n");
  EXPECT_EQ(FilesIn(tree.ConfigDir), (std::vector<std::string>{"SOFTWARE", "SYSTEM"}));
}

// A batch that cannot be written, one left without a commit, and one whose
// nested batch gave up: every hive stays as it was on disk, and the process
// sees it so again.
TEST(RegistryBatch, ABatchThatDoesNotLandLeavesEveryHiveAsItWas) {
  enum class How { WriteFails, NotCommitted, NestedGaveUp };
  for (How how : {How::WriteFails, How::NotCommitted, How::NestedGaveUp}) {
    SCOPED_TRACE(static_cast<int>(how));
    THiveTree tree;
    AddService(u"Svc");
    const std::vector<uint8_t> system = ReadFileBytes(tree.SystemHive);
    const std::string parameters = Hivexget(tree.SystemHive, "\\ControlSet001\\Services\\Svc\\Parameters");
    NTSTATUS committed = STATUS_SUCCESS;
    {
      TRegistryBatch batch;
      ASSERT_EQ(DeleteKey(kSystem + u"\\ControlSet001\\Services\\Svc\\Parameters"), STATUS_SUCCESS);
      if (how == How::NestedGaveUp) {
        TRegistryBatch inner;
        ASSERT_EQ(SetDword(kSystem + u"\\ControlSet001\\Services\\Svc", u"Start", 4), STATUS_SUCCESS);
      }
      if (how == How::WriteFails) {
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        auto handler = signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        committed = batch.Commit();
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, handler);
      } else if (how == How::NestedGaveUp) {
        committed = batch.Commit();
      }
    }
    if (how != How::NotCommitted) {
      EXPECT_FALSE(NT_SUCCESS(committed));
    }
    EXPECT_EQ(ReadFileBytes(tree.SystemHive), system);
    EXPECT_EQ(FilesIn(tree.ConfigDir), (std::vector<std::string>{"SOFTWARE", "SYSTEM"}));
    EXPECT_TRUE(KeyExists(kSystem + u"\\ControlSet001\\Services\\Svc\\Parameters"));
    ULONG type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(Query(kSystem + u"\\ControlSet001\\Services\\Svc", u"Start", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, (std::vector<uint8_t>{2, 0, 0, 0}));
    // A later change outside any batch lands at once, on the hive as it was.
    ASSERT_EQ(SetDword(kSystem + u"\\ControlSet001\\Services\\Svc", u"Start", 3), STATUS_SUCCESS);
    EXPECT_EQ(Hivexget(tree.SystemHive, "\\ControlSet001\\Services\\Svc\\Parameters"), parameters);
  }
}

// Runs `body` in a child process that ends without cleaning up, as a killed
// run does.
void InChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// The records a killed run left name its copies: a later run removes each
// copy only while its name holds that very file; a file merely named like a
// copy, and a copy whose name now holds another file, stay. A run still
// alive keeps its copy.
TEST(ScratchRecords, OnlyTheRecordedFileUnderItsNameIsRemoved) {
  THiveTree tree;
  const std::string config = tree.ConfigDir;
  auto put = [&](const std::string& name, const std::string& text) {
    const std::string path = config + "/" + name;
    ASSERT_TRUE(hive_writer::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end())));
  };
  put("SYSTEM.purgix-1-1", "left by a killed run");
  put("SYSTEM.purgix-1-2", "replaced since");
  put("SYSTEM.purgix-1-3", "planted by a user of the drive");
  put("SYSTEM.purgix-1-4", "a live run's copy");
  auto record = [&](const std::string& name) {
    const int folder = open(config.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    stat((config + "/" + name).c_str(), &st);
    TScratchRecord* kept = new TScratchRecord();  // never forgotten: the run was killed
    EXPECT_TRUE(kept->Keep(folder, name, st));
    close(folder);
  };
  InChild([&] {
    record("SYSTEM.purgix-1-1");
    record("SYSTEM.purgix-1-2");
  });
  // Another file under the recorded name (same bytes, another inode; the
  // recorded file lives on under another name, so its inode is not reused).
  fs::rename(config + "/SYSTEM.purgix-1-2", config + "/moved");
  put("SYSTEM.purgix-1-2", "replaced since");

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t live = fork();
  if (live == 0) {
    record("SYSTEM.purgix-1-4");
    char c = 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  InChild([] { ScratchRemoveLeftFiles(); });
  EXPECT_EQ(FilesIn(config), (std::vector<std::string>{"SOFTWARE", "SYSTEM", "SYSTEM.purgix-1-2",
                                                       "SYSTEM.purgix-1-3", "SYSTEM.purgix-1-4", "moved"}));
  (void)!write(done[1], &c, 1);
  waitpid(live, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);

  // Once its run is gone the live run's copy goes too; the records all go.
  InChild([] { ScratchRemoveLeftFiles(); });
  EXPECT_EQ(FilesIn(config), (std::vector<std::string>{"SOFTWARE", "SYSTEM", "SYSTEM.purgix-1-2",
                                                       "SYSTEM.purgix-1-3", "moved"}));
  const char* home = std::getenv("XDG_STATE_HOME");
  ASSERT_NE(home, nullptr);
  for (const auto& e : fs::directory_iterator(fs::path(home) / "purgix"))
    EXPECT_NE(e.path().filename().string().rfind("scratch-", 0), 0u) << e.path();
}

// A commit that completes leaves no record behind, and its hive copy never
// shows under a name while it is written where the host can make nameless
// files.
TEST(ScratchRecords, ACompletedCommitLeavesNoRecord) {
  THiveTree tree;
  ASSERT_EQ(CreatePath(kSoftware + u"\\K"), STATUS_SUCCESS);
  const char* home = std::getenv("XDG_STATE_HOME");
  ASSERT_NE(home, nullptr);
  for (const auto& e : fs::directory_iterator(fs::path(home) / "purgix"))
    EXPECT_NE(e.path().filename().string().rfind("scratch-", 0), 0u) << e.path();
  EXPECT_EQ(FilesIn(tree.ConfigDir), (std::vector<std::string>{"SOFTWARE", "SYSTEM"}));
}

}  // namespace registry_batch_test
