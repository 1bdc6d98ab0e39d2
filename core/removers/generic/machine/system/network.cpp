// The closed network: ring buffers, endpoint lists, the default listener,
// host names and the socket operations.
#include "machine/system/network.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "machine/processes/process.h"

// ---------------------------------------------------------------------------
std::uint32_t EmuRingBufferUsed(const TEmuRingBuffer* ring) {
  // An endpoint without a ring has Size 0, and leaving here keeps the remainder below from
  // dividing by zero.
  if (!ring->Size) return 0;
  // Adding Size before subtracting Read keeps the unsigned result right after Write has wrapped.
  // With Size 4097, Write 10 and Read 4090 this gives 17 bytes.
  return (ring->Write + ring->Size - ring->Read) % ring->Size;
}

// Copies into the ring and returns the bytes taken. With `partial` false the data goes in whole or
// not at all, as a datagram needs; a stream passes true and may get a smaller count back.
std::uint32_t EmuWriteRingBuffer(TEmuRingBuffer* ring, const void* data, std::uint32_t length,
                                 bool partial) {
  if (!ring->Size) return 0;
  // One byte stays unused so that Write == Read can mean empty and not full. A ring of Size 4097
  // therefore holds at most 4096 bytes.
  const std::uint32_t free = ring->Size - 1 - EmuRingBufferUsed(ring);
  std::uint32_t n = length;
  if (n > free) {
    if (!partial) return 0;
    n = free;
  }
  const auto* src = static_cast<const std::uint8_t*>(data);
  // The copy is split where the storage ends. With Size 4097, Write 4090 and n 20, 7 bytes go to
  // the end, 13 to the start, and Write becomes 13.
  const std::uint32_t first = n < ring->Size - ring->Write ? n : ring->Size - ring->Write;
  if (first) std::memcpy(ring->Start + ring->Write, src, first);
  if (n > first) std::memcpy(ring->Start, src + first, n - first);
  ring->Write = (ring->Write + n) % ring->Size;
  return n;
}

// Mirror of the write: with `partial` false nothing is taken unless all `length` bytes are there.
std::uint32_t EmuReadRingBuffer(TEmuRingBuffer* ring, void* buffer, std::uint32_t length,
                                bool partial) {
  const std::uint32_t used = EmuRingBufferUsed(ring);
  std::uint32_t n = length;
  if (n > used) {
    if (!partial) return 0;
    n = used;
  }
  // A ring of Size 0 has nothing used and leaves here at the latest, before the remainder below
  // could divide by zero.
  if (!n) return 0;
  auto* dst = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t first = n < ring->Size - ring->Read ? n : ring->Size - ring->Read;
  std::memcpy(dst, ring->Start + ring->Read, first);
  if (n > first) std::memcpy(dst + first, ring->Start, n - first);
  ring->Read = (ring->Read + n) % ring->Size;
  return n;
}

// Drops up to n unread bytes without copying them; a count above what is stored empties the ring.
void EmuSkipRingBuffer(TEmuRingBuffer* ring, std::uint32_t n) {
  const std::uint32_t used = EmuRingBufferUsed(ring);
  if (n > used) n = used;
  if (n) ring->Read = (ring->Read + n) % ring->Size;
}

// ---------------------------------------------------------------------------
namespace {

// The host bytes one endpoint is charged for. Linking adds this sum and Unlink subtracts it, so
// Ring.Size must not change while the endpoint is in a list.
std::uint64_t EndpointBytes(const TEmuSocket* s) { return sizeof(TEmuSocket) + s->Ring.Size; }

// The machine keeps both lists as untyped pointers. They are null after EmuFreeNetwork, so callers
// test the result.
TEmuSocketList* LocalList(TEmuMachine* m) { return static_cast<TEmuSocketList*>(m->LocalSockets); }
TEmuSocketList* RemoteList(TEmuMachine* m) { return static_cast<TEmuSocketList*>(m->RemoteSockets); }

// Tells whether a record plus a ring of this capacity still fits the budget. The first test keeps
// the unsigned subtraction from wrapping, since EmuLinkHostSocket adds bytes without checking the
// budget.
bool NetworkTakes(const TEmuMachine* m, std::uint32_t ringCapacity) {
  const std::uint64_t bytes = sizeof(TEmuSocket) + std::uint64_t(ringCapacity) + 1;
  return m->NetworkBytes <= EMU_NET_BYTE_BUDGET && bytes <= EMU_NET_BYTE_BUDGET - m->NetworkBytes;
}

// A new endpoint in `list` within the list limit (when `limited`) and the
// machine's network budget.
NTSTATUS MakeEndpoint(TEmuSocketList* list, bool limited, std::uint32_t kind, std::uint32_t protocol,
                      std::uint32_t address, std::uint32_t port, std::uint32_t ringCapacity,
                      TEmuSocket** out) {
  *out = nullptr;
  if (limited && list->Count >= list->Limit) return STATUS_INSUFFICIENT_RESOURCES;
  if (!NetworkTakes(list->Machine, ringCapacity)) return STATUS_INSUFFICIENT_RESOURCES;
  // Both limits are tested before anything is allocated, so a refusal leaves nothing to undo.
  TEmuSocket* s = EmuNewHostSocket(kind, protocol, address, port, ringCapacity);
  if (!s) return STATUS_NO_MEMORY;
  EmuLinkHostSocket(list, s);
  *out = s;
  return 0;
}

// Takes an endpoint out of its list and gives its bytes back to the budget. One that is in no list
// is left alone, which also makes a second call harmless.
void Unlink(TEmuSocket* s) {
  TEmuSocketList* list = s->List;
  if (!list) return;
  if (s->Previous)
    s->Previous->Next = s->Next;
  else
    list->First = s->Next;
  if (s->Next)
    s->Next->Previous = s->Previous;
  else
    list->Last = s->Previous;
  --list->Count;
  TEmuMachine* m = list->Machine;
  // Computed from Ring.Size, so the endpoint must be unlinked before it is freed.
  const std::uint64_t bytes = EndpointBytes(s);
  m->NetworkBytes = m->NetworkBytes >= bytes ? m->NetworkBytes - bytes : 0;
  s->List = nullptr;
  s->Previous = s->Next = nullptr;
}

// Frees the memory alone; list links and peers must have been dealt with before. Ring.Start may be
// null for an endpoint without a ring.
void FreeEndpoint(TEmuSocket* s) {
  std::free(s->Ring.Start);
  std::free(s);
}

// Runs the endpoint's event routine inside the caller's operation and hands its status back. The
// routine may close and free the endpoint, as the default listener's does on PEER_CLOSED, so
// callers must not touch it afterwards. No endpoint or no routine counts as success.
NTSTATUS Signal(TEmuSocket* s, std::uint32_t event, std::uint64_t extra) {
  if (!s || !s->EventRoutine) return 0;
  return s->EventRoutine(s, event, s->Context, extra);
}

// One slot stays empty to tell full from empty, so the 8 slots hold 7 entries.
bool QueueFull(const TEmuSocket* s) { return (s->QueueWrite + 1) % EMU_NET_QUEUE == s->QueueRead; }
bool QueueEmpty(const TEmuSocket* s) { return s->QueueWrite == s->QueueRead; }

// Reserves the next slot, zeroed, or returns null when the queue is full. The entry counts as
// queued at once, so the caller fills it in before it signals the receiver.
TEmuPendingEntry* PushEntry(TEmuSocket* s) {
  if (QueueFull(s)) return nullptr;
  TEmuPendingEntry* e = &s->Queue[s->QueueWrite];
  s->QueueWrite = (s->QueueWrite + 1) % EMU_NET_QUEUE;
  std::memset(e, 0, sizeof(*e));
  return e;
}

// Returns a copy, because the slot may be reused as soon as QueueRead moves. The caller must have
// checked that the queue is not empty.
TEmuPendingEntry TakeEntry(TEmuSocket* s) {
  TEmuPendingEntry e = s->Queue[s->QueueRead];
  s->QueueRead = (s->QueueRead + 1) % EMU_NET_QUEUE;
  return e;
}

// Target of bind, connect and send-to: the address in host order and its
// list.
NTSTATUS SelectTarget(TEmuMachine* m, const std::uint8_t* bytes, std::uint32_t length,
                      std::uint32_t* addressOut, TEmuSocketList** listOut) {
  if (!LocalList(m) || !RemoteList(m)) return STATUS_UNSUCCESSFUL;
  std::uint32_t address = 0;
  bool remote = false;
  // No address at all means loopback.
  if (length == 0) {
    address = EMU_NET_LOOPBACK;
  } else if (length == 4) {
    // The first byte is the highest, so 127, 0, 0, 1 becomes 0x7F000001.
    address = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
              std::uint32_t(bytes[2]) << 8 | bytes[3];
    if (address == 0) address = EMU_NET_OWN_ADDRESS;
  } else {
    // Addresses of other lengths are folded into 32 bits: rotate left by 6, then add the next
    // byte, so the bytes 1, 2 give 1 and then 66. The result serves as a label for the endpoint.
    for (std::uint32_t i = 0; i < length; ++i) address = ((address << 6) | (address >> 26)) + bytes[i];
    remote = true;
  }
  // A folded address goes to the remote list even if its value happens to equal one of the two
  // local addresses.
  if (!remote && (address == EMU_NET_LOOPBACK || address == EMU_NET_OWN_ADDRESS))
    *listOut = LocalList(m);
  else
    *listOut = RemoteList(m);
  *addressOut = address;
  return 0;
}

// The listener a connection or datagram to `port` reaches.
TEmuSocket* FindListener(TEmuSocketList* list, std::uint32_t protocol, std::uint32_t port) {
  TEmuSocket* any = nullptr;
  // The address is not compared, since the choice of list has already settled it. An exact port
  // wins at once; otherwise the last listener with EMU_NET_ANY_PORT is used. A TCP connection to
  // another host on port 8080 thus ends at the default listener unless something in the remote
  // list listens on 8080.
  for (TEmuSocket* s = list->First; s; s = s->Next) {
    if (s->State != EMU_SOCK_LISTENING || s->Protocol != protocol) continue;
    if (s->Port == port) return s;
    if (s->Port == EMU_NET_ANY_PORT) any = s;
  }
  return any;
}

// The datagram endpoint a datagram to `port` reaches: one bound or
// listening there (a bound datagram socket receives without listening, as
// a sender bound implicitly does when it is answered), else the last one
// that takes any port.
TEmuSocket* FindDatagramTarget(TEmuSocketList* list, std::uint32_t protocol, std::uint32_t port) {
  TEmuSocket* any = nullptr;
  for (TEmuSocket* s = list->First; s; s = s->Next) {
    if (s->Kind != EMU_SOCK_DATAGRAM || s->Protocol != protocol ||
        (s->State != EMU_SOCK_BOUND && s->State != EMU_SOCK_LISTENING))
      continue;
    if (s->Port == port) return s;
    if (s->Port == EMU_NET_ANY_PORT) any = s;
  }
  return any;
}

bool PortInUse(const TEmuSocketList* list, std::uint32_t protocol, std::uint32_t port) {
  for (const TEmuSocket* s = list->First; s; s = s->Next)
    if (s->Protocol == protocol && s->Port == port) return true;
  return false;
}

// Turns a handle into its socket object. On failure `out` is left as it was.
NTSTATUS SocketOf(TEmuProcess* process, TEmuHandle handle, TEmuSocketObject** out) {
  TEmuObjectHeader* object = nullptr;
  NTSTATUS status = EmuLookupHandle(process, handle, 0, 0, &object);
  if (status != 0) return status;
  // The type must be checked before the cast below, which relies on Header being the first member
  // of TEmuSocketObject.
  if (object->Type != EMU_OBJ_SOCKET) return STATUS_OBJECT_TYPE_MISMATCH;
  *out = reinterpret_cast<TEmuSocketObject*>(object);
  return 0;
}

// Socket types other than 1 and 2 become EMU_SOCK_OTHER, which sends and receives through the
// entry queue like datagrams, not as a byte stream.
std::uint32_t KindOfType(std::uint32_t type) {
  return type == 1 ? EMU_SOCK_STREAM : type == 2 ? EMU_SOCK_DATAGRAM : EMU_SOCK_OTHER;
}

// An endpoint in the local list at 10.0.0.1 on the next free port.
NTSTATUS BindImplicitly(TEmuMachine* m, std::uint32_t kind, std::uint32_t protocol, TEmuSocket** out) {
  TEmuSocketList* list = LocalList(m);
  if (!list) return STATUS_UNSUCCESSFUL;
  // MakeEndpoint checks this too, but testing it first keeps a full list from using up a port
  // number.
  if (list->Count >= list->Limit) return STATUS_INSUFFICIENT_RESOURCES;
  const std::uint32_t port = EmuNextFreePort(list, protocol);
  NTSTATUS status = MakeEndpoint(list, true, kind, protocol, EMU_NET_OWN_ADDRESS, port, EMU_NET_RING, out);
  if (status == 0) (*out)->State = EMU_SOCK_BOUND;
  return status;
}

// Reads what a receive takes from an endpoint's own ring or queue.
NTSTATUS ReceiveInto(TEmuSocket* s, void* buffer, std::uint32_t length, std::uint32_t* count) {
  // A stream takes whatever is there, so an empty ring gives success with 0 bytes; the queued
  // kinds below fail when nothing waits.
  if (s->Kind == EMU_SOCK_STREAM) {
    *count = EmuReadRingBuffer(&s->Ring, buffer, length, true);
    return 0;
  }
  if (QueueEmpty(s)) return STATUS_UNSUCCESSFUL;
  // The entry is used up even when the buffer is too small for its datagram.
  const TEmuPendingEntry e = TakeEntry(s);
  if (e.Kind != EMU_PENDING_DATAGRAM) return STATUS_UNSUCCESSFUL;
  const std::uint32_t n = e.Length < length ? e.Length : length;
  *count = EmuReadRingBuffer(&s->Ring, buffer, n, false);
  // The ring holds datagrams back to back, with their bounds kept in the queue entries. Reading 60
  // bytes of a 100-byte datagram must skip the other 40, or the next receive would start in the
  // middle of this one.
  EmuSkipRingBuffer(&s->Ring, e.Length - n);
  return 0;
}

// Accept shared by the guest and host forms: takes the oldest request.
NTSTATUS TakeRequest(TEmuSocket* listener, TEmuPendingEntry* request) {
  // Accepts a null listener, so callers may pass the endpoint of a socket that was never bound.
  if (!listener || listener->State != EMU_SOCK_LISTENING || QueueEmpty(listener))
    return STATUS_UNSUCCESSFUL;
  *request = TakeEntry(listener);
  // A request whose sender closed in the meantime is marked withdrawn with a null endpoint. It is
  // removed from the queue here and the call fails.
  if (request->Kind != EMU_PENDING_REQUEST || !request->Endpoint) return STATUS_UNSUCCESSFUL;
  return 0;
}

// Connects both sides. The connecting endpoint's Peer pointed at the listener until now and is
// replaced here.
void Join(TEmuSocket* a, TEmuSocket* b) {
  a->State = b->State = EMU_SOCK_CONNECTED;
  a->Peer = b;
  b->Peer = a;
}

}  // namespace

// Allocates an endpoint that is in no list yet; the caller owns it until it is linked. Capacity 0
// gives no ring. Returns null when memory runs out or the capacity is above 16 MiB.
TEmuSocket* EmuNewHostSocket(std::uint32_t kind, std::uint32_t protocol, std::uint32_t address,
                             std::uint32_t port, std::uint32_t ringCapacity) {
  // The zeroed record supplies the empty queue, the empty ring and the null List that Unlink and
  // Signal test for.
  auto* s = static_cast<TEmuSocket*>(std::calloc(1, sizeof(TEmuSocket)));
  if (!s) return nullptr;
  if (ringCapacity) {
    if (ringCapacity > 0x1000000u) {
      std::free(s);
      return nullptr;
    }
    // One byte beyond the capacity, for the slot the ring keeps unused.
    s->Ring.Start = static_cast<std::uint8_t*>(std::malloc(std::size_t(ringCapacity) + 1));
    if (!s->Ring.Start) {
      std::free(s);
      return nullptr;
    }
    s->Ring.Size = ringCapacity + 1;
  }
  s->Kind = kind;
  s->State = EMU_SOCK_NEW;
  s->Protocol = protocol;
  s->Address = address;
  s->Port = port;
  return s;
}

// Appends at the end, so when several endpoints take any port, the one linked last is found.
// Neither the list limit nor the budget is checked here; MakeEndpoint does that before it calls.
void EmuLinkHostSocket(TEmuSocketList* list, TEmuSocket* s) {
  s->List = list;
  s->Next = nullptr;
  s->Previous = list->Last;
  if (list->Last)
    list->Last->Next = s;
  else
    list->First = s;
  list->Last = s;
  ++list->Count;
  list->Machine->NetworkBytes += EndpointBytes(s);
}

// Hands out ports in rising order. With NextPort 1024 and ports 1024 and 1025 in use it returns
// 1026 and leaves NextPort at 1027.
std::uint32_t EmuNextFreePort(TEmuSocketList* list, std::uint32_t protocol) {
  std::uint32_t port = list->NextPort;
  // At most one raise per endpoint in the list, so the scan ends.
  for (std::uint32_t tries = 0; tries <= list->Count && PortInUse(list, protocol, port); ++tries) ++port;
  // After 65535 the next search begins at 1024 again.
  list->NextPort = port >= 65535 ? 1024 : port + 1;
  return port;
}

// Accepts for an event routine instead of a guest handle. The new endpoint carries the address and
// port the other side asked for, so it stands in for that host. The returned status is that of the
// connecting side's routine.
NTSTATUS EmuAcceptHostSocket(TEmuSocket* listener, std::uint32_t ringCapacity,
                             TEmuSocketEvent routine, void* context, TEmuSocket** endpointOut) {
  *endpointOut = nullptr;
  TEmuPendingEntry request{};
  NTSTATUS status = TakeRequest(listener, &request);
  if (status != 0) return status;
  TEmuSocket* s = nullptr;
  // The list limit is not applied here, but the byte budget still is.
  status = MakeEndpoint(listener->List, false, listener->Kind, request.Protocol, request.Address,
                        request.Port, ringCapacity, &s);
  if (status != 0) return status;
  // Routine and context are set before the two sides are joined, so no event can reach the new
  // endpoint without them.
  s->EventRoutine = routine;
  s->Context = context;
  s->OwnerWords[0] = listener->OwnerWords[0];
  s->OwnerWords[1] = listener->OwnerWords[1];
  Join(s, request.Endpoint);
  *endpointOut = s;
  return Signal(request.Endpoint, EMU_SOCK_EV_ACCEPTED, 0);
}

NTSTATUS EmuReceiveHostSocket(TEmuSocket* s, void* buffer, std::uint32_t length,
                              std::uint32_t* countOut) {
  *countOut = 0;
  if (s->State != EMU_SOCK_CONNECTED) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = ReceiveInto(s, buffer, length, countOut);
  if (status != 0) return status;
  // Tells the sender how much was taken; what its routine answers becomes the result of the
  // receive.
  return Signal(s->Peer, EMU_SOCK_EV_CONSUMED, *countOut);
}

// Closes an endpoint in whatever state it is, cuts the pointers other endpoints hold to it and
// frees it. Accepts null.
void EmuCloseHostSocket(TEmuSocket* s) {
  if (!s) return;
  if (s->State == EMU_SOCK_LISTENING) {
    // Each waiting endpoint's Peer still points at this listener, so it must be cleared before the
    // listener is freed.
    while (!QueueEmpty(s)) {
      const TEmuPendingEntry e = TakeEntry(s);
      if (e.Kind != EMU_PENDING_REQUEST || !e.Endpoint) continue;
      // State and Peer change before the signal, because the routine may close and free the
      // endpoint.
      e.Endpoint->State = EMU_SOCK_PEER_GONE;
      e.Endpoint->Peer = nullptr;
      Signal(e.Endpoint, EMU_SOCK_EV_PEER_CLOSED, 0);
    }
  } else if (s->State == EMU_SOCK_CONNECTING && s->Peer) {
    // While connecting, Peer is the listener whose queue holds the request.
    TEmuSocket* listener = s->Peer;
    for (std::uint32_t i = listener->QueueRead; i != listener->QueueWrite; i = (i + 1) % EMU_NET_QUEUE) {
      // An entry cannot be taken out of the middle of the queue, so it is marked withdrawn and
      // TakeRequest discards it when its turn comes.
      if (listener->Queue[i].Endpoint == s) {
        listener->Queue[i].Kind = EMU_PENDING_WITHDRAWN;
        listener->Queue[i].Endpoint = nullptr;
      }
    }
  } else if (s->State == EMU_SOCK_CONNECTED && s->Peer) {
    TEmuSocket* peer = s->Peer;
    // Both links are cut before the peer hears of it. The default listener's routine closes its
    // endpoint at once, and with the link still there that would come back to this one.
    s->Peer = nullptr;
    peer->State = EMU_SOCK_PEER_GONE;
    peer->Peer = nullptr;
    Signal(peer, EMU_SOCK_EV_PEER_CLOSED, 0);
  }
  Unlink(s);
  FreeEndpoint(s);
}

// ---------------------------------------------------------------------------
bool EmuInitNetwork(TEmuMachine* machine) {
  auto* local = static_cast<TEmuSocketList*>(std::calloc(1, sizeof(TEmuSocketList)));
  auto* remote = static_cast<TEmuSocketList*>(std::calloc(1, sizeof(TEmuSocketList)));
  auto* names = static_cast<TEmuHostNameList*>(std::calloc(1, sizeof(TEmuHostNameList)));
  // Name[1] already has room for one character, so 9 more hold "localhost" and its zero.
  auto* localhost = static_cast<TEmuHostName*>(std::calloc(1, sizeof(TEmuHostName) + 9));
  // The machine's pointers are set after everything is allocated, so a failure leaves the machine
  // untouched; free ignores the null ones.
  if (!local || !remote || !names || !localhost) {
    std::free(local);
    std::free(remote);
    std::free(names);
    std::free(localhost);
    return false;
  }
  for (TEmuSocketList* l : {local, remote}) {
    l->Limit = EMU_NET_LIST_LIMIT;
    l->NextPort = 1024;
    l->Machine = machine;
  }
  localhost->Origin = 1;
  localhost->Address = EMU_NET_LOOPBACK;
  std::memcpy(localhost->Name, "localhost", 10);
  names->First = localhost;
  names->Count = 1;
  // This is 10.1.0.0. The number is raised before use, so the first new name gets 10.1.0.1.
  names->LastNumber = 0x0A010000;
  machine->LocalSockets = local;
  machine->RemoteSockets = remote;
  machine->HostNames = names;
  return true;
}

void EmuAddDefaultListener(TEmuMachine* machine) {
  TEmuSocketList* remote = RemoteList(machine);
  if (!remote) return;
  // A TCP endpoint for any port is already there, so a repeated call adds nothing.
  for (TEmuSocket* s = remote->First; s; s = s->Next)
    if (s->Protocol == 6 && s->Port == EMU_NET_ANY_PORT) return;
  // It has no ring because a listener queues requests and gets no data; the ring belongs to the
  // endpoints accepted from it.
  TEmuSocket* s = EmuNewHostSocket(EMU_SOCK_STREAM, 6, EMU_NET_LISTENER_ADDRESS, EMU_NET_ANY_PORT, 0);
  if (!s) return;
  s->State = EMU_SOCK_LISTENING;
  s->EventRoutine = &EmuDefaultListenerEvent;
  s->Context = machine;
  EmuLinkHostSocket(remote, s);
}

// One routine serves both the listener and the endpoints it accepts: REQUEST arrives at the
// former, DATA, CONSUMED and PEER_CLOSED at the latter.
NTSTATUS EmuDefaultListenerEvent(TEmuSocket* endpoint, std::uint32_t event, void* context,
                                 std::uint64_t) {
  switch (event) {
    case EMU_SOCK_EV_REQUEST: {
      TEmuSocket* accepted = nullptr;
      // Runs inside the guest's connect call, so the guest's endpoint is already connected when
      // EmuConnectSocket returns.
      return EmuAcceptHostSocket(endpoint, EMU_NET_RING, &EmuDefaultListenerEvent, context, &accepted);
    }
    case EMU_SOCK_EV_DATA: {
      // As large as the accepted endpoint's ring, so one read empties it and the guest's next send
      // finds the full room again.
      std::uint8_t sink[EMU_NET_RING];
      std::uint32_t n = 0;
      return EmuReceiveHostSocket(endpoint, sink, sizeof(sink), &n);
    }
    case EMU_SOCK_EV_CONSUMED:
      // Raised when the guest receives. Nothing is ever sent to it, so its receive ends with 0
      // bytes and this status.
      return EMU_NET_NO_ANSWER;
    case EMU_SOCK_EV_PEER_CLOSED:
      // The closing side has already cleared Peer, so this frees the endpoint without signalling
      // back.
      EmuCloseHostSocket(endpoint);
      return 0;
    default:
      return 0;
  }
}

// Socket objects that still own an endpoint must be destroyed before this runs, because
// EmuDestroySocketObject would otherwise close memory freed here.
void EmuFreeNetwork(TEmuMachine* machine) {
  for (TEmuSocketList* list : {LocalList(machine), RemoteList(machine)}) {
    if (!list) continue;
    // The routines are told while every endpoint of this list still exists. A routine must not
    // close its endpoint on TEARDOWN, since the loop reads Next afterwards.
    for (TEmuSocket* s = list->First; s; s = s->Next) Signal(s, EMU_SOCK_EV_TEARDOWN, 0);
    while (TEmuSocket* s = list->First) {
      // Unlink moves First on, which is what ends the loop.
      Unlink(s);
      FreeEndpoint(s);
    }
    std::free(list);
  }
  if (auto* names = static_cast<TEmuHostNameList*>(machine->HostNames)) {
    for (TEmuHostName* n = names->First; n;) {
      TEmuHostName* next = n->Next;
      std::free(n);
      n = next;
    }
    std::free(names);
  }
  // With null pointers, a later name lookup or bind fails with a status instead of using freed
  // lists.
  machine->LocalSockets = machine->RemoteSockets = machine->HostNames = nullptr;
}

// Returns the known address of a name or makes up the next one and remembers it, so the same name
// keeps its address. The result is in host order and, for a new name, lies outside the local
// addresses, so connecting to it selects the remote list.
NTSTATUS EmuResolveHostName(TEmuMachine* machine, const char* name, std::uint32_t* addressOut) {
  auto* names = static_cast<TEmuHostNameList*>(machine->HostNames);
  if (!names || !name) return STATUS_UNSUCCESSFUL;
  const std::size_t length = std::strlen(name);
  for (const TEmuHostName* n = names->First; n; n = n->Next) {
    const std::size_t l = std::strlen(n->Name);
    bool same = l == length;
    for (std::size_t i = 0; same && i < l; ++i) {
      // Compares without regard to the case of ASCII letters; other bytes must match exactly.
      char a = n->Name[i], b = name[i];
      if (a >= 'a' && a <= 'z') a = char(a - 32);
      if (b >= 'a' && b <= 'z') b = char(b - 32);
      same = a == b;
    }
    if (same) {
      *addressOut = n->Address;
      return 0;
    }
  }
  // The count includes "localhost", so 63 further names fit. Names already known still resolve
  // when the list is full.
  if (names->Count >= EMU_NET_HOST_NAME_LIMIT || length > 255) return STATUS_UNSUCCESSFUL;
  auto* entry = static_cast<TEmuHostName*>(std::calloc(1, sizeof(TEmuHostName) + length));
  if (!entry) return STATUS_UNSUCCESSFUL;
  entry->Origin = 4;
  entry->Address = ++names->LastNumber;
  std::memcpy(entry->Name, name, length + 1);
  entry->Next = names->First;
  names->First = entry;
  ++names->Count;
  *addressOut = entry->Address;
  return 0;
}

// ---------------------------------------------------------------------------
NTSTATUS EmuCreateSocket(TEmuProcess* process, std::uint32_t family, std::uint32_t type,
                         std::uint32_t protocol, TEmuHandle* handleOut) {
  *handleOut = 0;
  TEmuMachine* m = process->Machine;
  // Tested before the object is created, so a full handle table costs nothing to refuse.
  if (process->HandleTable.InUse >= process->HandleTable.Limit) return STATUS_INSUFFICIENT_RESOURCES;
  auto* object = reinterpret_cast<TEmuSocketObject*>(
      EmuCreateObject(m, nullptr, EMU_OBJ_SOCKET, sizeof(TEmuSocketObject)));
  if (!object) return STATUS_NO_MEMORY;
  object->Header.Destroy = &EmuDestroySocketObject;
  object->Family = family;
  object->Type = type;
  // Protocol 0 picks the usual one for the type: 6 (TCP) for a stream, 17 (UDP) for a datagram
  // socket. A protocol given by the caller is kept.
  object->Protocol = protocol ? protocol : type == 1 ? 6 : type == 2 ? 17 : 0;
  NTSTATUS status = EmuCreateHandle(process, &object->Header, EMU_GENERIC_ALL, 0, 0, handleOut);
  if (status != 0) EmuDereferenceObject(m, &object->Header);
  return status;
}

NTSTATUS EmuBindSocket(TEmuProcess* process, TEmuHandle handle, const std::uint8_t* address,
                       std::uint32_t addressLength, std::uint32_t port) {
  TEmuSocketObject* so = nullptr;
  NTSTATUS status = SocketOf(process, handle, &so);
  if (status != 0) return status;
  // A socket gets one endpoint for its life, so binding again fails, also after a connect or
  // send-to that bound it implicitly.
  if (so->Endpoint) return STATUS_UNSUCCESSFUL;
  std::uint32_t target = 0;
  TEmuSocketList* list = nullptr;
  status = SelectTarget(process->Machine, address, addressLength, &target, &list);
  if (status != 0) return status;
  if (port != 0 && PortInUse(list, so->Protocol, port)) return STATUS_UNSUCCESSFUL;
  if (list->Count >= list->Limit) return STATUS_INSUFFICIENT_RESOURCES;
  // Port 0 asks for a free one. The list limit is tested first so that a refused bind does not use
  // up a number.
  if (port == 0) port = EmuNextFreePort(list, so->Protocol);
  TEmuSocket* s = nullptr;
  status = MakeEndpoint(list, true, KindOfType(so->Type), so->Protocol, target, port, EMU_NET_RING, &s);
  if (status != 0) return status;
  s->State = EMU_SOCK_BOUND;
  so->Endpoint = s;
  return 0;
}

NTSTATUS EmuListenSocket(TEmuProcess* process, TEmuHandle handle) {
  TEmuSocketObject* so = nullptr;
  NTSTATUS status = SocketOf(process, handle, &so);
  if (status != 0) return status;
  // Listening again on a listening endpoint succeeds and changes nothing.
  if (!so->Endpoint || (so->Endpoint->State != EMU_SOCK_BOUND && so->Endpoint->State != EMU_SOCK_LISTENING))
    return STATUS_UNSUCCESSFUL;
  so->Endpoint->State = EMU_SOCK_LISTENING;
  return 0;
}

NTSTATUS EmuConnectSocket(TEmuProcess* process, TEmuHandle handle, const std::uint8_t* address,
                          std::uint32_t addressLength, std::uint32_t port) {
  TEmuSocketObject* so = nullptr;
  NTSTATUS status = SocketOf(process, handle, &so);
  if (status != 0) return status;
  std::uint32_t target = 0;
  TEmuSocketList* list = nullptr;
  status = SelectTarget(process->Machine, address, addressLength, &target, &list);
  if (status != 0) return status;
  // The listener is looked up before the implicit bind, so an unreachable target leaves the socket
  // unbound.
  TEmuSocket* listener = FindListener(list, so->Protocol, port);
  if (!listener) return STATUS_HOST_UNREACHABLE;
  if (!so->Endpoint) {
    status = BindImplicitly(process->Machine, listener->Kind, so->Protocol, &so->Endpoint);
    if (status != 0) return status;
  }
  TEmuSocket* s = so->Endpoint;
  // A listening or connected endpoint cannot start another connection.
  if (s->State != EMU_SOCK_BOUND) return STATUS_UNSUCCESSFUL;
  // With 7 entries waiting the connect fails, and the endpoint stays bound and can try again.
  TEmuPendingEntry* e = PushEntry(listener);
  if (!e) return STATUS_UNSUCCESSFUL;
  e->Kind = EMU_PENDING_REQUEST;
  e->Endpoint = s;
  e->Protocol = s->Protocol;
  // The address and port asked for, not the sender's; the accepted endpoint takes them as its own.
  e->Address = target;
  e->Port = port;
  // Must come before the signal: the default listener accepts within it and sets the state to
  // connected, which a later assignment would overwrite.
  s->State = EMU_SOCK_CONNECTING;
  s->Peer = listener;
  // Success does not mean connected. A guest listener has no routine, so the endpoint stays in the
  // connecting state until EmuAcceptSocket takes the request.
  return Signal(listener, EMU_SOCK_EV_REQUEST, 0);
}

NTSTATUS EmuAcceptSocket(TEmuProcess* process, TEmuHandle handle, TEmuHandle* handleOut) {
  *handleOut = 0;
  TEmuSocketObject* so = nullptr;
  NTSTATUS status = SocketOf(process, handle, &so);
  if (status != 0) return status;
  TEmuSocket* listener = so->Endpoint;
  TEmuPendingEntry request{};
  status = TakeRequest(listener, &request);
  if (status != 0) return status;
  TEmuMachine* m = process->Machine;
  if (process->HandleTable.InUse >= process->HandleTable.Limit) return STATUS_INSUFFICIENT_RESOURCES;
  TEmuSocket* s = nullptr;
  // Unlike the host form, an accept by the guest counts against the list limit.
  status = MakeEndpoint(listener->List, true, listener->Kind, request.Protocol, request.Address,
                        request.Port, EMU_NET_RING, &s);
  if (status != 0) return status;
  Join(s, request.Endpoint);
  auto* object = reinterpret_cast<TEmuSocketObject*>(
      EmuCreateObject(m, nullptr, EMU_OBJ_SOCKET, sizeof(TEmuSocketObject)));
  if (!object) {
    // The two sides are already joined, so closing also marks the connecting endpoint's peer as
    // gone.
    EmuCloseHostSocket(s);
    return STATUS_NO_MEMORY;
  }
  object->Header.Destroy = &EmuDestroySocketObject;
  object->Family = so->Family;
  object->Type = so->Type;
  object->Protocol = so->Protocol;
  // From here the object owns the endpoint; if no handle can be made, destroying the object closes
  // it.
  object->Endpoint = s;
  status = EmuCreateHandle(process, &object->Header, EMU_GENERIC_ALL, 0, 0, handleOut);
  if (status != 0) {
    EmuDereferenceObject(m, &object->Header);
    return status;
  }
  return Signal(request.Endpoint, EMU_SOCK_EV_ACCEPTED, 0);
}

NTSTATUS EmuSendSocket(TEmuProcess* process, TEmuHandle handle, const void* data,
                       std::uint32_t length, std::uint32_t* countOut) {
  *countOut = 0;
  TEmuSocketObject* so = nullptr;
  NTSTATUS status = SocketOf(process, handle, &so);
  if (status != 0) return status;
  TEmuSocket* s = so->Endpoint;
  if (!s) return STATUS_UNSUCCESSFUL;
  // Covers endpoints still connecting as well as those whose peer has gone.
  if (s->State != EMU_SOCK_CONNECTED || !s->Peer) return STATUS_CONNECTION_DISCONNECTED;
  TEmuSocket* peer = s->Peer;
  std::uint32_t n = 0;
  if (s->Kind == EMU_SOCK_STREAM) {
    // The bytes go straight into the peer's ring. If 4000 of its 4096 bytes are unread, a send of
    // 200 takes 96; a full ring gives success with a count of 0.
    n = EmuWriteRingBuffer(&peer->Ring, data, length, true);
  } else {
    TEmuPendingEntry* e = PushEntry(peer);
    if (!e) return STATUS_UNSUCCESSFUL;
    n = EmuWriteRingBuffer(&peer->Ring, data, length, false);
    e->Kind = EMU_PENDING_DATAGRAM;
    e->Protocol = s->Protocol;
    // The sender's own address and port, which EmuReceiveSocketFrom reports to the receiver.
    e->Address = s->Address;
    e->Port = s->Port;
    e->Length = n;
  }
  *countOut = n;
  return Signal(peer, EMU_SOCK_EV_DATA, s->Kind == EMU_SOCK_STREAM ? 1 : 0);
}

NTSTATUS EmuReceiveSocket(TEmuProcess* process, TEmuHandle handle, void* buffer,
                          std::uint32_t length, std::uint32_t* countOut) {
  *countOut = 0;
  TEmuSocketObject* so = nullptr;
  NTSTATUS status = SocketOf(process, handle, &so);
  if (status != 0) return status;
  TEmuSocket* s = so->Endpoint;
  if (!s) return STATUS_UNSUCCESSFUL;
  // What a stream's peer sent before it went is still read; after that the
  // stream is at its end (0 bytes).
  if (s->State == EMU_SOCK_PEER_GONE && s->Kind == EMU_SOCK_STREAM) {
    *countOut = EmuReadRingBuffer(&s->Ring, buffer, length, true);
    return 0;
  }
  // A datagram socket without a connection fails here; it reads through EmuReceiveSocketFrom.
  if (s->State != EMU_SOCK_CONNECTED || !s->Peer) return STATUS_CONNECTION_DISCONNECTED;
  status = ReceiveInto(s, buffer, length, countOut);
  if (status != 0) return status;
  // With the default listener as peer this returns EMU_NET_NO_ANSWER.
  return Signal(s->Peer, EMU_SOCK_EV_CONSUMED, *countOut);
}

NTSTATUS EmuReceiveSocketFrom(TEmuProcess* process, TEmuHandle handle, void* buffer,
                              std::uint32_t length, std::uint32_t* countOut,
                              std::uint32_t* addressOut, std::uint32_t* portOut) {
  *countOut = 0;
  *addressOut = *portOut = 0;
  TEmuSocketObject* so = nullptr;
  NTSTATUS status = SocketOf(process, handle, &so);
  if (status != 0) return status;
  TEmuSocket* s = so->Endpoint;
  if (!s || s->Kind != EMU_SOCK_DATAGRAM || QueueEmpty(s)) return STATUS_UNSUCCESSFUL;
  // The sender is read before ReceiveInto takes the entry off the queue.
  const TEmuPendingEntry& e = s->Queue[s->QueueRead];
  *addressOut = e.Address;
  *portOut = e.Port;
  status = ReceiveInto(s, buffer, length, countOut);
  // An unconnected socket has no peer to tell that data was taken.
  if (status != 0 || !s->Peer) return status;
  return Signal(s->Peer, EMU_SOCK_EV_CONSUMED, *countOut);
}

NTSTATUS EmuSendSocketTo(TEmuProcess* process, TEmuHandle handle, const std::uint8_t* address,
                         std::uint32_t addressLength, std::uint32_t port, const void* data,
                         std::uint32_t length, std::uint32_t* countOut) {
  *countOut = 0;
  TEmuSocketObject* so = nullptr;
  NTSTATUS status = SocketOf(process, handle, &so);
  if (status != 0) return status;
  TEmuMachine* m = process->Machine;
  if (!so->Endpoint) {
    status = BindImplicitly(m, EMU_SOCK_DATAGRAM, so->Protocol, &so->Endpoint);
    if (status != 0) return status;
  }
  TEmuSocket* s = so->Endpoint;
  // The kind was fixed when the endpoint was made, so a socket bound as a stream is refused here.
  if (s->Kind != EMU_SOCK_DATAGRAM) return STATUS_PROTOCOL_UNREACHABLE;
  std::uint32_t target = 0;
  TEmuSocketList* list = nullptr;
  status = SelectTarget(m, address, addressLength, &target, &list);
  if (status != 0) return status;
  TEmuSocket* to = FindDatagramTarget(list, s->Protocol, port);
  if (!to) return STATUS_PORT_UNREACHABLE;
  TEmuPendingEntry* e = PushEntry(to);
  if (!e) return STATUS_UNSUCCESSFUL;
  const std::uint32_t n = EmuWriteRingBuffer(&to->Ring, data, length, false);
  // The entry names the sender, as a connected datagram's does, so the
  // receiver learns where to answer.
  e->Kind = EMU_PENDING_DATAGRAM;
  e->Protocol = s->Protocol;
  e->Address = s->Address;
  e->Port = s->Port;
  // The length stored is what went into the ring, which keeps queue and ring in step when
  // ReceiveInto reads or skips.
  e->Length = n;
  *countOut = n;
  return Signal(to, EMU_SOCK_EV_DATA, 0);
}

// Set as the object's Destroy routine. Closing the endpoint here tells a connected peer or
// withdraws a waiting request; a socket that was never bound has none.
void EmuDestroySocketObject(TEmuMachine*, TEmuObjectHeader* socketObject) {
  auto* so = reinterpret_cast<TEmuSocketObject*>(socketObject);
  TEmuSocket* s = so->Endpoint;
  so->Endpoint = nullptr;
  if (s) EmuCloseHostSocket(s);
}
