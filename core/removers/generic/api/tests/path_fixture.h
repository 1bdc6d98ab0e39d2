// The call fixture over a machine with its initial folders and files, and
// guest strings in either form: the path, volume and find handlers' tests.
//
//   TPathFixture f(/*is64=*/true);
//   const std::uint64_t name = f.Text("C:\\WINDOWS", /*wide=*/true);
//   TApiCallResult r = f.CallForm("kernel32!GetFileAttributes", true, {name});
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "machine/files/file_object.h"
#include "machine/system/initial_content.h"
#include "machine/files/vfs.h"

// Runs `body(is64, wide)` for 32-bit and 64-bit guests, A and W forms.
template <typename Body>
void ForEachForm(Body body) {
  for (bool is64 : {false, true})
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(is64 ? "64-bit" : "32-bit") + (wide ? " W" : " A"));
      body(is64, wide);
    }
}

class TPathFixture : public TApiCallFixture {
 public:
  explicit TPathFixture(bool is64) : TApiCallFixture(is64) {
    EmuCreateFolderTree(Machine());
    EmuCreateInitialFiles(Machine());
    Scratch = Allocate(kScratchBytes);
    Next = Scratch;
    // The dispatcher judges a process's first call from outside ntdll and
    // kernel32 (a failed copy or move first is suspicious); these calls are
    // judged on their answers alone.
    Process->FirstOutsideCall = 1;
  }

  // The A or W export of `stem` ("kernel32!GetFileAttributes").
  TApiCallResult CallForm(const std::string& stem, bool wide,
                          const std::vector<std::uint64_t>& args) {
    return Call(stem + (wide ? "W" : "A"), args);
  }

  // A guest copy of `text` with its terminator: 8-bit, or each byte
  // zero-extended to UTF-16.
  std::uint64_t Text(const std::string& text, bool wide = false) {
    std::vector<std::uint8_t> bytes;
    for (char c : text) {
      bytes.push_back(std::uint8_t(c));
      if (wide) bytes.push_back(0);
    }
    bytes.insert(bytes.end(), wide ? 2 : 1, 0);
    return Place(bytes);
  }
  // UTF-16 units as they stand, with a terminator.
  std::uint64_t Units(const std::u16string& text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : text) {
      bytes.push_back(std::uint8_t(c));
      bytes.push_back(std::uint8_t(c >> 8));
    }
    bytes.insert(bytes.end(), 2, 0);
    return Place(bytes);
  }
  // A buffer of `bytes` guest bytes filled with kFill.
  std::uint64_t Buffer(std::size_t bytes) { return Place(std::vector<std::uint8_t>(bytes, kFill)); }

  // The text at `at` up to its terminator (at most `max` characters); the
  // W form's units must have a zero high byte to be kept as bytes.
  std::string ReadText(std::uint64_t at, bool wide, std::size_t max = 600) {
    std::string out;
    const std::vector<std::uint8_t> b = Peek(at, (wide ? 2 : 1) * (max + 1));
    for (std::size_t i = 0; i < max; ++i) {
      const std::uint32_t unit = wide ? b[2 * i] | b[2 * i + 1] << 8 : b[i];
      if (unit == 0) break;
      out.push_back(unit < 0x100 ? char(unit) : '?');
    }
    return out;
  }
  bool Untouched(std::uint64_t at, std::size_t bytes) {
    for (std::uint8_t v : Peek(at, bytes))
      if (v != kFill) return false;
    return true;
  }

  // The node of a canonical path, or null.
  TEmuVfsNode* Node(const char* path) {
    TEmuVfsDirectory* d = nullptr;
    TEmuVfsNode* n = nullptr;
    EmuResolveVfsPath(Machine(), path, &d, &n, nullptr);
    return n;
  }
  // A file of `size` bytes made through the machine's own file calls.
  void MakeFile(const char* path, std::uint32_t size) {
    TEmuHandle h = 0;
    ASSERT_EQ(EmuCreateFile(Process, path, 0xC0000000u, 7, EMU_CREATE_ALWAYS, 0, &h, nullptr), 0) << path;
    if (size) {
      std::uint32_t written = 0;
      const std::string bytes(size, 'x');
      ASSERT_EQ(EmuWriteFile(Cpu, h, 0, bytes.data(), 0, size, &written), 0);
    }
    EmuCloseHandle(Process, h);
    Events();  // the file-written event of the close
  }

  static constexpr std::uint8_t kFill = 0xCC;

 private:
  static constexpr std::uint64_t kScratchBytes = 0x40000;
  std::uint64_t Place(const std::vector<std::uint8_t>& bytes) {
    const std::uint64_t at = Next;
    Next += (bytes.size() + 15) & ~std::size_t(15);
    EXPECT_LE(Next, Scratch + kScratchBytes);
    Poke(at, bytes);
    return at;
  }
  std::uint64_t Scratch = 0;
  std::uint64_t Next = 0;
};
