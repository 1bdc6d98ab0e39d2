// The file a scan judged, held for the acts on it that follow.
//
// Between judging a file and acting on it, the users of a drive can rename
// their folders, put a link in a folder's place or replace the file. So a
// judged file is never found again by its path: the folder that held its
// name is kept open from the judgement on, the file is opened again in that
// folder by its name, as itself (a link there is not followed), and each
// such open is checked to hold the very file judged (its volume and file
// number; a handle of it stays open meanwhile, so the number cannot pass
// to another file) before anything is done through it. A name that leads
// elsewhere by now is left alone.
#pragma once

#include <string>

#include "platform/nt_types.h"
#include "remover/repair/repair_journal.h"
#include "runtime/file_security.h"

// Opens `ntPath` ("\\??\\X:\\..." or "\\SystemRoot\\...") from its drive's
// root down, each folder opened in the one before it as itself, and the
// last name as itself too (FILE_OPEN_REPARSE_POINT throughout): a link
// anywhere on the way ends the open (STATUS_NOT_A_DIRECTORY or a failure
// to find what lies beyond it) instead of being followed. `information`
// (may be null) gets the open's FILE_CREATED, FILE_OPENED, ...
NTSTATUS OpenBeneathDriveRoot(const std::u16string& ntPath, ACCESS_MASK access, ULONG share, ULONG disposition,
                              ULONG options, HANDLE* out, uint64_t* information = nullptr);

class TJudgedTarget {
 public:
  TJudgedTarget() = default;
  ~TJudgedTarget();
  TJudgedTarget(const TJudgedTarget&) = delete;
  TJudgedTarget& operator=(const TJudgedTarget&) = delete;

  // Takes the file that the handle `judged` holds as the one `path` names:
  // opens the folder of the path, then the name in it as itself, and keeps
  // both when that is the file the handle holds. False (nothing kept) when
  // the name leads elsewhere, or cannot be opened.
  bool Hold(const char16_t* path, HANDLE judged);
  // The same, for a file nobody opened yet: whatever the name leads to now
  // (never through a link) is the file held.
  bool HoldNamed(const char16_t* path);
  void Release();
  bool Held() const { return HeldHandle != nullptr; }

  // Opens the held file again in its folder, as itself. STATUS_FILE_DELETED
  // when the name leads to another file now (or to a link); the open's own
  // failure otherwise.
  NTSTATUS Open(ACCESS_MASK access, ULONG share, ULONG options, HANDLE* out) const;
  // Open as the file helpers take it (shared with everyone).
  TFileOpener Opener() const;
  // Whether the path, walked from its drive's root through no link, and the
  // held folder both lead to the held file, as itself (what a deletion
  // scheduled for the next start of Windows names must be that file).
  bool PathStillNames(const char16_t* path) const;
  // Lets the held file's handle go (the file's folder stays): a deletion
  // lands only when the last handle of the file is closed.
  void LetGoOfFile();

  const TFileIdentity& Identity() const { return Id; }
  // The held folder's handle (null when none is held), and whether `path`
  // names an entry of that folder, spelt as the judged path spelt it.
  HANDLE FolderHandle() const { return Folder; }
  bool HoldsFolderOf(const char16_t* path) const;

 private:
  bool OpenFolderOf(const char16_t* path);
  HANDLE Folder = nullptr;
  std::u16string FolderText;  // the folder's NT path as the judged path spelt it
  HANDLE HeldHandle = nullptr;
  std::u16string Name;
  TFileIdentity Id;
};
