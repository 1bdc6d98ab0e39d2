// The built-in routines at their fixed places, read by the project's
// disassembler out of the embedded images: the calls and jumps each makes,
// in order, name the exports the routine is meant to reach, and the
// routines that share a tight space end before the next fixed routine.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_catalogue.h"
#include "api/tests/api_test_support.h"
#include "disasm/tests/dis_test_source.h"

namespace {

struct TTransfer {
  std::string Target;  // export name, "ntdll.dll!Name" for a stub with another image's id, or "internal"
  std::uint64_t End;   // image offset just after the instruction
};

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// What a call or jump target is: an export's stub or code, a stub carrying
// another image's id, or code of the image's own.
std::string Describe(const TApiPeView& pe, const TApiDllRow* row, bool is64, std::uint32_t rva) {
  for (std::uint32_t i = 0; i < row->ExportCount; ++i) {
    const TApiExport& e = row->Exports[i];
    if ((is64 ? e.Ordinal64 : e.Ordinal32) && (is64 ? e.StubOffset64 : e.StubOffset32) == rva) return e.Name();
  }
  std::vector<std::uint8_t> b = pe.At(rva, 16);
  const std::size_t trap = 6;  // the trap follows the stub's 6-byte prologue in both forms
  if (b[trap] == 0xF0 && b[trap + 1] == 0xBB) {
    TApiId id = Le32(b, trap + 2);
    const TApiDllRow* other = nullptr;
    if (const TApiExport* e = ApiFindExportById(id, &other)) return std::string(other->DllName) + "!" + e->Name();
  }
  return "internal";
}

std::vector<TTransfer> Transfers(const char* dll, bool is64, std::uint32_t rva, std::uint32_t size) {
  const TApiDllRow* row = ApiFindDllRow(dll);
  const TApiBuiltinImage* image = ApiFindBuiltinImage(row->ImageName, is64 ? 64 : 32);
  TApiPeView pe(std::vector<std::uint8_t>(image->Data, image->Data + image->Size));
  std::vector<std::uint8_t> bytes = pe.At(rva, size + 16);
  std::uint8_t mode = is64 ? DIS_MODE_64 : DIS_MODE_32;
  TTestSource src(bytes, mode);
  src.Base = pe.ImageBase + rva;
  std::vector<TTransfer> out;
  for (std::uint64_t at = src.Base; at < src.Base + size;) {
    TDisInstruction ins = DisFreshRecord(at, mode);
    if (DisDecodeFrom(src, ins) != DIS_STATUS_OK) break;
    std::size_t k = at - src.Base;
    at += ins.Length;
    std::uint8_t op = bytes[k];
    if ((op == 0xE8 || op == 0xE9) && ins.Length == 5) {
      std::uint64_t target = at + static_cast<std::int32_t>(Le32(bytes, k + 1));
      // The disassembler's text names the same target.
      char hex[32];
      std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(target));
      EXPECT_NE(std::string(ins.Text).find(hex), std::string::npos) << ins.Text;
      out.push_back({Describe(pe, row, is64, static_cast<std::uint32_t>(target - pe.ImageBase)),
                     at - pe.ImageBase});
    }
  }
  return out;
}

TEST(BuiltinCodePlaces, RoutinesReachTheirExports) {
  struct {
    const char* Dll;
    bool Is64;
    std::uint32_t Rva, Size;
    std::vector<std::string> Targets;  // the routine's calls and jumps, in order
    std::uint32_t EndsBy;              // 0: no neighbour to respect
  } cases[] = {
      {"ntdll.dll", false, 0x1040, 0x28, {"internal", "ZwContinue", "ZwRaiseException"}, 0x1068},
      {"ntdll.dll", false, 0x1068, 0x0F, {"internal"}, 0},
      {"ntdll.dll", true, 0x101F, 0x41, {"internal", "RtlRestoreContext", "ZwRaiseException", "internal"}, 0x1060},
      {"ntdll.dll", true, 0x1060, 0x0A, {"internal"}, 0},
      {"ntdll.dll", false, 0x784C, 0x56, {"internal"}, 0},
      {"ntdll.dll", true, 0x8D24, 0x8D, {"internal"}, 0},
      {"kernel32.dll", false, 0x10041, 0xB8,
       {"internal", "ntdll.dll!NtSetInformationThread", "ExitThread", "UnhandledExceptionFilter", "ExitProcess"}, 0},
      {"kernel32.dll", false, 0x6B49, 0x78, {"internal", "ExitThread", "UnhandledExceptionFilter", "ExitProcess"}, 0},
      {"kernel32.dll", true, 0x95B0, 0x32, {"ntdll.dll!NtSetInformationThread", "ExitThread"}, 0},
      {"kernel32.dll", true, 0x9630, 0x14, {"ExitThread"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Dll) + (c.Is64 ? " 64-bit " : " 32-bit ") + std::to_string(c.Rva));
    std::vector<TTransfer> got = Transfers(c.Dll, c.Is64, c.Rva, c.Size);
    std::vector<std::string> names;
    for (const TTransfer& t : got) names.push_back(t.Target);
    EXPECT_EQ(names, c.Targets);
    if (c.EndsBy && !got.empty()) {
      EXPECT_LE(got.back().End, c.EndsBy);
    }
  }
}

// Every routine of built-in code, read back out of its image by the
// project's disassembler: each instruction decodes, with the length of the
// row the routine's table gives it (padding rows are stepped over).
TEST(BuiltinCodePlaces, EveryRoutineDecodesRowByRow) {
  std::ifstream in(ApiGenPath("builtin_routines.tsv"));
  ASSERT_TRUE(in) << "no builtin_routines.tsv";
  unsigned routines = 0, instructions = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string dll, name, rvaText, lengths;
    unsigned bits = 0;
    std::getline(l, dll, '\t');
    l >> bits;
    l.ignore(1);
    std::getline(l, name, '\t');
    std::getline(l, rvaText, '\t');
    std::getline(l, lengths);
    const bool is64 = bits == 64;
    SCOPED_TRACE(dll + (is64 ? " 64-bit " : " 32-bit ") + name);
    const TApiDllRow* row = ApiFindDllRow(dll.c_str());
    ASSERT_NE(row, nullptr);
    const TApiBuiltinImage* image = ApiFindBuiltinImage(row->ImageName, bits);
    ASSERT_NE(image, nullptr);
    TApiPeView pe(std::vector<std::uint8_t>(image->Data, image->Data + image->Size));
    const std::uint32_t rva = static_cast<std::uint32_t>(std::stoul(rvaText, nullptr, 16));
    std::vector<std::string> rows;
    std::istringstream r(lengths);
    std::size_t size = 0;
    for (std::string n; r >> n;) {
      rows.push_back(n);
      size += std::stoul(n[0] == 'd' ? n.substr(1) : n);
    }
    std::vector<std::uint8_t> bytes = pe.At(rva, static_cast<std::uint32_t>(size + 16));
    const std::uint8_t mode = is64 ? DIS_MODE_64 : DIS_MODE_32;
    TTestSource src(bytes, mode);
    src.Base = pe.ImageBase + rva;
    std::uint64_t at = src.Base;
    for (const std::string& n : rows) {
      if (n[0] == 'd') {
        at += std::stoul(n.substr(1));
        continue;
      }
      TDisInstruction ins = DisFreshRecord(at, mode);
      ASSERT_EQ(DisDecodeFrom(src, ins), DIS_STATUS_OK) << "at +" << (at - src.Base);
      ASSERT_EQ(ins.Length, std::stoul(n)) << "at +" << (at - src.Base) << ": " << ins.Text;
      at += ins.Length;
      ++instructions;
    }
    ++routines;
  }
  EXPECT_GT(routines, 300u);
  EXPECT_GT(instructions, 4000u);
}

}  // namespace
