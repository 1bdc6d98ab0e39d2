// Mutated infected files through each family's check and repair, by way of
// the scan driver over a temporary drive: nothing crashes, nothing but the
// file under test changes, and the file ends either as it was, repaired
// ("Cleaned"), or deleted — never half-written, and no repair copy is left.
//
// Input: byte 0 chooses the family (and whether the rest is the whole file);
// otherwise the rest is a list of (offset lo, offset hi, byte) changes made
// to an infected file the test infector builds, so mutations start from
// the layouts the checks look for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "families/family_installs.h"
#include "remover/emulation_bridge.h"
#include "remover/remover.h"
#include "remover/tests/recording_front_end.h"
#include "runtime/file.h"
#include "support/family_infector.h"
#include "support/hive_writer.h"
#include "support/pe_builder.h"
#include "support/registry_ops.h"

namespace {

namespace fs = std::filesystem;
using family_infector::TBytes;

const char16_t* const kPath = u"C:\\f\\file.bin";

// One drive for the whole run, removed at exit.
hive_writer::THiveTree& Tree() {
  static hive_writer::THiveTree tree;
  static const bool filled = [] {
    const char16_t* windows = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
    registry_ops::CreatePath(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\svc\\Parameters");
    registry_ops::SetString(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\svc\\Parameters", u"ServiceDll",
                            u"C:\\f\\file.bin", REG_EXPAND_SZ);
    registry_ops::CreatePath(windows);
    registry_ops::SetString(windows, u"AppInit_DLLs", u"a.dll C:\\f\\file.bin");
    return true;
  }();
  (void)filled;
  return tree;
}

TBytes Base(uint8_t family) {
  TPeBuilder exe;
  exe.AddSection(".text", std::vector<uint8_t>(0x800, 0x90));
  exe.AddSection(".data", std::vector<uint8_t>(0x400, 1));
  TPeBuilder dll = exe;
  dll.Characteristics = 0x2102;
  const TBytes plain = exe.Build(), library = dll.Build();
  TBytes out;
  switch (family % 8) {
    case 0: family_infector::InfectSlugin(plain, false, &out); break;
    case 1: family_infector::InfectSlugin(library, true, &out); break;
    case 2: family_infector::BuildSluginDll(library, &out); break;
    case 3: family_infector::InfectBeast(family_infector::BuildCompoundDocument(), true, true, &out); break;
    case 4: family_infector::InfectDownadup(library, false, family & 8 ? 1 : 0, &out); break;
    case 5: family_infector::InfectPEPatchX(plain, &out); break;
    case 6: out = family_infector::BuildPEPatchXPatch(true); break;
    default: family_infector::InfectBDG3SVX(library, &out); break;
  }
  return out;
}

TResultCode (*const kInstall[8])(TRemoverEx*) = {Slugin_Install,  Slugin_Install,   Slugin_Install,
                                                 Beast_Install,   Downadup_Install, PEPatchX_Install,
                                                 PEPatchX_Install, BDG3SVX_Install};

// Guest memory for the entry stop: the file's bytes from the image base on.
const TBytes* Mapped = nullptr;
uint32_t MappedBase = 0;
uint32_t ReadMapped(TEmuProcess*, uint32_t address, void* buffer, uint32_t length) {
  if (!Mapped || address < MappedBase || uint64_t{address} - MappedBase + length > Mapped->size()) return 0;
  std::memcpy(buffer, Mapped->data() + (address - MappedBase), length);
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 18)) return 0;
  hive_writer::THiveTree& tree = Tree();
  const fs::path folder = fs::path(tree.Drive) / "f";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);

  const uint8_t family = data[0];
  TBytes file;
  if (family & 0x80) {
    file.assign(data + 1, data + size);
  } else {
    file = Base(family);
    for (size_t i = 1; i + 2 < size && !file.empty(); i += 3)
      file[(data[i] | (data[i + 1] << 8) | ((family & 0x70) << 12)) % file.size()] = data[i + 2];
  }
  const fs::path path = folder / "file.bin";
  const std::string sentinel = "sentinel";
  if (!WriteFileBytes(path.string(), file) || !WriteFileBytes((folder / "other.bin").string(),
                                                              TBytes(sentinel.begin(), sentinel.end())))
    return 0;

  TRecordingFrontEnd ui;
  TRemoverEx remover;
  if (kInstall[family % 8](&remover) != 0) return 0;
  remover.ScanTarget(kPath);
  int32_t status = remover.Descriptor->Status;

  // The families that need a run to the entry point: stop there with the
  // file's bytes as the image, then repair as the driver does.
  if (status == FS_CORRUPT && fs::exists(path)) {
    TykBasFile stream;
    if (stream.Open(kPath, TYK_OPEN_EXISTING, 2, 7, 0) == 0) {
      std::memset(static_cast<void*>(remover.Descriptor), 0, remover.DescriptorTemplate.Size);
      std::memcpy(static_cast<void*>(remover.Descriptor), &remover.DescriptorTemplate, sizeof(TRemoverDescriptor));
      remover.File = &stream;
      remover.Descriptor->File = &stream;
      remover.DetectFileKind();
      remover.Descriptor->CheckFile(&remover, remover.Descriptor);
      if (remover.Descriptor->Action == RM_ACTION_EMULATE && remover.Descriptor->OnEntryPoint) {
        Mapped = &file;
        MappedBase = remover.ImageBase;
        const TGuestMemoryAccess previous = SetGuestMemoryAccess({ReadMapped, nullptr});
        int process = 0;
        remover.Process = reinterpret_cast<TEmuProcess*>(&process);
        ReadMapped(nullptr, remover.EntryPoint, remover.Code, sizeof remover.Code);
        remover.Descriptor->OnEntryPoint(&remover);
        remover.Process = nullptr;
        SetGuestMemoryAccess(previous);
        Mapped = nullptr;
      }
      stream.Close();
      remover.FreeHeaders();
      remover.File = nullptr;
      status = FS_OK;
      if (remover.Descriptor->Status == FS_INFECTED) {
        remover.Descriptor->Action = RM_ACTION_CLEAN;
        const TResultCode c = remover.CleanFile();
        status = c == 0 ? (remover.Descriptor->Status == FS_DELETED ? FS_DELETED : FS_CLEANED) : FS_CANT_CLEAN;
      }
    }
  }

  // Only the file under test may change, and only as its status says.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++entries;
  }
  const bool present = fs::exists(path);
  if (ReadFileBytes((folder / "other.bin").string()) != TBytes(sentinel.begin(), sentinel.end())) __builtin_trap();
  if (entries != (present ? 2u : 1u)) __builtin_trap();  // a repair copy left behind
  if (!present && status != FS_DELETED) __builtin_trap();
  if (present && status != FS_CLEANED && ReadFileBytes(path.string()) != file) __builtin_trap();
  return 0;
}
