// Handlers of ws2_32 and wsock32 over the machine's closed network: sockets
// are kernel objects of the machine connected to each other inside it, host
// names get made-up addresses, and every TCP connection to another host
// reaches the machine's listener that never answers. No host socket is ever
// opened. No handler sets the Winsock error; failures show in the results.
//
// Sockets are blocking, as a new Windows socket is: a call that would wait
// for another guest thread (accept before a client connects, a receive
// before the data comes, a send into a full or not yet accepted connection)
// is issued again while some other guest thread can still act, and stops
// the run as a wait for input when none can (nothing inside the machine
// will ever answer).
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/api_text.h"
#include "api/handlers/handlers_memory.h"
#include "api/handlers/handlers_sync.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/system/network.h"
#include "machine/processes/process.h"
#include "machine/objects/sync.h"
#include "machine/processes/thread.h"
#include "platform/le_bytes.h"
#include "runtime/crt.h"

namespace {

constexpr std::uint64_t kSocketError = ~0ULL;  // SOCKET_ERROR and INVALID_SOCKET
constexpr std::uint32_t kVersionNotSupported = 10092;  // WSAVERNOTSUPPORTED
constexpr std::uint32_t kAddressNone = 0xFFFFFFFFu;    // INADDR_NONE
constexpr std::uint32_t kMaxAddressRecord = 32;
constexpr std::uint32_t kTransferLimit = 32768;
constexpr std::uint32_t kFdSetEntries = 64;
constexpr std::uint32_t kHostNameCharacters = 127;
constexpr std::uint32_t kAddressTextCharacters = 63;
constexpr std::uint32_t kScratchBytes = 256;
constexpr std::uint32_t kFamilyInet = 2;
constexpr std::uint32_t kFamilyInet6 = 23;
constexpr char kHostName[] = "hostname";

// WSADATA of each bitness (the layouts of the mingw-w64 headers): version
// words first; in 32-bit guests the two texts follow and the socket counts
// and the vendor pointer close the record, in 64-bit guests the counts and
// the pointer come before the texts.
struct TWsaDataLayout {
  std::uint32_t Size, Description, SystemStatus;
};
constexpr TWsaDataLayout kWsaData32{400, 4, 261};
constexpr TWsaDataLayout kWsaData64{408, 16, 273};
constexpr char kDescription[] = "WinSock 2.0";
constexpr char kSystemStatus[] = "Running";

TEmuHandle SocketHandle(std::uint64_t argument) { return TEmuHandle(argument); }

TCpuStatus Fail(TCpuContext* cpu) { return ApiAnswer(cpu, kSocketError); }

// The endpoint of a socket handle of the caller, or null.
TEmuSocket* EndpointOf(TCpuContext* cpu, std::uint64_t argument) {
  TEmuObjectHeader* object = nullptr;
  if (EmuLookupHandle(ApiCallerProcess(cpu), SocketHandle(argument), EMU_OBJ_SOCKET, 0, &object) != 0)
    return nullptr;
  return reinterpret_cast<TEmuSocketObject*>(object)->Endpoint;
}

TEmuThread* ThreadOfMachineLinks(TEmuListEntry* l) {
  return reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) - offsetof(TEmuThread, MachineLinks));
}

// A blocking call that cannot complete yet: issued again once another
// guest thread has run (or, when the others all sleep, after a short sleep
// of this one), and a wait for input when no other thread can ever act.
// RAX holds the failure answer in case the client goes on after the stop.
TCpuStatus WaitForPeer(TCpuContext* cpu) {
  cpu->Gpr[CPU_RAX] = kSocketError;
  TEmuThread* self = ApiCallerThread(cpu);
  TEmuMachine* machine = ApiCallerMachine(cpu);
  if (!self) return API_RESULT_INPUT_WAIT;
  bool runnable = false, sleeping = false;
  TEmuListEntry* head = &machine->Threads;
  for (TEmuListEntry* l = head->Next; l && l != head; l = l->Next) {
    const TEmuThread* t = ThreadOfMachineLinks(l);
    if (t == self || t->State >= EMU_THREAD_ENDED || t->SuspendCount || t->DebuggerSuspendCount ||
        t->IdleWait)
      continue;
    if (t->State != EMU_THREAD_WAITING)
      runnable = true;
    else if (t->WaitTick != EMU_NO_DEADLINE || t->WaitDeadline != EMU_NO_DEADLINE)
      sleeping = true;
  }
  if (!runnable && !sleeping) return API_RESULT_INPUT_WAIT;
  ApiReissueCall(cpu);
  if (!runnable) {
    self->WaitCount = 0;
    self->WaitAll = 0;
    EmuBeginWait(self, 10000);  // 1 ms
  }
  return EMU_STEP_SWITCH;
}

// A socket address record as the guest passes it: the port and the address
// bytes (network order) the machine takes. Records shorter than 2 bytes
// give port 0 and no address; other families or short records port -1 and
// no address.
struct TSocketAddress {
  std::uint8_t Bytes[16];
  std::uint32_t Length;
  std::uint32_t Port;
};

TSocketAddress ParseAddress(const std::uint8_t* record, std::uint32_t length) {
  TSocketAddress a{};
  if (length < 2) return a;
  a.Port = EMU_NET_ANY_PORT;
  const std::uint32_t family = LoadLe16(record);
  if (family == kFamilyInet && length >= 8) {
    a.Port = std::uint32_t(record[2]) << 8 | record[3];
    a.Length = 4;
    std::memcpy(a.Bytes, record + 4, 4);
  } else if (family == kFamilyInet6 && length >= 24) {
    a.Port = std::uint32_t(record[2]) << 8 | record[3];
    a.Length = 16;
    std::memcpy(a.Bytes, record + 8, 16);
  }
  return a;
}

// Reads and parses the address record of bind, connect and sendto; false
// for a length above 32 (the call fails).
bool ReadAddress(TCpuContext* cpu, std::uint64_t address, std::uint64_t lengthArgument,
                 TSocketAddress* out, TCpuStatus* fault) {
  *fault = CPU_DONE;
  const auto length = std::uint32_t(lengthArgument);
  if (length > kMaxAddressRecord) return false;
  std::uint8_t record[kMaxAddressRecord] = {};
  if (length) {
    *fault = EmuReadGuestMemory(cpu, ApiPointerArgument(cpu, address), length, record);
    if (*fault != CPU_DONE) return false;
  }
  *out = ParseAddress(record, length);
  return true;
}

// The thread's 256-byte block of the process heap for pointer answers
// (0 when none can be had).
std::uint64_t ScratchBlock(TCpuContext* cpu) {
  TEmuThread* thread = ApiCallerThread(cpu);
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (!thread || !process->DefaultHeap) return 0;
  if (!thread->ScratchBlock) thread->ScratchBlock = EmuAllocateHeap(process, process->DefaultHeap, kScratchBytes, 0);
  return thread->ScratchBlock;
}

// The hostent record of `name` with `address` (host order) at the scratch
// block + 16, in the guest's layout: the record, the address list and its
// end (which is also the empty alias list), the address, the name.
TCpuStatus ApiBuildHostEnt(TCpuContext* cpu, const char* name, std::uint32_t address) {
  const std::uint64_t block = ScratchBlock(cpu);
  if (!block) return ApiAnswer(cpu, 0);
  const bool is64 = ApiIs64(cpu);
  const unsigned p = is64 ? 8 : 4;
  // Offsets from the block's start.
  const std::uint32_t list = is64 ? 48 : 32, end = list + p, bytes = end + p, text = bytes + 4;
  std::uint8_t r[kScratchBytes] = {};
  const std::size_t length = strnlen(name, kHostNameCharacters);
  StoreLe(r + 16, block + text, p);              // h_name
  StoreLe(r + 16 + p, block + end, p);           // h_aliases
  StoreLe(r + 16 + 2 * p, kFamilyInet, 2);       // h_addrtype
  StoreLe(r + 18 + 2 * p, 4, 2);                 // h_length
  StoreLe(r + list - p, block + list, p);        // h_addr_list
  StoreLe(r + list, block + bytes, p);           // its first entry
  for (unsigned i = 0; i < 4; ++i) r[bytes + i] = std::uint8_t(address >> (24 - 8 * i));
  std::memcpy(r + text, name, length);
  EmuWriteGuestMemory(cpu, block + 16, text + length + 1 - 16, r + 16);
  return ApiAnswer(cpu, block + 16);
}

// One part of a dotted address: decimal, octal after a leading 0 or
// hexadecimal after 0x; false when it holds no digit or overflows 32 bits.
bool AddressPart(const char*& p, std::uint32_t* value) {
  std::uint32_t base = 10;
  if (*p == '0') {
    base = 8;
    if (p[1] == 'x' || p[1] == 'X') {
      base = 16;
      p += 2;
    }
  }
  std::uint64_t v = 0;
  bool digits = base == 8;  // the leading 0 is a digit
  for (;; ++p) {
    unsigned d;
    const char c = *p;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      break;
    if (d >= base) return false;
    v = v * base + d;
    if (v > 0xFFFFFFFFu) return false;
    digits = true;
  }
  *value = std::uint32_t(v);
  return digits;
}

// inet_addr's reading of "a.b.c.d", "a.b.c" (c 16 bits), "a.b" (b 24 bits)
// and "a" (32 bits); the text may end in white space. The address in host
// order, or INADDR_NONE.
std::uint32_t ParseDottedAddress(const char* text) {
  std::uint32_t parts[4] = {};
  unsigned n = 0;
  const char* p = text;
  for (;;) {
    if (*p < '0' || *p > '9') return kAddressNone;
    if (!AddressPart(p, &parts[n])) return kAddressNone;
    if (*p != '.') break;
    if (++n > 3) return kAddressNone;
    ++p;
  }
  if (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return kAddressNone;
  static constexpr std::uint32_t kLastMax[4] = {0xFFFFFFFFu, 0xFFFFFF, 0xFFFF, 0xFF};
  if (parts[n] > kLastMax[n]) return kAddressNone;
  std::uint32_t address = parts[n];
  for (unsigned i = 0; i < n; ++i) {
    if (parts[i] > 0xFF) return kAddressNone;
    address |= parts[i] << (24 - 8 * i);
  }
  return address;
}

std::uint32_t Swap32(std::uint32_t v) {
  return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
}

// An fd_set of the guest: the count, then the socket values (4 bytes from
// offset 4 in 32-bit guests, sign-extended; 8 bytes from offset 8 in 64-bit
// guests). At most 64 entries.
struct TFdSet {
  std::uint32_t Count;
  std::uint64_t Entries[kFdSetEntries];
};

TCpuStatus ReadFdSet(TCpuContext* cpu, std::uint64_t address, TFdSet* set) {
  set->Count = 0;
  std::uint8_t b[4];
  if (TCpuStatus st = EmuReadGuestMemory(cpu, address, 4, b); st != CPU_DONE) return st;
  const std::uint32_t count = LoadLe32(b) < kFdSetEntries ? LoadLe32(b) : kFdSetEntries;
  const unsigned width = ApiIs64(cpu) ? 8 : 4;
  std::uint8_t entries[kFdSetEntries * 8];
  if (count)
    if (TCpuStatus st = EmuReadGuestMemory(cpu, address + width, std::uint64_t(count) * width, entries);
        st != CPU_DONE)
      return st;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t v = LoadLe(entries + i * width, width);
    set->Entries[i] = width == 8 ? v : std::uint64_t(std::int64_t(std::int32_t(std::uint32_t(v))));
  }
  set->Count = count;
  return CPU_DONE;
}

// Rewrites an fd_set with the kept sockets (the entries only when some are
// kept).
TCpuStatus ApiWriteFdSet(TCpuContext* cpu, std::uint64_t address, const TFdSet& set) {
  if (TCpuStatus st = ApiWriteGuestValue(cpu, address, set.Count, 4); st != CPU_DONE) return st;
  const unsigned width = ApiIs64(cpu) ? 8 : 4;
  std::uint8_t entries[kFdSetEntries * 8];
  for (std::uint32_t i = 0; i < set.Count; ++i) StoreLe(entries + i * width, set.Entries[i], width);
  if (!set.Count) return CPU_DONE;
  const TCpuStatus st = EmuWriteGuestMemory(cpu, address + width, std::uint64_t(set.Count) * width, entries);
  return ApiGuestFault(cpu, st);
}

// Whether select counts a socket as readable: bytes wait, a connection
// waits to be accepted, or the peer has gone (a receive answers at once).
bool Readable(const TEmuSocket* s) {
  if (!s) return false;
  if (EmuRingBufferUsed(&s->Ring) != 0) return true;
  if (s->State == EMU_SOCK_LISTENING && s->QueueRead != s->QueueWrite &&
      s->Queue[s->QueueRead].Kind == EMU_PENDING_REQUEST)
    return true;
  return s->State == EMU_SOCK_PEER_GONE && s->Kind == EMU_SOCK_STREAM;
}

// Whether select counts a socket as writable: connected, with room at the
// peer.
bool Writable(const TEmuSocket* s) {
  if (!s || s->State != EMU_SOCK_CONNECTED || !s->Peer) return false;
  const TEmuRingBuffer& r = s->Peer->Ring;
  return !r.Start || EmuRingBufferUsed(&r) + 1 < r.Size;
}

template <typename TKeep>
TCpuStatus FilterFdSet(TCpuContext* cpu, std::uint64_t address, TKeep keep, std::uint32_t* kept) {
  *kept = 0;
  if (!address) return CPU_DONE;
  TFdSet set;
  if (TCpuStatus st = ReadFdSet(cpu, address, &set); st != CPU_DONE) return ApiGuestFault(cpu, st);
  TFdSet out{};
  for (std::uint32_t i = 0; i < set.Count; ++i)
    if (keep(EndpointOf(cpu, set.Entries[i]))) out.Entries[out.Count++] = set.Entries[i];
  *kept = out.Count;
  return ApiWriteFdSet(cpu, address, out);
}

// The bytes a send takes: at most 32,768 of the guest's buffer.
TCpuStatus ReadSendData(TCpuContext* cpu, std::uint64_t buffer, std::uint64_t lengthArgument,
                        std::uint8_t (&data)[kTransferLimit], std::uint32_t* length) {
  *length = std::uint32_t(lengthArgument) < kTransferLimit ? std::uint32_t(lengthArgument) : kTransferLimit;
  return ApiFault(cpu, EmuReadGuestMemory(cpu, ApiPointerArgument(cpu, buffer), *length, data));
}

// The bytes a receive may take: at most 32,768.
std::uint32_t ReceiveLength(std::uint64_t lengthArgument) {
  return std::uint32_t(lengthArgument) < kTransferLimit ? std::uint32_t(lengthArgument) : kTransferLimit;
}

}  // namespace

TCpuStatus Api_WSAStartup(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint32_t major = arguments[0] & 0xFF, minor = (arguments[0] >> 8) & 0xFF;
  if (major == 0) return ApiAnswer(cpu, kVersionNotSupported);
  if (major > 2) major = minor = 2;
  if (minor > major) minor = major;
  const TWsaDataLayout& l = ApiIs64(cpu) ? kWsaData64 : kWsaData32;
  std::uint8_t record[kWsaData64.Size] = {};
  StoreLe(record, major | minor << 8, 2);
  StoreLe(record + 2, 0x0202, 2);
  std::memcpy(record + l.Description, kDescription, sizeof kDescription);
  std::memcpy(record + l.SystemStatus, kSystemStatus, sizeof kSystemStatus);
  const TCpuStatus st = EmuWriteGuestMemory(cpu, ApiPointerArgument(cpu, arguments[1]), l.Size, record);
  if (st != CPU_DONE) return ApiGuestFault(cpu, st);
  return ApiAnswer(cpu, 0);
}

TCpuStatus Api_gethostname(TCpuContext* cpu, std::uint64_t* arguments) {
  if (std::uint32_t(arguments[1]) < sizeof kHostName) return Fail(cpu);
  const TCpuStatus st =
      EmuWriteGuestMemory(cpu, ApiPointerArgument(cpu, arguments[0]), sizeof kHostName, kHostName);
  if (st != CPU_DONE) return ApiGuestFault(cpu, st);
  return ApiAnswer(cpu, 0);
}

// htonl and ntohl; htons and ntohs.
TCpuStatus Api_htonl(TCpuContext* cpu, std::uint64_t* arguments) {
  return ApiAnswer(cpu, Swap32(std::uint32_t(arguments[0])));
}
TCpuStatus Api_htons(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto v = std::uint16_t(arguments[0]);
  return ApiAnswer(cpu, std::uint16_t(v >> 8 | v << 8));
}

// The address of a dotted text in network order; INADDR_NONE for a text
// that is none, cannot be read or is too long.
TCpuStatus Api_inet_addr(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t address = ApiPointerArgument(cpu, arguments[0]);
  char text[kAddressTextCharacters + 2] = {};
  std::uint32_t length = 0;
  if (!address ||
      EmuReadGuestString(cpu, EMU_STR_NARROW, address, kAddressTextCharacters + 2, text, &length) != CPU_DONE ||
      std::memchr(text, 0, kAddressTextCharacters + 1) == nullptr)
    return ApiAnswer(cpu, kAddressNone);
  const std::uint32_t host = ParseDottedAddress(text);
  return ApiAnswer(cpu, host == kAddressNone ? kAddressNone : Swap32(host));
}

TCpuStatus Api_inet_ntoa(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t block = ScratchBlock(cpu);
  if (!block) return ApiAnswer(cpu, 0);
  const auto a = std::uint32_t(arguments[0]);
  char text[16] = {};
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a & 0xFF, a >> 8 & 0xFF, a >> 16 & 0xFF, a >> 24);
  EmuWriteGuestMemory(cpu, block, sizeof text, text);
  return ApiAnswer(cpu, block);
}

TCpuStatus Api_gethostbyname(TCpuContext* cpu, std::uint64_t* arguments) {
  char name[kHostNameCharacters + 1] = {};
  if (const std::uint64_t address = ApiPointerArgument(cpu, arguments[0]))
    if (TCpuStatus st = ApiReadNarrowString(cpu, EMU_STR_NARROW, address, name, sizeof name); st != CPU_DONE)
      return st;
  if (!name[0] || _stricmp(name, kHostName) == 0) return ApiBuildHostEnt(cpu, kHostName, EMU_NET_OWN_ADDRESS);
  std::uint32_t address = 0;
  if (EmuResolveHostName(ApiCallerMachine(cpu), name, &address) != 0) return ApiAnswer(cpu, 0);
  return ApiBuildHostEnt(cpu, name, address);
}

TCpuStatus Api_socket(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuHandle handle = 0;
  if (EmuCreateSocket(ApiCallerProcess(cpu), std::uint32_t(arguments[0]), std::uint32_t(arguments[1]),
                      std::uint32_t(arguments[2]), &handle) != 0)
    return Fail(cpu);
  return ApiAnswer(cpu, handle);
}

TCpuStatus Api_bind(TCpuContext* cpu, std::uint64_t* arguments) {
  TSocketAddress a;
  TCpuStatus fault;
  if (!ReadAddress(cpu, arguments[1], arguments[2], &a, &fault))
    return fault != CPU_DONE ? ApiGuestFault(cpu, fault) : Fail(cpu);
  if (EmuBindSocket(ApiCallerProcess(cpu), SocketHandle(arguments[0]), a.Bytes, a.Length, a.Port) != 0)
    return Fail(cpu);
  return ApiAnswer(cpu, 0);
}

TCpuStatus Api_connect(TCpuContext* cpu, std::uint64_t* arguments) {
  TSocketAddress a;
  TCpuStatus fault;
  if (!ReadAddress(cpu, arguments[1], arguments[2], &a, &fault))
    return fault != CPU_DONE ? ApiGuestFault(cpu, fault) : Fail(cpu);
  if (EmuConnectSocket(ApiCallerProcess(cpu), SocketHandle(arguments[0]), a.Bytes, a.Length, a.Port) != 0)
    return Fail(cpu);
  return ApiAnswer(cpu, 0);
}

TCpuStatus Api_listen(TCpuContext* cpu, std::uint64_t* arguments) {
  const TEmuSocket* s = EndpointOf(cpu, arguments[0]);
  if (!s || s->State != EMU_SOCK_BOUND ||
      EmuListenSocket(ApiCallerProcess(cpu), SocketHandle(arguments[0])) != 0)
    return Fail(cpu);
  return ApiAnswer(cpu, 0);
}

// The peer's address arguments are not written.
TCpuStatus Api_accept(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuHandle handle = 0;
  if (EmuAcceptSocket(ApiCallerProcess(cpu), SocketHandle(arguments[0]), &handle) == 0)
    return ApiAnswer(cpu, handle);
  // A listener that nobody has called yet waits for its client.
  const TEmuSocket* s = EndpointOf(cpu, arguments[0]);
  if (s && s->State == EMU_SOCK_LISTENING && s->QueueRead == s->QueueWrite) return WaitForPeer(cpu);
  return Fail(cpu);
}

TCpuStatus Api_send(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint8_t data[kTransferLimit];
  std::uint32_t length = 0;
  if (TCpuStatus st = ReadSendData(cpu, arguments[1], arguments[2], data, &length); st != CPU_DONE) return st;
  const TEmuSocket* s = EndpointOf(cpu, arguments[0]);
  // Nothing goes before the connection is accepted, or while the peer has
  // no room at all.
  if (s && length && (s->State == EMU_SOCK_CONNECTING || (s->State == EMU_SOCK_CONNECTED && !Writable(s))))
    return WaitForPeer(cpu);
  std::uint32_t sent = 0;
  const NTSTATUS status = EmuSendSocket(ApiCallerProcess(cpu), SocketHandle(arguments[0]), data, length, &sent);
  if (status == EMU_NET_NO_ANSWER) {
    cpu->Gpr[CPU_RAX] = kSocketError;
    return API_RESULT_INPUT_WAIT;
  }
  if (status != 0) return Fail(cpu);
  return ApiAnswer(cpu, sent);
}

TCpuStatus Api_sendto(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t record = ApiPointerArgument(cpu, arguments[4]);
  if (!record) return Api_send(cpu, arguments);
  std::uint8_t data[kTransferLimit];
  std::uint32_t length = 0;
  if (TCpuStatus st = ReadSendData(cpu, arguments[1], arguments[2], data, &length); st != CPU_DONE) return st;
  TSocketAddress a;
  TCpuStatus fault;
  if (!ReadAddress(cpu, arguments[4], arguments[5], &a, &fault))
    return fault != CPU_DONE ? ApiGuestFault(cpu, fault) : Fail(cpu);
  std::uint32_t sent = 0;
  if (EmuSendSocketTo(ApiCallerProcess(cpu), SocketHandle(arguments[0]), a.Bytes, a.Length, a.Port, data,
                      length, &sent) != 0)
    return Fail(cpu);
  return ApiAnswer(cpu, sent);
}

TCpuStatus Api_recv(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint32_t length = ReceiveLength(arguments[2]);
  const TEmuSocket* s = EndpointOf(cpu, arguments[0]);
  if (s && length && s->State == EMU_SOCK_CONNECTING) return WaitForPeer(cpu);
  std::uint8_t data[kTransferLimit];
  std::uint32_t received = 0;
  const NTSTATUS status =
      EmuReceiveSocket(ApiCallerProcess(cpu), SocketHandle(arguments[0]), data, length, &received);
  if (status == EMU_NET_NO_ANSWER) {
    cpu->Gpr[CPU_RAX] = kSocketError;
    return API_RESULT_INPUT_WAIT;
  }
  if (status != 0) return Fail(cpu);
  // An open stream without data yet waits; one whose peer has gone is at
  // its end.
  if (!received && length && s && s->Kind == EMU_SOCK_STREAM && s->State == EMU_SOCK_CONNECTED)
    return WaitForPeer(cpu);
  if (received)
    if (TCpuStatus st = EmuWriteGuestMemory(cpu, ApiPointerArgument(cpu, arguments[1]), received, data);
        st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  return ApiAnswer(cpu, received);
}

// The sender's address goes to `from` as an 8-byte record; the length
// argument is neither read nor written.
TCpuStatus Api_recvfrom(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint32_t length = ReceiveLength(arguments[2]);
  std::uint8_t data[kTransferLimit];
  std::uint32_t received = 0, address = 0, port = 0;
  if (EmuReceiveSocketFrom(ApiCallerProcess(cpu), SocketHandle(arguments[0]), data, length, &received,
                           &address, &port) != 0) {
    cpu->Gpr[CPU_RAX] = kSocketError;
    return API_RESULT_INPUT_WAIT;
  }
  if (received)
    if (TCpuStatus st = EmuWriteGuestMemory(cpu, ApiPointerArgument(cpu, arguments[1]), received, data);
        st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  if (const std::uint64_t from = ApiPointerArgument(cpu, arguments[4])) {
    std::uint8_t r[8];
    StoreLe(r, kFamilyInet, 2);
    r[2] = std::uint8_t(port >> 8);
    r[3] = std::uint8_t(port);
    for (unsigned i = 0; i < 4; ++i) r[4 + i] = std::uint8_t(address >> (24 - 8 * i));
    if (TCpuStatus st = EmuWriteGuestMemory(cpu, from, 8, r); st != CPU_DONE) return ApiGuestFault(cpu, st);
  }
  return ApiAnswer(cpu, received);
}

// Nothing waits: each set keeps its ready sockets, the error set none.
TCpuStatus Api_select(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint32_t readable = 0, writable = 0;
  if (TCpuStatus st = FilterFdSet(cpu, ApiPointerArgument(cpu, arguments[1]), Readable, &readable);
      st != CPU_DONE)
    return st;
  if (TCpuStatus st = FilterFdSet(cpu, ApiPointerArgument(cpu, arguments[2]), Writable, &writable);
      st != CPU_DONE)
    return st;
  if (const std::uint64_t errors = ApiPointerArgument(cpu, arguments[3]))
    if (TCpuStatus st = ApiWriteGuestValue(cpu, errors, 0, 4); st != CPU_DONE) return st;
  return ApiAnswer(cpu, readable + writable);
}

TCpuStatus Api___WSAFDIsSet(TCpuContext* cpu, std::uint64_t* arguments) {
  TFdSet set;
  if (ReadFdSet(cpu, ApiPointerArgument(cpu, arguments[1]), &set) != CPU_DONE) return ApiAnswer(cpu, 0);
  const std::uint64_t socket = ApiHandleArgument(cpu, arguments[0]);
  for (std::uint32_t i = 0; i < set.Count; ++i)
    if (set.Entries[i] == socket) return ApiAnswer(cpu, 1);
  return ApiAnswer(cpu, 0);
}

TCpuStatus Api_closesocket(TCpuContext* cpu, std::uint64_t* arguments) {
  if (EmuCloseHandle(ApiCallerProcess(cpu), SocketHandle(arguments[0])) != 0) return Fail(cpu);
  return ApiAnswer(cpu, 0);
}

// An unnamed manual-reset event, not signalled, as CreateEventA makes it.
TCpuStatus Api_WSACreateEvent(TCpuContext* cpu, std::uint64_t*) {
  std::uint64_t event[4] = {0, 1, 0, 0};
  return Api_CreateEventA(cpu, event);
}
