// The window records the handlers read and write, against the mingw-w64
// headers (objects compiled by the cross compilers, never run): WNDCLASS,
// WNDCLASSEX, MSG, CREATESTRUCT, PAINTSTRUCT and BITMAPINFOHEADER, each
// field where the headers put it and each record its size.
//
// The GUI program (built by the cross compilers, x86 and x64, GUI
// subsystem) runs in a fresh machine from creation to its ExitProcess: a
// hidden window that sees WM_CREATE, a thread timer and its procedure,
// thread messages, wsprintf, the Char routines, its string table, message
// boxes and GDI. Its message order is checked, its machine-only answers
// against their values, and its other answers against the same program's
// run under Wine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/handlers/handlers_window.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/guest_procedure.h"
#include "api/tests/guest_program_run.h"
#include "api/tests/wine_compare.h"
#include "machine/tests/layout_probe_reader.h"
#include "support/file_bytes.h"

#include "api/tests/data/gui_program_fields.h"

namespace {

const std::string kGuiProgramDir = PURGIX_API_GUI_PROGRAMS;

// ---------------------------------------------------------------------------
// Record layouts.

// The probe's values in its order.
struct TWindowLayout {
  std::uint32_t MsgSize, MsgWindow, MsgMessage, MsgWParam, MsgLParam, MsgTime, MsgPoint;
  std::uint32_t CsSize, CsParams, CsInstance, CsMenu, CsParent, CsCy, CsCx, CsY, CsX, CsStyle,
      CsName, CsClass, CsExStyle;
  std::uint32_t ClassSize, ClassProcedure, ClassName;
  std::uint32_t ClassExSize, ClassExCbSize, ClassExProcedure, ClassExName;
  std::uint32_t PaintSize, PaintDc, PaintErase;
  std::uint32_t BitmapSize, BitmapWidth, BitmapHeight, BitmapBitCount, BitmapSizeImage;
};
static_assert(sizeof(TWindowLayout) == 35 * 4);

bool ReadLayout(bool is64, TWindowLayout* out) {
  const auto probe =
      layout_probe::ReadProbeFile(kGuiProgramDir + "/window_layout_" + (is64 ? "x86_64" : "i686") + ".o");
  if (!probe || probe->size() != 35) return false;
  std::memcpy(out, probe->data(), sizeof *out);
  return true;
}

TEST(WindowRecordLayouts, FieldsSitWhereTheMingwHeadersPutThem) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "x86_64" : "i686");
    TWindowLayout l{};
    if (!ReadLayout(is64, &l)) GTEST_SKIP() << "no window layout probe (mingw-w64 missing at build time)";
    TApiCallFixture f(is64);
    TScratch s(f);
    TRecordingProcedure proc(f);
    const unsigned p = f.PointerSize();
    // WNDCLASS and WNDCLASSEX: a record of the headers' size whose other
    // fields hold junk; the procedure it names gets the new window's
    // WM_CREATE.
    struct ClassCase {
      const char* Api;
      std::uint32_t Size, Procedure, Name, CbSize;
      const char* ClassName;
    } classes[] = {{"user32!RegisterClassA", l.ClassSize, l.ClassProcedure, l.ClassName, ~0u, "Plain"},
                   {"user32!RegisterClassExA", l.ClassExSize, l.ClassExProcedure, l.ClassExName,
                    l.ClassExCbSize, "Extended"}};
    for (const ClassCase& c : classes) {
      SCOPED_TRACE(c.Api);
      const std::uint64_t record = s.Bytes(std::vector<std::uint8_t>(c.Size, 0x5C));
      if (c.CbSize != ~0u) f.PokeLe(record + c.CbSize, c.Size, 4);
      f.PokeLe(record + c.Procedure, proc.Code, p);
      f.PokeLe(record + c.Name, s.Ansi(c.ClassName), p);
      // The record ends where the headers end it: nothing is read beyond.
      const std::uint64_t end = f.Allocate(0x2000);
      f.Call("kernel32!VirtualFree", {end + 0x1000, 0x1000, 0x4000});
      const std::uint64_t tight = end + 0x1000 - c.Size;
      f.Poke(tight, f.Peek(record, c.Size));
      EXPECT_NE(f.Call(c.Api, {tight}).Rax, 0u);
      proc.Reset();
      TApiCallResult r = f.Call("user32!CreateWindowExA",
                                {0x8, s.Ansi(c.ClassName), s.Ansi("name"), 0x80000000, 3, 4, 123, 45,
                                 0x10010, 0x20, 0x400000, 0x1234});
      ASSERT_TRUE(r.Returned);
      ASSERT_EQ(proc.Calls(), 1u);
      EXPECT_EQ(proc.Argument(1), API_WM_CREATE);
      // CREATESTRUCT: every field where the headers put it.
      const std::uint64_t cs = proc.Argument(3);
      EXPECT_EQ(f.PeekLe(cs + l.CsParams, p), 0x1234u);
      EXPECT_EQ(f.PeekLe(cs + l.CsInstance, p), 0x400000u);
      EXPECT_EQ(f.PeekLe(cs + l.CsMenu, p), 0x20u);
      EXPECT_EQ(f.PeekLe(cs + l.CsParent, p), 0x10010u);
      EXPECT_EQ(f.PeekLe(cs + l.CsCy, 4), 45u);
      EXPECT_EQ(f.PeekLe(cs + l.CsCx, 4), 123u);
      EXPECT_EQ(f.PeekLe(cs + l.CsY, 4), 4u);
      EXPECT_EQ(f.PeekLe(cs + l.CsX, 4), 3u);
      EXPECT_EQ(f.PeekLe(cs + l.CsStyle, 4), 0x80000000u);
      auto text = [&](std::uint64_t at) {
        std::string t;
        for (std::uint8_t c : f.Peek(f.PeekLe(at, p), 16)) {
          if (!c) break;
          t.push_back(char(c));
        }
        return t;
      };
      EXPECT_EQ(text(cs + l.CsName), "name");
      EXPECT_EQ(text(cs + l.CsClass), c.ClassName);
      EXPECT_EQ(f.PeekLe(cs + l.CsExStyle, 4), 8u);
    }
    // MSG: each field where the headers put it, and no byte beyond.
    const std::uint64_t msg = s.Bytes(std::vector<std::uint8_t>(l.MsgSize + 16, 0xCD));
    ASSERT_EQ(f.Call("user32!PostThreadMessageA", {f.Thread->ThreadId, 0x4321, 0x55, 0x66}).Rax, 1u);
    ASSERT_EQ(f.Call("user32!GetMessageA", {msg, 0, 0, 0}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(msg + l.MsgWindow, p), 0u);
    EXPECT_EQ(f.PeekLe(msg + l.MsgMessage, 4), 0x4321u);
    EXPECT_EQ(f.PeekLe(msg + l.MsgWParam, p), 0x55u);
    EXPECT_EQ(f.PeekLe(msg + l.MsgLParam, p), 0x66u);
    EXPECT_EQ(f.PeekLe(msg + l.MsgTime, 4), EmuGetTickCount(f.Machine()));
    EXPECT_EQ(f.PeekLe(msg + l.MsgPoint, 8), 0u);
    EXPECT_EQ(f.Peek(msg + l.MsgSize, 16), std::vector<std::uint8_t>(16, 0xCD));
    // DispatchMessage reads that same record: a timer's procedure runs.
    const std::uint64_t id = f.Call("user32!SetTimer", {0, 0, 10, proc.Code}).Rax;
    f.Poke(msg, std::vector<std::uint8_t>(l.MsgSize, 0));
    f.PokeLe(msg + l.MsgMessage, API_WM_TIMER, 4);
    f.PokeLe(msg + l.MsgWParam, id, p);
    f.PokeLe(msg + l.MsgLParam, proc.Code, p);
    proc.Reset();
    ASSERT_TRUE(f.Call("user32!DispatchMessageA", {msg}).Returned);
    EXPECT_EQ(proc.Calls(), 1u);
    // PAINTSTRUCT: hdc where the headers put it, the record's size written.
    const std::uint64_t paint = s.Bytes(std::vector<std::uint8_t>(l.PaintSize + 8, 0xAB));
    ASSERT_EQ(f.Call("user32!BeginPaint", {API_DESKTOP_WINDOW, paint}).Rax, API_DEVICE_CONTEXT);
    EXPECT_EQ(f.PeekLe(paint + l.PaintDc, p), API_DEVICE_CONTEXT);
    EXPECT_EQ(f.PeekLe(paint + l.PaintErase, 4), 0u);
    EXPECT_EQ(f.PeekLe(paint + l.PaintSize - 1, 1), 0u);
    EXPECT_EQ(f.PeekLe(paint + l.PaintSize, 8), 0xABABABABABABABABULL);
    // BITMAPINFOHEADER: 100 x 3 pixels of 24 bits are three rows of 300
    // bytes; 900 bytes fit one page.
    const std::uint64_t header = s.Bytes(std::vector<std::uint8_t>(l.BitmapSize + 4, 0));
    f.PokeLe(header, l.BitmapSize, 4);
    f.PokeLe(header + l.BitmapWidth, 100, 4);
    f.PokeLe(header + l.BitmapHeight, 3, 4);
    f.PokeLe(header + l.BitmapBitCount, 24, 2);
    f.PokeLe(header + l.BitmapSizeImage, 0x30000, 4);
    const std::uint64_t bits = s.Cell();
    ASSERT_NE(f.Call("gdi32!CreateDIBSection", {0, header, 0, bits, 0, 0}).Rax, 0u);
    const TEmuRegion* region = EmuFindRegion(f.Process, f.PeekLe(bits, p));
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->Size, 0x1000u) << "the size comes from the header, not biSizeImage";
  }
}

// ---------------------------------------------------------------------------
// The GUI program.

#define AS_ENUM(name) name,
#define AS_MACHINE_ENUM(name, value) name,
enum { GUI_WINE_FIELDS(AS_ENUM) kWineFields };
enum { kMachineFirst = kWineFields - 1, GUI_MACHINE_FIELDS(AS_MACHINE_ENUM) kMachineEnd };
enum { kLogCount = kMachineEnd, kLogFirst, kFields = kLogFirst + GUI_LOG_CAPACITY };
#define AS_NAME(name) #name,
#define AS_MACHINE_NAME(name, value) #name,
const char* const kWineNames[kWineFields] = {GUI_WINE_FIELDS(AS_NAME)};
constexpr unsigned kMachineFields = unsigned(kMachineEnd) - unsigned(kWineFields);
const char* const kMachineNames[kMachineFields] = {GUI_MACHINE_FIELDS(AS_MACHINE_NAME)};
#define AS_VALUE(name, value) std::uint32_t(value),
const std::uint32_t kMachineValues[kMachineFields] = {GUI_MACHINE_FIELDS(AS_VALUE)};

// Where Windows answers otherwise on purpose.
const std::map<unsigned, const char*> kGuiProgramDeliberate = {
    {kFmtPlusHash, "the engine takes the + flag as printf does; wsprintf has none"},
    {kFmtStringPrecisionHash, "the engine copies a string whole: no precision or width"},
    {kFmtStringPrecision, "the engine copies a string whole: no precision or width"},
    {kFmtShortString, "the engine knows no h size prefix: %hs gives hs"},
    {kFmtShortStringHash, "the engine knows no h size prefix: %hs gives hs"},
    {kUpperAccented, "case mapping knows only the ASCII letters"},
    {kUpperHighChar, "case mapping knows only the ASCII letters"},
    {kLowerWideHigh, "case mapping maps only the low byte of a UTF-16 unit"},
};

constexpr std::uint32_t Entry(std::uint32_t source, std::uint32_t message) {
  return source << 16 | message;
}

// The message order in the machine: WM_CREATE, three timers (each read by
// the loop, then run by DispatchMessage), the two posted steps. No
// WM_DESTROY: DestroyWindow only checks the handle, and the loop ends when
// GetMessage finds its queue empty.
const std::vector<std::uint32_t> kMachineLog = {
    Entry(GUI_FROM_WINDOW, 0x1),     Entry(GUI_FROM_LOOP, 0x113), Entry(GUI_FROM_TIMER, 0x113),
    Entry(GUI_FROM_LOOP, 0x113),     Entry(GUI_FROM_TIMER, 0x113), Entry(GUI_FROM_LOOP, 0x113),
    Entry(GUI_FROM_TIMER, 0x113),    Entry(GUI_FROM_LOOP, 0x8001), Entry(GUI_FROM_LOOP, 0x8002)};

std::vector<std::uint32_t> Log(const std::vector<std::uint32_t>& record) {
  const std::uint32_t count = record[kLogCount] < GUI_LOG_CAPACITY ? record[kLogCount] : GUI_LOG_CAPACITY;
  return std::vector<std::uint32_t>(record.begin() + kLogFirst, record.begin() + kLogFirst + count);
}

std::vector<std::string> Hex(const std::vector<std::uint32_t>& record) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < kWineFields; ++i) {
    std::ostringstream s;
    s << kWineNames[i] << " = 0x" << std::hex << record[i];
    out.push_back(s.str());
  }
  return out;
}

class GuiProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(GuiProgram, RunsToItsExitThroughItsMessageLoop) {
  std::vector<std::uint8_t> program = ReadFileBytes(kGuiProgramDir + "/gui_program_" + std::string(GetParam()) + ".exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  TGuestProgramRun run(program, {}, nullptr, true);
  ASSERT_GE(run.Created, 0);
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED)
      << "events " << run.Kinds << ", stopped at " << run.StopExport();
  // The question box and the empty queue at the loop's end waited for the
  // user; the run went on with their answers.
  EXPECT_EQ(run.InputWaits, (std::vector<std::string>{"MessageBoxA", "GetMessageA"}));
  const std::vector<std::uint32_t> record = run.ResultWords(kFields);
  ASSERT_EQ(record.size(), std::size_t(kFields));
  EXPECT_EQ(record[kMarker], 0x600DF00Du);
  for (unsigned f = kWineFields; f < kMachineEnd; ++f)
    EXPECT_EQ(record[f], kMachineValues[f - kWineFields]) << kMachineNames[f - kWineFields];
  EXPECT_EQ(Log(record), kMachineLog);
  // Answers any Windows gives alike, whatever Wine says.
  EXPECT_EQ(record[kFmtLong], 1024u);
  EXPECT_EQ(record[kFmtLongEnd], 0x2300'78u) << "x, the terminator, the byte after untouched";
  EXPECT_EQ(record[kFmtWideLongEnd], 0x2300'79u);
  EXPECT_EQ(record[kLoadStringPointer], 6u);
  EXPECT_EQ(record[kCreateStruct], 0x1FFu);
  EXPECT_EQ(record[kLoopEnd], 0u);
  std::uint32_t sum = 0;
  for (unsigned f = 0; f < kWineFields; ++f) sum = sum * 31 + record[f];
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, sum & 0xFF);

  std::vector<std::uint32_t> wine;
  std::uint32_t wineExit = 0;
  if (!ReadWineProbeRecord(kGuiProgramDir + "/gui_probe.txt", kFields, &wine, &wineExit))
    GTEST_SKIP() << "no Wine run of the probe (Wine or xvfb-run missing at build time)";
  std::vector<std::uint32_t> emulated(record.begin(), record.begin() + kWineFields);
  EXPECT_EQ(ExpectSameAsWineExceptListed(Hex({wine.begin(), wine.begin() + kWineFields}), Hex(emulated),
                                         kGuiProgramDeliberate),
            unsigned(kWineFields - kGuiProgramDeliberate.size()));
  // Under Windows the window's procedure also sees WM_DESTROY, whose quit
  // message ends the loop; the rest of the order is the same.
  std::vector<std::uint32_t> wineLog = kMachineLog;
  wineLog.push_back(Entry(GUI_FROM_WINDOW, 0x2));
  EXPECT_EQ(Log(wine), wineLog);
  EXPECT_EQ(wine[kDestroyMessage], 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, GuiProgram, ::testing::Values("x86_64", "i686"));

}  // namespace
