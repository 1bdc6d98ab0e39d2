#include "remover/boot/native_startup.h"
#include "remover/boot/run_lock_refusal.h"

#include "machine/run/client.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "platform/host_handle_table.h"
#include "platform/nt_registry.h"
#include "platform/nt_rtl.h"
#include "platform/nt_wait.h"
#include "platform/run_lock.h"
#include "remover/boot/command_line.h"
#include "remover/boot/console_ui.h"
#include "remover/boot/keyboard.h"
#include "remover/framework/remover.h"
#include "remover/framework/remover_table.h"
#include "remover/framework/run_outcome.h"
#include "remover/framework/text_helpers.h"
#include "runtime/formatter.h"
#include "runtime/registry_values.h"
#include "runtime/shield.h"

namespace {

constexpr int EXIT_SLOTS = 32;
TExitFunction ExitList[EXIT_SLOTS];
int ExitCount = 0;

constexpr uint32_t CountdownSeconds = 30;

// Whether the program runs from a command line rather than at boot (see
// SetCommandLineFrame).
bool CommandLineFrame = false;

// Routines run once before anything else. The one family that completes
// its signature table at start-up adds itself here when it exists.
const TInitializer StartupTable[] = {nullptr};

void RunInitializers() {
  for (TInitializer init : StartupTable) {
    if (init) init();
  }
}

constexpr size_t PROGRAM_PATH_CHARS = 264;

const char16_t* const kTooManyArguments =
    u"The command line holds more arguments than Purgix accepts (at most %u).\nNothing was scanned.";

// The boot-time program always runs with administrator rights.
bool IsAdministrator() { return true; }

ConsoleUi* Console() {
  static ConsoleUi console;
  return &console;
}

char16_t* CopyCounted(const UNICODE_STRING& s) {
  size_t n = s.Buffer ? s.Length / 2 : 0;
  auto* text = new (std::nothrow) char16_t[n + 1];
  if (!text) return nullptr;
  if (n) std::memcpy(text, s.Buffer, n * sizeof(char16_t));
  text[n] = 0;
  return text;
}

void Delay(int64_t milliseconds) {
  int64_t interval = -milliseconds * 10000;  // relative, in 100 ns units
  NtDelayExecution(0, &interval);
}

}  // namespace

void SetCommandLineFrame(bool on) { CommandLineFrame = on; }

int RegisterExitFunction(TExitFunction routine) {
  if (!routine || ExitCount >= EXIT_SLOTS) return -1;
  ExitList[ExitCount++] = routine;
  return 0;
}

void RunExitFunctions() {
  while (ExitCount > 0) {
    TExitFunction routine = ExitList[--ExitCount];
    routine();
  }
}

void StartRuntime() {
  ExitCount = 0;
  RunInitializers();
}

int NativeStartup(TNativePeb* peb) {
  char16_t* imagePath = nullptr;
  char16_t* commandLine = nullptr;
  if (peb && peb->ProcessParameters) {
    imagePath = CopyCounted(peb->ProcessParameters->ImagePathName);
    commandLine = CopyCounted(peb->ProcessParameters->CommandLine);
  }
  char16_t* argv[NATIVE_ARG_SLOTS] = {};
  argv[0] = imagePath;
  bool overflow = false;
  int argc = SplitNativeCommandLine(commandLine, argv, &overflow);
  StartRuntime();
  ResetRunOutcome();
  OpenKeyboards(CommandLineFrame ? KEYBOARD_WAIT_UNLESS_MISSING : KEYBOARD_WAIT_AT_BOOT);
  TFrontEnd* previous = SetFrontEnd(Console());
  try {
    // Arguments past the last slot would never be scanned: the run is
    // refused rather than cut short in silence.
    if (overflow) {
      ShowMessage(kTooManyArguments, static_cast<uint32_t>(NATIVE_MAX_ARGUMENTS));
      NoteRunError();
    } else if (NativeMain(argc, argv) != 0) {
      NoteRunError();
    }
#ifdef _WIN32
    // Windows gives this program no standard error: what the run says
    // apart from its lines (journals of drives it does not have) is shown
    // after them.
    for (const std::u16string& notice : LastRunOutcome().Notices) ShowMessage(u"%s", notice.c_str());
#endif
    // A run that heals nothing leaves the registry as it found it.
    if (argv[0] && !LastRunOutcome().ReadOnly) RemoveBootExecuteEntry(argv[0]);
  } catch (...) {
    // Swallowed like any other fault of the run; the frame below still
    // closes the keyboards and ends the process normally. The run is not
    // taken for a complete one.
    NoteRunError();
  }
  SetFrontEnd(previous);
  CloseKeyboards();
  RunExitFunctions();
  delete[] imagePath;
  delete[] commandLine;
  return 0;
}

std::u16string RunLockRefusal(TPlatformRunLock::TResult held, const std::string& why) {
  if (held == TPlatformRunLock::BUSY) return u"Another run of Purgix is working on this Windows.\nNothing was scanned.";
  std::u16string text = u"Purgix cannot keep its repair journals: ";
  for (char c : why) text += static_cast<char16_t>(static_cast<unsigned char>(c));
  return text + u"\nNothing was scanned.";
}

int NativeMain(int argc, char16_t** argv) {
  EnablePrivileges();
  EmuStartup();
  if (!IsAdministrator() &&
      !AskYesNo(u"This tool requires administrator rights to work properly.\nDo you want to continue ?",
                nullptr, nullptr))
    return 3;
#ifdef _WIN32
  // One run at a time on this Windows (the Linux program takes its own
  // registration before it starts the run).
  TPlatformRunLock runLock;
  std::string why;
  if (const TPlatformRunLock::TResult held = runLock.Acquire(&why); held != TPlatformRunLock::HELD) {
    ShowMessage(u"%s", RunLockRefusal(held, why).c_str());
    return 3;
  }
#endif
  uint32_t cookie = 0;
  if (!ControlResidentShield(&cookie, true)) {
    ShowMessage(u"Cannot disable the resident shield.\nPurgix cannot continue");
    return 3;
  }
  char16_t programPath[PROGRAM_PATH_CHARS] = {};
  // A path that does not fit chooses by the identification text alone.
  if (argc > 0 && argv[0] && !WideCopy(programPath, PROGRAM_PATH_CHARS, argv[0])) programPath[0] = 0;
  char className[IDENTIFICATION_ROOM + 1];
  GetIdentificationClassName(className);
  const TRemoverTableRow* row = ChooseRemoverRow(programPath, className);
  int result = RunBootTimeScan(row, argv, argc);
  ControlResidentShield(&cookie, false);
  return result;
}

int RunBootTimeScan(const TRemoverTableRow* row, char16_t** argv, int argc) {
  auto* remover = new (std::nothrow) TRemoverEx;
  if (!remover) {
    NoteRunError();
    return 0;
  }
  uint32_t cookie = 0;
  ControlResidentShield(&cookie, true);
  int result = remover->Run(row, argv, argc);
  ControlResidentShield(&cookie, false);

  if (Console()->StopRequested()) NoteRunStopped();
  if (remover->RunFailed) NoteRunError();
  // A run that ended early on an error, or left a file infected again, is
  // not reported as complete. The closing line overwrites the last
  // progress line.
  const char16_t* word = Console()->StopRequested()                  ? u"User stopped"
                         : remover->RunFailed || remover->LeftInfected ? u"Work not complete"
                                                                       : u"Work complete";
  ConsoleUi::PrintStatusLine(word, nullptr, true);

  // Where nothing boots after the program (the Linux build), only a run
  // started at boot time by its script hands over to the system: a run from
  // the command line ends here.
  if (CommandLineFrame && !remover->ScriptRun) {
    delete remover;
    return 0;
  }
  // At boot the countdown always runs: a keyboard may still arrive, and the
  // user gets the time to read the screen. From a command line, without a
  // keyboard that can still deliver a key there is nobody to wait for, and a
  // stop asked for ends it too.
  const auto nobodyToWaitFor = [] {
    return CommandLineFrame && (KeyboardInputEnded() || Console()->StopRequested());
  };
  if (result == 0 && !nobodyToWaitFor()) {
    bool key = false;
    for (uint32_t n = CountdownSeconds; n >= 1 && !key; --n) {
      // Output that is not a screen gets the prompt once, as a line.
      if (!ConsoleUi::LineMode()) {
        PrintConsole(u"Press any key to continue the OS boot ... (%u seconds) \r", n);
      } else if (n == CountdownSeconds) {
        PrintConsole(u"Press any key to continue the OS boot ... (%u seconds)\n", n);
      }
      for (int i = 0; i < 5 && !key; ++i) {
        Delay(200);
        if (KeyboardHit()) {
          ReadKey();
          key = true;
        } else if (nobodyToWaitFor()) {
          key = true;
        }
      }
    }
  }
  ConsoleUi::PrintText(u"Loading operating system ...\n");
  delete remover;
  return 0;
}

NTSTATUS RemoveBootExecuteEntry(const char16_t* programPath) {
  UNICODE_STRING keyName;
  RtlInitUnicodeString(&keyName, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session Manager");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = NtOpenKey(&key, KEY_QUERY_VALUE | KEY_SET_VALUE, &attributes);
  if (!NT_SUCCESS(status)) return status;

  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, u"BootExecute");
  ULONG needed = 0;
  status = NtQueryValueKey(key, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
    NtClose(key);
    return status;
  }
  // Two zero bytes past the data close a list written without its terminator.
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(static_cast<size_t>(needed) + 2, 0);
  } catch (const std::bad_alloc&) {
    NtClose(key);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = NtQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(), needed, &needed);
  if (!NT_SUCCESS(status)) {
    NtClose(key);
    return status;
  }
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
  const size_t dataOffset = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  size_t dataLength = info->DataLength;
  if (dataLength > buffer.size() - 2 - dataOffset) dataLength = buffer.size() - 2 - dataOffset;
  size_t chars = dataLength / 2;
  std::u16string texts(chars + 1, u'\0');
  std::memcpy(texts.data(), buffer.data() + dataOffset, chars * 2);

  const char16_t* fileName = GetFileNamePart(programPath);
  std::u16string kept;
  bool dropped = false;
  // The whole value is walked: an empty string inside it (a stray double
  // zero, an empty first entry) is dropped, not taken for the list's end,
  // so no entry behind it is lost or left to run again.
  size_t pos = 0;
  while (pos < chars) {
    size_t end = texts.find(u'\0', pos);
    std::u16string entry = texts.substr(pos, end - pos);
    if (entry.empty()) {
      pos = end + 1;
      continue;
    }
    if (EqualNoCaseAscii(entry.c_str(), fileName)) {
      dropped = true;
    } else {
      kept += entry;
      kept += u'\0';
    }
    pos = end + 1;
  }
  if (dropped) {
    kept += u'\0';
    status = NtSetValueKey(key, &valueName, info->TitleIndex, info->Type, kept.data(),
                           static_cast<ULONG>(kept.size() * 2));
  }
  NtClose(key);
  return status;
}
