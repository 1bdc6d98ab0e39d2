// The client interface of the machine: engine gate, machine-only creation,
// sample placement and guest paths, filter and override lists, fixed
// answers, process-memory accessors and thread status.
#include "api/api_dispatch.h"
#include "machine/run/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine/files/content_store.h"
#include "machine/memory/guest_memory.h"
#include "machine/system/initial_content.h"
#include "machine/processes/process.h"
#include "machine/system/registry.h"
#include "machine/files/vfs.h"
#include "runtime/stream.h"
#include "support/pe_builder.h"

namespace {

// A machine made by EmuCreateMachine with "build only": file system,
// registry and folders, no process.
struct TBuiltMachine {
  // EmuStartup has to come first, since creation is refused while the engine gate is closed. The
  // build-only flag is added to whatever the caller passes, so a test can ask for a 64-bit machine
  // and still get no initial process. If creation fails, Result keeps the code and Machine stays
  // null.
  explicit TBuiltMachine(std::uint32_t flags = EMU_MF_BUILD_ONLY) {
    EmuStartup();
    EmuInitMachineConfig(&Config, nullptr);
    Config.Api = &g_ApiMachineInterface;
    Config.Flags = flags | EMU_MF_BUILD_ONLY;
    Result = EmuCreateMachine(&Machine, &Config);
    // The folder tree is made by a separate call after creation, and the tests that look up
    // C:\WINDOWS folders depend on it.
    if (Machine) EmuCreateFolderTree(Machine);
  }
  ~TBuiltMachine() {
    if (Machine) EmuDestroyMachine(Machine);
  }
  // The object owns Machine, and a copy would destroy it a second time.
  TBuiltMachine(const TBuiltMachine&) = delete;
  TBuiltMachine& operator=(const TBuiltMachine&) = delete;

  // The content of a file node of the machine's file system.
  std::vector<std::uint8_t> FileContent(const char* path) {
    // A path without a node and a node without content both give an empty vector, the same as an
    // empty file, so a test that must tell them apart uses Node() as well.
    TEmuVfsDirectory* dir = nullptr;
    TEmuVfsNode* node = nullptr;
    EmuResolveVfsPath(Machine, path, &dir, &node, nullptr);
    if (!node || !node->Content) return {};
    int64_t size = 0;
    node->Content->GetSize(&size);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    std::uint32_t got = 0;
    // An empty file skips the read and leaves got at 0. After a short read, the resize below trims
    // the buffer to the bytes that really arrived.
    if (size) node->Content->ReadAt(0, out.data(), std::uint32_t(size), &got, nullptr);
    out.resize(got);
    return out;
  }
  // The node belongs to the machine's file system and is not to be freed by the caller. The result
  // is null when the path leads to no node.
  TEmuVfsNode* Node(const char* path) {
    TEmuVfsDirectory* dir = nullptr;
    TEmuVfsNode* node = nullptr;
    EmuResolveVfsPath(Machine, path, &dir, &node, nullptr);
    return node;
  }

  TEmuMachineConfig Config{};
  TEmuMachine* Machine = nullptr;
  TResultCode Result = 0;
};

TEST(ClientGate, CreationWaitsForStartupAndStartupAnswersItsPreviousState) {
  // The gate is shared by the whole test binary and the fixture opens it, so the closed state can
  // be checked only if no earlier test has called EmuStartup.
  if (EmuEngineGate() == 0) {
    // Only the first test of the binary to touch the gate sees it closed.
    TEmuMachineConfig config;
    EmuInitMachineConfig(&config, nullptr);
    config.Api = &g_ApiMachineInterface;
    config.Flags = EMU_MF_BUILD_ONLY;
    TEmuMachine* slot = nullptr;
    EXPECT_EQ(EmuCreateMachine(&slot, &config), MakeResultCode(0xE0010040u));
    EXPECT_EQ(slot, nullptr);
    TEmuSampleFile sample{};
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    sample.Buffer = bytes;
    sample.BufferLength = 4;
    // The closed gate answers before the sample is placed, so a null machine can be passed here.
    EXPECT_EQ(EmuPlaceSample(nullptr, &sample), RC_EMPTY);
    // The return value is the state before the call: 0 for the call that opens the gate, 2 for
    // each one after it.
    EXPECT_EQ(EmuStartup(), 0);
  }
  EXPECT_EQ(EmuStartup(), 2);
  EXPECT_EQ(EmuEngineGate(), 2);
}

TEST(ClientCreate, BuildOnlyMachineHasContentButNoProcess) {
  TBuiltMachine m;
  ASSERT_EQ(m.Result, 0);
  ASSERT_NE(m.Machine, nullptr);
  EXPECT_TRUE(EmuListEmpty(&m.Machine->Processes));
  // The fixture sets no name, so this is the default one.
  EXPECT_STREQ(m.Machine->ComputerName, "QORVA");
  EXPECT_NE(m.Machine->Registry, nullptr);
  // The folder tree of the initial content exists.
  ASSERT_NE(m.Node("C:\\WINDOWS\\Temp"), nullptr);
  EXPECT_EQ(m.Node("C:\\WINDOWS\\Temp")->Type, std::uint32_t(EMU_VFS_FOLDER));
}

TEST(ClientCreate, NullComputerNameAndSwitchedOffContent) {
  EmuStartup();
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  // A null name set after the defaults were filled in must still end in the default name, not in
  // an empty or null one.
  config.ComputerName = nullptr;
  config.Flags = EMU_MF_BUILD_ONLY | EMU_MF_NO_REGISTRY | EMU_MF_NO_NETWORK | EMU_MF_NO_SERVICES;
  TEmuMachine* machine = nullptr;
  ASSERT_EQ(EmuCreateMachine(&machine, &config), 0);
  EXPECT_STREQ(machine->ComputerName, "QORVA");
  // Each switched-off part has its own sign: a null registry, null local sockets and an empty
  // service list.
  EXPECT_EQ(machine->Registry, nullptr);
  EXPECT_EQ(machine->LocalSockets, nullptr);
  EXPECT_TRUE(EmuListEmpty(&machine->Services));
  EmuDestroyMachine(machine);
}

// ---------------------------------------------------------------------------
struct TPathCase {
  const char* Name;
  const char* Requested;
  // Takes part only when Flags holds EMU_SF_PATH_FROM_HOST and Requested is null.
  const char* Host;
  std::uint32_t Flags;
  std::uint16_t Characteristics;  // 0: no header copy
  const char* Expected;
};

class ClientGuestPath : public ::testing::TestWithParam<TPathCase> {};

// Only the fields a case names are set, and the path is made without any machine. Headers stays
// null when the case gives no characteristics, which leaves the kind of image unknown.
TEST_P(ClientGuestPath, IsMadeFromTheRequestOrTheHostPath) {
  const TPathCase& c = GetParam();
  TEmuSampleFile sample{};
  sample.RequestedPath = c.Requested;
  sample.HostPath = c.Host;
  sample.Flags = c.Flags;
  std::uint8_t headers[EMU_IMAGE_HEADERS_SIZE] = {};
  if (c.Characteristics) {
    // The header copy starts at the PE signature. Characteristics lies 18 bytes into the COFF
    // header that follows the 4 signature bytes, so at 22, low byte first: 0x2102 is stored as
    // 0x02, 0x21.
    headers[22] = std::uint8_t(c.Characteristics);
    headers[23] = std::uint8_t(c.Characteristics >> 8);
    sample.Headers = headers;
  }
  ASSERT_EQ(EmuMakeSampleGuestPath(&sample), 0);
  ASSERT_NE(sample.GuestPath, nullptr);
  EXPECT_STREQ(sample.GuestPath, c.Expected);
  // The flag marks a path that was allocated for the sample, which is why the test has to free it.
  EXPECT_TRUE(sample.Flags & EMU_SF_PATH_ALLOCATED);
  std::free(sample.GuestPath);
}

// The cases fix the order of choice: a requested path, then the host path if its flag is set, then
// the default name in the Temp folder. A host path loses its drive or leading dots and is put
// under C: with backslashes. For the extension, the driver flag beats the DLL bit 0x2000 of the
// characteristics, and forcing EXE beats forcing DLL. The last argument turns each case's name
// into the test's name, so names must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientGuestPath,
    ::testing::Values(
        TPathCase{"DefaultExe", nullptr, nullptr, 0, 0, "C:\\WINDOWS\\Temp\\mwsmpl.exe"},
        TPathCase{"DefaultDll", nullptr, nullptr, 0, 0x2102, "C:\\WINDOWS\\Temp\\mwsmpl.dll"},
        TPathCase{"DefaultDriver", nullptr, nullptr, EMU_SF_DRIVER, 0x2102,
                  "C:\\WINDOWS\\Temp\\mwsmpl.sys"},
        TPathCase{"HostOnDriveD", nullptr, "D:\\tools\\x\\run.bin", EMU_SF_PATH_FROM_HOST, 0,
                  "C:\\tools\\x\\run.bin"},
        TPathCase{"HostParentRelative", nullptr, "..\\a\\b.exe", EMU_SF_PATH_FROM_HOST, 0,
                  "C:\\a\\b.exe"},
        TPathCase{"HostCurrentRelative", nullptr, "./a/b.exe", EMU_SF_PATH_FROM_HOST, 0,
                  "C:\\a\\b.exe"},
        TPathCase{"HostAbsolutePosix", nullptr, "/srv/samples/s.exe", EMU_SF_PATH_FROM_HOST, 0,
                  "C:\\srv\\samples\\s.exe"},
        TPathCase{"HostIgnoredWithoutFlag", nullptr, "D:\\x.exe", 0, 0,
                  "C:\\WINDOWS\\Temp\\mwsmpl.exe"},
        TPathCase{"RequestedWins", "C:/in/put.scr", "D:\\x.exe", EMU_SF_PATH_FROM_HOST, 0,
                  "C:\\in\\put.scr"},
        TPathCase{"KindExtensionDll", "C:\\a\\lib.tmp", nullptr, EMU_SF_KIND_EXTENSION, 0x2102,
                  "C:\\a\\lib.dll"},
        TPathCase{"KindExtensionNoDot", "C:\\a\\prog", nullptr, EMU_SF_KIND_EXTENSION, 0x0102,
                  "C:\\a\\prog.exe"},
        TPathCase{"KindExtensionDriver", "C:\\a\\d.x", nullptr,
                  EMU_SF_KIND_EXTENSION | EMU_SF_DRIVER, 0x0102, "C:\\a\\d.sys"},
        TPathCase{"ForceExeBeatsDll", "C:\\a\\b.c", nullptr, EMU_SF_FORCE_EXE | EMU_SF_FORCE_DLL,
                  0, "C:\\a\\b.exe"},
        TPathCase{"ForceDllLongerExtension", "C:\\a\\b.html", nullptr, EMU_SF_FORCE_DLL, 0,
                  "C:\\a\\b.dll"},
        // A dot in a folder name is not the file's extension.
        TPathCase{"DottedFolder", "C:\\v1.2\\prog", nullptr, EMU_SF_FORCE_EXE, 0,
                  "C:\\v1.2\\prog.exe"}),
    [](const ::testing::TestParamInfo<TPathCase>& info) { return std::string(info.param.Name); });

TEST(ClientGuestPath, PresetPathIsKeptAsTheClientMadeIt) {
  char preset[] = "C:/mine/keep.bin";
  TEmuSampleFile sample{};
  sample.GuestPath = preset;
  sample.Flags = EMU_SF_FORCE_EXE;
  ASSERT_EQ(EmuMakeSampleGuestPath(&sample), 0);
  // The same pointer comes back, so no copy was allocated; the slashes and the .bin extension also
  // stay, even though EMU_SF_FORCE_EXE is set.
  EXPECT_EQ(sample.GuestPath, preset);
  EXPECT_STREQ(preset, "C:/mine/keep.bin");
}

// ---------------------------------------------------------------------------
TEST(ClientPlaceSample, BufferBecomesAReadOnlyFileAtItsGuestPath) {
  TBuiltMachine m;
  std::vector<std::uint8_t> exe = BuildSimpleExe();
  TEmuSampleFile sample{};
  sample.Buffer = exe.data();
  sample.BufferLength = std::uint32_t(exe.size());
  sample.RequestedPath = "C:\\work\\in.bin";
  // Forcing EXE changes the requested in.bin to in.exe, so the file is looked up below under the
  // new name.
  sample.Flags = EMU_SF_HEADERS_REQUIRED | EMU_SF_FORCE_EXE;
  ASSERT_EQ(EmuPlaceSample(m.Machine, &sample), 0);
  EXPECT_EQ(m.FileContent("C:\\work\\in.exe"), exe);
  TEmuVfsNode* node = m.Node("C:\\work\\in.exe");
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->Flags & EMU_VFS_READ_ONLY_CONTENT);
  // Every piece the machine made for placement was released.
  EXPECT_EQ(sample.GuestPath, nullptr);
  EXPECT_EQ(sample.Headers, nullptr);
  EXPECT_EQ(sample.Content, nullptr);
}

TEST(ClientPlaceSample, KeptHeadersDescribeTheImage) {
  TBuiltMachine m;
  // The argument 0x2102 carries the DLL bit, and EMU_SF_KIND_EXTENSION then turns the default name
  // into mwsmpl.dll.
  std::vector<std::uint8_t> dll = BuildSimpleExe(0x2102);
  TEmuSampleFile sample{};
  sample.Buffer = dll.data();
  sample.BufferLength = std::uint32_t(dll.size());
  // The two keep flags leave the header copy and the guest path with the caller, who frees both at
  // the end of the test.
  sample.Flags = EMU_SF_KIND_EXTENSION | EMU_SF_KEEP_HEADERS | EMU_SF_KEEP_GUEST_PATH;
  ASSERT_EQ(EmuPlaceSample(m.Machine, &sample), 0);
  ASSERT_NE(sample.Headers, nullptr);
  const auto* h = static_cast<const std::uint8_t*>(sample.Headers);
  EXPECT_EQ(std::memcmp(h, "PE\0\0", 4), 0);
  // The Machine field follows the signature, low byte first; 0x14C is the i386 value.
  EXPECT_EQ(h[4] | (h[5] << 8), 0x14C);
  EXPECT_STREQ(sample.GuestPath, "C:\\WINDOWS\\Temp\\mwsmpl.dll");
  EXPECT_EQ(m.FileContent("C:\\WINDOWS\\Temp\\mwsmpl.dll"), dll);
  std::free(sample.Headers);
  std::free(sample.GuestPath);
}

TEST(ClientPlaceSample, RefusalsLeaveNothingBehind) {
  TBuiltMachine m;
  // Not a PE file while headers are required.
  std::vector<std::uint8_t> text(300, 'A');
  TEmuSampleFile sample{};
  sample.Buffer = text.data();
  sample.BufferLength = std::uint32_t(text.size());
  sample.RequestedPath = "C:\\t\\text.exe";
  sample.Flags = EMU_SF_HEADERS_REQUIRED;
  EXPECT_EQ(EmuPlaceSample(m.Machine, &sample), RC_BAD_FORMAT);
  // The refusal must leave no file node behind, and the three pointers must be null again so that
  // the caller has nothing to free.
  EXPECT_EQ(m.Node("C:\\t\\text.exe"), nullptr);
  EXPECT_EQ(sample.Headers, nullptr);
  EXPECT_EQ(sample.GuestPath, nullptr);
  EXPECT_EQ(sample.Content, nullptr);

  // Without headers required the same bytes are placed.
  TEmuSampleFile plain{};
  plain.Buffer = text.data();
  plain.BufferLength = std::uint32_t(text.size());
  plain.RequestedPath = "C:\\t\\text.txt";
  EXPECT_EQ(EmuPlaceSample(m.Machine, &plain), 0);
  EXPECT_EQ(m.FileContent("C:\\t\\text.txt"), text);

  // No path, no buffer, no stream.
  TEmuSampleFile none{};
  // With no source of content at all, the answer is the same as for a file that does not exist.
  EXPECT_EQ(EmuPlaceSample(m.Machine, &none), RC_FILE_NOT_FOUND);
  // A guest path that names no file of the machine.
  char missing[] = "C:\\nowhere\\x.exe";
  TEmuSampleFile absent{};
  // A guest path without buffer or stream means a file that is already in the machine, so here the
  // lookup itself fails.
  absent.GuestPath = missing;
  EXPECT_EQ(EmuPlaceSample(m.Machine, &absent), RC_FILE_NOT_FOUND);
}

TEST(ClientPlaceSample, ClientStreamIsBorrowedNotDestroyed) {
  TBuiltMachine m;
  std::vector<std::uint8_t> exe = BuildSimpleExe();
  TykBasMemoryStream stream;
  stream.AttachBuffer(exe.data(), std::int64_t(exe.size()), std::int64_t(exe.size()));
  TEmuSampleFile sample{};
  sample.Content = &stream;
  sample.RequestedPath = "C:\\s\\borrowed.exe";
  ASSERT_EQ(EmuPlaceSample(m.Machine, &sample), 0);
  TEmuVfsNode* node = m.Node("C:\\s\\borrowed.exe");
  ASSERT_NE(node, nullptr);
  // The node refers to the client's own stream object and not to a copy of its bytes.
  EXPECT_EQ(node->Content, &stream);
  EXPECT_FALSE(node->Flags & EMU_VFS_OWNED_CONTENT);
  // Teardown of the machine (TBuiltMachine) must not delete the stack stream.
}

TEST(ClientPlaceSample, ExistingGuestFileIsRedirectedForWow64) {
  TBuiltMachine m(EMU_MF_64BIT);
  std::vector<std::uint8_t> exe = BuildSimpleExe();
  // The file exists only under SysWOW64, so the placement below can succeed only if the System32
  // path is redirected.
  ASSERT_EQ(EmuCreateVfsFileCopy(m.Machine, "C:\\WINDOWS\\SysWOW64\\tool.exe", exe.data(),
                                 std::uint32_t(exe.size()), 0),
            0);
  // The case differs from the stored path on purpose: the lookup ignores it, and the result comes
  // back in the machine's own spelling.
  char path[] = "C:\\windows\\SYSTEM32\\tool.exe";
  TEmuSampleFile sample{};
  sample.GuestPath = path;
  sample.Flags = EMU_SF_REDIRECT_WOW64 | EMU_SF_HEADERS_REQUIRED | EMU_SF_KEEP_GUEST_PATH;
  ASSERT_EQ(EmuPlaceSample(m.Machine, &sample), 0);
  // The redirected path is a new allocation. The client's array is left alone, and the allocated
  // flag tells which of the two has to be freed.
  ASSERT_NE(sample.GuestPath, path);
  EXPECT_STREQ(sample.GuestPath, "C:\\WINDOWS\\SysWOW64\\tool.exe");
  EXPECT_TRUE(sample.Flags & EMU_SF_PATH_ALLOCATED);
  std::free(sample.GuestPath);
  // The node keeps its content.
  std::vector<std::uint8_t> kept = m.FileContent("C:\\WINDOWS\\SysWOW64\\tool.exe");
  // The stored content may be longer than the bytes copied in, so it is cut to the size of the
  // original before the comparison.
  ASSERT_GE(kept.size(), exe.size()) << kept.size();
  kept.resize(exe.size());
  EXPECT_EQ(kept, exe);
}

// ---------------------------------------------------------------------------
TEST(ClientApiLists, AllowedIdsAppendInOrderAndAnEmptyListClears) {
  TBuiltMachine m;
  // A zero id ends each list and is not stored, so two ids and one id add up to the count of 3
  // below.
  const std::uint32_t first[] = {0xFF810001, 0xFF810002, 0};
  const std::uint32_t second[] = {0xFF820005, 0};
  // The call returns the previous setting: false at first, then true, and true again when the
  // filter is switched off.
  EXPECT_FALSE(EmuSetApiFilter(m.Machine, true));
  EXPECT_TRUE(EmuSetApiFilter(m.Machine, true));
  EXPECT_TRUE(m.Machine->Flags & EMU_MF_API_FILTER);
  ASSERT_TRUE(EmuAddAllowedApis(m.Machine, first));
  ASSERT_TRUE(EmuAddAllowedApis(m.Machine, second));
  ASSERT_EQ(m.Machine->AllowedCount, 3u);
  EXPECT_EQ(m.Machine->AllowedApis[0], 0xFF810001u);
  EXPECT_EQ(m.Machine->AllowedApis[1], 0xFF810002u);
  EXPECT_EQ(m.Machine->AllowedApis[2], 0xFF820005u);
  const std::uint32_t empty[] = {0};
  ASSERT_TRUE(EmuAddAllowedApis(m.Machine, empty));
  // A list that holds only the terminator drops all earlier entries, and the array goes with them.
  EXPECT_EQ(m.Machine->AllowedCount, 0u);
  EXPECT_EQ(m.Machine->AllowedApis, nullptr);
  EXPECT_TRUE(EmuSetApiFilter(m.Machine, false));
  EXPECT_FALSE(m.Machine->Flags & EMU_MF_API_FILTER);
}

// The two handlers do nothing; the test uses only their addresses, to tell which override stands
// where in the list.
TCpuStatus OverrideA(TCpuContext*, std::uint64_t*) { return 0; }
TCpuStatus OverrideB(TCpuContext*, std::uint64_t*) { return 0; }

TEST(ClientApiLists, OverridesReportTheCatalogueHandlersTheyReplace) {
  TBuiltMachine m;
  const TApiDllRow* kernel32 = ApiFindDllRow("kernel32.dll");
  ASSERT_NE(kernel32, nullptr);
  std::int32_t index = ApiFindExportIndex(kernel32, "GetTickCount");
  ASSERT_GE(index, 0);
  // Row numbers in an id count from 1, hence the 1 added to the index within the table.
  const std::uint32_t row = std::uint32_t(kernel32 - g_ApiDllRows) + 1;
  const TApiId id = ApiMakeId(row, std::uint32_t(index));
  // This is the catalogue's own entry, against which both calls below are compared.
  const TApiHandlerEntry builtin = ApiHandlerTable(kernel32)[index];

  const TApiOverride first[] = {{{OverrideA, 0}, id}, {{nullptr, 0}, 0}};
  // An entry with id 0 ends the list. The second id names no export, which checks that its slot in
  // replaced is filled with an empty entry.
  const TApiOverride second[] = {{{OverrideB, 0}, id}, {{nullptr, AnswerZero}, 0xFF000000}, {{nullptr, 0}, 0}};
  // One slot for each override before the terminator; the longer list has two.
  TApiHandlerEntry replaced[2] = {};
  ASSERT_TRUE(EmuAddApiOverrides(m.Machine, first, replaced));
  EXPECT_EQ(replaced[0].Handler, builtin.Handler);
  EXPECT_EQ(replaced[0].Answer, builtin.Answer);
  ASSERT_TRUE(EmuAddApiOverrides(m.Machine, second, replaced));
  // Still the catalogue's entry, not the first override.
  EXPECT_EQ(replaced[0].Handler, builtin.Handler);
  EXPECT_EQ(replaced[0].Answer, builtin.Answer);
  // An id that names no export gets no entry.
  EXPECT_EQ(replaced[1].Handler, nullptr);
  EXPECT_EQ(replaced[1].Answer, AnswerNone);
  // One override from the first call and two from the second. Both entries for the same id are
  // kept, in the order they were added.
  ASSERT_EQ(m.Machine->OverrideCount, 3u);
  const auto* list = static_cast<const TApiOverride*>(m.Machine->Overrides);
  EXPECT_EQ(list[0].Entry.Handler, &OverrideA);
  EXPECT_EQ(list[1].Entry.Handler, &OverrideB);
  // A null list clears the overrides, and then no array for replaced entries is needed.
  ASSERT_TRUE(EmuAddApiOverrides(m.Machine, nullptr, nullptr));
  EXPECT_EQ(m.Machine->OverrideCount, 0u);
  EXPECT_EQ(m.Machine->Overrides, nullptr);
}

// Adds the first two arguments, so RAX proves that the argument array arrived, and returns a value
// unlike CPU_DONE to show that the handler's own status is passed on.
TCpuStatus CountingHandler(TCpuContext* cpu, std::uint64_t* arguments) {
  cpu->Gpr[CPU_RAX] = arguments[0] + arguments[1];
  return 51;
}

TEST(ClientApiLists, InvokeCarriesOutFixedAnswersAndCallsHandlers) {
  struct TAnswerCase {
    TApiGenericAnswer Answer;
    std::uint64_t Rax;
  };
  // RAX starts as 0x1234 in each case, so the answers that leave it alone can be told from those
  // that write 0. The value 87 is ERROR_INVALID_PARAMETER, and minus one fills all 64 bits.
  const TAnswerCase cases[] = {
      {AnswerUnchanged, 0x1234}, {AnswerFirstArgument, 77}, {AnswerInvalidParameter, 87},
      {AnswerMinusOne, ~0ULL},   {AnswerZero, 0},           {AnswerOne, 1},
      {AnswerTwo, 2},            {AnswerNone, 0x1234},
  };
  std::uint64_t arguments[4] = {77, 5, 0, 0};
  for (const TAnswerCase& c : cases) {
    TCpuContext cpu{};
    cpu.Gpr[CPU_RAX] = 0x1234;
    const TApiHandlerEntry entry{nullptr, c.Answer};
    EXPECT_EQ(EmuInvokeApiHandler(&entry, &cpu, arguments), CPU_DONE) << c.Answer;
    EXPECT_EQ(cpu.Gpr[CPU_RAX], c.Rax) << c.Answer;
  }
  TCpuContext cpu{};
  const TApiHandlerEntry handler{CountingHandler, AnswerNone};
  // With a handler present its status comes back as it is, and RAX is 77 + 5 = 82.
  EXPECT_EQ(EmuInvokeApiHandler(&handler, &cpu, arguments), 51);
  EXPECT_EQ(cpu.Gpr[CPU_RAX], 82u);
}

// ---------------------------------------------------------------------------
TEST(ClientMemory, AllocateReadWriteAndTheSharedUserPage) {
  TBuiltMachine m(EMU_MF_32BIT);
  TEmuProcess* process = EmuCreateMemoryProcess(m.Machine, false);
  ASSERT_NE(process, nullptr);
  // The shared user page lies at 0x7FFE0000. A request inside it and one at its start are both
  // refused with 0, and no region is made. The type 0x3000 is MEM_COMMIT with MEM_RESERVE, and
  // protection 4 is PAGE_READWRITE.
  EXPECT_EQ(EmuAllocateProcessMemory(process, 0x7FFE0800, 0x1000, 0x3000, 4), 0u);
  EXPECT_EQ(EmuAllocateProcessMemory(process, 0x7FFE0000, 0x1000, 0x3000, 4), 0u);
  EXPECT_EQ(EmuFindRegion(process, 0x7FFE0800), nullptr);

  // A commit at no fixed address reserves its range as well.
  const std::uint64_t at = EmuAllocateProcessMemory(process, 0, 0x2000, 0x1000, 4);
  ASSERT_NE(at, 0u);
  const char text[] = "sample text";
  std::uint32_t count = 0;
  // The text takes 12 bytes with its terminator. Starting at 0xFF8, 8 of them fall in the first
  // page and 4 in the second, so the copy has to cross a page boundary.
  ASSERT_TRUE(EmuWriteProcessMemory(process, at + 0xFF8, text, sizeof text, &count));
  EXPECT_EQ(count, sizeof text);
  char back[sizeof text] = {};
  ASSERT_TRUE(EmuReadProcessMemory(process, at + 0xFF8, back, sizeof back, &count, 0));
  EXPECT_EQ(count, sizeof text);
  EXPECT_STREQ(back, text);
  // String mode: stops at the terminator, counts the characters.
  char string[64] = {};
  // A nonzero last argument selects string mode with that limit. The count is 11 here, without the
  // terminator, where the plain read above gave 12.
  ASSERT_TRUE(EmuReadProcessMemory(process, at + 0xFF8, string, sizeof string, &count, 64));
  EXPECT_EQ(count, std::uint32_t(std::strlen(text)));
  EXPECT_STREQ(string, text);

  // Reserved only: reads fail and report a fault.
  const std::uint64_t reserved = EmuAllocateProcessMemory(process, 0, 0x1000, 0x2000, 4);
  ASSERT_NE(reserved, 0u);
  EXPECT_FALSE(EmuReadProcessMemory(process, reserved, back, 4, &count, 0));

  // A terminating process takes no writes.
  process->Terminating = 1;
  // The count starts at a value the call would not produce, so the 0 below shows that a refused
  // write still sets it.
  count = 99;
  EXPECT_FALSE(EmuWriteProcessMemory(process, at, text, 4, &count));
  EXPECT_EQ(count, 0u);
  process->Terminating = 0;
}

TEST(ClientAccessors, ThreadStatusSlotsAndClientContext) {
  TEmuThreadStatus status;
  // The structure is filled with a pattern first, so the values below must have been written by
  // the call for a null thread and are not left over.
  std::memset(&status, 0x5A, sizeof status);
  EmuGetThreadStatus(nullptr, &status);
  EXPECT_EQ(status.TebAddress, 0u);
  EXPECT_EQ(status.ThreadId, 0u);
  EXPECT_EQ(status.Flags, 1);
  EXPECT_EQ(status.State, 3);

  EmuStartup();
  int client = 0;
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.Flags = EMU_MF_BUILD_ONLY;
  config.Client = &client;
  TEmuMachine* machine = nullptr;
  ASSERT_EQ(EmuCreateMachine(&machine, &config), 0);
  TEmuProcess* process = EmuCreateMemoryProcess(machine, true);
  ASSERT_NE(process, nullptr);
  // The process record holds a processor context of its own, so these accessors can be tested
  // without a thread.
  TCpuContext* cpu = &process->MemoryAccessor;
  EXPECT_EQ(EmuGetClientContext(cpu), &client);
  EmuSetCpuSlot(cpu, 7, &status);
  EXPECT_EQ(EmuGetCpuSlot(cpu, 7), &status);
  // Slot 7 is the ClientSlot field itself, so a pointer stored by number can also be read by name.
  EXPECT_EQ(cpu->ClientSlot, &status);
  EXPECT_EQ(EmuGetCpuRegisters(cpu), cpu->Gpr);
  EmuDestroyMachine(machine);
}

TEST(ClientReplies, StoppedMachineRefusesAReply) {
  TBuiltMachine m;
  // A reply that matches no known code is accepted but queues nothing: the first event taken below
  // is the idle one, from the second reply.
  EXPECT_TRUE(EmuContinueAfterEvent(m.Machine, 'x'));
  EXPECT_TRUE(EmuContinueAfterEvent(m.Machine, EMU_REPLY_IDLE));
  TEmuMachineEvent event{};
  ASSERT_TRUE(EmuTakeMachineEvent(m.Machine, &event));
  EXPECT_EQ(event.Kind, EMU_EV_IDLE);
  m.Machine->Stopped = 1;
  EXPECT_FALSE(EmuContinueAfterEvent(m.Machine, EMU_REPLY_IDLE));
  // The refused reply must not queue an event either, and the only earlier one has already been
  // taken.
  EXPECT_FALSE(EmuTakeMachineEvent(m.Machine, &event));
}

}  // namespace
