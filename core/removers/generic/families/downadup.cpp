// Win32/Downadup: the worm's DLLs and drivers, known by 64 bytes at offset
// 1,024, are deleted once the services that load them are gone.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "families/families.h"
#include "families/family_installs.h"
#include "families/family_paths.h"
#include "platform/host_handle_table.h"
#include "platform/nt_registry.h"
#include "platform/registry_batch.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/front_end.h"
#include "remover/framework/remover.h"
#include "runtime/file.h"
#include "runtime/registry_values.h"

const char* const DownadupDriverSignature =
    "8B44240483EC08568B700468283000108D4C240851FF15082000108D54240452FF150420001085F6740756FF1500"
    "2000105E83C408C20400CCCCCCCCCCCCCCCC";
const char* const DownadupDllSignatures[2] = {
    "DB2FFFFF8D4C0124A1000156C883E1FC81F1F8003314088B0D0652EFDEBEFD4C0FAFCEFF351A5B74FF250E5160A1"
    "134821C28ADFFEDD7F1B58D3E289D1160153",
    "B7FF6FFFC1E10403C88D0C89071401C1FF25000154D45903CF0D038BB75FFEFF35000061386A04C1E60321F16800"
    "10D3EA81E2FF06000BDFFFF6DBC2FF1B0157",
};

void Downadup_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  if (remover->FileKind != FK_PE_DLL && remover->FileKind != FK_PE_DRIVER) return;
  uint8_t bytes[64];
  uint32_t got = 0;
  if (descriptor->File->ReadAt(DOWNADUP_SIGNATURE_OFFSET, bytes, sizeof bytes, &got, nullptr) != 0 ||
      got != sizeof bytes)
    return;
  bool match = false;
  if (remover->FileKind == FK_PE_DRIVER) {
    match = MatchHexSignature(bytes, sizeof bytes, DownadupDriverSignature);
  } else {
    for (const char* signature : DownadupDllSignatures)
      match = match || MatchHexSignature(bytes, sizeof bytes, signature);
  }
  if (!match) return;
  descriptor->Status = FS_INFECTED;
  // Cleaning removes the services that load the file and then asks for its
  // deletion (Downadup_Clean), so the services go only when the file's own
  // bytes were recognised and the user allowed repairs.
  descriptor->Action = RM_ACTION_CLEAN;
}

namespace {

UNICODE_STRING Counted(std::u16string_view text) {
  UNICODE_STRING s;
  s.Length = static_cast<USHORT>(text.size() * 2);
  s.MaximumLength = s.Length;
  s.Buffer = const_cast<char16_t*>(text.data());
  return s;
}

NTSTATUS OpenKey(std::u16string_view path, ACCESS_MASK access, HANDLE* key) {
  if (path.size() * 2 > 0xFFFE) return STATUS_NAME_TOO_LONG;
  UNICODE_STRING name = Counted(path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  return NtOpenKey(key, access, &oa);
}

std::vector<std::u16string> SubkeyNames(std::u16string_view path) {
  std::vector<std::u16string> names;
  HANDLE key = nullptr;
  if (!NT_SUCCESS(OpenKey(path, KEY_ENUMERATE_SUB_KEYS, &key))) return names;
  std::vector<uint8_t> buffer(1024);
  for (ULONG index = 0; index < 100000; ++index) {
    ULONG got = 0;
    NTSTATUS status = NtEnumerateKey(key, index, KeyBasicInformation, buffer.data(),
                                     static_cast<ULONG>(buffer.size()), &got);
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
      if (got <= buffer.size() || got > 0x10000) break;
      buffer.assign(got, 0);
      status = NtEnumerateKey(key, index, KeyBasicInformation, buffer.data(), got, &got);
    }
    if (!NT_SUCCESS(status)) break;
    const size_t at = offsetof(KEY_BASIC_INFORMATION, Name);
    ULONG bytes = 0;
    std::memcpy(&bytes, buffer.data() + offsetof(KEY_BASIC_INFORMATION, NameLength), sizeof bytes);
    if (at + bytes > buffer.size()) break;
    std::u16string name(bytes / 2, u'\0');
    std::memcpy(name.data(), buffer.data() + at, name.size() * 2);
    names.push_back(name);
  }
  NtClose(key);
  return names;
}

// The service value names `path` once expanded.
bool ValueNames(const std::u16string& key, const char16_t* valueName, const std::u16string& path,
                const std::u16string& windows) {
  char16_t* value = ReadRegistryString(-1, key.c_str(), valueName, false);
  if (!value) return false;
  const bool same = SameWindowsPath(value, path, windows);
  std::free(value);
  return same;
}

}  // namespace

TResultCode Downadup_RemoveServicesOf(const char16_t* path, uint32_t* removed) {
  if (removed) *removed = 0;
  if (!path || !*path) return 0;
  const std::u16string file(path);
  const std::u16string windows = WindowsFolderDosPath();
  uint32_t count = 0;
  NTSTATUS failed = STATUS_SUCCESS;
  // Every control set in one commit: a run cut short leaves the services
  // whole or gone, never one that starts without the DLL it names.
  TRegistryBatch batch;
  for (unsigned set = 0; set <= 9; ++set) {
    const std::u16string services =
        u"\\Registry\\Machine\\SYSTEM\\ControlSet00" + std::u16string(1, u'0' + set) + u"\\Services";
    for (const std::u16string& name : SubkeyNames(services)) {
      const std::u16string key = services + u"\\" + name;
      // The service key's own ServiceDll too: a removal cut short leaves it
      // there (RemoveServiceKey).
      if (!ValueNames(key, u"ImagePath", file, windows) &&
          !ValueNames(key + u"\\Parameters", u"ServiceDll", file, windows) &&
          !ValueNames(key, u"ServiceDll", file, windows))
        continue;
      HANDLE parent = nullptr;
      NTSTATUS status = OpenKey(services, KEY_ALL_ACCESS, &parent);
      if (NT_SUCCESS(status)) {
        status = RemoveServiceKey(parent, name.c_str());
        NtClose(parent);
      }
      if (NT_SUCCESS(status)) {
        ++count;
      } else if (NT_SUCCESS(failed)) {
        failed = status;
      }
    }
  }
  const NTSTATUS committed = batch.Commit();
  if (!NT_SUCCESS(committed)) return MapNtStatus(committed);
  if (removed) *removed = count;
  return NT_SUCCESS(failed) ? 0 : MapNtStatus(failed);
}

TResultCode Downadup_Clean(TRemoverEx* remover, TykBasFile*) {
  // The file goes only once no service loads it any more: deleted first,
  // it would leave services that start a file that is not there, and that
  // no later run could tell from any other.
  const TResultCode removed = Downadup_RemoveServicesOf(remover->Path, nullptr);
  if (removed != 0) {
    ShowMessage(u"The registry could not be changed: the services that load %s are still there,\n"
                u"so the file was not deleted.",
                remover->Path);
    return removed < 0 ? removed : RC_CANNOT_CLEAN;
  }
  return RM_DELETE_FILE;
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kDownadupForm{.Size = sizeof(TRemoverDescriptor), .Flags = RMF_REMOVE_SERVICE_OF_FILE,
                                           .StepLimit = 1, .CheckSystem = ReturnSuccess,
                                           .CheckFile = Downadup_CheckFile, .Clean = Downadup_Clean};
}  // namespace

PURGIX_FAMILY_ROW(18, Downadup, u"Win32/Downadup", u"zqdndup", "RemoverDownadup");
TResultCode Downadup_Install(TRemoverEx* remover) {
  return InstallFamily<TRemoverDescriptor>(remover, kDownadupForm, LIVE_CHECK_DOWNADUP);
}
