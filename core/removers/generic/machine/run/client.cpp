// The machine client interface: engine gate, machine creation with the
// sample placed in the guest file system, API filter and overrides, replies
// to stop events, accessors and process-memory access.
#include "machine/run/client.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "machine/images/image.h"
#include "machine/system/initial_content.h"
#include "machine/files/content_store.h"
#include "machine/processes/exception.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/objects/sync.h"
#include "machine/processes/thread.h"
#include "machine/files/vfs.h"
#include "runtime/file.h"
#include "runtime/stream.h"
#include "platform/win_constants.h"

namespace {

// The only state shared by all machines: whether the engine was started.
std::uint8_t g_EngineGate = 0;

inline constexpr std::uint64_t kSharedUserPage = 0x7FFE0000;
inline constexpr std::uint16_t kDllCharacteristic = 0x2000;
// Offset of the file header's Characteristics in the header copy (after
// the 4-byte signature).
inline constexpr std::uint32_t kCharacteristicsOffset = 4 + 18;
// Room a made path keeps for an extension that is longer than the old one.
inline constexpr std::size_t kExtensionRoom = 4;

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A text shorter than the prefix fails at its own terminator, so the loop does not read past its
// end.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (ToLowerAscii(*text) != ToLowerAscii(*prefix)) return false;
  return true;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A heap copy of `text` with `room` more characters of space.
char* CopyWithRoom(const char* text, std::size_t skip, const char* prefix, std::size_t room) {
  // Leaves out the first `skip` characters of the text and puts `prefix` (null for none) in front.
  // With text "../a.ex", skip 3, prefix "C:\" and room 4 the block has 3 + 4 + 4 + 1 = 12 bytes.
  // `skip` must not exceed the text's length, and the caller frees the result with std::free.
  const std::size_t prefixLength = prefix ? std::strlen(prefix) : 0;
  const std::size_t length = std::strlen(text + skip);
  auto* copy = static_cast<char*>(std::malloc(prefixLength + length + room + 1));
  if (!copy) return nullptr;
  if (prefixLength) std::memcpy(copy, prefix, prefixLength);
  std::memcpy(copy + prefixLength, text + skip, length + 1);
  return copy;
}

// Needs the header copy to be filled in first: without one the sample counts as no DLL. The field
// is put together from its low and high byte at offsets 22 and 23, so bytes 02 21 read as 0x2102,
// which has the DLL bit 0x2000 set.
bool SampleIsDll(const TEmuSampleFile* sample) {
  if (!sample->Headers) return false;
  const auto* h = static_cast<const std::uint8_t*>(sample->Headers);
  const std::uint16_t characteristics =
      std::uint16_t(h[kCharacteristicsOffset] | (h[kCharacteristicsOffset + 1] << 8));
  return (characteristics & kDllCharacteristic) != 0;
}

TEmuThread* CurrentThreadOf(TEmuMachine* machine) { return machine->CurrentThread; }

// The comparison relies on the order of the state constants: EMU_THREAD_ENDED and every value
// above it count as ending. A set state in the thread's object counts too, so callers do not end
// or block a thread a second time.
bool ThreadEnding(const TEmuThread* thread) {
  return thread->State >= EMU_THREAD_ENDED || (thread->Object && thread->Object->State);
}

// Covers both a process whose termination is under way and one whose object state is already set.
// The replies below test it before they terminate, and EmuWriteProcessMemory refuses such a
// process.
bool ProcessEnding(const TEmuProcess* process) {
  return process->Terminating || (process->Object && process->Object->State);
}

}  // namespace

// ---------------------------------------------------------------------------
bool EmuBuiltinImageLookup(const char* name, bool is64Bit, const void** data, std::uint32_t* length) {
  const char* file = name;
  if (std::strcmp(name, "stub_program") == 0)
    file = "program.exe";
  else if (std::strcmp(name, "stub_driver") == 0)
    file = "driver.sys";
  else if (std::strcmp(name, "UNIDLL") == 0)
    file = "UNIDLL.dll";
  // Names other than the three aliases above are looked up as they are. When nothing is found, the
  // two outputs are left unchanged.
  const TApiBuiltinImage* image = ApiFindBuiltinImage(file, is64Bit ? 64 : 32);
  if (!image) return false;
  *data = image->Data;
  *length = image->Size;
  return true;
}

// Opens the gate that EmuPlaceSample and EmuCreateMachine test for the value 2; before this call
// both return RC_EMPTY. The result is the previous value, so the first call returns 0 and later
// ones 2.
std::uint8_t EmuStartup() {
  const std::uint8_t previous = g_EngineGate;
  g_EngineGate = 2;
  return previous;
}

std::uint8_t EmuEngineGate() { return g_EngineGate; }

// ---------------------------------------------------------------------------
NTSTATUS EmuOpenSampleContent(TEmuSampleFile* sample) {
  // A non-empty client buffer wins over a host path. An empty buffer is treated as absent.
  if (sample->Buffer && sample->BufferLength) {
    auto* stream = new (std::nothrow) TykBasMemoryStream();
    if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
    // Borrowed: the node made from it is read-only, so guest writes never
    // reach the client's buffer.
    stream->AttachBuffer(const_cast<void*>(sample->Buffer), sample->BufferLength,
                         sample->BufferLength);
    sample->Content = stream;
    // Ownership covers the stream object, not the bytes it is attached to. The client's buffer
    // therefore has to outlive whatever reads through this stream.
    sample->Flags |= EMU_SF_OWNS_CONTENT;
    return 0;
  }
  if (!sample->HostPath) return STATUS_NO_SUCH_FILE;
  char16_t path[260];
  std::size_t i = 0;
  for (; sample->HostPath[i]; ++i) {
    // The array holds 259 characters and the terminator; a longer path is refused instead of being
    // cut to a different file name.
    if (i >= 259) return STATUS_NO_SUCH_FILE;
    // Each byte becomes one UTF-16 unit. The cast to unsigned char prevents sign extension: byte
    // 0xE9 must become 0x00E9, not 0xFFE9.
    path[i] = char16_t(static_cast<unsigned char>(sample->HostPath[i]));
  }
  path[i] = 0;
  auto* file = new (std::nothrow) TykBasFile();
  if (!file) return STATUS_INSUFFICIENT_RESOURCES;
  if (file->Open(path, TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0) < 0) {
    delete file;
    return STATUS_NO_SUCH_FILE;
  }
  sample->Content = file;
  sample->Flags |= EMU_SF_OWNS_CONTENT;
  return 0;
}

// Picks the guest path in a fixed order: the requested path, then a path already set, then one
// derived from the host path if the flag allows it, then the default. Header copies must be read
// before this call, since the DLL test depends on them. Paths allocated here are marked
// EMU_SF_PATH_ALLOCATED so that EmuReleaseSample frees them.
NTSTATUS EmuMakeSampleGuestPath(TEmuSampleFile* sample) {
  const bool dll = SampleIsDll(sample);
  if (sample->RequestedPath) {
    char* copy = CopyWithRoom(sample->RequestedPath, 0, nullptr, kExtensionRoom);
    if (!copy) return STATUS_INSUFF_SERVER_RESOURCES;
    // Freed only after the copy has succeeded, so a failed allocation leaves the old path and its
    // flag intact.
    if (sample->Flags & EMU_SF_PATH_ALLOCATED) std::free(sample->GuestPath);
    sample->GuestPath = copy;
    sample->Flags |= EMU_SF_PATH_ALLOCATED;
  } else if (!sample->GuestPath && (sample->Flags & EMU_SF_PATH_FROM_HOST) && sample->HostPath) {
    const char* host = sample->HostPath;
    char* copy = nullptr;
    if (IsAsciiLetter(host[0]) && host[1] == ':') {
      copy = CopyWithRoom(host, 0, nullptr, kExtensionRoom);
      // The drive letter is replaced whatever it was: "D:\in\a.exe" becomes "C:\in\a.exe".
      if (copy) copy[0] = 'C';
    } else {
      // Strips one leading "." or ".." and one separator after it, then puts the rest under the
      // drive root. "../in/a.exe" becomes "C:\in/a.exe" here, and the loop further down turns the
      // remaining slash round.
      std::size_t skip = 0;
      if (host[0] == '.' && host[1] == '.')
        skip = 2;
      else if (host[0] == '.')
        skip = 1;
      if (host[skip] == '/' || host[skip] == '\\') ++skip;
      copy = CopyWithRoom(host, skip, "C:\\", kExtensionRoom);
    }
    if (!copy) return STATUS_INSUFF_SERVER_RESOURCES;
    sample->GuestPath = copy;
    sample->Flags |= EMU_SF_PATH_ALLOCATED;
  }
  if (!sample->GuestPath) {
    char* copy = CopyWithRoom(EMU_DEFAULT_SAMPLE_PATH, 0, nullptr, 0);
    if (!copy) return STATUS_INSUFF_SERVER_RESOURCES;
    // Overwrites the last three characters in place, which works because the default path ends in
    // a three-letter extension. This copy was made without spare room, so the function returns
    // before the general extension step, which may lengthen a path.
    const std::size_t length = std::strlen(copy);
    if (sample->Flags & EMU_SF_DRIVER)
      std::memcpy(copy + length - 3, "sys", 3);
    else if (dll)
      std::memcpy(copy + length - 3, "dll", 3);
    sample->GuestPath = copy;
    sample->Flags |= EMU_SF_PATH_ALLOCATED;
    return 0;
  }
  // A path that still belongs to the client is used as it stands: it must not be rewritten, and it
  // may have no room for another extension.
  if (!(sample->Flags & EMU_SF_PATH_ALLOCATED)) return 0;
  char* path = sample->GuestPath;
  for (char* p = path; *p; ++p)
    if (*p == '/') *p = '\\';
  // The extension of the last component only: a dot in a folder name is
  // not an extension. Every path made here has room for four more bytes.
  char* extension = const_cast<char*>(EmuFindPathExtension(path));
  const char* chosen = nullptr;
  if (sample->Flags & EMU_SF_KIND_EXTENSION)
    chosen = (sample->Flags & EMU_SF_DRIVER) ? ".sys" : dll ? ".dll" : ".exe";
  // The later assignment wins: a forced DLL overrides the extension chosen by kind, and a forced
  // EXE overrides both.
  if (sample->Flags & EMU_SF_FORCE_DLL) chosen = ".dll";
  if (sample->Flags & EMU_SF_FORCE_EXE) chosen = ".exe";
  if (chosen) {
    // The old extension may be shorter than four characters (or absent):
    // the copy was made with room for that.
    std::memcpy(extension, chosen, 5);
  }
  return 0;
}

// Frees just the pieces the flags mark as owned and not kept, then clears pointers and ownership
// flags so that a repeated call does not free them again. Borrowed content is neither deleted nor
// reset.
void EmuReleaseSample(TEmuSampleFile* sample) {
  if ((sample->Flags & EMU_SF_PATH_ALLOCATED) && !(sample->Flags & EMU_SF_KEEP_GUEST_PATH)) {
    std::free(sample->GuestPath);
    sample->GuestPath = nullptr;
    sample->Flags &= ~EMU_SF_PATH_ALLOCATED;
  }
  if (sample->Headers && !(sample->Flags & EMU_SF_KEEP_HEADERS)) {
    std::free(sample->Headers);
    sample->Headers = nullptr;
  }
  if ((sample->Flags & EMU_SF_OWNS_CONTENT) && sample->Content) {
    delete sample->Content;
    sample->Content = nullptr;
    sample->Flags &= ~EMU_SF_OWNS_CONTENT;
  }
}

// Takes the content from a guest file already present or opens it from the client's buffer or host
// path, reads the headers if asked, fixes the guest path and then creates the file node. Each exit
// after the gate check, except a failed redirect copy, runs EmuReleaseSample, so a caller that
// needs the path or headers afterwards must set the keep flags beforehand.
TResultCode EmuPlaceSample(TEmuMachine* machine, TEmuSampleFile* sample) {
  if (g_EngineGate != 2) return RC_EMPTY;
  TResultCode result = 0;
  bool fromNode = false;
  if (!sample->Content && sample->GuestPath) {
    // A file already in the machine's file system becomes the sample.
    const char* lookup = sample->GuestPath;
    static constexpr const char* kSystem32 = "C:\\WINDOWS\\system32\\";
    // Redirects a system32 path on a 64-bit machine when the sample asks for it; the drivers\etc
    // folder is exempt. "c:\windows\system32\a.dll" becomes "C:\WINDOWS\SysWOW64\a.dll".
    if ((machine->Flags & EMU_MF_64BIT) && (sample->Flags & EMU_SF_REDIRECT_WOW64) &&
        StartsWithNoCase(lookup, kSystem32) &&
        !StartsWithNoCase(lookup, "C:\\WINDOWS\\system32\\drivers\\etc\\")) {
      char* redirected = CopyWithRoom(lookup, 0, nullptr, kExtensionRoom);
      if (!redirected) return RC_OUT_OF_MEMORY;
      // Both folder prefixes are exactly 20 characters long, so the rest of the path stays where
      // it is. A change to either string has to keep the lengths equal or move the tail.
      std::memcpy(redirected, "C:\\WINDOWS\\SysWOW64\\", 20);
      if (sample->Flags & EMU_SF_PATH_ALLOCATED) std::free(sample->GuestPath);
      sample->GuestPath = redirected;
      sample->Flags |= EMU_SF_PATH_ALLOCATED;
      lookup = redirected;
    }
    TEmuVfsDirectory* dir = nullptr;
    TEmuVfsNode* node = nullptr;
    EmuResolveVfsPath(machine, lookup, &dir, &node, nullptr);
    // A directory, a missing entry and a file without content all count as not found.
    if (!node || node->Type != EMU_VFS_FILE || !node->Content) {
      result = RC_FILE_NOT_FOUND;
      EmuReleaseSample(sample);
      return result;
    }
    // Borrowed from the node: EMU_SF_OWNS_CONTENT is not set here, because the node goes on using
    // the stream.
    sample->Content = node->Content;
    fromNode = true;
  } else if (!sample->Content) {
    if (EmuOpenSampleContent(sample) != 0) {
      EmuReleaseSample(sample);
      return RC_FILE_NOT_FOUND;
    }
  }
  // Reading the headers and creating the file node both take a seekable stream, so any other kind
  // of content is refused before either step.
  auto* seekable = dynamic_cast<TykBasSeekableStream*>(sample->Content);
  if (!seekable) {
    EmuReleaseSample(sample);
    return RC_FILE_NOT_FOUND;
  }
  if (sample->Flags & (EMU_SF_HEADERS_REQUIRED | EMU_SF_KIND_EXTENSION)) {
    auto* headers = static_cast<std::uint8_t*>(std::calloc(1, EMU_PE_HEADER_COPY));
    if (!headers) {
      EmuReleaseSample(sample);
      return RC_OUT_OF_MEMORY;
    }
    if (sample->Headers && !(sample->Flags & EMU_SF_KEEP_HEADERS)) std::free(sample->Headers);
    sample->Headers = headers;
    if (EmuReadPeHeaders(seekable, headers) != 0) {
      // Clears whatever a failed read left behind. If the headers were wanted only for the
      // extension, the sample goes on as a non-DLL; if they were required, the call fails with
      // RC_BAD_FORMAT.
      std::memset(headers, 0, EMU_PE_HEADER_COPY);
      if (sample->Flags & EMU_SF_HEADERS_REQUIRED) result = RC_BAD_FORMAT;
    }
  }
  // Comes after the header step because the path's extension can depend on the DLL bit.
  if (result >= 0 && EmuMakeSampleGuestPath(sample) != 0) result = RC_OUT_OF_MEMORY;
  if (result >= 0 && fromNode) {
    // The file is already in place; the node keeps its content.
    sample->Content = nullptr;
  } else if (result >= 0) {
    // Content is read-only for the guest by default. The shared flag removes that bit and sets
    // EMU_VFS_SHARED_CONTENT in its place; ownership is passed on independently of both.
    std::uint32_t nodeFlags = EMU_VFS_READ_ONLY_CONTENT;
    if (sample->Flags & EMU_SF_OWNS_CONTENT) nodeFlags |= EMU_VFS_OWNED_CONTENT;
    if (sample->Flags & EMU_SF_SHARED_CONTENT) nodeFlags = (nodeFlags & ~EMU_VFS_READ_ONLY_CONTENT) | EMU_VFS_SHARED_CONTENT;
    // On failure the sample keeps its ownership flag, so the EmuReleaseSample call below deletes
    // an owned stream. On success the flag has to go first, or that call would delete the stream
    // under the node.
    if (EmuCreateVfsStreamFile(machine, sample->GuestPath, seekable, nodeFlags) != 0) {
      result = RC_FILE_NOT_FOUND;
    } else {
      // The node owns the stream now (or borrows the client's).
      sample->Flags &= ~EMU_SF_OWNS_CONTENT;
      sample->Content = nullptr;
    }
  }
  EmuReleaseSample(sample);
  return result;
}

// ---------------------------------------------------------------------------
TResultCode EmuCreateMachine(TEmuMachine** slot, TEmuMachineConfig* config) {
  // With an empty slot a machine is made; with a filled one the sample is started in the existing
  // machine. The slot is written only on success, so after a failure it still holds what the
  // caller put there.
  if (g_EngineGate != 2) return RC_EMPTY;
  TEmuMachine* machine = *slot;
  bool madeHere = false;
  if (!machine) {
    // The initial files read as the built-in images unless the client
    // brings its own.
    TEmuMachineConfig effective = *config;
    // Set in a local copy, so the client's config keeps its null lookup.
    if (!effective.BuiltinImages) effective.BuiltinImages = EmuBuiltinImageLookup;
    machine = EmuAllocateMachine(&effective);
    if (!machine) return STATUS_NO_MEMORY;
    madeHere = true;
    // A machine whose bitness is open gets its content when the first
    // process fixes it (its start makes the initial files, the registry,
    // the listener and the services together).
    if (config->Flags & (EMU_MF_32BIT | EMU_MF_64BIT | EMU_MF_BUILD_ONLY))
      EmuCreateMachineContent(machine);
    // A build-only machine is handed over here, before any sample is placed or process started.
    // The client can pass it in again through the slot.
    if (config->Flags & EMU_MF_BUILD_ONLY) {
      *slot = machine;
      return 0;
    }
  }
  EmuCreateFolderTree(machine);

  TEmuSampleFile* sample = &config->Sample;
  TEmuStartRecord* start = &config->Start;
  start->ImageRefusal = 0;
  // What the client itself handed in is never freed here.
  void* const clientHeaders = sample->Headers;
  // Remembers the client's own keep flags, since the same bits are set temporarily below and must
  // be restored at the end.
  const std::uint32_t clientKeeps = sample->Flags & (EMU_SF_KEEP_GUEST_PATH | EMU_SF_KEEP_HEADERS);
  TResultCode result = 0;
  // With no content source, placing is skipped and the start goes straight to the image path,
  // which may name a file the guest already has.
  if (sample->HostPath || (sample->Buffer && sample->BufferLength) || sample->Content) {
    // EmuPlaceSample releases the sample before it returns; without the two keep flags the path
    // and headers would be gone before EmuStartProcess uses them.
    sample->Flags |= EMU_SF_HEADERS_REQUIRED | EMU_SF_KEEP_GUEST_PATH | EMU_SF_KEEP_HEADERS;
    result = EmuPlaceSample(machine, sample);
    if (result >= 0) start->Flags |= EMU_START_SAMPLE_PLACED;
  }
  if (result >= 0) {
    start->Headers = sample->Headers;
    // The sample's guest path takes precedence over an image path in the start record; the default
    // parent image is used when neither is set.
    if (sample->GuestPath) start->ImagePath = sample->GuestPath;
    if (!start->ImagePath) start->ImagePath = EMU_DEFAULT_PARENT_IMAGE;
    start->Flags |= sample->Flags & EMU_SF_DRIVER;
    TEmuProcess* process = nullptr;
    TEmuThread* thread = nullptr;
    result = EmuStartProcess(machine, start, &process, &thread, &start->ImageRefusal);
  }
  // Clean-up in every case: the start record no longer points into the
  // sample's pieces once they are gone.
  sample->Flags &= ~(EMU_SF_KEEP_GUEST_PATH | EMU_SF_KEEP_HEADERS);
  if (start->ImagePath == sample->GuestPath && (sample->Flags & EMU_SF_PATH_ALLOCATED) &&
      !(clientKeeps & EMU_SF_KEEP_GUEST_PATH))
    start->ImagePath = nullptr;
  // Must happen before the release, while the two pointers can still be compared.
  if (start->Headers == sample->Headers) start->Headers = nullptr;
  sample->Flags |= clientKeeps;
  // Headers still equal to the client's pointer were not replaced by EmuPlaceSample, so they are
  // protected from the release. A copy made during placing is freed unless the client asked to
  // keep it.
  if (sample->Headers == clientHeaders && clientHeaders) sample->Flags |= EMU_SF_KEEP_HEADERS;
  EmuReleaseSample(sample);
  sample->Flags &= ~(EMU_SF_KEEP_GUEST_PATH | EMU_SF_KEEP_HEADERS);
  sample->Flags |= clientKeeps;
  if (result < 0) {
    // A machine the caller passed in survives a failed start; only one made in this call is torn
    // down.
    if (madeHere) EmuTearDownMachine(machine);
    return result;
  }
  *slot = machine;
  return result;
}

void EmuDestroyMachine(TEmuMachine* machine) { EmuTearDownMachine(machine); }

// ---------------------------------------------------------------------------
bool EmuSetApiFilter(TEmuMachine* machine, bool on) {
  const bool previous = (machine->Flags & EMU_MF_API_FILTER) != 0;
  if (on)
    machine->Flags |= EMU_MF_API_FILTER;
  else
    machine->Flags &= ~EMU_MF_API_FILTER;
  return previous;
}

// Appends a zero-terminated list of ids; a null or empty list clears the filter list instead. With
// 3 ids held and 2 added, the array grows to 5 and the new ones land at index 3 and 4.
bool EmuAddAllowedApis(TEmuMachine* machine, const std::uint32_t* ids) {
  std::size_t count = 0;
  if (ids)
    while (ids[count]) ++count;
  if (count == 0) {
    std::free(machine->AllowedApis);
    machine->AllowedApis = nullptr;
    machine->AllowedCount = 0;
    return true;
  }
  const std::size_t total = std::size_t(machine->AllowedCount) + count;
  if (total > 0xFFFFFFFFu) return false;
  auto* grown = static_cast<std::uint32_t*>(
      std::realloc(machine->AllowedApis, total * sizeof(std::uint32_t)));
  // A failed realloc leaves the old block valid, and the machine still points to it, so the list
  // is unchanged.
  if (!grown) return false;
  std::memcpy(grown + machine->AllowedCount, ids, count * sizeof(std::uint32_t));
  machine->AllowedApis = grown;
  machine->AllowedCount = std::uint32_t(total);
  return true;
}

// Appends a table that ends at an entry with Id 0; a null or empty table removes all overrides. If
// `replaced` is given, it must have room for one entry per added override, in the same order.
bool EmuAddApiOverrides(TEmuMachine* machine, const TApiOverride* table,
                        TApiHandlerEntry* replaced) {
  std::size_t count = 0;
  if (table)
    while (table[count].Id) ++count;
  if (count == 0) {
    std::free(machine->Overrides);
    machine->Overrides = nullptr;
    machine->OverrideCount = 0;
    return true;
  }
  const std::size_t total = std::size_t(machine->OverrideCount) + count;
  if (total > 0xFFFFFFFFu) return false;
  auto* grown = static_cast<TApiOverride*>(std::realloc(machine->Overrides, total * sizeof(TApiOverride)));
  if (!grown) return false;
  for (std::size_t i = 0; i < count; ++i) grown[machine->OverrideCount + i] = table[i];
  machine->Overrides = grown;
  machine->OverrideCount = std::uint32_t(total);
  if (replaced) {
    for (std::size_t i = 0; i < count; ++i) {
      // The built-in entry, never an earlier override.
      const TApiDllRow* row = nullptr;
      const TApiExport* record = ApiFindExportById(table[i].Id, &row);
      // The handler table runs parallel to the row's exports, so the record's distance from the
      // first export is its index. Without a record or a table the entry has no handler and
      // AnswerNone, which EmuInvokeApiHandler answers by leaving RAX alone.
      const TApiHandlerEntry* handlers = machine->Api && row ? machine->Api->HandlerTable(row) : nullptr;
      replaced[i] = (record && handlers) ? handlers[record - row->Exports] : TApiHandlerEntry{nullptr, AnswerNone};
    }
  }
  return true;
}

// A handler, when present, decides everything, including the status. Otherwise the fixed answer
// goes into RAX and the call counts as done. `arguments` may be null for the fixed answers;
// AnswerFirstArgument then gives 0.
TCpuStatus EmuInvokeApiHandler(const TApiHandlerEntry* entry, TCpuContext* cpu,
                               std::uint64_t* arguments) {
  if (entry->Handler) return entry->Handler(cpu, arguments);
  std::uint64_t& rax = cpu->Gpr[CPU_RAX];
  switch (entry->Answer) {
    case AnswerTwo: rax = 2; break;
    case AnswerOne: rax = 1; break;
    case AnswerZero: rax = 0; break;
    case AnswerMinusOne: rax = ~0ULL; break;
    case AnswerInvalidParameter: rax = 87; break;
    case AnswerFirstArgument: rax = arguments ? arguments[0] : 0; break;
    default: break;  // unchanged; an export without handler changes nothing
  }
  return CPU_DONE;
}

// ---------------------------------------------------------------------------
bool EmuContinueAfterEvent(TEmuMachine* machine, TEmuEventReply reply) {
  // A stopped machine accepts no reply; false tells the client so. Otherwise the result is true,
  // even if the reply had no effect because there is no current thread.
  if (machine->Stopped) return false;
  TEmuThread* thread = CurrentThreadOf(machine);
  switch (reply) {
    case EMU_REPLY_IDLE:
      EmuQueueIdleEvent(machine);
      break;
    case EMU_REPLY_DELIVER: {
      // As the step callback delivers a fault when exception events are off.
      if (!thread) break;
      TCpuContext* cpu = &thread->Cpu;
      TEmuProcess* process = thread->Process;
      cpu->Tsc += EMU_EXCEPTION_TSC;
      machine->Clock += EMU_EXCEPTION_CLOCKS;
      machine->RunCount += EMU_EXCEPTION_CLOCKS;
      // With a debugger attached the exception becomes a debug event, and the guest is not given
      // the record here.
      if (process->Debugger) {
        EmuQueueDebugEvent(thread, EMU_DBG_EXCEPTION, 1);
        break;
      }
      alignas(8) std::uint8_t record[EMU_EXCEPTION_RECORD64_MAX] = {};
      const std::uint32_t size = cpu->Mode == CPU_MODE_LONG
                                     ? EmuBuildExceptionRecord64(cpu, cpu->LastStatus, record)
                                     : EmuBuildExceptionRecord32(cpu, cpu->LastStatus, record);
      const TCpuStatus status =
          size ? EmuDeliverToGuest(cpu, record, size) : TCpuStatus(EMU_STEP_ANSWER_STOP);
      // A switch answer counts as delivered, just like CPU_DONE. A record of size 0 is turned into
      // a stop answer above, so an exception that cannot be described ends the process in the same
      // way as one that cannot be delivered.
      if (status != CPU_DONE && status != EMU_STEP_ANSWER_SWITCH) {
        thread->TerminationKind = EMU_TERMINATION_EXCEPTION;
        if (!ProcessEnding(process))
          EmuTerminateProcess(process, EMU_EXIT_REPLY_UNDELIVERABLE, EMU_TERM_PROCESS_EVENT);
      }
      break;
    }
    case EMU_REPLY_END_PROCESS:
      if (thread && !ProcessEnding(thread->Process))
        EmuTerminateProcess(thread->Process, EMU_EXIT_CLIENT_PROCESS, EMU_TERM_PROCESS_EVENT);
      break;
    case EMU_REPLY_END_THREAD:
      if (thread && !ThreadEnding(thread))
        EmuTerminateThread(thread, EMU_EXIT_CLIENT_THREAD,
                           EMU_TERM_THREAD_EVENT | EMU_TERM_PROCESS_EVENT);
      break;
    case EMU_REPLY_HANDLED:
      // All four counters go back together; changing just some of them would let the thread's
      // counts drift from the machine's.
      if (thread) {
        // The faulting instruction did not run: its clock goes back.
        thread->Cpu.Tsc -= 1;
        thread->Cpu.InstructionCount -= 1;
        machine->Clock -= 1;
        machine->RunCount -= 1;
      }
      break;
    case EMU_REPLY_BLOCK:
      if (thread && !ThreadEnding(thread)) EmuBeginWait(thread, ~0ULL);
      break;
    default:
      break;
  }
  return true;
}

// ---------------------------------------------------------------------------
TCpuContext* EmuGetThreadCpu(TEmuThread* thread) { return &thread->Cpu; }

void* EmuGetClientContext(TCpuContext* cpu) {
  auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
  return machine ? machine->Client : nullptr;
}

// The mask keeps the index within eight slots, so index 9 addresses slot 1. EmuGetCpuSlot wraps in
// the same way.
void EmuSetCpuSlot(TCpuContext* cpu, unsigned index, void* value) { cpu->HostSlot[index & 7] = value; }
void* EmuGetCpuSlot(TCpuContext* cpu, unsigned index) { return cpu->HostSlot[index & 7]; }

std::uint64_t* EmuGetCpuRegisters(TCpuContext* cpu) { return cpu->Gpr; }
std::uint64_t* EmuGetThreadRegisters(TEmuThread* thread) { return thread->Cpu.Gpr; }

// A null thread is reported as ended, with flag bit 1 set. For a live pointer that bit comes from
// the object's state, while State is copied from the thread, so the two are separate sources. Bit
// 2 marks long mode.
TEmuThreadStatus* EmuGetThreadStatus(TEmuThread* thread, TEmuThreadStatus* status) {
  std::memset(status, 0, sizeof(*status));
  if (!thread) {
    status->Flags = 1;
    status->State = EMU_THREAD_ENDED;
    return status;
  }
  status->TebAddress = thread->TebAddress;
  status->ThreadId = thread->ThreadId;
  status->SystemCallCount = thread->SystemCallCount;
  if (thread->Object && thread->Object->State) status->Flags |= 1;
  if (thread->Cpu.Mode == CPU_MODE_LONG) status->Flags |= 2;
  status->State = thread->State;
  return status;
}

// ---------------------------------------------------------------------------
bool EmuReadProcessMemory(TEmuProcess* process, std::uint64_t address, void* buffer,
                          std::uint32_t size, std::uint32_t* countOut, std::uint8_t mode) {
  TCpuContext* cpu = &process->MemoryAccessor;
  std::uint32_t count = 0;
  TCpuStatus status;
  // Either string flag selects a string read, where `size` is passed as the limit and the reader
  // supplies the count. Without them the call is a plain read of `size` bytes.
  if (mode & (EMU_STR_NARROW | EMU_STR_WIDE)) {
    status = EmuReadGuestString(cpu, mode & 0xC0, address, size, buffer, &count);
  } else {
    std::uint64_t done = 0;
    status = cpu->AccessMemory(cpu, CPU_ACCESS_READ, address, size, buffer, &done);
    count = std::uint32_t(done);
  }
  // On failure `countOut` is not written, so the caller must not rely on it after false.
  if (status != CPU_DONE) return false;
  if (countOut) *countOut = count;
  return true;
}

bool EmuWriteProcessMemory(TEmuProcess* process, std::uint64_t address, const void* buffer,
                           std::uint32_t size, std::uint32_t* countOut) {
  // Writes are refused once the process is ending, with a count of 0; EmuReadProcessMemory has no
  // such test. If the access itself fails, `countOut` stays untouched.
  if (ProcessEnding(process)) {
    if (countOut) *countOut = 0;
    return false;
  }
  TCpuContext* cpu = &process->MemoryAccessor;
  std::uint64_t done = 0;
  const TCpuStatus status =
      cpu->AccessMemory(cpu, CPU_ACCESS_WRITE, address, size, const_cast<void*>(buffer), &done);
  if (status != CPU_DONE) return false;
  if (countOut) *countOut = std::uint32_t(done);
  return true;
}

std::uint64_t EmuAllocateProcessMemory(TEmuProcess* process, std::uint64_t address,
                                       std::uint64_t size, std::uint32_t allocationType,
                                       std::uint32_t protection) {
  // Refuses an address inside the page from 0x7FFE0000 to 0x7FFE0FFF. As with the other failures,
  // the answer is 0, so 0 is never a valid base for the caller.
  if (address >= kSharedUserPage && address < kSharedUserPage + 0x1000) return 0;
  // A commit at no fixed address reserves the range too.
  const bool commitRequested = (allocationType & 0x1000) != 0;
  // For size 0x3000 and type 0x1000, address 0 gives reserve and commit of 0x3000 each. At address
  // 0x400000 the reserve is 0 and only the commit is requested.
  const std::uint64_t reserve =
      ((allocationType & 0x2000) || (commitRequested && address == 0)) ? size : 0;
  const std::uint64_t commit = commitRequested ? size : 0;
  // Passed by pointer and returned afterwards, so the caller gets the base as the allocator left
  // it, not the address it asked for.
  std::uint64_t base = address;
  if (EmuAllocateVirtualMemory(process, &base, reserve, commit, allocationType | 0x20000,
                               protection, 7) < 0)
    return 0;
  return base;
}
