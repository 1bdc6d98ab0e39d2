#include "families/agent.h"

#include <cstdlib>
#include <cstring>

#include "platform/new_file.h"
#include "platform/nt_rtl.h"

#include "remover/framework/descriptor.h"
#include "remover/framework/front_end.h"
#include "remover/framework/remover.h"
#include "remover/framework/run_outcome.h"
#include "remover/framework/text_helpers.h"
#include "runtime/file_security.h"
#include "runtime/lowio.h"
#include "runtime/registry_values.h"
#include "runtime/rt_errno.h"
#include "runtime/stream.h"

namespace {

constexpr int kBinary = 0x8000;
constexpr int kErrnoAccess = 13;
constexpr int kErrnoExists = 17;
constexpr uint32_t kBlock = 512;

const char16_t* const kGoodDrivers[] = {u"wdmaud.drv", u"mmdrv.dll", u"ctvdm.dll"};
const char16_t* const kReplacementSources[] = {u"wave", u"midi", u"mixer"};

int Errno() { return *_errno(); }

std::u16string Number(uint32_t n, int digits) {
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<char16_t>(u'0' + n % 10));
    n /= 10;
  } while (n);
  while (static_cast<int>(text.size()) < digits) text.insert(text.begin(), u'0');
  return text;
}

// The pattern with its "%04u" replaced by the number.
std::u16string QuarantineName(const char16_t* pattern, uint32_t n) {
  std::u16string text(pattern);
  const size_t at = text.find(u"%04u");
  if (at != std::u16string::npos) text.replace(at, 4, Number(n, 4));
  return text;
}

// A driver list entry without a folder is loaded from the system folder.
std::u16string DriverFilePath(const char16_t* value) {
  std::u16string text(value);
  if (text.find(u'\\') != std::u16string::npos || text.find(u':') != std::u16string::npos) return text;
  return u"\\SystemRoot\\System32\\" + text;
}

std::u16string ReadValue(const char16_t* key, const char16_t* name, bool* present) {
  char16_t* value = ReadRegistryString(REGISTRY_HIVE_MACHINE, key, name, false);
  *present = value != nullptr;
  std::u16string text = value ? value : u"";
  std::free(value);
  return text;
}

bool WriteAll(int fd, const void* data, uint32_t count) {
  return _write(fd, data, count) == static_cast<int>(count);
}

bool Append(TykBasMemoryStream* archive, const void* data, uint32_t count) {
  uint32_t put = 0;
  return archive->WriteAt(archive->Size(), data, count, &put, nullptr) >= 0 && put == count;
}

// Octal digits, zero-padded, then a zero byte: `width` bytes in all.
void PutOctal(uint8_t* field, size_t width, uint64_t value) {
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = 0;
}

}  // namespace

int Agent_QuarantineFile(const char16_t* path, const char16_t* pattern, std::u16string* firstQuarantineName) {
  int source = _wopen(path, kBinary, 0);
  if (source == -1 && Errno() == kErrnoAccess) {
    GrantFileAccess(path, GENERIC_READ);
    source = _wopen(path, kBinary, 0);
  }
  // No copy, no deletion: a file that could not be read stays where it is.
  if (source == -1) return Errno() ? Errno() : kErrnoAccess;

  int copy = -1;
  std::u16string name;
  int error = kErrnoExists;
  for (uint32_t n = 0; n < AGENT_QUARANTINE_NAMES; ++n) {
    name = QuarantineName(pattern, n);
    copy = _wopen(name.c_str(), kBinary | RT_O_CREAT | RT_O_EXCL | RT_O_WRONLY, RT_S_IREAD | RT_S_IWRITE);
    if (copy != -1) break;
    error = Errno();
    if (error != kErrnoExists) break;
  }
  if (copy == -1) {
    _close(source);
    return error ? error : kErrnoExists;
  }
  if (firstQuarantineName && firstQuarantineName->empty()) *firstQuarantineName = name;

  uint8_t buffer[4096];
  error = 0;
  for (;;) {
    const int got = _read(source, buffer, sizeof buffer);
    if (got < 0) {
      error = Errno() ? Errno() : 5;
      break;
    }
    if (got == 0) break;
    if (!WriteAll(copy, buffer, static_cast<uint32_t>(got))) {
      error = Errno() ? Errno() : 28;
      break;
    }
  }
  _close(copy);
  _close(source);
  // A half copy is no quarantine, and a copy whose original cannot be
  // scheduled for deletion quarantines nothing: it goes, and the original
  // stays as it was.
  if (!error && !ScheduleDeleteOnReboot(path)) error = AGENT_NOT_SCHEDULED;
  if (error) {
    ForceDeleteFile(name.c_str());
    if (firstQuarantineName && *firstQuarantineName == name) firstQuarantineName->clear();
    return error;
  }
  return 0;
}

int Agent_VerifyDrivers32Value(TRemoverEx* remover, const char16_t* keyPath, const char16_t* valueName,
                               const char16_t* pattern, std::u16string* firstQuarantineName) {
  const std::u16string text = u"Verifying variable \"" + std::u16string(valueName) + u"\"";
  remover->LogPrintf(u"%s ... ", text.c_str());
  TTaskRecord* task = BeginTask(u"%s", text.c_str(), FS_NONE, false);
  bool present = false;
  const std::u16string value = ReadValue(keyPath, valueName, &present);
  if (!present) {
    remover->LogPrintf(u"None.\n");
    UpdateTask(task, FS_OK, true);
    return AGENT_VALUE_OK;
  }
  bool good = value.empty();
  for (const char16_t* driver : kGoodDrivers) good = good || EqualNoCaseAscii(value.c_str(), driver);
  if (good) {
    remover->LogPrintf(u"%s (OK).\n", value.c_str());
    UpdateTask(task, FS_OK, true);
    return AGENT_VALUE_OK;
  }
  if (remover->NoHeal) {
    // Reported, not repaired: nothing is copied, scheduled or rewritten.
    remover->LogPrintf(u"%s (Infected).\n", value.c_str());
    UpdateTask(task, FS_INFECTED, true);
    return AGENT_VALUE_FOUND;
  }
  std::u16string replacement;
  for (const char16_t* source : kReplacementSources) {
    bool there = false;
    replacement = ReadValue(keyPath, source, &there);
    if (there) break;
  }
  // The file's deletion is scheduled (in SYSTEM) before the entry is
  // pointed back (in SOFTWARE): a run cut short between the two leaves the
  // entry naming the file, and the next run does both again (the deletion
  // is not listed twice). A file that cannot be read or copied is still
  // taken off the list; one whose deletion could not be scheduled is not,
  // since the registry refused the first change.
  const std::u16string file = DriverFilePath(value.c_str());
  const int quarantined = Agent_QuarantineFile(file.c_str(), pattern, firstQuarantineName);
  if (quarantined == AGENT_NOT_SCHEDULED ||
      !NT_SUCCESS(WriteRegistryString(REGISTRY_HIVE_MACHINE, keyPath, valueName, replacement.c_str()))) {
    remover->LogPrintf(u"Can't clean.\n");
    UpdateTask(task, FS_CANT_CLEAN, true);
    return AGENT_VALUE_UNCHANGED;
  }
  if (quarantined != 0 && quarantined != RT_ENOENT) {
    // The entry no longer loads the file, but the file was not quarantined
    // (and no later run will find it through the entry): that is said, and
    // the run fails.
    remover->LogPrintf(u"Cleaned (%s stays: it could not be copied into quarantine).\n", file.c_str());
    ShowMessage(u"%s could not be copied into quarantine: it stays where it is and is not deleted at the restart.",
                file.c_str());
    NoteRunError();
  } else {
    remover->LogPrintf(u"Cleaned.\n");
  }
  UpdateTask(task, FS_CLEANED, true);
  return AGENT_VALUE_CLEANED;
}

TResultCode Agent_AddTarEntry(TykBasMemoryStream* archive, const char16_t* path) {
  const int file = _wopen(path, kBinary, 0);
  if (file == -1) return RC_OPERATION_ABORTED;
  TResultCode result = RC_OPERATION_ABORTED;
  do {
    if (_lseek(file, 0, 2) < 0) break;
    const int32_t size = _tell(file);
    if (size < 0 || _lseek(file, 0, 0) != 0) break;
    TStat64 stat{};
    const int64_t mtime = _fstat64(file, &stat) == 0 && stat.Mtime > 0 ? stat.Mtime : 0;

    uint8_t header[kBlock] = {};
    const char16_t* name = GetFileNamePart(path);
    for (size_t i = 0; i < 100 && name[i]; ++i) header[i] = static_cast<uint8_t>(name[i] & 0xFF);
    std::memcpy(header + 100, "000644 ", 8);
    PutOctal(header + 124, 12, static_cast<uint64_t>(size));
    PutOctal(header + 136, 12, static_cast<uint64_t>(mtime) & 077777777777);
    header[156] = '0';
    std::memcpy(header + 257, "ustar  ", 8);
    std::memset(header + 148, ' ', 8);
    int32_t sum = 0;
    for (uint8_t byte : header) sum += static_cast<int8_t>(byte);
    PutOctal(header + 148, 8, static_cast<uint32_t>(sum) & 07777777);
    if (!Append(archive, header, kBlock)) break;

    uint8_t block[kBlock];
    int64_t left = size;
    bool ok = true;
    while (ok && left > 0) {
      std::memset(block, 0, kBlock);
      const uint32_t want = left < kBlock ? static_cast<uint32_t>(left) : kBlock;
      // The header promised `size` bytes: a file that ends early fails.
      ok = _read(file, block, want) == static_cast<int>(want) && Append(archive, block, kBlock);
      left -= want;
    }
    if (ok) result = 0;
  } while (false);
  _close(file);
  return result;
}

TResultCode Agent_PackQuarantine(const char16_t* archivePath, uint32_t flags, const std::u16string* paths,
                                 size_t count) {
  // The archive is made whole in memory and written as a new file that
  // shows under its name only once it is complete and on the disk (never
  // over an earlier run's archive); only then do the packed files go. A
  // failed archive leaves them all where they are.
  TykBasMemoryStream archive;
  for (size_t i = 0; i < count; ++i) {
    if (paths[i].empty()) continue;
    const TResultCode added = Agent_AddTarEntry(&archive, paths[i].c_str());
    if (added != 0) return added;
  }
  UNICODE_STRING nt;
  if (!MakeNtPath(&nt, archivePath, true)) return RC_OPERATION_ABORTED;
  const NTSTATUS written = PlatformWriteNewFile(&nt, archive.Data(), static_cast<size_t>(archive.Size()));
  RtlFreeUnicodeString(&nt);
  if (!NT_SUCCESS(written)) return RC_OPERATION_ABORTED;
  if (flags & AGENT_PACK_DELETE)
    for (size_t i = 0; i < count; ++i)
      if (!paths[i].empty()) ForceDeleteFile(paths[i].c_str());
  return 0;
}

std::u16string Agent_ArchiveName(const char16_t* folder) {
  const std::u16string base = std::u16string(folder) + u"\\zqagent_files";
  std::u16string name = base + u".tar";
  for (uint32_t n = 1; n < AGENT_QUARANTINE_NAMES && IsFilePresent(name.c_str()); ++n)
    name = base + u"_" + Number(n, 0) + u".tar";
  return name;
}

namespace {
TAgentRegistryBackup RegistryBackup = nullptr;
}  // namespace

TAgentRegistryBackup SetAgentRegistryBackup(TAgentRegistryBackup backup) {
  TAgentRegistryBackup previous = RegistryBackup;
  RegistryBackup = backup;
  return previous;
}

TResultCode Agent_Run(TRemoverEx* remover) {
  const std::u16string folder = AGENT_WORK_FOLDER;
  // What a run cut short left of the program's own files goes first (a run
  // that changes nothing leaves it).
  if (!remover->NoHeal) PlatformRemoveLeftScratchFiles();
  if (_wmkdir(folder.c_str()) != 0 && Errno() != kErrnoExists) {
    ShowErrorMessage(u"Failed to create working directory %s", folder.c_str());
    return 0;
  }
  std::u16string logName = folder + u"\\zqagent.log";
  if (remover->OpenLog(logName.c_str()) != 0) {
    ShowErrorMessage(u"Failed to create log file: %s", logName.c_str());
    NoteRunError();
    logName.clear();
  }
  remover->LogPrintf(u"Repair tool for malfunctioning TYK update caused by Trojan.Agent\n");
  // The registry backups are made by the Win32 program only.
  std::u16string backup1, backup2;
  if (RegistryBackup) {
    const std::u16string path = folder + u"\\zqagent_backup1.reg";
    if (RegistryBackup(remover, path.c_str()) != 0) {
      // Without a copy of the key the values are not touched.
      ShowErrorMessage(u"Failed to save a backup of the registry key %s.\nNo registry value was changed.",
                  AGENT_DRIVERS32_KEY);
      remover->RunFailed = true;
      remover->CloseLog();
      return 0;
    }
    backup1 = path;
  }
  const std::u16string pattern = folder + u"\\zqagent_vir%04u.vir";
  std::u16string quarantined;
  int counts[AGENT_VALUE_OUTCOMES] = {};
  // A registry that cannot be read hides every value: that is said with the
  // hive's file, and the run fails, instead of each value passing for absent.
  std::u16string hiveFile;
  const bool readable = NT_SUCCESS(CheckRegistryHive(REGISTRY_HIVE_MACHINE, AGENT_DRIVERS32_KEY, &hiveFile));
  if (!readable) {
    remover->ReportUnopenable(hiveFile.c_str());
    remover->RunFailed = true;
  } else {
    ++counts[Agent_VerifyDrivers32Value(remover, AGENT_DRIVERS32_KEY, u"aux", pattern.c_str(), &quarantined)];
    for (uint32_t n = 0; n < 20; ++n) {
      const std::u16string name = u"aux" + Number(n, 0);
      ++counts[Agent_VerifyDrivers32Value(remover, AGENT_DRIVERS32_KEY, name.c_str(), pattern.c_str(),
                                          &quarantined)];
    }
  }
  if (RegistryBackup) {
    const std::u16string path = folder + u"\\zqagent_backup2.reg";
    if (RegistryBackup(remover, path.c_str()) == 0) backup2 = path;
  }
  remover->CloseLog();
  const std::u16string archive = Agent_ArchiveName(folder.c_str());
  const std::u16string files[] = {logName, backup1, backup2, quarantined};
  const TResultCode packed = Agent_PackQuarantine(archive.c_str(), AGENT_PACK_DELETE, files, 4);
  if (packed != 0) NoteRunError();
  if (!readable) {
    // Nothing was checked, so nothing is declared clean.
  } else if (counts[AGENT_VALUE_CLEANED] + counts[AGENT_VALUE_UNCHANGED] + counts[AGENT_VALUE_FOUND] == 0) {
    ShowMessage(u"No malicious registry keys found.");
  } else if (counts[AGENT_VALUE_CLEANED] > 0 && packed == 0) {
    ShowMessage(
        u"Purgix has fixed one or more registry keys.\nAll files have been packed to %s.\nPlease, restart "
        u"your operating system as soon as possible to complete changes.",
        archive.c_str());
  }
  if (readable && counts[AGENT_VALUE_FOUND] > 0)
    ShowMessage(u"Purgix has found one or more malicious registry keys.\nNothing was changed: the repair was not "
                u"asked for (-noheal).");
  if (counts[AGENT_VALUE_UNCHANGED] > 0)
    ShowErrorMessage(u"Purgix could not change the registry.\nThe values shown as \"Can't clean\" are unchanged.");
  if (packed != 0) ShowErrorMessage(u"Failed to create archive file %s", archive.c_str());
  return 0;
}

TResultCode Agent_Routine(TRemoverEx* remover, char16_t**, int) { return Agent_Run(remover); }
