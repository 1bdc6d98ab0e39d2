// What objdump reports of a mingw-built image (headers, sections, exports,
// relocations, imports), read from the text the build wrote beside it, and
// the file's own bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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
    const std::regex section(R"(^\s+\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+2\*\*)");
    const std::regex exp(R"(\[\s*(\d+)\] \+base\[\s*(\d+)\] ([0-9a-f]+) (Export|Forwarder) RVA(?: -- (\S+))?)");
    const std::regex nameLine(R"(^\s+\[\s*(\d+)\] (\S+)$)");
    const std::regex reloc(R"(reloc\s+\d+ offset\s+[0-9a-f]+ \[([0-9a-f]+)\] (HIGHLOW|DIR64))");
    const std::regex import(R"(^\t[0-9a-f]+\t\s*(\d+)\s+(\S+)?)");
    const std::regex descriptor(R"(^ ([0-9a-f]{8})\t([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8}))");
    std::uint32_t lastThunk = 0;
    std::string line, dll;
    bool inNames = false, inImports = false;
    std::vector<std::pair<std::uint32_t, std::string>> names;
    std::smatch m;
    auto hex = [](const std::string& s) { return std::stoull(s, nullptr, 16); };
    while (std::getline(txt, line)) {
      auto key = [&](const char* k, auto* out) {
        if (line.rfind(k, 0) == 0 && line.size() > std::strlen(k) && (line[std::strlen(k)] == '\t' || line[std::strlen(k)] == ' ')) {
          std::istringstream is(line.substr(std::strlen(k)));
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
      if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
        inNames = true;
        continue;
      }
      if (inNames) {
        if (std::regex_search(line, m, nameLine)) {
          names.emplace_back(std::uint32_t(std::stoul(m[1])), m[2]);
          continue;
        }
        inNames = false;
      }
      if (line.find("DLL Name: ") != std::string::npos) {
        dll = line.substr(line.find("DLL Name: ") + 10);
        Imports[dll];
        FirstThunk[dll] = lastThunk;
        inImports = true;
        continue;
      }
      if (inImports) {
        if (line.find("vma:") != std::string::npos) continue;
        if (std::regex_search(line, m, import)) {
          Imports[dll].push_back(m[2].matched ? std::string(m[2]) : "#" + std::string(m[1]));
          continue;
        }
        inImports = false;
      }
      if (std::regex_search(line, m, descriptor)) {
        lastThunk = std::uint32_t(hex(m[6]));
      } else if (std::regex_search(line, m, exp)) {
        Exports.push_back({std::uint32_t(std::stoul(m[1])), std::uint32_t(std::stoul(m[2])),
                           std::uint32_t(hex(m[3])), m[4] == "Forwarder", m[5].matched ? std::string(m[5]) : "", ""});
      } else if (std::regex_search(line, m, reloc)) {
        Relocs.push_back({std::uint32_t(hex(m[1])), m[2] == "DIR64" ? 8u : 4u});
      } else if (std::regex_search(line, m, section)) {
        Sections.push_back({m[1], std::uint32_t(hex(m[3]) - ImageBase), std::uint32_t(hex(m[4])),
                            std::uint32_t(hex(m[2]))});
      }
    }
    for (auto& [index, n] : names)
      for (TExport& e : Exports)
        if (e.Index == index) e.Name = n;
    return ImageBase != 0 && !Sections.empty();
  }
};
