// What the file handler tests share (file_handlers_test.cpp,
// file_handle_handlers_test.cpp): the rights, dispositions and statuses as
// the guest passes and reads them, and a guest with the machine's file
// system at hand.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/handlers/handlers_file.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "platform/win_constants.h"
#include "machine/run/api_trace.h"
#include "machine/files/content_store.h"
#include "machine/files/file_object.h"
#include "machine/memory/guest_blocks.h"
#include "machine/files/vfs.h"

namespace file_handlers_test {

// Sets up what a file handler test needs on both sides of a call. TFiles places names, cells and
// records in guest memory through S, calls a handler by its export name through F, and reads the
// returned values back from guest memory. Make, Node, Content and Object go straight to the
// machine's own structures, so a test can compare what the guest was told with what really
// happened to the file. Output cells and status blocks start with a pattern, which makes an
// untouched one recognisable.
constexpr std::uint32_t kRead = 0x80000000u;
constexpr std::uint32_t kWrite = 0x40000000u;
constexpr std::uint32_t kReadWrite = kRead | kWrite;
constexpr std::uint32_t kDelete = 0x10000;
constexpr std::uint32_t kSynchronize = 0x100000;
// CreateFile's numbering, for Open. NtCreate takes the NT numbering instead, where 2 is
// FILE_CREATE and fails on an existing file, while 2 here is CREATE_ALWAYS.
constexpr std::uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4;
constexpr std::uint32_t kStdOutput = 0xFFFFFFF5u;

// NTSTATUS values as the guest reads them back.
constexpr std::uint32_t kSuccess = 0;
// The cast makes the status unsigned, so it compares equal to a result cut to 32 bits, 0xC0000005
// here.
constexpr std::uint32_t kAccessViolation = std::uint32_t(STATUS_ACCESS_VIOLATION);
constexpr std::uint32_t kInvalidHandle = std::uint32_t(STATUS_INVALID_HANDLE);
constexpr std::uint32_t kInvalidParameter = std::uint32_t(STATUS_INVALID_PARAMETER);
constexpr std::uint32_t kEndOfFile = std::uint32_t(STATUS_END_OF_FILE);
constexpr std::uint32_t kAccessDenied = std::uint32_t(STATUS_ACCESS_DENIED);
constexpr std::uint32_t kNameNotFound = std::uint32_t(STATUS_OBJECT_NAME_NOT_FOUND);
constexpr std::uint32_t kNameCollision = std::uint32_t(STATUS_OBJECT_NAME_COLLISION);
constexpr std::uint32_t kStatusPathNotFound = std::uint32_t(STATUS_OBJECT_PATH_NOT_FOUND);
constexpr std::uint32_t kSharingViolation = std::uint32_t(STATUS_SHARING_VIOLATION);
constexpr std::uint32_t kDiskFull = std::uint32_t(STATUS_DISK_FULL);
constexpr std::uint32_t kIsADirectory = std::uint32_t(STATUS_FILE_IS_A_DIRECTORY);
constexpr std::uint32_t kBufferOverflow = std::uint32_t(STATUS_BUFFER_OVERFLOW);
constexpr std::uint32_t kInvalidInfoClass = std::uint32_t(STATUS_INVALID_INFO_CLASS);
constexpr std::uint32_t kInfoLengthMismatch = std::uint32_t(STATUS_INFO_LENGTH_MISMATCH);
constexpr std::uint32_t kCannotDelete = std::uint32_t(STATUS_CANNOT_DELETE);
constexpr std::uint32_t kFileDeleted = std::uint32_t(STATUS_FILE_DELETED);

// A guest with one process and thread, scratch memory, and the machine's
// file system at hand.
struct TFiles {
  explicit TFiles(bool is64) : F(is64), S(F) {}

  // A failed ASSERT leaves this helper but not the calling test. Attributes of 0 keep those the
  // creation gave the node.
  void Make(const char* path, const std::string& data, std::uint32_t attributes = 0) {
    ASSERT_EQ(EmuCreateVfsFileCopy(F.Machine(), path, data.data(), std::uint32_t(data.size()), 0), 0)
        << path;
    if (attributes) Node(path)->Attributes = attributes;
  }
  // The resolver's result is ignored; the tests rely on null for a path without a node, so `n`
  // starts as null.
  TEmuVfsNode* Node(const char* path) {
    TEmuVfsDirectory* d = nullptr;
    TEmuVfsNode* n = nullptr;
    EmuResolveVfsPath(F.Machine(), path, &d, &n, nullptr);
    return n;
  }
  std::string Content(const char* path) {
    TEmuVfsNode* n = Node(path);
    // Keeps a missing file apart from an empty one, which gives "".
    if (!n) return "<none>";
    // Filled with zeros first, so bytes that no read delivers show up as zeros.
    std::string out(n->Size, '\0');
    std::uint32_t got = 0;
    if (n->Content && n->Size) n->Content->ReadAt(0, out.data(), std::uint32_t(n->Size), &got, nullptr);
    return out;
  }
  // The cast checks no object type: pass handles of files. A handle without an entry gives null.
  TEmuFileObject* Object(std::uint64_t handle) {
    TEmuHandleEntry* e = EmuGetHandleEntry(F.Process, TEmuHandle(handle));
    return e ? reinterpret_cast<TEmuFileObject*>(e->Object) : nullptr;
  }
  // INVALID_HANDLE_VALUE at the guest's width.
  std::uint64_t Invalid() const { return F.Is64 ? ~0ULL : 0xFFFFFFFFu; }

  std::uint64_t Open(const std::string& name, std::uint32_t access, std::uint32_t share,
                     std::uint32_t disposition, std::uint32_t flags = 0) {
    return F.Call("kernel32!CreateFileA", {S.Ansi(name), access, share, 0, disposition, flags, 0}).Rax;
  }
  std::uint64_t OpenExisting(const std::string& name, std::uint32_t access = kReadWrite) {
    // Share 7 is read, write and delete together, so a test can hold several handles on one file.
    const std::uint64_t h = Open(name, access, 7, kOpenExisting);
    EXPECT_NE(h, Invalid()) << name;
    return h;
  }

  // An I/O status block filled with a pattern, and what it holds.
  std::uint64_t StatusBlock() {
    // Two pointer-sized fields: all 16 bytes in a 64-bit guest, the first 8 in a 32-bit one.
    const std::uint64_t at = S.Take(16);
    F.Poke(at, std::vector<std::uint8_t>(16, 0xEE));
    return at;
  }
  std::uint64_t BlockStatus(std::uint64_t at) { return F.PeekLe(at, F.Is64 ? 8 : 4); }
  std::uint64_t BlockInformation(std::uint64_t at) {
    return F.PeekLe(at + F.PointerSize(), F.PointerSize());
  }
  // The 32-bit status of a block, with the 64-bit layout's sign extension checked.
  std::uint32_t BlockStatus32(std::uint64_t at) {
    const std::uint64_t raw = BlockStatus(at);
    if (F.Is64) {
      // For example 0xC0000008 has its top bit set and must be stored as 0xFFFFFFFFC0000008.
      EXPECT_EQ(raw, std::uint64_t(std::int64_t(std::int32_t(std::uint32_t(raw)))));
    }
    return std::uint32_t(raw);
  }

  // NtCreateFile / NtOpenFile: the status, the handle and the block.
  struct TNtOpen {
    std::uint32_t Status;
    std::uint64_t Handle;
    std::uint64_t Block;
  };
  TNtOpen NtCreate(const std::u16string& name, std::uint32_t access, std::uint32_t share,
                   std::uint32_t disposition, std::uint32_t attributes = 0x80) {
    // A call that leaves the handle alone reads back as this pattern, cut to 0x5A5A5A5A in a
    // 32-bit guest.
    const std::uint64_t handle = S.Cell(0x5A5A5A5A5A5A5A5A);
    const std::uint64_t block = StatusBlock();
    const std::uint32_t st = std::uint32_t(
        F.Call("ntdll!NtCreateFile",
               {handle, access, S.Attributes(name), block, 0, attributes, share, disposition, 0x20, 0, 0})
            .Rax);
    return {st, F.PeekLe(handle, F.PointerSize()), block};
  }
  TNtOpen NtOpen(const std::u16string& name, std::uint32_t access, std::uint32_t share,
                 std::uint32_t options = 0x20) {
    const std::uint64_t handle = S.Cell(0x5A5A5A5A5A5A5A5A);
    const std::uint64_t block = StatusBlock();
    const std::uint32_t st = std::uint32_t(
        F.Call("ntdll!NtOpenFile", {handle, access, S.Attributes(name), block, share, options}).Rax);
    return {st, F.PeekLe(handle, F.PointerSize()), block};
  }

  // An OVERLAPPED record with `offset` and `event`.
  std::uint64_t Overlapped(std::uint64_t offset, std::uint64_t event = 0) {
    const std::uint64_t at = S.Take(32);
    F.Poke(at, std::vector<std::uint8_t>(32, 0));
    // The offset follows two pointer-sized fields and the event follows the offset: bytes 16 and
    // 24 in a 64-bit guest, 8 and 16 in a 32-bit one.
    const unsigned o = F.Is64 ? 16 : 8;
    F.PokeLe(at + o, offset, 8);
    F.PokeLe(at + o + 8, event, F.PointerSize());
    return at;
  }
  std::uint64_t Internal(std::uint64_t overlapped) { return F.PeekLe(overlapped, F.PointerSize()); }
  std::uint64_t InternalHigh(std::uint64_t overlapped) {
    return F.PeekLe(overlapped + F.PointerSize(), F.PointerSize());
  }

  // The process as one with a console whose standard handles are 3, 7, 11.
  void GiveConsole() {
    F.Process->ConsoleProcess = 1;
    // Entry 0 describes the 32-bit process parameters, entry 1 the 64-bit ones.
    const TEmuBlockLayout& l = EmuBlockLayout[F.Is64 ? 1 : 0];
    F.PokeLe(F.Process->ProcessParameters + l.ParamsStandardInput, 3, F.PointerSize());
    F.PokeLe(F.Process->ProcessParameters + l.ParamsStandardOutput, 7, F.PointerSize());
    F.PokeLe(F.Process->ProcessParameters + l.ParamsStandardError, 11, F.PointerSize());
  }

  // Must stay declared before S, which is constructed from it; members are initialised in
  // declaration order.
  TApiCallFixture F;
  TScratch S;
};

inline std::u16string U(const std::string& s) {
  std::u16string w;
  // Without the step through std::uint8_t, a signed char such as 0xE1 would widen to 0xFFE1
  // instead of 0x00E1.
  for (char c : s) w.push_back(char16_t(std::uint8_t(c)));
  return w;
}

}  // namespace file_handlers_test
