#include "runtime/registry_values.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_handle_table.h"
#include "platform/nt_file.h"
#include "platform/nt_registry.h"
#include "platform/registry_batch.h"
#include "runtime/crt.h"
#include "runtime/file.h"
#include "runtime/file_security.h"

namespace {

// Windows keeps key trees at most 512 levels deep.
constexpr int kMaxKeyDepth = 512;
constexpr size_t kEnumBufferSize = 1024;

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && (a.empty() || _wcsnicmp(a.data(), b.data(), a.size()) == 0);
}

std::u16string_view View(const char16_t* text) {
  return text ? std::u16string_view(text, wcslen(text)) : std::u16string_view();
}

// Counted strings hold at most 32,767 characters; longer names are refused
// rather than cut.
bool MakeCounted(std::u16string_view text, UNICODE_STRING* out) {
  if (text.size() > 0x7FFF) return false;
  out->Length = static_cast<USHORT>(text.size() * 2);
  out->MaximumLength = out->Length;
  out->Buffer = const_cast<char16_t*>(text.data());
  return true;
}

NTSTATUS OpenKey(HANDLE* key, std::u16string_view path, ACCESS_MASK access, HANDLE root = nullptr) {
  *key = nullptr;
  UNICODE_STRING name;
  if (!MakeCounted(path, &name)) return STATUS_NAME_TOO_LONG;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
  return NtOpenKey(key, access, &oa);
}

class TKeyGuard {
 public:
  TKeyGuard() = default;
  ~TKeyGuard() {
    if (Handle) NtClose(Handle);
  }
  TKeyGuard(const TKeyGuard&) = delete;
  TKeyGuard& operator=(const TKeyGuard&) = delete;
  HANDLE Handle = nullptr;
};

void HivePrefix(int hive, std::u16string* prefix) {
  prefix->clear();
  if (hive == REGISTRY_HIVE_MACHINE) {
    *prefix = u"\\Registry\\Machine\\";
  } else if (hive == REGISTRY_HIVE_USER) {
    char16_t root[256];
    if (GetUserRegistryRoot(root, sizeof root / sizeof root[0])) *prefix = root;
  }
}

// Reads a value's type and data (size first, then the whole value).
NTSTATUS QueryValue(HANDLE key, std::u16string_view name, ULONG* type, std::string* data) {
  UNICODE_STRING n;
  if (!MakeCounted(name, &n)) return STATUS_NAME_TOO_LONG;
  const size_t header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  ULONG needed = 0;
  NTSTATUS status = NtQueryValueKey(key, &n, KeyValuePartialInformation, nullptr, 0, &needed);
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  if (needed < header) return STATUS_REGISTRY_CORRUPT;
  std::string buffer(needed, '\0');
  ULONG got = 0;
  status = NtQueryValueKey(key, &n, KeyValuePartialInformation, buffer.data(), needed, &got);
  if (!NT_SUCCESS(status)) return status;
  uint32_t length = 0;
  std::memcpy(type, buffer.data() + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), 4);
  std::memcpy(&length, buffer.data() + offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), 4);
  if (length > needed - header) return STATUS_REGISTRY_CORRUPT;
  data->assign(buffer.data() + header, length);
  return STATUS_SUCCESS;
}

// A string value's text: its characters up to the first zero or the end of
// the data.
std::u16string TextOf(const std::string& data) {
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  const size_t zero = text.find(u'\0');
  if (zero != std::u16string::npos) text.resize(zero);
  return text;
}

std::u16string_view FileNamePart(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

bool IsSingleKeyName(std::u16string_view name) {
  return !name.empty() && name.find(u'\\') == std::u16string_view::npos;
}

std::u16string ServicesPath(unsigned set) {
  std::u16string path = u"\\REGISTRY\\Machine\\System\\ControlSet000\\Services";
  const size_t digits = path.find(u"000");
  path[digits + 0] = static_cast<char16_t>(u'0' + set / 100 % 10);
  path[digits + 1] = static_cast<char16_t>(u'0' + set / 10 % 10);
  path[digits + 2] = static_cast<char16_t>(u'0' + set % 10);
  return path;
}

// When a service key refuses to be read, it gets the owner and access list
// of its Services key so that it can be removed.
void RepairServiceAccess(HANDLE services, std::u16string_view name) {
  TKeyGuard probe;
  if (OpenKey(&probe.Handle, name, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, services) !=
      STATUS_ACCESS_DENIED)
    return;
  const ULONG what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  ULONG needed = 0;
  std::string sd(512, '\0');
  NTSTATUS status = NtQuerySecurityObject(services, what, sd.data(), static_cast<ULONG>(sd.size()), &needed);
  if (status == STATUS_BUFFER_TOO_SMALL && needed > sd.size()) {
    sd.assign(needed, '\0');
    status = NtQuerySecurityObject(services, what, sd.data(), needed, &needed);
  }
  if (!NT_SUCCESS(status)) return;
  std::u16string copy(name);
  ApplyKeySecurityTree(services, copy.c_str(), sd.data());
}

// The name of the subkey at `index`, or the status of the enumeration. A
// name too long for the usual buffer is read whole: a key cannot hide
// itself, or the keys after it, behind a long name.
NTSTATUS SubkeyAt(HANDLE key, ULONG index, std::u16string* name) {
  std::vector<uint8_t> buffer(kEnumBufferSize);
  ULONG got = 0;
  NTSTATUS status = NtEnumerateKey(key, index, KeyBasicInformation, buffer.data(),
                                   static_cast<ULONG>(buffer.size()), &got);
  if (status == STATUS_BUFFER_OVERFLOW && got > buffer.size()) {
    buffer.assign(got, 0);
    status = NtEnumerateKey(key, index, KeyBasicInformation, buffer.data(), got, &got);
  }
  if (!NT_SUCCESS(status)) return status;
  uint32_t length = 0;
  std::memcpy(&length, buffer.data() + offsetof(KEY_BASIC_INFORMATION, NameLength), 4);
  const size_t at = offsetof(KEY_BASIC_INFORMATION, Name);
  if (length > buffer.size() - at) return STATUS_BUFFER_OVERFLOW;
  name->assign(length / 2, u'\0');
  std::memcpy(name->data(), buffer.data() + at, name->size() * 2);
  return STATUS_SUCCESS;
}

NTSTATUS DeleteKeyTreeAt(HANDLE parent, std::u16string_view name, int depth) {
  if (!IsSingleKeyName(name)) return STATUS_OBJECT_NAME_INVALID;
  if (depth > kMaxKeyDepth) return STATUS_INSUFFICIENT_RESOURCES;
  {
    TKeyGuard key;
    if (NT_SUCCESS(OpenKey(&key.Handle, name, KEY_ENUMERATE_SUB_KEYS, parent))) {
      std::u16string child;
      // The first subkey again and again: each deletion moves the next one up.
      while (NT_SUCCESS(SubkeyAt(key.Handle, 0, &child)) &&
             NT_SUCCESS(DeleteKeyTreeAt(key.Handle, child, depth + 1))) {
      }
    }
  }
  TKeyGuard key;
  NTSTATUS status = OpenKey(&key.Handle, name, DELETE, parent);
  if (status == STATUS_ACCESS_DENIED) {
    // Locked down: take ownership, let Everyone do anything, and try again.
    {
      TKeyGuard owner;
      if (NT_SUCCESS(OpenKey(&owner.Handle, name, WRITE_OWNER, parent))) TakeOwnership(owner.Handle);
    }
    {
      TKeyGuard dac;
      if (NT_SUCCESS(OpenKey(&dac.Handle, name, WRITE_DAC, parent))) SetEveryoneAccess(dac.Handle, GENERIC_ALL);
    }
    status = OpenKey(&key.Handle, name, DELETE, parent);
  }
  if (!NT_SUCCESS(status)) return status;
  return NtDeleteKey(key.Handle);
}

NTSTATUS ApplyKeySecurityAt(HANDLE parent, std::u16string_view name, void* sd, int depth) {
  if (!IsSingleKeyName(name)) return STATUS_OBJECT_NAME_INVALID;
  if (depth > kMaxKeyDepth) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status;
  {
    TKeyGuard owner;
    status = OpenKey(&owner.Handle, name, WRITE_OWNER, parent);
    if (NT_SUCCESS(status)) status = NtSetSecurityObject(owner.Handle, OWNER_SECURITY_INFORMATION, sd);
  }
  {
    TKeyGuard dac;
    NTSTATUS s = OpenKey(&dac.Handle, name, WRITE_DAC, parent);
    if (NT_SUCCESS(s)) s = NtSetSecurityObject(dac.Handle, DACL_SECURITY_INFORMATION, sd);
    if (NT_SUCCESS(status)) status = s;
  }
  TKeyGuard key;
  if (NT_SUCCESS(OpenKey(&key.Handle, name, KEY_ENUMERATE_SUB_KEYS, parent))) {
    std::u16string child;
    for (ULONG i = 0; NT_SUCCESS(SubkeyAt(key.Handle, i, &child)); ++i)
      ApplyKeySecurityAt(key.Handle, child, sd, depth + 1);
  }
  return status;
}

// Sets a value on the key `name` below `parent`, or deletes it (null data).
NTSTATUS PutValue(HANDLE parent, std::u16string_view name, std::u16string_view value, ULONG type,
                  const std::string* data) {
  TKeyGuard key;
  NTSTATUS status = OpenKey(&key.Handle, name, KEY_SET_VALUE, parent);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING n;
  if (!MakeCounted(value, &n)) return STATUS_NAME_TOO_LONG;
  if (!data) return NtDeleteValueKey(key.Handle, &n);
  if (data->size() > UINT32_MAX) return STATUS_INVALID_PARAMETER;
  return NtSetValueKey(key.Handle, &n, 0, type, data->data(), static_cast<ULONG>(data->size()));
}

NTSTATUS ReadValueOf(HANDLE parent, std::u16string_view name, std::u16string_view value, ULONG* type,
                     std::string* data) {
  TKeyGuard key;
  NTSTATUS status = OpenKey(&key.Handle, name, KEY_QUERY_VALUE, parent);
  if (!NT_SUCCESS(status)) return status;
  return QueryValue(key.Handle, value, type, data);
}

}  // namespace

NTSTATUS RemoveServiceKey(HANDLE services, const char16_t* name) {
  const std::u16string_view service = View(name);
  if (!IsSingleKeyName(service)) return STATUS_OBJECT_NAME_INVALID;
  // Where the registry takes each change as it comes (Windows), the key's
  // pieces go one by one, and a run cut short between them must not leave
  // a service that still starts, or one that no longer names its file (the
  // next run finds a service by the file it loads, and would pass it over).
  // So before anything is deleted the service is disabled, and the DLL its
  // Parameters subkey names is named by the service key itself as well: a
  // run cut short leaves a disabled service that still names its DLL, which
  // the next run finds and removes. Inside a batch (the Linux hives) only
  // the key's removal as a whole reaches the disk.
  ULONG startType = 0, dllType = 0, ownType = 0;
  std::string start, dll, own;
  const bool hadStart = NT_SUCCESS(ReadValueOf(services, service, u"Start", &startType, &start));
  const bool hadOwnDll = NT_SUCCESS(ReadValueOf(services, service, u"ServiceDll", &ownType, &own));
  const std::u16string parameters = std::u16string(service) + u"\\Parameters";
  const bool copyDll = !hadOwnDll && NT_SUCCESS(ReadValueOf(services, parameters, u"ServiceDll", &dllType, &dll));
  const std::string disabled("\x04\0\0\0", 4);
  const bool stopped = NT_SUCCESS(PutValue(services, service, u"Start", REG_DWORD, &disabled));
  const bool copied = copyDll && NT_SUCCESS(PutValue(services, service, u"ServiceDll", dllType, &dll));
  const NTSTATUS status = DeleteKeyTreeAt(services, service, 0);
  if (!NT_SUCCESS(status)) {
    // Not removed: what was changed to remove it is put back.
    if (copied) PutValue(services, service, u"ServiceDll", 0, nullptr);
    if (stopped) PutValue(services, service, u"Start", startType, hadStart ? &start : nullptr);
  }
  return status;
}

NTSTATUS EnablePrivileges() { return STATUS_SUCCESS; }

bool GetUserRegistryRoot(char16_t* /*buffer*/, size_t /*capacity*/) { return false; }

char16_t* ReadRegistryString(int hive, const char16_t* keyPath, const char16_t* valueName,
                             bool deleteAfterRead) {
  std::u16string path;
  HivePrefix(hive, &path);
  path += View(keyPath);
  TKeyGuard key;
  const ACCESS_MASK access = KEY_QUERY_VALUE | (deleteAfterRead ? KEY_SET_VALUE : 0);
  if (!NT_SUCCESS(OpenKey(&key.Handle, path, access))) return nullptr;
  ULONG type = 0;
  std::string data;
  if (!NT_SUCCESS(QueryValue(key.Handle, View(valueName), &type, &data))) return nullptr;
  if (deleteAfterRead) {
    // A value that stays was not taken: the caller must not act as if it was.
    UNICODE_STRING n;
    if (!MakeCounted(View(valueName), &n) || !NT_SUCCESS(NtDeleteValueKey(key.Handle, &n))) return nullptr;
  }
  // Room for every byte of the data and two zero characters after it.
  const size_t chars = (data.size() + 1) / 2 + 2;
  char16_t* text = static_cast<char16_t*>(calloc(chars, sizeof(char16_t)));
  if (!text) return nullptr;
  if (!data.empty()) std::memcpy(text, data.data(), data.size());
  return text;
}

NTSTATUS CheckRegistryHive(int hive, const char16_t* keyPath, std::u16string* hiveFile) {
  if (hiveFile) hiveFile->clear();
  if (hive != REGISTRY_HIVE_MACHINE) return STATUS_SUCCESS;
  std::u16string_view name = View(keyPath);
  while (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
  name = name.substr(0, name.find(u'\\'));
  std::u16string path;
  HivePrefix(hive, &path);
  path += name;
  TKeyGuard key;
  const NTSTATUS status = OpenKey(&key.Handle, path, KEY_QUERY_VALUE);
  if (!NT_SUCCESS(status) && hiveFile) {
    *hiveFile = u"\\SystemRoot\\System32\\config\\";
    for (char16_t c : name) *hiveFile += (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  }
  return status;
}

NTSTATUS WriteRegistryString(int hive, const char16_t* keyPath, const char16_t* valueName,
                             const char16_t* text) {
  std::u16string path;
  HivePrefix(hive, &path);
  path += View(keyPath);
  TKeyGuard key;
  NTSTATUS status = OpenKey(&key.Handle, path, KEY_SET_VALUE);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING n;
  if (!MakeCounted(View(valueName), &n)) return STATUS_NAME_TOO_LONG;
  const std::u16string_view value = View(text);
  const uint64_t bytes = (uint64_t{value.size()} + 1) * 2;
  if (bytes > UINT32_MAX) return STATUS_INVALID_PARAMETER;
  std::u16string data(value);
  return NtSetValueKey(key.Handle, &n, 0, REG_SZ, data.c_str(), static_cast<ULONG>(bytes));
}

bool ExpandServicePath(const char16_t* text, char16_t* out, size_t capacity) {
  if (!out || capacity == 0) return false;
  out[0] = 0;
  const std::u16string_view in = View(text);
  auto startsWith = [&](std::u16string_view prefix) {
    return in.size() >= prefix.size() && EqualNoCase(in.substr(0, prefix.size()), prefix);
  };
  std::u16string result;
  if (startsWith(u"%SystemRoot%")) {
    result = u"\\SystemRoot" + std::u16string(in.substr(12));
  } else if (startsWith(u"%WINDIR%")) {
    result = u"\\SystemRoot" + std::u16string(in.substr(8));
  } else if (startsWith(u"\\SystemRoot\\")) {
    result = u"\\SystemRoot" + std::u16string(in.substr(11));
  } else if (startsWith(u"System32\\")) {
    result = u"\\SystemRoot\\" + std::u16string(in);
  } else if (in.substr(0, 4) == u"\\??\\") {
    result = in.substr(4);
  } else {
    result = in;
  }
  if (result.size() + 1 > capacity) return false;
  std::memcpy(out, result.c_str(), (result.size() + 1) * sizeof(char16_t));
  return true;
}

bool MatchServiceValue(const char16_t* keyPath, const char16_t* valueName, const char16_t* wanted,
                       ULONG mode) {
  TKeyGuard key;
  if (!NT_SUCCESS(OpenKey(&key.Handle, View(keyPath), KEY_QUERY_VALUE))) return false;
  // The whole value is read: a long path must not keep a service from
  // matching by its file name.
  ULONG type = 0;
  std::string data;
  if (!NT_SUCCESS(QueryValue(key.Handle, View(valueName), &type, &data))) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  const std::u16string value = TextOf(data);
  std::u16string_view a = value, b = View(wanted);
  if (mode & SERVICE_COMPARE_FILE_NAMES) {
    a = FileNamePart(a);
    b = FileNamePart(b);
  }
  return EqualNoCase(a, b);
}

namespace {

// Programs of Windows that run the services of many others (their own files
// are named by ServiceDll values); never deleted for one of their guests.
bool IsSharedServiceHost(std::u16string_view path) {
  static constexpr std::u16string_view kHosts[] = {u"svchost.exe", u"lsass.exe", u"services.exe"};
  static constexpr std::u16string_view kFolders[] = {u"System32", u"SysWOW64"};
  const size_t slash = path.find_last_of(u"\\/");
  if (slash == std::u16string_view::npos) return false;
  const std::u16string_view name = path.substr(slash + 1);
  std::u16string_view folder = path.substr(0, slash);
  const size_t folderStart = folder.find_last_of(u"\\/");
  folder = folderStart == std::u16string_view::npos ? folder : folder.substr(folderStart + 1);
  bool host = false, system = false;
  for (std::u16string_view h : kHosts) host = host || EqualNoCase(name, h);
  for (std::u16string_view f : kFolders) system = system || EqualNoCase(folder, f);
  return host && system;
}

// The program a service value names, as the NT calls take it: the text in
// quotes when it starts with one; else the longest part of the text, ending
// before a blank, that names a file that is there ("svchost.exe -k netsvcs"
// names svchost.exe), or the whole text when none is. `sharedHost` tells
// whether any such part names a shared system host. False when a path does
// not fit.
bool ServiceProgramPath(std::u16string_view text, std::u16string* program, bool* sharedHost) {
  *sharedHost = false;
  if (!text.empty() && text[0] == u'"') {
    text.remove_prefix(1);
    const size_t close = text.find(u'"');
    if (close != std::u16string_view::npos) text = text.substr(0, close);
  }
  std::vector<std::u16string> candidates;
  for (size_t end = text.size(); end > 0; end = text.find_last_of(u' ', end - 1)) {
    if (end == std::u16string_view::npos) break;
    const std::u16string part(text.substr(0, end));
    std::u16string path(300, u'\0');
    if (!ExpandServicePath(part.c_str(), path.data(), path.size())) {
      if (end == text.size()) return false;
      continue;
    }
    path.resize(std::char_traits<char16_t>::length(path.c_str()));
    candidates.push_back(std::move(path));
    if (IsSharedServiceHost(candidates.back())) *sharedHost = true;
  }
  if (candidates.empty()) return false;
  *program = candidates.front();
  for (const std::u16string& candidate : candidates) {
    if (IsFilePresent(candidate.c_str())) {
      *program = candidate;
      break;
    }
  }
  return true;
}

}  // namespace

NTSTATUS DeleteServiceFile(const char16_t* keyPath, const char16_t* valueName) {
  TKeyGuard key;
  NTSTATUS status = OpenKey(&key.Handle, View(keyPath), KEY_QUERY_VALUE);
  if (!NT_SUCCESS(status)) return status;
  ULONG type = 0;
  std::string data;
  status = QueryValue(key.Handle, View(valueName), &type, &data);
  if (!NT_SUCCESS(status)) return status;
  if (data.size() >= 520) return STATUS_NAME_TOO_LONG;
  const std::u16string text = TextOf(data);
  if (text.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::u16string path;
  bool sharedHost = false;
  if (!ServiceProgramPath(text, &path, &sharedHost)) return STATUS_NAME_TOO_LONG;
  if (sharedHost) return STATUS_ACCESS_DENIED;
  // A file deleted, absent, or scheduled for deletion at the next start is
  // taken care of; one that stays is not.
  return NT_SUCCESS(ForceDeleteFile(path.c_str())) ? STATUS_SUCCESS : STATUS_CANNOT_DELETE;
}

NTSTATUS DeleteServiceFiles(const char16_t* servicesPath, const char16_t* serviceName) {
  const std::u16string key = std::u16string(View(servicesPath)) + u"\\" + std::u16string(View(serviceName));
  // A service run by a shared host (ImagePath svchost.exe ...) is its
  // ServiceDll; the host itself answers STATUS_ACCESS_DENIED and stays.
  NTSTATUS status = DeleteServiceFile(key.c_str(), u"ImagePath");
  if (NT_SUCCESS(status) || status == STATUS_CANNOT_DELETE) return status;
  const std::u16string parameters = key + u"\\Parameters";
  status = DeleteServiceFile(parameters.c_str(), u"ServiceDll");
  return status == STATUS_CANNOT_DELETE ? status : STATUS_SUCCESS;
}

NTSTATUS DeleteKeyTree(HANDLE parent, const char16_t* name) {
  return DeleteKeyTreeAt(parent, View(name), 0);
}

NTSTATUS ApplyKeySecurityTree(HANDLE parent, const char16_t* name, void* securityDescriptor) {
  return ApplyKeySecurityAt(parent, View(name), securityDescriptor, 0);
}

NTSTATUS RemoveMatchingServices(const char16_t* servicesPath, const char16_t* wanted, ULONG mode,
                                ULONG* removed) {
  if (removed) *removed = 0;
  ULONG count = 0;
  // Every service this walk removes goes in one commit of the hive.
  TRegistryBatch batch;
  const NTSTATUS ended = [&]() -> NTSTATUS {
    const std::u16string_view path = View(servicesPath);
    TKeyGuard services;
    NTSTATUS status = OpenKey(&services.Handle, path, READ_CONTROL | KEY_ENUMERATE_SUB_KEYS);
    if (!NT_SUCCESS(status)) return status;
    std::u16string name;
    for (ULONG index = 0;;) {
      status = SubkeyAt(services.Handle, index, &name);
      if (!NT_SUCCESS(status)) return status;
      RepairServiceAccess(services.Handle, name);
      const std::u16string key = std::u16string(path) + u"\\" + name;
      bool match = false;
      switch (mode & 0xFF) {
        case SERVICE_MATCH_NAME:
          match = EqualNoCase(name, View(wanted));
          break;
        case SERVICE_MATCH_IMAGE_PATH:
          match = MatchServiceValue(key.c_str(), u"ImagePath", wanted, mode);
          break;
        case SERVICE_MATCH_SERVICE_DLL:
          // The service key's own ServiceDll too: a removal cut short
          // leaves it there (RemoveServiceKey).
          match = MatchServiceValue((key + u"\\Parameters").c_str(), u"ServiceDll", wanted, mode) ||
                  MatchServiceValue(key.c_str(), u"ServiceDll", wanted, mode);
          break;
        default:
          break;
      }
      // A removed service's place is taken by the next one, so the same
      // index is read again; a service that stays (its files or keys could
      // not be deleted) is passed over, or the walk would never end.
      if (match && (!(mode & SERVICE_DELETE_FILES) ||
                    NT_SUCCESS(DeleteServiceFiles(servicesPath, name.c_str()))) &&
          NT_SUCCESS(RemoveServiceKey(services.Handle, name.c_str()))) {
        ++count;
        continue;
      }
      ++index;
    }
  }();
  const NTSTATUS committed = batch.Commit();
  if (!NT_SUCCESS(committed)) return committed;
  if (removed) *removed = count;
  return ended;
}

TResultCode RemoveService(const char16_t* name, ULONG mode) {
  TResultCode result = RC_FILE_NOT_FOUND;
  const std::u16string_view wanted = View(name);
  // The service goes from every control set in one commit of the hive: a
  // run cut short leaves it whole everywhere or gone everywhere.
  TRegistryBatch batch;
  for (unsigned set = 0; set <= 9; ++set) {
    const std::u16string path = ServicesPath(set);
    if ((mode & 0xFF) == SERVICE_MATCH_NAME) {
      if (!IsSingleKeyName(wanted)) continue;
      TKeyGuard services;
      if (!NT_SUCCESS(OpenKey(&services.Handle, path, READ_CONTROL | KEY_ENUMERATE_SUB_KEYS))) continue;
      RepairServiceAccess(services.Handle, wanted);
      if ((mode & SERVICE_DELETE_FILES) && !NT_SUCCESS(DeleteServiceFiles(path.c_str(), name))) continue;
      if (RemoveServiceKey(services.Handle, name) == STATUS_SUCCESS) result = 0;
    } else {
      ULONG removed = 0;
      RemoveMatchingServices(path.c_str(), name, mode, &removed);
      if (removed) result = 0;
    }
  }
  // A removal that did not reach the disk did not happen.
  const NTSTATUS committed = batch.Commit();
  if (!NT_SUCCESS(committed)) return MapNtStatus(committed);
  return result;
}
