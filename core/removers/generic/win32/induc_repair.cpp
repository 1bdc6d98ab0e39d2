#include "win32/induc_repair.h"

#include <windows.h>

#include <string>
#include <vector>

#include "win32/repair_rules.h"
#include "win32/system_helpers.h"

namespace win32 {
namespace {

std::string UnitPath(const std::string& root) { return root + "\\Lib\\SysConst.dcu"; }

// The unit is there and does not hold the virus's line.
bool IsCleanUnit(const std::string& path) {
  return IsFilePresentWin32(path.c_str()) && Induc_IsSysConstInfected(path.c_str()) == 0;
}

// A new folder of its own under `parent`: no file of the user is written
// over by the copy of the source or by what the compiler writes beside it.
bool MakeWorkFolder(const std::string& parent, std::string* folder) {
  const DWORD seed = GetCurrentProcessId() * 7919u + GetTickCount();
  for (DWORD attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    wsprintfA(name, "\\~purgix%08lX", static_cast<unsigned long>(seed + attempt));
    std::string candidate = parent + name;
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      *folder = std::move(candidate);
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

}  // namespace

int Induc_IsSysConstInfected(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  int result = 0;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart >= INDUC_UNIT_MIN_BYTES &&
      size.QuadPart <= INDUC_UNIT_MAX_BYTES) {
    std::vector<uint8_t> data(static_cast<size_t>(size.QuadPart));
    size_t have = 0;
    DWORD got = 0;
    while (have < data.size() &&
           ReadFile(file, data.data() + have, static_cast<DWORD>(data.size() - have), &got, nullptr) && got != 0)
      have += got;
    if (have == data.size() && HoldsInducLine(data.data(), data.size())) result = INDUC_INFECTED;
  }
  CloseHandle(file);
  return result;
}

uint32_t Induc_RebuildSysConst(const char* rootText) {
  const std::string root = rootText;
  const std::string source = root + "\\Source\\Rtl\\Sys\\SysConst.pas";
  if (!IsFilePresentWin32(source.c_str())) return ERROR_FILE_NOT_FOUND;
  std::string work;
  if (!MakeWorkFolder(root + "\\Lib", &work)) return GetLastError() ? GetLastError() : ERROR_CAN_NOT_COMPLETE;
  const std::string copy = work + "\\SysConst.pas";
  const std::string built = work + "\\SysConst.dcu";
  DWORD result = 0;
  if (!CopyFileA(source.c_str(), copy.c_str(), TRUE)) result = GetLastError();
  if (result == 0) {
    const std::string compiler = root + "\\Bin\\Dcc32.exe";
    const std::string command = "\"" + compiler + "\" \"" + copy + "\"";
    DWORD exitCode = 1;
    const DWORD run = RunProgramToEnd(compiler, command, false, INDUC_COMPILE_TIMEOUT_MS, &exitCode);
    if (run != 0 || exitCode != 0 || !IsFilePresentWin32(built.c_str()))
      result = ERROR_CAN_NOT_COMPLETE;
    else if (!IsCleanUnit(built))
      result = ERROR_INVALID_DATA;
    else if (!MoveFileExA(built.c_str(), UnitPath(root).c_str(), MOVEFILE_REPLACE_EXISTING))
      result = GetLastError();
  }
  DeleteFileA(copy.c_str());
  DeleteFileA(built.c_str());
  RemoveDirectoryA(work.c_str());
  return result;
}

int Induc_RepairInstallation(const char* rootText, std::u16string* why) {
  const std::string root = rootText;
  const std::string unit = UnitPath(root);
  if (Induc_IsSysConstInfected(unit.c_str()) == 0) return INDUC_OK;
  const std::string backup = root + "\\Lib\\SysConst.bak";
  const char16_t* reason = nullptr;
  DWORD error = 0;
  // The backup replaces the unit in one move, and only when it is clean
  // itself; otherwise the unit is rebuilt.
  if (IsCleanUnit(backup)) {
    if (!MoveFileExA(backup.c_str(), unit.c_str(), MOVEFILE_REPLACE_EXISTING)) reason = u"backup not moved";
  } else {
    error = Induc_RebuildSysConst(root.c_str());
    if (error == ERROR_FILE_NOT_FOUND) reason = u"no source";
    if (error == ERROR_CAN_NOT_COMPLETE) reason = u"compiler failed";
    if (error == ERROR_INVALID_DATA) reason = u"build infected";
  }
  if (!reason && !error && IsCleanUnit(unit)) return INDUC_CLEANED;
  if (why) {
    if (reason) {
      *why = reason;
    } else if (error) {
      char code[24];
      wsprintfA(code, "error %lu", static_cast<unsigned long>(error));
      why->assign(code, code + std::char_traits<char>::length(code));
    } else {
      *why = u"still infected";
    }
  }
  return INDUC_CANT_CLEAN;
}

bool ReadDelphiRoot(unsigned version, std::string* root) {
  char key[64];
  wsprintfA(key, "Software\\Borland\\Delphi\\%u.0", version);
  std::string text;
  if (!ReadRegistryStringWin32(REGISTRY_ROOT_MACHINE, key, "RootDir", false, &text)) return false;
  text = text.c_str();  // up to the first zero
  while (!text.empty() && text.back() == '\\') text.pop_back();
  if (text.empty() || text.size() >= MAX_PATH) return false;
  *root = std::move(text);
  return true;
}

}  // namespace win32
