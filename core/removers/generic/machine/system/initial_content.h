// What a new machine holds: the folder tree of drive C:, the system files
// in their places, the hosts file and boot.ini, and the registry keys and
// values programs commonly read or write. The rows are generated at build
// time from the text tables in content/.
#pragma once

#include <cstdint>

#include "machine/machine.h"
#include "platform/nt_types.h"

struct TEmuInitialFolderRow {
  const char* Name;
  std::int32_t Parent;  // row index, -1: the root of C:
};

// A file: folder path (ends in a backslash) and name, the built-in image
// it reads as (by name and bitness, resolved through the machine's image
// lookup), its logical size and node flag word.
// The texts are offsets into EmuInitialFileStrings (NUL-terminated strings
// one after the other) rather than pointers, which the program would have to
// relocate at every start; offset 0 is the empty string.
extern const char EmuInitialFileStrings[];
struct TEmuInitialFileRow {
  std::uint32_t FolderPathOffset;  // 0 ends the table
  std::uint32_t FileNameOffset;
  std::uint32_t ImageOffset;
  std::uint8_t ImageIs64Bit;
  std::uint64_t LogicalSize;
  std::uint32_t Flags;

  const char* FolderPath() const { return EmuInitialFileStrings + FolderPathOffset; }
  const char* FileName() const { return EmuInitialFileStrings + FileNameOffset; }
  const char* Image() const { return EmuInitialFileStrings + ImageOffset; }
};

// Parent of a key row: bit 31 set names a root key (low bits below), else
// the index of an earlier row.
enum : std::uint32_t {
  EMU_INITIAL_ROOT = 0x80000000u,
  EMU_INITIAL_ROOT_SOFTWARE = 0,
  EMU_INITIAL_ROOT_CLASSES = 1,
  EMU_INITIAL_ROOT_CURRENT_CONTROL_SET = 2,
  EMU_INITIAL_ROOT_CURRENT_USER = 3,
};

struct TEmuInitialKeyRow {
  const char* Name;  // null ends the table
  std::uint32_t Parent;
  std::uint32_t Flags;
};

inline constexpr std::uint32_t EMU_INITIAL_TEXT = 0xFFFFFFFFu;

struct TEmuInitialValueRow {
  const char* Name;  // null ends the table; "" the default value
  const void* Data;  // always followed by a zero byte not counted
  std::uint32_t DataLength;  // EMU_INITIAL_TEXT: text, counted with its zero
  std::uint32_t KeyIndex;
  std::uint32_t Type;
};

extern const TEmuInitialFolderRow EmuInitialFolders[];
extern const TEmuInitialFileRow EmuInitialFiles64[];
extern const TEmuInitialFileRow EmuInitialFiles32[];
extern const TEmuInitialKeyRow EmuInitialKeys[];
extern const TEmuInitialValueRow EmuInitialValues[];

// The fixed folder tree on C: (folders that exist already are kept).
void EmuCreateFolderTree(TEmuMachine* machine);
// The files of the machine's bitness, the hosts file and boot.ini; then
// the machine's clock starts moving. Returns the status of boot.ini.
NTSTATUS EmuCreateInitialFiles(TEmuMachine* machine);
void EmuCreateInitialRegistry(TEmuMachine* machine);

// The content step of machine creation: the initial files when the
// configuration fixes the bitness, then, unless switched off by the machine
// flags, the registry content, the default network listener and the service
// list.
void EmuCreateMachineContent(TEmuMachine* machine);
