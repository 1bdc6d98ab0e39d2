// Windows without a screen: a machine-wide table of 16 window classes with
// up to four windows each, whose window procedure receives WM_CREATE when a
// window is made; FindWindow over those windows, the shell's four windows
// and the console windows of emulated processes; message boxes that answer
// their default button (a box that asks a question ends the run with the
// input-wait event); and fixed handles for the desktop, device contexts,
// cursors, icons and menus.
#include "api/handlers/handlers_window.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/api_text.h"
#include "api/handlers/handlers_ntdll_exception.h"
#include "platform/win_constants.h"
#include "machine/processes/exception.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/processes/thread.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kClassSlots = 16;
constexpr std::uint32_t kWindowsPerClass = 4;
// Characters of a class or window name, terminator not counted.
constexpr std::uint32_t kNameCharacters = 255;

// Slot flags.
constexpr std::uint8_t kSlotInUse = 1;
constexpr std::uint8_t kSlotByAtom = 2;

// Atom of a class registered by name in slot s.
constexpr std::uint16_t SlotAtom(std::uint32_t slot) { return std::uint16_t(0xC2A0 + 4 * slot); }

constexpr std::uint32_t kSeShutdownPrivilege = 19;

struct TWindowName {
  std::uint32_t Length = 0;  // characters, terminator not counted
  char16_t Text[kNameCharacters + 1] = {};
};

}  // namespace

// One window of a class slot.
struct TEmuWindow {
  std::uint32_t ThreadId;
  std::uint32_t ProcessId;
  TWindowName Name;
  std::uint8_t InUse;
};

// One slot of the machine's window-class table.
struct TEmuWindowClass {
  std::uint64_t Procedure;
  TWindowName Name;  // empty for a class registered by atom
  std::uint16_t Atom;
  std::uint8_t Flags;
  TEmuWindow Windows[kWindowsPerClass];
};

namespace {

TEmuMachine* MachineOf(TCpuContext* cpu) { return ApiCallerMachine(cpu); }

// The class table, made zeroed on first use when `make`; null without one.
TEmuWindowClass* ClassTable(TCpuContext* cpu, bool make) {
  TEmuMachine* machine = MachineOf(cpu);
  if (!machine->WindowClasses && make)
    machine->WindowClasses = std::calloc(kClassSlots, sizeof(TEmuWindowClass));
  return static_cast<TEmuWindowClass*>(machine->WindowClasses);
}

bool SameName(const TWindowName& a, const TWindowName& b) {
  if (a.Length != b.Length) return false;
  for (std::uint32_t i = 0; i < a.Length; ++i)
    if (ApiAsciiLower(a.Text[i]) != ApiAsciiLower(b.Text[i])) return false;
  return true;
}

bool SameName(const TWindowName& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.Length != n) return false;
  for (std::uint32_t i = 0; i < a.Length; ++i)
    if (ApiAsciiLower(std::uint8_t(a.Text[i])) != ApiAsciiLower(std::uint8_t(b[i]))) return false;
  return true;
}

// A class or window name from the guest: 8-bit text widened (A) or UTF-16
// (W), cut to 255 characters. A fault is the answer.
TCpuStatus ReadName(TCpuContext* cpu, std::uint64_t address, bool wide, TWindowName* name) {
  std::uint8_t raw[2 * (kNameCharacters + 1)];
  std::uint32_t count = 0;
  const TCpuStatus st = EmuReadGuestString(cpu, wide ? EMU_STR_WIDE : EMU_STR_NARROW_TO_WIDE,
                                           address, sizeof raw, raw, &count);
  if (st != CPU_DONE) return ApiGuestFault(cpu, st);
  name->Length = 0;
  while (name->Length < kNameCharacters) {
    const char16_t c = char16_t(raw[2 * name->Length] | raw[2 * name->Length + 1] << 8);
    if (c == 0) break;
    name->Text[name->Length++] = c;
  }
  name->Text[name->Length] = 0;
  return CPU_DONE;
}

// A class argument: an atom (a value up to 0xFFFF) or a name.
struct TClassKey {
  bool ByAtom = false;
  std::uint16_t Atom = 0;
  TWindowName Name;
};

TCpuStatus ReadClassKey(TCpuContext* cpu, std::uint64_t value, bool wide, TClassKey* key) {
  if (value <= 0xFFFF) {
    key->ByAtom = true;
    key->Atom = std::uint16_t(value);
    return CPU_DONE;
  }
  return ReadName(cpu, value, wide, &key->Name);
}

// The slot in use that the key names (null when none).
TEmuWindowClass* FindClass(TEmuWindowClass* table, const TClassKey& key) {
  if (!table) return nullptr;
  for (std::uint32_t s = 0; s < kClassSlots; ++s) {
    TEmuWindowClass& c = table[s];
    if (!(c.Flags & kSlotInUse)) continue;
    if (key.ByAtom ? c.Atom == key.Atom : (!(c.Flags & kSlotByAtom) && SameName(c.Name, key.Name)))
      return &c;
  }
  return nullptr;
}

// The window record a handle names (null when the handle is outside the
// table's range or there is no table).
TEmuWindow* WindowOf(TEmuWindowClass* table, std::uint64_t handle) {
  if (!table || handle < API_FIRST_WINDOW || handle > API_LAST_WINDOW) return nullptr;
  const std::uint32_t index = std::uint32_t(handle - API_FIRST_WINDOW);
  return &table[index / kWindowsPerClass].Windows[index % kWindowsPerClass];
}

template <typename F>
void ForEachProcess(TEmuMachine* machine, F f) {
  for (TEmuListEntry* l = machine->Processes.Next; l != &machine->Processes; l = l->Next) {
    auto* p = reinterpret_cast<TEmuProcess*>(reinterpret_cast<char*>(l) -
                                             offsetof(TEmuProcess, MachineLinks));
    if (f(p)) return;
  }
}

// The live console process whose window a handle is (null when none).
TEmuProcess* ConsoleOfWindow(TCpuContext* cpu, std::uint64_t window) {
  if (window > 0xFFFFFFFFu) return nullptr;
  const std::uint32_t id = std::uint32_t(window) ^ API_CONSOLE_WINDOW_KEY;
  TEmuProcess* found = nullptr;
  ForEachProcess(MachineOf(cpu), [&](TEmuProcess* p) {
    if (p->ProcessId == id && p->ConsoleProcess && !ApiProcessEnding(p)) found = p;
    return found != nullptr;
  });
  return found;
}

// The four windows of the shell FindWindow knows.
struct TEmuFixedWindow {
  const char* ClassName;
  const char* WindowName;  // null: none
};
constexpr TEmuFixedWindow kShellWindows[] = {
    {"Shell_TrayWnd", nullptr},
    {"Progman", "Program Manager"},
    {"TrayNotifyWnd", nullptr},
    {"SysFader", "SysFader"},
};

// ---------------------------------------------------------------------------
// Class registration.

// flags bit 0: W, bit 1: Ex.
TCpuStatus ApiRegisterClass(TCpuContext* cpu, const std::uint64_t* arguments, unsigned flags) {
  const bool wide = flags & 1, ex = flags & 2, is64 = ApiIs64(cpu);
  // Record sizes and the offsets of lpfnWndProc and lpszClassName.
  const std::uint32_t size = ex ? (is64 ? 80 : 48) : (is64 ? 72 : 40);
  const std::uint32_t procAt = ex ? 8 : (is64 ? 8 : 4);
  const std::uint32_t nameAt = ex ? (is64 ? 64 : 40) : (is64 ? 64 : 36);
  std::uint8_t record[80];
  if (TCpuStatus st = cpu->ReadData(cpu, ApiPointerArgument(cpu, arguments[0]), size, record);
      st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  const unsigned width = is64 ? 8 : 4;
  const std::uint64_t procedure = LoadLe(record + procAt, width);
  const std::uint64_t className = LoadLe(record + nameAt, width);
  cpu->Gpr[CPU_RAX] = 0;
  if (className == 0) return CPU_DONE;
  TClassKey key;
  if (TCpuStatus st = ReadClassKey(cpu, className, wide, &key); st != CPU_DONE) return st;
  TEmuWindowClass* table = ClassTable(cpu, true);
  if (!table) return API_RESULT_OUT_OF_MEMORY;
  // Registering a class that exists answers its atom and changes nothing.
  if (const TEmuWindowClass* c = FindClass(table, key)) return ApiAnswer(cpu, c->Atom);
  for (std::uint32_t s = 0; s < kClassSlots; ++s) {
    TEmuWindowClass& c = table[s];
    if (c.Flags & kSlotInUse) continue;
    c = TEmuWindowClass{};
    c.Procedure = procedure;
    if (key.ByAtom) {
      c.Flags = kSlotInUse | kSlotByAtom;
      c.Atom = key.Atom;
    } else {
      c.Flags = kSlotInUse;
      c.Name = key.Name;
      c.Atom = SlotAtom(s);
    }
    return ApiAnswer(cpu, c.Atom);
  }
  return CPU_DONE;  // every slot in use: 0, no error
}

TCpuStatus ApiUnregisterClass(TCpuContext* cpu, const std::uint64_t* arguments, bool wide) {
  const std::uint64_t className = ApiPointerArgument(cpu, arguments[0]);
  cpu->Gpr[CPU_RAX] = 0;
  if (className == 0) return CPU_DONE;
  TClassKey key;
  if (TCpuStatus st = ReadClassKey(cpu, className, wide, &key); st != CPU_DONE) return st;
  // The slot goes free; its windows stay as they are until it is reused.
  if (TEmuWindowClass* c = FindClass(ClassTable(cpu, false), key)) {
    c->Flags &= std::uint8_t(~kSlotInUse);
    return ApiAnswer(cpu, 1);
  }
  return CPU_DONE;
}

// ---------------------------------------------------------------------------
// Windows.

// Leaves the answer where the CreateWindowEx stub takes it from: the last
// slot of the stub's room (64-bit, RSP + 0x70) or a new stack slot (32-bit).
TCpuStatus PushCreateAnswer(TCpuContext* cpu, std::uint64_t answer) {
  cpu->Gpr[CPU_RAX] = answer;
  std::uint8_t b[8];
  if (ApiIs64(cpu)) {
    StoreLe(b, answer, 8);
    return cpu->AccessMemory(cpu, CPU_ACCESS_WRITE, cpu->Gpr[CPU_RSP] + 0x70, 8, b, nullptr);
  }
  const std::uint64_t at = (cpu->Gpr[CPU_RSP] - 4) & 0xFFFFFFFFu;
  StoreLe(b, answer, 4);
  if (TCpuStatus st = cpu->AccessMemory(cpu, CPU_ACCESS_WRITE, at, 4, b, nullptr); st != CPU_DONE)
    return st;
  cpu->Gpr[CPU_RSP] = at;
  return CPU_DONE;
}

// The CREATESTRUCT of a new window in the calling thread's TEB; answers its
// guest address (0 when it could not be written).
std::uint64_t WriteCreateStruct(TCpuContext* cpu, const std::uint64_t* a) {
  TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread) return 0;
  const bool is64 = ApiIs64(cpu);
  const std::uint64_t at = thread->TebAddress + (is64 ? 0x1268 : 0xC00);
  // CreateWindowEx arguments in CREATESTRUCT order: lpParam, hInstance,
  // hMenu, hWndParent, nHeight, nWidth, Y, X, dwStyle, lpWindowName,
  // lpClassName, dwExStyle.
  static constexpr unsigned kOrder[12] = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  std::uint8_t record[80] = {};
  if (is64) {
    // Pointers and handles 8 bytes; the four sizes 4 bytes; style padded to 8.
    static constexpr unsigned kAt[12] = {0, 8, 16, 24, 32, 36, 40, 44, 48, 56, 64, 72};
    static constexpr unsigned kWidth[12] = {8, 8, 8, 8, 4, 4, 4, 4, 4, 8, 8, 4};
    for (unsigned i = 0; i < 12; ++i) StoreLe(record + kAt[i], a[kOrder[i]], kWidth[i]);
  } else {
    for (unsigned i = 0; i < 12; ++i) StoreLe(record + 4 * i, a[kOrder[i]], 4);
  }
  return cpu->WriteData(cpu, at, is64 ? 80 : 48, record) == CPU_DONE ? at : 0;
}

TCpuStatus ApiCreateWindowEx(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  std::uint64_t answer = 0;
  TCpuStatus result = CPU_DONE;
  const std::uint64_t className = ApiPointerArgument(cpu, a[1]);
  const std::uint64_t windowName = ApiPointerArgument(cpu, a[2]);
  TEmuWindowClass* cls = nullptr;
  std::uint32_t slot = 0, index = 0;
  if (className != 0) {
    TClassKey key;
    result = ReadClassKey(cpu, className, wide, &key);
    if (result == CPU_DONE) cls = FindClass(ClassTable(cpu, false), key);
  }
  TWindowName name;
  if (cls) {
    slot = std::uint32_t(cls - ClassTable(cpu, false));
    while (index < kWindowsPerClass && cls->Windows[index].InUse) ++index;
    if (index == kWindowsPerClass) cls = nullptr;
  }
  if (cls && windowName != 0) {
    result = ReadName(cpu, windowName, wide, &name);
    if (result != CPU_DONE) cls = nullptr;
  }
  if (cls) {
    TEmuWindow& w = cls->Windows[index];
    w.Name = name;
    w.ProcessId = ApiCallerProcess(cpu)->ProcessId;
    w.ThreadId = ApiCallerThread(cpu) ? ApiCallerThread(cpu)->ThreadId : 0;
    w.InUse = 1;
    answer = API_FIRST_WINDOW + kWindowsPerClass * slot + index;
    if (cls->Procedure != 0) {
      const std::uint64_t createStruct = WriteCreateStruct(cpu, a);
      // The window procedure gets WM_CREATE; the answer rides in the
      // frame's last slot, where the stub finds it after the procedure.
      cpu->Gpr[CPU_RAX] = answer;
      const TCpuStatus st =
          ApiCallGuestProcedure(cpu, cls->Procedure, answer, API_WM_CREATE, 0, createStruct, true);
      return ApiFault(cpu, st);
    }
  }
  if (TCpuStatus st = PushCreateAnswer(cpu, answer); st != CPU_DONE) return ApiGuestFault(cpu, st);
  return result;
}

TCpuStatus ApiCallWindowProc(TCpuContext* cpu, const std::uint64_t* a) {
  // The procedure's own answer is the call's answer.
  const TCpuStatus st = ApiCallGuestProcedure(cpu, ApiPointerArgument(cpu, a[0]), a[1],
                                              std::uint32_t(a[2]), a[3], a[4], false);
  return ApiFault(cpu, st);
}

// flags bit 0: W. `classArgument` and `nameArgument` are the guest values.
TCpuStatus ApiFindWindow(TCpuContext* cpu, std::uint64_t classArgument, std::uint64_t nameArgument,
                         bool wide) {
  classArgument = ApiPointerArgument(cpu, classArgument);
  nameArgument = ApiPointerArgument(cpu, nameArgument);
  cpu->Gpr[CPU_RAX] = 0;
  TClassKey key;
  const bool haveClass = classArgument != 0;
  if (haveClass)
    if (TCpuStatus st = ReadClassKey(cpu, classArgument, wide, &key); st != CPU_DONE) return st;
  TWindowName name;
  const bool haveName = nameArgument != 0;
  if (haveName)
    if (TCpuStatus st = ReadName(cpu, nameArgument, wide, &name); st != CPU_DONE) return st;

  // The windows of the class table: all of them, or those of the class.
  TEmuWindowClass* table = ClassTable(cpu, false);
  TEmuWindowClass* cls = haveClass ? FindClass(table, key) : nullptr;
  if (table && (!haveClass || cls)) {
    const std::uint32_t first = cls ? std::uint32_t(cls - table) : 0;
    const std::uint32_t last = cls ? first + 1 : kClassSlots;
    // A class that was unregistered keeps its windows until its slot is
    // reused, so every slot's windows count.
    for (std::uint32_t s = first; s < last; ++s) {
      for (std::uint32_t w = 0; w < kWindowsPerClass; ++w) {
        const TEmuWindow& win = table[s].Windows[w];
        if (win.InUse && (!haveName || SameName(win.Name, name)))
          return ApiAnswer(cpu, API_FIRST_WINDOW + kWindowsPerClass * s + w);
      }
    }
  }
  // The shell's windows.
  for (const TEmuFixedWindow& row : kShellWindows) {
    const bool nameMatches = haveName && row.WindowName && SameName(name, row.WindowName);
    const bool classMatches = haveClass && !key.ByAtom && SameName(key.Name, row.ClassName) &&
                              (!haveName || nameMatches);
    if (classMatches || nameMatches) return ApiAnswer(cpu, API_SHELL_WINDOW);
  }
  // Console windows, by their titles.
  if (haveName) {
    std::uint64_t found = 0;
    ForEachProcess(MachineOf(cpu), [&](TEmuProcess* p) {
      if (p->ConsoleProcess && !ApiProcessEnding(p) && SameName(name, p->ConsoleTitle))
        found = p->ProcessId ^ API_CONSOLE_WINDOW_KEY;
      return found != 0;
    });
    if (found) return ApiAnswer(cpu, found);
  }
  return CPU_DONE;
}

// Default buttons of the message box types MB_OK to MB_CANCELTRYCONTINUE,
// in order: IDOK 1, IDCANCEL 2, IDABORT 3, IDRETRY 4, IDIGNORE 5, IDYES 6,
// IDNO 7, IDTRYAGAIN 10, IDCONTINUE 11.
struct TBoxButtons {
  std::uint8_t Count;
  std::uint8_t Ids[3];
};
constexpr TBoxButtons kBoxButtons[7] = {
    {1, {1, 0, 0}},    // MB_OK
    {2, {1, 2, 0}},    // MB_OKCANCEL
    {3, {3, 4, 5}},    // MB_ABORTRETRYIGNORE
    {3, {6, 7, 2}},    // MB_YESNOCANCEL
    {2, {6, 7, 0}},    // MB_YESNO
    {2, {4, 2, 0}},    // MB_RETRYCANCEL
    {3, {2, 10, 11}},  // MB_CANCELTRYCONTINUE
};

// `mode`: EMU_STR_NARROW (A) or EMU_STR_WIDE_TO_NARROW (W).
TCpuStatus ApiMessageBox(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const std::uint64_t window = ApiPointerArgument(cpu, a[0]);
  const auto type = std::uint32_t(a[3]);
  // A window the machine knows is a valid owner, and so is any value in the
  // range real window handles take.
  if (window != 0 && !(window >= 4 && window <= 0xFFFFFF) && !ApiKnownWindow(cpu, window)) {
    ApiSetLastError(cpu, API_ERROR_INVALID_WINDOW_HANDLE);
    return ApiAnswer(cpu, 0);
  }
  // The texts are read (a bad pointer faults as on Windows), not shown.
  for (std::uint64_t text : {ApiPointerArgument(cpu, a[1]), ApiPointerArgument(cpu, a[2])}) {
    if (!text) continue;
    char buffer[256];
    std::uint32_t count = 0;
    if (TCpuStatus st = EmuReadGuestString(cpu, mode, text, sizeof buffer, buffer, &count);
        st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  }
  const std::uint32_t buttons = type & 0xF;
  if (buttons >= 7) {
    ApiSetLastError(cpu, API_ERROR_INVALID_MSGBOX_STYLE);
    return ApiAnswer(cpu, 0);
  }
  // The default button (MB_DEFBUTTON2 to 4 choose a later one) is what a
  // user who only pressed Enter would get.
  const TBoxButtons& b = kBoxButtons[buttons];
  const std::uint32_t choice = (type >> 8) & 0xF;
  cpu->Gpr[CPU_RAX] = b.Ids[choice < b.Count ? choice : 0];
  // A box that asks something waits for the user: the run stops there.
  if (buttons != 0) return API_RESULT_INPUT_WAIT;
  return CPU_DONE;
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus ApiCallGuestProcedure(TCpuContext* cpu, std::uint64_t procedure, std::uint64_t a0,
                                 std::uint64_t a1, std::uint64_t a2, std::uint64_t a3,
                                 bool keepAnswer) {
  TEmuGuestCall call{};
  call.Target = procedure;
  call.Arguments[0] = a0;
  call.Arguments[1] = a1;
  call.Arguments[2] = a2;
  call.Arguments[3] = a3;
  return EmuPushGuestCall(cpu, &call, 4, keepAnswer ? EMU_GUEST_CALL_SAVE_RESULT : 0);
}

bool ApiKnownWindow(TCpuContext* cpu, std::uint64_t window) {
  if (window == API_DESKTOP_WINDOW || window == API_SHELL_WINDOW || window == API_DIALOG_WINDOW)
    return true;
  if (const TEmuWindow* w = WindowOf(ClassTable(cpu, false), window); w && w->InUse) return true;
  return ConsoleOfWindow(cpu, window) != nullptr;
}

TCpuStatus Api_RegisterClassA(TCpuContext* cpu, std::uint64_t* a) { return ApiRegisterClass(cpu, a, 0); }
TCpuStatus Api_RegisterClassW(TCpuContext* cpu, std::uint64_t* a) { return ApiRegisterClass(cpu, a, 1); }
TCpuStatus Api_RegisterClassExA(TCpuContext* cpu, std::uint64_t* a) { return ApiRegisterClass(cpu, a, 2); }
TCpuStatus Api_RegisterClassExW(TCpuContext* cpu, std::uint64_t* a) { return ApiRegisterClass(cpu, a, 3); }
TCpuStatus Api_UnregisterClassA(TCpuContext* cpu, std::uint64_t* a) { return ApiUnregisterClass(cpu, a, false); }
TCpuStatus Api_UnregisterClassW(TCpuContext* cpu, std::uint64_t* a) { return ApiUnregisterClass(cpu, a, true); }
TCpuStatus Api_CreateWindowExA(TCpuContext* cpu, std::uint64_t* a) { return ApiCreateWindowEx(cpu, a, false); }
TCpuStatus Api_CreateWindowExW(TCpuContext* cpu, std::uint64_t* a) { return ApiCreateWindowEx(cpu, a, true); }
TCpuStatus Api_CallWindowProcA(TCpuContext* cpu, std::uint64_t* a) { return ApiCallWindowProc(cpu, a); }
TCpuStatus Api_CallWindowProcW(TCpuContext* cpu, std::uint64_t* a) { return ApiCallWindowProc(cpu, a); }
TCpuStatus Api_FindWindowA(TCpuContext* cpu, std::uint64_t* a) { return ApiFindWindow(cpu, a[0], a[1], false); }
TCpuStatus Api_FindWindowW(TCpuContext* cpu, std::uint64_t* a) { return ApiFindWindow(cpu, a[0], a[1], true); }
TCpuStatus Api_FindWindowExA(TCpuContext* cpu, std::uint64_t* a) { return ApiFindWindow(cpu, a[2], a[3], false); }
TCpuStatus Api_FindWindowExW(TCpuContext* cpu, std::uint64_t* a) { return ApiFindWindow(cpu, a[2], a[3], true); }
TCpuStatus Api_MessageBoxA(TCpuContext* cpu, std::uint64_t* a) { return ApiMessageBox(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_MessageBoxW(TCpuContext* cpu, std::uint64_t* a) { return ApiMessageBox(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_MessageBoxExA(TCpuContext* cpu, std::uint64_t* a) { return ApiMessageBox(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_MessageBoxExW(TCpuContext* cpu, std::uint64_t* a) { return ApiMessageBox(cpu, a, EMU_STR_WIDE_TO_NARROW); }

TCpuStatus Api_CreateMDIWindowA(TCpuContext* cpu, std::uint64_t* a) {
  // No MDI client exists: the call never makes a window.
  const std::uint64_t parent = ApiPointerArgument(cpu, a[7]);
  if (parent == 0 || parent == 0xFFFFFFFFu) ApiSetLastError(cpu, API_ERROR_INVALID_WINDOW_HANDLE);
  return ApiAnswer(cpu, 0);
}

TCpuStatus Api_GetWindowThreadProcessId(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t window = ApiPointerArgument(cpu, a[0]);
  std::uint32_t thread = 0, process = 0;
  if (const TEmuWindow* w = WindowOf(ClassTable(cpu, false), window); w && w->InUse) {
    thread = w->ThreadId;
    process = w->ProcessId;
  } else if (window == API_SHELL_WINDOW) {
    thread = API_SHELL_THREAD_ID;
    process = API_SHELL_PROCESS_ID;
  } else if (TEmuProcess* p = ConsoleOfWindow(cpu, window)) {
    // The console's window belongs to the process's first thread.
    if (p->Threads.Next != &p->Threads) {
      auto* t = reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(p->Threads.Next) -
                                              offsetof(TEmuThread, ProcessLinks));
      thread = t->ThreadId;
    }
    process = p->ProcessId;
  }
  cpu->Gpr[CPU_RAX] = thread;
  const std::uint64_t out = ApiPointerArgument(cpu, a[1]);
  if (out != 0)
    if (TCpuStatus st = ApiWriteGuestValue(cpu, out, process, 4); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  return CPU_DONE;
}

TCpuStatus Api_DestroyWindow(TCpuContext* cpu, std::uint64_t* a) {
  // No message is sent: a window of the class table is only marked gone
  // (its handle names no window afterwards, and a later window of its class
  // may take the slot again). Any other handle, the machine's fixed windows
  // included, is refused.
  const std::uint64_t window = ApiPointerArgument(cpu, a[0]);
  if (TEmuWindow* w = WindowOf(ClassTable(cpu, false), window); w && w->InUse) {
    w->InUse = 0;
    return ApiAnswer(cpu, 1);
  }
  ApiSetLastError(cpu, API_ERROR_INVALID_WINDOW_HANDLE);
  return ApiAnswer(cpu, 0);
}

namespace {

// The calls on one window whose work the machine does not model: `known`
// for a window it knows, else ERROR_INVALID_WINDOW_HANDLE and 0.
TCpuStatus OnKnownWindow(TCpuContext* cpu, const std::uint64_t* a, std::uint64_t known) {
  if (ApiKnownWindow(cpu, ApiPointerArgument(cpu, a[0]))) return ApiAnswer(cpu, known);
  ApiSetLastError(cpu, API_ERROR_INVALID_WINDOW_HANDLE);
  return ApiAnswer(cpu, 0);
}

// PostMessage: no window posts to the thread and HWND_BROADCAST to every
// top-level window; both are taken.
TCpuStatus PostToWindow(TCpuContext* cpu, const std::uint64_t* a) {
  const std::uint64_t window = ApiPointerArgument(cpu, a[0]);
  if (window == 0 || window == 0xFFFF) return ApiAnswer(cpu, 1);
  return OnKnownWindow(cpu, a, 1);
}

}  // namespace

TCpuStatus Api_IsWindow(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_IsWindowVisible(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
// GetWindow: the machine's windows have no owners, children or siblings.
TCpuStatus Api_GetWindow(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 0); }
TCpuStatus Api_CloseWindow(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_EnableWindow(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_ShowWindow(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_UpdateWindow(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_ShowOwnedPopups(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_SetWindowTextA(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_SetWindowTextW(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_SetWindowPos(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_SetWindowPlacement(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_SetWindowRgn(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_SetWindowLongA(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_SetWindowLongW(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_SetWindowWord(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_SetWindowContextHelpId(TCpuContext* cpu, std::uint64_t* a) { return OnKnownWindow(cpu, a, 1); }
TCpuStatus Api_PostMessageA(TCpuContext* cpu, std::uint64_t* a) { return PostToWindow(cpu, a); }
TCpuStatus Api_PostMessageW(TCpuContext* cpu, std::uint64_t* a) { return PostToWindow(cpu, a); }

TCpuStatus Api_SendDlgItemMessageA(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t dialog = ApiIs64(cpu) ? a[0] : std::uint64_t(std::int64_t(std::int32_t(a[0])));
  if (dialog == 0 || dialog == 0xFFFF || dialog == 0x7FFFFFFFFFFFFFFFULL)
    ApiSetLastError(cpu, API_ERROR_INVALID_WINDOW_HANDLE);
  return ApiAnswer(cpu, 0);
}

TCpuStatus Api_GetDesktopWindow(TCpuContext* cpu, std::uint64_t*) { return ApiAnswer(cpu, API_DESKTOP_WINDOW); }
TCpuStatus Api_GetDC(TCpuContext* cpu, std::uint64_t*) { return ApiAnswer(cpu, API_DEVICE_CONTEXT); }

TCpuStatus Api_BeginPaint(TCpuContext* cpu, std::uint64_t* a) {
  if (ApiPointerArgument(cpu, a[0]) != API_DESKTOP_WINDOW) return ApiAnswer(cpu, 0);
  // PAINTSTRUCT: hdc, then fErase, rcPaint, fRestore, fIncUpdate and
  // rgbReserved, all zero.
  std::uint8_t paint[72] = {};
  const bool is64 = ApiIs64(cpu);
  StoreLe(paint, API_DEVICE_CONTEXT, is64 ? 8 : 4);
  if (cpu->WriteData(cpu, ApiPointerArgument(cpu, a[1]), is64 ? 72 : 64, paint) != CPU_DONE) {
    ApiSetLastError(cpu, API_ERROR_NOACCESS);
    return ApiAnswer(cpu, 0);
  }
  return ApiAnswer(cpu, API_DEVICE_CONTEXT);
}

TCpuStatus Api_DdeInitializeA(TCpuContext* cpu, std::uint64_t* a) {
  std::uint32_t instance = 0;
  if (TCpuStatus st = ApiReadGuestU32(cpu, ApiPointerArgument(cpu, a[0]), &instance); st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  // DMLERR_NO_ERROR for a new instance, DMLERR_INVALIDPARAMETER otherwise.
  return ApiAnswer(cpu, instance == 0 ? 0 : 0x4006);
}

TCpuStatus Api_LoadImageA(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t name = ApiPointerArgument(cpu, a[1]);
  if (std::uint32_t(a[2]) > 3) return ApiAnswer(cpu, 0);
  if ((std::uint32_t(a[5]) & 0x10) && name == 0) {  // LR_LOADFROMFILE without a name
    ApiSetLastStatus(cpu, std::uint32_t(STATUS_NO_SUCH_FILE));
    return ApiAnswer(cpu, 0);
  }
  return ApiAnswer(cpu, API_IMAGE_HANDLE);
}

TCpuStatus Api_CreateCursor(TCpuContext* cpu, std::uint64_t*) { return ApiAnswer(cpu, API_CURSOR_HANDLE); }

TCpuStatus Api_CopyIcon(TCpuContext* cpu, std::uint64_t* a) {
  if (ApiPointerArgument(cpu, a[0]) == API_CURSOR_HANDLE) return ApiAnswer(cpu, API_CURSOR_HANDLE);
  ApiSetLastError(cpu, API_ERROR_INVALID_CURSOR_HANDLE);
  return ApiAnswer(cpu, 0);
}

TCpuStatus Api_DestroyCursor(TCpuContext* cpu, std::uint64_t* a) {
  if (ApiPointerArgument(cpu, a[0]) == API_CURSOR_HANDLE) return ApiAnswer(cpu, 1);
  ApiSetLastError(cpu, API_ERROR_INVALID_CURSOR_HANDLE);
  return ApiAnswer(cpu, 0);
}

TCpuStatus Api_DestroyMenu(TCpuContext* cpu, std::uint64_t* a) {
  if (ApiPointerArgument(cpu, a[0]) == API_CURSOR_HANDLE) return ApiAnswer(cpu, 1);
  ApiSetLastError(cpu, API_ERROR_INVALID_MENU_HANDLE);
  return ApiAnswer(cpu, 0);
}

TCpuStatus Api_SetCursor(TCpuContext* cpu, std::uint64_t* a) {
  if (ApiPointerArgument(cpu, a[0]) == 0) return ApiAnswer(cpu, API_ARROW_CURSOR);
  ApiSetLastError(cpu, API_ERROR_INVALID_CURSOR_HANDLE);
  return ApiAnswer(cpu, 0);
}

TCpuStatus Api_ExitWindowsEx(TCpuContext* cpu, std::uint64_t* a) {
  // Asking for a shutdown needs the privilege held (not enabled); the
  // emulated shutdown ends the calling process with the reason as status.
  if (std::uint32_t(a[0]) != 0 && !EmuHasPrivilege(cpu, kSeShutdownPrivilege, EMU_PRIV_HELD)) {
    ApiSetLastStatus(cpu, std::uint32_t(STATUS_PRIVILEGE_NOT_HELD));
    return ApiAnswer(cpu, 0);
  }
  std::uint64_t terminate[2] = {0, std::uint32_t(a[1])};
  const TCpuStatus result = Api_NtTerminateProcess(cpu, terminate);
  cpu->Gpr[CPU_RAX] = 1;
  return result;
}
