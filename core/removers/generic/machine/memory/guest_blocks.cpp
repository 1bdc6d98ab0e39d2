// Process and thread blocks in guest memory.
#include "machine/memory/guest_blocks.h"

#include <cstring>
#include <string>

#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/memory/page_table.h"
#include "machine/memory/virtual_memory.h"
#include "machine/processes/process.h"

// Builds the blocks a Windows program expects to find in its own memory and copies them into an
// emulated process. A builder lays a block out as bytes in host memory, with offsets picked from
// this table by the process's bitness, and EmuWriteProcessBlock then carries the bytes into guest
// memory. The process object is the shared state: each setup step records guest addresses there
// for later steps to embed. So the environment has to precede the parameters, the parameters the
// PEB, and the PEB the TEB. The loader data and static server data steps rewrite the PEB
// themselves to publish their addresses.
const TEmuBlockLayout EmuBlockLayout[2] = {
    {
        // PEB, 32-bit
        0x002, 0x004, 0x008, 0x00C, 0x010, 0x018, 0x04C, 0x050, 0x054, 0x078, 0x07C, 0x080,
        0x084, 0x088, 0x08C, 0x0A4, 0x0A8, 0x0AC, 0x0AE, 0x0B0, 0x0B4, 0x0B8, 0x0BC,
        // parameters
        0x000, 0x004, 0x008, 0x010, 0x018, 0x01C, 0x020, 0x024, 0x030, 0x038, 0x040, 0x048,
        0x070, 0x078, 0x080, 0x290,
        // TEB
        0x004, 0x008, 0x010, 0x018, 0x020, 0x030, 0x034, 0x0C4, 0xE0C,
        // loader data
        0x00, 0x04, 0x0C, 0x14, 0x1C, 0x24,
        4, 8, 0x1000,
    },
    {
        // PEB, 64-bit
        0x002, 0x008, 0x010, 0x018, 0x020, 0x030, 0x088, 0x090, 0x098, 0x0C8, 0x0D0, 0x0D8,
        0x0E0, 0x0E8, 0x0EC, 0x118, 0x11C, 0x120, 0x122, 0x124, 0x128, 0x12C, 0x130,
        // parameters
        0x000, 0x004, 0x008, 0x010, 0x020, 0x028, 0x030, 0x038, 0x050, 0x060, 0x070, 0x080,
        0x0B0, 0x0C0, 0x0D0, 0x3F0,
        // TEB
        0x008, 0x010, 0x020, 0x030, 0x040, 0x060, 0x068, 0x108, 0x1478,
        // loader data
        0x00, 0x04, 0x10, 0x20, 0x30, 0x40,
        8, 16, 0x2000,
    },
};

// Rows are sorted by name without regard to case, the order Windows uses for environment blocks,
// and they are emitted in table order, so a new row belongs at its sorted place. The count of 28
// must match the rows: a larger count would leave null names at the end, which the builder's
// strcmp would then read.
const TEmuEnvironmentRow EmuDefaultEnvironment[28] = {
    {"ALLUSERSPROFILE", "C:\\Documents and Settings\\All Users"},
    {"APPDATA", "C:\\Documents and Settings\\Administrator\\Application Data"},
    {"CLIENTNAME", "Console"},
    {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
    {"COMPUTERNAME", "QORVA"},
    {"ComSpec", "C:\\WINDOWS\\system32\\cmd.exe"},
    {"FP_NO_HOST_CHECK", "NO"},
    {"HOMEDRIVE", "C:"},
    {"HOMEPATH", "\\Documents and Settings\\Administrator"},
    {"LOGONSERVER", "\\\\QORVA"},
    {"NUMBER_OF_PROCESSORS", "1"},
    {"OS", "Windows_NT"},
    {"Path", "C:\\WINDOWS\\system32;C:\\WINDOWS;C:\\WINDOWS\\System32\\Wbem"},
    {"PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH"},
    {"PROCESSOR_ARCHITECTURE", "x86"},
    {"PROCESSOR_IDENTIFIER", "x86 Family 15 Model 12 Stepping 0, AuthenticAMD"},
    {"PROCESSOR_LEVEL", "15"},
    {"PROCESSOR_REVISION", "0c00"},
    {"ProgramFiles", "C:\\Program Files"},
    {"SESSIONNAME", "Console"},
    {"SystemDrive", "C:"},
    {"SystemRoot", "C:\\WINDOWS"},
    {"TEMP", "C:\\WINDOWS\\Temp"},
    {"TMP", "C:\\WINDOWS\\Temp"},
    {"USERDOMAIN", "QORVA"},
    {"USERNAME", "Administrator"},
    {"USERPROFILE", "C:\\Documents and Settings\\Administrator"},
    {"windir", "C:\\WINDOWS"},
};

namespace {

const char kDllPath[] = "C:\\WINDOWS\\system32;C:\\WINDOWS\\system;C:\\WINDOWS;.";
const char kDesktop[] = "WinSta0\\Default";

// Stores the low 16 bits in little-endian order whatever the host's byte order, so 0x14C becomes
// the bytes 4C 01. Higher bits are dropped.
void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
// Writes a field as wide as a guest pointer: eight bytes, or four with the upper half cut off. An
// all-ones value therefore becomes 0xFFFFFFFF in a 32-bit block.
void PutPointer(std::uint8_t* p, bool is64Bit, std::uint64_t v) {
  if (is64Bit)
    Put64(p, v);
  else
    Put32(p, std::uint32_t(v));
}
// UTF-16 text of an 8-bit string (bytes widened as Latin-1), with terminator.
void PutWide(std::uint8_t* p, const char* text, std::uint32_t characters) {
  // The cast to an unsigned byte stops sign extension: 0xE9 must become 00E9, not FFE9. Exactly
  // the given number of characters is read without looking for a terminator, and the destination
  // needs 2 * characters + 2 bytes.
  for (std::uint32_t i = 0; i < characters; ++i) Put16(p + 2 * i, std::uint8_t(text[i]));
  Put16(p + 2 * characters, 0);
}

// A null text counts as empty. The cap is tested before the character is read, so the byte at
// text[cap] is never touched.
std::uint32_t Length(const char* text, std::uint32_t cap) {
  std::uint32_t n = 0;
  while (text && n < cap && text[n]) ++n;
  return n;
}

// The table's values are positional, so a field added to the layout type needs its offset at the
// same place in both entries.
const TEmuBlockLayout& LayoutOf(const TEmuProcess* process) {
  return EmuBlockLayout[process->Is64Bit ? 1 : 0];
}

// Allocates a read-write block anywhere below the user top (top-down with
// page granularity when asked); 0 on failure.
std::uint64_t AllocateBlock(TEmuProcess* process, std::uint64_t size, bool topDown,
                            std::uint32_t purpose) {
  // A zero base leaves the choice of address to the allocator, which returns it through the same
  // variable.
  std::uint64_t base = 0;
  std::uint32_t type = EMU_MEM_RESERVE | EMU_MEM_COMMIT;
  if (topDown) type |= EMU_MEM_TOP_DOWN | EMU_MEM_PAGE_GRANULARITY;
  // The size is passed as both the reserve and the commit size, so the whole block can be written
  // at once.
  if (EmuAllocateVirtualMemory(process, &base, size, size, type, EMU_PAGE_READWRITE, purpose) != 0)
    return 0;
  return base;
}

}  // namespace

// Copies host bytes into the guest through the process's own memory accessor. Without force the
// pages must already accept writes; with force their protection is lifted for the copy. An empty
// write succeeds without looking at the address.
NTSTATUS EmuWriteProcessBlock(TEmuProcess* process, std::uint64_t address, const void* data,
                              std::uint64_t size, bool force) {
  if (size == 0) return 0;
  // Refuses a range that wraps past the top of the address space; the page count below would be
  // wrong for one.
  if (address + size < address) return STATUS_ACCESS_VIOLATION;
  const std::uint64_t first = address & ~EMU_PAGE_MASK;
  // Counts pages from the first to the last byte touched. Four bytes at 0x1FFE end at 0x2001, so
  // first is 0x1000 and the count is 2 - 1 + 1 = 2.
  const std::uint64_t pages = ((address + size - 1) >> 12) - (first >> 12) + 1;
  std::vector<std::uint32_t> saved;
  if (force) {
    // Make every page writable for the machine's own write, then put the
    // guest's protection back.
    for (std::uint64_t i = 0; i < pages; ++i) {
      // Protection is lifted only on committed pages. The old flags are pushed in page order, so
      // saved[i] belongs to page i when they are put back.
      const std::uint32_t flags = EmuGetPageFlags(&process->PageTable, first + i * EMU_PAGE_SIZE);
      if (!(flags & EMU_PAGE_COMMITTED)) return STATUS_ACCESS_VIOLATION;
      saved.push_back(flags);
      // The first mask names the flags to clear and the second those to set. Guard and
      // copy-on-write are cleared as well, since either could turn a plain write into something
      // else.
      EmuSetPageFlags(&process->PageTable, first + i * EMU_PAGE_SIZE, 1,
                      EMU_PAGE_GUARD | EMU_PAGE_COPY_ON_WRITE, EMU_PAGE_READ | EMU_PAGE_WRITE);
    }
  }
  std::uint64_t done = 0;
  const TCpuStatus st = EmuAccessGuestMemory(&process->MemoryAccessor, CPU_ACCESS_WRITE, address,
                                             size, const_cast<void*>(data), &done);
  if (force) {
    // Runs whether or not the write succeeded. Only the protection bits are replaced, so other
    // page flags keep their current values.
    for (std::uint64_t i = 0; i < pages; ++i)
      EmuSetPageFlags(&process->PageTable, first + i * EMU_PAGE_SIZE, 1, EMU_PAGE_PROTECTION,
                      saved[i] & EMU_PAGE_PROTECTION);
  }
  // Access statuses below 8 count as success throughout these functions. The byte count is checked
  // too, so a partial write is reported as a failure.
  return (st < 8 && done == size) ? 0 : STATUS_ACCESS_VIOLATION;
}

// ---------------------------------------------------------------------------
std::vector<std::uint8_t> EmuBuildSharedUserPage(const TEmuProcess* process) {
  const bool is64 = process->Is64Bit;
  // The page starts zeroed, so fields that are not set below read as zero in the guest.
  std::vector<std::uint8_t> b(EMU_SHARED_USER_PAGE_BYTES, 0);
  std::uint8_t* p = b.data();
  Put32(p + 0x000, is64 ? 0 : 0x20059);
  Put32(p + 0x004, 0x0FA00000);
  Put32(p + 0x008, 0x806052ED);
  Put32(p + 0x00C, 5);
  Put32(p + 0x010, 5);
  Put32(p + 0x014, 0x87061C51);
  Put32(p + 0x018, 0x01C6C04C);
  Put32(p + 0x01C, 0x01C6C04C);
  Put32(p + 0x020, 0x3C773000);
  Put32(p + 0x024, 0xFFFFFFEF);
  Put32(p + 0x028, 0xFFFFFFEF);
  Put16(p + 0x02C, 0x14C);
  Put16(p + 0x02E, 0x14C);
  // The count of 10 leaves out the terminator, which PutWide adds: the text fills 0x30 to 0x43 and
  // the zero lands at 0x44.
  PutWide(p + 0x030, "C:\\WINDOWS", 10);
  Put32(p + 0x240, 2);
  Put32(p + 0x264, 1);
  p[0x268] = 1;
  Put32(p + 0x26C, 5);
  Put32(p + 0x270, is64 ? 2 : 1);
  // Sets single bytes at 0x276, 0x277, 0x27A, 0x27C and 0x27E; the rest of that array stays zero.
  for (int i : {2, 3, 6, 8, 10}) p[0x274 + i] = 1;
  Put32(p + 0x2B4, 0x7FFEFFFF);
  Put32(p + 0x2B8, 0x80000000);
  Put32(p + 0x2D0, 0x110);
  p[0x2D5] = 2;
  Put32(p + 0x2E0, 0xFFFFFFFF);
  Put32(p + 0x2E4, 0x27D469);
  Put32(p + 0x2E8, 0x3FF3C);
  p[0x2F8] = 0xC3;
  if (!is64) {
    // The process's own entry addresses are used when known, with fixed addresses as the fallback.
    // A 64-bit process gets neither field.
    Put32(p + 0x300, process->KiFastSystemCall ? std::uint32_t(process->KiFastSystemCall)
                                               : 0x7C90EB8B);
    Put32(p + 0x304, process->KiFastSystemCallRet ? std::uint32_t(process->KiFastSystemCallRet)
                                                  : 0x7C90EB94);
  }
  // A process without a machine has no tick source and gets zero, so the page can still be built
  // for it.
  Put32(p + 0x320, process->Machine ? EmuGetTickCount(process->Machine) : 0);
  Put32(p + 0x330, EMU_SHARED_USER_COOKIE);
  return b;
}

// Maps the page only if no region covers it yet, but rewrites its contents on every call. The
// write is forced, so it does not depend on the protection the mapping gave the page.
NTSTATUS EmuSetupSharedUserPage(TEmuProcess* process) {
  if (!EmuFindRegion(process, EMU_SHARED_USER_PAGE)) {
    const NTSTATUS st = EmuMapSharedUserPage(process);
    if (st != 0) return st;
  }
  process->SharedUserPage = EMU_SHARED_USER_PAGE;
  const std::vector<std::uint8_t> image = EmuBuildSharedUserPage(process);
  if (EmuWriteProcessBlock(process, EMU_SHARED_USER_PAGE, image.data(), image.size(), true) != 0)
    return STATUS_ACCESS_DENIED;
  return 0;
}

// ---------------------------------------------------------------------------
std::vector<std::uint8_t> EmuBuildDefaultEnvironment(const char* computerName) {
  // The result is UTF-16 text: NAME=value strings, each with a terminator, then one empty string.
  std::vector<std::uint8_t> b;
  // The computer's own name wherever the table names the computer.
  const std::string logonServer = std::string("\\\\") + computerName;
  for (const TEmuEnvironmentRow& row : EmuDefaultEnvironment) {
    // The value may point into computerName or logonServer, so both must stay alive for the whole
    // loop.
    const char* value = row.Value;
    if (std::strcmp(row.Name, "COMPUTERNAME") == 0 || std::strcmp(row.Name, "USERDOMAIN") == 0)
      value = computerName;
    else if (std::strcmp(row.Name, "LOGONSERVER") == 0)
      value = logonServer.c_str();
    // Appends the three parts without a break, two bytes per character. "OS=Windows_NT" is 13
    // characters, so it takes 26 bytes plus the two-byte terminator below.
    for (const char* s : {row.Name, "=", value})
      for (; *s; ++s) {
        b.push_back(std::uint8_t(*s));
        b.push_back(0);
      }
    b.push_back(0);
    b.push_back(0);
  }
  // The empty string that ends the block; with the last row's terminator it makes four zero bytes
  // in a row.
  b.push_back(0);
  b.push_back(0);
  return b;
}

NTSTATUS EmuSetupDefaultEnvironment(TEmuProcess* process) {
  // Cleared first and set only after the write, so a failed setup leaves a size of zero even if
  // EnvironmentBlock already holds an address.
  process->EnvironmentSize = 0;
  const std::uint64_t base = AllocateBlock(process, 0x1000, false, EMU_PURPOSE_ENVIRONMENT);
  if (!base) return STATUS_INSUFFICIENT_RESOURCES;
  char name[EMU_COMPUTER_NAME_LIMIT + 1];
  EmuComputerName(process->Machine, name);
  const std::vector<std::uint8_t> block = EmuBuildDefaultEnvironment(name);
  process->EnvironmentBlock = base;
  if (EmuWriteProcessBlock(process, base, block.data(), block.size(), false) != 0)
    return STATUS_ACCESS_DENIED;
  process->EnvironmentSize = std::uint32_t(block.size());
  process->UnicodeEnvironment = 1;
  return 0;
}

// Copies another process's environment into this one, always storing it as UTF-16. A size of zero
// means unknown, and the block is then measured string by string in the parent's memory.
NTSTATUS EmuCopyParentEnvironment(TEmuProcess* process, TEmuProcess* parent,
                                  std::uint64_t parentAddress, std::uint32_t size, bool unicode) {
  process->EnvironmentSize = 0;
  const std::uint32_t unit = unicode ? 2 : 1;
  const std::uint8_t mode = unicode ? EMU_STR_WIDE : EMU_STR_NARROW;
  TCpuContext* from = &parent->MemoryAccessor;
  // The longest block measuring can find; a given size is held to it too.
  const std::uint64_t limit =
      std::uint64_t(EMU_ENVIRONMENT_MAX_STRINGS) * (EMU_ENVIRONMENT_MAX_STRING + 1) * unit + unit;
  if (size == 0) {
    std::uint64_t at = parentAddress;
    for (std::uint32_t i = 0; i < EMU_ENVIRONMENT_MAX_STRINGS; ++i) {
      std::uint32_t length = 0;
      // A string that cannot be read ends the measuring; the strings counted before it are still
      // copied.
      if (EmuGetGuestStringLength(from, mode, at, EMU_ENVIRONMENT_MAX_STRING, &length) >= 8)
        break;
      // An empty string marks the end of the block, and its terminator is counted. Narrow "A=1"
      // and "B=2" followed by an empty string measure 4 + 4 + 1 = 9 bytes.
      if (length == 0) {
        at += unit;
        break;
      }
      at += std::uint64_t(length + 1) * unit;
      // A length equal to the cap may belong to a longer string, so the next position need not be
      // the start of one and measuring stops.
      if (length == EMU_ENVIRONMENT_MAX_STRING) break;
    }
    size = std::uint32_t(at - parentAddress);
  }
  if (size > limit) size = std::uint32_t(limit);
  // Room for the UTF-16 text and a closing empty string.
  const std::uint64_t wide = std::uint64_t(size) * (2 / unit) + 4;
  std::uint64_t base = 0;
  if (EmuAllocateVirtualMemory(process, &base, wide, wide, EMU_MEM_RESERVE | EMU_MEM_COMMIT,
                               EMU_PAGE_READWRITE, EMU_PURPOSE_ENVIRONMENT) != 0)
    return STATUS_INSUFFICIENT_RESOURCES;
  process->EnvironmentBlock = base;
  // The output buffer is twice the piece size because a full piece of narrow text doubles when
  // widened.
  std::vector<std::uint8_t> piece(EMU_ENVIRONMENT_PIECE), out(2 * EMU_ENVIRONMENT_PIECE);
  std::uint64_t written = 0;
  for (std::uint64_t done = 0; done < size;) {
    std::uint64_t n = size - done;
    if (n > EMU_ENVIRONMENT_PIECE) n = EMU_ENVIRONMENT_PIECE;
    // Keeps wide pieces on whole characters. With an odd size the last byte rounds down to zero
    // here, and the check below ends a loop that would otherwise never advance.
    if (unicode) n &= ~1ULL;
    if (n == 0) break;
    if (EmuReadGuestMemory(from, parentAddress + done, n, piece.data()) >= 8)
      return STATUS_ACCESS_DENIED;
    std::uint64_t m = 0;
    if (unicode) {
      std::memcpy(out.data(), piece.data(), n);
      m = n;
    } else {
      for (std::uint64_t i = 0; i < n; ++i) {
        out[2 * i] = piece[i];
        out[2 * i + 1] = 0;
      }
      m = 2 * n;
    }
    if (EmuWriteProcessBlock(process, base + written, out.data(), m, false) != 0)
      return STATUS_ACCESS_DENIED;
    written += m;
    done += n;
  }
  // Four zeros close a string that was cut short and then add the empty string, so the copy is
  // terminated whatever the source held.
  const std::uint8_t end[4] = {};
  if (EmuWriteProcessBlock(process, base + written, end, 4, false) != 0) return STATUS_ACCESS_DENIED;
  // Counts the copied text only, not the four closing zeros. The default environment's size, by
  // contrast, includes its final empty string.
  process->EnvironmentSize = std::uint32_t(written);
  process->UnicodeEnvironment = 1;
  return 0;
}

// ---------------------------------------------------------------------------
std::uint32_t EmuPutParameterString(std::uint8_t** cursor, std::uint8_t* destination,
                                    std::uint64_t guestAddress, bool is64Bit, const char* text,
                                    std::uint32_t characters) {
  // Writes a counted-string header at the cursor and its text at the destination. The destination
  // is the host buffer while guestAddress is what the header stores, so both must mean the same
  // spot in the block. Ten characters give a length of 20, a maximum of 22 and a return value of
  // 22. The 16-bit lengths hold only up to 32766 characters.
  std::uint8_t* c = *cursor;
  Put16(c, 2 * characters);
  Put16(c + 2, 2 * characters + 2);
  // In the 64-bit header the pointer is aligned to eight bytes, leaving four unused bytes after
  // the two lengths.
  PutPointer(c + (is64Bit ? 8 : 4), is64Bit, guestAddress);
  *cursor = c + (is64Bit ? 16 : 8);
  PutWide(destination, text, characters);
  return 2 * characters + 2;
}

// Allocates the guest block first, since the headers need final addresses, and then returns the
// contents for the caller to write. It also records the block and both command line addresses in
// the process. EnvironmentBlock must already be set. An empty result means the allocation failed.
std::vector<std::uint8_t> EmuBuildProcessParameters(TEmuProcess* process, const char* imagePath,
                                                    const char* commandLine) {
  const bool is64 = process->Is64Bit;
  const TEmuBlockLayout& l = LayoutOf(process);
  // The command line defaults to the quoted image path and a blank.
  std::vector<char> quoted;
  // The path C:\a.exe gives 8 + 3 = 11 characters. The vector is declared outside this branch
  // because commandLine points into it until the end of the function.
  if (!commandLine) {
    const std::uint32_t n = Length(imagePath, 256);
    quoted.push_back('"');
    quoted.insert(quoted.end(), imagePath, imagePath + n);
    quoted.push_back('"');
    quoted.push_back(' ');
    quoted.push_back(0);
    commandLine = quoted.data();
  }
  const char* current = process->CurrentDirectory;
  const char* texts[6] = {current, kDllPath, imagePath, commandLine, imagePath, kDesktop};
  std::uint32_t lengths[6];
  for (int i = 0; i < 6; ++i) lengths[i] = Length(texts[i], EMU_PROCESS_PARAMETERS_SIZE);
  // Only the texts that vary with the process are capped here; the DLL path and desktop are
  // constants, and the command line is fitted to the remaining room below.
  for (int i : {0, 2, 4})
    if (lengths[i] > EMU_MAX_PARAMETER_PATH) lengths[i] = EMU_MAX_PARAMETER_PATH;
  // Space for everything but the command line, whose UTF-16 and 8-bit copies
  // share what is left; a long one is cut, both copies alike.
  std::uint32_t fixed = l.ParamsStrings + 2;  // the empty shell info
  // Index 3, the command line, is left out. The image path counts twice because it is stored again
  // as the window title.
  for (int i : {0, 1, 2, 4, 5}) fixed += 2 * lengths[i] + 2;
  const std::uint32_t room = EMU_PROCESS_PARAMETERS_SIZE - fixed;  // fixed < 4096 by the caps
  // A command of n characters takes 2n + 2 bytes in UTF-16 and n + 1 in 8-bit form, 3(n + 1)
  // together. A room of 300 bytes allows 99 characters, which fill it exactly.
  const std::uint32_t maxCommand = room / 3 - 1;
  if (lengths[3] > maxCommand) lengths[3] = maxCommand;

  const std::uint64_t base =
      AllocateBlock(process, EMU_PROCESS_PARAMETERS_SIZE, false, EMU_PURPOSE_PROCESS_PARAMETERS);
  if (!base) return {};
  std::vector<std::uint8_t> b(EMU_PROCESS_PARAMETERS_SIZE, 0);
  std::uint8_t* p = b.data();
  Put32(p + l.ParamsMaximumLength, EMU_PROCESS_PARAMETERS_SIZE);
  Put32(p + l.ParamsFlags, 1);
  if (process->ConsoleProcess) {
    PutPointer(p + l.ParamsConsoleHandle, is64, is64 ? 0x1E40004 : 0x380002);
    PutPointer(p + l.ParamsStandardInput, is64, 3);
    PutPointer(p + l.ParamsStandardOutput, is64, 7);
    PutPointer(p + l.ParamsStandardError, is64, 11);
  }
  PutPointer(p + l.ParamsEnvironment, is64, process->EnvironmentBlock);
  // The order must match texts and lengths, as one index runs over all three; the seventh header,
  // the shell info, has no entry there and gets an empty string.
  const std::uint32_t headers[7] = {l.ParamsCurrentDirectory, l.ParamsDllPath,
                                    l.ParamsImagePathName, l.ParamsCommandLine,
                                    l.ParamsWindowTitle,    l.ParamsDesktopInfo,
                                    l.ParamsShellInfo};
  // Texts are packed one after another without padding. A three-character directory takes 8 bytes,
  // so the next text starts 8 bytes further on.
  std::uint32_t at = l.ParamsStrings;
  for (int i = 0; i < 7; ++i) {
    std::uint8_t* cursor = p + headers[i];
    const char* text = i < 6 ? texts[i] : "";
    const std::uint32_t n = i < 6 ? lengths[i] : 0;
    // Records the guest address of the command line's text, not of its header, before the offset
    // moves past it.
    if (i == 3) process->CommandLineW = base + at;
    at += EmuPutParameterString(&cursor, p + at, base + at, is64, text, n);
  }
  // Taken before the 8-bit command line is appended, so the recorded length covers the headers and
  // UTF-16 texts only.
  Put32(p + l.ParamsLength, at);
  process->CommandLineA = base + at;
  std::memcpy(p + at, commandLine, lengths[3]);
  p[at + lengths[3]] = 0;
  process->ProcessParameters = base;
  if (process->ConsoleProcess) {
    // sizeof gives the title's capacity only while ConsoleTitle is an array; one byte is kept for
    // the terminator, and a longer path is cut.
    const std::uint32_t n = Length(imagePath, sizeof(process->ConsoleTitle) - 1);
    std::memcpy(process->ConsoleTitle, imagePath, n);
    process->ConsoleTitle[n] = 0;
  }
  return b;
}

// Run this after the environment is in place and before the PEB is written, because each block
// embeds the address of the one before. A missing image path is treated as an empty one.
NTSTATUS EmuSetupProcessParameters(TEmuProcess* process) {
  const char* image = process->ImagePath ? process->ImagePath : "";
  const std::vector<std::uint8_t> block =
      EmuBuildProcessParameters(process, image, process->CommandLine);
  if (block.empty()) return STATUS_INSUFFICIENT_RESOURCES;
  if (EmuWriteProcessBlock(process, process->ProcessParameters, block.data(), block.size(),
                           false) != 0)
    return STATUS_ACCESS_DENIED;
  return 0;
}

// ---------------------------------------------------------------------------
NTSTATUS EmuWritePeb(TEmuProcess* process) {
  const bool is64 = process->Is64Bit;
  const TEmuBlockLayout& l = LayoutOf(process);
  // The page is allocated on the first call only. Later calls rebuild all of it from the process's
  // current state, which is how addresses learned afterwards reach the guest.
  if (!process->PebAddress) {
    process->PebAddress = AllocateBlock(process, 0x1000, true, EMU_PURPOSE_PEB);
    if (!process->PebAddress) return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::vector<std::uint8_t> b(0x1000, 0);
  std::uint8_t* p = b.data();
  p[l.PebBeingDebugged] = process->BeingDebugged ? 1 : 0;
  PutPointer(p + l.PebMutant, is64, ~0ULL);
  PutPointer(p + l.PebImageBaseAddress, is64, process->ImageBase);
  PutPointer(p + l.PebLdr, is64, process->LoaderData);
  PutPointer(p + l.PebProcessParameters, is64, process->ProcessParameters);
  // Without a default heap the field stays zero.
  if (process->DefaultHeap) PutPointer(p + l.PebProcessHeap, is64, process->DefaultHeap->Handle);
  if (!is64) {
    Put32(p + 0x01C, 0x7C81006E);
    Put32(p + 0x040, 0x7FFDF148);
    Put32(p + 0x148, 64);
  }
  PutPointer(p + l.PebReadOnlySharedMemoryBase, is64, process->ReadOnlySharedMemory);
  PutPointer(p + l.PebReadOnlySharedMemoryHeap, is64, process->ReadOnlySharedMemory);
  PutPointer(p + l.PebReadOnlyStaticServerData, is64, process->StaticServerData);
  PutPointer(p + l.PebHeapSegmentReserve, is64, process->HeapReserve);
  PutPointer(p + l.PebHeapSegmentCommit, is64, process->HeapCommit);
  PutPointer(p + l.PebHeapDeCommitTotalFreeThreshold, is64, 0x10000);
  PutPointer(p + l.PebHeapDeCommitFreeBlockThreshold, is64, 0x1000);
  Put32(p + l.PebNumberOfHeaps, process->HeapCount);
  Put32(p + l.PebMaximumNumberOfHeaps, EMU_MAX_HEAPS);
  // 32-bit processes see 5.1 build 2600 and 64-bit ones 5.2 build 3790. The shared user page
  // stores the same major and minor pair at 0x26C and 0x270, so change them together.
  Put32(p + l.PebOSMajorVersion, 5);
  Put32(p + l.PebOSMinorVersion, is64 ? 2 : 1);
  Put16(p + l.PebOSBuildNumber, is64 ? 3790 : 2600);
  Put16(p + l.PebOSCSDVersion, 0x200);
  Put32(p + l.PebOSPlatformId, 2);
  Put32(p + l.PebImageSubsystem, process->Subsystem);
  Put32(p + l.PebImageSubsystemMajorVersion, is64 ? 5 : 4);
  Put32(p + l.PebImageSubsystemMinorVersion, is64 ? 2 : 0);
  p[0x140] = process->SubsystemHint;
  return EmuWriteProcessBlock(process, process->PebAddress, b.data(), b.size(), false) == 0
             ? 0
             : STATUS_ACCESS_DENIED;
}

// Allocates the block if the thread has none, then rewrites it whole. The process's PEB address is
// copied in, so the PEB has to exist first.
NTSTATUS EmuWriteTeb(TEmuThread* thread) {
  TEmuProcess* process = thread->Process;
  const bool is64 = process->Is64Bit;
  const TEmuBlockLayout& l = LayoutOf(process);
  if (!thread->TebAddress) {
    thread->TebAddress = AllocateBlock(process, l.TebSize, true, EMU_PURPOSE_TEB);
    if (!thread->TebAddress) return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::vector<std::uint8_t> b(l.TebSize, 0);
  std::uint8_t* p = b.data();
  if (!is64) Put32(p + 0x000, 0xFFFFFFFF);
  // Stacks grow downward, so the base is the upper end: a limit of 0x12E000 with 0x2000 committed
  // gives 0x130000.
  PutPointer(p + l.TebStackBase, is64, thread->StackLimit + thread->StackCommitSize);
  PutPointer(p + l.TebStackLimit, is64, thread->StackLimit);
  PutPointer(p + l.TebVersion, is64, 0x1E00);
  PutPointer(p + l.TebSelf, is64, thread->TebAddress);
  PutPointer(p + l.TebClientId, is64, process->ProcessId);
  // The client ID is a pair of pointer-sized values, so the thread ID follows the process ID by 4
  // or 8 bytes.
  PutPointer(p + l.TebClientId + l.PointerSize, is64, thread->ThreadId);
  PutPointer(p + l.TebPeb, is64, process->PebAddress);
  Put32(p + l.TebCurrentLocale, 0x409);
  if (!is64) Put32(p + 0x6E8, 0xBBC30000);
  // This is the bottom of the whole reservation, which may lie below the committed part that the
  // stack limit describes.
  PutPointer(p + l.TebDeallocationStack, is64, thread->StackReservationBase);
  return EmuWriteProcessBlock(process, thread->TebAddress, b.data(), b.size(), false) == 0
             ? 0
             : STATUS_INSUFFICIENT_RESOURCES;
}

// ---------------------------------------------------------------------------
std::vector<std::uint8_t> EmuBuildLoaderData(const TEmuProcess* process, std::uint64_t address) {
  const bool is64 = process->Is64Bit;
  const TEmuBlockLayout& l = LayoutOf(process);
  // EmuSetupLoaderData allocates with the same two sizes; a change here without one there would
  // overrun its heap block.
  const std::uint32_t size = is64 ? 72 : 40;
  std::vector<std::uint8_t> b(size, 0);
  Put32(b.data() + l.LdrLength, size);
  b[l.LdrInitialized] = 1;
  // Each list starts empty, with both links pointing back at its own head. For a block at
  // 0x150000, a head at offset 0x0C holds 0x15000C twice. This is why the guest address must be
  // known before building.
  for (std::uint32_t head : {l.LdrInLoadOrder, l.LdrInMemoryOrder, l.LdrInInitializationOrder}) {
    PutPointer(b.data() + head, is64, address + head);
    PutPointer(b.data() + head + l.PointerSize, is64, address + head);
  }
  return b;
}

NTSTATUS EmuSetupLoaderData(TEmuProcess* process) {
  const std::uint32_t size = process->Is64Bit ? 72 : 40;
  std::uint64_t address = 0;
  // The heap is tried first; a separate page serves when there is no default heap or the heap
  // cannot supply the block.
  if (process->DefaultHeap) address = EmuAllocateHeap(process, process->DefaultHeap, size, 0x8);
  if (!address) address = AllocateBlock(process, 0x1000, false, EMU_PURPOSE_GUEST);
  if (!address) return STATUS_INSUFFICIENT_RESOURCES;
  const std::vector<std::uint8_t> b = EmuBuildLoaderData(process, address);
  if (EmuWriteProcessBlock(process, address, b.data(), b.size(), false) != 0)
    return STATUS_ACCESS_DENIED;
  // Set only after the write succeeded, and before the PEB is rewritten to carry it.
  process->LoaderData = address;
  return EmuWritePeb(process);
}

NTSTATUS EmuSetupStaticServerData(TEmuProcess* process) {
  const bool is64 = process->Is64Bit;
  const std::uint64_t base = is64 ? EMU_READ_ONLY_SHARED_64 : EMU_READ_ONLY_SHARED_32;
  // The region is set up once: 1 MB is reserved at a fixed address and its first 0x3000 bytes are
  // committed. Later calls only refresh the contents.
  if (!process->ReadOnlySharedMemory) {
    std::uint64_t at = base;
    if (EmuAllocateVirtualMemory(process, &at, 0x100000, 0, EMU_MEM_RESERVE, EMU_PAGE_READONLY,
                                 EMU_PURPOSE_READ_ONLY_SHARED) != 0)
      return STATUS_NO_MEMORY;
    if (EmuAllocateVirtualMemory(process, &at, 0, 0x3000, EMU_MEM_COMMIT,
                                 0x20 /* PAGE_EXECUTE_READ */, EMU_PURPOSE_READ_ONLY_SHARED) != 0)
      return STATUS_NO_MEMORY;
    process->ReadOnlySharedMemory = base;
  }
  std::vector<std::uint8_t> b(0x3000, 0);
  std::uint8_t* p = b.data();
  const std::uint64_t server = is64 ? 0xCD0 : 0x688;
  // Header and Data are offsets from the region's base, used both in the host buffer and, with the
  // base added, as guest addresses.
  struct Text {
    std::uint32_t Header;
    std::uint32_t Data;
    const char* Value;
  };
  // A text with its terminator must end before the next Data offset. In the 32-bit column the
  // second takes 40 bytes from 0x2190, ending at 0x21B8, short of 0x21C0.
  const Text texts[3] = {
      {is64 ? 0xD00u : 0x6A0u, is64 ? 0x27E0u : 0x2170u, "C:\\WINDOWS"},
      {is64 ? 0xD10u : 0x6A8u, is64 ? 0x2810u : 0x2190u, "C:\\WINDOWS\\system32"},
      {is64 ? 0xD20u : 0x6B0u, is64 ? 0x2850u : 0x21C0u, "\\BaseNamedObjects"},
  };
  PutPointer(p + server + (is64 ? 8 : 4), is64, base + texts[0].Header);
  for (const Text& t : texts) {
    std::uint8_t* cursor = p + t.Header;
    EmuPutParameterString(&cursor, p + t.Data, base + t.Data, is64, t.Value,
                          Length(t.Value, 64));
  }
  if (is64) {
    // These are the byte counts of the 14-character text written next: 2 * 14 = 0x1C, and 0x1E
    // with its terminator. They must change along with that text.
    Put16(p + 0xD34, 0x1C);
    Put16(p + 0xD36, 0x1E);
  }
  PutWide(p + (is64 ? 0xD3A : 0x6C2), "Service Pack 3", 14);
  // The committed pages are not writable by the guest, so the write has to be forced.
  if (EmuWriteProcessBlock(process, base, b.data(), b.size(), true) != 0) return STATUS_NO_MEMORY;
  process->StaticServerData = base + server;
  return EmuWritePeb(process);
}

// ---------------------------------------------------------------------------
void EmuEncodeDescriptor(std::uint8_t* out, std::uint32_t base, std::uint32_t limit,
                         std::uint8_t access, std::uint8_t flags) {
  // Packs an x86 segment descriptor, whose base and limit are split across the eight bytes; limit
  // bits above 20 are dropped. Base 0x7FFDE000, limit 0xFFF, access 0xF3 and flags 4 give FF 0F 00
  // E0 FD F3 40 7F.
  out[0] = std::uint8_t(limit);
  out[1] = std::uint8_t(limit >> 8);
  out[2] = std::uint8_t(base);
  out[3] = std::uint8_t(base >> 8);
  out[4] = std::uint8_t(base >> 16);
  out[5] = access;
  out[6] = std::uint8_t(((flags & 0xF) << 4) | ((limit >> 16) & 0xF));
  out[7] = std::uint8_t(base >> 24);
}

std::vector<std::uint8_t> EmuBuildGdtImage(bool is64Bit) {
  // Selectors here are multiples of eight, so they serve directly as byte offsets into the table.
  // With flags 0xC the limit counts 4 KB units, and 0xFFFFF then spans 4 GB.
  struct Row {
    std::uint32_t Selector, Base, Limit;
    std::uint8_t Access, Flags;
  };
  static constexpr Row k32[] = {
      {0x08, 0, 0xFFFFF, 0x9B, 0xC},          {0x10, 0, 0xFFFFF, 0x93, 0xC},
      {0x18, 0, 0xFFFFF, 0xFB, 0xC},          {0x20, 0, 0xFFFFF, 0xF3, 0xC},
      {0x38, 0x7FFDE000, 0xFFF, 0xF3, 0x4},   {0x40, 0x4000, 0xFFFF, 0xF3, 0x0},
      {0x48, 0xF711AD60, 0xFFFF, 0x82, 0x0},
  };
  static constexpr Row k64[] = {
      {0x10, 0, 0, 0x9B, 0x2},       {0x18, 0, 0xFFFFF, 0x93, 0xC},
      {0x20, 0, 0xFFFFF, 0xFB, 0xC}, {0x28, 0, 0xFFFFF, 0xF3, 0xC},
      {0x30, 0, 0, 0xFB, 0x2},       {0x50, 0xFFFDE000, 0x3C00, 0xF3, 0x4},
      {0x58, 0, 0xFFFFF, 0x9B, 0xC},
  };
  // The last 32-bit row, at 0x48, ends exactly at byte 80. A row with a higher selector needs a
  // larger buffer.
  std::vector<std::uint8_t> b(is64Bit ? 104 : 80, 0);
  if (is64Bit) {
    for (const Row& r : k64) EmuEncodeDescriptor(&b[r.Selector], r.Base, r.Limit, r.Access, r.Flags);
    // The 16-byte task-state descriptor at 0x40.
    const std::uint64_t tss = 0xFFFFF80003D75070ULL;
    // The ordinary encoding takes the low half of the address, 0x03D75070, and the next eight
    // bytes start with the high half, 0xFFFFF800. Offset 0x48 is therefore not free for another
    // row.
    EmuEncodeDescriptor(&b[0x40], std::uint32_t(tss), 0x67, 0x8B, 0x0);
    Put32(&b[0x48], std::uint32_t(tss >> 32));
  } else {
    for (const Row& r : k32) EmuEncodeDescriptor(&b[r.Selector], r.Base, r.Limit, r.Access, r.Flags);
  }
  return b;
}

NTSTATUS EmuSetupDescriptorTable(TEmuProcess* process) {
  const bool is64 = process->Is64Bit;
  // 64-bit: the table lies in the high half, where the interrupt table
  // after it reaches into a second page; both pages belong to the system
  // (no access bits), so only descriptor loads and the machine reach them.
  const std::uint64_t base = is64 ? EMU_GDT_BASE_64 : EMU_GDT_BASE_32;
  const std::uint64_t first = base & ~EMU_PAGE_MASK;
  std::vector<std::uint8_t> image = EmuBuildGdtImage(is64);
  if (!is64 && process->Wow64) {
    // A 32-bit process on a 64-bit machine finds its TEB through selector
    // 0x53, as on such a machine; the entry follows the 32-bit table.
    image.resize(EMU_WOW64_TEB_SELECTOR + 8, 0);
    EmuEncodeDescriptor(&image[EMU_WOW64_TEB_SELECTOR], std::uint32_t(EMU_FIRST_TEB_32), 0x3C00,
                        0xF3, 0x4);
  }
  // Computed after the image may have grown, so that the extra entry's page is counted too.
  const std::uint64_t pages = is64 ? 2 : ((base + image.size() - 1) >> 12) - (first >> 12) + 1;
  if (EmuEnsurePageTables(&process->PageTable, first, pages) != 0) return STATUS_NO_MEMORY;
  // The pages must be marked committed before the copy, because a forced write refuses pages that
  // are not.
  EmuSetPageFlags(&process->PageTable, first, pages, EMU_PAGE_PROTECTION,
                  EMU_PAGE_COMMITTED | EMU_PAGE_LOADER_MARK);
  if (EmuWriteProcessBlock(process, base, image.data(), image.size(), true) != 0)
    return STATUS_NO_MEMORY;
  // 64-bit threads reach their TEB through GS and its base register: the
  // table's TEB entry is never rewritten for them.
  process->GdtTebAddress = is64 ? 0 : EMU_FIRST_TEB_32;
  return 0;
}

// Points the table's TEB entry at this thread, so the thread must already have its TEB address.
// The offset is applied to the table base in the thread's own descriptor register.
TCpuStatus EmuWriteTebDescriptor(TCpuContext* threadCpu) {
  auto* thread = static_cast<TEmuThread*>(threadCpu->Thread);
  TEmuProcess* process = thread->Process;
  const bool wow64 = process->Wow64;
  std::uint8_t d[8];
  // The limits and access bits repeat those the table was built with; only the base differs
  // between threads.
  EmuEncodeDescriptor(d, std::uint32_t(thread->TebAddress), wow64 ? 0x3C00 : 0xFFF, 0xF3, 0x4);
  const std::uint64_t at = threadCpu->Gdtr.Base + (wow64 ? EMU_WOW64_TEB_SELECTOR : 0x38);
  // The descriptor table page is not guest-writable: open it for this write.
  const std::uint32_t flags = EmuGetPageFlags(&process->PageTable, at);
  EmuSetPageFlags(&process->PageTable, at, 1, 0, EMU_PAGE_READ | EMU_PAGE_WRITE);
  const TCpuStatus st = threadCpu->AccessMemory(threadCpu, CPU_ACCESS_WRITE, at, 8, d, nullptr);
  // The old protection returns before the status is looked at, so a failed write does not leave
  // the page open.
  EmuSetPageFlags(&process->PageTable, at, 1, EMU_PAGE_PROTECTION, flags & EMU_PAGE_PROTECTION);
  // Updated only on success, so the recorded address keeps matching the entry that is really in
  // the table.
  if (st < 8) process->GdtTebAddress = thread->TebAddress;
  return st;
}
