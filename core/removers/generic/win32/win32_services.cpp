#include "win32/win32_services.h"

#include <string>

#include "families/agent.h"
#include "families/remover_rows.h"
#include "platform/win/unfollowed_links.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/front_end.h"
#include "remover/framework/remover.h"
#include "remover/framework/remover_table.h"
#include "remover/boot/work_routine.h"
#include "runtime/file_security.h"
#include "win32/boot_run_installer.h"
#include "win32/induc_repair.h"
#include "win32/registry_backup.h"
#include "win32/text_8bit.h"

namespace {

constexpr size_t kInducRoutine = 2;
constexpr uint32_t kInvalidName = 123;  // ERROR_INVALID_NAME

static_assert(win32::INDUC_OK == FS_OK && win32::INDUC_INFECTED == FS_INFECTED &&
              win32::INDUC_CANT_CLEAN == FS_CANT_CLEAN && win32::INDUC_CLEANED == FS_CLEANED &&
              win32::INDUC_FAILED == FS_FAILED && win32::INDUC_NOT_FOUND == FS_NOT_FOUND);

uint32_t SetupBootRunWin32(const char16_t* shortName, const char* script) {
  std::string name;
  if (!NarrowPath(shortName, &name)) return kInvalidName;
  return win32::InstallBootRun(script, name.c_str());
}

TResultCode ExportAgentKey(TRemoverEx* remover, const char16_t* backupPath) {
  std::string path;
  if (!NarrowPath(backupPath, &path)) return static_cast<TResultCode>(kInvalidName);
  return static_cast<TResultCode>(win32::Agent_ExportRegistryKey(path.c_str(), remover));
}

void ReadPagingFilesHook(TRemoverEx* remover) { win32::ReadPagingFiles(remover); }

}  // namespace

namespace win32 {

TResultCode Induc_Run(TRemoverEx*, char16_t**, int) {
  for (unsigned version = 4; version <= 7; ++version) {
    std::u16string text = u"Verifying installation of Delphi ";
    text += static_cast<char16_t>(u'0' + version);
    text += u".0 ...";
    TTaskRecord* task = BeginTask(text.c_str(), nullptr, FS_NONE, false);
    std::string root;
    if (!win32::ReadDelphiRoot(version, &root)) {
      UpdateTask(task, FS_NOT_FOUND, true);
      continue;
    }
    std::u16string why;
    const int status = win32::Induc_RepairInstallation(root.c_str(), &why);
    // The reason after the row's text, as other rows say theirs.
    if (task && !why.empty()) task->Text += u" (" + why + u")";
    UpdateTask(task, status, true);
    if (status != FS_CLEANED) continue;
    TTaskRecord* protect = BeginTask(u"Protecting Delphi installation ...", nullptr, FS_NONE, false);
    UpdateTask(protect, win32::Induc_ProtectInstallation(root.c_str()), true);
  }
  return 0;
}

uint32_t Agent_ExportRegistryKey(const char* backupPath, TRemoverEx* remover) {
  constexpr char16_t kSavingBackup[] = u"Saving backup of the registry key";
  remover->LogPrintf(u"%s ... ", kSavingBackup);
  TTaskRecord* task = BeginTask(kSavingBackup, nullptr, FS_NONE, false);
  std::string key;
  uint32_t result = kInvalidName;
  if (NarrowPath(AGENT_DRIVERS32_KEY, &key)) result = ExportMachineKey(key.c_str(), backupPath);
  UpdateTask(task, result == 0 ? FS_SUCCEEDED : FS_FAILED, true);
  remover->LogPrintf(result == 0 ? u"OK\n" : u"Failed\n");
  return result;
}

void ReadPagingFiles(TRemoverEx* remover) {
  const std::u16string path = WidenPath(ReadPagingFileSkipPath());
  if (path.empty()) return;
  delete[] remover->SkipFiles;
  remover->SkipFiles = new char16_t[path.size() + 1]();
  path.copy(remover->SkipFiles, path.size());
}

int Induc_ProtectInstallation(const char* root) {
  // Read and execute for Everyone only: the unit, then its folder.
  constexpr ACCESS_MASK kReadExecute = 0x80000020;  // GENERIC_READ | FILE_EXECUTE
  const std::u16string base = WidenPath(root);
  const std::u16string unit = base + u"\\Lib\\SysConst.dcu";
  const std::u16string folder = base + u"\\Lib";
  if (!NT_SUCCESS(GrantFileAccess(unit.c_str(), kReadExecute))) return FS_FAILED;
  if (!NT_SUCCESS(GrantFileAccess(folder.c_str(), kReadExecute))) return FS_FAILED;
  return FS_OK;
}

}  // namespace win32

void InstallWin32Services() {
  SetRemoverTables(&FamilyRemoverTables);
  SetUnfollowedLinkQuery(PlatformUnfollowedLink);
  SetBootRunSetup(SetupBootRunWin32);
  SetBootImageCheck(win32::IsBootImageAvailable);
  SetPagingFileReader(ReadPagingFilesHook);
  SetAgentRegistryBackup(ExportAgentKey);
  SpecialRoutineTable[kInducRoutine].Routine = win32::Induc_Run;
}
