// Builds small PE images for tests: PE32 or PE32+, any machine, sections with
// given contents, an optional import of one DLL, data directories, overlays,
// and the broken forms (bad e_lfanew, cut headers, absurd counts) readers must
// survive. Fields are written little-endian one by one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_bytes.h"  // ReadFileBytes, WriteFileBytes

struct TPeTestSection {
  std::string Name = ".text";
  std::vector<uint8_t> Data;       // raw bytes (SizeOfRawData is Data aligned up)
  uint32_t VirtualSize = 0;        // 0: the data's size
  uint32_t VirtualAddress = 0;     // 0: placed after the previous section
  uint32_t Characteristics = 0x60000020;
};

struct TPeBuilder {
  uint16_t Machine = 0x14C;
  bool Pe32Plus = false;
  uint16_t Characteristics = 0x0102;  // executable, 32-bit machine
  uint16_t Subsystem = 2;             // Windows GUI
  uint64_t ImageBase = 0x400000;
  uint32_t EntryRva = 0;              // 0 with sections: the first section's start
  bool EntryRvaSet = false;
  uint32_t SectionAlignment = 0x1000;
  uint32_t FileAlignment = 0x200;
  int32_t Lfanew = 0x80;
  std::vector<TPeTestSection> Sections;
  std::vector<uint8_t> Overlay;
  // DLL name of one import descriptor placed in an extra ".idata" section.
  std::string ImportDll;
  // Directories set by the caller (index, rva, size); applied after imports.
  struct TDir { uint32_t Index, Rva, Size; };
  std::vector<TDir> Directories;
  // Overrides for broken images; negative: computed.
  int32_t NumberOfSectionsOverride = -1;
  int32_t SizeOfOptionalHeaderOverride = -1;
  uint32_t NumberOfRvaAndSizes = 16;

  TPeBuilder& AddSection(const std::string& name, std::vector<uint8_t> data,
                         uint32_t virtualSize = 0, uint32_t characteristics = 0x60000020);
  TPeBuilder& SetEntry(uint32_t rva) {
    EntryRva = rva;
    EntryRvaSet = true;
    return *this;
  }
  std::vector<uint8_t> Build() const;

  // Where things ended up in the last Build().
  mutable std::vector<uint32_t> SectionRva, SectionRaw;
  mutable uint32_t ImportRva = 0;
};

// A plain i386 executable with one code section and one data section.
std::vector<uint8_t> BuildSimpleExe(uint16_t characteristics = 0x0102);

