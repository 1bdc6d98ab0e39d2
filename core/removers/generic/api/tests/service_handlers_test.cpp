// The service control manager called through the real stubs, in 32-bit and
// 64-bit guests, over the machine's service list: handle blocks, creation
// with its registry key and its limits, opening (a preset security
// service made on the spot), the configuration record, changes that keep
// the record, starts, the dispatcher and the control handler running the
// service's own code (nested status reports included), controls with the
// suspicious stop of a preset service, deletion and the enumeration with
// its filters and resume handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/service_fixture.h"
#include "platform/win_constants.h"
#include "machine/machine.h"
#include "machine/processes/process.h"

namespace {


// Drives the emulated service control manager by calling its exports from a guest and then looking
// at both sides: the result registers and guest memory, and the machine's own service records and
// registry keys. Most tests build a fresh TServiceFixture for each bitness, so state never carries
// over between passes. Where the manager must call back into the guest, TServiceProcess places
// small machine-code routines that log into a data page, and the trap count tells whether such a
// callback ran. The tag below is what a handle block carries from offset 12.
constexpr std::uint32_t kBlockTag[4] = {0x76AB0150u, 0x4767D7B8u, 0x23E1D6AEu, 0xEEA8C6AAu};

// A guest text back from memory (8-bit or UTF-16).
std::string TextAt(TApiCallFixture& f, std::uint64_t at, bool wide) {
  std::string out;
  // The bound ends the walk when a wrong pointer leads to text without a terminator; the
  // comparison then fails on a long string instead of the loop running on.
  for (unsigned i = 0; i < 600; ++i) {
    const std::uint64_t c = f.PeekLe(at + (wide ? 2 * i : i), wide ? 2 : 1);
    if (!c) break;
    // Keeps only the low byte of a UTF-16 unit, which is enough because the texts compared here
    // are ASCII.
    out.push_back(char(c));
  }
  return out;
}

// A handle is the address of a 28-byte guest block: the service id at +0 (1 for the manager), the
// granted access at +4, zero at +8 and the four tag words from +12 to +27.
TEST(ServiceHandlers, HandlesAreTaggedHeapBlocksFilledWhenClosed) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    const std::uint64_t service = t.Create("Blocky");
    for (std::uint64_t block : {t.Manager, service}) {
      const std::uint32_t id = block == t.Manager ? 1 : t.Record("Blocky")->Id;
      EXPECT_EQ(f.PeekLe(block, 4), id);
      EXPECT_EQ(f.PeekLe(block + 4, 4), block == t.Manager ? TServiceFixture::kManagerAllAccess
                                                            : TServiceFixture::kAllAccess);
      EXPECT_EQ(f.PeekLe(block + 8, 4), 0u);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(f.PeekLe(block + 12 + 4 * i, 4), kBlockTag[i]);
    }
    // Ids are handed out in list order starting with the manager's 1, so the first service a test
    // creates gets 5.
    EXPECT_EQ(t.Record("Blocky")->Id, 5u) << "after the manager, ACPI, Ntfs and Spooler";
    TApiCallResult r = f.Call("advapi32!CloseServiceHandle", {service});
    EXPECT_EQ(r.Rax, 1u);
    // Closing fills the whole block, 12 bytes of fields and 16 of tag, so the second close below
    // finds no tag and is refused as an invalid handle.
    EXPECT_EQ(f.Peek(service, 28), std::vector<std::uint8_t>(28, 0xFF));
    r = f.Call("advapi32!CloseServiceHandle", {service});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    r = f.Call("advapi32!CloseServiceHandle", {0});
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // An unreadable non-null address faults in the guest here, whereas null is answered with an
    // error. CreateService and ControlService differ: they report the same address as an invalid
    // handle.
    EXPECT_EQ(f.Call("advapi32!CloseServiceHandle", {0x30}).Stop, CPU_FAULT_PF);
    EXPECT_EQ(f.Call("advapi32!CloseServiceHandle", {t.Manager}).Rax, 1u);
  }
  // A machine without services has no manager to open.
  TApiCallFixture bare(false);
  const TApiCallResult r = bare.Call("advapi32!OpenSCManagerA", {0, 0, 0xF003F});
  EXPECT_EQ(r.Rax, 0u);
  EXPECT_EQ(r.LastError, API_ERROR_SERVICE_DOES_NOT_EXIST);
}

// A created service must exist twice, as a record in the machine's list and as a registry key with
// five values. The second half checks that refused input leaves the list as it was.
TEST(ServiceHandlers, CreateServiceMirrorsTheServiceIntoItsKeyAndRefusesBadInput) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    ASSERT_NE(t.Create("Fresh", TServiceFixture::kOwnProcess, "%SystemRoot%\\fresh.exe", "Fresh Service"), 0u);
    // Looked up in lower case on purpose: service names match without regard to case.
    const TEmuService* s = t.Record("fresh");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->ImagePath, "C:\\Windows\\fresh.exe");
    EXPECT_EQ(s->ControlsAccepted, 0x11Fu);
    EXPECT_EQ(s->CurrentState, 1u);
    const TEmuRegKey* key = t.Key("Fresh");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(TServiceFixture::ValueNames(key),
              (std::vector<std::string>{"DisplayName", "ErrorControl", "ImagePath", "Start", "Type"}));
    const std::string display = "Fresh Service";
    // The value is stored as 8-bit text with its terminator, hence size() + 1: 14 bytes for "Fresh
    // Service".
    EXPECT_EQ(TServiceFixture::ValueData(key, "DisplayName"),
              std::vector<std::uint8_t>(display.c_str(), display.c_str() + display.size() + 1));
    EXPECT_EQ(TServiceFixture::ValueData(key, "Start"), (std::vector<std::uint8_t>{3, 0, 0, 0}));

    // A W form: the display name defaults to the name.
    TApiCallResult r = f.Call("advapi32!CreateServiceW", {t.Manager, t.S.Wide("WideOne"), 0, 0xF01FF, 0x10, 3, 1,
                                                          t.S.Wide("C:\\w.exe"), 0, 0, 0, 0, 0});
    ASSERT_NE(r.Rax, 0u);
    EXPECT_STREQ(t.Record("WideOne")->DisplayName, "WideOne");

    // 256 characters is the longest name accepted. The cases below add one character to this
    // string to get the first length refused, for the name and for the display name.
    const std::string longest(256, 'n');
    EXPECT_NE(t.Create(longest), 0u);
    // A valid handle of the wrong kind, used below in the manager's place.
    const std::uint64_t serviceHandle = t.Create("Plain");
    // Each case gives the arguments up to the path. The two path cases sit on either side of
    // normalisation: "C:\" plus 257 characters is 260 as given, while "System32\" plus 245 is only
    // 254 and is refused because the limit applies to the normalised path.
    struct TCase {
      const char* Name;
      std::vector<std::uint64_t> Args;
      std::uint32_t Error;
    } cases[] = {
        {"no name", {t.Manager, 0, 0, 0xF01FF, 0x10, 3, 1, t.S.Ansi("C:\\x.exe")}, API_ERROR_INVALID_ADDRESS},
        {"no path", {t.Manager, t.S.Ansi("X1"), 0, 0xF01FF, 0x10, 3, 1, 0}, API_ERROR_INVALID_ADDRESS},
        {"a service handle for the manager", {serviceHandle, t.S.Ansi("X2"), 0, 0xF01FF, 0x10, 3, 1, t.S.Ansi("C:\\x.exe")}, API_ERROR_INVALID_HANDLE},
        {"an unreadable manager handle", {0x30, t.S.Ansi("X3"), 0, 0xF01FF, 0x10, 3, 1, t.S.Ansi("C:\\x.exe")}, API_ERROR_INVALID_HANDLE},
        {"empty name", {t.Manager, t.S.Ansi(""), 0, 0xF01FF, 0x10, 3, 1, t.S.Ansi("C:\\x.exe")}, API_ERROR_INVALID_NAME},
        {"257 characters", {t.Manager, t.S.Ansi(longest + "n"), 0, 0xF01FF, 0x10, 3, 1, t.S.Ansi("C:\\x.exe")}, API_ERROR_INVALID_NAME},
        {"display name of 257", {t.Manager, t.S.Ansi("X4"), t.S.Ansi(longest + "d"), 0xF01FF, 0x10, 3, 1, t.S.Ansi("C:\\x.exe")}, API_ERROR_INVALID_NAME},
        {"an existing name in another case", {t.Manager, t.S.Ansi("FRESH"), 0, 0xF01FF, 0x10, 3, 1, t.S.Ansi("C:\\x.exe")}, API_ERROR_SERVICE_EXISTS},
        {"a preset name", {t.Manager, t.S.Ansi("antivirusservice"), 0, 0xF01FF, 0x10, 3, 1, t.S.Ansi("C:\\x.exe")}, API_ERROR_SERVICE_EXISTS},
        {"a name beginning with a preset one", {t.Manager, t.S.Ansi("AntiVirusServiceHelper"), 0, 0xF01FF, 0x10, 3, 1, t.S.Ansi("C:\\x.exe")}, API_ERROR_SERVICE_EXISTS},
        {"a path of 260 characters", {t.Manager, t.S.Ansi("X5"), 0, 0xF01FF, 0x10, 3, 1, t.S.Ansi("C:\\" + std::string(257, 'p'))}, API_ERROR_INVALID_PARAMETER},
        {"a path longer than 259 once normalised", {t.Manager, t.S.Ansi("X6"), 0, 0xF01FF, 0x10, 3, 1, t.S.Ansi("System32\\" + std::string(245, 'p'))}, API_ERROR_INVALID_PARAMETER},
    };
    const std::vector<std::string> before = t.Names();
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      std::vector<std::uint64_t> args = c.Args;
      // CreateServiceA takes 13 arguments; the ones a case leaves out become null or zero.
      args.resize(13, 0);
      r = f.Call("advapi32!CreateServiceA", args);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, c.Error);
    }
    EXPECT_EQ(t.Names(), before) << "nothing made";
    // The manager needs SC_MANAGER_CREATE_SERVICE.
    const std::uint64_t weak = f.Call("advapi32!OpenSCManagerA", {0, 0, 0x1}).Rax;
    r = f.Call("advapi32!CreateServiceA", {weak, t.S.Ansi("X7"), 0, 0xF01FF, 0x10, 3, 1, t.S.Ansi("C:\\x.exe"), 0, 0, 0, 0, 0});
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
  }
}

// The service database has a limit; beyond it creation fails with a clear
// error and nothing is half made.
TEST(ServiceHandlers, TheServiceLimitIsAClearError) {
  TServiceFixture t(false);
  std::uint32_t made = 0;
  TApiCallResult r;
  // Going ten past the limit bounds the loop, so a limit that failed to hold would show up as a
  // wrong count below.
  for (std::uint32_t i = 0; i < EMU_SERVICE_LIMIT + 10; ++i) {
    r = t.CreateCall("Many" + std::to_string(i));
    if (!r.Rax) break;
    ++made;
  }
  // The manager's own entry does not count towards the limit, but the three services of the
  // initial registry do.
  EXPECT_EQ(made + 3, EMU_SERVICE_LIMIT) << "ACPI, Ntfs and Spooler count too";
  EXPECT_EQ(r.Rax, 0u);
  EXPECT_EQ(r.LastError, API_ERROR_NO_SYSTEM_RESOURCES);
  // Numbering and counting run in step, so "Many" plus the count is the name that was refused; it
  // must not have left a key behind.
  EXPECT_EQ(t.Key("Many" + std::to_string(made)), nullptr);
}

// Opening matches names without regard to case and has error codes of its own: a null name gives
// NOACCESS and an empty one INVALID_PARAMETER, where CreateService answers INVALID_ADDRESS and
// INVALID_NAME.
TEST(ServiceHandlers, OpenServiceFindsServicesAndMakesPresetOnes) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    EXPECT_NE(t.Open("spooler"), 0u);
    TApiCallResult r = f.Call("advapi32!OpenServiceA", {t.Manager, t.S.Ansi("NoSuch"), 0xF01FF});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_SERVICE_DOES_NOT_EXIST);
    r = f.Call("advapi32!OpenServiceA", {t.Manager, 0, 0xF01FF});
    EXPECT_EQ(r.LastError, API_ERROR_NOACCESS);
    EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_ACCESS_VIOLATION));
    r = f.Call("advapi32!OpenServiceW", {t.Manager, t.S.Wide(""), 0xF01FF});
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    r = f.Call("advapi32!OpenServiceA", {t.Manager, t.S.Ansi(std::string(257, 'q')), 0xF01FF});
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_NAME);
    // A preset security service springs into being, once.
    const std::uint64_t preset = f.Call("advapi32!OpenServiceW", {t.Manager, t.S.Wide("AntiVirusGuardPro"), 0x4}).Rax;
    ASSERT_NE(preset, 0u);
    const TEmuService* s = t.Record("AntiVirusGuardPro");
    ASSERT_NE(s, nullptr);
    // A preset service starts life as a running (4) shared-process (0x20) service that accepts
    // stop, pause and shutdown (7), with its own name as the image path.
    EXPECT_EQ(s->Type, 0x20u);
    EXPECT_EQ(s->StartType, 1u);
    EXPECT_EQ(s->CurrentState, 4u);
    EXPECT_EQ(s->ControlsAccepted, 7u);
    EXPECT_EQ(s->Flags[EMU_SERVICE_FLAG_PRESET], 1u);
    EXPECT_STREQ(s->ImagePath, "AntiVirusGuardPro");
    EXPECT_NE(t.Key("AntiVirusGuardPro"), nullptr);
    const std::size_t count = t.Names().size();
    // The second open, in another case, has to find the record made above; a second record would
    // raise the count.
    EXPECT_NE(t.Open("ANTIVIRUSGUARDPRO"), 0u);
    EXPECT_EQ(t.Names().size(), count);
  }
}

// Asks first with one byte too few and then with the exact size. The short call must report the
// size and leave the buffer alone; the exact one must fill the buffer and leave the size cell
// alone.
TEST(ServiceHandlers, QueryServiceConfigWritesTheRecordAndItsTexts) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(CallMode(is64) + (wide ? " W" : " A"));
      TServiceFixture t(is64);
      TApiCallFixture& f = t.F;
      const std::uint64_t service = t.Create("Cfg", 0x10, "C:\\dir\\cfg.exe", "The Config");
      const char* form = wide ? "advapi32!QueryServiceConfigW" : "advapi32!QueryServiceConfigA";
      const unsigned w = wide ? 2 : 1, p = f.PointerSize();
      // In a 32-bit guest the record is nine 4-byte fields. In a 64-bit guest, padding before the
      // path pointer and after the tag id brings it to 64.
      const std::uint32_t fixed = is64 ? 64 : 36;
      // "C:\dir\cfg.exe" is 14 characters and "The Config" 10, each with a terminator, so 26 in
      // all: 36 + 26 = 62 for a 32-bit A call, 64 + 52 = 116 for a 64-bit W call.
      const std::uint32_t needed = fixed + w * (14 + 1 + 10 + 1);
      const std::uint64_t buffer = t.S.Bytes(std::vector<std::uint8_t>(512, 0xA5));
      const std::uint64_t cell = t.S.Cell(0xEEEE);
      TApiCallResult r = f.Call(form, {service, buffer, needed - 1, cell});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_INSUFFICIENT_BUFFER);
      EXPECT_EQ(f.PeekLe(cell, 4), needed);
      EXPECT_EQ(f.PeekLe(buffer, 4), 0xA5A5A5A5u);
      // Put back to the marker, because the short call has just written the size here and the next
      // check needs to see that success writes nothing.
      f.PokeLe(cell, 0xEEEE, 4);
      r = f.Call(form, {service, buffer, needed, cell});
      EXPECT_EQ(r.Rax, 1u);
      EXPECT_EQ(f.PeekLe(cell, 4), 0xEEEEu) << "not written on success";
      EXPECT_EQ(f.PeekLe(buffer, 4), 0x10u);
      EXPECT_EQ(f.PeekLe(buffer + 4, 4), 3u);
      EXPECT_EQ(f.PeekLe(buffer + 8, 4), 1u) << "the error control as created";
      // The path pointer follows three 4-byte fields, which end at 12; a 64-bit pointer is aligned
      // up to 16.
      const std::uint64_t path = f.PeekLe(buffer + (is64 ? 16 : 12), p);
      EXPECT_EQ(path, buffer + fixed);
      EXPECT_EQ(TextAt(f, path, wide), "C:\\dir\\cfg.exe");
      // The display name pointer is the record's last field, so it sits one pointer before the
      // end.
      EXPECT_EQ(TextAt(f, f.PeekLe(buffer + fixed - p, p), wide), "The Config");
      EXPECT_EQ(f.PeekLe(buffer + needed, 1), 0xA5u) << "nothing beyond";
      // The manager is no service.
      r = f.Call(form, {t.Manager, buffer, 512, cell});
      EXPECT_EQ(r.LastError, API_ERROR_SERVICE_DOES_NOT_EXIST);
    }
  }
}

// A changed configuration keeps the record (its place, handler, dispatcher
// and flags) and replaces the key's values.
TEST(ServiceHandlers, ChangeServiceConfigKeepsTheRecordAndReplacesValues) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    const std::uint64_t service = t.Create("Changer", 0x10, "C:\\old.exe", "Old Name");
    // A second service behind the first makes the order check below meaningful: a record removed
    // and added again would end up after this one.
    t.Create("After");
    TEmuService* s = t.Record("Changer");
    // Set directly in the record, as no guest code registered them. They are the fields a change
    // of configuration has no argument for and so must not reset.
    s->ControlHandler = 0x401000;
    s->HandlerContext = 0x1234;
    s->Flags[EMU_SERVICE_FLAG_DISPATCHER] = 1;
    s->Flags[EMU_SERVICE_FLAG_HANDLER_EX] = 1;
    s->OpenCount = 3;
    const std::uint32_t id = s->Id;
    const std::vector<std::string> order = t.Names();
    // 0xFFFFFFFF is SERVICE_NO_CHANGE, so only the start type, the path and the display name are
    // new; type and error control must keep their values.
    TApiCallResult r = f.Call("advapi32!ChangeServiceConfigW",
                              {service, 0xFFFFFFFF, 2, 0xFFFFFFFF, t.S.Wide("%SystemRoot%\\new.exe"), 0, 0, 0, 0,
                               0, t.S.Wide("New Name")});
    EXPECT_EQ(r.Rax, 1u);
    // Fetched again by name, so the checks below read whatever record the list holds after the
    // change.
    s = t.Record("Changer");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(t.Names(), order);
    EXPECT_EQ(s->Id, id);
    EXPECT_STREQ(s->DisplayName, "New Name");
    EXPECT_STREQ(s->ImagePath, "C:\\Windows\\new.exe");
    EXPECT_EQ(s->StartType, 2u);
    EXPECT_EQ(s->Type, 0x10u);
    EXPECT_EQ(s->ErrorControl, 1u);
    EXPECT_EQ(s->ControlHandler, 0x401000u);
    EXPECT_EQ(s->HandlerContext, 0x1234u);
    EXPECT_EQ(s->Flags[EMU_SERVICE_FLAG_DISPATCHER], 1u);
    EXPECT_EQ(s->Flags[EMU_SERVICE_FLAG_HANDLER_EX], 1u);
    EXPECT_EQ(s->OpenCount, 3u);
    const TEmuRegKey* key = t.Key("Changer");
    ASSERT_NE(key, nullptr);
    // Still five values: the new ones took the place of the old instead of being added beside
    // them.
    EXPECT_EQ(TServiceFixture::ValueNames(key),
              (std::vector<std::string>{"DisplayName", "ErrorControl", "ImagePath", "Start", "Type"}));
    EXPECT_EQ(TServiceFixture::ValueData(key, "Start"), (std::vector<std::uint8_t>{2, 0, 0, 0}));
    // Type and error control alone.
    EXPECT_EQ(f.Call("advapi32!ChangeServiceConfigA", {service, 0x110, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0}).Rax, 1u);
    s = t.Record("Changer");
    EXPECT_EQ(s->Type, 0x110u);
    EXPECT_EQ(s->ErrorControl, 0u);
    EXPECT_STREQ(s->DisplayName, "New Name");
    EXPECT_EQ(TServiceFixture::ValueNames(t.Key("Changer")).size(), 5u);
    // Refusals change nothing.
    r = f.Call("advapi32!ChangeServiceConfigA",
               {service, 0x10, 4, 0xFFFFFFFF, t.S.Ansi("C:\\" + std::string(300, 'x')), 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(t.Record("Changer")->StartType, 2u);
    // Access 1 is SERVICE_QUERY_CONFIG, which does not include the right to change the
    // configuration.
    const std::uint64_t readOnly = t.Open("Changer", 0x1);
    r = f.Call("advapi32!ChangeServiceConfigA", {readOnly, 0x10, 4, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    EXPECT_EQ(f.Call("advapi32!ChangeServiceConfig2A", {readOnly, 1, 0}).LastError, API_ERROR_ACCESS_DENIED);
    // Levels 1 and 2 are accepted even with a null information pointer, while level 3 is refused
    // as unknown.
    EXPECT_EQ(f.Call("advapi32!ChangeServiceConfig2W", {service, 1, 0}).Rax, 1u);
    EXPECT_EQ(f.Call("advapi32!ChangeServiceConfig2A", {service, 2, 0}).Rax, 1u);
    EXPECT_EQ(f.Call("advapi32!ChangeServiceConfig2A", {service, 3, 0}).LastError, API_ERROR_INVALID_LEVEL);
  }
}

// Tells the two kinds of start apart by the machine's count of process records: a shared-process
// service changes state and adds no process, while an own-process service needs its program to
// exist.
TEST(ServiceHandlers, StartServiceChecksAndRunsOnlyOwnProcessServicesAsProcesses) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    const std::uint64_t shared = t.Create("Shared", TServiceFixture::kShareProcess);
    const std::uint64_t missing = t.Create("Missing", TServiceFixture::kOwnProcess, "C:\\nowhere\\none.exe");
    // Access 4 is SERVICE_QUERY_STATUS, without the right to start.
    const std::uint64_t noStart = t.Open("Shared", 0x4);
    TApiCallResult r = f.Call("advapi32!StartServiceA", {noStart, 0, 0});
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    // A shared-process service only changes state.
    const std::uint32_t processes = f.Machine()->ProcessRecords;
    EXPECT_EQ(f.Call("advapi32!StartServiceW", {shared, 0, 0}).Rax, 1u);
    EXPECT_EQ(t.Record("Shared")->CurrentState, 4u);
    EXPECT_EQ(f.Machine()->ProcessRecords, processes);
    r = f.Call("advapi32!StartServiceA", {shared, 0, 0});
    EXPECT_EQ(r.LastError, API_ERROR_SERVICE_ALREADY_RUNNING);
    // An own-process service whose program is missing stays stopped.
    r = f.Call("advapi32!StartServiceA", {missing, 0, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(t.Record("Missing")->CurrentState, 1u);
    // Start type 4 is SERVICE_DISABLED. The program is still missing, so the error below also
    // shows that the disabled check comes before the search for the file.
    EXPECT_EQ(f.Call("advapi32!ChangeServiceConfigA", {missing, 0xFFFFFFFF, 4, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0}).Rax, 1u);
    r = f.Call("advapi32!StartServiceA", {missing, 0, 0});
    EXPECT_EQ(r.LastError, API_ERROR_SERVICE_DISABLED);
    EXPECT_EQ(f.Call("advapi32!StartServiceA", {t.Manager, 0, 0}).LastError, API_ERROR_SERVICE_DOES_NOT_EXIST);
  }
}

// Guest code of the dispatcher and handler tests, laid out by hand.
class TCode {
 public:
  TCode& Bytes(std::initializer_list<std::uint8_t> b) {
    Out.insert(Out.end(), b);
    return *this;
  }
  // Appends the low `width` bytes of the value, lowest first: Le(0x1234, 4) gives 34 12 00 00.
  // Cutting the value is intended, as negative call distances are passed in as 64-bit numbers.
  TCode& Le(std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) Out.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> Out;
};

// A service whose process the fixture's process stands for, with a data
// area its code writes: +0 argc, +4 argv (32 bits) or the handler's
// context, +8 a call count, +12 the controls seen, +0x40 what a nested
// SetServiceStatus answered.
struct TServiceProcess {
  // Writing the service's id into the process is what makes later calls treat the caller as this
  // service. The code page is allocated with protection 0x40 (PAGE_EXECUTE_READWRITE) so that
  // routines can be both written and run there.
  explicit TServiceProcess(TServiceFixture& t, const char* name) : T(t) {
    t.Create(name);
    Record = t.Record(name);
    t.F.Process->ServiceId = Record->Id;
    Data = t.F.Allocate(0x1000);
    Code = t.F.Allocate(0x1000, 0x40);
  }
  std::uint64_t Place(const TCode& c) {
    const std::uint64_t at = Code + Used;
    T.F.Poke(at, c.Out);
    // Rounds each routine up to 16 bytes, so 17 bytes of code advance the next address by 32.
    // Nothing checks the total against the page size of 0x1000.
    Used += (c.Out.size() + 15) & ~std::size_t(15);
    return at;
  }
  // ServiceMain: records its two arguments and its calls, answers 0x77.
  std::uint64_t ServiceMain() {
    // A 64-bit guest gets its arguments in registers, a 32-bit one on the stack, so each needs its
    // own code. The data address is built into the instructions, which ties the routine to this
    // instance.
    TCode c;
    if (T.F.Is64) {
      c.Bytes({0x48, 0xB8}).Le(Data, 8).Bytes({0x89, 0x08, 0x89, 0x50, 0x04, 0xFF, 0x40, 0x08});
      c.Bytes({0xB8, 0x77, 0, 0, 0, 0xC3});
    } else {
      c.Bytes({0x8B, 0x44, 0x24, 0x04, 0xA3}).Le(Data, 4).Bytes({0x8B, 0x44, 0x24, 0x08, 0xA3}).Le(Data + 4, 4);
      c.Bytes({0xFF, 0x05}).Le(Data + 8, 4).Bytes({0xB8, 0x77, 0, 0, 0, 0xC2, 0x08, 0x00});
    }
    return Place(c);
  }
  // A control handler: logs its control (and an Ex handler's context) and
  // answers 0; with `nested` it first reports SERVICE_STOP_PENDING itself
  // through a stub of its own.
  std::uint64_t Handler(bool extended, std::uint64_t status = 0) {
    // The stub carries the number of SetServiceStatus, so the handler can reach the API from
    // inside the guest without an import.
    const TApiId id = TApiCallFixture::IdOf("advapi32!SetServiceStatus");
    TCode stub;
    if (T.F.Is64)
      stub.Bytes({0x48, 0x83, 0xEC, 0x78, 0x48, 0x90, 0xF0, 0xBB}).Le(id, 4).Bytes({0x48, 0x83, 0xC4, 0x78, 0xC3});
    else
      stub.Bytes({0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x90, 0xF0, 0xBB}).Le(id, 4).Bytes({0x5D, 0xC2, 0x08, 0x00});
    const std::uint64_t stubAt = Place(stub);
    TCode c;
    // Must be taken after the stub is placed and before anything else is, because it predicts
    // where Place will put this routine, and the call distances below are worked out from it.
    const std::uint64_t at = Code + Used;
    if (T.F.Is64) {
      c.Bytes({0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0xBB}).Le(Data, 8);
      // The control goes into the slot chosen by the call count, and the count is raised before
      // any nested report, so a nested run logs into the next slot. The log has room for 13
      // controls between +12 and +0x40.
      c.Bytes({0x8B, 0x43, 0x08, 0x89, 0x4C, 0x83, 0x0C, 0xFF, 0x43, 0x08});
      if (extended) c.Bytes({0x44, 0x89, 0x4B, 0x04});
      if (status) {
        c.Bytes({0xB9}).Le(Record->Id, 4).Bytes({0x48, 0xBA}).Le(status, 8);
        // A near call is 5 bytes long and its distance counts from the instruction after it. In
        // the extended 64-bit handler the opcode is at offset 44 and the stub 32 bytes before the
        // routine, so the distance is -32 - 49 = -81.
        const std::uint64_t next = at + c.Out.size() + 5;
        c.Bytes({0xE8}).Le(stubAt - next, 4).Bytes({0x89, 0x43, 0x40});
      }
      c.Bytes({0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3});
    } else {
      c.Bytes({0xA1}).Le(Data + 8, 4).Bytes({0x8B, 0x4C, 0x24, 0x04, 0x89, 0x0C, 0x85}).Le(Data + 12, 4);
      if (extended) c.Bytes({0x8B, 0x4C, 0x24, 0x10, 0x89, 0x0D}).Le(Data + 4, 4);
      c.Bytes({0xFF, 0x05}).Le(Data + 8, 4);
      if (status) {
        c.Bytes({0x68}).Le(status, 4).Bytes({0x68}).Le(Record->Id, 4);
        const std::uint64_t next = at + c.Out.size() + 5;
        c.Bytes({0xE8}).Le(stubAt - next, 4).Bytes({0xA3}).Le(Data + 0x40, 4);
      }
      // A 32-bit callback removes its own arguments: four (16 bytes) for an extended handler, one
      // (4 bytes) for a plain one. A wrong count would leave the guest's stack unbalanced on
      // return.
      c.Bytes({0x31, 0xC0, 0xC2}).Le(extended ? 16 : 4, 2);
    }
    return Place(c);
  }
  std::uint64_t Table(std::uint64_t serviceMain) {
    const unsigned p = T.F.PointerSize();
    // Two entries of a name and a function pointer each; the second is all null and ends the
    // table. The name does not match the service, as the process's service id decides which one
    // runs.
    const std::uint64_t table = T.S.Take(4 * p);
    T.F.PokeLe(table, T.S.Ansi("ignored"), p);
    T.F.PokeLe(table + p, serviceMain, p);
    T.F.PokeLe(table + 2 * p, 0, p);
    T.F.PokeLe(table + 3 * p, 0, p);
    return table;
  }
  std::uint32_t Word(unsigned at) { return std::uint32_t(T.F.PeekLe(Data + at, 4)); }
  // Builds a 28-byte SERVICE_STATUS with type 0x10, the state at +4 and the accepted controls at
  // +8. Both arguments are cut to one byte, so an accepted mask such as 0x11F would lose its upper
  // part.
  std::uint64_t Status(std::uint32_t state, std::uint32_t accepted = 1) {
    return T.S.Bytes({0x10, 0, 0, 0, std::uint8_t(state), 0, 0, 0, std::uint8_t(accepted), 0, 0, 0,
                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  }

  // Held by reference, so the fixture has to outlive this object.
  TServiceFixture& T;
  // Points into the machine's service list and is not refreshed, so it is usable only while the
  // service's record exists.
  TEmuService* Record = nullptr;
  std::uint64_t Data = 0, Code = 0;
  std::size_t Used = 0;
};

// The dispatcher runs ServiceMain(0, NULL) on the calling thread; its
// return comes back through the dispatcher, which answers TRUE whatever
// ServiceMain left in the result register.
TEST(ServiceHandlers, TheDispatcherRunsServiceMainAndAnswersTrue) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    TApiCallResult r = f.Call("advapi32!StartServiceCtrlDispatcherA", {0});
    EXPECT_EQ(r.LastError, API_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) << "not a service's process";
    // An id that belongs to no record. TServiceProcess overwrites it below with the id of the
    // service it creates.
    f.Process->ServiceId = 999;
    EXPECT_EQ(f.Call("advapi32!StartServiceCtrlDispatcherW", {0}).LastError, API_ERROR_SERVICE_DOES_NOT_EXIST);
    TServiceProcess sp(t, "Dispatched");
    // Both argument slots start as 0x5555, so the zeros read later must have been written by
    // ServiceMain and are not just untouched memory.
    sp.T.F.PokeLe(sp.Data, 0x5555, 4);
    sp.T.F.PokeLe(sp.Data + 4, 0x5555, 4);
    const std::uint64_t table = sp.Table(sp.ServiceMain());
    r = f.Call("advapi32!StartServiceCtrlDispatcherA", {table});
    ASSERT_TRUE(r.Returned) << r.Stop;
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(r.Traps, 2u) << "the call, and the return from ServiceMain";
    EXPECT_EQ(sp.Word(0), 0u) << "argc";
    EXPECT_EQ(sp.Word(4), 0u) << "argv";
    EXPECT_EQ(sp.Word(8), 1u);
    // No callback may still be recorded as running once the dispatcher has returned to its caller.
    EXPECT_EQ(sp.Record->GuestCallCount, 0u);
    // Once is all: a second call answers at once.
    r = f.Call("advapi32!StartServiceCtrlDispatcherW", {table});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(r.Traps, 1u);
    EXPECT_EQ(sp.Word(8), 1u);
  }
}

// Covers both handler kinds, whose argument counts differ. The refusals come first and call no
// handler; then a report without a change of state is set against one with a change, told apart by
// the number of traps.
TEST(ServiceHandlers, StatusChangesCallTheRegisteredHandlerAndAnswerTrue) {
  for (bool is64 : {false, true}) {
    for (bool extended : {false, true}) {
      SCOPED_TRACE(CallMode(is64) + (extended ? " HandlerEx" : " Handler"));
      TServiceFixture t(is64);
      TApiCallFixture& f = t.F;
      EXPECT_EQ(f.Call("advapi32!RegisterServiceCtrlHandlerA", {0, 0x1000}).LastError, API_ERROR_SERVICE_DOES_NOT_EXIST);
      EXPECT_EQ(f.Call("advapi32!SetServiceStatus", {5, 0}).LastError, API_ERROR_SERVICE_DOES_NOT_EXIST);
      TServiceProcess sp(t, "Reporter");
      const std::uint32_t id = sp.Record->Id;
      EXPECT_EQ(f.Call("advapi32!SetServiceStatus", {id, sp.Status(4)}).LastError, API_ERROR_INVALID_DATA) << "no handler";
      const std::uint64_t handler = sp.Handler(extended);
      // The service name is null in both forms: the process already stands for one service, and
      // the returned status handle is simply that service's id.
      TApiCallResult r = extended ? f.Call("advapi32!RegisterServiceCtrlHandlerExW", {0, handler, 0xC0DE})
                                  : f.Call("advapi32!RegisterServiceCtrlHandlerW", {0, handler});
      EXPECT_EQ(r.Rax, id);
      EXPECT_EQ(sp.Record->ControlHandler, handler);
      // Now that the process has a service, an id that is not its own is an invalid handle. The
      // call made before the service existed got SERVICE_DOES_NOT_EXIST instead.
      EXPECT_EQ(f.Call("advapi32!SetServiceStatus", {id + 1, sp.Status(4)}).LastError, API_ERROR_INVALID_HANDLE);
      // Service states run from 1 (stopped) to 7 (paused), so 8 is the first value out of range.
      EXPECT_EQ(f.Call("advapi32!SetServiceStatus", {id, sp.Status(8)}).LastError, API_ERROR_INVALID_DATA);
      EXPECT_EQ(f.Call("advapi32!SetServiceStatus", {id, 0x30}).Stop, CPU_FAULT_PF);
      // The same state calls nothing.
      r = f.Call("advapi32!SetServiceStatus", {id, sp.Status(1, 5)});
      EXPECT_EQ(r.Rax, 1u);
      EXPECT_EQ(r.Traps, 1u);
      EXPECT_EQ(sp.Record->ControlsAccepted, 5u);
      // A new state: the handler runs with its number as the control, and
      // the guest sees TRUE although the handler answered 0.
      r = f.Call("advapi32!SetServiceStatus", {id, sp.Status(4)});
      ASSERT_TRUE(r.Returned) << r.Stop;
      EXPECT_EQ(r.Rax, 1u);
      EXPECT_EQ(r.Traps, 2u);
      EXPECT_EQ(sp.Record->CurrentState, 4u);
      EXPECT_EQ(sp.Word(8), 1u);
      // The first log slot holds the control passed to the handler, which is the number of the new
      // state.
      EXPECT_EQ(sp.Word(12), 4u);
      if (extended) {
        EXPECT_EQ(sp.Word(4), 0xC0DEu);
      }
      EXPECT_EQ(sp.Record->GuestCallCount, 0u);
    }
  }
}

// A handler that reports a status itself: the nested report runs its own
// handler call and both return to where they were called, once each.
TEST(ServiceHandlers, AStatusReportedFromTheHandlerNestsAndEnds) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    TServiceProcess sp(t, "Nester");
    const std::uint32_t id = sp.Record->Id;
    // The nested status always reports state 3. That ends the recursion: the handler run for state
    // 3 reports 3 again, which is no change and so calls nothing.
    const std::uint64_t handler = sp.Handler(true, sp.Status(3));
    EXPECT_EQ(f.Call("advapi32!RegisterServiceCtrlHandlerExA", {0, handler, 0}).Rax, id);
    // Set directly to running, because a new service is already stopped and the stop reported next
    // would then not be a change.
    sp.Record->CurrentState = 4;
    const TApiCallResult r = f.Call("advapi32!SetServiceStatus", {id, sp.Status(1)});
    ASSERT_TRUE(r.Returned) << r.Stop;
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(sp.Word(8), 2u) << "the handler ran for the stop and for the nested report";
    EXPECT_EQ(sp.Word(12), 1u);
    // The first slot shows the stop (1), the second the nested report (3), so the nested run
    // started after the outer one had logged its control.
    EXPECT_EQ(sp.Word(16), 3u);
    EXPECT_EQ(sp.Word(0x40), 1u) << "the nested report answered TRUE";
    EXPECT_EQ(sp.Record->CurrentState, 3u) << "the last report stands";
    EXPECT_EQ(sp.Record->GuestCallCount, 0u);

    // Calls whose code never came back are kept no deeper than the limit:
    // at it a new state calls no handler; a return drops what lies above it.
    for (std::uint32_t i = 0; i < EMU_SERVICE_GUEST_CALL_DEPTH; ++i)
      sp.Record->GuestCalls[i] = {f.Thread->ThreadId, 0x10 + i, 0x20};
    // The filled entries stand for callbacks that never returned. With the table full, the report
    // below still answers TRUE but takes one trap, and the handler count stays at 2.
    sp.Record->GuestCallCount = EMU_SERVICE_GUEST_CALL_DEPTH;
    TApiCallResult full = f.Call("advapi32!SetServiceStatus", {id, sp.Status(4)});
    EXPECT_EQ(full.Rax, 1u);
    EXPECT_EQ(full.Traps, 1u);
    EXPECT_EQ(sp.Word(8), 2u) << "no handler ran";
    // Leaves room for exactly one callback. The stop uses it, the report nested in it finds the
    // table full and only changes the state, and the return brings the count back to this value.
    sp.Record->GuestCallCount = EMU_SERVICE_GUEST_CALL_DEPTH - 1;
    full = f.Call("advapi32!SetServiceStatus", {id, sp.Status(1)});
    ASSERT_TRUE(full.Returned) << full.Stop;
    EXPECT_EQ(full.Rax, 1u);
    EXPECT_EQ(sp.Record->GuestCallCount, EMU_SERVICE_GUEST_CALL_DEPTH - 1);
    EXPECT_EQ(sp.Word(8), 3u) << "the handler ran for the stop; the nested report found the limit";
    EXPECT_EQ(sp.Record->CurrentState, 3u);
  }
}

// Runs a table of controls against one service, setting its state and accepted controls before
// each step, so that no step depends on the one before.
TEST(ServiceHandlers, ControlServiceChecksAccessAcceptedControlsAndState) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    const std::uint64_t service = t.Create("Ctl", TServiceFixture::kShareProcess);
    const std::uint64_t noStop = t.Open("Ctl", 0x4);
    const std::uint64_t status = t.S.Take(32);
    TEmuService* s = t.Record("Ctl");
    // The error numbers are 5 (access denied), 1052 (control not valid for the service) and 1062
    // (service not active). Pausing a paused service and continuing a running one are expected to
    // give 1062 too.
    struct TStep {
      const char* Name;
      std::uint64_t Handle;
      std::uint32_t Control;
      std::uint32_t Accepted;
      std::uint32_t StateBefore;
      std::uint32_t Error;  // 0: TRUE
      std::uint32_t StateAfter;
    } steps[] = {
        {"stop a stopped service", service, 1, 0x11F, 1, 1062, 1},
        {"stop without SERVICE_STOP", noStop, 1, 0x11F, 4, 5, 4},
        {"stop, not accepted", service, 1, 0x2, 4, 1052, 4},
        {"pause, not accepted", service, 2, 0x1, 4, 1052, 4},
        {"pause", service, 2, 0x3, 4, 0, 7},
        {"pause a paused service", service, 2, 0x3, 7, 1062, 7},
        {"continue", service, 3, 0x3, 7, 0, 4},
        {"continue a running service", service, 3, 0x3, 4, 1062, 4},
        {"interrogate", service, 4, 0x3, 4, 1052, 4},
        {"a user control", service, 200, 0x3, 4, 1052, 4},
        {"stop", service, 1, 0x1, 4, 0, 1},
    };
    for (const TStep& st : steps) {
      SCOPED_TRACE(st.Name);
      s->ControlsAccepted = st.Accepted;
      s->CurrentState = st.StateBefore;
      // The fill shows two things: a refused control leaves the status buffer untouched, and a
      // successful one writes 28 bytes and no more.
      f.Poke(status, std::vector<std::uint8_t>(32, 0xA5));
      const TApiCallResult r = f.Call("advapi32!ControlService", {st.Handle, st.Control, status});
      EXPECT_EQ(r.Rax, st.Error ? 0u : 1u);
      EXPECT_EQ(s->CurrentState, st.StateAfter);
      if (st.Error) {
        EXPECT_EQ(r.LastError, st.Error);
        EXPECT_EQ(f.PeekLe(status, 4), 0xA5A5A5A5u);
      } else {
        EXPECT_EQ(f.Peek(status, 32), (std::vector<std::uint8_t>{0x20, 0, 0, 0, std::uint8_t(st.StateAfter), 0, 0, 0,
                                                                 std::uint8_t(st.Accepted), 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0xA5, 0xA5, 0xA5, 0xA5}));
      }
    }
    TApiCallResult r = f.Call("advapi32!ControlService", {service, 1, 0});
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_ADDRESS);
    r = f.Call("advapi32!ControlService", {0x30, 1, status});
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // The service is stopped from the last step, and stopping a stopped service normally gives
    // 1062. The error below is the disabled one, so that check comes first.
    s->StartType = 4;
    r = f.Call("advapi32!ControlService", {service, 1, status});
    EXPECT_EQ(r.LastError, API_ERROR_SERVICE_DISABLED);
    EXPECT_EQ(f.Machine()->Behaviour2, 0u) << "no preset service was stopped";
  }
}

// Stopping a security product's service is staged as suspicious, refused or
// not; a second suspicious act reports it and stops the run.
TEST(ServiceHandlers, StoppingAPresetServiceIsSuspicious) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    // Opening the name makes the preset service. Access 4 lacks the right to stop, so the first
    // control is bound to be refused.
    const std::uint64_t weak = t.Open("AntiMalwareServiceX", 0x4);
    const std::uint64_t status = t.S.Take(32);
    f.Events();  // what the fixture's set-up queued
    TApiCallResult r = f.Call("advapi32!ControlService", {weak, 1, status});
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    // Even the refused attempt is noted, but only in Behaviour2: Behaviour stays clear and no
    // event is queued until a second attempt.
    EXPECT_EQ(f.Machine()->Behaviour2, 1ULL << 62);
    EXPECT_EQ(f.Machine()->Behaviour, 0u);
    EXPECT_TRUE(f.Events().empty());
    const std::uint64_t strong = t.Open("AntiMalwareServiceX", 0xF01FF);
    // The second attempt sets the same bit in Behaviour, queues one event and halts the run inside
    // the call, which is why the call has not returned yet.
    r = f.Call("advapi32!ControlService", {strong, 1, status});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, EMU_STEP_STOP);
    EXPECT_EQ(f.Machine()->Behaviour, 1ULL << 62);
    const std::vector<TEmuMachineEvent> events = f.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, EMU_EV_SUSPICIOUS);
    EXPECT_EQ(events[0].SuspiciousInfo.BehaviourBits, 1ULL << 62);
    // The halt does not cancel the call: when the run goes on, the control completes, answers TRUE
    // and leaves the service stopped.
    r = f.Resume(r);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(t.Record("AntiMalwareServiceX")->CurrentState, 1u);
  }
}

// Reads the preloaded Spooler, which runs as type 0x110 and accepts only stop. The process form
// must give the same 28 bytes followed by a process id and flags, 36 in all.
TEST(ServiceHandlers, QueryServiceStatusAndItsProcessForm) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    const std::uint64_t service = t.Open("Spooler", 0x4);
    // Access 1 allows reading the configuration but not the status.
    const std::uint64_t noQuery = t.Open("Spooler", 0x1);
    const std::uint64_t out = t.S.Bytes(std::vector<std::uint8_t>(40, 0xA5));
    const std::uint64_t needed = t.S.Cell(0xEEEE);
    EXPECT_EQ(f.Call("advapi32!QueryServiceStatus", {service, out}).Rax, 1u);
    const std::vector<std::uint8_t> status = {0x10, 1, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(f.Peek(out, 28), status);
    EXPECT_EQ(f.Call("advapi32!QueryServiceStatus", {noQuery, out}).LastError, API_ERROR_ACCESS_DENIED);
    EXPECT_EQ(f.Call("advapi32!QueryServiceStatus", {service, 0}).LastError, API_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(f.Call("advapi32!QueryServiceStatus", {0x30, out}).LastError, API_ERROR_INVALID_HANDLE);
    TApiCallResult r = f.Call("advapi32!QueryServiceStatusEx", {service, 0, out, 35, needed});
    EXPECT_EQ(r.LastError, API_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(f.PeekLe(needed, 4), 36u);
    EXPECT_EQ(f.Call("advapi32!QueryServiceStatusEx", {service, 1, out, 36, needed}).LastError, API_ERROR_INVALID_LEVEL);
    // The earlier status call already wrote into this buffer, so it is filled again; otherwise old
    // bytes could pass for the new record.
    f.Poke(out, std::vector<std::uint8_t>(40, 0xA5));
    EXPECT_EQ(f.Call("advapi32!QueryServiceStatusEx", {service, 0, out, 36, needed}).Rax, 1u);
    std::vector<std::uint8_t> withProcess = status;
    withProcess.insert(withProcess.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0xA5, 0xA5, 0xA5, 0xA5});
    EXPECT_EQ(f.Peek(out, 40), withProcess);
  }
}

// Deletion has two stages: the registry key goes at once, while the record is only marked and
// stays in the list until the last open handle is closed.
TEST(ServiceHandlers, DeleteServiceRemovesTheKeyAndTheRecordAtItsLastClose) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    const std::uint64_t first = t.Create("Doomed");
    const std::uint64_t second = t.Open("Doomed", 0x4);
    EXPECT_EQ(f.Call("advapi32!DeleteService", {second}).Rax, 1u) << "no access is asked for";
    EXPECT_EQ(t.Key("Doomed"), nullptr);
    ASSERT_NE(t.Record("Doomed"), nullptr);
    EXPECT_EQ(t.Record("Doomed")->Deleted, 1u);
    EXPECT_EQ(f.Call("advapi32!CloseServiceHandle", {first}).Rax, 1u);
    EXPECT_NE(t.Record("Doomed"), nullptr);
    EXPECT_EQ(f.Call("advapi32!CloseServiceHandle", {second}).Rax, 1u);
    EXPECT_EQ(t.Record("Doomed"), nullptr);
    // A running service is only asked to stop.
    const std::uint64_t running = t.Open("Spooler");
    EXPECT_EQ(f.Call("advapi32!DeleteService", {running}).Rax, 1u);
    EXPECT_EQ(t.Record("Spooler")->CurrentState, 3u);
    EXPECT_EQ(t.Record("Spooler")->Deleted, 0u);
    EXPECT_EQ(t.Key("Spooler"), nullptr);
    EXPECT_EQ(f.Call("advapi32!DeleteService", {0}).LastError, API_ERROR_INVALID_HANDLE);
    EXPECT_EQ(f.Call("advapi32!DeleteService", {t.Manager}).LastError, API_ERROR_SERVICE_DOES_NOT_EXIST);
  }
}

// What one enumeration call gave back.
struct TEnumResult {
  TApiCallResult Call;
  std::uint32_t Needed = 0, Returned = 0, Resume = 0;
  std::vector<std::string> Names, Displays;
  std::vector<std::uint32_t> States;
};

// Makes one enumeration call of any of the four forms and unpacks the result into strings. A size
// of 0 passes a null buffer, and withResume = false passes a null resume pointer, in which case
// Resume stays 0.
TEnumResult Enumerate(TServiceFixture& t, bool wide, bool ex, std::uint32_t types, std::uint32_t state,
                      std::uint32_t size, std::uint32_t resume, bool withResume = true) {
  TApiCallFixture& f = t.F;
  TEnumResult e;
  const std::uint64_t buffer = size ? t.S.Bytes(std::vector<std::uint8_t>(size + 16, 0xA5)) : 0;
  // Starts as 0xEEEE, so a count the call never wrote is not mistaken for zero.
  const std::uint64_t needed = t.S.Cell(0xEEEE), returned = t.S.Cell(0xEEEE);
  const std::uint64_t resumeCell = withResume ? t.S.Cell(resume) : 0;
  const char* form = ex ? (wide ? "advapi32!EnumServicesStatusExW" : "advapi32!EnumServicesStatusExA")
                        : (wide ? "advapi32!EnumServicesStatusW" : "advapi32!EnumServicesStatusA");
  std::vector<std::uint64_t> args = {t.Manager, types, state, buffer, size, needed, returned, resumeCell};
  if (ex) {
    args.insert(args.begin() + 1, 0);
    args.push_back(0);
  }
  e.Call = f.Call(form, args);
  e.Needed = std::uint32_t(f.PeekLe(needed, 4));
  e.Returned = std::uint32_t(f.PeekLe(returned, 4));
  if (resumeCell) e.Resume = std::uint32_t(f.PeekLe(resumeCell, 4));
  const unsigned p = f.PointerSize();
  // Two pointers and a 28-byte status make 36 bytes in a 32-bit guest; in a 64-bit one 44 is
  // padded to 48. The Ex form adds a process id and flags, 8 bytes in both.
  const unsigned record = (f.Is64 ? 48 : 36) + (ex ? 8 : 0);
  // The limit of 64 keeps an unwritten count of 0xEEEE from being taken as that many records.
  for (std::uint32_t i = 0; i < e.Returned && i < 64 && buffer; ++i) {
    const std::uint64_t r = buffer + i * record;
    e.Names.push_back(TextAt(f, f.PeekLe(r, p), wide));
    e.Displays.push_back(TextAt(f, f.PeekLe(r + p, p), wide));
    e.States.push_back(std::uint32_t(f.PeekLe(r + 2 * p + 4, 4)));
    if (ex) {
      EXPECT_EQ(f.PeekLe(r + 2 * p + 28, 8), 0u) << "process id and flags";
    }
  }
  return e;
}

// The bytes one record takes (A form: one byte a character).
std::uint32_t Need(bool is64, const std::string& name, const std::string& display) {
  // The 2 stands for the two terminators. "Spooler" under its own name takes 36 + 7 + 7 + 2 = 52
  // bytes in a 32-bit guest and 64 in a 64-bit one.
  return (is64 ? 48 : 36) + std::uint32_t(name.size() + display.size() + 2);
}

// State 1 asks for active services, which means any that are not stopped, so the paused one
// counts; 2 asks for stopped ones and 3 for both. State 0 matches nothing but still succeeds,
// whereas 4 is refused.
TEST(ServiceHandlers, EnumerationFiltersByTypeAndState) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(CallMode(is64) + (wide ? " W" : " A"));
      TServiceFixture t(is64);
      t.Create("Idle", 0x10, "C:\\i.exe", "Idle One");
      // Created without a display name, so the enumeration is expected to show the service name in
      // its place.
      t.Create("Busy", 0x20);
      t.Record("Busy")->CurrentState = 7;  // paused
      struct TCase {
        std::uint32_t Types, State;
        std::vector<std::string> Names;
      } cases[] = {
          {0x30, 1, {"Spooler", "Busy"}},
          {0x30, 2, {"Idle"}},
          {0x30, 3, {"Spooler", "Idle", "Busy"}},
          {0x0B, 3, {"ACPI", "Ntfs"}},
          {0x13F, 1, {"ACPI", "Ntfs", "Spooler", "Busy"}},
          {0x30, 0, {}},
      };
      // A service matches when its type shares a bit with the mask: Spooler is 0x110 and is found
      // by 0x30 through bit 0x10.
      for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Types) + "/" + std::to_string(c.State));
        for (bool ex : {false, true}) {
          const TEnumResult e = Enumerate(t, wide, ex, c.Types, c.State, 4096, 0);
          EXPECT_EQ(e.Call.Rax, 1u);
          EXPECT_EQ(e.Names, c.Names);
          EXPECT_EQ(e.Needed, 0u);
          EXPECT_EQ(e.Resume, 0u);
        }
      }
      const TEnumResult e = Enumerate(t, wide, false, 0x30, 3, 4096, 0);
      EXPECT_EQ(e.Displays, (std::vector<std::string>{"Spooler", "Idle One", "Busy"}));
      EXPECT_EQ(e.States, (std::vector<std::uint32_t>{4, 1, 7}));
      // Filters and levels that are no such thing.
      EXPECT_EQ(Enumerate(t, wide, false, 0x40, 3, 4096, 0).Call.LastError, API_ERROR_INVALID_PARAMETER);
      EXPECT_EQ(Enumerate(t, wide, false, 0x30, 4, 4096, 0).Call.LastError, API_ERROR_INVALID_PARAMETER);
      TApiCallFixture& f = t.F;
      const TApiCallResult r = f.Call(wide ? "advapi32!EnumServicesStatusExW" : "advapi32!EnumServicesStatusExA",
                                      {t.Manager, 1, 0x30, 3, 0, 0, t.S.Cell(), t.S.Cell(), 0, 0});
      EXPECT_EQ(r.LastError, API_ERROR_INVALID_LEVEL);
    }
  }
}

// A record that does not fit ends the walk there, and the resume handle it
// answers goes on exactly with it, even when a later record would fit.
TEST(ServiceHandlers, EnumerationResumesExactlyWhereTheBufferEnded) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TServiceFixture t(is64);
    const std::string longName(60, 'L');
    t.Create(longName);
    t.Create("S");
    const std::uint32_t spooler = Need(is64, "Spooler", "Spooler");
    // In a 32-bit guest the long record takes 36 + 60 + 60 + 2 = 158 bytes and the small one 40.
    const std::uint32_t big = Need(is64, longName, longName), small = Need(is64, "S", "S");
    // Room for Spooler and the small one, not for the long one between them.
    TEnumResult e = Enumerate(t, false, false, 0x30, 3, spooler + small, 0);
    EXPECT_EQ(e.Call.Rax, 0u);
    EXPECT_EQ(e.Call.LastError, API_ERROR_MORE_DATA);
    EXPECT_EQ(e.Names, (std::vector<std::string>{"Spooler"}));
    // The size reported covers what is still to come, starting with the record that did not fit:
    // 158 + 40 = 198 in a 32-bit guest.
    EXPECT_EQ(e.Needed, big + small);
    // The resume handle is a position in the whole list without the manager, not among the
    // matching services, so the two drivers count although the filter leaves them out.
    EXPECT_EQ(e.Resume, 3u) << "ACPI, Ntfs and Spooler lie before it";
    // The buffer holds exactly one long record, so this also checks that a record which just fits
    // is not refused.
    e = Enumerate(t, false, false, 0x30, 3, big, e.Resume);
    EXPECT_EQ(e.Call.LastError, API_ERROR_MORE_DATA);
    EXPECT_EQ(e.Names, (std::vector<std::string>{longName}));
    EXPECT_EQ(e.Needed, small);
    EXPECT_EQ(e.Resume, 4u);
    e = Enumerate(t, false, false, 0x30, 3, small, e.Resume);
    EXPECT_EQ(e.Call.Rax, 1u);
    EXPECT_EQ(e.Names, (std::vector<std::string>{"S"}));
    EXPECT_EQ(e.Resume, 0u);
    // No buffer: what all of them need; a resume beyond the list: nothing.
    e = Enumerate(t, false, false, 0x30, 3, 0, 0);
    EXPECT_EQ(e.Call.LastError, API_ERROR_MORE_DATA);
    EXPECT_EQ(e.Returned, 0u);
    EXPECT_EQ(e.Needed, spooler + big + small);
    e = Enumerate(t, true, false, 0x30, 3, 0, 0, false);
    // The extra bytes are one for each character and terminator: 2 * 8 for Spooler, 2 * 61 for the
    // long name and 2 * 2 for "S".
    EXPECT_EQ(e.Needed, spooler + big + small + 16 + 122 + 4) << "UTF-16: one more byte a character";
    e = Enumerate(t, false, false, 0x30, 3, 64, 50);
    EXPECT_EQ(e.Call.Rax, 1u);
    EXPECT_EQ(e.Returned, 0u);
    EXPECT_EQ(e.Needed, 0u);
  }
}

}  // namespace
