// Writes the seed corpora of the fuzz targets, one folder per target under
// the output folder, each seed at most 64 KB (images longer than that go in
// as cut copies):
//   - images (--image): programs and DLLs the cross compilers built, and the
//     Wine PE DLLs of the host, for the PE, image and loader targets;
//   - code (--code): function bodies of real .text sections (found by the
//     images' COFF symbols) for the processor, disassembler and run targets;
//   - goats (--goat exe32|exe64|dll32|sys32 FILE): infected by the tests'
//     infector, for the families target and the image targets;
//   - built here: RAR archives (the tests' RAR builder), hives (libhivex),
//     one rich call per export with a handler for the dispatcher, printf
//     formats, memory, path and NT path operation streams.
//
//   purgix_fuzz_seeds OUT [--image FILE]... [--code FILE]... [--goat KIND FILE]...
#include <hivex.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "support/family_infector.h"
#include "support/hive_writer.h"
#include "support/rar_builder.h"

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxSeed = 64 * 1024;

fs::path gOut;
unsigned gWritten = 0;

TBytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), {});
}

// A seed: `prefix` then `body`, cut to the seed limit.
void Seed(const std::string& target, const std::string& name, const TBytes& body, const TBytes& prefix = {}) {
  TBytes bytes = prefix;
  bytes.insert(bytes.end(), body.begin(), body.end());
  if (bytes.size() > kMaxSeed) bytes.resize(kMaxSeed);
  const fs::path dir = gOut / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
  ++gWritten;
}

void Put16(TBytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
void Put32(TBytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void Put64(TBytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
std::uint32_t Le(const TBytes& b, std::size_t at, unsigned width) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width && at + i < b.size(); ++i) v |= std::uint32_t(b[at + i]) << (8 * i);
  return v;
}

// ---------------------------------------------------------------------------
// PE images.

struct TSection {
  std::string Name;
  std::uint32_t Rva, VirtualSize, RawPointer, RawSize;
};

struct TImage {
  bool Valid = false;
  bool Is64 = false;
  bool Dll = false;
  std::vector<TSection> Sections;
  std::uint32_t SymbolTable = 0, Symbols = 0;
};

TImage ReadImage(const TBytes& f) {
  TImage image;
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') return image;
  const std::uint32_t pe = Le(f, 0x3C, 4);
  if (pe > f.size() || f.size() - pe < 24 || Le(f, pe, 4) != 0x4550) return image;
  const std::uint32_t count = Le(f, pe + 6, 2), optionalSize = Le(f, pe + 20, 2);
  image.SymbolTable = Le(f, pe + 12, 4);
  image.Symbols = Le(f, pe + 16, 4);
  image.Dll = (Le(f, pe + 22, 2) & 0x2000) != 0;
  image.Is64 = Le(f, pe + 24, 2) == 0x20B;
  const std::size_t table = std::size_t(pe) + 24 + optionalSize;
  for (std::uint32_t i = 0; i < count && table + 40 * (i + 1) <= f.size(); ++i) {
    const std::size_t s = table + 40 * i;
    TSection section;
    section.Name.assign(reinterpret_cast<const char*>(&f[s]), strnlen(reinterpret_cast<const char*>(&f[s]), 8));
    section.VirtualSize = Le(f, s + 8, 4);
    section.Rva = Le(f, s + 12, 4);
    section.RawSize = Le(f, s + 16, 4);
    section.RawPointer = Le(f, s + 20, 4);
    image.Sections.push_back(section);
  }
  image.Valid = true;
  return image;
}

// A seed's name for a file: its folder's name and its own (the Wine DLLs
// of both bitnesses share names).
std::string SeedName(const std::string& path) {
  const fs::path p(path);
  return p.parent_path().filename().string() + "_" + p.filename().string();
}

// The image as the PE, image and loader targets read it.
void ImageSeeds(const std::string& name, const TBytes& f) {
  const TImage image = ReadImage(f);
  if (!image.Valid) return;
  Seed("pe_headers_fuzz", name, f);
  Seed("machine_image_fuzz", name, f, {std::uint8_t(image.Is64 ? 1 : 0)});
  Seed("machine_loader_fuzz", name, f, {0x00});
  // A DLL sample kept by the loader, and a suspended first thread.
  if (image.Dll) Seed("machine_loader_fuzz", name + "_kept", f, {0x04});
  else Seed("machine_loader_fuzz", name + "_thread", f, {0x08});
}

// Function bodies from the COFF symbols of an unstripped image's code.
std::vector<TBytes> FunctionBodies(const TBytes& f, const TImage& image) {
  std::vector<TBytes> bodies;
  if (!image.SymbolTable || !image.Symbols) return bodies;
  std::map<std::uint32_t, std::vector<std::uint32_t>> starts;  // section number -> offsets
  for (std::uint32_t i = 0; i < image.Symbols; ++i) {
    const std::size_t s = std::size_t(image.SymbolTable) + 18 * std::size_t(i);
    if (s + 18 > f.size()) break;
    const std::uint32_t value = Le(f, s + 8, 4);
    const std::int16_t section = std::int16_t(Le(f, s + 12, 2));
    const std::uint32_t type = Le(f, s + 14, 2);
    const std::uint8_t storage = f[s + 16], aux = f[s + 17];
    if (section > 0 && type == 0x20 && (storage == 2 || storage == 3)) starts[std::uint32_t(section)].push_back(value);
    i += aux;
  }
  for (auto& [number, offsets] : starts) {
    if (number > image.Sections.size()) continue;
    const TSection& s = image.Sections[number - 1];
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    const std::uint32_t end = std::min(s.RawSize, s.VirtualSize ? s.VirtualSize : s.RawSize);
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      const std::uint32_t from = offsets[k], to = k + 1 < offsets.size() ? offsets[k + 1] : end;
      if (to <= from || to > end || to - from < 8 || std::size_t(s.RawPointer) + to > f.size()) continue;
      const std::uint32_t length = std::min<std::uint32_t>(to - from, 2048);
      bodies.emplace_back(f.begin() + s.RawPointer + from, f.begin() + s.RawPointer + from + length);
    }
  }
  return bodies;
}

void CodeSeeds(const std::string& name, const TBytes& f) {
  const TImage image = ReadImage(f);
  if (!image.Valid) return;
  const std::vector<TBytes> bodies = FunctionBodies(f, image);
  // At most 32 of them, spread over the code.
  const std::size_t step = bodies.size() > 32 ? bodies.size() / 32 : 1;
  unsigned n = 0;
  for (std::size_t k = 0; k < bodies.size() && n < 32; k += step, ++n) {
    const TBytes& body = bodies[k];
    const std::string seed = name + "_f" + std::to_string(n);
    // Processor: mode (2 protected 32-bit, 3 long), a short count in rCX.
    Seed("cpu_run_fuzz", seed, body, {std::uint8_t((image.Is64 ? 3 : 2) | ((n % 8) << 4))});
    // Disassembler: mode (1: 32-bit, 2: 64-bit), with symbols and lower case
    // on some.
    Seed("disasm_fuzz", seed, TBytes(body.begin(), body.begin() + std::min<std::size_t>(body.size(), 4095)),
         {std::uint8_t((image.Is64 ? 2 : 1) | ((n & 1) ? 0x20 : 0) | ((n & 2) ? 0x40 : 0))});
    // The code as a sample's entry, exceptions as events on some.
    Seed("machine_run_fuzz", seed, body, {std::uint8_t((image.Is64 ? 1 : 0) | ((n & 1) ? 2 : 0))});
  }
}

// ---------------------------------------------------------------------------
// Infected goats.

void GoatSeeds(const std::map<std::string, TBytes>& goats) {
  namespace fi = family_infector;
  auto get = [&](const char* kind) {
    auto it = goats.find(kind);
    return it == goats.end() ? TBytes() : it->second;
  };
  const TBytes exe32 = get("exe32"), exe64 = get("exe64"), dll32 = get("dll32"), sys32 = get("sys32");
  struct TMade {
    std::uint8_t Family;  // as the families target numbers them
    std::string Name;
    TBytes Bytes;
  };
  std::vector<TMade> made;
  auto add = [&](std::uint8_t family, const std::string& name, bool ok, const TBytes& bytes) {
    if (ok && !bytes.empty()) made.push_back({family, name, bytes});
  };
  TBytes out;
  if (!dll32.empty()) {
    add(1, "slugin_dll", fi::InfectSlugin(dll32, true, &out), out);
    for (int form = 0; form < 3; ++form)
      add(4, "downadup_dll" + std::to_string(form), fi::InfectDownadup(dll32, false, form, &out), out);
    add(7, "bdg3svx_dll", fi::InfectBDG3SVX(dll32, &out), out);
  }
  if (!sys32.empty()) add(4, "downadup_sys", fi::InfectDownadup(sys32, true, 0, &out), out);
  if (!exe32.empty()) add(5, "pepatchx_exe32", fi::InfectPEPatchX(exe32, &out), out);
  if (!exe64.empty()) add(5, "pepatchx_exe64", fi::InfectPEPatchX(exe64, &out), out);
  add(6, "pepatchx_patch", true, fi::BuildPEPatchXPatch(true));
  add(6, "pepatchx_patch_bare", true, fi::BuildPEPatchXPatch(false));
  const TBytes document = fi::BuildCompoundDocument();
  add(3, "beast_both", fi::InfectBeast(document, true, true, &out), out);
  add(3, "beast_first", fi::InfectBeast(document, true, false, &out), out);
  for (const TMade& m : made) {
    // Whole files only: a cut infected file is no longer the family's.
    if (m.Bytes.size() + 1 <= kMaxSeed) Seed("families_fuzz", "infected_" + m.Name, m.Bytes, {std::uint8_t(0x80 | m.Family)});
    ImageSeeds("infected_" + m.Name, m.Bytes);
  }
  for (const auto& [kind, bytes] : goats) ImageSeeds("goat_" + kind, bytes);
}

// ---------------------------------------------------------------------------
// RAR archives.

void RarSeeds() {
  {
    TRarBuilder b;
    b.AddStored("readme.txt", RarText("first member"));
    b.AddStored("dir\\second.bin", TRarBytes(300, 0x5A));
    Seed("rar_reader_fuzz", "stored_two.rar", b.Finish());
  }
  {
    TRarBuilder b(0x0008);  // solid
    b.AddDirectory("folder");
    TRarTestMember unicode;
    unicode.Name = "wide.txt";
    unicode.Flags = 0x0200;  // the name field holds a Unicode form after the 8-bit one
    TRarBytes field = RarText("wide.txt");
    field.push_back(0);
    for (std::uint8_t b : {0x00, 0x77, 0x69, 0x64, 0x65}) field.push_back(b);
    unicode.NameField = field;
    unicode.Data = RarText("unicode name");
    b.AddMember(unicode);
    Seed("rar_reader_fuzz", "solid_unicode.rar", b.Finish());
  }
  {
    TRarBuilder b;
    TRarTestMember large;
    large.Name = "large.dat";
    large.Large = true;
    large.Data = TRarBytes(2000, 0x11);
    b.AddMember(large);
    TRarTestMember packed;
    packed.Name = "packed.dat";
    packed.Method = 0x33;
    packed.Data = TRarBytes(64, 0x99);
    packed.UnpackedSize = 4096;
    b.AddMember(packed);
    TRarTestMember locked;
    locked.Name = "locked.dat";
    locked.Flags = 0x0004 | 0x0400;  // encrypted, with salt
    locked.Extra = TRarBytes(8, 0x42);
    locked.Data = TRarBytes(32, 0x24);
    b.AddMember(locked);
    Seed("rar_reader_fuzz", "large_packed_locked.rar", b.Finish());
  }
  {
    TRarBuilder b(0x0001 | 0x0100);  // a volume, the first one
    b.AddBlock(0x75, 0, RarText("comment block body"));
    b.AddBlock(0x7A, 0, TRarBytes{0x43, 0x4D, 0x54, 0}, RarText("sub-block data"));
    TRarTestMember split;
    split.Name = "split.part";
    split.Flags = 0x0002;  // continued in the next volume
    split.Data = TRarBytes(100, 0x33);
    b.AddMember(split);
    Seed("rar_reader_fuzz", "volume_blocks.rar", b.Finish());
  }
  {
    TRarBuilder b;
    for (int i = 0; i < 40; ++i) b.AddStored("m" + std::to_string(i) + ".txt", RarText(std::string(i + 1, 'a' + i % 26)));
    Seed("rar_reader_fuzz", "many_members.rar", b.Finish());
  }
}

// ---------------------------------------------------------------------------
// Hives, written through libhivex over an empty hive of the tests' writer.

class THive {
 public:
  explicit THive(const fs::path& path) : Path(path) {
    if (!hive_writer::WriteEmptyHive(Path.string(), "ROOT")) std::exit(1);
    H = hivex_open(Path.c_str(), HIVEX_OPEN_WRITE);
    if (!H) {
      std::perror("hivex_open");
      std::exit(1);
    }
  }
  ~THive() {
    if (H) hivex_close(H);
  }
  hive_node_h Root() { return hivex_root(H); }
  hive_node_h Child(hive_node_h parent, const std::string& name) {
    const hive_node_h n = hivex_node_add_child(H, parent, name.c_str());
    if (!n) {
      std::fprintf(stderr, "cannot add %s\n", name.c_str());
      std::exit(1);
    }
    return n;
  }
  struct TValue {
    std::string Name;
    hive_type Type;
    TBytes Data;
  };
  void Values(hive_node_h node, const std::vector<TValue>& values) {
    std::vector<hive_set_value> set;
    std::vector<std::string> names;
    names.reserve(values.size());
    for (const TValue& v : values) {
      names.push_back(v.Name);
      set.push_back({names.back().data(), v.Type, v.Data.size(),
                     reinterpret_cast<char*>(const_cast<std::uint8_t*>(v.Data.data()))});
    }
    if (hivex_node_set_values(H, node, set.size(), set.data(), 0) != 0) {
      std::fprintf(stderr, "cannot set values\n");
      std::exit(1);
    }
  }
  // The committed file, with `changes` in the base block's file-name field
  // (the changes the hive target then makes).
  TBytes Bytes(std::uint8_t changes) {
    if (hivex_commit(H, Path.c_str(), 0) != 0) std::exit(1);
    TBytes b = ReadAll(Path.string());
    if (b.size() > 0x30) b[0x30] = changes;
    return b;
  }

 private:
  fs::path Path;
  hive_h* H = nullptr;
};

TBytes Utf16(const std::string& s, bool terminator = true) {
  TBytes b;
  for (char c : s) Put16(b, std::uint8_t(c));
  if (terminator) Put16(b, 0);
  return b;
}

TBytes Dword(std::uint32_t v) {
  TBytes b;
  Put32(b, v);
  return b;
}

// The keys the registry code follows: Select\Current and a control set.
void SystemKeys(THive& h) {
  const hive_node_h select = h.Child(h.Root(), "Select");
  h.Values(select, {{"Current", hive_t_REG_DWORD, Dword(1)}, {"Default", hive_t_REG_DWORD, Dword(1)}});
  const hive_node_h set = h.Child(h.Root(), "ControlSet001");
  const hive_node_h control = h.Child(set, "Control");
  const hive_node_h manager = h.Child(control, "Session Manager");
  TBytes boot = Utf16("autocheck autochk *");
  for (std::uint8_t b : Utf16("zqvirut")) boot.push_back(b);
  Put16(boot, 0);
  h.Values(manager, {{"BootExecute", hive_t_REG_MULTI_SZ, boot}});
  const hive_node_h service = h.Child(h.Child(set, "Services"), "svc");
  h.Values(service, {{"ImagePath", hive_t_REG_EXPAND_SZ, Utf16("%SystemRoot%\\system32\\svc.exe")},
                     {"Start", hive_t_REG_DWORD, Dword(2)},
                     {"Type", hive_t_REG_DWORD, Dword(0x10)}});
}

void HiveSeeds(const fs::path& scratch) {
  const fs::path path = scratch / "seed.hiv";
  {
    THive h(path);
    SystemKeys(h);
    Seed("registry_hive_fuzz", "system.hiv", h.Bytes(0));
    Seed("registry_hive_fuzz", "system_changed.hiv", h.Bytes(7));
  }
  {
    // Every value type, empty data, the default value, an unknown type.
    THive h(path);
    SystemKeys(h);
    TBytes qword;
    Put64(qword, 0x0123456789ABCDEFULL);
    TBytes big(4, 0);
    big[3] = 1;
    h.Values(h.Child(h.Root(), "Types"),
             {{"", hive_t_REG_SZ, Utf16("default")},
              {"none", hive_t_REG_NONE, {}},
              {"sz", hive_t_REG_SZ, Utf16("text")},
              {"expand", hive_t_REG_EXPAND_SZ, Utf16("%windir%")},
              {"binary", hive_t_REG_BINARY, {1, 2, 3, 4, 5}},
              {"dword", hive_t_REG_DWORD, Dword(0xDEADBEEF)},
              {"dword_be", hive_t_REG_DWORD_BIG_ENDIAN, big},
              {"link", hive_t_REG_LINK, Utf16("\\Registry\\Machine\\SYSTEM\\Select", false)},
              {"multi", hive_t_REG_MULTI_SZ, Utf16("a\0b", false)},
              {"resources", hive_t_REG_RESOURCE_LIST, TBytes(20, 0x01)},
              {"descriptor", hive_t_REG_FULL_RESOURCE_DESCRIPTOR, TBytes(36, 0x02)},
              {"requirements", hive_t_REG_RESOURCE_REQUIREMENTS_LIST, TBytes(48, 0x03)},
              {"qword", hive_t_REG_QWORD, qword},
              {"unknown", hive_type(13), {9, 9}},  // no such type (within the enum's range)
              {"empty_sz", hive_t_REG_SZ, {}},
              {"short_dword", hive_t_REG_DWORD, {1, 2}}});
    Seed("registry_hive_fuzz", "value_types.hiv", h.Bytes(1));
  }
  {
    // Big values: data cells of many kilobytes.
    THive h(path);
    SystemKeys(h);
    TBytes text;
    for (int i = 0; i < 6000; ++i) Put16(text, 'A' + i % 26);
    Put16(text, 0);
    h.Values(h.Child(h.Root(), "Big"), {{"blob", hive_t_REG_BINARY, TBytes(20000, 0xA5)},
                                        {"text", hive_t_REG_SZ, text}});
    Seed("registry_hive_fuzz", "big_values.hiv", h.Bytes(4));
  }
  {
    // Deep nesting.
    THive h(path);
    SystemKeys(h);
    hive_node_h n = h.Root();
    for (int depth = 0; depth < 48; ++depth) {
      n = h.Child(n, "level" + std::to_string(depth));
      if (depth % 8 == 0) h.Values(n, {{"depth", hive_t_REG_DWORD, Dword(std::uint32_t(depth))}});
    }
    Seed("registry_hive_fuzz", "deep.hiv", h.Bytes(2));
  }
  {
    // Index lists: a key with hundreds of subkeys, names sorted and not.
    THive h(path);
    SystemKeys(h);
    const hive_node_h many = h.Child(h.Root(), "Many");
    for (int i = 0; i < 400; ++i) h.Child(many, "k" + std::to_string((i * 7919) % 1000));
    Seed("registry_hive_fuzz", "index_lists.hiv", h.Bytes(3));
  }
}

// ---------------------------------------------------------------------------
// One call per export with a handler, in the dispatcher target's rich form:
// arguments as pointers into the guest's stack, or as small values.

void DispatchSeeds() {
  unsigned count = 0;
  for (std::uint32_t row = 1; row <= API_DLL_ROW_COUNT; ++row) {
    const TApiDllRow& r = g_ApiDllRows[row - 1];
    if (r.ModelRow != row || !ApiHandlerTable(&r)) continue;
    for (std::uint32_t i = 0; i < r.ExportCount; ++i) {
      if (!ApiHandlerTable(&r)[i].Handler) continue;
      const TApiExport& e = r.Exports[i];
      const bool in32 = e.Ordinal32 != 0, in64 = e.Ordinal64 != 0;
      if (!in32 && !in64) continue;
      const bool is64 = in64 && (!in32 || (count & 1));
      for (bool pointers : {true, false}) {
        TBytes b{0xA5};
        b.push_back(std::uint8_t((is64 ? 1 : 0) | 2));  // guest, with a dispatcher
        auto value = [&](unsigned k) {
          if (pointers) {
            b.push_back(2);
            Put16(b, 0x100 * (k + 1));
          } else {
            b.push_back(3);
            Put16(b, k == 0 ? 0xFFFF : 0x40 * k);
          }
        };
        // Registers in order RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15:
        // the argument registers get values, the rest zero.
        for (unsigned reg = 0; reg < 16; ++reg) {
          static const int kArgument[16] = {-1, 0, 1, -1, -1, -1, -1, -1, 2, 3, -1, -1, -1, -1, -1, -1};
          if (kArgument[reg] >= 0 && (is64 || reg == 1 || reg == 2)) value(unsigned(kArgument[reg]));
          else b.push_back(0);
        }
        b.push_back(0);     // the stack pointer 64 bytes below the top
        b.push_back(0x40);
        b.push_back(1);     // through a stub
        b.push_back(0);     // no filter
        b.push_back(0);     // arguments where the stub finds them
        const unsigned words = is64 ? (e.ArgumentCount > 4 ? e.ArgumentCount - 4u : 0u) : e.ArgumentCount;
        b.push_back(std::uint8_t(words));
        for (unsigned w = 0; w < words; ++w) value(is64 ? w + 4 : w);
        b.push_back(2);  // a real record
        b.push_back(std::uint8_t(row - 1));
        Put32(b, i);
        std::string name = std::string(r.DllName) + "_" + e.Name();
        for (char& c : name)
          if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
        if (name.size() > 80) name = name.substr(0, 80) + "_" + std::to_string(i);
        Seed("api_dispatch_fuzz", name + (pointers ? "_p" : "_v"), b);
      }
      ++count;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "no export with a handler\n");
    std::exit(1);
  }
}

// ---------------------------------------------------------------------------
// The guest printf engine: the format first, strings on 64-byte steps after
// it (where the default argument slots point).

void FormatSeeds() {
  static const char* const kFormats[] = {
      "%s|%d|%u|%x|%X|%o|%c",
      "%ls %S %hs %ws %C %lc %hc",
      "%I64d %I64x %I32u %lld %llu %hhd %hd %ld %jd %zd %td",
      "%p %08X %#x %-8d %+d % d %#o",
      "%.*s|%*d|%-*.*s|%.0s%.1s",
      "%e %f %g %E %G %a %.3f %10.4e %#g",
      "%n %% %5% %Z %wZ",
      "%I %I6 %Iu %I32 %I64",
      "%-#0+ 20.10lld %2147483647d %.2147483647s",
      "%s%s%s%s%s%s%s%s%s%s%s%s",
      "unterminated %",
      "%99999999999999999999d %.99999999999999999999f",
  };
  unsigned n = 0;
  for (const char* format : kFormats) {
    for (std::uint8_t mode : {0, 1, 2, 3}) {
      const bool wide = mode & 2;
      TBytes text;
      auto put = [&](const std::string& s) {
        for (char c : s) {
          text.push_back(std::uint8_t(c));
          if (wide) text.push_back(0);
        }
        text.push_back(0);
        if (wide) text.push_back(0);
      };
      put(format);
      static const char* const kStrings[] = {"hello", "", "a longer string with spaces", "%s%n", "\xE9t\xE9"};
      for (const char* s : kStrings) {
        text.resize((text.size() + 63) & ~std::size_t(63), 0);
        put(s);
      }
      TBytes b{mode};
      Put16(b, std::uint32_t(text.size()));
      Put16(b, 0);                               // the format at the text's start
      Put16(b, (n * 0x10) & 0xFFF);              // output offset
      Put16(b, n % 3 == 0 ? 0x200 : n % 3 == 1 ? 0x4000 : 7);  // limit
      Put16(b, 8);                               // the arguments from slot 1 on (the strings)
      b.insert(b.end(), text.begin(), text.end());
      Seed("guest_format_fuzz", "format" + std::to_string(n) + "_mode" + std::to_string(mode), b);
    }
    ++n;
  }
}

// ---------------------------------------------------------------------------
// Operation streams of the memory, path and NT path targets.

// An operation byte of the memory target: `op` is the byte modulo 14, and
// the bits of `mask` are those of `bits`.
std::uint8_t MemoryOp(unsigned op, std::uint8_t mask, std::uint8_t bits) {
  for (unsigned v = op; v < 256; v += 14)
    if ((v & mask) == bits) return std::uint8_t(v);
  std::fprintf(stderr, "no operation byte for %u\n", op);
  std::exit(1);
}

void MemorySeeds() {
  // Sizes: a kind byte (1: whole pages) and the count; addresses: a kind
  // byte (1: near something handed out), which one, a 32-bit distance.
  auto pages = [](TBytes& b, std::uint8_t n) { b.insert(b.end(), {1, n}); };
  auto known = [](TBytes& b, std::uint8_t which, std::uint32_t distance) {
    b.push_back(1);
    b.push_back(which);
    Put32(b, distance);
  };
  for (std::uint8_t is64 : {0, 1}) {
    TBytes b{is64};
    // Reserve 16 pages anywhere, commit 4, read-write.
    b.push_back(MemoryOp(0, 0x70, 0x70));
    pages(b, 16);
    pages(b, 4);
    b.insert(b.end(), {0, 0, 2});
    // A growable heap, four blocks, one grown, one freed.
    b.push_back(MemoryOp(3, 0x10, 0x10));
    pages(b, 8);
    pages(b, 1);
    Put32(b, 2);
    for (std::uint8_t i = 0; i < 4; ++i) b.insert(b.end(), {MemoryOp(4, 0, 0), 1, 0, std::uint8_t(0x10 * (i + 1)), 8});
    b.insert(b.end(), {MemoryOp(6, 0, 0), 1});
    known(b, 2, 0);
    b.insert(b.end(), {0, 0x80, 0x10});
    b.insert(b.end(), {MemoryOp(7, 0, 0), 1});
    known(b, 3, 0);
    // Writes over what was handed out, a read, each bulk routine, strings.
    for (std::uint8_t bits : {0x00, 0x10}) {
      b.push_back(MemoryOp(8, 0x10, bits));
      known(b, 1, 0x10);
      b.push_back(16);
      for (int i = 0; i < 16; ++i) b.push_back(std::uint8_t(0x41 + i));
    }
    b.push_back(MemoryOp(9, 0, 0));
    known(b, 1, 0);
    b.push_back(8);
    known(b, 1, 8);
    b.push_back(4);
    for (std::uint8_t routine = 0; routine < 8; ++routine) {
      b.push_back(MemoryOp(10, 0xE0, std::uint8_t(routine << 5)));
      known(b, 1, 0);
      known(b, 1, 0x40);
      b.insert(b.end(), {0, 0x20});
    }
    for (std::uint8_t mode = 0; mode < 4; ++mode) {
      b.push_back(MemoryOp(11, 0xC0, std::uint8_t(mode << 6)));
      known(b, 1, 0x10);
      b.push_back(0x40);
      known(b, 1, 0x10);
      Put32(b, 0x100);
    }
    b.push_back(MemoryOp(12, 0x80, 0x80));  // the shared user page
    Seed("machine_memory_fuzz", is64 ? "program_life64" : "program_life32", b);
  }
  {
    // Allocations at chosen places and their release, then the address
    // space ends and starts over.
    TBytes b{1};
    for (std::uint8_t i = 0; i < 24; ++i) {
      b.push_back(MemoryOp(0, 0x70, 0x60));  // an address, commit and reserve sizes
      b.push_back(0);
      Put32(b, 0x10000000u + 0x10000u * i);
      pages(b, std::uint8_t(1 + i % 4));
      pages(b, 1);
      b.insert(b.end(), {0, 0, std::uint8_t(i % 12)});
      if (i % 3 == 2) {
        b.push_back(MemoryOp(1, 0x30, 0x20));
        known(b, std::uint8_t(i), 0);
      }
    }
    b.push_back(MemoryOp(13, 0xF0, 0xF0));
    Seed("machine_memory_fuzz", "churn64", b);
  }
}

// Path of the paths target: a count, then piece numbers (below 200) or a raw
// character (200 to 249, then the character).
enum TPiece : std::uint8_t {
  C = 0, D = 1, BS = 3, FS = 4, DEVICE = 5, VERBATIM = 6, NT = 7, A = 8, B = 9, UPPER_A = 10,
  DOT = 11, DOTDOT = 12, COLON = 13, STREAM = 14, STAR = 15, QUESTION = 16, XY = 18,
  GLOBALROOT = 19, UNC = 20, WINDOWS = 22, SYSTEM32 = 23,
};
TBytes PathOf(std::initializer_list<std::uint8_t> pieces) {
  TBytes b{std::uint8_t(pieces.size())};
  b.insert(b.end(), pieces.begin(), pieces.end());
  return b;
}

void PathSeeds() {
  auto op = [](TBytes& b, std::uint8_t code, const TBytes& path) {
    b.push_back(code);
    b.insert(b.end(), path.begin(), path.end());
  };
  const TBytes dir = PathOf({C, BS, A}), file = PathOf({C, BS, A, BS, XY}), star = PathOf({C, BS, A, BS, STAR});
  {
    TBytes b{0, 0};
    op(b, 2, dir);  // create the folder
    op(b, 4, file);  // create a file in it
    Put32(b, 0xC0000000);
    b.push_back(7);
    b.push_back(1);  // CREATE_ALWAYS (1 + 1)
    Put32(b, 0x80);
    op(b, 5, PathOf({}));  // write to it
    b.push_back(0);
    b.push_back(8);
    b.push_back(1);
    op(b, 10, star);  // find it
    op(b, 9, file);  // copy, move, delete
    const TBytes copy = PathOf({C, BS, XY}), moved = PathOf({C, BS, B});
    b.insert(b.end(), copy.begin(), copy.end());
    b.push_back(0);
    op(b, 8, copy);
    b.insert(b.end(), moved.begin(), moved.end());
    b.push_back(1);
    op(b, 7, PathOf({C, BS, B}));
    op(b, 6, PathOf({}));
    b.push_back(0);
    op(b, 3, dir);
    Seed("machine_paths_fuzz", "file_life", b);
  }
  {
    TBytes b{1, 1};  // a WOW64 process
    for (const TBytes& p : {PathOf({C, BS, WINDOWS, BS, SYSTEM32, BS, A}), PathOf({NT, C, BS, DOTDOT, BS, A}),
                            PathOf({VERBATIM, C, BS, A, DOT}), PathOf({DEVICE, C}), PathOf({GLOBALROOT, A}),
                            PathOf({FS, FS, UNC, A}), PathOf({A, COLON, STREAM}), PathOf({C, A, FS, B})}) {
      op(b, 0, p);  // normalise into a room of 200, with redirection flags
      b.push_back(199);
      b.push_back(0x01);
      b.push_back(0x11);
    }
    op(b, 11, PathOf({C, BS, WINDOWS}));  // current folder and a search
    op(b, 12, PathOf({A}));
    b.push_back(0);
    op(b, 1, PathOf({STAR, DOT, QUESTION}));  // matching
    const TBytes name = PathOf({XY, STAR});
    b.insert(b.end(), name.begin(), name.end());
    Seed("machine_paths_fuzz", "names", b);
  }
}

void NtPathSeeds() {
  static const char16_t* const kPaths[] = {
      u"C:\\Windows\\System32\\drivers\\etc\\hosts", u"C:dir\\rel\\..\\File.txt", u"\\\\?\\C:\\dir\\Sub",
      u"\\\\.\\C:", u"dir\\.\\Sub\\..\\File.txt", u"C:\\dir\\Sub\\up\\..\\..\\..\\outside",
  };
  static const char16_t* const kNtPaths[] = {
      u"\\??\\C:\\dir\\File.txt", u"\\SystemRoot\\System32", u"\\??\\C:\\abs_out\\secret",
      u"\\??\\C:\\inlink\\Sub", u"\\??\\C:\\loop1\\x", u"\\??\\C:\\dir\\Sub\\up\\Windows",
  };
  auto seed = [](const std::string& name, std::uint8_t selector, const std::u16string& text) {
    TBytes b{selector};
    for (char16_t c : text) Put16(b, c);
    Seed("nt_paths_fuzz", name, b);
  };
  unsigned n = 0;
  for (const char16_t* p : kPaths) seed("dos" + std::to_string(n++), 0, p);
  n = 0;
  for (const char16_t* p : kNtPaths) seed("nt" + std::to_string(n++), 1, p);
  seed("pattern_star", 2, std::u16string(u"*.TXT") + u'\0' + u"file.txt");
  seed("pattern_dos", 2, std::u16string(u"<.>\"?*") + u'\0' + u"a.b");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT [--image FILE]... [--code FILE]... [--goat KIND FILE]...\n", argv[0]);
    return 2;
  }
  gOut = argv[1];
  std::map<std::string, TBytes> goats;
  std::vector<std::string> images, code;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--image" && i + 1 < argc) {
      images.push_back(argv[++i]);
    } else if (option == "--code" && i + 1 < argc) {
      code.push_back(argv[++i]);
    } else if (option == "--goat" && i + 2 < argc) {
      const std::string kind = argv[++i];
      goats[kind] = ReadAll(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", option.c_str());
      return 2;
    }
  }
  // Every run starts from empty folders, so the seeds are exactly what this
  // run made.
  std::error_code ec;
  fs::remove_all(gOut, ec);
  // Every target has its folder, seeds or not (the fuzzers read them all).
  for (const char* target : {"api_dispatch_fuzz", "cpu_run_fuzz", "disasm_fuzz", "families_fuzz",
                             "entry_families_fuzz", "tracer_families_fuzz", "fault_families_fuzz",
                             "hook_families_fuzz",
                             "guest_format_fuzz", "machine_image_fuzz", "machine_loader_fuzz", "machine_memory_fuzz",
                             "machine_paths_fuzz", "machine_run_fuzz", "nt_paths_fuzz", "pe_headers_fuzz",
                             "rar_reader_fuzz", "registry_hive_fuzz",
                             "virut_fuzz"})
    fs::create_directories(gOut / target);
  for (const std::string& f : images) ImageSeeds(SeedName(f), ReadAll(f));
  for (const std::string& f : code) CodeSeeds(SeedName(f), ReadAll(f));
  GoatSeeds(goats);
  RarSeeds();
  const fs::path scratch = gOut / ".scratch";
  fs::create_directories(scratch);
  HiveSeeds(scratch);
  fs::remove_all(scratch, ec);
  DispatchSeeds();
  FormatSeeds();
  MemorySeeds();
  PathSeeds();
  NtPathSeeds();
  std::printf("%u seeds in %s\n", gWritten, gOut.c_str());
  return 0;
}
