// The hive files behind the NT registry calls: where they are, one open
// hivex handle per file shared by every key handle on it, and the commit that
// replaces a hive file as a whole.
//
// Commit policy: every change (a value set or deleted, a key created or
// deleted) is committed at once, or, inside a batch (platform/
// registry_batch.h), when the batch is committed. The whole hive is written
// to a new file in the hive's folder (given the hive file's owner,
// permission bits and extended attributes), flushed to disk, and renamed
// over the hive, then the folder is flushed. The hive's folder is reached
// through the drive's confined opens every time (a folder or link swapped
// in is refused), and the files are opened, written and renamed relative to
// that folder. A crash leaves either the old or the new hive, never a mix; a
// failed commit removes the new file, reloads the hive from disk (so the
// change is gone in memory too) and the call that made the change fails.
// NtFlushKey has nothing left to do.
//
// The new file has no name while it is written where the host can make
// such files (O_TMPFILE); it is named "<hive>.purgix-<pid>-<n>" just before
// the rename, after a record of it was kept in the program's state folder
// (platform/scratch_records.h), so that the copy a killed run leaves is
// removed by the next run that writes, and only while its name still holds
// that very file. Elsewhere it is made under that name and recorded at once.
//
// A hive whose base block says it was left half-written (its two sequence
// numbers differ) still needs Windows to replay its transaction log: it can
// be read, but no change is written to it (STATUS_REGISTRY_IO_FAILED), since
// a rewritten hive would look complete and the log would be passed over.
#pragma once

#include <hivex.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/nt_types.h"
#include "platform/registry_batch.h"

// Finds the host file of a machine hive ("SYSTEM", "SOFTWARE"):
// \SystemRoot\System32\config\<name> resolved through the drive map. The
// back end and tests that inspect hive files both go through it.
NTSTATUS RegistryLocateHive(std::u16string_view hiveName, std::string* hostPath);
// The same, kept as the drive folder and the part below it for confined opens.
struct THostPath;
NTSTATUS RegistryLocateHivePath(std::u16string_view hiveName, THostPath* path);

// Names compare without regard to case as file names do (PlatformEqualNoCase
// of platform/host_names.h), and travel to hivex as UTF-8.

struct TRegistryChild {
  std::u16string Name;  // as stored (U+FFFD where hivex could not decode it)
  hive_node_h Node;
  bool Decoded;
};

class TRegistryHive : public std::enable_shared_from_this<TRegistryHive> {
 public:
  // Opens (or shares the already open) hive at hostPath. A missing,
  // unreadable or malformed hive gives STATUS_OBJECT_NAME_NOT_FOUND.
  // The caller holds RegistryLock().
  static NTSTATUS Open(const THostPath& path, bool isSystemHive, std::shared_ptr<TRegistryHive>* out);
  ~TRegistryHive();
  TRegistryHive(const TRegistryHive&) = delete;
  TRegistryHive& operator=(const TRegistryHive&) = delete;

  // Null when the hive could not be reloaded after a failed commit.
  hive_h* Handle() const { return Hive; }
  bool IsSystemHive() const { return SystemHive; }
  // Changes whenever nodes may have moved or gone (a key deleted, a reload):
  // key handles then find their node again by path.
  uint64_t Generation() const { return Gen; }

  // The node's subkeys in stored order; null when hivex cannot list them.
  const std::vector<TRegistryChild>* Children(hive_node_h node);
  // The subkey named `name` (without regard to case), or null. The entry
  // lives until the next change of the hive.
  const TRegistryChild* FindChild(hive_node_h node, std::u16string_view name);

  // Called after hivex changed the tree in memory: writes the hive (see the
  // commit policy above), or, inside a batch, keeps it for the batch's
  // commit. On failure the hive is reloaded from disk.
  NTSTATUS Commit();
  // Drops in-memory changes (after a hivex call failed half way); inside a
  // batch that had changed this hive, the batch has lost them and fails.
  void Reload();
  // Writes the hive as it is in memory now, whatever batch is open.
  NTSTATUS Write();

  friend void PlatformBeginRegistryBatch();
  friend NTSTATUS PlatformEndRegistryBatch(bool commit);

 private:
  TRegistryHive(std::string root, std::string relative, bool system, hive_h* h)
      : Root(std::move(root)), Relative(std::move(relative)), SystemHive(system), Hive(h) {}
  void Invalidate();

  std::string Root;      // the drive folder
  std::string Relative;  // the hive file below it
  bool SystemHive;
  hive_h* Hive;
  bool Dirty = false;
  bool InBatch = false;  // holds changes of the open batch not yet written
  uint64_t Gen = 1;
  std::unordered_map<hive_node_h, std::vector<TRegistryChild>> ChildCache;
};

// Every registry call runs under this lock.
std::mutex& RegistryLock();
