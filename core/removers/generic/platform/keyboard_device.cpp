/*
 * Presents a host descriptor as an NT keyboard device, turning the bytes read from it into key
 * press and release records of 12 bytes each. Opening the device puts a terminal into raw mode;
 * its saved settings are shared by the whole process and are put back when the device is
 * destroyed, at exit or on a fatal signal. A read registers its buffer, takes what input is ready
 * and either completes at once or stays pending. The caller then polls the device's descriptor and
 * asks for completion. Bytes pass through escape sequence matching, then a US key table, into a
 * queue that outlives single reads.
 */
#include "platform/keyboard_device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "platform/host_names.h"
#include "platform/nt_device.h"

namespace {

constexpr uint32_t RECORD_SIZE = 12;
constexpr uint16_t KEY_BREAK = 1;
constexpr uint16_t KEY_E0 = 2;
constexpr uint16_t MAKE_ESC = 1;
constexpr uint16_t MAKE_BACKSPACE = 14;
constexpr uint16_t MAKE_TAB = 15;
constexpr uint16_t MAKE_ENTER = 28;
constexpr uint16_t MAKE_CTRL = 29;
constexpr uint16_t MAKE_LEFT_SHIFT = 42;
constexpr uint16_t MAKE_SPACE = 57;
// How long a terminal gets to send the rest of an escape sequence before a
// lone Esc counts as the Esc key.
constexpr int ESCAPE_SEQUENCE_MS = 30;
constexpr size_t MAX_BYTES_PER_FILL = 4096;

struct TKeyRecord {
  uint16_t MakeCode;
  uint16_t Flags;
};

// Rows of a US keyboard: make codes from `first`, characters plain and shifted.
struct TKeyRow {
  uint16_t First;
  const char* Plain;
  const char* Shifted;
};
// The make code is First plus the character's index, so 'e' at index 2 of the row starting at 16
// gives 18. Plain and Shifted must stay aligned, since both indexes name the same key.
constexpr TKeyRow kRows[] = {
    {2, "1234567890-=", "!@#$%^&*()_+"},
    {16, "qwertyuiop[]", "QWERTYUIOP{}"},
    {30, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {43, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
};

// Read when a device is opened; a device already open keeps the descriptor it was given.
std::atomic<int> InputFd{0};

// Terminal state saved while raw mode is on.
struct TTerminal {
  std::atomic<bool> Raw{false};
  int Fd = -1;
  termios Saved{};
};
TTerminal Terminal;

// The exchange lets one caller do the restore, so the destructor, the exit hook and a signal
// handler can each call this without writing the settings twice.
void RestoreTerminalNow() {
  if (Terminal.Raw.exchange(false)) tcsetattr(Terminal.Fd, TCSANOW, &Terminal.Saved);
}

// The signal is blocked while its handler runs, so the raised one is delivered with the default
// action after this returns, and the parent still sees the process ended by that signal.
void OnFatalSignal(int sig) {
  RestoreTerminalNow();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Does nothing when raw mode is already on; saving again then would record the raw settings as the
// ones to restore.
void EnterRawMode(int fd) {
  if (!isatty(fd) || Terminal.Raw) return;
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  Terminal.Fd = fd;
  Terminal.Saved = t;
  // Without ICANON keys arrive before Enter is pressed. ISIG is untouched, so Ctrl-C on a terminal
  // that has it set still raises SIGINT.
  t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // Enter arrives as '\r' rather than '\n', and Ctrl-S and Ctrl-Q come through as bytes instead of
  // pausing output.
  t.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON));
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return;
  // Set last, once Fd and Saved are filled and the change has succeeded, because a restore trusts
  // both as soon as it sees Raw.
  Terminal.Raw = true;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    std::atexit(RestoreTerminalNow);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      // A signal somebody already handles (the program's stop handlers,
      // which restore the terminal themselves when they end the process)
      // or ignores keeps that: this one would end the process instead.
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
        continue;
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = OnFatalSignal;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
  }
}

class TKeyboardDevice : public TPlatformDevice {
 public:
  explicit TKeyboardDevice(int fd) : Fd(fd), IsTerminal(isatty(fd) != 0) { EnterRawMode(fd); }
  ~TKeyboardDevice() override { RestoreTerminalNow(); }

  // One read is held at a time: its buffer and status block must stay valid until it completes or
  // is cancelled.
  NTSTATUS Read(HANDLE event, IO_STATUS_BLOCK* ioStatus, void* buffer, uint32_t length) override {
    if (length < RECORD_SIZE) return STATUS_BUFFER_TOO_SMALL;
    PendingEvent = event;
    PendingStatus = ioStatus;
    PendingBuffer = static_cast<uint8_t*>(buffer);
    PendingLength = length;
    Pending = true;
    if (ioStatus) {
      ioStatus->Status = STATUS_PENDING;
      ioStatus->Information = 0;
    }
    Fill();
    if (!Records.empty()) {
      CompletePendingRead();
      return STATUS_SUCCESS;
    }
    return STATUS_PENDING;
  }

  NTSTATUS Cancel(IO_STATUS_BLOCK* ioStatus) override {
    Pending = false;
    if (ioStatus) {
      ioStatus->Status = STATUS_SUCCESS;
      ioStatus->Information = 0;
    }
    return STATUS_SUCCESS;
  }

  bool HasPendingRead(HANDLE event) const override { return Pending && event == PendingEvent; }
  // After the end of input this gives -1, an entry poll ignores, so a waiter does not spin on a
  // closed descriptor.
  int PollDescriptor() const override { return Ended ? -1 : Fd; }
  // Records queued before the input ended still have to be delivered first.
  bool AtEnd() const override { return Ended && Records.empty(); }

  bool CompletePendingRead() override {
    if (!Pending) return false;
    Fill();
    if (Records.empty()) return false;
    uint32_t n = 0;
    // Whole records only: a 30-byte buffer takes two (24 bytes), and the rest stay queued for the
    // next read.
    while (!Records.empty() && n + RECORD_SIZE <= PendingLength) {
      WriteRecord(PendingBuffer + n, Records.front());
      Records.pop_front();
      n += RECORD_SIZE;
    }
    if (PendingStatus) {
      PendingStatus->Status = STATUS_SUCCESS;
      PendingStatus->Information = n;
    }
    Pending = false;
    return true;
  }

 private:
  static void WriteRecord(uint8_t* out, const TKeyRecord& r) {
    // UnitId, MakeCode, Flags, Reserved (16 bits each), ExtraInformation (32).
    const uint16_t fields[4] = {0, r.MakeCode, r.Flags, 0};
    for (int i = 0; i < 4; ++i) {
      out[i * 2] = static_cast<uint8_t>(fields[i]);
      out[i * 2 + 1] = static_cast<uint8_t>(fields[i] >> 8);
    }
    std::memset(out + 8, 0, 4);
  }

  // Modifiers wrap the key as on a real keyboard. 'A' queues 42 down, 30 down, 30 up, 42 up.
  void Press(uint16_t code, uint16_t flags = 0, bool shift = false, bool ctrl = false) {
    if (shift) Records.push_back({MAKE_LEFT_SHIFT, 0});
    if (ctrl) Records.push_back({MAKE_CTRL, 0});
    Records.push_back({code, flags});
    Records.push_back({code, static_cast<uint16_t>(flags | KEY_BREAK)});
    if (ctrl) Records.push_back({MAKE_CTRL, KEY_BREAK});
    if (shift) Records.push_back({MAKE_LEFT_SHIFT, KEY_BREAK});
  }

  void PressCharacter(uint8_t c) {
    switch (c) {
      case 0x1B: Press(MAKE_ESC); return;
      case '\r':
      case '\n': Press(MAKE_ENTER); return;
      case '\t': Press(MAKE_TAB); return;
      case 0x08:
      case 0x7F: Press(MAKE_BACKSPACE); return;
      case ' ': Press(MAKE_SPACE); return;
      default: break;
    }
    for (const TKeyRow& row : kRows) {
      // strchr also finds the terminating zero, so the test of c keeps a NUL byte from matching
      // the end of a row.
      if (const char* p = std::strchr(row.Plain, c); p && c) {
        Press(static_cast<uint16_t>(row.First + (p - row.Plain)));
        return;
      }
      if (const char* p = std::strchr(row.Shifted, c); p && c) {
        Press(static_cast<uint16_t>(row.First + (p - row.Shifted)), 0, true);
        return;
      }
    }
    // Byte 3 becomes 'c', index 3 in the row starting at 43, so make code 46 is sent between Ctrl
    // down and up. Tab, Enter and Backspace bytes fall in this range too but were taken by the
    // switch above.
    if (c >= 1 && c <= 26) {
      // Ctrl with a letter.
      const char letter = static_cast<char>('a' + c - 1);
      for (const TKeyRow& row : kRows) {
        if (const char* p = std::strchr(row.Plain, letter)) {
          Press(static_cast<uint16_t>(row.First + (p - row.Plain)), 0, false, true);
          return;
        }
      }
    }
    // Anything a keyboard cannot type (other bytes of UTF-8 text) is dropped.
  }

  // Terminal escape sequences of cursor and function keys.
  bool PressSequence(const std::string& seq) {
    struct TSeq {
      const char* Text;
      uint16_t Code;
      uint16_t Flags;
    };
    static constexpr TSeq kSeqs[] = {
        {"[A", 72, KEY_E0}, {"[B", 80, KEY_E0}, {"[C", 77, KEY_E0}, {"[D", 75, KEY_E0},
        {"[H", 71, KEY_E0}, {"[F", 79, KEY_E0}, {"[1~", 71, KEY_E0}, {"[4~", 79, KEY_E0},
        {"[2~", 82, KEY_E0}, {"[3~", 83, KEY_E0}, {"[5~", 73, KEY_E0}, {"[6~", 81, KEY_E0},
        {"OP", 59, 0}, {"OQ", 60, 0}, {"OR", 61, 0}, {"OS", 62, 0},
    };
    for (const TSeq& s : kSeqs) {
      if (seq == s.Text) {
        Press(s.Code, s.Flags);
        return true;
      }
    }
    return false;
  }

  // Reads what is available (without blocking) and turns it into records;
  // at most a few KiB per call, so an input that never runs dry (or holds
  // nothing a keyboard could type) cannot hold the caller here.
  void Fill() {
    if (Ended) return;
    // The limit is tested before each read, so a call can pass it by less than one 256-byte
    // buffer.
    for (size_t taken = 0; taken < MAX_BYTES_PER_FILL;) {
      pollfd p{Fd, POLLIN, 0};
      int ready = poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      uint8_t bytes[256];
      ssize_t n = read(Fd, bytes, sizeof bytes);
      // Not the end of input: the next call tries again. Zero bytes or another error ends the
      // device for good.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (n <= 0) {
        Ended = true;
        return;
      }
      taken += static_cast<size_t>(n);
      for (ssize_t i = 0; i < n; ++i) Feed(bytes[i], i + 1 == n);
      if (Records.size() >= 10) return;
    }
  }

  // Escape holds an unfinished sequence, starting with the Esc byte, and survives between calls,
  // so a sequence split over two reads is still joined.
  void Feed(uint8_t c, bool lastOfChunk) {
    if (!Escape.empty()) {
      Escape.push_back(static_cast<char>(c));
      std::string seq = Escape.substr(1);
      // For "[5~" the parts "[" and "[5" are held, and "~" completes make code 73. The minimum of
      // two bytes keeps the "O" of "OP" from ending the sequence as a letter.
      if (PressSequence(seq)) {
        Escape.clear();
      } else if (seq.size() >= 4 || (seq.size() >= 2 && (c == '~' || std::isalpha(c)))) {
        Escape.clear();  // a sequence of a key we do not know
      }
      return;
    }
    if (c == 0x1B && IsTerminal) {
      // On a terminal Esc may start a sequence: look for more bytes briefly.
      if (lastOfChunk) {
        pollfd p{Fd, POLLIN, 0};
        if (poll(&p, 1, ESCAPE_SEQUENCE_MS) <= 0) {
          PressCharacter(c);
          return;
        }
      }
      Escape.assign(1, static_cast<char>(c));
      return;
    }
    PressCharacter(c);
  }

  int Fd;
  bool IsTerminal;
  bool Ended = false;
  std::deque<TKeyRecord> Records;
  std::string Escape;
  bool Pending = false;
  HANDLE PendingEvent = nullptr;
  IO_STATUS_BLOCK* PendingStatus = nullptr;
  uint8_t* PendingBuffer = nullptr;
  uint32_t PendingLength = 0;
};

}  // namespace

void PlatformSetKeyboardInput(int fd) { InputFd = fd; }

void PlatformRestoreTerminal() { RestoreTerminalNow(); }

NTSTATUS PlatformOpenDevice(std::u16string_view deviceName, HANDLE* handle) {
  *handle = nullptr;
  // Only the first keyboard exists: standard input.
  if (!PlatformEqualNoCase(deviceName, u"KeyboardClass0")) return STATUS_OBJECT_NAME_NOT_FOUND;
  int fd = InputFd;
  // F_GETFD fails on a closed descriptor, so a program started without standard input finds no
  // keyboard.
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  *handle = PlatformInsertHandle(std::make_unique<TKeyboardDevice>(fd));
  return *handle ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
