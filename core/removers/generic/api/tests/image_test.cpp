// The built-in images against independent readers: each DLL image's export
// table as objdump reads it equals the catalogue's records, every stub holds
// its id and decodes with the project's disassembler, and the built-in
// routines sit where the machine expects them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "api/api_catalogue.h"
#include "api/tests/api_test_support.h"
#include "disasm/disasm.h"
#include "disasm/tests/dis_test_source.h"

namespace {

// Both maps are keyed so that a nameless export can be told apart: its ordinal is a key of
// RvaByOrdinal but no value of OrdinalByName.
struct TImageExports {
  std::map<std::uint32_t, std::uint32_t> RvaByOrdinal;  // non-zero entries
  std::map<std::string, std::uint32_t> OrdinalByName;
  std::string DllName;
};

// Reads the export table of a PE file the way objdump shows it.
TImageExports ObjdumpExports(const std::string& path, bool is64) {
  // Error output is merged into the text that is parsed. A tool that cannot run yields no table
  // lines, so the maps stay empty and the callers' comparisons fail instead of passing unnoticed.
  std::string tool = is64 ? "x86_64-w64-mingw32-objdump" : "i686-w64-mingw32-objdump";
  std::istringstream in(ApiRunCommand(tool + " -p '" + path + "' 2>&1"));
  TImageExports out;
  std::string line;
  // Set by the address table's header and used by the name rows, which carry an index without the
  // base. The address table therefore has to come before the name table in the dump.
  unsigned base = 0;
  enum { kNone, kAddresses, kNames } part = kNone;
  while (std::getline(in, line)) {
    if (line.rfind("Name \t", 0) == 0 || line.rfind("Name ", 0) == 0) {
      std::istringstream l(line);
      std::string word, rva;
      l >> word >> rva >> out.DllName;
    }
    // The ordinal base is the last word of the header line, so everything after the last space is
    // parsed. Both header checks stand before the tab check below, which would otherwise drop
    // these lines as text outside a table.
    if (line.rfind("Export Address Table -- Ordinal Base", 0) == 0) {
      base = static_cast<unsigned>(std::stoul(line.substr(line.rfind(' ') + 1)));
      part = kAddresses;
      continue;
    }
    if (line.rfind("[Ordinal/Name Pointer] Table", 0) == 0) {
      part = kNames;
      continue;
    }
    // Table rows start with a tab. Any other non-empty line ends the current table, so later
    // tab-indented parts of the dump are not read as exports; an empty line leaves the state as it
    // is.
    if (line.empty() || line[0] != '\t') {
      if (part != kNone && !line.empty()) part = kNone;
      continue;
    }
    if (part == kAddresses) {
      // "\t[   0] +base[   1] 1000 Export RVA"
      std::size_t b = line.find("+base[");
      // The ordinal is printed with the base already added, so it is taken as it stands. The 6 is
      // the length of "+base[", and stoul skips the padding: the sample row gives ordinal 1 and
      // address 0x1000.
      if (b == std::string::npos) continue;
      std::size_t close = line.find(']', b);
      unsigned ordinal = static_cast<unsigned>(std::stoul(line.substr(b + 6, close - b - 6)));
      std::istringstream l(line.substr(close + 1));
      std::string rva;
      l >> rva;
      std::uint32_t value = static_cast<std::uint32_t>(std::stoul(rva, nullptr, 16));
      // An address of zero is a gap in the ordinals, not an export. Leaving it out keeps the map
      // comparable with records that have no entry for that ordinal.
      if (value) out.RvaByOrdinal[ordinal] = value;
    } else if (part == kNames) {
      std::size_t close = line.find(']');
      // Name rows give the position in the address table, so the base is added: index 4 with base
      // 1 is ordinal 5. The name begins two characters after the position's closing bracket, past
      // the bracket and one space.
      unsigned index = static_cast<unsigned>(std::stoul(line.substr(line.find('[') + 1, close - line.find('[') - 1)));
      out.OrdinalByName[line.substr(close + 2)] = index + base;
    }
  }
  return out;
}

// Uses ImageName, not DllName: the two can differ in case, and the file must be opened by the
// exact name on a case-sensitive file system.
std::string ImagePath(const TApiDllRow& row, bool is64) {
  return ApiGenPath(std::string("images/") + (is64 ? "x64/" : "x86/") + row.ImageName);
}

// Rows with an image of their own, per bitness.
std::vector<std::pair<std::uint32_t, bool>> OwnImages() {
  std::vector<std::pair<std::uint32_t, bool>> out;
  // Row numbers count from 1 and the array from 0, hence r - 1. A row is its own model when
  // ModelRow equals its number; the others are skipped, so no image is checked twice under
  // different DLL names.
  for (std::uint32_t r = 1; r <= API_DLL_ROW_COUNT; ++r) {
    const TApiDllRow& row = g_ApiDllRows[r - 1];
    if (row.ModelRow != r) continue;
    out.push_back({r, false});
    // The 32-bit image is listed for each row that passes the model test, the 64-bit one only when
    // Size64 is not zero.
    if (row.Size64) out.push_back({r, true});
  }
  return out;
}

// Builds the two maps the image should have from the catalogue and compares them whole, so a
// surplus export fails as surely as a missing one or a wrong address.
TEST(ApiImages, EachImageExportsExactlyItsRecords) {
  for (auto [r, is64] : OwnImages()) {
    const TApiDllRow& row = g_ApiDllRows[r - 1];
    SCOPED_TRACE(std::string(row.DllName) + (is64 ? " 64-bit" : " 32-bit"));
    TImageExports seen = ObjdumpExports(ImagePath(row, is64), is64);
    EXPECT_EQ(seen.DllName, row.ImageName);
    std::map<std::uint32_t, std::uint32_t> rvas;
    std::map<std::string, std::uint32_t> names;
    for (std::uint32_t i = 0; i < row.ExportCount; ++i) {
      const TApiExport& e = row.Exports[i];
      std::uint16_t ordinal = is64 ? e.Ordinal64 : e.Ordinal32;
      // Ordinal 0 marks a record that does not exist in this bitness.
      if (ordinal == 0) continue;
      // Checked before the assignment, because a second record with the same ordinal would
      // silently replace the first in the map.
      EXPECT_EQ(rvas.count(ordinal), 0u) << "ordinal " << ordinal << " twice";
      rvas[ordinal] = is64 ? e.StubOffset64 : e.StubOffset32;
      // A nameless record still has its ordinal and address compared above; only the name map
      // leaves it out.
      if (!(e.Convention & API_CONV_NAMELESS)) names[e.Name()] = ordinal;
    }
    EXPECT_EQ(seen.RvaByOrdinal, rvas);
    EXPECT_EQ(seen.OrdinalByName, names);
  }
}

// The source DLLs the names come from (the fourth column of dlls.txt): Wine's
// PE DLLs of each bitness, read by objdump. Every name they export is a
// record with the same ordinal, every export they have without a name is a
// nameless record of that ordinal, and the records they do not have (the
// machine's internal exports and names of their own) lie above their
// highest ordinal.
TEST(ApiImages, RecordsCarryTheSourceDllsNamesAndOrdinals) {
  std::ifstream rows(std::string(PURGIX_SOURCE_DIR) + "/core/removers/generic/api/catalogue/dlls.txt");
  unsigned compared = 0;
  for (std::string line; std::getline(rows, line);) {
    std::istringstream l(line.substr(0, line.find('#')));
    std::string number, dll, image, source;
    // Text after '#' is cut off first, so a comment line has too few fields and is skipped here.
    // Also skipped are rows whose image field starts with '=' and rows with "-" as their source,
    // which leave nothing to compare with.
    if (!(l >> number >> dll >> image >> source) || image[0] == '=' || source == "-") continue;
    const TApiDllRow* row = ApiFindDllRow(dll.c_str());
    ASSERT_NE(row, nullptr) << dll;
    for (bool is64 : {false, true}) {
      if (is64 && !row->Size64) continue;
      SCOPED_TRACE(dll + (is64 ? " 64-bit" : " 32-bit"));
      const std::string path =
          std::string(is64 ? PURGIX_WINE64_DLLS : PURGIX_WINE32_DLLS) + "/" + source + ".dll";
      TImageExports wine = ObjdumpExports(path, is64);
      // Has to stop the test here: the highest ordinal is read below from the last element of this
      // map, which an empty map does not have.
      ASSERT_FALSE(wine.RvaByOrdinal.empty()) << path;
      std::map<std::uint32_t, std::string> named;
      for (const auto& [name, ordinal] : wine.OrdinalByName) named[ordinal] = name;
      // The map is ordered by ordinal, so its last key is the highest one.
      const std::uint32_t highest = wine.RvaByOrdinal.rbegin()->first;
      std::map<std::string, std::uint32_t> records;
      std::set<std::uint32_t> nameless;
      for (std::uint32_t i = 0; i < row->ExportCount; ++i) {
        const TApiExport& e = row->Exports[i];
        const std::uint32_t ordinal = is64 ? e.Ordinal64 : e.Ordinal32;
        if (!ordinal) continue;
        if (e.Convention & API_CONV_NAMELESS) {
          nameless.insert(ordinal);
        } else {
          records[e.Name()] = ordinal;
        }
        // Applies only to a record that matches the DLL neither by name nor by ordinal. With a
        // highest ordinal of 1600, such a record may sit at 1601 but not in a gap at 900, where it
        // would pose as an export the DLL does not have.
        if (!wine.OrdinalByName.count(e.Name()) && !wine.RvaByOrdinal.count(ordinal)) {
          EXPECT_GT(ordinal, highest) << e.Name();
        }
      }
      // Counts mismatches over the whole DLL but reports just the first five, so one shifted
      // ordinal does not flood the output.
      unsigned bad = 0;
      for (const auto& [ordinal, rva] : wine.RvaByOrdinal) {
        auto n = named.find(ordinal);
        if (n == named.end()) {
          if (!nameless.count(ordinal) && ++bad <= 5) ADD_FAILURE() << "no nameless record of ordinal " << ordinal;
        } else if (records.count(n->second) == 0 || records[n->second] != ordinal) {
          // A name with no record prints as ordinal 0 here, because operator[] adds an empty entry
          // for it.
          if (++bad <= 5) ADD_FAILURE() << n->second << ": ordinal " << records[n->second] << ", DLL " << ordinal;
        }
      }
      ++compared;
    }
  }
  // Guards against a comparison that never ran: a list that cannot be opened or rows skipped by
  // mistake would otherwise leave the test passing. Adding a row with a source DLL changes this
  // sum, by one for each bitness it has.
  EXPECT_EQ(compared, 34u + 33u);
}

TEST(ApiImages, TheSetOfImagesIsComplete) {
  unsigned count[2] = {};
  for (unsigned i = 0; i < g_ApiBuiltinImageCount; ++i) {
    const TApiBuiltinImage& image = g_ApiBuiltinImages[i];
    // The comparison serves as the index: 0 counts the 32-bit images, 1 the 64-bit ones.
    ++count[image.Bits == 64];
    std::vector<std::uint8_t> file =
        ApiReadFile(ApiGenPath(std::string("images/") + (image.Bits == 64 ? "x64/" : "x86/") + image.Name));
    // The bytes linked into the program must equal the generated file on disk. The other tests
    // read the files, so this is what makes their findings hold for the linked images too.
    EXPECT_EQ(file, std::vector<std::uint8_t>(image.Data, image.Data + image.Size)) << image.Name;
  }
  EXPECT_EQ(count[0], 38u);
  EXPECT_EQ(count[1], 36u);
  struct Fixed {
    const char* Name;
    std::uint32_t Bits, FileSize, SizeOfImage;
    const char* Subsystem;
  } fixed[] = {
      {"UNIDLL.dll", 32, 2560, 0xA000, "(Windows CUI)"}, {"UNIDLL.dll", 64, 2048, 0x9000, "(Windows CUI)"},
      {"program.exe", 32, 2560, 0, "(Windows GUI)"},     {"program.exe", 64, 2560, 0, "(Windows GUI)"},
      {"driver.sys", 32, 3072, 0, "(NT native)"},        {"driver.sys", 64, 3584, 0, "(NT native)"},
  };
  for (const Fixed& f : fixed) {
    const TApiBuiltinImage* image = ApiFindBuiltinImage(f.Name, f.Bits);
    ASSERT_NE(image, nullptr) << f.Name;
    EXPECT_EQ(image->Size, f.FileSize) << f.Name;
    TApiPeView pe(std::vector<std::uint8_t>(image->Data, image->Data + image->Size));
    // A SizeOfImage of 0 in the table means the size is not checked for that image.
    if (f.SizeOfImage) {
      EXPECT_EQ(pe.SizeOfImage, f.SizeOfImage) << f.Name;
    }
    std::string path = ApiGenPath(std::string("images/") + (f.Bits == 64 ? "x64/" : "x86/") + f.Name);
    std::string dump = ApiRunCommand(std::string(f.Bits == 64 ? "x86_64" : "i686") + "-w64-mingw32-objdump -p '" +
                                     path + "' 2>&1");
    EXPECT_NE(dump.find(f.Subsystem), std::string::npos) << f.Name;
  }
}

TEST(ApiImages, UniversalDummyDllExportsItsRoutinesAndTheStubArea) {
  for (bool is64 : {false, true}) {
    std::string path = ApiGenPath(std::string("images/") + (is64 ? "x64" : "x86") + "/UNIDLL.dll");
    TImageExports seen = ObjdumpExports(path, is64);
    std::set<std::string> names;
    for (auto& [n, o] : seen.OrdinalByName) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllFunctionCall", "DllGetClassObject",
                                             "DllGetVersion", "DllInstall", "DllRegisterServer",
                                             "DllUnregisterServer", "IsAppThemed", "IsThemeActive",
                                             "SfcGetFiles", "zD"}));
    // Together with the loop below this shows that ordinal 1 is exported by number alone: it has
    // an address, and no name leads to it.
    EXPECT_EQ(seen.RvaByOrdinal.count(1), 1u);
    for (auto& [n, o] : seen.OrdinalByName) EXPECT_NE(o, 1u) << "ordinal 1 has no name";
    // zD starts a 0x6000-byte uninitialised read-write-execute section.
    TApiPeView pe(ApiReadFile(path));
    // If zD were missing, both lookups would yield 0, no section would match, and the `found`
    // check would report it.
    std::uint32_t zd = seen.RvaByOrdinal[seen.OrdinalByName["zD"]];
    bool found = false;
    for (const auto& s : pe.Sections) {
      // An exact match, so zD must be the first byte of its section and not merely lie inside it.
      if (s.Rva != zd) continue;
      found = true;
      EXPECT_EQ(s.VirtualSize, 0x6000u);
      EXPECT_EQ(s.RawSize, 0u);
      // The mask is the execute, read and write bits (0x20000000, 0x40000000, 0x80000000) plus
      // 0x80 for uninitialised data. All four must be set; other flags are ignored.
      EXPECT_EQ(s.Characteristics & 0xE0000080u, 0xE0000080u);
    }
    EXPECT_TRUE(found);
  }
}

// Decodes instructions from `rva` until a return; their lengths.
std::vector<std::uint8_t> DecodeUntilReturn(const TApiPeView& pe, std::uint32_t rva, bool is64,
                                            std::vector<TDisInstruction>* out = nullptr) {
  // Looks at 64 bytes and at most 16 instructions. A decoding error ends the walk early without a
  // failure of its own, so callers have to judge the returned lengths.
  std::vector<std::uint8_t> bytes = pe.At(rva, 64);
  TTestSource src(bytes, is64 ? DIS_MODE_64 : DIS_MODE_32);
  // The source is based at the routine's virtual address, so relative branch targets are computed
  // as they would be in the loaded image.
  src.Base = pe.ImageBase + rva;
  std::vector<std::uint8_t> lengths;
  std::uint64_t at = src.Base;
  for (int n = 0; n < 16; ++n) {
    TDisInstruction ins = DisFreshRecord(at, is64 ? DIS_MODE_64 : DIS_MODE_32);
    if (DisDecodeFrom(src, ins) != DIS_STATUS_OK) break;
    lengths.push_back(ins.Length);
    if (out) out->push_back(ins);
    // The return is recognised by its first byte, C3 or C2, so one with a prefix in front would
    // not end the walk.
    std::uint8_t first = bytes[at - src.Base];
    at += ins.Length;
    if (first == 0xC3 || first == 0xC2) break;
  }
  return lengths;
}

// Low byte first, as an immediate lies in the code: 0x12345678 becomes 78 56 34 12.
std::vector<std::uint8_t> Le32(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

// The service number of each API id in a bitness's system-call tables.
std::map<TApiId, std::uint32_t> ServicesById(bool is64) {
  // The table's index goes into the bits from 12 up and the entry's own number below it: entry 5
  // of table 1 becomes 0x1005. That combined value is what the stub loads into EAX.
  std::map<TApiId, std::uint32_t> out;
  const TApiSyscallTable* tables = is64 ? g_ApiSyscallTables64 : g_ApiSyscallTables32;
  for (unsigned t = 0; t < (is64 ? 2u : 4u); ++t)
    for (std::uint32_t i = 0; i < tables[t].Count; ++i)
      out[tables[t].Entries[i].ApiId] = (t << 12) | tables[t].Entries[i].Service;
  return out;
}

// An Nt export's system-call stub: its bytes, and the service number and
// return the disassembler reads out of them.
void ExpectSystemCallStub(const TApiPeView& pe, const TApiExport& e, bool is64, std::uint32_t service) {
  const std::uint32_t rva = is64 ? e.StubOffset64 : e.StubOffset32;
  std::vector<std::uint8_t> want;
  // Appends the low n bytes of v, lowest first.
  auto le = [&](std::uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) want.push_back(std::uint8_t(v >> (8 * i)));
  };
  if (is64) {
    // MOV R10, RCX, then MOV EAX with the service number, SYSCALL and RET: 3 + 5 + 2 + 1 = 11
    // bytes. SYSCALL overwrites RCX with the return address, so the first argument has to be moved
    // to R10 beforehand.
    want = {0x4C, 0x8B, 0xD1, 0xB8};
    le(service, 4);
    want.insert(want.end(), {0x0F, 0x05, 0xC3});
  } else {
    // MOV EAX with the service number, MOV EDX, 0x7FFE0300, CALL [EDX], and RET with a 16-bit
    // count: 5 + 5 + 2 + 3 = 15 bytes.
    want = {0xB8};
    le(service, 4);
    want.insert(want.end(), {0xBA, 0x00, 0x03, 0xFE, 0x7F, 0xFF, 0x12, 0xC2});
    // The callee removes its arguments, four bytes each: five arguments give RET 20, stored as 14
    // 00.
    le(4 * e.ArgumentCount, 2);
  }
  const std::vector<std::uint8_t> b = pe.At(rva, static_cast<std::uint32_t>(want.size()));
  EXPECT_EQ(b, want) << e.Name();
  std::vector<TDisInstruction> ins;
  const std::vector<std::uint8_t> lengths = DecodeUntilReturn(pe, rva, is64, &ins);
  EXPECT_EQ(lengths, is64 ? (std::vector<std::uint8_t>{3, 5, 2, 1}) : (std::vector<std::uint8_t>{5, 5, 2, 3}))
      << e.Name();
  // The indexing below needs all four instructions; a shorter list has already failed the length
  // comparison. The service number is in the second instruction in 64-bit code and in the first in
  // 32-bit code.
  if (ins.size() == 4) {
    EXPECT_EQ(ins[is64 ? 1 : 0].Immediate & 0xFFFFFFFF, service) << e.Name();
    // Spaces are dropped so that the check does not depend on how the disassembler lays out its
    // text.
    std::string text;
    for (const char* c = ins[2].Text; *c; ++c)
      if (*c != ' ') text += *c;
    EXPECT_EQ(text, is64 ? "SYSCALL" : "CALLDWORDPTR[EDX]") << e.Name();
  }
}

// Sorts each export into one of three kinds, and the order matters: system-call stubs first, then
// built-in code, and what remains must be a trap stub in one of the forms built below. An export
// of the first two kinds would fail the byte comparison at the end.
TEST(ApiImages, EveryStubCarriesItsIdAndDecodes) {
  for (auto [r, is64] : OwnImages()) {
    const TApiDllRow& row = g_ApiDllRows[r - 1];
    SCOPED_TRACE(std::string(row.DllName) + (is64 ? " 64-bit" : " 32-bit"));
    TApiPeView pe(ApiReadFile(ImagePath(row, is64)));
    const std::map<TApiId, std::uint32_t> services = ServicesById(is64);
    unsigned bad = 0;
    for (std::uint32_t i = 0; i < row.ExportCount && bad < 5; ++i) {
      const TApiExport& e = row.Exports[i];
      if ((is64 ? e.Ordinal64 : e.Ordinal32) == 0) continue;
      std::uint32_t rva = is64 ? e.StubOffset64 : e.StubOffset32;
      // The id is made from the row number, counted from 1, and the export's index, counted from
      // 0. It is the same value the stub must hold as its immediate.
      TApiId id = ApiMakeId(r, i);
      if (const auto service = services.find(id); service != services.end()) {
        ExpectSystemCallStub(pe, e, is64, service->second);
        continue;
      }
      // Built-in routines have no common shape, so the only demand is that the first instruction
      // decodes.
      if (e.Convention & (is64 ? API_CONV_CODE64 : API_CONV_CODE32)) {
        std::vector<std::uint8_t> lengths = DecodeUntilReturn(pe, rva, is64);
        EXPECT_FALSE(lengths.empty()) << e.Name();
        continue;
      }
      std::vector<std::uint8_t> b = pe.At(rva, is64 ? 32 : 24);
      std::vector<std::uint8_t> frame, pass, answer;
      // The low two bits of the convention say how many arguments travel in registers: two for 3,
      // one for 2, otherwise none.
      unsigned regs = (e.Convention & 3) == 3 ? 2 : (e.Convention & 3) == 2 ? 1 : 0;
      // The bytes a 32-bit stub removes on return; convention 1 leaves them to the caller. Five
      // arguments under convention 3 give 4 * (5 - 2) = 12. The comparison with regs keeps a
      // single argument from wrapping below zero. The 64-bit forms do not use this value.
      unsigned pop = (e.Convention & 3) == 1 ? 0 : 4 * (e.ArgumentCount > regs ? e.ArgumentCount - regs : 0);
      // The answer form (CreateWindowEx) takes its answer from the stack:
      // pop eax before the frame's end, or add rsp, 0x70; pop rax.
      if (is64) {
        // SUB RSP, 0x78, a two-byte NOP, then F0 BB and the id: a MOV EBX with a LOCK prefix. A
        // real processor rejects LOCK on MOV as an invalid instruction, which makes it usable as a
        // trap that carries the id.
        frame = {0x48, 0x83, 0xEC, 0x78, 0x48, 0x90, 0xF0, 0xBB};
        for (auto x : Le32(id)) frame.push_back(x);
        answer = frame;
        frame.insert(frame.end(), {0x48, 0x83, 0xC4, 0x78, 0xC3});
        // Releases 0x70 bytes and pops the remaining 8 into RAX, which again adds up to the 0x78
        // reserved.
        answer.insert(answer.end(), {0x48, 0x83, 0xC4, 0x70, 0x58, 0xC3});
      } else {
        // The usual prologue (MOV EDI, EDI; PUSH EBP; MOV EBP, ESP), a NOP and the trap. The
        // return uses the C2 form even when nothing is removed, so its length is 3 in each case.
        frame = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x90, 0xF0, 0xBB};
        for (auto x : Le32(id)) frame.push_back(x);
        answer = frame;
        frame.insert(frame.end(), {0x5D, 0xC2, std::uint8_t(pop), std::uint8_t(pop >> 8)});
        answer.insert(answer.end(), {0x58, 0x5D, 0xC2, std::uint8_t(pop), std::uint8_t(pop >> 8)});
      }
      // The form without a stack frame. It is compared only up to the NOP after the trap, 13 bytes
      // in all, because the return behind it may be C3 or C2.
      pass = {0x8B, 0xFF, 0x66, 0x66, 0x66, 0x90, 0xF0, 0xBB};
      for (auto x : Le32(id)) pass.push_back(x);
      pass.push_back(0x90);
      // The answer and frame forms share their first 12 bytes, through the id, and part only at
      // the code that releases the frame.
      const bool isAnswer = std::equal(answer.begin(), answer.end(), b.begin());
      bool isFrame = isAnswer || std::equal(frame.begin(), frame.end(), b.begin());
      bool isPass = std::equal(pass.begin(), pass.end(), b.begin());
      if (!isFrame && !isPass) {
        ADD_FAILURE() << e.Name() << ": neither stub form";
        ++bad;
        continue;
      }
      std::vector<TDisInstruction> ins;
      std::vector<std::uint8_t> lengths = DecodeUntilReturn(pe, rva, is64, &ins);
      // Checks that the disassembler splits the matched bytes as intended. In the last form b[13]
      // is the return's first byte, after 2 + 4 + 6 + 1 bytes: C3 has length 1, otherwise 3 is
      // expected.
      std::vector<std::uint8_t> want =
          isAnswer  ? (is64 ? std::vector<std::uint8_t>{4, 2, 6, 4, 1, 1} : std::vector<std::uint8_t>{2, 1, 2, 1, 6, 1, 1, 3})
          : isFrame ? (is64 ? std::vector<std::uint8_t>{4, 2, 6, 4, 1} : std::vector<std::uint8_t>{2, 1, 2, 1, 6, 1, 3})
                    : std::vector<std::uint8_t>{2, 4, 6, 1, std::uint8_t(b[13] == 0xC3 ? 1 : 3)};
      if (lengths != want) {
        std::string got;
        for (auto l : lengths) got += std::to_string(l) + " ";
        ADD_FAILURE() << e.Name() << ": instruction lengths " << got;
        ++bad;
        continue;
      }
      // The trap is the third instruction, except in the 32-bit frame forms, where the longer
      // prologue makes it the fifth.
      const TDisInstruction& trap = ins[isFrame ? (is64 ? 2 : 4) : 2];
      EXPECT_TRUE(trap.Prefixes & DIS_PFX_LOCK) << e.Name();
      EXPECT_EQ(trap.Immediate & 0xFFFFFFFF, id) << e.Name();
    }
  }
}

TEST(ApiImages, BuiltInRoutinesLieAtTheirFixedPlaces) {
  struct Case {
    const char* Dll;
    const char* Name;
    bool Is64;
    std::uint32_t Rva;
    std::uint16_t Ordinal;  // 0: not checked
    const char* FirstText;  // disassembly of the first instruction, or null
  } cases[] = {
      {"ntdll.dll", "KiFastSystemCall", false, 0x1010, 0, "MOV EDX, ESP"},
      {"ntdll.dll", "KiFastSystemCallRet", false, 0x1019, 0, "RETD"},
      {"ntdll.dll", "KiUserApcDispatcher", false, 0x1031, 0, nullptr},
      {"ntdll.dll", "KiUserExceptionDispatcher", false, 0x1040, 0, nullptr},
      {"ntdll.dll", "LdrInitializeThunk", false, 0x1068, 0, nullptr},
      {"ntdll.dll", "z3", false, 0x784C, 0, nullptr},
      {"ntdll.dll", "KiUserApcDispatcher", true, 0x1000, 0, nullptr},
      {"ntdll.dll", "KiUserExceptionDispatcher", true, 0x101F, 0, nullptr},
      {"ntdll.dll", "LdrInitializeThunk", true, 0x1060, 0, nullptr},
      {"ntdll.dll", "z3", true, 0x8D24, 0, nullptr},
      {"kernel32.dll", "z7", false, 0x10041, 0, nullptr},
      {"kernel32.dll", "z6", false, 0x6B49, 0, nullptr},
      {"kernel32.dll", "z9", false, 0x6A02, 0, nullptr},
      {"kernel32.dll", "z7", true, 0x95B0, 0, nullptr},
      {"kernel32.dll", "z6", true, 0x9630, 0, nullptr},
      {"kernel32.dll", "z9", true, 0x9240, 0, nullptr},
      {"kernel32.dll", "z8", false, 0x6AD9, 0, nullptr},
      {"kernel32.dll", "z8", true, 0x9450, 0, nullptr},
      {"kernel32.dll", "GetCurrentProcess", false, 0, 0, "OR EAX, FFFFFFFF"},
      {"kernel32.dll", "GetLastError", true, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + (c.Is64 ? " 64-bit" : " 32-bit"));
    const TApiDllRow* row = ApiFindDllRow(c.Dll);
    std::int32_t i = ApiFindExportIndex(row, c.Name);
    // The search answers a negative index for an unknown name, so the test must stop before that
    // index is used.
    ASSERT_GE(i, 0);
    const TApiExport& e = row->Exports[i];
    std::uint32_t rva = c.Is64 ? e.StubOffset64 : e.StubOffset32;
    // An Rva of 0 in the table leaves the place unchecked; such a case is there for its first
    // instruction or just for being found.
    if (c.Rva) {
      EXPECT_EQ(rva, c.Rva);
    }
    if (c.Ordinal) {
      EXPECT_EQ(c.Is64 ? e.Ordinal64 : e.Ordinal32, c.Ordinal);
    }
    if (c.FirstText) {
      // A first instruction is given only for routines that are real code, so the record must
      // carry that flag in this bitness.
      EXPECT_TRUE(e.Convention & (c.Is64 ? API_CONV_CODE64 : API_CONV_CODE32));
      TApiPeView pe(ApiReadFile(ImagePath(*row, c.Is64)));
      std::vector<TDisInstruction> ins;
      DecodeUntilReturn(pe, rva, c.Is64, &ins);
      ASSERT_FALSE(ins.empty());
      std::string text = ins[0].Text;
      std::string compact;
      for (char ch : text)
        if (ch != ' ') compact += ch;
      std::string want;
      for (const char* p = c.FirstText; *p; ++p)
        if (*p != ' ') want += *p;
      EXPECT_EQ(compact, want) << text;
    }
  }
}

TEST(ApiImages, GenerationIsByteIdentical) {
  // A sibling directory, so the second run does not overwrite the files it is compared with.
  std::string dir = ApiGenPath("") + "../api_gen_again";
  std::string cmd = std::string(PURGIX_API_GEN_COMMAND) + " --out '" + dir + "' 2>&1";
  // The command in the message runs only on failure: the generator is then started again to
  // capture the output that std::system does not return.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ApiRunCommand(cmd);
  for (const char* f : {"api_catalogue_tables.cpp", "api_images.cpp", "catalogue.tsv", "images/x86/ntdll.dll", "images/x64/KERNEL32.dll",
                        "images/x86/MSVCP90.dll", "images/x64/UNIDLL.dll", "images/x86/driver.sys"}) {
    EXPECT_EQ(ApiReadFile(dir + "/" + f), ApiReadFile(ApiGenPath(f))) << f;
  }
}

}  // namespace

namespace {

// The APC dispatcher's built-in code ends calling ZwContinue of its own image.
TEST(ApiImages, ApcDispatcherCallsZwContinue) {
  const TApiDllRow* row = ApiFindDllRow("ntdll.dll");
  const TApiExport& apc = row->Exports[ApiFindExportIndex(row, "KiUserApcDispatcher")];
  const TApiExport& next = row->Exports[ApiFindExportIndex(row, "ZwContinue")];
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    EXPECT_TRUE(apc.Convention & (is64 ? API_CONV_CODE64 : API_CONV_CODE32));
    TApiPeView pe(ApiReadFile(ImagePath(*row, is64)));
    std::uint32_t rva = is64 ? apc.StubOffset64 : apc.StubOffset32;
    std::vector<std::uint8_t> bytes = pe.At(rva, 64);
    TTestSource src(bytes, is64 ? DIS_MODE_64 : DIS_MODE_32);
    src.Base = pe.ImageBase + rva;
    std::uint64_t at = src.Base;
    TDisInstruction ins{};
    // The count is fixed because the routine ends in a call, not a return; decoding until a return
    // would run on into the routine behind it.
    for (int n = 0; n < (is64 ? 8 : 6); ++n) {
      ins = DisFreshRecord(at, is64 ? DIS_MODE_64 : DIS_MODE_32);
      ASSERT_EQ(DisDecodeFrom(src, ins), DIS_STATUS_OK);
      at += ins.Length;
    }
    // The last instruction: CALL rel32 ending exactly at the next fixed routine.
    EXPECT_EQ(at - pe.ImageBase, is64 ? 0x101Fu : 0x1040u);
    std::uint64_t target = pe.ImageBase + (is64 ? next.StubOffset64 : next.StubOffset32);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(target));
    // The disassembler prints the absolute target, so the expected address is the image base plus
    // the stub's offset, in upper-case hex without leading zeros.
    EXPECT_NE(std::string(ins.Text).find(hex), std::string::npos) << ins.Text << " vs " << hex;
  }
}

}  // namespace

// The search over the ordered images finds exactly what a walk over all of
// them finds: every image by its name in any case and its bitness, and no
// image for a bitness or a name it does not have.
TEST(ApiImages, EveryImageIsFoundByItsNameInAnyCase) {
  // The plain reference the real search is measured against. Lengths are compared first, so the
  // character loop stays inside both names and a prefix is no match.
  const auto walk = [](const std::string& name, std::uint32_t bits) -> const TApiBuiltinImage* {
    for (unsigned i = 0; i < g_ApiBuiltinImageCount; ++i) {
      const TApiBuiltinImage& image = g_ApiBuiltinImages[i];
      if (image.Bits != bits || name.size() != std::strlen(image.Name)) continue;
      bool same = true;
      for (std::size_t k = 0; k < name.size() && same; ++k)
        same = std::tolower(static_cast<unsigned char>(name[k])) ==
               std::tolower(static_cast<unsigned char>(image.Name[k]));
      if (same) return &image;
    }
    return nullptr;
  };
  for (unsigned i = 0; i < g_ApiBuiltinImageCount; ++i) {
    const TApiBuiltinImage& image = g_ApiBuiltinImages[i];
    std::string upper = image.Name, lower = image.Name;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {std::string(image.Name), upper, lower}) {
      // Compares addresses, not contents: the search must return this very entry. Two entries with
      // one name and bitness would therefore fail here.
      EXPECT_EQ(ApiFindBuiltinImage(name.c_str(), image.Bits), &image) << name;
      for (const std::uint32_t other : {32u, 64u})
        EXPECT_EQ(ApiFindBuiltinImage(name.c_str(), other), walk(name, other)) << name << " " << other;
    }
    // A name one character longer or shorter names no image it stands beside.
    EXPECT_EQ(ApiFindBuiltinImage((std::string(image.Name) + "x").c_str(), image.Bits),
              walk(std::string(image.Name) + "x", image.Bits));
    // Dropping the last character catches a search that takes a prefix for a match. The expected
    // answer still comes from the walk, since the shortened name could belong to another image.
    const std::string shorter(image.Name, std::strlen(image.Name) - 1);
    EXPECT_EQ(ApiFindBuiltinImage(shorter.c_str(), image.Bits), walk(shorter, image.Bits));
  }
  // The edges of the search: an empty name and a name no image has must both end in null.
  EXPECT_EQ(ApiFindBuiltinImage("", 32), nullptr);
  EXPECT_EQ(ApiFindBuiltinImage("nosuch.dll", 64), nullptr);
}
