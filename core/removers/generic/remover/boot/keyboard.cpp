/*
 * Opens the keyboard class devices from number 0 up, reads their raw records and answers key
 * questions through one shared TKeyTranslator. KeyboardHit, ReadKey and KeyboardInputEnded call
 * Translate, which calls back into PollKeyboards to start a read per device, queue what completed
 * and cancel the rest. The state lives in a single TKeyboards object; its Lock is taken by the
 * outer functions, and PollKeyboards relies on the caller holding it. OpenKeyboards must come
 * first and is paired with CloseKeyboards by count.
 */
#include "remover/boot/keyboard.h"

#include <cstring>
#include <mutex>
#include <string>

#include "platform/le_bytes.h"
#include "platform/nt_device.h"
#include "platform/nt_file.h"
#include "platform/nt_rtl.h"
#include "platform/nt_wait.h"
#include "remover/boot/key_translator.h"

namespace {

// NtWaitForMultipleObjects takes at most 64 handles, so a larger limit could make the wait in
// PollKeyboards fail.
constexpr int MAX_KEYBOARDS = 64;
constexpr int READ_RECORDS = 10;
constexpr uint32_t READ_BYTES = READ_RECORDS * KEYBOARD_INPUT_DATA_SIZE;

struct TKeyboardSlot {
  HANDLE Device = nullptr;
  HANDLE Event = nullptr;
  IO_STATUS_BLOCK Io{};
  bool Pending = false;
  uint8_t Buffer[READ_BYTES] = {};
};

struct TKeyboards {
  TKeyboardSlot Slots[MAX_KEYBOARDS];
  int Count = 0;
  int OpenCount = 0;
  TKeyTranslator Translator;
  std::mutex Lock;
};

TKeyboards& Keyboards() {
  static TKeyboards keyboards;
  return keyboards;
}

NTSTATUS OpenKeyboardDevice(int n, HANDLE* handle) {
  std::u16string name = u"\\Device\\KeyboardClass";
  std::string digits = std::to_string(n);
  name.append(digits.begin(), digits.end());
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, name.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &s, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  // No synchronous option is given, so NtReadFile may answer STATUS_PENDING, which lets
  // PollKeyboards wait on several keyboards at once.
  return NtCreateFile(handle, SYNCHRONIZE | FILE_READ_DATA, &attributes, &io, nullptr, 0, 0,
                      FILE_OPEN, FILE_DIRECTORY_FILE, nullptr, 0);
}


// Reads what every keyboard has; with `wait`, blocks until one has input.
// Returns the number of records queued, or -1.
int PollKeyboards(TKeyTranslator* translator, bool wait, void*) {
  TKeyboards& k = Keyboards();
  if (k.Count == 0) return -1;
  HANDLE waitList[MAX_KEYBOARDS];
  ULONG waiting = 0;
  int completed = 0;
  bool failed = false;
  for (int i = 0; i < k.Count; ++i) {
    TKeyboardSlot& slot = k.Slots[i];
    // A cleared block has status zero, which counts as success, and zero bytes; a read still
    // pending after the wait therefore adds no records below.
    slot.Io = IO_STATUS_BLOCK{};
    slot.Pending = false;
    NtClearEvent(slot.Event);
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    NTSTATUS s = NtReadFile(slot.Device, slot.Event, nullptr, nullptr, &slot.Io, slot.Buffer,
                            READ_BYTES, &offset, nullptr);
    if (s == STATUS_PENDING) {
      slot.Pending = true;
      waitList[waiting++] = slot.Event;
    } else if (NT_SUCCESS(s)) {
      ++completed;
    } else {
      failed = true;
      break;
    }
  }
  bool ok = !failed;
  // Waits only if no read completed at once, so records already in hand are not delayed by a quiet
  // keyboard.
  if (ok && completed == 0 && waiting > 0 && wait) {
    ok = NT_SUCCESS(NtWaitForMultipleObjects(waiting, waitList, WaitAny, 1, nullptr));
  }
  int queued = 0;
  if (ok) {
    for (int i = 0; i < k.Count; ++i) {
      TKeyboardSlot& slot = k.Slots[i];
      uint64_t bytes = NT_SUCCESS(slot.Io.Status) ? slot.Io.Information : 0;
      if (bytes > READ_BYTES) bytes = READ_BYTES;
      // Only whole 12-byte records are taken: 30 bytes would give two records and leave out the
      // last 6 bytes.
      for (uint64_t at = 0; at + KEYBOARD_INPUT_DATA_SIZE <= bytes; at += KEYBOARD_INPUT_DATA_SIZE) {
        const uint8_t* p = slot.Buffer + at;
        translator->Enqueue({LoadLe16(p), LoadLe16(p + 2), LoadLe16(p + 4), LoadLe16(p + 6), LoadLe32(p + 8)});
        ++queued;
      }
    }
  }
  // Runs on the failure path too: reads started before the failing one must not stay outstanding,
  // since the next poll reuses the same Io and Buffer.
  for (int i = 0; i < k.Count; ++i) {
    TKeyboardSlot& slot = k.Slots[i];
    IO_STATUS_BLOCK io{};
    NtCancelIoFile(slot.Device, &io);
    slot.Io.Information = 0;
    slot.Pending = false;
  }
  return ok ? queued : -1;
}

}  // namespace

NTSTATUS OpenFirstKeyboard(TFirstKeyboardWait wait, const std::function<NTSTATUS(HANDLE*)>& open,
                           const std::function<void()>& pause, HANDLE* device) {
  NTSTATUS s = open(device);
  // The open above is try 1, so there are at most 20 opens and 19 pauses; at 500 ms each that is
  // 9.5 seconds of pausing.
  for (int tries = 1; !NT_SUCCESS(s) && tries < FIRST_KEYBOARD_TRIES &&
                      (wait == KEYBOARD_WAIT_AT_BOOT || s != STATUS_OBJECT_NAME_NOT_FOUND);
       ++tries) {
    pause();
    s = open(device);
  }
  return s;
}

bool OpenKeyboards(TFirstKeyboardWait wait) {
  TKeyboards& k = Keyboards();
  std::lock_guard<std::mutex> guard(k.Lock);
  // The count rises even when no keyboard is found, so nested calls do not look again until
  // CloseKeyboards has brought it back to 0.
  if (k.OpenCount++ > 0) return true;
  for (auto& slot : k.Slots) slot = TKeyboardSlot{};
  k.Count = 0;
  k.Translator.Clear();
  for (int n = 0; n < MAX_KEYBOARDS; ++n) {
    HANDLE device = nullptr;
    const auto open = [n](HANDLE* handle) { return OpenKeyboardDevice(n, handle); };
    NTSTATUS s = n > 0 ? open(&device)
                       : OpenFirstKeyboard(
                             wait, open,
                             [] {
                               int64_t interval = -FIRST_KEYBOARD_RETRY_MS * 10000;  // relative, 100 ns units
                               NtDelayExecution(0, &interval);
                             },
                             &device);
    if (!NT_SUCCESS(s)) break;
    HANDLE event = nullptr;
    if (!NT_SUCCESS(NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, 0))) {
      NtClose(device);
      break;
    }
    // A slot is filled only once both handles exist, so each slot below Count can be polled and
    // closed without a null check.
    k.Slots[k.Count].Device = device;
    k.Slots[k.Count].Event = event;
    ++k.Count;
  }
  return true;
}

void CloseKeyboards() {
  TKeyboards& k = Keyboards();
  std::lock_guard<std::mutex> guard(k.Lock);
  if (k.OpenCount == 0 || --k.OpenCount > 0) return;
  k.Translator.Clear();
  for (int i = 0; i < k.Count; ++i) {
    NtClose(k.Slots[i].Event);
    NtClose(k.Slots[i].Device);
    k.Slots[i] = TKeyboardSlot{};
  }
  k.Count = 0;
}

bool KeyboardHit() {
  TKeyboards& k = Keyboards();
  std::lock_guard<std::mutex> guard(k.Lock);
  if (k.Count == 0) return false;
  return k.Translator.Translate(false, false, PollKeyboards, nullptr) != NO_KEY;
}

uint8_t ReadKey() {
  TKeyboards& k = Keyboards();
  std::lock_guard<std::mutex> guard(k.Lock);
  if (k.Count == 0) return NO_KEY;
  return k.Translator.Translate(true, true, PollKeyboards, nullptr);
}

bool KeyboardInputEnded() {
  TKeyboards& k = Keyboards();
  std::lock_guard<std::mutex> guard(k.Lock);
  if (k.Count == 0) return true;
  // Records left in the queue that give no character (a key's break, say)
  // do not count as input still to come.
  if (k.Translator.Translate(false, false, PollKeyboards, nullptr) != NO_KEY) return false;
  for (int i = 0; i < k.Count; ++i) {
    auto* device = PlatformLookupHandleAs<TPlatformDevice>(k.Slots[i].Device);
    // One keyboard that may still deliver is enough for false; a device that cannot be looked up
    // counts as such.
    if (!device || !device->AtEnd()) return false;
  }
  return true;
}
