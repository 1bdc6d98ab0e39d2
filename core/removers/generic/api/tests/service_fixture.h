// A call fixture whose machine has the initial registry and the service
// list built from it (the manager, ACPI, Ntfs, Spooler), a manager handle
// opened with every right, and helpers that create and open services and
// read back their records and registry keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "machine/system/initial_content.h"
#include "machine/system/registry.h"
#include "machine/system/services.h"

class TServiceFixture {
 public:
  static constexpr std::uint32_t kAllAccess = 0xF01FF;
  static constexpr std::uint32_t kManagerAllAccess = 0xF003F;
  static constexpr std::uint32_t kOwnProcess = 0x10;
  static constexpr std::uint32_t kShareProcess = 0x20;
  static constexpr std::uint32_t kDemandStart = 3;

  explicit TServiceFixture(bool is64) : F(is64), S(F, 0x80000) {
    EmuCreateInitialRegistry(F.Machine());
    EmuBuildServiceList(F.Machine());
    Manager = F.Call("advapi32!OpenSCManagerA", {0, 0, kManagerAllAccess}).Rax;
    EXPECT_NE(Manager, 0u);
  }

  // CreateServiceA with the given fields (an empty display name: none).
  TApiCallResult CreateCall(const std::string& name, std::uint32_t type = kOwnProcess,
                            const std::string& path = "C:\\svc.exe", const std::string& display = "",
                            std::uint32_t access = kAllAccess, std::uint32_t start = kDemandStart) {
    return F.Call("advapi32!CreateServiceA", {Manager, S.Ansi(name), display.empty() ? 0 : S.Ansi(display),
                                              access, type, start, 1, S.Ansi(path), 0, 0, 0, 0, 0});
  }
  std::uint64_t Create(const std::string& name, std::uint32_t type = kOwnProcess,
                       const std::string& path = "C:\\svc.exe", const std::string& display = "") {
    const TApiCallResult r = CreateCall(name, type, path, display);
    EXPECT_NE(r.Rax, 0u) << name << ": error " << r.LastError;
    return r.Rax;
  }
  std::uint64_t Open(const std::string& name, std::uint32_t access = kAllAccess) {
    return F.Call("advapi32!OpenServiceA", {Manager, S.Ansi(name), access}).Rax;
  }
  TEmuService* Record(const std::string& name) { return EmuFindService(F.Cpu, name.c_str()); }

  // The service's key below CurrentControlSet\Services (null: none).
  TEmuRegKey* Key(const std::string& name) {
    const std::string path = "Machine\\SYSTEM\\CurrentControlSet\\Services\\" + name;
    return EmuFindRegistryKey(EmuGetRegistryRoot(F.Machine(), EMU_REGROOT_REGISTRY), path.data(),
                              std::uint32_t(path.size()), nullptr, nullptr, nullptr);
  }
  // The names of a key's values, in order.
  static std::vector<std::string> ValueNames(const TEmuRegKey* key) {
    std::vector<std::string> out;
    for (const TEmuRegItem* i = key->First; i; i = i->Next)
      if (i->Kind == EMU_REG_VALUE) out.emplace_back(i->Name, i->NameLength);
    return out;
  }
  static std::vector<std::uint8_t> ValueData(const TEmuRegKey* key, const char* name) {
    const TEmuRegItem* v = EmuFindRegItem(key, EMU_REG_VALUE, name, std::uint32_t(std::string(name).size()));
    return v ? std::vector<std::uint8_t>(v->Data, v->Data + v->DataLength) : std::vector<std::uint8_t>{};
  }
  // The names of the service list after the manager, in order.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    TEmuMachine* m = F.Machine();
    for (TEmuListEntry* l = m->Services.Next; l != &m->Services; l = l->Next)
      if (EmuServiceFromLinks(l)->Id != EMU_SERVICE_MANAGER_ID) out.push_back(EmuServiceFromLinks(l)->Name);
    return out;
  }

  TApiCallFixture F;
  TScratch S;
  std::uint64_t Manager = 0;
};
