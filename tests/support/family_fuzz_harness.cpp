/*
 * Turns a selector byte and mutation bytes into one infected file and runs a family's check and
 * repair over it, answering with the first broken rule as text. RunFuzzInput asks a group function
 * for a base file and an install function, applies the mutations and passes both to RunFamilyCase.
 * That writes the file to a folder on the shared drive, repairs a watched copy through the
 * descriptor's Clean, then lets ScanTarget work on the file itself. The drive and its registry are
 * filled once for the process, so a case empties the folder before it starts.
 */
#include "family_fuzz_harness.h"

#include <cstdlib>
#include <filesystem>

#include "families/family_installs.h"
#include "family_infector.h"
#include "family_infector_hooks.h"
#include "family_infector_virut.h"
#include "hive_writer.h"
#include "machine/run/client.h"
#include "pe_builder.h"
#include "pe_patcher.h"
#include "registry_ops.h"
#include "remover/framework/remover.h"
#include "remover/tests/recording_front_end.h"
#include "remover/framework/text_helpers.h"
#include "runtime/file.h"

namespace family_fuzz {

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

const char16_t* const kPath = u"C:\\f\\file.bin";
const char16_t* const kCopyPath = u"C:\\f\\copy.bin";

// One drive for the whole process, removed at exit: a service loading the
// file and an AppInit_DLLs value naming it, for the families that remove
// those.
hive_writer::THiveTree& Tree() {
  // Declared before filled, so the tree exists when the registry calls below run. Both are made on
  // the first call and reused by later cases.
  static hive_writer::THiveTree tree;
  static const bool filled = [] {
    const char16_t* windows = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
    registry_ops::CreatePath(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\svc\\Parameters");
    registry_ops::SetString(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\svc\\Parameters", u"ServiceDll",
                            u"C:\\f\\file.bin", REG_EXPAND_SZ);
    registry_ops::CreatePath(windows);
    registry_ops::SetString(windows, u"AppInit_DLLs", u"a.dll C:\\f\\file.bin");
    EmuStartup();
    return true;
  }();
  (void)filled;
  return tree;
}

// The copy a repair works on, watched: every write must lie inside the
// file as it was, and none may make it longer.
class TWatchedFile : public TykBasFile {
 public:
  // Must be set to the original length before the first write; while it is 0, a write of even one
  // byte counts as broken.
  uint64_t Limit = 0;
  // Counts attempts, SetSize included, whether or not the call succeeds.
  int Writes = 0;
  // Keeps the first violation; later ones do not replace it. The write itself still goes through,
  // so the repair runs on as usual.
  std::string Broken;

  TResultCode WriteAt(int64_t offset, const void* buffer, uint32_t count, uint32_t* outCount,
                      void* reserved) override {
    Check(offset, count);
    return TykBasFile::WriteAt(offset, buffer, count, outCount, reserved);
  }
  TResultCode Write(const void* buffer, uint32_t count, uint32_t* outCount, void* reserved) override {
    // Stays -1 if GetPosition fails without setting it, and Check then reports a write at offset
    // -1.
    int64_t at = -1;
    GetPosition(&at);
    Check(at, count);
    return TykBasFile::Write(buffer, count, outCount, reserved);
  }
  TResultCode SetSize(int64_t size) override {
    ++Writes;
    // Limit does not follow a cut: a file of 4096 bytes cut to 3000 may still be set back to 4096.
    if (Broken.empty() && (size < 0 || static_cast<uint64_t>(size) > Limit))
      Broken = "the size set to " + std::to_string(size) + " (the file had " + std::to_string(Limit) + " bytes)";
    return TykBasFile::SetSize(size);
  }

 private:
  // With a Limit of 4096, 6 bytes at 4090 end exactly at 4096 and pass; 7 bytes end at 4097 and
  // break the rule.
  void Check(int64_t offset, uint32_t count) {
    ++Writes;
    if (!Broken.empty()) return;
    // Catches both the 64-bit -1 and a 32-bit -1 widened without its sign, which arrives as
    // 4294967295.
    if (offset == 0xFFFFFFFF || offset == -1)
      Broken = "a write at offset -1";
    else if (offset < 0 || static_cast<uint64_t>(offset) + count > Limit)
      Broken = "a write of " + std::to_string(count) + " bytes at " + std::to_string(offset) + " (the file had " +
               std::to_string(Limit) + " bytes)";
  }
};

TResultCode Open(TykBasFile& file, const char16_t* path, bool write) {
  return file.Open(path, TYK_OPEN_EXISTING, write ? TYK_ACCESS_READ_WRITE : TYK_ACCESS_READ, TYK_SHARE_READ, 0);
}

// The family's check, then (when it finds the file infected and repairable)
// its repair on a watched copy.
std::string CheckAndRepairCopy(TInstall install, const fs::path& folder, const TBytes& file) {
  TRemoverEx remover;
  if (install(&remover) != 0) return "the family did not install";
  WideCopy(remover.Path, REMOVER_PATH_CHARS, kPath);
  TykBasFile stream;
  if (Open(stream, kPath, false) < 0) return "the file cannot be opened";
  const TResultCode r = remover.ScanObject(&stream);
  stream.Close();
  remover.File = nullptr;
  // A failed check, another status or action, or a missing Clean leaves nothing to repair here.
  // The empty answer lets RunFamilyCase go on to ScanInPlace.
  if (r < 0 || remover.Descriptor->Status != FS_INFECTED || remover.Descriptor->Action != RM_ACTION_CLEAN ||
      !remover.Descriptor->Clean)
    return "";
  // Written from the bytes in memory, so the copy is the input as given. A failed write does not
  // count against the family.
  if (!WriteFileBytes((folder / "copy.bin").string(), file)) return "";
  TWatchedFile copy;
  copy.Limit = file.size();
  if (Open(copy, kCopyPath, true) < 0) return "the copy cannot be opened";
  // Clean gets the copy both as an argument and through the descriptor. The pointer is cleared
  // afterwards because copy is a local that ends with this call.
  remover.Descriptor->File = &copy;
  const TResultCode c = remover.Descriptor->Clean(&remover, &copy);
  remover.Descriptor->File = nullptr;
  copy.Close();
  std::error_code ec;
  // Has to go before ScanInPlace counts the folder's entries, or it would be reported as left
  // behind.
  fs::remove(folder / "copy.bin", ec);
  // Tested before the repair's result, so a stray write is reported even when the repair answers
  // success.
  if (!copy.Broken.empty()) return "the repair made " + copy.Broken;
  if (c < 0 && copy.Writes)
    return "a repair that failed (" + std::to_string(c) + ") wrote " + std::to_string(copy.Writes) + " times first";
  return "";
}

// The scan driver over the file: as it was, repaired or deleted.
std::string ScanInPlace(TInstall install, const fs::path& folder, const TBytes& file, int32_t* statusOut) {
  const fs::path path = folder / "file.bin";
  const std::string sentinel = "sentinel";
  // Puts the original bytes back and adds a neighbour with known contents, which shows whether the
  // scan touches a file beside its target.
  if (!WriteFileBytes(path.string(), file) ||
      !WriteFileBytes((folder / "other.bin").string(), TBytes(sentinel.begin(), sentinel.end())))
    return "";
  TRemoverEx remover;
  if (install(&remover) != 0) return "the family did not install";
  remover.ScanTarget(kPath);
  const int32_t status = remover.Descriptor->Status;
  if (statusOut) *statusOut = status;
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++entries;
  }
  const bool present = fs::exists(path);
  if (ReadFileBytes((folder / "other.bin").string()) != TBytes(sentinel.begin(), sentinel.end()))
    return "another file changed";
  // file.bin and other.bin make two entries, or one once the scan has deleted file.bin. A higher
  // count means a leftover.
  if (entries != (present ? 2u : 1u)) return "a repair copy was left behind";
  if (!present) return status == FS_DELETED ? "" : "the file is gone, its status " + std::to_string(status);
  // A file still present under a status other than FS_CLEANED must equal the input byte for byte,
  // which catches a repair begun and then given up.
  if (status != FS_CLEANED) return ReadFileBytes(path.string()) == file ? "" : "the file changed, its status " +
                                                                                std::to_string(status);
  // "Cleaned": the family's own check no longer finds the infection.
  TRemoverEx again;
  install(&again);
  TykBasFile stream;
  if (Open(stream, kPath, false) < 0) return "the cleaned file cannot be opened";
  const TResultCode r = again.ScanObject(&stream);
  stream.Close();
  // A check that fails on the cleaned file is accepted; a clear answer of infected is not.
  if (r >= 0 && again.Descriptor->Status == FS_INFECTED) return "\"Cleaned\", but the check still finds it infected";
  return "";
}

}  // namespace

std::string RunFamilyCase(TInstall install, const std::vector<uint8_t>& file, int32_t* status) {
  // Set first, so the caller reads a defined value when a case ends before the scan driver runs.
  if (status) *status = FS_NONE;
  hive_writer::THiveTree& tree = Tree();
  const fs::path folder = fs::path(tree.Drive) / "f";
  std::error_code ec;
  // The entry count in ScanInPlace relies on a folder that starts empty.
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  if (!WriteFileBytes((folder / "file.bin").string(), file)) return "";
  TRecordingFrontEnd ui;
  std::string broken = CheckAndRepairCopy(install, folder, file);
  if (broken.empty()) broken = ScanInPlace(install, folder, file, status);
  return broken;
}

std::string RunFuzzInput(TGroup group, const uint8_t* data, size_t size, int32_t* status) {
  if (size < 1 || size > (1u << 18)) return "";
  const uint8_t selector = data[0];
  TBytes file;
  // Bits 4-6 reach the group too, but the groups below look at bits 0-3 alone, so widening the
  // offsets does not change the base file.
  const TInstall install = group(static_cast<uint8_t>(selector & 0x7F), &file);
  if (!install) return "";
  if (selector & 0x80) {
    file.assign(data + 1, data + size);
  } else {
    // Selector 0x31 gives 0x30 << 12 = 0x30000. The triple 34 12 FF then means offset 0x31234,
    // which in a file of 0x1000 bytes wraps to 0x234.
    const uint32_t high = (selector & 0x70u) << 12;
    // An incomplete last triple is ignored. An empty base, as a failed builder leaves it, skips
    // the loop and so the modulo by zero.
    for (size_t i = 1; i + 2 < size && !file.empty(); i += 3)
      file[(data[i] | (data[i + 1] << 8) | high) % file.size()] = data[i + 2];
  }
  return RunFamilyCase(install, file, status);
}

TInstall StaticFamilies(uint8_t selector, std::vector<uint8_t>* base) {
  // PEPatch.X tells its files by the download address, a setting: the test
  // patches' own, for the whole run.
  static const family_infector::TPEPatchXAddressGiven kPEPatchXAddress;
  TPeBuilder exe;
  exe.AddSection(".text", std::vector<uint8_t>(0x800, 0x90));
  exe.AddSection(".data", std::vector<uint8_t>(0x400, 1));
  TPeBuilder dll = exe;
  dll.Characteristics = 0x2102;
  const TBytes plain = exe.Build(), library = dll.Build();
  // Selectors 8-15 repeat 0-7 except 12, which takes the second Downadup DLL pattern where 4 takes
  // the first.
  switch (selector % 8) {
    case 0: family_infector::InfectSlugin(plain, false, base); return Slugin_Install;
    case 1: family_infector::InfectSlugin(library, true, base); return Slugin_Install;
    case 2: family_infector::BuildSluginDll(library, base); return Slugin_Install;
    case 3: family_infector::InfectBeast(family_infector::BuildCompoundDocument(), true, true, base); return Beast_Install;
    case 4: family_infector::InfectDownadup(library, false, selector & 8 ? 1 : 0, base); return Downadup_Install;
    case 5: family_infector::InfectPEPatchX(plain, base); return PEPatchX_Install;
    case 6: *base = family_infector::BuildPEPatchXPatch(true); return PEPatchX_Install;
    default: family_infector::InfectBDG3SVX(library, base); return BDG3SVX_Install;
  }
}

TInstall EntryFamilies(uint8_t selector, std::vector<uint8_t>* base) {
  const TBytes host = family_infector::BuildSmallHost();
  TBytes once;
  // Bit 3 picks the other form in cases 2, 3, 4 and 6: selector 2 gives variant 65, selector 10
  // variant 70. Form 6 in case 6 lies outside the pattern table, so BuildLuderWorm uses its
  // start-up code.
  switch (selector % 8) {
    case 0: family_infector::InfectGaelicum(host, base); return Gaelicum_Install;
    case 1:
      family_infector::InfectGaelicum(host, &once);
      // The second body saves the first body's entry as its host's, so two layers lie over the
      // real host.
      family_infector::InfectGaelicum(once, base);
      return Gaelicum_Install;
    case 2: *base = family_infector::BuildPrependerCarrier(selector & 8 ? 70 : 65, host); return Prepender_Install;
    case 3: *base = family_infector::BuildPrependerCarrier(selector & 8 ? 69 : 67, host); return Prepender_Install;
    case 4: *base = family_infector::BuildPrependerDll(selector & 8 ? 3 : 1); return Prepender_Install;
    case 5: family_infector::InfectLuder(host, base); return Luder_Install;
    case 6: *base = family_infector::BuildLuderWorm(selector & 8 ? 6 : 0); return Luder_Install;
    default: family_infector::InfectMabezat(host, base); return Mabezat_Install;
  }
}

TInstall TracerFamilies(uint8_t selector, std::vector<uint8_t>* base) {
  const TBytes host = family_infector::BuildSmallHost();
  const TBytes writable = pe_patcher::NormaliseGoat(host, 0xE0000000);
  family_infector::TPariteOptions parite;
  family_infector::TKrizOptions kriz;
  family_infector::TMagistrOptions magistr;
  switch (selector % 8) {
    case 0:
    case 1:
      parite.EncodeEntry = selector % 8 == 1;
      family_infector::InfectParite(host, base, parite);
      return Parite_Install;
    case 2: family_infector::InfectKriz(writable, base); return Kriz_Install;
    case 3:
      kriz.Cave = true;
      family_infector::InfectKriz(pe_patcher::CaveGoat(host, 0x1000), base, kriz);
      return Kriz_Install;
    case 4:
      parite.Patches = false;
      family_infector::InfectParite(host, base, parite);
      return Parite_Install;
    case 5: family_infector::InfectMagistr(writable, base); return Magistr_Install;
    default:
      magistr.Variant = 2;
      // Selector 7 encodes the host bytes with the key alone; selector 6 leaves the flag clear and
      // uses the key XORed with the mask.
      magistr.KeyFlag = selector % 8 == 7;
      family_infector::InfectMagistr(writable, base, magistr);
      return Magistr_Install;
  }
}

TInstall FaultFamilies(uint8_t selector, std::vector<uint8_t>* base) {
  const TBytes host = family_infector::BuildSmallHost();
  // Selector 0 gives Elkern A and 8 gives C, both on the goat for A, since ElkernGoat treats only
  // B differently. Selector 3 moves Hezhi's entry point and 11 leaves it; 4-7 repeat 0-3.
  switch (selector % 4) {
    case 0:
      family_infector::InfectElkern(family_infector::ElkernGoat(host, 'A'), selector & 8 ? 'C' : 'A', base);
      return Elkern_Install;
    case 1: family_infector::InfectElkern(family_infector::ElkernGoat(host, 'B'), 'B', base); return Elkern_Install;
    case 2: family_infector::InfectVampiro(pe_patcher::NormaliseGoat(host, 0xE0000000), base); return Vampiro_Install;
    default:
      family_infector::InfectHezhi(pe_patcher::NormaliseGoat(family_infector::BuildSmallHostWithImports()), base,
                                   {.MoveEntry = (selector & 8) == 0});
      return Hezhi_Install;
  }
}

TInstall HookFamilies(uint8_t selector, std::vector<uint8_t>* base) {
  const TBytes host = family_infector::BuildSmallHookHost();
  // Changes cases 0, 1, 2, 6 and 7; cases 3, 4 and 5 build the same file either way.
  const bool other = (selector & 8) != 0;
  switch (selector % 8) {
    case 0:
      family_infector::InfectSality(family_infector::SalityGoat(host, true), base,
                                    {.Ending = other ? family_infector::TSalityEnding::CreateMutex
                                                     : family_infector::TSalityEnding::ReturnToHost});
      return Sality_Install;
    case 1:
      family_infector::InfectSality(family_infector::SalityGoat(host, false), base,
                                    {.CallForm = false, .LoadLibraryBefore = other});
      return Sality_Install;
    case 2: *base = family_infector::BuildSalityDriver(family_infector::BuildSmallDriver(), other ? 3 : 0); return Sality_Install;
    case 3: *base = family_infector::BuildSalityDll(family_infector::BuildSmallDll(), 0); return Sality_Install;
    case 4: family_infector::InfectAlman(family_infector::AlmanGoat(host, 65), base); return Alman_Install;
    case 5:
      family_infector::InfectAlman(family_infector::AlmanGoat(host, 66), base, {.Variant = 66});
      return Alman_Install;
    case 6: *base = family_infector::BuildAlmanDll(family_infector::BuildSmallDll(), other ? 1 : 0); return Alman_Install;
    default: *base = family_infector::BuildAlmanDriver(family_infector::BuildSmallDriver(), other ? 1 : 0); return Alman_Install;
  }
}

TInstall VirutFamily(uint8_t selector, std::vector<uint8_t>* base) {
  using family_infector::TVirutEntry;
  const TBytes goat = family_infector::VirutGoat(family_infector::BuildSmallHostWithImports());
  // Case 6 uses this page as it stands, without closing tags; the default case adds a second
  // iframe and closes the page.
  const std::string page = "<html><body>\r\n" + family_infector::VirutIframe() + "<p>x</p>\r\n";
  switch (selector % 8) {
    case 0: family_infector::InfectVirut(goat, base, {.Entry = TVirutEntry::MovedEntry, .JunkAndHalt = true}); break;
    case 1: family_infector::InfectVirut(goat, base, {.Entry = TVirutEntry::CallIntoBody, .Signature = 1}); break;
    case 2: family_infector::InfectVirut(goat, base, {.Entry = TVirutEntry::PushRet, .Signature = 2}); break;
    case 3: family_infector::InfectVirut(goat, base, {.Entry = TVirutEntry::EntryDecryptor}); break;
    case 4: family_infector::InfectVirut(goat, base, {.Entry = TVirutEntry::MovedEntry, .Signature = 1}); break;
    case 5: family_infector::InfectVirut(goat, base, {.Entry = TVirutEntry::CallIntoBody}); break;
    case 6: base->assign(page.begin(), page.end()); break;
    default: {
      const std::string twice = page + family_infector::VirutIframe() + "</body></html>\r\n";
      base->assign(twice.begin(), twice.end());
      break;
    }
  }
  return Virut_Install;
}

}  // namespace family_fuzz
