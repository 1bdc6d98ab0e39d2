// Checks of the built Windows images, run on the build host: the boot-time
// images' headers and imports, and the Win32 program's resources. Headers
// are read with the project's own PE reader (remover/pe_image); the import
// and resource tables are walked here over the sections it read.
//
// Environment: PURGIX_BOOT_X86, PURGIX_BOOT_X64 (images), PURGIX_BOOT_X86_MAP,
// PURGIX_BOOT_X64_MAP (their link maps), PURGIX_WIN32_PROGRAM (Purgix.exe),
// PURGIX_WIN32_MACHINE (0x14C or 0x8664), PURGIX_EXPECT_DIALOG (the main
// dialog's controls as the dialog probe prints them), PURGIX_WIN32_COPIES
// (the program's copies for the repair tools, "<file>:<class name>" each,
// separated by commas).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "remover/scan/pe_image.h"
#include "runtime/stream.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A PE file read through the project's reader, with RVA access.
struct TImage {
  std::vector<uint8_t> Bytes;
  std::unique_ptr<TImageDosHeader> Dos;
  std::unique_ptr<TImageFileHeader> File;
  std::unique_ptr<TImageOptionalHeader> Optional;
  std::unique_ptr<TImageSectionHeader[]> Sections;

  bool Load(const std::string& path) {
    Bytes = ReadBytes(path);
    if (Bytes.empty()) return false;
    TykBasMemoryStream stream;
    uint32_t written = 0;
    if (stream.WriteAt(0, Bytes.data(), static_cast<uint32_t>(Bytes.size()), &written, nullptr) < 0)
      return false;
    return ReadPeHeaders(&stream, Dos, File, Optional, Sections) >= 0;
  }
  // File offset of an RVA, or -1 when no section holds it.
  int64_t Offset(uint32_t rva) const {
    for (int i = 0; i < File->NumberOfSections; ++i) {
      const TImageSectionHeader& s = Sections[i];
      uint32_t size = std::max(s.VirtualSize, s.SizeOfRawData);
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + size &&
          rva - s.VirtualAddress < s.SizeOfRawData)
        return int64_t(s.PointerToRawData) + (rva - s.VirtualAddress);
    }
    return -1;
  }
  uint32_t U32(uint64_t off) const {
    return Bytes[off] | Bytes[off + 1] << 8 | Bytes[off + 2] << 16 | uint32_t(Bytes[off + 3]) << 24;
  }
  uint16_t U16(uint64_t off) const { return uint16_t(Bytes[off] | Bytes[off + 1] << 8); }
  std::string CString(uint64_t off) const {
    std::string s;
    while (off < Bytes.size() && Bytes[off]) s += char(Bytes[off++]);
    return s;
  }
  const TImageSectionHeader* SectionOf(uint32_t rva) const {
    for (int i = 0; i < File->NumberOfSections; ++i) {
      const TImageSectionHeader& s = Sections[i];
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.VirtualSize, 1u))
        return &s;
    }
    return nullptr;
  }
};

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// DLL name -> imported names (ordinals as "#n").
std::map<std::string, std::vector<std::string>> Imports(const TImage& image) {
  std::map<std::string, std::vector<std::string>> out;
  const TImageDataDirectory& dir = image.Optional->DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  int64_t off = image.Offset(dir.VirtualAddress);
  if (!dir.VirtualAddress || off < 0) return out;
  const bool wide = image.Optional->IsPe32Plus();
  for (;; off += 20) {
    uint32_t lookup = image.U32(off), nameRva = image.U32(off + 12), iat = image.U32(off + 16);
    if (!nameRva) break;
    std::vector<std::string>& names = out[Lower(image.CString(image.Offset(nameRva)))];
    int64_t entry = image.Offset(lookup ? lookup : iat);
    for (;; entry += wide ? 8 : 4) {
      uint64_t v = wide ? (uint64_t(image.U32(entry + 4)) << 32 | image.U32(entry)) : image.U32(entry);
      if (!v) break;
      bool byOrdinal = wide ? (v >> 63) : (v >> 31);
      if (byOrdinal) {
        names.push_back("#" + std::to_string(v & 0xFFFF));
      } else {
        names.push_back(image.CString(image.Offset(uint32_t(v)) + 2));
      }
    }
  }
  return out;
}

// Address of a symbol in a GNU ld map file (0 when absent).
uint64_t MapSymbol(const std::string& mapPath, const std::string& symbol) {
  std::ifstream f(mapPath);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string address, name, extra;
    if (!(in >> address >> name) || (in >> extra)) continue;
    if (name == symbol && address.rfind("0x", 0) == 0) return std::stoull(address, nullptr, 16);
  }
  return 0;
}

struct TNativeCase {
  const char* Arch;
  const char* ImageVar;
  const char* MapVar;
  uint16_t Machine;
  bool Pe32Plus;
  const char* EntrySymbol;
};

class NativeImages : public ::testing::TestWithParam<TNativeCase> {};

TEST_P(NativeImages, NativeSubsystemEntryAndNtdllOnly) {
  const TNativeCase& c = GetParam();
  const std::string path = Env(c.ImageVar);
  ASSERT_FALSE(path.empty()) << c.ImageVar << " not set";
  TImage image;
  ASSERT_TRUE(image.Load(path)) << path;
  EXPECT_EQ(image.File->Machine, c.Machine);
  EXPECT_EQ(image.Optional->IsPe32Plus(), c.Pe32Plus);
  EXPECT_EQ(image.Optional->Subsystem, IMAGE_SUBSYSTEM_NATIVE);
  EXPECT_EQ(image.File->Characteristics & IMAGE_FILE_DLL, 0);

  // The entry point is NtProcessStartup, in executable code.
  const uint64_t entry = MapSymbol(Env(c.MapVar), c.EntrySymbol);
  ASSERT_NE(entry, 0u) << c.EntrySymbol << " not in " << Env(c.MapVar);
  EXPECT_EQ(image.Optional->ImageBase + image.Optional->AddressOfEntryPoint, entry);
  const TImageSectionHeader* code = image.SectionOf(image.Optional->AddressOfEntryPoint);
  ASSERT_NE(code, nullptr);
  EXPECT_NE(code->Characteristics & 0x20000000u, 0u) << "entry section not executable";

  // Imports: ntdll only, and the calls the program cannot do without.
  auto imports = Imports(image);
  ASSERT_FALSE(imports.empty());
  std::vector<std::string> all;
  for (const auto& [dll, names] : imports) {
    EXPECT_EQ(dll, "ntdll.dll") << "imports from " << dll;
    all.insert(all.end(), names.begin(), names.end());
  }
  for (const char* needed : {"NtDisplayString", "NtTerminateProcess", "NtCreateFile",
                             "RtlAllocateHeap", "NtOpenKey"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), needed), all.end()) << needed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, NativeImages,
    ::testing::Values(
        TNativeCase{"x86", "PURGIX_BOOT_X86", "PURGIX_BOOT_X86_MAP", IMAGE_FILE_MACHINE_I386, false,
                    "NtProcessStartup@4"},
        TNativeCase{"x64", "PURGIX_BOOT_X64", "PURGIX_BOOT_X64_MAP", IMAGE_FILE_MACHINE_AMD64, true,
                    "NtProcessStartup"}),
    [](const auto& info) { return std::string(info.param.Arch); });

// ----- resources -----

constexpr uint32_t RT_ICON = 3, RT_MENU = 4, RT_DIALOG = 5, RT_STRING = 6, RT_GROUP_ICON = 14,
                   RT_VERSION = 16, RT_MANIFEST = 24;

// A resource's type or name: an id, or a name when Name is not empty.
struct TKey {
  uint32_t Id = 0;
  std::string Name;
  bool operator<(const TKey& o) const { return std::tie(Name, Id) < std::tie(o.Name, o.Id); }
  bool operator==(const TKey& o) const { return Id == o.Id && Name == o.Name; }
};

struct TResource {
  TKey Type, Name;
  uint32_t Language;
  std::vector<uint8_t> Data;
};

class TResources {
 public:
  explicit TResources(const TImage& image) : Image(image) {
    const TImageDataDirectory& dir = image.Optional->DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
    Base = image.Offset(dir.VirtualAddress);
    if (dir.VirtualAddress && Base >= 0) Walk();
  }
  std::vector<TResource> All;
  const TResource* Find(TKey type, TKey name) const {
    for (const TResource& r : All)
      if (r.Type == type && r.Name == name) return &r;
    return nullptr;
  }

 private:
  const TImage& Image;
  int64_t Base = -1;

  TKey KeyOf(uint32_t field) const {
    TKey key;
    if (field & 0x80000000u) {
      uint64_t off = Base + (field & 0x7FFFFFFF);
      uint16_t n = Image.U16(off);
      for (uint16_t i = 0; i < n; ++i) key.Name += char(Image.U16(off + 2 + 2 * i));
    } else {
      key.Id = field;
    }
    return key;
  }
  // Entries of the directory at `off` (relative to the section's start).
  std::vector<std::pair<uint32_t, uint32_t>> Entries(uint32_t off) const {
    uint64_t at = Base + off;
    uint32_t count = Image.U16(at + 12) + Image.U16(at + 14);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < count; ++i)
      out.emplace_back(Image.U32(at + 16 + 8 * i), Image.U32(at + 20 + 8 * i));
    return out;
  }
  void Walk() {
    for (auto [typeField, typeTo] : Entries(0)) {
      for (auto [nameField, nameTo] : Entries(typeTo & 0x7FFFFFFF)) {
        for (auto [lang, leaf] : Entries(nameTo & 0x7FFFFFFF)) {
          uint64_t entry = Base + leaf;
          uint32_t rva = Image.U32(entry), size = Image.U32(entry + 4);
          int64_t data = Image.Offset(rva);
          TResource r{KeyOf(typeField), KeyOf(nameField), lang, {}};
          if (data >= 0 && uint64_t(data) + size <= Image.Bytes.size())
            r.Data.assign(Image.Bytes.begin() + data, Image.Bytes.begin() + data + size);
          All.push_back(std::move(r));
        }
      }
    }
  }
};

TKey Id(uint32_t id) { return TKey{id, {}}; }
TKey Named(const char* name) { return TKey{0, name}; }

class Win32Program : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = Env("PURGIX_WIN32_PROGRAM");
    ASSERT_FALSE(path.empty()) << "PURGIX_WIN32_PROGRAM not set";
    ASSERT_TRUE(Image.Load(path)) << path;
    Resources = std::make_unique<TResources>(Image);
  }
  TImage Image;
  std::unique_ptr<TResources> Resources;
};

TEST_F(Win32Program, GuiProgramForItsMachine) {
  EXPECT_EQ(Image.File->Machine, std::stoul(Env("PURGIX_WIN32_MACHINE"), nullptr, 16));
  EXPECT_EQ(Image.Optional->Subsystem, 2) << "Windows GUI";
}

TEST_F(Win32Program, ResourceListIdsAndLanguages) {
  std::vector<std::pair<TKey, TKey>> expected = {
      {Id(RT_DIALOG), Id(102)},          {Id(RT_DIALOG), Id(103)},
      {Id(RT_DIALOG), Id(104)},          {Id(RT_DIALOG), Id(105)},
      {Id(RT_DIALOG), Id(106)},          {Id(RT_MENU), Id(101)},
      {Id(RT_GROUP_ICON), Id(103)},      {Named("RT_ANSITEXT"), Id(10000)},
      {Named("RT_BINARY_NATIVE"), Id(110)}, {Named("RT_BINARY_NATIVE"), Id(111)},
      {Named("RT_BINARY_DOS"), Id(108)}, {Id(RT_MANIFEST), Id(1)},
      {Id(RT_VERSION), Id(1)}};
  for (uint32_t i = 1; i <= 8; ++i) expected.push_back({Id(RT_ICON), Id(i)});
  EXPECT_EQ(Resources->All.size(), expected.size());
  for (const auto& [type, name] : expected) {
    const TResource* r = Resources->Find(type, name);
    ASSERT_NE(r, nullptr) << type.Name << type.Id << "/" << name.Id;
    EXPECT_EQ(r->Language, 0u) << "language-neutral";
    EXPECT_FALSE(r->Data.empty());
  }
  for (const TResource& r : Resources->All) EXPECT_NE(r.Type.Id, RT_STRING) << "no string table";
}

TEST_F(Win32Program, BootImagesAreTheBuiltOnes) {
  const struct {
    uint32_t Id;
    const char* Var;
  } images[] = {{110, "PURGIX_BOOT_X86"}, {111, "PURGIX_BOOT_X64"}};
  for (const auto& i : images) {
    const TResource* r = Resources->Find(Named("RT_BINARY_NATIVE"), Id(i.Id));
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> built = ReadBytes(Env(i.Var));
    ASSERT_FALSE(built.empty()) << i.Var;
    EXPECT_TRUE(r->Data == built) << "resource " << i.Id << " differs from " << Env(i.Var);
  }
  const TResource* dos = Resources->Find(Named("RT_BINARY_DOS"), Id(108));
  ASSERT_NE(dos, nullptr);
  EXPECT_EQ(std::string(dos->Data.begin(), dos->Data.end()), "NA \r\n");
}

// The image checksum of the optional header: the file's 16-bit words
// summed with their carries folded back, the checksum field taken as zero,
// plus the file's length.
uint32_t PeChecksum(const std::vector<uint8_t>& bytes, size_t field) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    if (i >= field && i < field + 4) continue;
    sum += bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint32_t>((sum & 0xFFFF) + bytes.size());
}

// The copies made for the repair tools: the program byte for byte but for
// the room of its identification field, which names the tool's class, and
// the image checksum, which holds for the copy as the linker's holds for
// the program. The program itself names Win32/Mabezat there.
TEST_F(Win32Program, RepairToolCopiesDifferOnlyInTheirMarker) {
  const size_t checksumAt = Image.Dos->e_lfanew + 24 + 64;
  const uint32_t ownSum = Image.U32(checksumAt);
  ASSERT_NE(ownSum, 0u) << "the linker writes the checksum";
  EXPECT_EQ(PeChecksum(Image.Bytes, checksumAt), ownSum);
  const std::string prefix = "RemoverIdentification:";
  const std::string room = "RemoverMabezat";
  const std::string own(Image.Bytes.begin(), Image.Bytes.end());
  const size_t field = own.find(prefix + room + '\0');
  ASSERT_NE(field, std::string::npos) << "the program's marker names RemoverMabezat";
  EXPECT_EQ(own.find(prefix + room + '\0', field + 1), std::string::npos) << "one such field";
  std::stringstream list(Env("PURGIX_WIN32_COPIES"));
  int copies = 0;
  for (std::string entry; std::getline(list, entry, ',');) {
    SCOPED_TRACE(entry);
    ++copies;
    const size_t colon = entry.rfind(':');
    ASSERT_NE(colon, std::string::npos);
    const std::string className = entry.substr(colon + 1);
    TImage copy;
    ASSERT_TRUE(copy.Load(entry.substr(0, colon)));
    ASSERT_EQ(copy.Bytes.size(), Image.Bytes.size());
    const size_t start = field + prefix.size(), end = start + 38;
    for (size_t i = 0; i < Image.Bytes.size(); ++i) {
      if ((i >= start && i < end) || (i >= checksumAt && i < checksumAt + 4)) continue;
      ASSERT_EQ(copy.Bytes[i], Image.Bytes[i]) << "offset " << i << " lies outside the marker's room";
    }
    EXPECT_EQ(PeChecksum(copy.Bytes, checksumAt), copy.U32(checksumAt));
    EXPECT_EQ(std::string(copy.Bytes.begin() + start, copy.Bytes.begin() + start + className.size() + 1),
              className + '\0');
  }
  EXPECT_EQ(copies, 2) << "PURGIX_WIN32_COPIES: " << Env("PURGIX_WIN32_COPIES");
}

TEST_F(Win32Program, HelpTextLines) {
  const TResource* r = Resources->Find(Named("RT_ANSITEXT"), Id(10000));
  ASSERT_NE(r, nullptr);
  std::string text(r->Data.begin(), r->Data.end());
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
  EXPECT_EQ(text.find('\n', 0) == std::string::npos ? 0 : text.find('\n'), text.find("\r\n") + 1);
  ASSERT_EQ(lines.size(), 24u);
  const std::map<size_t, std::string> fixed = {
      {1, "Description"},
      {2, "============================================"},
      {3, "%RemoverName% is a one-purpose utility for removal of %VirusName%."},
      {4, "Depending on the command line parameters, %RemoverName% scans"},
      {5, "and eventually cleans drives, folders or files."},
      {6, ""},
      {7, "A file in use by the operating system or by an application may"},
      {8, "not be read or changed now: it is listed as Can't open (or, when"},
      {9, "infected, Can't clean) and left as it is. %RemoverName% -boot scans"},
      {10, "and cleans it at the next restart, before Windows starts using it."},
      {11, ""},
      {12, "Successful running of the remover requires administrator rights."},
      {16, ""},
      {17, "How to use remover for %VirusName%"},
      {18, "============================================"},
      {19, ""},
      {20, "%RemoverName% (scans and cleans all available drives)"},
      {21, "%RemoverName% C: (scans and cleans the C: drive)"},
      {22, "%RemoverName% C: D: (scans and cleans the C: and D: drives)"},
      {23, "%RemoverName% C:\\Windows (scans and cleans all files in the C:\\Windows folder)"},
      {24, "%RemoverName% C:\\Windows\\explorer.exe (Scans and eventually cleans this file)"}};
  for (const auto& [n, line] : fixed) EXPECT_EQ(lines[n - 1], line) << "line " << n;
  for (size_t n = 13; n <= 15; ++n) EXPECT_FALSE(lines[n - 1].empty()) << "line " << n;
}

TEST_F(Win32Program, IconGroupHoldsTheEightImages) {
  const TResource* group = Resources->Find(Id(RT_GROUP_ICON), Id(103));
  ASSERT_NE(group, nullptr);
  const std::vector<uint8_t>& g = group->Data;
  ASSERT_GE(g.size(), 6u);
  const uint16_t count = uint16_t(g[4] | g[5] << 8);
  ASSERT_EQ(count, 8);
  ASSERT_EQ(g.size(), 6u + 14u * count);
  std::vector<std::pair<int, int>> got;  // (size, bits)
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = &g[6 + 14 * i];
    int size = e[0] ? e[0] : 256, bits = e[6] | e[7] << 8;
    uint16_t id = uint16_t(e[12] | e[13] << 8);
    const TResource* icon = Resources->Find(Id(RT_ICON), Id(id));
    ASSERT_NE(icon, nullptr) << "icon " << id;
    // The image's own header agrees with the group entry.
    ASSERT_GE(icon->Data.size(), 40u);
    EXPECT_EQ(icon->Data[4] | icon->Data[5] << 8, size);
    EXPECT_EQ(icon->Data[14] | icon->Data[15] << 8, bits);
    got.emplace_back(size, bits);
  }
  std::vector<std::pair<int, int>> want = {{16, 4}, {16, 8}, {16, 32}, {24, 32},
                                           {32, 4}, {32, 8}, {32, 32}, {48, 32}};
  EXPECT_EQ(got, want);
}

// Dialog templates in the extended form.
struct TDialog {
  uint32_t Style = 0;
  int X = 0, Y = 0, Cx = 0, Cy = 0;
  TKey Menu;
  std::string Title, Font;
  int PointSize = 0;
  struct TItem {
    int Id;
    std::string Class, Text;
    uint32_t Style;
    int X, Y, Cx, Cy;
  };
  std::vector<TItem> Items;
};

class TReader {
 public:
  explicit TReader(const std::vector<uint8_t>& d) : D(d) {}
  uint16_t U16() {
    uint16_t v = uint16_t(D.at(P) | D.at(P + 1) << 8);
    P += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t lo = U16();
    return lo | uint32_t(U16()) << 16;
  }
  // sz_Or_Ord
  TKey NameOrId() {
    TKey k;
    uint16_t first = U16();
    if (first == 0xFFFF) {
      k.Id = U16();
      return k;
    }
    for (uint16_t c = first; c; c = U16()) k.Name += char(c);
    return k;
  }
  void Align4() { P = (P + 3) & ~size_t(3); }
  size_t P = 0;

 private:
  const std::vector<uint8_t>& D;
};

TDialog ParseDialog(const std::vector<uint8_t>& data) {
  TDialog d;
  TReader r(data);
  EXPECT_EQ(r.U16(), 1) << "dlgVer";
  EXPECT_EQ(r.U16(), 0xFFFF) << "extended template";
  r.U32();  // help id
  r.U32();  // extended style
  d.Style = r.U32();
  uint16_t count = r.U16();
  d.X = int16_t(r.U16());
  d.Y = int16_t(r.U16());
  d.Cx = int16_t(r.U16());
  d.Cy = int16_t(r.U16());
  d.Menu = r.NameOrId();
  r.NameOrId();  // class
  d.Title = r.NameOrId().Name;
  d.PointSize = r.U16();
  r.U16();  // weight
  r.U16();  // italic, charset
  d.Font = r.NameOrId().Name;
  for (uint16_t i = 0; i < count; ++i) {
    r.Align4();
    TDialog::TItem item{};
    r.U32();  // help id
    r.U32();  // extended style
    item.Style = r.U32();
    item.X = int16_t(r.U16());
    item.Y = int16_t(r.U16());
    item.Cx = int16_t(r.U16());
    item.Cy = int16_t(r.U16());
    item.Id = int32_t(r.U32());
    TKey cls = r.NameOrId();
    static const std::map<uint32_t, std::string> ordinals = {
        {0x80, "button"}, {0x81, "edit"}, {0x82, "static"}};
    item.Class = cls.Name.empty() ? ordinals.at(cls.Id) : cls.Name;
    item.Text = r.NameOrId().Name;
    uint16_t extra = r.U16();
    r.P += extra;
    d.Items.push_back(item);
  }
  return d;
}

TEST_F(Win32Program, MainDialogTemplate) {
  const TResource* r = Resources->Find(Id(RT_DIALOG), Id(102));
  ASSERT_NE(r, nullptr);
  TDialog d = ParseDialog(r->Data);
  EXPECT_EQ(d.Title, "Purgix");
  EXPECT_EQ(d.Font, "MS Shell Dlg");
  EXPECT_EQ(d.PointSize, 8);
  EXPECT_EQ(std::tie(d.X, d.Y, d.Cx, d.Cy), std::make_tuple(0, 0, 419, 248));
  EXPECT_EQ(d.Menu.Id, 101u);
  // WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX |
  // WS_MAXIMIZEBOX | DS_CENTER
  const uint32_t style = 0x80000000u | 0x00C00000u | 0x00080000u | 0x00040000u | 0x00020000u |
                         0x00010000u | 0x0800u;
  EXPECT_EQ(d.Style & style, style);
  // The controls, as the probe prints them from the running program.
  std::ifstream expect(Env("PURGIX_EXPECT_DIALOG"));
  ASSERT_TRUE(expect) << "PURGIX_EXPECT_DIALOG";
  std::vector<std::string> want, got;
  for (std::string line; std::getline(expect, line);)
    if (line.rfind("control ", 0) == 0) want.push_back(line);
  // Class names compare without regard to case, as Windows does (the
  // resource compiler stores them in upper case).
  for (std::string& line : want) {
    line = Lower(line.substr(0, line.find('"'))) + line.substr(line.find('"'));
  }
  for (const auto& item : d.Items)
    got.push_back("control " + std::to_string(item.Id == 0xFFFF ? -1 : item.Id) + " " +
                  Lower(item.Class) + " \"" + item.Text + "\"");
  EXPECT_EQ(got, want);
  // Sample geometry: the list and the summary box.
  for (const auto& item : d.Items) {
    if (item.Id == 1004) {
      EXPECT_EQ(std::tie(item.X, item.Y, item.Cx, item.Cy), std::make_tuple(7, 66, 404, 123));
    }
    if (item.Id == 1017) {
      EXPECT_EQ(std::tie(item.X, item.Y, item.Cx, item.Cy), std::make_tuple(7, 192, 404, 51));
    }
  }
}

TEST_F(Win32Program, OtherDialogsCaptionsAndSizes) {
  const struct {
    uint32_t Id;
    const char* Title;
    int Cx, Cy;
    size_t Controls;
  } dialogs[] = {{103, "How to use the remover", 306, 297, 2},
                 {104, "About Purgix", 209, 71, 4},
                 {105, "Copy selected files to ...", 267, 95, 6},
                 {106, "Title", 210, 83, 0}};
  for (const auto& want : dialogs) {
    const TResource* r = Resources->Find(Id(RT_DIALOG), Id(want.Id));
    ASSERT_NE(r, nullptr) << want.Id;
    TDialog d = ParseDialog(r->Data);
    EXPECT_EQ(d.Title, want.Title);
    EXPECT_EQ(d.Font, "MS Shell Dlg");
    EXPECT_EQ(std::tie(d.Cx, d.Cy), std::tie(want.Cx, want.Cy)) << want.Id;
    EXPECT_EQ(d.Items.size(), want.Controls) << want.Id;
    // WS_POPUP | WS_CAPTION | WS_SYSMENU, DS_MODALFRAME | DS_CENTER
    const uint32_t style = 0x80000000u | 0x00C00000u | 0x00080000u | 0x80u | 0x0800u;
    EXPECT_EQ(d.Style & style, style) << want.Id;
  }
  TDialog copy = ParseDialog(Resources->Find(Id(RT_DIALOG), Id(105))->Data);
  EXPECT_EQ(copy.Items.back().Text, "Change extension to \"virus.*\"");
}

// UTF-16 text as bytes, to search in a version block.
std::string Utf16(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST_F(Win32Program, VersionAndManifest) {
  const TResource* v = Resources->Find(Id(RT_VERSION), Id(1));
  ASSERT_NE(v, nullptr);
  std::string block(v->Data.begin(), v->Data.end());
  size_t fixed = block.find(std::string("\xBD\x04\xEF\xFE", 4));
  ASSERT_NE(fixed, std::string::npos) << "VS_FIXEDFILEINFO";
  TReader r(v->Data);
  r.P = fixed + 8;
  EXPECT_EQ(r.U32(), 0x00010002u);  // file version, high
  EXPECT_EQ(r.U32(), 0x00000203u);  // file version, low
  EXPECT_EQ(r.U32(), 0x00010002u);  // product version
  EXPECT_EQ(r.U32(), 0x00000203u);
  for (const char* s : {"FileDescription", "Purgix", "InternalName", "OriginalFilename",
                        "1, 2, 0, 515", "000004b0"}) {
    EXPECT_NE(block.find(Utf16(s)), std::string::npos) << s;
  }
  EXPECT_NE(block.find(std::string("\x00\x00\xB0\x04", 4)), std::string::npos) << "translation";

  const TResource* m = Resources->Find(Id(RT_MANIFEST), Id(1));
  ASSERT_NE(m, nullptr);
  std::string manifest(m->Data.begin(), m->Data.end());
  for (const char* s : {"manifestVersion=\"1.0\"", "name=\"Tyk.Purgix\"", "version=\"1.0.0.0\"",
                        "<description>Purgix</description>",
                        "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                        "publicKeyToken=\"6595b64144ccf1df\"", "level=\"highestAvailable\"",
                        "uiAccess=\"false\""}) {
    EXPECT_NE(manifest.find(s), std::string::npos) << s;
  }
}

TEST_F(Win32Program, MenuBarRightJustifiesHelp) {
  const TResource* r = Resources->Find(Id(RT_MENU), Id(101));
  ASSERT_NE(r, nullptr);
  // Standard menu template: header (version 0, offset 0), then items.
  TReader rd(r->Data);
  EXPECT_EQ(rd.U16(), 0);
  EXPECT_EQ(rd.U16(), 0);
  // Items in order, each popup followed by its items; MF_END (0x80) ends a
  // level, and closing a popup that was itself last closes its parent too.
  std::vector<std::string> popups;
  std::vector<uint16_t> popupFlags;
  std::map<uint16_t, std::string> commands;
  std::vector<bool> open;  // for each open popup: was it the last of its level
  for (bool done = false; !done && rd.P < r->Data.size();) {
    uint16_t flags = rd.U16();
    const bool popup = flags & 0x10, last = flags & 0x80;
    uint16_t id = popup ? 0 : rd.U16();
    std::string text = rd.NameOrId().Name;
    if (popup) {
      if (open.empty()) {
        popups.push_back(text);
        popupFlags.push_back(flags);
      }
      open.push_back(last);
      continue;
    }
    if (id) commands[id] = text;
    if (!last) continue;
    for (;;) {  // this level ends
      if (open.empty()) {
        done = true;
        break;
      }
      bool parentEnds = open.back();
      open.pop_back();
      if (!parentEnds) break;
    }
  }
  ASSERT_EQ(popups, (std::vector<std::string>{"&File", "&Select", "&Operations", "O&ptions",
                                              "&Help"}));
  EXPECT_NE(popupFlags.back() & 0x4000, 0) << "Help right-justified";
  EXPECT_EQ(commands[40001], "&Save log ...");
  EXPECT_EQ(commands[40002], "Stop\\E&xit\tAlt+F4");
  EXPECT_EQ(commands[40003], "OK");
  EXPECT_EQ(commands[40008], "Can't clean");
  EXPECT_EQ(commands[40013], "&Auto scrolling");
  EXPECT_EQ(commands[40015], "&About ...");
}

}  // namespace
