#include "win32/live_checks.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "families/families.h"
#include "families/hook_families.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "runtime/stream.h"

namespace live {
namespace {

// Code the virus puts into running programs or system libraries.
constexpr const char* kDownadupJumpSignature = "558BECA1--------85C0743D56FF751883C004FF7514";
constexpr const char* kKrizCopyFileSignature = "B000EB3AB001EB36B002EB32B003EB2E";
constexpr const char* kLuderEntrySignature = "FF15----400033D28AD48915----41008BC881E1FF000000890D----4100C1E1";
constexpr const char* kBDG3SVXEntrySignature = "5589E5FF2541B78E2BE80731010084C00F854EFAFFFFE959FEFFFF83F8020F85";
constexpr const char* kVirutJumpSignature = "B82500000060918B4424308B500866813A06027344";

constexpr uint32_t kCodeBytes = 80;
constexpr uint32_t kKillExitCode = 3;
constexpr uint32_t kKillWaitMs = 500;
constexpr uint64_t kBDG3SVXBase = 0x2B8D0000;
constexpr uint16_t kMz = 0x5A4D;
constexpr uint32_t kPe = 0x00004550;
constexpr uint16_t kFileDll = 0x2000;
// Kernel32.dll has some 1,600 named exports: a list far longer is no copy
// of it, and is not read to its end.
constexpr uint32_t kKrizMaxExportNames = 0x4000;

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string InFolder(const std::string& folder, const std::string& name) {
  if (!name.empty() && name.front() == '\\') return folder + name;
  return folder + "\\" + name;
}

// A call or jump at `address` (16 bytes readable there) whose target holds
// 80 readable bytes matching the signature. Targets that wrap are refused.
template <typename Read>
bool JumpTargetMatches(Read read, uint64_t address, const char* signature) {
  uint8_t code[16];
  if (!read(address, code, sizeof code)) return false;
  if (code[0] != 0xE8 && code[0] != 0xE9) return false;
  const int32_t displacement = static_cast<int32_t>(LoadLe32(code + 1));
  if (address > UINT64_MAX - 5) return false;
  const uint64_t next = address + 5;
  if (displacement < 0 && next < static_cast<uint64_t>(-static_cast<int64_t>(displacement))) return false;
  const uint64_t target = next + static_cast<uint64_t>(static_cast<int64_t>(displacement));
  uint8_t body[kCodeBytes];
  return read(target, body, sizeof body) && MatchHexSignature(body, sizeof body, signature);
}

// The entry code of the image at `base`: an executable (not a DLL) with a
// sound DOS and PE header, every read checked.
template <typename Read>
bool EntryCodeMatches(Read read, uint64_t base, const char* signature) {
  if (base == 0) return false;
  uint8_t dos[64];
  if (!read(base, dos, sizeof dos) || LoadLe16(dos) != kMz) return false;
  const uint32_t lfanew = LoadLe32(dos + 0x3C);
  if (lfanew < 4) return false;
  uint8_t nt[248];
  if (!read(base + lfanew, nt, sizeof nt) || LoadLe32(nt) != kPe) return false;
  if (LoadLe16(nt + 4 + 18) & kFileDll) return false;
  const uint32_t entry = LoadLe32(nt + 0x28);
  uint8_t code[kCodeBytes];
  return read(base + entry, code, sizeof code) && MatchHexSignature(code, sizeof code, signature);
}

bool FileTest(TLiveSystem& system, const std::string& path, bool (*test)(TykBasSeekableStream*)) {
  std::unique_ptr<TykBasSeekableStream> file = system.OpenFile(path);
  return file && test(file.get());
}

bool SizeIs(TykBasSeekableStream* file, uint64_t size) {
  int64_t actual = 0;
  return file->GetSize(&actual) >= 0 && actual >= 0 && static_cast<uint64_t>(actual) == size;
}

// A registry value as the user reads its name.
std::string ValueText(int root, const std::string& key, const std::string& name) {
  return std::string(root == LIVE_ROOT_USER ? "HKEY_CURRENT_USER\\" : "HKEY_LOCAL_MACHINE\\") + key + "\\" + name;
}

// Deletes a file and, once it is gone, says so: 0 or the Win32 error.
uint32_t RemoveReported(TLiveSystem& system, const std::string& path) {
  const uint32_t error = system.RemoveFile(path);
  if (error == 0) system.Report(path, FS_DELETED);
  return error;
}

// Deletes a registry value and, once it is gone, says so.
uint32_t DeleteValueReported(TLiveSystem& system, int root, const std::string& key, const std::string& name) {
  const uint32_t error = system.DeleteValue(root, key, name);
  if (error == 0) system.Report(ValueText(root, key, name), FS_DELETED);
  return error;
}

// Deletes the file when it passes the test: true only when it is the virus's
// file and its deletion failed.
bool DeleteIfIdentified(TLiveSystem& system, const std::string& path, bool (*test)(TykBasSeekableStream*)) {
  if (!FileTest(system, path, test)) return false;
  return RemoveReported(system, path) != 0;
}

// A DLL's headers, read for a check of its content.
struct TDllFile {
  TykBasSeekableStream* File = nullptr;
  std::unique_ptr<TImageDosHeader> Dos;
  std::unique_ptr<TImageFileHeader> Header;
  std::unique_ptr<TImageOptionalHeader> Optional;
  std::unique_ptr<TImageSectionHeader[]> Sections;
  uint64_t Size = 0;

  // False for a file that is no PE DLL.
  bool Read(TykBasSeekableStream* file) {
    File = file;
    int64_t size = 0;
    if (ReadPeHeaders(file, Dos, Header, Optional, Sections) < 0 || !(Header->Characteristics & kFileDll) ||
        file->GetSize(&size) < 0 || size < 0)
      return false;
    Size = static_cast<uint64_t>(size);
    return true;
  }
  // Exactly `count` bytes at an address the file gives: only through the
  // checked span helper, which refuses what lies outside a section's data
  // or the file.
  bool ReadAt(uint64_t rva, void* buffer, uint32_t count) const {
    if (rva > UINT32_MAX) return false;
    const TPeHeaderSet pe{Dos.get(), Header.get(), Optional.get(), Sections.get()};
    const uint32_t at = RvaToFileSpan(pe, Size, static_cast<uint32_t>(rva), count);
    return at != 0xFFFFFFFFu && StreamReadExact(File, at, buffer, count);
  }
};

uint32_t Terminate(TLiveSystem& system, uint32_t id) {
  const uint32_t error = system.TerminateProcess(id, kKillExitCode);
  if (error == 0) system.WaitForEnd(id, kKillWaitMs);
  return error;
}

}  // namespace

std::string FileNamePart(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool MatchProcess(TLiveSystem& system, int mode, const TProcessMatch& match, const TLiveProcess& process) {
  auto read = [&](uint64_t at, void* buffer, uint32_t count) {
    return system.ReadProcessMemory(process.Id, at, buffer, count);
  };
  switch (mode) {
    case PM_BY_IMAGE_NAME:
      return SameText(FileNamePart(process.ImagePath), match.ImageName);
    case PM_BY_ENTRY_CODE:
      return process.Id != 0 && EntryCodeMatches(read, process.ImageBase, match.Signature);
    case PM_BY_JUMP_TARGET:
      return process.Id != 0 && JumpTargetMatches(read, match.CodeAddress, match.Signature);
    default:
      return false;
  }
}

uint32_t FindProcess(TLiveSystem& system, TProcessMatch& match, int mode) {
  std::vector<TLiveProcess> processes;
  if (const uint32_t error = system.ListProcesses(&processes)) return error;
  for (const TLiveProcess& process : processes) {
    if (MatchProcess(system, mode, match, process)) {
      match.ProcessId = process.Id;
      break;
    }
  }
  return 0;
}

uint32_t FindProcessByName(TLiveSystem& system, const std::string& pathOrName) {
  TProcessMatch match;
  match.ImageName = FileNamePart(pathOrName);
  FindProcess(system, match, PM_BY_IMAGE_NAME);
  return match.ProcessId;
}

uint32_t FindProcessByEntryCode(TLiveSystem& system, const char* signature) {
  TProcessMatch match;
  match.Signature = signature;
  FindProcess(system, match, PM_BY_ENTRY_CODE);
  return match.ProcessId;
}

uint32_t FindProcessByJumpTarget(TLiveSystem& system, uint64_t address, const char* signature) {
  TProcessMatch match;
  match.CodeAddress = address;
  match.Signature = signature;
  FindProcess(system, match, PM_BY_JUMP_TARGET);
  return match.ProcessId;
}

uint32_t KillProcessByName(TLiveSystem& system, const std::string& pathOrName) {
  const bool byPath = pathOrName.find('\\') != std::string::npos;
  const std::string name = FileNamePart(pathOrName);
  for (const TLiveProcess& process : system.Processes()) {
    if (process.Id == 0) continue;
    if (byPath ? !SameText(process.ImagePath, pathOrName) : !SameText(FileNamePart(process.ImagePath), name))
      continue;
    if (const uint32_t error = Terminate(system, process.Id)) return error;
  }
  return 0;
}

bool IsPariteDll(TykBasSeekableStream* file) {
  TDllFile dll;
  uint8_t code[32];
  return dll.Read(file) && dll.ReadAt(dll.Optional->AddressOfEntryPoint, code, sizeof code) &&
         MatchHexSignature(code, sizeof code, PariteDllSignature);
}

bool IsKrizedDll(TykBasSeekableStream* file) {
  TDllFile dll;
  if (!dll.Read(file) || dll.Optional->NumberOfRvaAndSizes < 1) return false;
  uint8_t directory[40];
  if (!dll.ReadAt(dll.Optional->DataDirectory[0].VirtualAddress, directory, sizeof directory)) return false;
  const uint32_t functionCount = LoadLe32(directory + 20);
  const uint32_t nameCount = std::min<uint32_t>(LoadLe32(directory + 24), kKrizMaxExportNames);
  const uint64_t functions = LoadLe32(directory + 28), names = LoadLe32(directory + 32),
                 ordinals = LoadLe32(directory + 36);
  static constexpr char kName[] = "CopyFileA";  // with its zero
  for (uint32_t i = 0; i < nameCount; ++i) {
    uint8_t nameRva[4], name[sizeof kName];
    if (!dll.ReadAt(names + 4ull * i, nameRva, 4) || !dll.ReadAt(LoadLe32(nameRva), name, sizeof name)) continue;
    if (std::memcmp(name, kName, sizeof kName) != 0) continue;
    uint8_t ordinal[2], functionRva[4], code[16];
    if (!dll.ReadAt(ordinals + 2ull * i, ordinal, 2) || LoadLe16(ordinal) >= functionCount ||
        !dll.ReadAt(functions + 4ull * LoadLe16(ordinal), functionRva, 4) ||
        !dll.ReadAt(LoadLe32(functionRva), code, sizeof code))
      return false;
    return MatchHexSignature(code, sizeof code, kKrizCopyFileSignature);
  }
  return false;
}

bool IsEmptyFile(TykBasSeekableStream* file) { return SizeIs(file, 0); }

bool IsSluginDll(TykBasSeekableStream* file) {
  uint8_t text[64];
  return SizeIs(file, SLUGIN_DLL_SIZE) && StreamReadExact(file, SLUGIN_DLL_TEXT_OFFSET, text, sizeof text) &&
         MatchHexSignature(text, sizeof text, SluginDllSignature);
}

bool IsSalityDll(TykBasSeekableStream* file) { return MatchDropSignature(file, SalityDlls, SALITY_DLL_FORMS); }

bool PEPatchX_IsPatchedFile(TykBasSeekableStream* file) {
  // The patch is told by its download address, a setting: none, no patch.
  const uint8_t* text = PEPatchX_DownloadText();
  if (!text) return false;
  uint8_t dos[64];
  if (!StreamReadExact(file, 0, dos, sizeof dos) || LoadLe16(dos) != kMz || LoadLe32(dos + 0x3C) != 12) return false;
  uint8_t nt[248];
  if (!StreamReadExact(file, 12, nt, sizeof nt) || LoadLe32(nt + 40) != PEPATCHX_PATCH_ENTRY) return false;
  // Two header values are not enough to delete a program named in the Run
  // key: the patch is small and carries its download code's text.
  int64_t size = 0;
  if (file->GetSize(&size) < 0 || size < 0 || static_cast<uint64_t>(size) > PEPATCHX_PATCH_IMAGE_SIZE) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (bytes.size() < PEPATCHX_TEXT_LENGTH ||
      !StreamReadExact(file, 0, bytes.data(), static_cast<uint32_t>(bytes.size())))
    return false;
  return std::search(bytes.begin(), bytes.end(), text, text + PEPATCHX_TEXT_LENGTH) != bytes.end();
}

TResultCode Parite_CheckSystem(TLiveSystem& system) {
  constexpr const char* kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
  std::string text;
  if (system.ReadValue(LIVE_ROOT_USER, kKey, "PINF", &text) != 0) return 0;
  // The value is writable by the user: only the virus's own DLL is deleted,
  // and the value goes only once its file is gone.
  const std::string path = text.size() > 2 ? text.substr(2) : std::string();
  if (!path.empty() && DeleteIfIdentified(system, path, IsPariteDll)) return RM_VIRUS_ACTIVE;
  // A value that stays is not cleaned: the boot run takes it up.
  const uint32_t removed = DeleteValueReported(system, LIVE_ROOT_USER, kKey, "PINF");
  return removed == 0 || removed == LIVE_ERROR_FILE_NOT_FOUND ? 0 : RM_VIRUS_ACTIVE;
}

TResultCode Sality_CheckSystem(TLiveSystem& system) {
  const uint32_t service = system.RemoveService("MCIDRV_2600_6_0");
  if (service != 0 && service != LIVE_ERROR_FILE_NOT_FOUND) return RM_VIRUS_ACTIVE;
  if (DeleteIfIdentified(system, InFolder(system.SystemFolder(), "olemdb32.dll"), IsSalityDll))
    return RM_VIRUS_ACTIVE;
  if (system.MutexExists("_kkiuynbvnbrev406") || system.MutexExists("Op1mutx9")) return RM_VIRUS_ACTIVE;
  return 0;
}

TResultCode Vampiro_CheckSystem(TLiveSystem& system) {
  std::string path;
  const uint32_t read = system.ReadValue(LIVE_ROOT_MACHINE, kRunKey, "Vampiro", &path);
  // A Run key that is not there holds no value either.
  if (read == LIVE_ERROR_FILE_NOT_FOUND) return 0;
  if (read != 0) return static_cast<TResultCode>(read);
  if (path.size() >= 260) path.resize(259);
  // Only the program the value names, by its full path.
  if (const uint32_t error = KillProcessByName(system, path)) return static_cast<TResultCode>(error);
  const uint32_t deleted = RemoveReported(system, path);
  if (deleted != 0 && deleted != LIVE_ERROR_FILE_NOT_FOUND) return RM_VIRUS_ACTIVE;
  const uint32_t removed = DeleteValueReported(system, LIVE_ROOT_MACHINE, kRunKey, "Vampiro");
  return removed == 0 || removed == LIVE_ERROR_FILE_NOT_FOUND ? 0 : RM_VIRUS_ACTIVE;
}

TResultCode Kriz_CheckSystem(TLiveSystem& system) {
  // The virus's copy of Kernel32.dll, its CopyFileA the virus's code: a
  // file of the name that is not is left.
  DeleteIfIdentified(system, InFolder(system.SystemFolder(), "KRIZED6.DLL"), IsKrizedDll);
  uint8_t code[16];
  if (!system.ReadSystemKernel32Export("CopyFileA", code, sizeof code)) return 0;
  if (!MatchHexSignature(code, sizeof code, kKrizCopyFileSignature)) return 0;
  system.ShowError(
      u"The system library Kernel32.dll is infected.\nYou have to replace this file from original installation "
      u"media,\nreboot the PC and start Purgix again");
  return RM_VIRUS_ACTIVE;
}

TResultCode BDG3SVX_CheckSystem(TLiveSystem& system) {
  auto read = [&](uint64_t at, void* buffer, uint32_t count) { return system.ReadOwnMemory(at, buffer, count); };
  // The module's headers are checked like any other image's: a crafted
  // e_lfanew or entry point only makes a read fail.
  uint8_t dos[64];
  if (!read(kBDG3SVXBase, dos, sizeof dos)) return 0;
  const uint32_t lfanew = LoadLe32(dos + 0x3C);
  uint8_t entry[4];
  if (!read(kBDG3SVXBase + lfanew + 0x28, entry, sizeof entry)) return 0;
  uint8_t code[32];
  if (!read(kBDG3SVXBase + LoadLe32(entry), code, sizeof code)) return 0;
  return MatchHexSignature(code, sizeof code, kBDG3SVXEntrySignature) ? RM_VIRUS_ACTIVE : 0;
}

TResultCode Luder_CheckSystem(TLiveSystem& system) {
  // The worm starts with its compiler's start-up code (PUSH EBP first); its
  // own code, the call to GetVersion and what follows, lies 38 bytes on,
  // where the file check reads it, within the 80 bytes read at the entry.
  static const std::string signature = "55" + std::string(2 * (LUDER_CODE_AT - 1), '-') + kLuderEntrySignature;
  const uint32_t id = FindProcessByEntryCode(system, signature.c_str());
  if (id == 0) return 0;
  return Terminate(system, id) == 0 ? 0 : RM_VIRUS_ACTIVE;
}

TResultCode Virut_CheckSystem(TLiveSystem& system) {
  for (const char* name : {"VT_3", "VT_4", "Vx_4", "Vx_5", "VevT", "VevTT"})
    if (system.EventExists(name)) return RM_VIRUS_ACTIVE;
  const uint64_t address = system.NtdllExport("NtCreateFile");
  if (address == 0) return 0;
  auto read = [&](uint64_t at, void* buffer, uint32_t count) { return system.ReadOwnMemory(at, buffer, count); };
  return JumpTargetMatches(read, address, kVirutJumpSignature) ? RM_VIRUS_ACTIVE : 0;
}

TResultCode PEPatchX_CheckSystem(TLiveSystem& system) {
  TResultCode result = 0;
  TLiveValue value;
  // A deleted value's successor moves into its index: the index advances
  // only past a value that stays.
  for (uint32_t index = 0; system.ValueAt(LIVE_ROOT_MACHINE, kRunKey, index, &value) == 0;) {
    if (value.Text.size() < 260 && FileTest(system, value.Text, PEPatchX_IsPatchedFile) &&
        DeleteValueReported(system, LIVE_ROOT_MACHINE, kRunKey, value.Name) == 0) {
      if (system.DeleteFileAtRestart(value.Text) == 0)
        system.Report(value.Text + " (deleted at the next restart)", FS_INFECTED);
      result = RM_VIRUS_ACTIVE;
      continue;
    }
    ++index;
  }
  return result;
}

TResultCode Hezhi_CheckSystem(TLiveSystem& system) { return system.EventExists("DELPHI") ? RM_VIRUS_ACTIVE : 0; }

TResultCode Gaelicum_CheckSystem(TLiveSystem& system) { return system.MutexExists("gaelicum") ? RM_VIRUS_ACTIVE : 0; }

TResultCode Alman_CheckSystem(TLiveSystem& system) {
  bool found = system.MutexExists("ACPI#PNP0D0D#1#Amd_DL5") || system.MutexExists("PNP#DMUTEX#1#DL5");
  for (const char* driver : {"RioDrvs", "IsDrv118", "nvmini"}) {
    const std::string path = system.SystemFolder() + "\\drivers\\" + driver + ".sys";
    if (!FileTest(system, path, Alman_IsDroppedDriver)) continue;
    found = true;
    // The driver goes only with its service: deleted first, it would leave
    // a service that starts a file that is not there.
    const uint32_t service = system.RemoveService(driver);
    if (service == 0 || service == LIVE_ERROR_FILE_NOT_FOUND) RemoveReported(system, path);
  }
  if (DeleteIfIdentified(system, InFolder(system.WindowsFolder(), "\\linkinfo.dll"), Alman_IsDroppedDll))
    return RM_VIRUS_ACTIVE;
  return found ? RM_VIRUS_ACTIVE : 0;
}

bool Prepender_ClearLoadValue(TLiveSystem& system, const std::string& path) {
  if (!system.OpenFile(path)) return true;
  bool cleared = true;
  struct TLoadValue {
    int Root;
    const char* Key;
    const char* Name;
  };
  constexpr TLoadValue kValues[] = {
      {LIVE_ROOT_USER, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "Load"},
      {LIVE_ROOT_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "Load"},
      {LIVE_ROOT_MACHINE, kRunKey, "load"},
  };
  for (const TLoadValue& value : kValues) {
    std::string text;
    if (system.ReadValue(value.Root, value.Key, value.Name, &text) == 0 && SameText(text, path)) {
      if (system.WriteValue(value.Root, value.Key, value.Name, "") == 0) {
        system.Report(ValueText(value.Root, value.Key, value.Name), FS_CLEANED);
      } else {
        cleared = false;
      }
    }
  }
  return cleared;
}

bool Prepender_DeleteIfInfected(TLiveSystem& system, const std::string& path) {
  return DeleteIfIdentified(system, path, Prepender_MatchBySize);
}

TResultCode Prepender_CheckSystem(TLiveSystem& system) {
  struct TDropped {
    bool InSystem;
    const char* Name;
    bool Dll;
  };
  constexpr TDropped kDropped[] = {
      {false, "\\rundl132.exe", false}, {false, "\\dll.dll", true},    {true, "\\pmnlm.exe", false},
      {true, "\\pmnlm.dll", true},      {false, "\\Logo1_.exe", false}, {false, "\\RichDll.dll", true},
      {true, "\\jkkjk.exe", false},     {true, "\\jkkjk.dll", true},   {false, "\\uninstall\\Rundl132.exe", false},
  };
  for (const TDropped& dropped : kDropped) {
    const std::string path = InFolder(dropped.InSystem ? system.SystemFolder() : system.WindowsFolder(), dropped.Name);
    // A start-up value that cannot be cleared still starts the program.
    if (!dropped.Dll ? !Prepender_ClearLoadValue(system, path) : Prepender_DeleteIfInfected(system, path))
      return RM_VIRUS_ACTIVE;
  }
  return 0;
}

bool Mabezat_DeleteIfInfected(TLiveSystem& system, const std::string& path) {
  return DeleteIfIdentified(system, path, Mabezat_IsDroppedDll);
}

TResultCode Mabezat_CheckSystem(TLiveSystem& system) {
  // Only a process whose image is the virus's DLL by its content is ended.
  for (const TLiveProcess& process : system.Processes()) {
    if (process.Id == 0 || !SameText(FileNamePart(process.ImagePath), "tazebama.dl_")) continue;
    if (!FileTest(system, process.ImagePath, Mabezat_IsDroppedDll)) continue;
    if (Terminate(system, process.Id) != 0) return RM_VIRUS_ACTIVE;
  }
  return Mabezat_DeleteIfInfected(system, "C:\\Documents and Settings\\tazebama.dll") ? RM_VIRUS_ACTIVE : 0;
}

TResultCode Slugin_CheckSystem(TLiveSystem& system) {
  // Both files are the virus's only when its DLL is there: a folder or an
  // unrelated file of either name stays. A DLL that cannot be deleted is in
  // use by the running virus.
  const std::string dll = InFolder(system.WindowsFolder(), "\\ws2help.dll");
  if (!FileTest(system, dll, IsSluginDll)) return 0;
  // The local file only makes Explorer load its DLLs from the Windows folder
  // (an empty file does): one with content of its own is not the virus's.
  const std::string localPath = InFolder(system.WindowsFolder(), "\\explorer.exe.local");
  if (FileTest(system, localPath, IsEmptyFile)) {
    const uint32_t local = RemoveReported(system, localPath);
    if (local != 0 && local != LIVE_ERROR_FILE_NOT_FOUND) return RM_VIRUS_ACTIVE;
  }
  const uint32_t deleted = RemoveReported(system, dll);
  return deleted != 0 && deleted != LIVE_ERROR_FILE_NOT_FOUND ? RM_VIRUS_ACTIVE : 0;
}

TResultCode Downadup_CheckSystem(TLiveSystem& system) {
  const uint64_t address = system.NtdllExport("NtQueryInformationProcess");
  if (address == 0) return 0;
  return FindProcessByJumpTarget(system, address, kDownadupJumpSignature) != 0 ? RM_VIRUS_ACTIVE : 0;
}

}  // namespace live
