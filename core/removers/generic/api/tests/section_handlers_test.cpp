// The section and file-mapping handlers called through their real stubs in
// 32-bit and 64-bit guests: kernel32's mappings of files and of the page
// file with their names, protections and views, writes through a view
// flushed into the file, the special section names (known DLLs, physical
// memory), the native calls' refusals, views of whole images reported to
// the client, and the unmapping of another process's image while that
// process is held, the way process hollowing does it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "platform/win_constants.h"
#include "machine/run/client.h"
#include "machine/files/content_store.h"
#include "machine/processes/exception.h"
#include "machine/files/file_object.h"
#include "machine/system/initial_content.h"
#include "machine/images/module.h"
#include "machine/memory/section.h"
#include "machine/files/vfs.h"
#include "support/pe_builder.h"

namespace {

constexpr std::uint32_t kRead = 0x80000000u;
constexpr std::uint32_t kWrite = 0x40000000u;
constexpr std::uint32_t kOpenExisting = 3;
constexpr std::uint32_t kMapWrite = 0x2, kMapRead = 0x4, kMapAll = 0xF001F;
constexpr std::uint32_t kSectionAll = 0xF001F;
constexpr std::uint32_t kSecImage = 0x1000000;

constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kNameExists = 0x40000000;
constexpr std::uint32_t kUnsuccessful = 0xC0000001;
constexpr std::uint32_t kAccessViolation = 0xC0000005;
constexpr std::uint32_t kInvalidHandle = 0xC0000008;
constexpr std::uint32_t kNotMappedView = 0xC0000019;
constexpr std::uint32_t kTypeMismatch = 0xC0000024;
constexpr std::uint32_t kNameNotFound = 0xC0000034;
constexpr std::uint32_t kMappedAlignment = 0xC0000220;

// A guest over a machine with its initial folders and files (the system
// DLLs carry their built-in images), scratch memory and file helpers.
struct TSections {
  explicit TSections(bool is64) : F(is64), S(F, 0x20000) {
    F.Machine()->BuiltinImages = EmuBuiltinImageLookup;
    EmuCreateFolderTree(F.Machine());
    EmuCreateInitialFiles(F.Machine());
    F.Process->FirstOutsideCall = 1;
  }
  std::uint64_t Invalid() const { return F.Is64 ? ~0ULL : 0xFFFFFFFFu; }
  TEmuVfsNode* Node(const char* path) {
    TEmuVfsDirectory* d = nullptr;
    TEmuVfsNode* n = nullptr;
    EmuResolveVfsPath(F.Machine(), path, &d, &n, nullptr);
    return n;
  }
  // The file's bytes (its size's worth of its content stream).
  std::string Content(const char* path, std::uint64_t from = 0, std::uint64_t count = ~0ULL) {
    TEmuVfsNode* n = Node(path);
    if (!n || !n->Content) return "<none>";
    if (count == ~0ULL) count = n->Size > from ? n->Size - from : 0;
    std::string out(count, '\0');
    std::uint32_t got = 0;
    n->Content->ReadAt(std::int64_t(from), out.data(), std::uint32_t(count), &got, nullptr);
    return out;
  }
  // A file of the machine opened through CreateFileA.
  std::uint64_t Open(const char* path, const std::string& bytes, std::uint32_t access = kRead | kWrite) {
    EXPECT_EQ(EmuCreateVfsFileCopy(F.Machine(), path, bytes.data(), std::uint32_t(bytes.size()), 0), 0);
    return F.Call("kernel32!CreateFileA", {S.Ansi(path), access, 7, 0, kOpenExisting, 0, 0}).Rax;
  }
  // A call that queued an event stops the processor once it is complete
  // (so the run reports the event); the guest then returns from it.
  TApiCallResult Finish(TApiCallResult r) {
    return r.Stop == TCpuStatus(EMU_STEP_STOP) ? F.Resume(r) : r;
  }
  // NtMapViewOfSection into `process` (-1 the caller): the status, the base
  // and size written back.
  std::uint32_t MapNt(std::uint64_t section, std::uint64_t process, std::uint64_t* base,
                      std::uint64_t* size, std::uint32_t protection, std::uint64_t offset = 0) {
    const std::uint64_t b = S.Cell(*base), z = S.Cell(*size), o = S.Cell(offset);
    const TApiCallResult r =
        Finish(F.Call("ntdll!NtMapViewOfSection", {section, process, b, 0, 0, o, z, 1, 0, protection}));
    EXPECT_TRUE(r.Returned) << int(r.Stop);
    *base = F.PeekLe(b, F.PointerSize());
    *size = F.PeekLe(z, F.PointerSize());
    return std::uint32_t(r.Rax);
  }
  // NtCreateSection or NtOpenSection of a name: the status and the handle.
  std::uint32_t NtSection(bool create, const std::string& name, std::uint64_t* handle,
                          std::uint64_t fileHandle = 0, std::uint32_t attributes = 0) {
    const std::uint64_t cell = S.Cell();
    const std::uint64_t oa = S.Attributes(name);
    const TApiCallResult r =
        create ? F.Call("ntdll!NtCreateSection", {cell, kSectionAll, oa, 0, 0, attributes, fileHandle})
               : F.Call("ntdll!NtOpenSection", {cell, 4, oa});
    EXPECT_TRUE(r.Returned);
    *handle = F.PeekLe(cell, F.PointerSize());
    return std::uint32_t(r.Rax);
  }
  TEmuSectionObject* SectionOf(std::uint64_t handle) {
    TEmuHandleEntry* e = EmuGetHandleEntry(F.Process, TEmuHandle(handle));
    return e && e->Object && e->Object->Type == EMU_OBJ_SECTION ? reinterpret_cast<TEmuSectionObject*>(e->Object)
                                                               : nullptr;
  }
  std::string ObjectName(std::uint64_t handle) {
    TEmuSectionObject* s = SectionOf(handle);
    std::string name;
    if (s)
      for (unsigned i = 0; i < s->Header.Name.Length / 2u && s->Header.Name.Buffer[i]; ++i)
        name.push_back(char(s->Header.Name.Buffer[i]));
    return name;
  }

  // A process created from a program file of its own (a small PE at the
  // usual base of the bitness, its code all INT3), with its image mapped.
  TEmuProcess* Program(const char* path) {
    TPeBuilder pe;
    pe.Machine = F.Is64 ? 0x8664 : 0x14C;
    pe.Pe32Plus = F.Is64;
    pe.Characteristics = F.Is64 ? 0x0022 : 0x0102;
    pe.ImageBase = ImageBase();
    pe.AddSection(".text", std::vector<std::uint8_t>(0x200, 0xCC));
    const std::vector<std::uint8_t> bytes = pe.Build();
    EXPECT_EQ(EmuCreateVfsFileCopy(F.Machine(), path, bytes.data(), std::uint32_t(bytes.size()), 0), 0);
    TEmuProcess* process = nullptr;
    EXPECT_EQ(F.Machines.Create(&process, path), 0);
    return process;
  }
  std::uint64_t ImageBase() const { return F.Is64 ? 0x140000000ULL : 0x400000; }

  TApiCallFixture F;
  TScratch S;
};

// A page-file mapping and its view, created through kernel32.
struct TPageView {
  std::uint64_t Mapping = 0, Base = 0;
};

TEST(FileMappings, CreateFileMappingTakesTheFiveViewProtectionsOnly) {
  struct {
    std::uint32_t Protect;
    bool Made;
  } cases[] = {{0x01, false}, {0x02, true}, {0x04, true}, {0x08, true}, {0x10, false},
               {0x20, true},  {0x40, true}, {0x80, false}, {0x00, false}, {0x8000004, true}};
  for (bool is64 : {false, true}) {
    TSections t(is64);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.Protect) + (is64 ? " 64-bit" : " 32-bit"));
      const TApiCallResult r = t.F.Call("kernel32!CreateFileMappingA", {t.Invalid(), 0, c.Protect, 0, 0x3000, 0});
      EXPECT_EQ(r.Rax != 0, c.Made);
      EXPECT_EQ(r.LastError, c.Made ? API_ERROR_SUCCESS : API_ERROR_INVALID_PARAMETER);
    }
  }
}

TEST(FileMappings, NamesFindTheSameSectionAndItsFrames) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSections t(is64);
    const TApiCallResult first =
        t.F.Call("kernel32!CreateFileMappingA", {t.Invalid(), 0, 4, 0, 0x2000, t.S.Ansi("PxShared")});
    ASSERT_NE(first.Rax, 0u);
    EXPECT_EQ(first.LastError, 0u);
    const TApiCallResult second =
        t.F.Call("kernel32!CreateFileMappingW", {t.Invalid(), 0, 4, 0, 0x2000, t.S.Wide("pxshared")});
    ASSERT_NE(second.Rax, 0u);
    EXPECT_NE(second.Rax, first.Rax);
    EXPECT_EQ(second.LastError, API_ERROR_ALREADY_EXISTS) << "the existing section, ERROR_ALREADY_EXISTS";
    EXPECT_EQ(t.SectionOf(second.Rax), t.SectionOf(first.Rax));
    const TApiCallResult opened = t.F.Call("kernel32!OpenFileMappingA", {kMapAll, 0, t.S.Ansi("PxShared")});
    ASSERT_NE(opened.Rax, 0u);
    EXPECT_EQ(t.SectionOf(opened.Rax), t.SectionOf(first.Rax));
    const TApiCallResult missing = t.F.Call("kernel32!OpenFileMappingW", {kMapAll, 0, t.S.Wide("PxNone")});
    EXPECT_EQ(missing.Rax, 0u);
    EXPECT_EQ(missing.LastError, API_ERROR_FILE_NOT_FOUND);
    // Two views of one section see each other's writes.
    const std::uint64_t a = t.F.Call("kernel32!MapViewOfFile", {first.Rax, kMapWrite, 0, 0, 0}).Rax;
    const std::uint64_t b = t.F.Call("kernel32!MapViewOfFile", {opened.Rax, kMapRead, 0, 0, 0}).Rax;
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    const std::uint8_t text[] = {'v', 'i', 'e', 'w'};
    ASSERT_EQ(EmuWriteGuestMemory(t.F.Cpu, a + 0x1010, 4, text), CPU_DONE);
    EXPECT_EQ(t.F.Peek(b + 0x1010, 4), std::vector<std::uint8_t>(text, text + 4));
  }
}

TEST(FileMappings, ViewProtectionFollowsTheRequestedAccess) {
  struct {
    std::uint32_t Access, Protection;
  } cases[] = {{kMapRead, 0x02},         {kMapWrite, 0x04},        {kMapWrite | kMapRead, 0x04},
               {kMapAll, 0x04},          {0x20 | kMapRead, 0x20},  {0x20 | kMapWrite, 0x40},
               {0x20 | 0x6, 0x40},       {0x1, 0x08},              {0x20, 0x01},
               {0x0, 0x01},              {0x1 | kMapRead, 0x02}};
  for (bool is64 : {false, true}) {
    TSections t(is64);
    const std::uint64_t mapping = t.F.Call("kernel32!CreateFileMappingA", {t.Invalid(), 0, 0x40, 0, 0x1000, 0}).Rax;
    ASSERT_NE(mapping, 0u);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.Access) + (is64 ? " 64-bit" : " 32-bit"));
      const std::uint64_t base = t.F.Call("kernel32!MapViewOfFile", {mapping, c.Access, 0, 0, 0}).Rax;
      ASSERT_NE(base, 0u);
      const TEmuSectionView* view = EmuFindSectionView(t.F.Process, base);
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(view->Protection, c.Protection);
      EXPECT_EQ(t.F.Call("kernel32!UnmapViewOfFile", {base}).Rax, 1u);
    }
    // A read-only page-file section gives no writable view.
    const std::uint64_t readOnly = t.F.Call("kernel32!CreateFileMappingA", {t.Invalid(), 0, 2, 0, 0x1000, 0}).Rax;
    const TApiCallResult refused = t.F.Call("kernel32!MapViewOfFile", {readOnly, kMapWrite, 0, 0, 0});
    EXPECT_EQ(refused.Rax, 0u);
    EXPECT_EQ(refused.LastError, API_ERROR_ACCESS_DENIED);
    const TApiCallResult notSection = t.F.Call("kernel32!MapViewOfFileEx", {t.Invalid(), kMapRead, 0, 0, 0, 0});
    EXPECT_EQ(notSection.Rax, 0u);
    EXPECT_EQ(notSection.LastError, API_ERROR_INVALID_HANDLE);
  }
}

// A dropper's round trip: map its file, write through the view, flush,
// unmap, read the change back with ReadFile; the file keeps its size and
// its last close reports it written.
TEST(FileMappings, WritesThroughAViewReachTheFileWhenFlushed) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSections t(is64);
    const std::uint64_t file = t.Open("C:\\mapped.bin", std::string(5000, 'a'));
    ASSERT_NE(file, t.Invalid());
    const std::uint64_t mapping = t.F.Call("kernel32!CreateFileMappingA", {file, 0, 4, 0, 0, 0}).Rax;
    ASSERT_NE(mapping, 0u);
    const std::uint64_t base = t.F.Call("kernel32!MapViewOfFile", {mapping, kMapWrite, 0, 0, 0}).Rax;
    ASSERT_NE(base, 0u);
    const std::uint8_t text[] = {'X', 'Y', 'Z'};
    ASSERT_EQ(EmuWriteGuestMemory(t.F.Cpu, base + 4106, 3, text), CPU_DONE);
    // Bytes past the file's end in its last page are no part of the file.
    ASSERT_EQ(EmuWriteGuestMemory(t.F.Cpu, base + 5005, 3, text), CPU_DONE);
    t.F.Events();
    // A range that leaves the view is refused.
    const TApiCallResult outside = t.F.Call("kernel32!FlushViewOfFile", {base + 0x1000, 0x2000});
    EXPECT_EQ(outside.Rax, 0u);
    EXPECT_EQ(outside.LastError, API_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(t.Content("C:\\mapped.bin").substr(4106, 3), "aaa") << "nothing flushed yet";
    EXPECT_EQ(t.F.Call("kernel32!FlushViewOfFile", {base + 0x1000, 0}).Rax, 1u);
    EXPECT_EQ(t.Content("C:\\mapped.bin", 4100, 12), "aaaaaaXYZaaa");
    EXPECT_EQ(t.Node("C:\\mapped.bin")->Size, 5000u);
    EXPECT_EQ(t.Content("C:\\mapped.bin", 5000, 16), std::string(16, '\0'))
        << "what lies past the end in the view's last page stays out of the file";
    EXPECT_EQ(t.Node("C:\\mapped.bin")->Flags & 0x108u, 0x108u);
    // Unmapped by an address inside the view; a second time there is none.
    EXPECT_EQ(t.F.Call("kernel32!UnmapViewOfFile", {base + 0x10}).Rax, 1u);
    const TApiCallResult again = t.F.Call("kernel32!UnmapViewOfFile", {base});
    EXPECT_EQ(again.Rax, 0u);
    EXPECT_EQ(again.LastError, API_ERROR_INVALID_ADDRESS);
    // ReadFile sees the change.
    const std::uint64_t buffer = t.S.Take(16), count = t.S.Cell();
    EXPECT_EQ(t.F.Call("kernel32!SetFilePointer", {file, 4106, 0, 0}).Rax, 4106u);
    EXPECT_EQ(t.F.Call("kernel32!ReadFile", {file, buffer, 16, count, 0}).Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(count, 4), 16u);
    EXPECT_EQ(t.F.Peek(buffer, 4), (std::vector<std::uint8_t>{'X', 'Y', 'Z', 'a'}));
    EXPECT_EQ(t.F.Call("kernel32!CloseHandle", {mapping}).Rax, 1u);
    EXPECT_EQ(t.F.Call("kernel32!CloseHandle", {file}).Rax, 1u);
    const std::vector<TEmuMachineEvent> events = t.F.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, EMU_EV_FILE_WRITTEN);
    EXPECT_EQ(events[0].FileInfo.Size, 5000u);
  }
}

TEST(FileMappings, FlushingAReadOnlyViewWritesNothing) {
  for (bool is64 : {false, true}) {
    TSections t(is64);
    const std::uint64_t file = t.Open("C:\\ro.bin", std::string(100, 'r'), kRead);
    const std::uint64_t mapping = t.F.Call("kernel32!CreateFileMappingA", {file, 0, 8, 0, 0, 0}).Rax;
    ASSERT_NE(mapping, 0u);
    const std::uint64_t base = t.F.Call("kernel32!MapViewOfFile", {mapping, 1, 0, 0, 0}).Rax;
    ASSERT_NE(base, 0u);
    const std::uint8_t b = 'w';
    ASSERT_EQ(EmuWriteGuestMemory(t.F.Cpu, base, 1, &b), CPU_DONE) << "copy on write";
    EXPECT_EQ(t.F.Call("kernel32!FlushViewOfFile", {base, 0}).Rax, 1u);
    EXPECT_EQ(t.Content("C:\\ro.bin"), std::string(100, 'r'));
  }
}

TEST(NtSections, KnownDllNamesOpenTheImageSectionOfTheSystemDll) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSections t(is64);
    std::uint64_t opened = 0, created = 0, other = 0;
    EXPECT_EQ(t.NtSection(false, "\\KnownDlls\\kernel32.dll", &opened), kSuccess);
    ASSERT_NE(opened, 0u);
    const TEmuSectionObject* s = t.SectionOf(opened);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Kind, std::uint32_t(EMU_SECTION_IMAGE));
    char expected[16];
    std::snprintf(expected, sizeof expected, "Image%08X",
                  std::uint32_t(t.Node("C:\\WINDOWS\\system32\\kernel32.dll")->UniqueId));
    EXPECT_EQ(t.ObjectName(opened), expected);
    EXPECT_EQ(t.NtSection(true, "\\knowndlls\\KERNEL32.DLL", &created), kNameExists);
    EXPECT_EQ(t.SectionOf(created), s) << "the section the first request made";
    // ntdll.dll is no known DLL; an unknown name fails like any missing one.
    EXPECT_EQ(t.NtSection(false, "\\KnownDlls\\ntdll.dll", &other), kNameNotFound);
    EXPECT_EQ(t.NtSection(false, "\\KnownDlls\\nothing.dll", &other), kNameNotFound);
    // A name far longer than the system folder's path takes is refused, not
    // cut into something else.
    EXPECT_EQ(t.NtSection(false, "\\KnownDlls\\" + std::string(240, 'k') + ".dll", &other), kNameNotFound);
    // The 32-bit folder's name only in a 64-bit process.
    EXPECT_EQ(t.NtSection(false, "\\KnownDlls32\\user32.dll", &other), is64 ? kSuccess : kNameNotFound);
  }
}

TEST(NtSections, PhysicalMemoryIsAOneGigabyteSectionWithPageOffsets) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSections t(is64);
    std::uint64_t created = 0, opened = 0;
    EXPECT_EQ(t.NtSection(true, "\\Device\\PhysicalMemory", &created), kNameExists);
    EXPECT_EQ(t.NtSection(false, "\\device\\physicalmemory", &opened), kSuccess);
    ASSERT_NE(t.SectionOf(created), nullptr);
    EXPECT_EQ(t.SectionOf(opened), t.SectionOf(created));
    EXPECT_EQ(t.SectionOf(created)->Size, 0x40000000u);
    std::uint64_t base = 0, size = 0x2000;
    EXPECT_EQ(t.MapNt(created, t.Invalid(), &base, &size, 4, 0x1000), kSuccess);
    EXPECT_EQ(size, 0x2000u);
    // An ordinary page-file section takes view offsets in 64 KB steps.
    const std::uint64_t plain = t.F.Call("kernel32!CreateFileMappingA", {t.Invalid(), 0, 4, 0, 0x20000, 0}).Rax;
    base = 0;
    size = 0x1000;
    EXPECT_EQ(t.MapNt(plain, t.Invalid(), &base, &size, 4, 0x1000), kMappedAlignment);
    EXPECT_EQ(base, 0u) << "nothing written back on failure";
  }
}

TEST(NtSections, CreatingFromAFileAndTheRefusalsOfMapping) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSections t(is64);
    const std::uint64_t file = t.Open("C:\\data.bin", std::string(300, 'd'));
    std::uint64_t section = 0;
    ASSERT_EQ(t.NtSection(true, "\\BaseNamedObjects\\PxData", &section, file, 0x8000000 | 4), kSuccess);
    ASSERT_NE(t.SectionOf(section), nullptr);
    EXPECT_EQ(t.SectionOf(section)->Size, 300u);
    std::uint64_t reopened = 0;
    EXPECT_EQ(t.NtSection(false, "\\BaseNamedObjects\\pxdata", &reopened), kSuccess);
    EXPECT_EQ(t.SectionOf(reopened), t.SectionOf(section));
    const std::uint64_t unwritable = t.F.Allocate(0x1000, 0x02);
    const std::uint64_t cell = t.S.Cell(), size = t.S.Cell();
    struct {
      const char* What;
      std::uint64_t Section, Process, Base, Size;
      std::uint32_t Status;
    } cases[] = {
        {"read-only base cell", section, t.Invalid(), unwritable, size, kAccessViolation},
        {"no size cell", section, t.Invalid(), cell, 0, kAccessViolation},
        {"no such section", 0x7FF0, t.Invalid(), cell, size, kInvalidHandle},
        {"a file is no section", file, t.Invalid(), cell, size, kTypeMismatch},
        {"no such process", section, 0x7FF0, cell, size, kInvalidHandle},
        {"a file is no process", section, file, cell, size, kTypeMismatch},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.What);
      const TApiCallResult r =
          t.F.Call("ntdll!NtMapViewOfSection", {c.Section, c.Process, c.Base, 0, 0, 0, c.Size, 1, 0, 4});
      EXPECT_EQ(r.Rax, c.Status);
    }
    EXPECT_EQ(t.F.Process->FirstView, nullptr);
    // Creation refusals: a null handle cell, a size that cannot be read.
    EXPECT_EQ(t.F.Call("ntdll!NtCreateSection", {unwritable, kSectionAll, 0, 0, 4, 0x8000000, file}).Rax,
              kAccessViolation);
    EXPECT_EQ(t.F.Call("ntdll!NtCreateSection", {cell, kSectionAll, 0, 8, 4, 0x8000000, file}).Rax,
              kAccessViolation);
    EXPECT_EQ(t.F.Call("ntdll!NtOpenSection", {cell, 4, 0}).Rax, kAccessViolation);
    // Unmapping: no view there, and an address inside a view.
    EXPECT_EQ(t.F.Call("ntdll!NtUnmapViewOfSection", {t.Invalid(), 0x10000}).Rax, kNotMappedView);
    std::uint64_t base = 0, length = 0;
    ASSERT_EQ(t.MapNt(section, t.Invalid(), &base, &length, 2), kSuccess);
    EXPECT_EQ(length, 0x1000u);
    EXPECT_EQ(t.F.Peek(base + 299, 2), (std::vector<std::uint8_t>{'d', 0}));
    EXPECT_EQ(t.F.Call("ntdll!ZwUnmapViewOfSection", {t.Invalid(), base + 0x123}).Rax, kSuccess);
    EXPECT_EQ(EmuFindSectionView(t.F.Process, base), nullptr);
  }
}

// A view of a whole image is reported to the client; unmapping it by an
// address inside takes the module record at the view's base with it.
TEST(NtSections, WholeImageViewsAreReportedAndTheirModuleRecordGoes) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSections t(is64);
    std::uint64_t image = 0;
    ASSERT_EQ(t.NtSection(false, "\\KnownDlls\\shlwapi.dll", &image), kSuccess);
    t.F.Events();
    std::uint64_t base = 0, size = 0;
    const std::uint32_t st = t.MapNt(image, t.Invalid(), &base, &size, 0x80);
    EXPECT_TRUE(st == kSuccess || st == 0x40000003u) << std::hex << st;
    ASSERT_NE(base, 0u);
    std::vector<TEmuMachineEvent> events = t.F.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, EMU_EV_IMAGE_MAPPED);
    EXPECT_EQ(events[0].ImageInfo.Base, base);
    EXPECT_EQ(events[0].ImageInfo.ImageSize, size);
    EXPECT_EQ(events[0].ImageInfo.Path, nullptr);
    EXPECT_EQ(events[0].Thread, t.F.Thread);
    // A module record at the view's base, as the loader keeps one.
    bool already = false;
    TEmuModule* m = EmuFindOrAllocModule(t.F.Process, "C:\\WINDOWS\\system32\\shlwapi.dll", &already);
    ASSERT_NE(m, nullptr);
    m->Base = base;
    m->ImageSize = std::uint32_t(size);
    m->Flags |= EMU_MOD_VIEW_MAPPED | EMU_MOD_DLL;
    const std::uint32_t slot = m->Slot;
    // A data view is no image.
    const std::uint64_t data = t.F.Call("kernel32!CreateFileMappingA", {t.Invalid(), 0, 4, 0, 0x1000, 0}).Rax;
    const std::uint64_t dataView = t.F.Call("kernel32!MapViewOfFile", {data, kMapWrite, 0, 0, 0}).Rax;
    ASSERT_NE(dataView, 0u);
    EXPECT_TRUE(t.F.Events().empty());
    EXPECT_EQ(t.F.Call("kernel32!UnmapViewOfFile", {dataView}).Rax, 1u);
    EXPECT_TRUE(t.F.Events().empty());
    // The image unmapped through an address well inside it.
    EXPECT_EQ(t.Finish(t.F.Call("kernel32!UnmapViewOfFile", {base + 0x1234})).Rax, 1u);
    events = t.F.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, EMU_EV_IMAGE_UNMAPPED);
    EXPECT_EQ(events[0].ImageInfo.Base, base);
    EXPECT_EQ(events[0].ImageInfo.ModuleIndex, slot);
    EXPECT_EQ(m->Base, 0u) << "the record is emptied";
    EXPECT_EQ(EmuModuleAt(t.F.Process, base), nullptr);
    EXPECT_EQ(EmuFindSectionView(t.F.Process, base), nullptr);
  }
}

// A debugged process's view of a whole image is a DLL load to its
// debugger, which holds the process until it goes on.
TEST(NtSections, ADebuggerHearsOfWholeImageViews) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSections t(is64);
    std::uint64_t image = 0;
    ASSERT_EQ(t.NtSection(false, "\\KnownDlls\\shlwapi.dll", &image), kSuccess);
    TEmuProcess* tool = t.Program("C:\\debugger.exe");
    ASSERT_NE(tool, nullptr);
    TEmuThread* debugger = t.F.NewThread(tool);
    ASSERT_NE(debugger, nullptr);
    t.F.Process->Debugger = debugger;
    const TApiCallResult r = t.F.Call("kernel32!MapViewOfFile", {image, kMapRead, 0, 0, 0});
    EXPECT_EQ(r.Stop, TCpuStatus(EMU_STEP_SWITCH)) << "the caller is held for its debugger";
    const std::uint64_t base = is64 ? t.F.Cpu->Gpr[CPU_RAX] : t.F.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFFu;
    ASSERT_NE(EmuFindSectionView(t.F.Process, base), nullptr);
    EXPECT_EQ(t.F.Thread->SuspendCount, 1u);
    ASSERT_EQ(debugger->DebugEventCount, 1u);
    const std::uint8_t* record = debugger->DebugEventHead->Record;
    EXPECT_EQ(record[0], 6u) << "LOAD_DLL_DEBUG_EVENT";
    const unsigned p = t.F.PointerSize(), u = is64 ? 16 : 12;
    std::uint64_t loaded = 0;
    for (unsigned i = 0; i < p; ++i) loaded |= std::uint64_t(record[u + p + i]) << (8 * i);
    EXPECT_EQ(loaded, base);
    // A data view is no DLL load.
    t.F.Thread->SuspendCount = 0;
    const std::uint64_t data = t.F.Call("kernel32!CreateFileMappingA", {t.Invalid(), 0, 4, 0, 0x1000, 0}).Rax;
    EXPECT_NE(t.F.Call("kernel32!MapViewOfFile", {data, kMapRead, 0, 0, 0}).Rax, 0u);
    EXPECT_EQ(debugger->DebugEventCount, 1u);
    t.F.Process->Debugger = nullptr;
  }
}

// Process hollowing: a child created from its program file (its image
// mapped, its thread held, as a suspended creation leaves it) is ready for
// another process's unmap of that image, allocation, write and context
// change; once resumed it runs the code put there. While a thread of the
// child can still run before its loader has, the parent's calls wait.
TEST(NtSections, HollowingAHeldChildRunsTheReplacedCode) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSections t(is64);
    TEmuProcess* child = t.Program("C:\\child.exe");
    ASSERT_NE(child, nullptr);
    TEmuThread* childThread = t.F.NewThread(child);
    ASSERT_NE(childThread, nullptr);
    const std::uint64_t base = t.ImageBase();
    ASSERT_NE(EmuFindSectionView(child, base), nullptr) << "the child's own image";
    ASSERT_TRUE(child->Modules && child->Modules[0].Base == base);
    TEmuHandle process = 0, thread = 0;
    ASSERT_EQ(EmuCreateHandle(t.F.Process, child->Object, 0x1F0FFF, 0, 0, &process), 0);
    EmuReferenceObject(child->Object);
    ASSERT_EQ(EmuCreateHandle(t.F.Process, childThread->Object, 0x1F03FF, 0, 0, &thread), 0);
    EmuReferenceObject(childThread->Object);
    child->LoaderStarted = 0;
    t.F.Events();

    // A child that can still run is waited for: the call is issued again.
    childThread->SuspendCount = 0;
    const TApiCallResult waiting = t.F.Call("ntdll!NtUnmapViewOfSection", {process, base});
    EXPECT_FALSE(waiting.Returned);
    EXPECT_EQ(waiting.Stop, TCpuStatus(EMU_STEP_SWITCH));
    EXPECT_NE(EmuFindSectionView(child, base), nullptr);
    // A call that fails on its own arguments answers at once.
    const TApiCallResult refused = t.F.Call("ntdll!NtMapViewOfSection",
                                            {0x7FF0, process, t.S.Cell(), 0, 0, 0, t.S.Cell(), 1, 0, 4});
    EXPECT_TRUE(refused.Returned);
    EXPECT_EQ(refused.Rax, kInvalidHandle);

    // Every thread held: the parent goes on, and the image goes by an
    // address inside it, with its module record.
    childThread->SuspendCount = 1;
    const TApiCallResult unmapped = t.Finish(t.F.Call("ntdll!NtUnmapViewOfSection", {process, base + 0x1000}));
    ASSERT_TRUE(unmapped.Returned);
    EXPECT_EQ(unmapped.Rax, kSuccess);
    EXPECT_EQ(EmuFindSectionView(child, base), nullptr);
    EXPECT_EQ(child->Modules[0].Base, 0u);
    const std::vector<TEmuMachineEvent> events = t.F.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, EMU_EV_IMAGE_UNMAPPED);
    EXPECT_EQ(events[0].ImageInfo.Base, base);
    EXPECT_EQ(events[0].ImageInfo.OwnerProcess, child);
    EXPECT_EQ(events[0].Process, t.F.Process);

    // A view mapped into the held child from the parent.
    const std::uint64_t data = t.F.Call("kernel32!CreateFileMappingA", {t.Invalid(), 0, 4, 0, 0x1000, 0}).Rax;
    std::uint64_t dataBase = 0, dataSize = 0;
    EXPECT_EQ(t.MapNt(data, process, &dataBase, &dataSize, 4), kSuccess);
    EXPECT_NE(EmuFindSectionView(child, dataBase), nullptr);
    EXPECT_EQ(EmuFindSectionView(t.F.Process, dataBase), nullptr);

    // The replacement: mov dword [base + 0x800], 0x600DF00D; int3 (64-bit:
    // RIP-relative).
    std::vector<std::uint8_t> code{0xC7, 0x05, 0xF6, 0x07, 0, 0, 0x0D, 0xF0, 0x0D, 0x60, 0xCC};
    if (!is64)
      for (unsigned i = 0; i < 4; ++i) code[2 + i] = std::uint8_t((base + 0x800) >> (8 * i));
    EXPECT_EQ(t.F.Call("kernel32!VirtualAllocEx", {process, base, 0x1000, 0x3000, 0x40}).Rax, base);
    const std::uint64_t source = t.S.Bytes(code), written = t.S.Cell();
    EXPECT_EQ(t.F.Call("kernel32!WriteProcessMemory", {process, base, source, code.size(), written}).Rax, 1u);
    // The thread's context with its instruction pointer at the new code.
    const unsigned contextSize = is64 ? 1232 : 716;
    const std::uint64_t context = (t.S.Take(contextSize + 16) + 15) & ~15ULL;
    const unsigned flagsAt = is64 ? 0x30 : 0, ipAt = is64 ? 0xF8 : 0xB8;
    t.F.PokeLe(context + flagsAt, is64 ? 0x10000B : 0x10007, 4);
    ASSERT_EQ(t.F.Call("kernel32!GetThreadContext", {thread, context}).Rax, 1u);
    t.F.PokeLe(context + ipAt, base, is64 ? 8 : 4);
    ASSERT_EQ(t.F.Call("kernel32!SetThreadContext", {thread, context}).Rax, 1u);
    EXPECT_EQ(t.F.Call("kernel32!ResumeThread", {thread}).Rax, 1u);
    EXPECT_EQ(childThread->SuspendCount, 0u);
    const TApiCallResult ran = t.F.Resume(TApiCallResult{}, childThread);
    EXPECT_EQ(ran.Stop, TCpuStatus(CPU_FAULT_BP));
    EXPECT_EQ(t.F.PeekLe(base + 0x800, 4, child), 0x600DF00Du);
  }
}

}  // namespace
