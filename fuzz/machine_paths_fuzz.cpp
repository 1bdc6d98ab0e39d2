// Guest paths and the machine's file system under random names, patterns
// and operations with small budgets: path normalisation never writes past
// its buffer, wildcard matching agrees with a plain recursive rule on short
// inputs and stays fast on long ones, and after every operation each
// volume's node count and charged bytes equal what its tree holds and stay
// within their limits; closing every handle gives the object budget back.
//
// One machine serves every input (making its record costs the sanitizer
// more than a short input's work); each input gets a fresh process and a
// fresh file system.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/files/content_store.h"
#include "machine/files/file_object.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/files/vfs.h"

#include "fuzz_input.h"

namespace {

using TInput = TFuzzInput;

// Traps directly instead of using assert, so the checks still work in builds that define NDEBUG.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A guest path: mostly built from path-like pieces, sometimes raw bytes.
std::string Path(TInput& in) {
  // The order of this table is part of the input format: make_seeds.cpp spells paths by these
  // indices (its BS is 3, its XY is 18), so an insertion or reordering changes what existing seeds
  // mean.
  static const char* const kPieces[] = {"C:",  "D:", "E:", "\\", "/",  "\\\\.\\", "\\\\?\\", "\\??\\",
                                        "a",   "b",  "A",  ".",  "..", ":",       "$DATA",  "*",
                                        "?",   " ",  "x.y", "GlobalRoot\\", "localhost\\c$\\",
                                        "PhysicalDrive0", "WINDOWS", "system32"};
  std::string out;
  const std::uint32_t pieces = in.Byte() % 24;
  for (std::uint32_t i = 0; i < pieces && !in.Empty(); ++i) {
    const std::uint8_t k = in.Byte();
    if (k < 200) {
      // A byte of 27 gives 27 % 24 = 3, the backslash.
      out += kPieces[k % (sizeof kPieces / sizeof kPieces[0])];
    } else if (k < 250) {
      // A zero byte is dropped, because most callers pass the result through c_str() and would
      // lose everything after it.
      const char c = char(in.Byte());
      if (c) out += c;
    } else {
      // Adds 1 to 255 characters, so a few input bytes are enough to build very long names.
      out.append(in.Byte() % 255 + 1, 'n');
    }
  }
  return out;
}

// A star either matches nothing (the pattern advances) or takes one character and stays. For "x.y"
// against "*y" it takes "x" and ".", then gives way to "y". The branching grows quickly with
// several stars, so callers must keep both strings short.
bool ReferenceMatch(const char* n, const char* ne, const char* p, const char* pe) {
  auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; };
  // Has to come before any read of *p, since pe is one past the end.
  if (p == pe) return n == ne;
  if (*p == '*') return ReferenceMatch(n, ne, p + 1, pe) || (n < ne && ReferenceMatch(n + 1, ne, p, pe));
  // Comes after the star case so that trailing stars can still match an exhausted name; it also
  // guards the read of *n below.
  if (n == ne) return false;
  if (*p == '?' || fold(*p) == fold(*n)) return ReferenceMatch(n + 1, ne, p + 1, pe);
  return false;
}

// Counts the nodes and charged bytes a folder's tree holds.
void Tally(const TEmuVfsDirectory* d, std::uint32_t* nodes, std::uint64_t* bytes, int depth) {
  // Bounds the recursion should folders ever link back to themselves; a sound tree stays far below
  // this, with 32 nodes allowed per volume.
  Check(depth < 10000);
  for (const TEmuVfsNode* n = d->First; n; n = n->Next) {
    Check(n->Directory == d);
    ++*nodes;
    // Uncharged nodes still count towards the node total; only their bytes are left out.
    if (!(n->Flags & EMU_VFS_NOT_CHARGED)) *bytes += n->AllocatedBytes;
    if (n->StreamFolder) Tally(n->StreamFolder, nodes, bytes, depth + 1);
    if (n->Type == EMU_VFS_FOLDER && n->ChildFolder) {
      Check(n->ChildFolder->Parent == d && n->ChildFolder->Owner == n);
      Check(n->ChildFolder->Volume == d->Volume);
      Tally(n->ChildFolder, nodes, bytes, depth + 1);
    }
  }
}

// Recounts each volume from its tree, so a counter that drifted in any earlier operation shows up
// here.
void CheckVolumes(TEmuMachine* m) {
  for (TEmuVfsVolume* v : m->Drives) {
    if (!v) continue;
    std::uint32_t nodes = 0;
    std::uint64_t bytes = 0;
    Tally(v->Root, &nodes, &bytes, 0);
    // Nodes in the graveyard still count against the volume, so both trees add to the same totals.
    Tally(v->Graveyard, &nodes, &bytes, 0);
    Check(nodes == v->NodeCount);
    Check(bytes == v->UsedBytes);
    Check(v->NodeCount <= v->NodeLimit);
    Check(v->UsedBytes <= v->Quota);
  }
  Check(m->ObjectBytes <= m->ObjectBudget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TInput in(data, size);
  // The initialiser runs once per fuzzer process; if it fails, m stays null and every input
  // returns early.
  static TEmuMachine* m = [] {
    TEmuMachineConfig config;
    EmuInitMachineConfig(&config, nullptr);
    config.Api = &g_ApiMachineInterface;
    config.PageBudget = 64;
    config.ObjectBudget = 4096;
    config.HandleLimit = 16;
    return EmuAllocateMachine(&config);
  }();
  if (!m) return 0;
  TEmuProcess* p = EmuCreateMemoryProcess(m, in.Byte() & 1);
  p->Wow64 = in.Byte() & 1;
  for (TEmuVfsVolume* v : m->Drives) {
    if (!v) continue;
    // Set again for each input, because the file system is rebuilt at the end of the previous one.
    v->Quota = 64 * 1024;
    v->NodeLimit = 32;
  }
  std::vector<TEmuHandle> handles;
  while (!in.Empty()) {
    const std::uint8_t op = in.Byte() % 13;
    // Read for every operation, even those that ignore it (5 and 6), so seeds must supply at least
    // an empty path there.
    const std::string a = Path(in);
    switch (op) {
      case 0: {
        char out[EMU_MAX_PATH + 8];
        std::memset(out, 0x5A, sizeof out);
        const std::uint32_t room = 1 + in.Byte() % EMU_MAX_PATH;
        if (EmuNormalizeGuestPath(p, a.c_str(), std::uint32_t(in.Byte()) << 4 | (in.Byte() & 0x11), out, room))
          Check(std::strlen(out) < room);
        // Checked whether or not the call succeeded: a refusal must not touch the bytes beyond
        // room either.
        for (std::size_t i = room; i < sizeof out; ++i) Check(out[i] == 0x5A);
        break;
      }
      case 1: {
        const std::string name = Path(in);
        const bool match = EmuMatchFileName(name.data(), std::uint32_t(name.size()), a.data(),
                                            std::uint32_t(a.size()));
        // The reference has no special rule for a pattern whose last character other than a star
        // is a dot, so "a.*" is left out of the comparison while "a.b" is compared.
        const std::size_t last = a.find_last_not_of('*');
        const bool dotRule = last != std::string::npos && a[last] == '.';
        // Longer inputs still go through the real matcher above, where only its running time is
        // tested.
        if (name.size() <= 12 && a.size() <= 12 && !dotRule)
          Check(match == ReferenceMatch(name.data(), name.data() + name.size(), a.data(), a.data() + a.size()));
        break;
      }
      case 2:
        EmuCreateDirectory(p, a.c_str());
        break;
      case 3:
        EmuRemoveDirectory(p, a.c_str());
        break;
      case 4: {
        TEmuHandle h = 0;
        if (EmuCreateFile(p, a.c_str(), in.U32(), in.Byte() & 7, 1 + in.Byte() % 5, in.U32(), &h, nullptr) == 0)
          handles.push_back(h);
        break;
      }
      case 5: {
        if (handles.empty()) break;
        // The list also holds search handles from operation 10, so reads and writes meet handles
        // of another kind too.
        const TEmuHandle h = handles[in.Byte() % handles.size()];
        // At most 255 * 64 = 16320 bytes, so four full writes fit in the 65536-byte quota and a
        // fifth at fresh offsets would exceed it.
        std::vector<std::uint8_t> bytes(in.Byte() * 64u, 0xAB);
        std::uint32_t n = 0;
        const std::uint64_t offset = (in.Byte() & 1) ? EMU_FILE_USE_POSITION : std::uint64_t(in.U32()) << (in.Byte() & 31);
        EmuWriteFile(&p->MemoryAccessor, h, offset, bytes.data(), 0, std::uint32_t(bytes.size()), &n);
        Check(n <= bytes.size());
        std::uint32_t r = 0;
        EmuReadFile(&p->MemoryAccessor, h, offset, bytes.data(), 0, std::uint32_t(bytes.size()), &r);
        Check(r <= bytes.size());
        break;
      }
      case 6:
        if (!handles.empty()) {
          const std::size_t i = in.Byte() % handles.size();
          EmuCloseHandle(p, handles[i]);
          // Forgotten once closed, so later operations do not pick this entry again.
          handles.erase(handles.begin() + std::ptrdiff_t(i));
        }
        break;
      case 7:
        EmuDeleteFile(p, a.c_str());
        break;
      case 8:
        EmuMoveFile(p, a.c_str(), Path(in).c_str(), in.Byte() & 1);
        break;
      case 9:
        EmuCopyFile(p, a.c_str(), Path(in).c_str(), in.Byte() & 1);
        break;
      case 10: {
        TEmuFileInfo info{};
        TEmuHandle h = 0;
        if (EmuFindFirstFile(p, a.c_str(), &info, &h) == 0) handles.push_back(h);
        break;
      }
      case 11:
        EmuSetCurrentDirectory(p, a.c_str());
        break;
      case 12: {
        char out[EMU_MAX_PATH];
        std::uint32_t length = 0, part = 0;
        if (EmuSearchPath(p, (in.Byte() & 1) ? Path(in).c_str() : nullptr, a.c_str(), ".exe", out, sizeof out,
                          &length, &part) == 0)
          Check(length < sizeof out && part <= length);
        break;
      }
    }
    CheckVolumes(m);
  }
  EmuCloseAllHandles(p);
  // Only holds after all handles are closed, including those the loop left open.
  Check(m->ObjectBytes == 0 && m->ObjectCount == 0);
  // Repeated because closing handles can change what the volumes hold.
  CheckVolumes(m);
  EmuDestroyMemoryProcess(p);
  EmuDiscardMachineEvents(m);
  EmuFreeFileSystem(m);
  // The machine outlives this input, so the next one depends on this rebuild succeeding.
  Check(EmuInitFileSystem(m));
  return 0;
}
