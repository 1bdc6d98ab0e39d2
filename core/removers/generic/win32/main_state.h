// The state of one main dialog, kept as the dialog's user data.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

class TAnchors;
class TPlatformRunLock;
struct TRemoverTableRow;

inline constexpr int32_t HIGHLIGHT_NONE = 1234;

struct TMainWindowState {
  const TRemoverTableRow* Row = nullptr;
  TAnchors* Anchors = nullptr;
  char16_t** Argv = nullptr;
  int Argc = 0;
  TPlatformRunLock* RunLock = nullptr;  // released when the worker has ended
  char16_t CopyFolder[260] = {};
  HANDLE StopEvent = nullptr;  // manual reset, set by Stop and never reset
  // The worker thread: set before it runs, closed and cleared on the GUI
  // thread once it has ended (WM_RM_DONE), so the state it writes outlives it.
  HANDLE Worker = nullptr;
  bool WorkerStarted = false;  // one worker per dialog, however often it is shown
  HWND List = nullptr;
  HWND Dialog = nullptr;
  std::atomic<bool> UserStopped{false};  // the worker's last stop poll
  std::atomic<bool> RunFailed{false};    // the run ended early on an error
  // Why the run scanned nothing, empty when it scanned: written by the
  // worker before it posts the end of the run, read after that message.
  std::u16string NotScanned;
  // The window was closed while the run went on: it was stopped, and the
  // dialog ends once the run has.
  bool CloseWhenDone = false;
  int32_t Highlighted = 6;
  bool Overwrite = false;
  bool ChangeExtension = false;
  bool AutoScroll = true;
};
