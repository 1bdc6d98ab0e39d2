// Calls the Win32 program's services the way the program does, without its
// dialog, for win32_services_wine.sh: each case prints "PASS name" or
// "FAIL name: detail"; the script then reads the registry and the files back
// with Wine's own tools. Task rows reach a front end that prints them as
// "ROW text = status".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "families/agent.h"
#include "remover/boot/boot_script_text.h"
#include "remover/framework/front_end.h"
#include "remover/framework/remover.h"
#include "families/remover_rows.h"
#include "remover/framework/remover_table.h"
#include "remover/boot/work_routine.h"
#include "win32/boot_run_installer.h"
#include "win32/induc_repair.h"
#include "win32/registry_backup.h"
#include "win32/resource_ids.h"
#include "win32/tests/services_probe_ids.h"
#include "win32/win32_services.h"

bool ReadRegistryStringProbe(int root, const char* keyPath, const char* valueName, bool deleteAfterRead,
                             std::string* text);
uint32_t WriteRegistryStringProbe(int root, const char* keyPath, const char* text, const char* valueName);

namespace {

int Failures = 0;

void Check(const char* name, bool ok, const std::string& detail = "") {
  if (ok) {
    std::printf("PASS %s\n", name);
  } else {
    std::printf("FAIL %s: %s\n", name, detail.c_str());
    ++Failures;
  }
  std::fflush(stdout);
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 128 ? static_cast<char>(c) : '?');
  return out;
}

bool FileThere(const char* path) {
  if (FILE* f = std::fopen(path, "rb")) {
    std::fclose(f);
    return true;
  }
  return false;
}

class TPrintingFrontEnd : public TFrontEnd {
 public:
  bool ShouldStop() override { return false; }
  void SetTitleV(const char16_t*, va_list) override {}
  void ShowFolder(const char16_t*) override {}
  TTaskRecord* BeginTask(const char16_t* format, const char16_t*, int32_t status, bool finish) override {
    auto* task = new TTaskRecord;
    task->Text = format;
    return UpdateTask(task, status, finish);
  }
  TTaskRecord* UpdateTask(TTaskRecord* task, int32_t status, bool finish) override {
    if (!task) return nullptr;
    task->Status = status;
    if (!finish) return task;
    std::printf("ROW %s = %d\n", Narrow(task->Text).c_str(), status);
    std::fflush(stdout);
    delete task;
    return nullptr;
  }
  bool AskYesNo(const char16_t*, const char16_t*, bool*) override { return false; }
  void ShowMessageV(const char16_t* format, va_list) override {
    std::printf("MESSAGE %s\n", Narrow(format).c_str());
  }
};

// The boot run: the script the work routine builds, installed under names
// the script checks; then the failures that must leave nothing behind.
void BootRunCases() {
  Check("image available", IsBootImageAvailable());
  Check("image of this processor", win32::GetNativeImageResourceId() == IDR_BOOT_NATIVE_X64);
  std::string script;
  Check("script built", ExpandBootScriptTemplate(DEFAULT_BOOT_SCRIPT_TEMPLATE, {u"<all>", u"D:\\data"},
                                                 u"Win32/Virut", u"C:\\zqtest.log", u"", &script));
  uint32_t r = SetupBootRun(u"zqtest", script.c_str());
  Check("installed", r == 0, std::to_string(r));
  r = SetupBootRun(u"ZQTEST", script.c_str());
  Check("installed again in other case", r == 0, std::to_string(r));
  r = SetupBootRun(u"..\\..\\zqescape", script.c_str());
  Check("short name with folders refused", r == 123, std::to_string(r));
  Check("nothing written outside the system folder", !FileThere("C:\\zqescape.nt"));
  // The script path is a folder (made by the test script): its write fails,
  // and the program file written before must not stay.
  r = SetupBootRun(u"zqfail", script.c_str());
  Check("script failure reported", r != 0, std::to_string(r));
  Check("program file of a failed set-up removed", !FileThere("C:\\windows\\system32\\zqfail.nt"));
  r = win32::ExtractResourceToFile("C:\\small.bin", "RT_BINARY_NATIVE", IDR_PROBE_SMALL);
  Check("resource under 256 bytes", r == 50 && !FileThere("C:\\small.bin"), std::to_string(r));
  r = win32::ExtractResourceToFile("C:\\exact.bin", "RT_BINARY_NATIVE", IDR_PROBE_EXACT);
  Check("resource of 256 bytes", r == 0 && FileThere("C:\\exact.bin"), std::to_string(r));
  r = win32::ExtractResourceToFile("C:\\none.bin", "RT_BINARY_NATIVE", 4321);
  Check("missing resource", r == 1813 /* ERROR_RESOURCE_TYPE_NOT_FOUND */ || r == 1814, std::to_string(r));
}

// The Windows 9x and ME branches, called directly (Wine reports an NT
// system): the placeholder image stops both before anything is written. The
// start-up batch file gains its line once.
void LegacyCases() {
  std::string script = "[ScanFiles]\r\n";
  uint32_t r = win32::InstallBootRunWin9x(script.c_str(), "zqtest");
  Check("Windows 9x branch stops at the placeholder", r == 50 && !FileThere("C:\\zqtest.exe") &&
                                                          !FileThere("C:\\zqtest.lst"),
        std::to_string(r));
  r = win32::InstallBootRunWinMe(script.c_str());
  Check("Windows ME branch stops at the placeholder", r == 50, std::to_string(r));
  r = win32::AddAutoexecLine("C:\\zqtest.exe");
  Check("no batch file", r == 2, std::to_string(r));
  if (FILE* f = std::fopen("C:\\autoexec.bat", "wb")) {
    std::fputs("@ECHO OFF\r\nPATH C:\\DOS\r\n", f);
    std::fclose(f);
  }
  r = win32::AddAutoexecLine("C:\\zqtest.exe");
  Check("line added", r == 0, std::to_string(r));
  r = win32::AddAutoexecLine("c:\\ZQTEST.EXE");
  Check("line there in another case", r == 0, std::to_string(r));
}

// The registry strings of the helpers (the test script seeded the values
// under HKCU\Software\PurgixProbe).
void RegistryCases() {
  std::string text;
  bool ok = ReadRegistryStringProbe(1, "Software\\PurgixProbe", "Plain", false, &text);
  Check("string read", ok && text == "plain text", text);
  ok = ReadRegistryStringProbe(1, "Software\\PurgixProbe", "Once", true, &text);
  Check("string read and deleted", ok && text == "read me once", text);
  ok = ReadRegistryStringProbe(1, "Software\\PurgixProbe", "Once", false, &text);
  Check("deleted value is gone", !ok, text);
  ok = ReadRegistryStringProbe(1, "Software\\PurgixProbe", "Expand", false, &text);
  Check("expandable string expanded", ok && text == "C:\\windows\\system32", text);
  ok = ReadRegistryStringProbe(1, "Software\\PurgixProbe", "Empty", false, &text);
  Check("empty value reads as none", !ok, text);
  ok = ReadRegistryStringProbe(7, "Software\\PurgixProbe", "Plain", false, &text);
  Check("unknown root opens nothing", !ok, text);
  uint32_t r = WriteRegistryStringProbe(1, "Software\\PurgixProbe\\Missing", "x", "Value");
  Check("write to a missing key", r == 2, std::to_string(r));
  r = WriteRegistryStringProbe(1, "Software\\PurgixProbe", "written", "Written");
  Check("write", r == 0, std::to_string(r));
}

void PagingFileCase(const char* expected) {
  TRemoverEx remover;
  const std::string got = remover.SkipFiles ? Narrow(remover.SkipFiles) : std::string("<none>");
  Check("paging file skipped", got == expected, got);
}

void BackupCases() {
  TRemoverEx remover;
  uint32_t r = win32::Agent_ExportRegistryKey("C:\\TykTemp\\zqagent_backup1.reg", &remover);
  Check("backup saved", r == 0 && FileThere("C:\\TykTemp\\zqagent_backup1.reg"), std::to_string(r));
  r = win32::Agent_ExportRegistryKey("C:\\no such folder\\zqagent_backup1.reg", &remover);
  Check("backup into a missing folder fails", r != 0, std::to_string(r));
  r = win32::Agent_ExportRegistryKey("C:\\TykTemp\\a\" /x \"b.reg", &remover);
  Check("backup path with a quote refused", r == 123, std::to_string(r));
}

void InducCases() {
  TRemoverEx remover;
  SpecialRoutineTable[2].Routine(&remover, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  InstallWin32Services();
  TPrintingFrontEnd frontEnd;
  SetFrontEnd(&frontEnd);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "boot") {
    BootRunCases();
  } else if (command == "registry") {
    RegistryCases();
  } else if (command == "legacy") {
    LegacyCases();
  } else if (command == "paging" && argc > 2) {
    PagingFileCase(argv[2]);
  } else if (command == "backup") {
    BackupCases();
  } else if (command == "induc") {
    InducCases();
  } else {
    std::printf("usage: services_probe boot | registry | legacy | paging EXPECTED | backup | induc\n");
    return 2;
  }
  SetFrontEnd(nullptr);
  std::printf("END %d failure(s)\n", Failures);
  return Failures == 0 ? 0 : 1;
}
