// Records of the files the program writes under names of its own on a drive
// (internal to platform/ on Linux): a new hive before it is renamed over the
// old one, a new file before it takes its final name.
//
// A run that is killed leaves such a file under its temporary name. The
// drive is hostile, so a later run never deletes a file for its name: each
// file under way is recorded in the program's state folder (state_folder.h)
// with its folder and its identity (device and inode) before it gets the
// name, or, on a file system that cannot make files without a name, right
// after it was made. The record is held locked by the run that wrote it, and
// removed once the file has its final name or is gone. A later run removes a
// left file only while its name still holds that very file, in that very
// folder; a record whose file is gone is dropped.
#pragma once

#include <sys/stat.h>

#include <string>

class TScratchRecord {
 public:
  TScratchRecord() = default;
  ~TScratchRecord() { Forget(); }
  TScratchRecord(const TScratchRecord&) = delete;
  TScratchRecord& operator=(const TScratchRecord&) = delete;

  // Records that `name` in the folder open at `folderFd` is to hold (or
  // holds) the file described by `file`. False when the state folder cannot
  // be used or the record cannot be written and flushed; a file whose
  // record could not be kept may be left behind by a kill.
  bool Keep(int folderFd, const std::string& name, const struct stat& file);
  // The file has its final name or is gone: the record goes.
  void Forget();

 private:
  int StateFd = -1;  // the state folder
  int Fd = -1;       // the record, locked while it is kept
  std::string Name;  // the record's name in the state folder
};

// Looks at the records that runs no longer alive left and removes each file
// whose name still holds the recorded file; then the record goes. Done once
// per process, before its first such file is written.
void ScratchRemoveLeftFiles();
