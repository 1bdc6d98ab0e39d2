// The families' checks and repairs in process, through the scan driver over
// a temporary drive: the sound behaviour where a plain reading of the
// family's rules would damage files or registry values, and the callbacks
// that need a run to the entry point, driven here with the entry's code and
// a guest memory made from the file's sections.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include "families/tests/family_tree_fixture.h"
#include "machine/run/client.h"
#include <filesystem>
#include <fstream>
#include <map>

#include "families/families.h"
#include "families/family_installs.h"
#include "families/family_paths.h"
#include "remover/scan/emulation_bridge.h"
#include "remover/framework/remover.h"
#include "remover/tests/recording_front_end.h"
#include "runtime/file.h"
#include "runtime/stream.h"
#include "support/family_infector.h"
#include "support/family_infector_virut.h"
#include "support/hive_writer.h"
#include "support/pe_builder.h"
#include "support/registry_ops.h"

namespace {

namespace fs = std::filesystem;
using family_infector::TBytes;


const char16_t* const kServicesRoot = u"\\Registry\\Machine\\SYSTEM";
const char16_t* const kWindowsKey =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

struct FamilyChecks : ::testing::Test {
  hive_writer::THiveTree tree;
  TRecordingFrontEnd ui;
  TRemoverEx remover;

  fs::path C(const std::string& rel) const { return fs::path(tree.Drive) / rel; }
  void Put(const std::string& rel, const TBytes& bytes) {
    fs::create_directories(C(rel).parent_path());
    ASSERT_TRUE(WriteFileBytes(C(rel).string(), bytes));
  }
  TBytes Get(const std::string& rel) const { return ReadFileBytes(C(rel).string()); }
  std::map<std::u16string, int32_t> Scan(const char16_t* target) {
    remover.ScanTarget(target);
    std::map<std::u16string, int32_t> out;
    for (const TRecordedLine& l : ui.FinalLines()) out[l.Text] = l.Status;
    return out;
  }
};

// ---------------------------------------------------------------- unreadable files

// A stream whose bytes from FailFrom on cannot be read (a bad sector, a
// file cut short under the scan): reads that reach them fail, or return
// short when Short is set.
class TUnreadableStream : public TykBasMemoryStream {
 public:
  uint64_t FailFrom = ~0ull;
  bool Short = false;
  TResultCode ReadAt(int64_t offset, void* buffer, uint32_t count, uint32_t* outCount, void* reserved) override {
    const uint64_t at = static_cast<uint64_t>(offset);
    if (at + count <= FailFrom) return TykBasMemoryStream::ReadAt(offset, buffer, count, outCount, reserved);
    if (!Short || at >= FailFrom) {
      if (outCount) *outCount = 0;
      return RC_READ_FAULT;
    }
    return TykBasMemoryStream::ReadAt(offset, buffer, static_cast<uint32_t>(FailFrom - at), outCount, reserved);
  }
};

// The families that judge a file by looking through all of its bytes (web
// pages, compound documents) never call a file clean whose bytes they could
// not read: it is a file that could not be read, logged as such.
TEST_F(FamilyChecks, AFileWhoseBytesCannotBeReadIsNeverClean) {
  const std::string page = "<html><head><title>page</title></head>\r\n<body>\r\n" + std::string(9000, ' ') +
                           family_infector::VirutIframe() + "</body></html>\r\n";
  TBytes document;
  ASSERT_TRUE(family_infector::InfectBeast(family_infector::BuildCompoundDocument(), true, true, &document));
  struct TCase {
    const char* Name;
    TResultCode (*Install)(TRemoverEx*);
    TBytes Bytes;
    uint64_t FailFrom;
    bool Short;
  };
  const std::vector<TCase> cases = {
      {"a page whose later bytes fail", Virut_Install, TBytes(page.begin(), page.end()), 5000, false},
      {"a page read short", Virut_Install, TBytes(page.begin(), page.end()), 5000, true},
      {"a page that fails inside the first window", Virut_Install, TBytes(page.begin(), page.end()), 1024, false},
      {"a document whose stream fails", Beast_Install, document, family_infector::kBeastBlock1At - 50, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRemoverEx scanner;
    ASSERT_EQ(c.Install(&scanner), 0);
    TUnreadableStream stream;
    ASSERT_EQ(stream.WriteAt(0, c.Bytes.data(), static_cast<uint32_t>(c.Bytes.size()), nullptr, nullptr), 0);
    // Read whole, the file is infected.
    scanner.Descriptor->Status = FS_OK;
    EXPECT_EQ(scanner.ScanObject(&stream), 0);
    EXPECT_EQ(scanner.Descriptor->Status, FS_INFECTED);
    EXPECT_FALSE(scanner.ReadFailed);
    // With bytes that cannot be read it is not judged, and says so.
    stream.FailFrom = c.FailFrom;
    stream.Short = c.Short;
    scanner.Descriptor->Status = FS_OK;
    scanner.LogThisFile = false;
    EXPECT_EQ(scanner.ScanObject(&stream), 0);
    EXPECT_EQ(scanner.Descriptor->Status, FS_CANT_OPEN);
    EXPECT_EQ(scanner.Descriptor->Action, RM_ACTION_NONE);
    EXPECT_TRUE(scanner.ReadFailed);
    EXPECT_TRUE(scanner.LogThisFile);
  }
}

// ---------------------------------------------------------------- Beast

TEST_F(FamilyChecks, BeastNeverWritesPastTheEndOfTheDocument) {
  ASSERT_EQ(Beast_Install(&remover), 0);
  // The second block sits so near the end that its 20,496 bytes would
  // reach far beyond it.
  TBytes doc = family_infector::BuildCompoundDocument(24 * 1024);
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectBeast(doc, true, false, &infected));
  const TBytes block2 = family_infector::FromHex(BeastBlock2Signature);
  const size_t at = infected.size() - 2000;
  std::memcpy(infected.data() + at, block2.data(), block2.size());
  Put("short.doc", infected);
  EXPECT_EQ(Scan(u"C:\\short.doc")[u"C:\\short.doc"], FS_CLEANED);
  const TBytes after = Get("short.doc");
  ASSERT_EQ(after.size(), infected.size());
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + at, after.end()), std::vector<uint8_t>(2000, 0));
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + family_infector::kBeastBlock1At, doc.begin()));
}

TEST_F(FamilyChecks, BeastReportsAFailedWrite) {
  ASSERT_EQ(Beast_Install(&remover), 0);
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectBeast(family_infector::BuildCompoundDocument(), true, true, &infected));
  Put("doc.doc", infected);
  // Run the repair on a handle that cannot write: the answer is a failure.
  TykBasFile file;
  ASSERT_EQ(file.Open(u"C:\\doc.doc", TYK_OPEN_EXISTING, 2, 7, 0), 0);
  remover.File = &file;
  remover.Descriptor->File = &file;
  ASSERT_EQ(remover.DetectFileKind(), 0);
  remover.Descriptor->CheckFile(&remover, remover.Descriptor);
  ASSERT_EQ(remover.Descriptor->Action, RM_ACTION_CLEAN);
  EXPECT_LT(Beast_Clean(&remover, &file), 0);
  file.Close();
  EXPECT_EQ(Get("doc.doc"), infected);
}

// ---------------------------------------------------------------- Slugin

TEST_F(FamilyChecks, SluginTrailerThatDoesNotFitLeavesTheFile) {
  ASSERT_EQ(Slugin_Install(&remover), 0);
  const TBytes exe = Goat("goat_x86.exe"), dll = Goat("goat_x86.dll");
  TBytes infectedExe, infectedDll;
  ASSERT_TRUE(family_infector::InfectSlugin(exe, false, &infectedExe));
  ASSERT_TRUE(family_infector::InfectSlugin(dll, true, &infectedDll));
  const uint32_t dllEntry = static_cast<uint32_t>(
      pe_patcher::RvaToOffset(dll, pe_patcher::Le32(dll, pe_patcher::Le32(dll, 0x3C) + 24 + 16)));
  struct TCase {
    const char* Name;
    bool Dll;
    size_t TrailerField;  // dword index in the trailer, or 99 for the "MZ"
    int64_t Value;        // negative: that many bytes before the end of the file
  } cases[] = {
      {"wrong image base", false, 0, 0x10000000},
      {"wrong entry", false, 1, 0x1234},
      {"kept bytes past the end", false, 6, 0xFFFFFF00},
      {"kept bytes running past the end", false, 6, -16},
      {"kept bytes longer than 4 KiB", false, 5, 4097},
      {"no program where the body should start", false, 99, 0},
      // The DLL is cut where its kept bytes start: bytes put back at the
      // entry beyond that point would be cut off again.
      {"kept bytes would go back past the cut", true, 6, dllEntry + 0x100},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes bad = c.Dll ? infectedDll : infectedExe;
    if (c.TrailerField == 99) {
      bad[exe.size()] = 'X';
    } else {
      const int64_t value = c.Value < 0 ? static_cast<int64_t>(bad.size()) + c.Value : c.Value;
      pe_patcher::PutLe32(bad, bad.size() - 128 + 4 * c.TrailerField, static_cast<uint32_t>(value));
    }
    Put("bad.exe", bad);
    ui.Finished.clear();
    EXPECT_EQ(Scan(u"C:\\bad.exe").count(u"C:\\bad.exe"), 0u);
    EXPECT_EQ(Get("bad.exe"), bad);
  }
}

// Kept bytes that fit the file but would run out of the entry section's raw
// data into the next section: the repair refuses before writing anything.
TEST_F(FamilyChecks, SluginKeptBytesMustGoBackInsideTheEntrySection) {
  ASSERT_EQ(Slugin_Install(&remover), 0);
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x800, 0x90));
  pe.AddSection(".data", std::vector<uint8_t>(0x2000, 0x01));
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectSlugin(pe.Build(), false, &infected));
  const size_t trailer = infected.size() - 128;
  pe_patcher::PutLe32(infected, trailer + 20, 0x1000);
  Put("long.exe", infected);
  EXPECT_EQ(Scan(u"C:\\long.exe")[u"C:\\long.exe"], FS_CANT_CLEAN);
  EXPECT_EQ(Get("long.exe"), infected);
  // The same with the kept length the virus writes: repaired.
  pe_patcher::PutLe32(infected, trailer + 20, family_infector::kSluginKeptBytes);
  Put("short.exe", infected);
  EXPECT_EQ(Scan(u"C:\\short.exe")[u"C:\\short.exe"], FS_CLEANED);
  EXPECT_EQ(Get("short.exe"), pe.Build());
}

// ---------------------------------------------------------------- Downadup

TEST_F(FamilyChecks, DownadupServicesMatchOnceExpanded) {
  ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")));
  ASSERT_TRUE(NT_SUCCESS(registry_ops::SetString(u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                 u"SystemRoot", u"C:\\WINDOWS")));
  struct TService {
    const char16_t* Name;
    const char16_t* Value;   // ImagePath, or ServiceDll when Dll
    bool Dll;
    bool Removed;
  } services[] = {
      {u"a", u"%SystemRoot%\\System32\\worm.dll", true, true},
      {u"b", u"%windir%\\system32\\WORM.DLL", true, true},
      {u"c", u"\\SystemRoot\\System32\\worm.dll", false, true},
      {u"d", u"system32\\worm.dll", false, true},
      {u"e", u"\\??\\C:\\Windows\\System32\\worm.dll", false, true},
      {u"f", u"C:\\WINDOWS\\system32\\worm.dll", true, true},
      {u"g", u"%SystemDrive%\\Windows\\System32\\worm.dll", true, true},
      {u"h", u"%SystemRoot%\\System32\\worm.dll.bak", true, false},
      {u"i", u"%SystemRoot%\\System32\\drivers\\worm.dll", false, false},
      {u"j", u"%SystemRoot%\\system32\\svchost.exe -k netsvcs", false, false},
      {u"k", u"D:\\Windows\\System32\\worm.dll", true, false},
  };
  for (int set : {1, 3}) {
    const std::u16string base = std::u16string(kServicesRoot) + u"\\ControlSet00" + char16_t(u'0' + set) + u"\\Services\\";
    for (const TService& s : services) {
      const std::u16string key = base + s.Name;
      ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(key + u"\\Parameters")));
      ASSERT_TRUE(NT_SUCCESS(registry_ops::SetString(key + (s.Dll ? u"\\Parameters" : u""),
                                                     s.Dll ? u"ServiceDll" : u"ImagePath", s.Value, REG_EXPAND_SZ)));
    }
  }
  uint32_t removed = 0;
  EXPECT_EQ(Downadup_RemoveServicesOf(u"C:\\Windows\\System32\\worm.dll", &removed), 0);
  EXPECT_EQ(removed, 14u);
  for (int set : {1, 3})
    for (const TService& s : services) {
      const std::u16string key =
          std::u16string(kServicesRoot) + u"\\ControlSet00" + char16_t(u'0' + set) + u"\\Services\\" + s.Name;
      EXPECT_EQ(registry_ops::KeyExists(key), !s.Removed) << set << " " << char(s.Name[0]);
    }
  // The same file named through the Windows folder's NT name.
  EXPECT_EQ(Downadup_RemoveServicesOf(u"\\SystemRoot\\System32\\drivers\\worm.dll", &removed), 0);
  EXPECT_EQ(removed, 2u);
}

// A removal that cannot be written keeps the service whole, the file is not
// asked to be deleted, and the family says why.
TEST_F(FamilyChecks, DownadupKeepsTheFileWhileItsServiceCannotBeRemoved) {
  ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")));
  const std::u16string key = std::u16string(kServicesRoot) + u"\\ControlSet001\\Services\\worm";
  ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(key + u"\\Parameters")));
  ASSERT_TRUE(NT_SUCCESS(registry_ops::SetString(key + u"\\Parameters", u"ServiceDll",
                                                 u"%SystemRoot%\\System32\\worm.dll", REG_EXPAND_SZ)));
  const TBytes before = ReadFileBytes(tree.SystemHive);
  ASSERT_EQ(Downadup_Install(&remover), 0);
  std::u16string path = u"C:\\Windows\\System32\\worm.dll";
  std::copy(path.begin(), path.end(), remover.Path);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1024;  // no hive can be written
  setrlimit(RLIMIT_FSIZE, &small);
  const TResultCode cleaned = Downadup_Clean(&remover, nullptr);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, handler);
  EXPECT_LT(cleaned, 0);
  EXPECT_EQ(ReadFileBytes(tree.SystemHive), before);
  EXPECT_TRUE(registry_ops::KeyExists(key + u"\\Parameters"));
  ASSERT_EQ(ui.Messages.size(), 1u);
  EXPECT_EQ(ui.Messages[0].rfind(u"The registry could not be changed", 0), 0u);
  // Once the hive can be written, the service goes and the file with it.
  EXPECT_EQ(Downadup_Clean(&remover, nullptr), RM_DELETE_FILE);
  EXPECT_FALSE(registry_ops::KeyExists(key));
}

// ---------------------------------------------------------------- PEPatch.X

// A guest memory made from the file's sections, as a loader would map them.
struct TMappedImage {
  static inline TBytes Image;
  static inline uint32_t Base = 0;
  static uint32_t Read(TEmuProcess*, uint32_t address, void* buffer, uint32_t length) {
    if (address < Base || uint64_t{address} - Base + length > Image.size()) return 0;
    std::memcpy(buffer, Image.data() + (address - Base), length);
    return length;
  }
  static void Map(const TBytes& file) {
    pe_patcher::TPeView v;
    ASSERT_TRUE(pe_patcher::ReadPeView(file, &v));
    Base = static_cast<uint32_t>(v.ImageBase);
    Image.assign(v.SizeOfImage, 0);
    std::memcpy(Image.data(), file.data(), v.SizeOfHeaders);
    for (uint16_t i = 0; i < v.Sections; ++i) {
      const size_t s = v.SectionTableAt + 40u * i;
      const uint32_t va = pe_patcher::Le32(file, s + 12), raw = pe_patcher::Le32(file, s + 20),
                     size = pe_patcher::Le32(file, s + 16);
      const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(Image.size() - va));
      std::memcpy(Image.data() + va, file.data() + raw, n);
    }
  }
};

// Stands in for the run to the entry point: CheckFile, then OnEntryPoint
// with the entry's code and the mapped image, then the repair as the scan
// driver does it.
int32_t ScanWithEntryStop(TRemoverEx& remover, const char16_t* path, const TBytes& file) {
  TykBasFile stream;
  if (stream.Open(path, TYK_OPEN_EXISTING, 2, 7, 0) != 0) return -1;
  remover.File = &stream;
  std::memset(static_cast<void*>(remover.Descriptor), 0, remover.DescriptorTemplate.Size);
  std::memcpy(static_cast<void*>(remover.Descriptor), &remover.DescriptorTemplate, sizeof(TRemoverDescriptor));
  remover.Descriptor->File = &stream;
  remover.DetectFileKind();
  remover.Descriptor->CheckFile(&remover, remover.Descriptor);
  if (remover.Descriptor->Action == RM_ACTION_EMULATE) {
    TMappedImage::Map(file);
    const TGuestMemoryAccess previous = SetGuestMemoryAccess({TMappedImage::Read, nullptr});
    int process = 0;
    remover.Process = reinterpret_cast<TEmuProcess*>(&process);
    TMappedImage::Read(nullptr, remover.EntryPoint, remover.Code, sizeof remover.Code);
    remover.Descriptor->OnEntryPoint(&remover);
    remover.Process = nullptr;
    SetGuestMemoryAccess(previous);
  }
  // The repair acts on the file judged here, held as the scan driver holds it.
  const bool held = remover.HoldJudged(path, stream.NativeHandle());
  stream.Close();
  remover.FreeHeaders();
  remover.File = nullptr;
  if (remover.Descriptor->Status != FS_INFECTED) return remover.Descriptor->Status;
  if (!held) return -1;
  if (remover.Descriptor->Action != RM_ACTION_DELETE) remover.Descriptor->Action = RM_ACTION_CLEAN;
  for (size_t i = 0; path[i]; ++i) remover.Path[i] = path[i];
  const TResultCode c = remover.CleanFile();
  return c == 0 ? (remover.Descriptor->Status == FS_DELETED ? FS_DELETED : FS_CLEANED) : FS_CANT_CLEAN;
}

TEST_F(FamilyChecks, PEPatchXRestoresTheGoatAfterTheEntryStop) {
  const TBytes goat = Goat("goat_x86.exe");
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectPEPatchX(goat, &infected));
  Put("patched.exe", infected);
  {
    // Without the download address nothing is told: the file stays.
    TRemoverEx unset;
    ASSERT_EQ(PEPatchX_Install(&unset), 0);
    EXPECT_EQ(ScanWithEntryStop(unset, u"C:\\patched.exe", infected), FS_OK);
    EXPECT_TRUE(Get("patched.exe") == infected);
  }
  const family_infector::TPEPatchXAddressGiven address;
  ASSERT_EQ(PEPatchX_Install(&remover), 0);
  EXPECT_EQ(ScanWithEntryStop(remover, u"C:\\patched.exe", infected), FS_CLEANED);
  EXPECT_TRUE(Get("patched.exe") == goat);

  // Another download text, or a host entry outside the image: not infected.
  TBytes other = infected;
  pe_patcher::TPeView v;
  ASSERT_TRUE(pe_patcher::ReadPeView(infected, &v));
  const uint32_t sectionRaw = static_cast<uint32_t>(goat.size());
  other[sectionRaw + 96 + 20] ^= 0x20;
  Put("other.exe", other);
  EXPECT_EQ(ScanWithEntryStop(remover, u"C:\\other.exe", other), FS_OK);
  EXPECT_EQ(Get("other.exe"), other);
  TBytes outside = infected;
  pe_patcher::PutLe32(outside, sectionRaw, 0x10);
  Put("outside.exe", outside);
  EXPECT_EQ(ScanWithEntryStop(remover, u"C:\\outside.exe", outside), FS_OK);

  // A host entry the patch's code names inside the image but not in a
  // section that stays (the image's end, the patch's own section): infected,
  // and not repaired into a program that cannot start.
  const uint32_t base = static_cast<uint32_t>(v.ImageBase);
  for (const uint32_t entry : {base + v.SizeOfImage, base + v.SizeOfImage - 0x1000 + 8}) {
    TBytes bad = infected;
    pe_patcher::PutLe32(bad, sectionRaw, entry);
    Put("bad.exe", bad);
    EXPECT_EQ(ScanWithEntryStop(remover, u"C:\\bad.exe", bad), FS_CANT_CLEAN) << std::hex << entry;
    EXPECT_EQ(Get("bad.exe"), bad);
  }

  // A 510-byte last section with other characteristics is not emulated.
  TBytes plain = infected;
  pe_patcher::PutLe32(plain, v.SectionTableAt + 40u * (v.Sections - 1) + 36, 0x60000020);
  Put("plain.exe", plain);
  EXPECT_EQ(ScanWithEntryStop(remover, u"C:\\plain.exe", plain), FS_OK);
}

// ---------------------------------------------------------------- Backdoor.Generic3.SVX

TEST_F(FamilyChecks, BDG3SVXTakesOnlyItsOwnEntryOutOfAppInitDlls) {
  ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")));
  ASSERT_TRUE(NT_SUCCESS(registry_ops::SetString(u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                 u"SystemRoot", u"C:\\WINDOWS")));
  struct TCase {
    const char16_t* Value;
    const char16_t* Dll;
    const char16_t* Kept;
    bool Removed;
  } cases[] = {
      {u"svx.dll", u"C:\\Windows\\System32\\svx.dll", u"", true},
      {u"a.dll svx.dll b.dll", u"C:\\Windows\\System32\\svx.dll", u"a.dll b.dll", true},
      {u"a.dll,SVX.DLL,b.dll", u"\\SystemRoot\\System32\\svx.dll", u"a.dll,b.dll", true},
      {u"svx.dll, a.dll", u"C:\\Windows\\System32\\svx.dll", u"a.dll", true},
      {u"C:\\WINDOWS\\system32\\svx.dll a.dll", u"C:\\Windows\\System32\\svx.dll", u"a.dll", true},
      {u"a.dll C:\\Tools\\svx.dll", u"C:\\Windows\\System32\\svx.dll", u"a.dll C:\\Tools\\svx.dll", false},
      {u"svx.dll a.dll", u"C:\\Tools\\svx.dll", u"svx.dll a.dll", false},
      {u"a.dll svx.dll.old", u"C:\\Windows\\System32\\svx.dll", u"a.dll svx.dll.old", false},
      {u"a.dll svx.dll svx.dll ", u"C:\\Windows\\System32\\svx.dll", u"a.dll ", true},
      {u"", u"C:\\Windows\\System32\\svx.dll", u"", false},
  };
  for (const TCase& c : cases) {
    bool removed = false;
    EXPECT_EQ(BDG3SVX_WithoutDll(c.Value, c.Dll, &removed), std::u16string(c.Kept));
    EXPECT_EQ(removed, c.Removed);
  }
}

TEST_F(FamilyChecks, BDG3SVXDeletesTheDllsTheEntryCodeIdentified) {
  ASSERT_EQ(BDG3SVX_Install(&remover), 0);
  ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(kWindowsKey)));
  ASSERT_TRUE(NT_SUCCESS(registry_ops::SetString(kWindowsKey, u"AppInit_DLLs", u"keep.dll one.dll two.dll")));
  const TBytes dll = Goat("goat_x86.dll");
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectBDG3SVX(dll, &infected));
  Put("Windows/System32/one.dll", infected);
  Put("Windows/System32/two.dll", infected);
  Put("Windows/System32/keep.dll", dll);
  EXPECT_EQ(ScanWithEntryStop(remover, u"C:\\Windows\\System32\\one.dll", infected), FS_DELETED);
  // The flag that the value was handled lives for one file: the second DLL
  // takes its own name out too.
  EXPECT_EQ(ScanWithEntryStop(remover, u"C:\\Windows\\System32\\two.dll", infected), FS_DELETED);
  EXPECT_EQ(ScanWithEntryStop(remover, u"C:\\Windows\\System32\\keep.dll", dll), FS_OK);
  EXPECT_FALSE(fs::exists(C("Windows/System32/one.dll")));
  EXPECT_FALSE(fs::exists(C("Windows/System32/two.dll")));
  EXPECT_EQ(Get("Windows/System32/keep.dll"), dll);
  auto value = hive_writer::RunTool({"hivexget", tree.SoftwareHive, "Microsoft\\Windows NT\\CurrentVersion\\Windows",
                                     "AppInit_DLLs"});
  EXPECT_EQ(value.Output, "keep.dll\n");
  EXPECT_STREQ(BDG3SVX_GetBootScript(), "[ScanFiles]\nVirusName=%VirusName%\n<windir>\n");
}

}  // namespace

namespace {

// The whole road through the emulated machine: each DLL is loaded and run
// to its entry point, where the family reads the entry code. Two infected
// DLLs in one run both take their own names out of the value; the clean
// DLL (also named there) and its name stay.
TEST_F(FamilyChecks, BDG3SVXDllsRunToTheirEntryPointsInTheMachine) {
  EmuStartup();
  ASSERT_EQ(BDG3SVX_Install(&remover), 0);
  ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(kWindowsKey)));
  ASSERT_TRUE(NT_SUCCESS(registry_ops::SetString(kWindowsKey, u"AppInit_DLLs", u"keep.dll,one.dll two.dll")));
  const TBytes dll = Goat("goat_x86.dll");
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectBDG3SVX(dll, &infected));
  Put("Windows/System32/one.dll", infected);
  Put("Windows/System32/two.dll", infected);
  Put("Windows/System32/keep.dll", dll);
  auto got = Scan(u"C:\\Windows\\System32\\");
  EXPECT_EQ(got[u"C:\\Windows\\System32\\one.dll"], FS_DELETED);
  EXPECT_EQ(got[u"C:\\Windows\\System32\\two.dll"], FS_DELETED);
  if (got.count(u"C:\\Windows\\System32\\keep.dll")) {
    EXPECT_EQ(got[u"C:\\Windows\\System32\\keep.dll"], FS_OK);
  }
  EXPECT_FALSE(fs::exists(C("Windows/System32/one.dll")));
  EXPECT_FALSE(fs::exists(C("Windows/System32/two.dll")));
  EXPECT_EQ(Get("Windows/System32/keep.dll"), dll);
  auto value = hive_writer::RunTool({"hivexget", tree.SoftwareHive, "Microsoft\\Windows NT\\CurrentVersion\\Windows",
                                     "AppInit_DLLs"});
  EXPECT_EQ(value.Output, "keep.dll\n");
}

}  // namespace
