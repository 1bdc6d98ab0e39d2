// The service database: records, the registry mirror, image-path
// normalisation, lookup, handle blocks and enumeration records.
#include "machine/system/services.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/processes/process.h"
#include "machine/system/registry.h"

namespace {

constexpr std::uint32_t kBlockTag[4] = {0x76AB0150u, 0x4767D7B8u, 0x23E1D6AEu, 0xEEA8C6AAu};

char Fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

bool StartsWithFolded(const char* text, const char* prefix) {
  for (; *prefix; ++prefix, ++text)
    if (!*text || Fold(*text) != Fold(*prefix)) return false;
  return true;
}

bool EqualFolded(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (Fold(*a) != Fold(*b)) return false;
  return *a == *b;
}

std::uint32_t CountServices(const TEmuMachine* machine) {
  std::uint32_t n = 0;
  for (const TEmuListEntry* l = machine->Services.Next; l != &machine->Services; l = l->Next) ++n;
  return n;
}

// A record with its three strings behind it.
TEmuService* NewRecord(const char* name, const char* displayName, const char* imagePath) {
  const std::size_t a = std::strlen(name) + 1, b = std::strlen(displayName) + 1,
                    c = std::strlen(imagePath) + 1;
  auto* s = static_cast<TEmuService*>(std::calloc(1, sizeof(TEmuService) + a + b + c));
  if (!s) return nullptr;
  char* text = reinterpret_cast<char*>(s + 1);
  std::memcpy(text, name, a);
  std::memcpy(text + a, displayName, b);
  std::memcpy(text + a + b, imagePath, c);
  s->Name = text;
  s->DisplayName = text + a;
  s->ImagePath = text + a + b;
  return s;
}

const char kServicesPath[] = "Machine\\SYSTEM\\CurrentControlSet\\Services\\";

// Sets or replaces one value of a service key.
bool PutValue(TEmuRegKey* key, const char* name, std::uint32_t type, const void* data,
              std::uint32_t length) {
  const std::uint32_t nameLength = std::uint32_t(std::strlen(name));
  TEmuRegItem* item = EmuFindRegItem(key, EMU_REG_VALUE, name, nameLength);
  bool created = false;
  if (!item) {
    TEmuRegHive* hive = key->Hive;
    if (hive && hive->ItemCount >= hive->ItemLimit) return false;
    item = EmuNewRegItem(EMU_REG_VALUE, name, nameLength, EMU_REG_NAME_BORROWED);
    if (!item) return false;
    EmuAppendRegItem(key, item);
    created = true;
  }
  if (!EmuSetRegItemData(item, data, length)) {
    if (created) EmuDeleteRegItem(item);
    return false;
  }
  item->Type = type;
  return true;
}

void FreeRecord(TEmuService* s) {
  EmuListRemove(&s->Links);
  std::free(s);
}

std::uint32_t ReadDword(const TEmuRegKey* key, const char* name) {
  const TEmuRegItem* v = EmuFindRegItem(key, EMU_REG_VALUE, name, std::uint32_t(std::strlen(name)));
  if (!v || v->Type != EMU_REG_DWORD || v->DataLength != 4) return 0;
  return std::uint32_t(v->Data[0]) | std::uint32_t(v->Data[1]) << 8 | std::uint32_t(v->Data[2]) << 16 |
         std::uint32_t(v->Data[3]) << 24;
}

// A text value as a zero-terminated copy in `out` (empty when absent).
void ReadText(const TEmuRegKey* key, const char* name, char* out, std::size_t size) {
  out[0] = 0;
  const TEmuRegItem* v = EmuFindRegItem(key, EMU_REG_VALUE, name, std::uint32_t(std::strlen(name)));
  if (!v || (v->Type != EMU_REG_SZ && v->Type != EMU_REG_EXPAND_SZ) || !v->DataLength) return;
  std::size_t n = v->DataLength < size - 1 ? v->DataLength : size - 1;
  std::memcpy(out, v->Data, n);
  out[n] = 0;
}

TEmuService* Append(TEmuMachine* machine, const char* name, const char* displayName,
                    const char* imagePath, std::uint32_t controlsAccepted, std::uint32_t type,
                    std::uint32_t startType, std::uint32_t currentState, std::uint32_t errorControl) {
  if (std::strlen(name) > EMU_SERVICE_NAME_MAX || std::strlen(displayName) > EMU_SERVICE_NAME_MAX)
    return nullptr;
  if (CountServices(machine) > EMU_SERVICE_LIMIT) return nullptr;  // the manager is not counted
  char path[EMU_SERVICE_PATH_MAX + 1];
  EmuNormalizeServiceImagePath(imagePath ? imagePath : "", path);
  TEmuService* s = NewRecord(name, displayName, path);
  if (!s) return nullptr;
  s->ControlsAccepted = controlsAccepted;
  s->Type = type;
  s->StartType = startType;
  s->CurrentState = currentState;
  s->ErrorControl = errorControl;
  s->Id = ++machine->ServiceIds + 1;
  EmuListAppend(&machine->Services, &s->Links);
  return s;
}

}  // namespace

std::size_t EmuNormalizeServiceImagePath(const char* path, char* out) {
  const char* rest = path;
  const char* front = "";
  if (StartsWithFolded(path, "%SystemRoot%\\")) {
    front = "C:\\Windows\\";
    rest = path + 13;
  } else if (StartsWithFolded(path, "SystemRoot\\")) {
    front = "C:\\Windows\\";
    rest = path + 11;
  } else if (StartsWithFolded(path, "System32")) {
    front = "C:\\Windows\\";
  } else if (std::strncmp(path, "\\??\\", 4) == 0) {
    rest = path + 4;
  }
  std::size_t n = 0;
  for (const char* p = front; *p && n < EMU_SERVICE_PATH_MAX; ++p) out[n++] = *p;
  for (const char* p = rest; *p && n < EMU_SERVICE_PATH_MAX; ++p) out[n++] = *p;
  out[n] = 0;
  return std::strlen(front) + std::strlen(rest);
}

void EmuBuildServiceList(TEmuMachine* machine) {
  TEmuService* manager = NewRecord("", "", "");
  if (!manager) return;
  manager->Id = EMU_SERVICE_MANAGER_ID;
  // The manager heads the list.
  TEmuListEntry* head = &machine->Services;
  manager->Links.Next = head->Next;
  manager->Links.Prev = head;
  head->Next->Prev = &manager->Links;
  head->Next = &manager->Links;
  TEmuRegKey* ccs = EmuGetRegistryRoot(machine, EMU_REGROOT_CURRENT_CONTROL_SET);
  if (!ccs) return;
  const TEmuRegItem* services = EmuFindRegItem(ccs, EMU_REG_SUBKEY, "Services", 8);
  if (!services || !services->Key) return;
  for (const TEmuRegItem* i = services->Key->First; i; i = i->Next) {
    if (i->Kind != EMU_REG_SUBKEY || !i->Key) continue;
    char name[EMU_SERVICE_NAME_MAX + 1];
    const std::uint32_t n = i->NameLength < EMU_SERVICE_NAME_MAX ? i->NameLength : EMU_SERVICE_NAME_MAX;
    std::memcpy(name, i->Name, n);
    name[n] = 0;
    const TEmuRegKey* key = i->Key;
    const std::uint32_t type = ReadDword(key, "Type");
    char image[EMU_SERVICE_PATH_MAX + 1];
    char display[EMU_SERVICE_NAME_MAX + 1];
    ReadText(key, "ImagePath", image, sizeof(image));
    ReadText(key, "DisplayName", display, sizeof(display));
    Append(machine, name, display[0] ? display : name, image, (type & 0x130) ? 1 : 0, type,
           ReadDword(key, "Start"), EMU_SERVICE_RUNNING, ReadDword(key, "ErrorControl"));
  }
}

void EmuFreeServices(TEmuMachine* machine) {
  while (!EmuListEmpty(&machine->Services)) FreeRecord(EmuServiceFromLinks(machine->Services.Next));
}

TEmuService* EmuCreateService(TEmuMachine* machine, const char* name, const char* displayName,
                              const char* imagePath, std::uint32_t controlsAccepted,
                              std::uint32_t type, std::uint32_t startType,
                              std::uint32_t currentState, std::uint32_t errorControl,
                              bool writeKey) {
  if (!name || !displayName) return nullptr;
  TEmuService* s = Append(machine, name, displayName, imagePath, controlsAccepted, type, startType,
                          currentState, errorControl);
  if (!s) return nullptr;
  if (writeKey && EmuWriteServiceKey(machine, s) != 0) {
    FreeRecord(s);
    return nullptr;
  }
  return s;
}

NTSTATUS EmuWriteServiceKey(TEmuMachine* machine, const TEmuService* service) {
  TEmuRegKey* key = EmuGetRegistryRoot(machine, EMU_REGROOT_REGISTRY);
  if (!key) return 0;
  char path[sizeof(kServicesPath) + EMU_SERVICE_NAME_MAX];
  const std::size_t nameLength = std::strlen(service->Name);
  if (nameLength == 0 || nameLength > EMU_SERVICE_NAME_MAX) return STATUS_OBJECT_NAME_INVALID;
  std::memcpy(path, kServicesPath, sizeof(kServicesPath) - 1);
  std::memcpy(path + sizeof(kServicesPath) - 1, service->Name, nameLength + 1);
  // Walk the components, creating the missing ones. A backslash in the
  // service name makes deeper keys, as the path text says.
  for (const char* p = path; *p;) {
    const char* end = std::strchr(p, '\\');
    const std::size_t n = end ? std::size_t(end - p) : std::strlen(p);
    if (n) {
      TEmuRegItem* item = EmuFindRegItem(key, EMU_REG_SUBKEY, p, std::uint32_t(n));
      if (item && item->Key) {
        key = item->Key;
      } else {
        TEmuRegHive* hive = key->Hive;
        if (hive->ItemCount >= hive->ItemLimit) return STATUS_INSUFFICIENT_RESOURCES;
        TEmuRegKey* made = EmuAddRegKey(key, p, std::int32_t(n), 0);
        if (!made) return STATUS_NO_MEMORY;
        EmuTouchRegKey(machine, made);
        key = made;
      }
    }
    if (!end) break;
    p = end + 1;
  }
  auto dword = [](std::uint32_t v, std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(v >> (8 * i));
  };
  std::uint8_t error[4], start[4], type[4];
  dword(service->ErrorControl, error);
  dword(service->StartType, start);
  dword(service->Type, type);
  // Existing values are replaced, so a reader sees the current settings.
  const bool ok =
      PutValue(key, "DisplayName", EMU_REG_SZ, service->DisplayName,
               std::uint32_t(std::strlen(service->DisplayName) + 1)) &&
      PutValue(key, "ErrorControl", EMU_REG_DWORD, error, 4) &&
      PutValue(key, "ImagePath", EMU_REG_SZ, service->ImagePath,
               std::uint32_t(std::strlen(service->ImagePath) + 1)) &&
      PutValue(key, "Start", EMU_REG_DWORD, start, 4) && PutValue(key, "Type", EMU_REG_DWORD, type, 4);
  EmuTouchRegKey(machine, key);
  return ok ? 0 : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS EmuDeleteServiceKey(TEmuMachine* machine, const TEmuService* service) {
  TEmuRegKey* root = EmuGetRegistryRoot(machine, EMU_REGROOT_REGISTRY);
  if (!root) return STATUS_OBJECT_NAME_NOT_FOUND;
  char path[sizeof(kServicesPath) + EMU_SERVICE_NAME_MAX];
  const std::size_t nameLength = std::strlen(service->Name);
  if (nameLength > EMU_SERVICE_NAME_MAX) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::memcpy(path, kServicesPath, sizeof(kServicesPath) - 1);
  std::memcpy(path + sizeof(kServicesPath) - 1, service->Name, nameLength + 1);
  TEmuRegKey* key = EmuFindRegistryKey(root, path, std::uint32_t(std::strlen(path)), nullptr,
                                       nullptr, nullptr);
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  return EmuDeleteRegKeyRecord(key);
}

TEmuService* EmuFindService(TCpuContext* cpu, const char* name) {
  auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
  for (TEmuListEntry* l = machine->Services.Next; l != &machine->Services; l = l->Next) {
    TEmuService* s = EmuServiceFromLinks(l);
    if (s->Id != EMU_SERVICE_MANAGER_ID && EqualFolded(s->Name, name)) return s;
  }
  return nullptr;
}

TEmuService* EmuFindServiceById(TEmuMachine* machine, std::uint32_t id) {
  for (TEmuListEntry* l = machine->Services.Next; l != &machine->Services; l = l->Next)
    if (EmuServiceFromLinks(l)->Id == id) return EmuServiceFromLinks(l);
  return nullptr;
}

TEmuService* EmuReplaceServiceStrings(TEmuService* service, const char* displayName,
                                      const char* imagePath) {
  if (std::strlen(displayName) > EMU_SERVICE_NAME_MAX) return nullptr;
  char path[EMU_SERVICE_PATH_MAX + 1];
  if (EmuNormalizeServiceImagePath(imagePath, path) > EMU_SERVICE_PATH_MAX) return nullptr;
  TEmuService* s = NewRecord(service->Name, displayName, path);
  if (!s) return nullptr;
  const char* name = s->Name;
  const char* display = s->DisplayName;
  const char* image = s->ImagePath;
  *s = *service;
  s->Name = name;
  s->DisplayName = display;
  s->ImagePath = image;
  // The new record takes the old one's place.
  s->Links.Prev->Next = &s->Links;
  s->Links.Next->Prev = &s->Links;
  std::free(service);
  return s;
}

bool EmuIsPresetServiceName(const char* name) {
  for (const char* const* e = EmuPresetServiceNames; *e; ++e)
    if (StartsWithFolded(name, *e)) return true;
  return false;
}

std::uint64_t EmuCreateServiceHandle(TCpuContext* cpu, TEmuService* service, std::uint32_t access) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  if (!process || !process->DefaultHeap) return 0;
  const std::uint64_t address = EmuAllocateHeap(process, process->DefaultHeap, EMU_SERVICE_BLOCK_SIZE, 0);
  if (!address) return 0;
  std::uint8_t block[EMU_SERVICE_BLOCK_SIZE] = {};
  const std::uint32_t words[7] = {service->Id, access, 0, kBlockTag[0], kBlockTag[1], kBlockTag[2],
                                  kBlockTag[3]};
  for (int w = 0; w < 7; ++w)
    for (int b = 0; b < 4; ++b) block[4 * w + b] = std::uint8_t(words[w] >> (8 * b));
  if (EmuWriteGuestMemory(cpu, address, sizeof(block), block) != CPU_DONE) {
    EmuFreeHeap(process, process->DefaultHeap, address);
    return 0;
  }
  ++service->OpenCount;
  return address;
}

NTSTATUS EmuCloseServiceHandle(TCpuContext* cpu, std::uint64_t address) {
  auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  std::uint8_t block[EMU_SERVICE_BLOCK_SIZE];
  if (EmuReadGuestMemory(cpu, address, sizeof(block), block) != CPU_DONE) return STATUS_ACCESS_VIOLATION;
  const std::uint32_t id = std::uint32_t(block[0]) | std::uint32_t(block[1]) << 8 |
                           std::uint32_t(block[2]) << 16 | std::uint32_t(block[3]) << 24;
  TEmuService* service = EmuFindServiceById(machine, id);
  if (!service || service->OpenCount == 0) return STATUS_INVALID_HANDLE;
  std::memset(block, 0xFF, sizeof(block));
  if (EmuWriteGuestMemory(cpu, address, sizeof(block), block) != CPU_DONE) return STATUS_ACCESS_VIOLATION;
  if (!process->DefaultHeap || !EmuFreeHeap(process, process->DefaultHeap, address))
    return STATUS_INVALID_HANDLE;
  if (--service->OpenCount == 0 && service->Id != EMU_SERVICE_MANAGER_ID && service->Deleted)
    FreeRecord(service);
  return 0;
}

std::uint32_t EmuWriteEnumServiceStatus(TCpuContext* cpu, const TEmuService* service,
                                        std::uint8_t* recordImage, std::uint8_t* stringImage,
                                        std::uint64_t stringAddress, std::uint32_t widthAndForm) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  const bool wide64 = process && process->Is64Bit;
  const std::uint32_t width = (widthAndForm & 0xF) == 2 ? 2 : 1;
  std::uint32_t used = 0;
  auto put = [&](const char* text) {
    const std::uint64_t at = stringAddress + used;
    for (const char* p = text;; ++p) {
      stringImage[used] = std::uint8_t(*p);
      used += width;
      if (!*p) break;
    }
    return at;
  };
  const std::uint64_t nameAt = put(service->Name);
  const std::uint64_t displayAt = put(service->DisplayName);
  std::uint32_t o = 0;
  auto word = [&](std::uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) recordImage[o++] = std::uint8_t(v >> (8 * i));
  };
  const unsigned pointer = wide64 ? 8 : 4;
  word(nameAt, pointer);
  word(displayAt, pointer);
  word(service->Type, 4);
  word(service->CurrentState, 4);
  word(service->ControlsAccepted, 4);
  for (int i = 0; i < 4; ++i) word(0, 4);
  if (widthAndForm & EMU_ENUM_SERVICE_PROCESS_FORM) {
    word(0, 4);
    word(0, 4);
  }
  return used;
}
