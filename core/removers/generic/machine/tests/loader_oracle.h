// What objdump reports of a mingw-built image (headers, sections, exports,
// relocations, imports), read from the text the build wrote beside it, and
// the file's own bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

// Load turns one image's text dump into plain fields that a test can compare with its own loader's
// results. It walks the dump once, line by line: header keys are tried on each line, two flags
// remember whether an export name table or an import list is open, and the remaining lines are
// told apart by their shape. Earlier lines feed later ones, so the image base must come before the
// sections. Load appends to the lists without clearing them, so each image takes a fresh object.
struct TLoaderOracle {
  std::vector<std::uint8_t> Bytes;
  std::uint64_t ImageBase = 0;
  std::uint32_t SizeOfImage = 0, EntryRva = 0, SizeOfHeaders = 0, SectionAlignment = 0;
  struct TSection {
    std::string Name;
    std::uint32_t Rva, FileOffset, Size;
  };
  std::vector<TSection> Sections;
  struct TExport {
    std::uint32_t Index, Ordinal, Rva;
    bool Forwarder;
    std::string ForwardTo;
    std::string Name;
  };
  std::vector<TExport> Exports;
  struct TReloc {
    std::uint32_t Rva;
    unsigned Width;
  };
  std::vector<TReloc> Relocs;
  // DLL name -> imported names (by-ordinal imports as "#n").
  std::map<std::string, std::vector<std::string>> Imports;
  // DLL name -> RVA of its import address table.
  std::map<std::string, std::uint32_t> FirstThunk;

  static std::string Dir() {
#ifdef PURGIX_MACHINE_LOADER_DIR
    return PURGIX_MACHINE_LOADER_DIR;
#else
    return "";
#endif
  }

  // False when the image or its report is missing (no cross compiler).
  bool Load(const std::string& name) {
    const std::string base = Dir() + "/" + name;
    std::ifstream bin(base + (name.rfind("loader_dll", 0) == 0 ? ".dll" : ".exe"), std::ios::binary);
    std::ifstream txt(base + ".txt");
    if (!bin || !txt) return false;
    Bytes.assign(std::istreambuf_iterator<char>(bin), std::istreambuf_iterator<char>());
    std::string line, dll;
    std::uint32_t lastThunk = 0;
    bool inNames = false, inImports = false;
    std::vector<std::pair<std::uint32_t, std::string>> names;
    auto hex = [](const std::string& v) { return std::stoull(v, nullptr, 16); };
    while (std::getline(txt, line)) {
      const char* l = line.c_str();
      auto key = [&](const char* k, auto* out) {
        // The blank or tab after the key keeps a longer word with the same beginning from
        // matching.
        const std::size_t n = std::strlen(k);
        if (line.rfind(k, 0) == 0 && line.size() > n && (line[n] == '\t' || line[n] == ' ')) {
          std::istringstream is(line.substr(n));
          std::string v;
          is >> v;
          *out = decltype(+*out)(hex(v));
        }
      };
      key("ImageBase", &ImageBase);
      key("SizeOfImage", &SizeOfImage);
      key("AddressOfEntryPoint", &EntryRva);
      key("SizeOfHeaders", &SizeOfHeaders);
      key("SectionAlignment", &SectionAlignment);
      unsigned u1 = 0, u2 = 0, u3 = 0, u4 = 0, u5 = 0, u6 = 0;
      unsigned long long v1 = 0, v2 = 0;
      char w1[256] = {}, w2[256] = {};
      if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
        inNames = true;
        continue;
      }
      if (inNames) {
        if (std::sscanf(l, " [%u] %255s", &u1, w1) == 2) {
          names.emplace_back(u1, w1);
          continue;
        }
        // The first line that is no name row closes the table, then falls through to the tests
        // below.
        inNames = false;
      }
      if (line.find("DLL Name: ") != std::string::npos) {
        dll = line.substr(line.find("DLL Name: ") + 10);
        // Creates the entry, so a DLL with no listed names still appears.
        Imports[dll];
        // The table address stands in the descriptor row above the DLL name, which has already set
        // lastThunk.
        FirstThunk[dll] = lastThunk;
        inImports = true;
        continue;
      }
      if (inImports) {
        if (line.find("vma:") != std::string::npos) continue;
        if (l[0] == '\t') {
          const int got = std::sscanf(l, "%x %u %255s", &u1, &u2, w1);
          // Two values without a name mean an import by ordinal: 17 in the second column becomes
          // "#17".
          if (got >= 2) {
            Imports[dll].push_back(got == 3 ? std::string(w1) : "#" + std::to_string(u2));
            continue;
          }
        }
        inImports = false;
      }
      // A descriptor row is a space, eight characters and a tab, then six hex values in all; the
      // sixth is the address table's RVA.
      if (line.size() > 9 && l[0] == ' ' && l[9] == '\t' &&
          std::sscanf(l, " %x %x %x %x %x %x", &u1, &u2, &u3, &u4, &u5, &u6) == 6) {
        lastThunk = u6;
      } else if (int got = std::sscanf(l, " [%u] +base[%u] %x %255s RVA -- %255s", &u1, &u2, &u3, w1, w2);
                 got >= 4 && line.find("+base[") != std::string::npos) {
        Exports.push_back({u1, u2, u3, std::string(w1) == "Forwarder", got == 5 ? std::string(w2) : "", ""});
      } else if (std::sscanf(l, " reloc %u offset %x [%x] %255s", &u1, &u2, &u3, w1) == 4) {
        // Other relocation types are left out. DIR64 patches 8 bytes, HIGHLOW 4.
        if (std::string(w1) == "DIR64" || std::string(w1) == "HIGHLOW")
          Relocs.push_back({u3, std::string(w1) == "DIR64" ? 8u : 4u});
      } else if (line.find("2**") != std::string::npos &&
                 std::sscanf(l, " %u %255s %x %llx %llx %x", &u1, w1, &u2, &v1, &v2, &u3) == 6) {
        // Sections are listed by full address: 0x140001000 with base 0x140000000 gives RVA 0x1000.
        Sections.push_back({w1, std::uint32_t(v1 - ImageBase), u3, u2});
      }
    }
    // Names carry the table index, not the ordinal, and are joined once all rows are read. Exports
    // without a name keep an empty one.
    for (auto& [index, n] : names)
      for (TExport& e : Exports)
        if (e.Index == index) e.Name = n;
    // A report that yields no image base or no section also counts as failure.
    return ImageBase != 0 && !Sections.empty();
  }
};
