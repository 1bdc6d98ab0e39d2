// NT registry calls over the hive files (see platform/nt_registry.h and
// platform/registry_hive.h).
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/host_handle_table.h"
#include "platform/host_names.h"
#include "platform/host_paths.h"
#include "platform/nt_registry.h"
#include "platform/registry_hive.h"

namespace {

// Turns NT registry calls into hivex operations on hive files. Opening or creating resolves a name
// to a node and puts a key object behind a handle; the other calls check that handle's rights,
// bring its node up to date and then read or change the hive. Changes are made to the tree in
// memory and end in the hive's Commit, which can fail and reload the hive. Key handles share
// hives, so the tree is touched only under RegistryLock(), and a node number may be reused only
// while the hive's generation stays the same.
static_assert(sizeof(hive_type) == sizeof(uint32_t), "hive types travel as 32-bit values");

constexpr ACCESS_MASK kGenericRead = 0x80000000u;
constexpr ACCESS_MASK kGenericWrite = 0x40000000u;
constexpr ACCESS_MASK kGenericExecute = 0x20000000u;
constexpr ACCESS_MASK kGenericAll = 0x10000000u;
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000u;

// Replaces generic bits by key rights, because CheckedNode compares specific rights only; other
// bits pass as asked. 0x80000000 alone comes out as KEY_READ, without the generic bit. Maximum
// allowed means full access, as no security descriptor is consulted.
ACCESS_MASK MapKeyAccess(ACCESS_MASK asked) {
  ACCESS_MASK granted =
      asked & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
  if (asked & (kGenericRead | kGenericExecute)) granted |= KEY_READ;
  if (asked & kGenericWrite) granted |= KEY_WRITE;
  if (asked & (kGenericAll | kMaximumAllowed)) granted |= KEY_ALL_ACCESS;
  return granted;
}

// An open key: its hive, its path from the hive's root (names as stored),
// and the node found for that path in the hive's current generation.
class TRegistryKey final : public TPlatformObject {
 public:
  // Keeps the hive open for as long as the key exists; the table of open hives holds weak
  // references only.
  std::shared_ptr<TRegistryHive> Hive;
  // Empty for the hive's root.
  std::vector<std::u16string> Path;
  hive_node_h Node = 0;
  // Node may be used only while this equals the hive's own generation; CurrentNode compares them.
  uint64_t Generation = 0;
  ACCESS_MASK Access = 0;
  // Once set it stays set, so a key made later under the same path does not revive this handle.
  bool Deleted = false;
};

// One value of a node while a single call works on it. ListValues fills in the name and handle;
// type and data follow from ReadValueData, or from the caller in NtSetValueKey.
struct TValue {
  std::u16string Name;
  // False when the name could not be turned into UTF-16. Such a value is still enumerated, but it
  // is not found by name and it stops any rewrite of its key's values.
  bool Decoded = false;
  // Stays 0 for a value being added, which the hive does not hold yet.
  hive_value_h Handle = 0;
  ULONG Type = REG_NONE;
  std::vector<uint8_t> Data;
  // Says that Type and Data are settled. NtSetValueKey sets it itself, so that WriteValues does
  // not read the old content over the new.
  bool DataRead = false;
};

// Copies bytes rather than storing through a cast pointer, so the caller's buffer needs no
// alignment. The length is not checked here: callers first make sure that the fixed part fits.
void Put32(uint8_t* out, size_t at, uint32_t v) { std::memcpy(out + at, &v, sizeof v); }
void Put64(uint8_t* out, size_t at, int64_t v) { std::memcpy(out + at, &v, sizeof v); }

std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The typed lookup fails both for a handle of another kind and for no handle at all; the untyped
// one then tells which status to give.
NTSTATUS LookupKey(HANDLE handle, TRegistryKey** key) {
  *key = PlatformLookupHandleAs<TRegistryKey>(handle);
  if (*key) return STATUS_SUCCESS;
  return PlatformLookupHandle(handle) ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
}

// The key's node now; keys re-find their node by path after the hive changed
// shape, and a key whose path is gone has been deleted.
NTSTATUS CurrentNode(TRegistryKey* key, hive_node_h* node) {
  if (key->Deleted) return STATUS_KEY_DELETED;
  TRegistryHive& hive = *key->Hive;
  // The hive could not be reloaded after a failure. The key itself is not marked as deleted here.
  if (!hive.Handle()) return STATUS_KEY_DELETED;
  if (key->Generation != hive.Generation()) {
    // The search starts at the root, so an empty Path resolves to the root itself. Once a part is
    // missing, n stays 0 for the rest of the path.
    hive_node_h n = hivex_root(hive.Handle());
    for (const std::u16string& name : key->Path) {
      const TRegistryChild* child = n ? hive.FindChild(n, name) : nullptr;
      n = child ? child->Node : 0;
    }
    if (!n) {
      key->Deleted = true;
      return STATUS_KEY_DELETED;
    }
    key->Node = n;
    // Recorded only after a successful search, so later calls take the stored node until the
    // generation moves again.
    key->Generation = hive.Generation();
  }
  *node = key->Node;
  return STATUS_SUCCESS;
}

// The common gate of the calls that take a key handle; the caller holds RegistryLock(). All bits
// of needed must have been granted at open, so 0 asks only for a key that still exists. Rights
// come before the search: a handle without them gets STATUS_ACCESS_DENIED even if its key is gone.
NTSTATUS CheckedNode(HANDLE handle, ACCESS_MASK needed, TRegistryKey** key, hive_node_h* node) {
  NTSTATUS status = LookupKey(handle, key);
  if (!NT_SUCCESS(status)) return status;
  if (((*key)->Access & needed) != needed) return STATUS_ACCESS_DENIED;
  return CurrentNode(*key, node);
}

// Keeps the order in which hivex returns the values, which is what the index of
// NtEnumerateValueKey counts in. No data is read, so a value with damaged data does not keep the
// others from being listed.
NTSTATUS ListValues(hive_h* h, hive_node_h node, std::vector<TValue>* out) {
  out->clear();
  // The array ends with a zero handle. It and each name string are allocated by hivex and must be
  // freed here.
  hive_value_h* values = hivex_node_values(h, node);
  if (!values) return STATUS_REGISTRY_CORRUPT;
  for (hive_value_h* p = values; *p; ++p) {
    TValue v;
    v.Handle = *p;
    // Stands in until decoding succeeds. Decoded, not this text, marks the failure, since a stored
    // name could be U+FFFD itself.
    v.Name = u"\uFFFD";
    if (char* name = hivex_value_key(h, *p)) {
      std::u16string wide;
      if (PlatformUtf8ToUtf16(name, &wide)) {
        v.Name = std::move(wide);
        v.Decoded = true;
      }
      free(name);
    }
    out->push_back(std::move(v));
  }
  free(values);
  return STATUS_SUCCESS;
}

// Loads type and data at first use. DataRead is set last, so a failed read is not taken for a
// finished one.
NTSTATUS ReadValueData(hive_h* h, TValue* v) {
  if (v->DataRead) return STATUS_SUCCESS;
  hive_type t;
  size_t len = 0;
  if (hivex_value_type(h, v->Handle, &t, &len) != 0) return STATUS_REGISTRY_CORRUPT;
  uint32_t raw;
  std::memcpy(&raw, &t, sizeof raw);  // any 32-bit type, not only hivex's names
  v->Type = raw;
  v->Data.clear();
  // Empty data is complete without a read, so a null from hivex_value_value can be taken as a
  // failure.
  if (len != 0) {
    char* data = hivex_value_value(h, v->Handle, &t, &len);
    if (!data) return STATUS_REGISTRY_CORRUPT;
    v->Data.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + len);
    free(data);
  }
  v->DataRead = true;
  return STATUS_SUCCESS;
}

// Gives the first match, or null. The pointer goes into values, so adding or erasing entries makes
// it stale. The default value is found by its empty name.
TValue* FindValue(std::vector<TValue>& values, std::u16string_view name) {
  for (TValue& v : values)
    if (v.Decoded && PlatformEqualNoCase(v.Name, name)) return &v;
  return nullptr;
}

// Rewrites all values of a node and commits. Every value must be readable and
// storable, or nothing is written: a value that cannot be carried over
// would otherwise be lost.
NTSTATUS WriteValues(TRegistryHive& hive, hive_node_h node, std::vector<TValue>& values) {
  hive_h* h = hive.Handle();
  // Both vectors get their full size before any pointer is taken: set points into the strings and
  // data buffers, which must not move until hivex has read them.
  std::vector<std::string> names(values.size());
  std::vector<hive_set_value> set(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    TValue& v = values[i];
    // The name is only the placeholder here, and writing it would rename the value.
    if (!v.Decoded) return STATUS_REGISTRY_CORRUPT;
    // Reads the values the caller did not touch. This has to happen before the list is replaced,
    // while their handles still refer to the old one.
    NTSTATUS status = ReadValueData(h, &v);
    if (!NT_SUCCESS(status)) return status;
    if (v.Data.size() > REG_MAX_CELL_DATA) return STATUS_NOT_SUPPORTED;
    if (!PlatformUtf16ToUtf8(v.Name, &names[i])) return STATUS_REGISTRY_CORRUPT;
    set[i].key = names[i].data();
    // Copied as raw bits, so a type that hivex has no name for is stored unchanged.
    std::memcpy(&set[i].t, &v.Type, sizeof v.Type);
    set[i].len = v.Data.size();
    set[i].value = reinterpret_cast<char*>(v.Data.data());
  }
  // Replaces the node's whole list: a value left out of set is deleted, and an empty set removes
  // them all. A failure may leave the tree half changed, hence the reload.
  if (hivex_node_set_values(h, node, set.size(), set.data(), 0) != 0) {
    hive.Reload();
    return STATUS_REGISTRY_IO_FAILED;
  }
  return hive.Commit();
}

// Length is counted in UTF-16 units. An empty name passes, which NtSetValueKey needs for the
// default value; Walk gets no empty parts from SplitPath.
bool ValidNewName(std::u16string_view name, size_t maxLength) {
  if (name.size() > maxLength) return false;
  for (char16_t c : name)
    if (c == 0) return false;  // the hive library's names end at a zero
  return true;
}

// The name of the control set that SYSTEM\Select\Current names.
bool CurrentControlSetName(TRegistryHive& hive, std::u16string* name) {
  hive_h* h = hive.Handle();
  hive_node_h root = hivex_root(h);
  const TRegistryChild* select = root ? hive.FindChild(root, u"Select") : nullptr;
  if (!select) return false;
  std::vector<TValue> values;
  if (!NT_SUCCESS(ListValues(h, select->Node, &values))) return false;
  TValue* current = FindValue(values, u"Current");
  if (!current || !NT_SUCCESS(ReadValueData(h, current)) || current->Type != REG_DWORD ||
      current->Data.size() != 4)
    return false;
  uint32_t n = 0;
  // Builds the number from its little-endian bytes, highest first: 02 00 00 00 gives 2, whatever
  // the host's byte order.
  for (int i = 3; i >= 0; --i) n = (n << 8) | current->Data[i];
  // The name below has room for three digits, and 0 is not accepted as a set.
  if (n == 0 || n > 999) return false;
  *name = u"ControlSet";
  // Always three digits: n = 12 gives 0, 1 and 2, so ControlSet012.
  name->push_back(static_cast<char16_t>(u'0' + n / 100));
  name->push_back(static_cast<char16_t>(u'0' + n / 10 % 10));
  name->push_back(static_cast<char16_t>(u'0' + n % 10));
  return true;
}

// Follows `parts` below (node, path). With `create`, a missing last part is
// created and committed.
NTSTATUS Walk(TRegistryHive& hive, hive_node_h* node, std::vector<std::u16string>* path,
              const std::vector<std::u16string_view>& parts, bool create, bool* created) {
  *created = false;
  // Node and path move on together, so on success both describe the same key. After a failure they
  // may have gone part of the way, and the caller must not use them.
  for (size_t i = 0; i < parts.size(); ++i) {
    std::u16string_view part = parts[i];
    // Declared outside the branch because part becomes a view of it; when not empty, it also shows
    // that the alias was replaced.
    std::u16string controlSet;
    // Treated as an alias, and only directly below the root of SYSTEM. The path records the real
    // set's name, so an open key stays with that set even if Select changes later.
    if (hive.IsSystemHive() && path->empty() && PlatformEqualNoCase(part, u"CurrentControlSet")) {
      if (!CurrentControlSetName(hive, &controlSet)) return STATUS_OBJECT_NAME_NOT_FOUND;
      part = controlSet;
    }
    if (const TRegistryChild* child = hive.FindChild(*node, part)) {
      *node = child->Node;
      path->push_back(child->Name);
      continue;
    }
    // Only the last part can be created, and never through the alias: if Select names control set
    // 3 and ControlSet003 is missing, the call fails instead of making it.
    if (!create || i + 1 != parts.size() || !controlSet.empty())
      return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!ValidNewName(part, REG_MAX_KEY_NAME)) return STATUS_OBJECT_NAME_INVALID;
    std::string utf8;
    if (!PlatformUtf16ToUtf8(part, &utf8)) return STATUS_OBJECT_NAME_INVALID;
    hive_node_h made = hivex_node_add_child(hive.Handle(), *node, utf8.c_str());
    if (!made) {
      hive.Reload();
      return STATUS_REGISTRY_IO_FAILED;
    }
    // A failed commit has reloaded the hive, and made no longer means anything. A successful one,
    // in a batch or not, keeps the tree in memory, so made is still valid although the generation
    // has moved.
    NTSTATUS status = hive.Commit();
    if (!NT_SUCCESS(status)) return status;
    *node = made;
    path->emplace_back(part);
    *created = true;
  }
  return STATUS_SUCCESS;
}

// The shared body of NtOpenKey and NtCreateKey. It checks and splits the name, finds the starting
// node under the lock (the parent key's or a hive's root), walks the remaining parts and wraps the
// result in a new key. Once both pointers are known to be there, any failure leaves *keyHandle
// null.
NTSTATUS OpenOrCreate(HANDLE* keyHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                      bool create, ULONG createOptions, ULONG* disposition) {
  if (!keyHandle || !attributes) return STATUS_INVALID_PARAMETER;
  *keyHandle = nullptr;
  // A volatile key must not outlive a restart, while keys made here are written to the hive file.
  if (create && (createOptions & REG_OPTION_VOLATILE)) return STATUS_NOT_SUPPORTED;
  const UNICODE_STRING* name = attributes->ObjectName;
  // Length counts bytes: 8 means four characters, and an odd number would cut one in half.
  if (name && ((name->Length & 1) || (name->Length && !name->Buffer)))
    return STATUS_OBJECT_NAME_INVALID;
  const std::u16string_view text =
      name && name->Buffer ? std::u16string_view(name->Buffer, name->Length / 2) : std::u16string_view();
  // These are views of the caller's name buffer, which has to stay unchanged until the walk is
  // over.
  std::vector<std::u16string_view> parts = SplitPath(text);

  // An absolute name starts at a hive: \Registry\Machine\SYSTEM or SOFTWARE.
  bool system = false;
  THostPath hostPath;
  if (!attributes->RootDirectory) {
    if (text.empty() || text[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (parts.size() < 3 || !PlatformEqualNoCase(parts[0], u"REGISTRY") ||
        !PlatformEqualNoCase(parts[1], u"MACHINE"))
      return STATUS_OBJECT_NAME_NOT_FOUND;
    system = PlatformEqualNoCase(parts[2], u"SYSTEM");
    if (!system && !PlatformEqualNoCase(parts[2], u"SOFTWARE")) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!NT_SUCCESS(RegistryLocateHivePath(system ? u"SYSTEM" : u"SOFTWARE", &hostPath)))
      return STATUS_OBJECT_NAME_NOT_FOUND;
    // What is left is relative to the hive's root: \Registry\Machine\SYSTEM\Select leaves Select.
    // A bare hive name leaves nothing, and the walk then yields the root.
    parts.erase(parts.begin(), parts.begin() + 3);
  } else if (!text.empty() && text[0] == u'\\') {
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }

  // Held to the end, so no other call can change the hive between the walk and the moment its node
  // and generation are recorded together.
  std::lock_guard<std::mutex> guard(RegistryLock());
  std::shared_ptr<TRegistryHive> hive;
  hive_node_h node = 0;
  std::vector<std::u16string> path;
  bool mayCreate = create;
  if (attributes->RootDirectory) {
    TRegistryKey* parent;
    NTSTATUS status = LookupKey(attributes->RootDirectory, &parent);
    if (!NT_SUCCESS(status)) return status;
    status = CurrentNode(parent, &node);
    if (!NT_SUCCESS(status)) return status;
    hive = parent->Hive;
    // A copy of the parent's full path, so the new key can be found again from the hive's root
    // after the parent's handle is closed.
    path = parent->Path;
    // Opening an existing subkey needs no right on the parent; making one does.
    mayCreate = create && (parent->Access & KEY_CREATE_SUB_KEY);
  } else {
    NTSTATUS status = TRegistryHive::Open(hostPath, system, &hive);
    if (!NT_SUCCESS(status)) return status;
    node = hivex_root(hive->Handle());
    if (!node) return STATUS_OBJECT_NAME_NOT_FOUND;
  }

  bool created = false;
  NTSTATUS status = Walk(*hive, &node, &path, parts, mayCreate, &created);
  // Walk was not allowed to create, so its answer for a missing key is turned into the missing
  // right on the parent.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND && create && !mayCreate) return STATUS_ACCESS_DENIED;
  if (!NT_SUCCESS(status)) return status;
  auto key = std::make_unique<TRegistryKey>();
  key->Hive = hive;
  key->Path = std::move(path);
  key->Node = node;
  // Read after the walk, because creating a key raises the generation; the node just found then
  // counts as current.
  key->Generation = hive->Generation();
  key->Access = MapKeyAccess(desiredAccess);
  HANDLE handle = PlatformInsertHandle(std::move(key));
  if (!handle) return STATUS_INSUFFICIENT_RESOURCES;
  *keyHandle = handle;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return STATUS_SUCCESS;
}

// Writes one value record of the asked class: the fixed part must fit
// (else STATUS_BUFFER_TOO_SMALL); the rest is cut to the buffer
// (STATUS_BUFFER_OVERFLOW). The full size is always reported.
NTSTATUS FillValueInfo(KEY_VALUE_INFORMATION_CLASS infoClass, const TValue& v, void* info,
                       ULONG length, ULONG* resultLength) {
  const uint64_t nameBytes = uint64_t{v.Name.size()} * 2;
  const uint64_t dataBytes = v.Data.size();
  uint64_t header, nameAt = 0, dataAt = 0, total;
  switch (infoClass) {
    case KeyValueBasicInformation:
      header = nameAt = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      total = nameAt + nameBytes;
      break;
    case KeyValueFullInformation:
      header = nameAt = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      // Data starts at the next multiple of 4 after the name: a name ending at byte 30 puts it at
      // 32, and one ending at 32 leaves it there.
      dataAt = (nameAt + nameBytes + 3) & ~uint64_t{3};
      total = dataAt + dataBytes;
      break;
    case KeyValuePartialInformation:
      header = dataAt = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      total = dataAt + dataBytes;
      break;
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
  // The records and resultLength carry 32-bit sizes, so a larger total could not be reported.
  if (total > UINT32_MAX) return STATUS_INSUFFICIENT_RESOURCES;
  // Set before the buffer is looked at: a call with length 0 and no buffer gets
  // STATUS_BUFFER_TOO_SMALL and learns the size to allocate.
  if (resultLength) *resultLength = static_cast<ULONG>(total);
  if (length < header) return STATUS_BUFFER_TOO_SMALL;
  if (!info) return STATUS_INVALID_PARAMETER;
  uint8_t* out = static_cast<uint8_t*>(info);
  // Cuts a part to the room left: 10 bytes at offset 12 of a 16-byte buffer copy 4. A part
  // starting at or past the end must be skipped first, since length - at is unsigned and would
  // wrap around.
  auto copy = [&](uint64_t at, const void* src, uint64_t n) {
    if (at >= length || n == 0) return;
    std::memcpy(out + at, src, static_cast<size_t>(std::min<uint64_t>(n, length - at)));
  };
  switch (infoClass) {
    case KeyValueBasicInformation:
      Put32(out, offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), 0);
      Put32(out, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), v.Type);
      Put32(out, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), static_cast<uint32_t>(nameBytes));
      copy(nameAt, v.Name.data(), nameBytes);
      break;
    case KeyValueFullInformation:
      Put32(out, offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
      Put32(out, offsetof(KEY_VALUE_FULL_INFORMATION, Type), v.Type);
      Put32(out, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), static_cast<uint32_t>(dataAt));
      Put32(out, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), static_cast<uint32_t>(dataBytes));
      Put32(out, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), static_cast<uint32_t>(nameBytes));
      copy(nameAt, v.Name.data(), nameBytes);
      // Padding bytes between name and data are not written and keep what the caller had there.
      copy(dataAt, v.Data.data(), dataBytes);
      break;
    // Only KeyValuePartialInformation gets here; the first switch has turned away unknown classes.
    default:
      Put32(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
      Put32(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), v.Type);
      Put32(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), static_cast<uint32_t>(dataBytes));
      copy(dataAt, v.Data.data(), dataBytes);
      break;
  }
  return total <= length ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// A null name and an empty one both give empty text, which stands for the default value. The
// result is a view of the caller's buffer.
NTSTATUS ValueName(const UNICODE_STRING* name, std::u16string_view* out) {
  *out = {};
  if (!name) return STATUS_SUCCESS;  // the default value
  if ((name->Length & 1) || (name->Length && !name->Buffer)) return STATUS_INVALID_PARAMETER;
  if (name->Buffer) *out = std::u16string_view(name->Buffer, name->Length / 2);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes) {
  return OpenOrCreate(keyHandle, desiredAccess, attributes, false, 0, nullptr);
}

// The title index and class are ignored. The disposition is written only on success, so a caller
// must check the status before reading it.
NTSTATUS NtCreateKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                     ULONG /*titleIndex*/, UNICODE_STRING* /*keyClass*/, ULONG createOptions,
                     ULONG* disposition) {
  return OpenOrCreate(keyHandle, desiredAccess, attributes, true, createOptions, disposition);
}

// Lists the values afresh on each call and reads the data of the match alone, so damaged data in
// another value does not matter.
NTSTATUS NtQueryValueKey(HANDLE keyHandle, UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, void* info, ULONG length,
                         ULONG* resultLength) {
  std::u16string_view name;
  NTSTATUS status = ValueName(valueName, &name);
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard<std::mutex> guard(RegistryLock());
  TRegistryKey* key;
  hive_node_h node;
  status = CheckedNode(keyHandle, KEY_QUERY_VALUE, &key, &node);
  if (!NT_SUCCESS(status)) return status;
  hive_h* h = key->Hive->Handle();
  std::vector<TValue> values;
  status = ListValues(h, node, &values);
  if (!NT_SUCCESS(status)) return status;
  TValue* v = FindValue(values, name);
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  status = ReadValueData(h, v);
  if (!NT_SUCCESS(status)) return status;
  return FillValueInfo(infoClass, *v, info, length, resultLength);
}

// The index counts in a list built by this very call, so changes between calls can shift it: a
// caller that deletes entry 0 and goes on with 1 can miss a value.
NTSTATUS NtEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             void* info, ULONG length, ULONG* resultLength) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  TRegistryKey* key;
  hive_node_h node;
  NTSTATUS status = CheckedNode(keyHandle, KEY_QUERY_VALUE, &key, &node);
  if (!NT_SUCCESS(status)) return status;
  hive_h* h = key->Hive->Handle();
  std::vector<TValue> values;
  status = ListValues(h, node, &values);
  if (!NT_SUCCESS(status)) return status;
  if (index >= values.size()) return STATUS_NO_MORE_ENTRIES;
  TValue& v = values[index];
  // The basic record holds no data, so only the type is fetched, and a value whose data cannot be
  // read can still be listed.
  if (infoClass != KeyValueBasicInformation) {
    status = ReadValueData(h, &v);
    if (!NT_SUCCESS(status)) return status;
  } else {
    hive_type t;
    size_t len;
    if (hivex_value_type(h, v.Handle, &t, &len) != 0) return STATUS_REGISTRY_CORRUPT;
    std::memcpy(&v.Type, &t, sizeof v.Type);
  }
  return FillValueInfo(infoClass, v, info, length, resultLength);
}

// Takes the key's whole list, changes or appends one entry and stores the list again through
// WriteValues. It can therefore fail because of another value of the same key, in which case
// nothing is written.
NTSTATUS NtSetValueKey(HANDLE keyHandle, UNICODE_STRING* valueName, ULONG /*titleIndex*/,
                       ULONG type, const void* data, ULONG dataSize) {
  std::u16string_view name;
  NTSTATUS status = ValueName(valueName, &name);
  if (!NT_SUCCESS(status)) return status;
  // Data may be null only with a size of 0, which stores an empty value.
  if (!ValidNewName(name, REG_MAX_VALUE_NAME) || (dataSize && !data)) return STATUS_INVALID_PARAMETER;
  if (dataSize > REG_MAX_CELL_DATA) return STATUS_NOT_SUPPORTED;
  std::lock_guard<std::mutex> guard(RegistryLock());
  TRegistryKey* key;
  hive_node_h node;
  status = CheckedNode(keyHandle, KEY_SET_VALUE, &key, &node);
  if (!NT_SUCCESS(status)) return status;
  std::vector<TValue> values;
  status = ListValues(key->Hive->Handle(), node, &values);
  if (!NT_SUCCESS(status)) return status;
  TValue* v = FindValue(values, name);
  if (!v) {
    values.emplace_back();
    // Taken after the entry is added, since growing the vector may move its elements.
    v = &values.back();
    v->Name = std::u16string(name);
    v->Decoded = true;
  }
  // An existing value keeps the spelling of its name.
  v->Type = type;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  v->Data.assign(bytes, bytes + dataSize);
  v->DataRead = true;
  return WriteValues(*key->Hive, node, values);
}

// Leaves the value out of the list that WriteValues stores, so the values that remain must all be
// readable for the delete to succeed.
NTSTATUS NtDeleteValueKey(HANDLE keyHandle, UNICODE_STRING* valueName) {
  std::u16string_view name;
  NTSTATUS status = ValueName(valueName, &name);
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard<std::mutex> guard(RegistryLock());
  TRegistryKey* key;
  hive_node_h node;
  status = CheckedNode(keyHandle, KEY_SET_VALUE, &key, &node);
  if (!NT_SUCCESS(status)) return status;
  std::vector<TValue> values;
  status = ListValues(key->Hive->Handle(), node, &values);
  if (!NT_SUCCESS(status)) return status;
  TValue* v = FindValue(values, name);
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The pointer's distance from the start of the vector is the index to erase.
  values.erase(values.begin() + (v - values.data()));
  return WriteValues(*key->Hive, node, values);
}

// Reads the hive's child list in stored order, with U+FFFD for names that could not be decoded.
// Size report, fixed part and cut-off follow the same rules as FillValueInfo.
NTSTATUS NtEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS infoClass,
                        void* info, ULONG length, ULONG* resultLength) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  TRegistryKey* key;
  hive_node_h node;
  NTSTATUS status = CheckedNode(keyHandle, KEY_ENUMERATE_SUB_KEYS, &key, &node);
  if (!NT_SUCCESS(status)) return status;
  if (infoClass != KeyBasicInformation) return STATUS_INVALID_INFO_CLASS;
  const std::vector<TRegistryChild>* children = key->Hive->Children(node);
  if (!children) return STATUS_REGISTRY_CORRUPT;
  if (index >= children->size()) return STATUS_NO_MORE_ENTRIES;
  const TRegistryChild& child = (*children)[index];
  const uint64_t nameAt = offsetof(KEY_BASIC_INFORMATION, Name);
  const uint64_t nameBytes = uint64_t{child.Name.size()} * 2;
  const uint64_t total = nameAt + nameBytes;
  if (resultLength) *resultLength = static_cast<ULONG>(total);
  if (length < nameAt) return STATUS_BUFFER_TOO_SMALL;
  if (!info) return STATUS_INVALID_PARAMETER;
  uint8_t* out = static_cast<uint8_t*>(info);
  // Windows file time, or -1 on failure, which is passed on as 0 instead of failing the
  // enumeration.
  int64_t written = hivex_node_timestamp(key->Hive->Handle(), child.Node);
  Put64(out, offsetof(KEY_BASIC_INFORMATION, LastWriteTime), written < 0 ? 0 : written);
  Put32(out, offsetof(KEY_BASIC_INFORMATION, TitleIndex), 0);
  Put32(out, offsetof(KEY_BASIC_INFORMATION, NameLength), static_cast<uint32_t>(nameBytes));
  std::memcpy(out + nameAt, child.Name.data(),
              static_cast<size_t>(std::min<uint64_t>(nameBytes, length - nameAt)));
  return total <= length ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// Deletes a key that has no subkeys, along with its values. Other handles on it learn of this in
// CurrentNode, when the new generation makes them search for the path again.
NTSTATUS NtDeleteKey(HANDLE keyHandle) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  TRegistryKey* key;
  hive_node_h node;
  NTSTATUS status = CheckedNode(keyHandle, DELETE, &key, &node);
  if (!NT_SUCCESS(status)) return status;
  if (key->Path.empty()) return STATUS_CANNOT_DELETE;  // a hive's root
  const std::vector<TRegistryChild>* children = key->Hive->Children(node);
  if (!children) return STATUS_REGISTRY_CORRUPT;
  // hivex deletes a node with everything below it, so a key with subkeys has to be stopped here.
  if (!children->empty()) return STATUS_CANNOT_DELETE;
  TRegistryHive& hive = *key->Hive;
  if (hivex_node_delete_child(hive.Handle(), node) != 0) {
    hive.Reload();
    return STATUS_REGISTRY_IO_FAILED;
  }
  status = hive.Commit();
  // Set only on success: after a failed commit the key is back with the reloaded hive, and this
  // handle can find it again.
  if (NT_SUCCESS(status)) key->Deleted = true;
  return status;
}

NTSTATUS NtFlushKey(HANDLE keyHandle) {
  // Changes are committed as they are made.
  std::lock_guard<std::mutex> guard(RegistryLock());
  TRegistryKey* key;
  hive_node_h node;
  return CheckedNode(keyHandle, 0, &key, &node);
}
