// Start-up of the Win32 program Purgix: WinMain and the application main,
// which prepares the process, checks the user's rights, takes the run lock,
// pauses the resident shield, chooses the remover row and runs the main dialog.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <string>

#include "families/setting_files.h"
#include "platform/run_lock.h"
#include "remover/boot/run_lock_refusal.h"
#include "runtime/shield.h"
#include "win32/gui_main.h"
#include "win32/gui_work.h"
#include "win32/gui_windows.h"
#include "win32/resource_ids.h"

namespace {

// True when the caller's token passes an access check against a security
// descriptor that grants access to the Administrators group alone. Every
// failure on the way answers false.
bool IsAdministrator() {
  // Systems outside the NT line have no rights to check.
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExA(&version) && version.dwPlatformId != VER_PLATFORM_WIN32_NT) return true;
  HANDLE thread = nullptr, token = nullptr;
  PSID admins = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL acl = nullptr;
  bool answer = false;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, TRUE, &thread)) {
    if (GetLastError() != ERROR_NO_TOKEN ||
        !OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &thread))
      return false;
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (DuplicateToken(thread, SecurityImpersonation, &token) &&
      AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                               &admins)) {
    const DWORD aclSize = GetLengthSid(admins) + 16 + sizeof(ACL);
    descriptor = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, SECURITY_DESCRIPTOR_MIN_LENGTH);
    acl = static_cast<PACL>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, aclSize));
    constexpr DWORD kRead = 1, kWrite = 2;
    if (descriptor && acl && InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        InitializeAcl(acl, aclSize, ACL_REVISION2) && AddAccessAllowedAce(acl, ACL_REVISION2, kRead | kWrite, admins) &&
        SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE) &&
        SetSecurityDescriptorGroup(descriptor, admins, FALSE) && SetSecurityDescriptorOwner(descriptor, admins, FALSE) &&
        IsValidSecurityDescriptor(descriptor)) {
      GENERIC_MAPPING mapping{kRead, kWrite, 0, kRead | kWrite};
      unsigned char privileges[sizeof(PRIVILEGE_SET) + 3 * sizeof(LUID_AND_ATTRIBUTES)] = {};
      DWORD privilegesSize = sizeof privileges;
      DWORD granted = 0;
      BOOL status = FALSE;
      if (AccessCheck(descriptor, token, kRead, &mapping, reinterpret_cast<PPRIVILEGE_SET>(privileges),
                      &privilegesSize, &granted, &status))
        answer = status != FALSE;
    }
  }
  if (acl) HeapFree(GetProcessHeap(), 0, acl);
  if (descriptor) HeapFree(GetProcessHeap(), 0, descriptor);
  if (admins) FreeSid(admins);
  if (token) CloseHandle(token);
  CloseHandle(thread);
  return answer;
}

}  // namespace

int GuiMain() {
  uint32_t cookie = 0;
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  InitCommonControls();
  PrepareProcess();
  if (!IsAdministrator() &&
      ShowMessageBox(MainWindow, u"Question",
                     u"This tool requires administrator rights to work properly.\nDo you want to continue ?",
                     nullptr, nullptr, 0x24) != IDYES)
    return 3;
  std::string settingWhat, settingProblem;
  if (!LoadFamilySettingFiles(&settingWhat, &settingProblem)) {
    std::u16string text;
    for (unsigned char c : settingWhat + " cannot be used.\n" + settingProblem) text.push_back(c);
    if (!text.empty() && text[0] >= u'a' && text[0] <= u'z') text[0] = static_cast<char16_t>(text[0] - u'a' + u'A');
    text += u"\nPurgix cannot continue";
    ShowError(u"%s", text.c_str());
    return 3;
  }
  // One run at a time on this Windows, as the boot-time program: two runs
  // over the same files would undo each other's repairs.
  TPlatformRunLock runLock;
  std::string why;
  if (const TPlatformRunLock::TResult held = runLock.Acquire(&why); held != TPlatformRunLock::HELD) {
    ShowError(u"%s", RunLockRefusal(held, why).c_str());
    return 3;
  }
  if (!ControlResidentShield(&cookie, true)) {
    ShowError(u"Cannot disable the resident shield.\nPurgix cannot continue");
    return 3;
  }
  // The arguments as Unicode, so no file name is lost; argument 0 is the
  // program's full path, as the boot-time program gets its image path (the
  // row is chosen by its name and a boot script is looked for beside it).
  int argc = 0;
  LPWSTR* wideArgv = CommandLineToArgvW(GetCommandLineW(), &argc);
  char16_t** argv = reinterpret_cast<char16_t**>(wideArgv);
  wchar_t ownPath[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, ownPath, MAX_PATH);
  if (argv && argc > 0 && n > 0 && n < MAX_PATH) argv[0] = reinterpret_cast<char16_t*>(ownPath);
  if (!argv) argc = 0;
  const char16_t* programPath = argc > 0 ? argv[0] : reinterpret_cast<char16_t*>(ownPath);
  TRemoverChoice how = REMOVER_CHOSEN_BY_NAME;
  TMainDialogParams params{ChooseGuiRemoverRow(programPath, &how), argv, argc, &runLock};
  // A copy whose name chose no family (a browser's "zqvirut (1).exe") says
  // which family it removes before it scans, rather than passing files it
  // does not know for clean.
  const std::u16string notice = RemoverChoiceNotice(programPath, params.Row, how);
  if (!notice.empty()) ShowMessageBox(MainWindow, u"Information", notice.c_str(), nullptr, nullptr, MB_ICONINFORMATION);
  const INT_PTR result = DialogBoxParamW(ModuleInstance, MAKEINTRESOURCEW(IDD_MAIN), MainWindow, MainDlgProc,
                                         reinterpret_cast<LPARAM>(&params));
  ControlResidentShield(&cookie, false);
  if (wideArgv) LocalFree(wideArgv);
  return static_cast<int>(result);
}

// The process's exit code is the application main's result: 3 tells a
// script that the run did not happen.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  ModuleInstance = instance;
  return GuiMain();
}
