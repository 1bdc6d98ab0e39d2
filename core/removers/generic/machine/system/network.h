// The machine's closed network: endpoints that bind, listen, connect,
// accept, send and receive among themselves, a default listener that takes
// every TCP connection to another host and never answers, and made-up
// addresses for host names. No host socket is ever opened.
#pragma once

#include <cstdint>

#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "platform/nt_types.h"
#include "platform/win_constants.h"

struct TEmuProcess;
struct TEmuSocket;
struct TEmuSocketList;

// What the default listener answers when the guest waits for data.
inline constexpr NTSTATUS EMU_NET_NO_ANSWER = MakeNtStatus(0xF0000001u);

inline constexpr std::uint32_t EMU_NET_LOOPBACK = 0x7F000001;  // 127.0.0.1
inline constexpr std::uint32_t EMU_NET_OWN_ADDRESS = 0x0A000001;  // 10.0.0.1
inline constexpr std::uint32_t EMU_NET_LISTENER_ADDRESS = 0x0A000002;  // 10.0.0.2
inline constexpr std::uint32_t EMU_NET_ANY_PORT = 0xFFFFFFFFu;
inline constexpr std::uint32_t EMU_NET_RING = 4096;
inline constexpr std::uint32_t EMU_NET_QUEUE = 8;
inline constexpr std::uint32_t EMU_NET_LIST_LIMIT = 4096;
inline constexpr std::uint32_t EMU_NET_HOST_NAME_LIMIT = 64;
// Host bytes all endpoints of a machine may hold (records and rings).
inline constexpr std::uint64_t EMU_NET_BYTE_BUDGET = 0x200000;  // 2 MiB

// Endpoint kinds, states and events.
enum : std::uint32_t { EMU_SOCK_OTHER = 0, EMU_SOCK_DATAGRAM = 1, EMU_SOCK_STREAM = 2 };
enum : std::uint32_t {
  EMU_SOCK_NEW = 1,
  EMU_SOCK_BOUND = 2,
  EMU_SOCK_LISTENING = 3,
  EMU_SOCK_CONNECTING = 4,
  EMU_SOCK_CONNECTED = 5,
  EMU_SOCK_PEER_GONE = 6,
};
enum : std::uint32_t {
  EMU_SOCK_EV_REQUEST = 1,
  EMU_SOCK_EV_ACCEPTED = 2,
  EMU_SOCK_EV_DATA = 3,
  EMU_SOCK_EV_CONSUMED = 4,
  EMU_SOCK_EV_PEER_CLOSED = 5,
  EMU_SOCK_EV_TEARDOWN = 6,
};
enum : std::uint32_t { EMU_PENDING_REQUEST = 1, EMU_PENDING_WITHDRAWN = 2, EMU_PENDING_DATAGRAM = 3 };

struct TEmuRingBuffer {
  std::uint8_t* Start;
  std::uint32_t Size;  // capacity + 1
  std::uint32_t Write;
  std::uint32_t Read;
};

struct TEmuPendingEntry {
  std::uint32_t Kind;
  TEmuSocket* Endpoint;
  std::uint32_t Length;
  std::uint32_t Protocol;
  std::uint32_t Address;
  std::uint32_t Port;
};

using TEmuSocketEvent = NTSTATUS (*)(TEmuSocket* endpoint, std::uint32_t event, void* context,
                                     std::uint64_t extra);

struct TEmuSocket {
  TEmuSocketList* List;
  TEmuSocket* Previous;
  TEmuSocket* Next;
  std::uint32_t Kind;
  std::uint32_t State;
  std::uint32_t Protocol;
  std::uint32_t Address;
  std::uint32_t Port;
  TEmuSocket* Peer;
  std::uint32_t QueueRead;
  std::uint32_t QueueWrite;
  TEmuPendingEntry Queue[EMU_NET_QUEUE];
  TEmuRingBuffer Ring;
  TEmuSocketEvent EventRoutine;
  void* Context;
  std::uint64_t OwnerWords[2];
};

struct TEmuSocketList {
  TEmuSocket* First;
  TEmuSocket* Last;
  std::uint32_t Count;
  std::uint32_t Limit;
  std::uint32_t NextPort;
  TEmuMachine* Machine;
};

struct TEmuHostName {
  TEmuHostName* Next;
  std::uint32_t Origin;  // 1 the initial entry, 4 added at run time
  std::uint32_t Address;
  char Name[1];  // zero-terminated
};

struct TEmuHostNameList {
  TEmuHostName* First;
  std::uint32_t Count;
  std::uint32_t LastNumber;
};

struct TEmuSocketObject {
  TEmuObjectHeader Header;
  std::uint32_t Family;
  std::uint32_t Type;  // 1 stream, 2 datagram
  std::uint32_t Protocol;
  TEmuSocket* Endpoint;
};

// Ring buffers.
std::uint32_t EmuWriteRingBuffer(TEmuRingBuffer* ring, const void* data, std::uint32_t length,
                                 bool partial);
std::uint32_t EmuReadRingBuffer(TEmuRingBuffer* ring, void* buffer, std::uint32_t length,
                                bool partial);
void EmuSkipRingBuffer(TEmuRingBuffer* ring, std::uint32_t n);
std::uint32_t EmuRingBufferUsed(const TEmuRingBuffer* ring);

// Endpoints.
TEmuSocket* EmuNewHostSocket(std::uint32_t kind, std::uint32_t protocol, std::uint32_t address,
                             std::uint32_t port, std::uint32_t ringCapacity);
void EmuLinkHostSocket(TEmuSocketList* list, TEmuSocket* endpoint);
std::uint32_t EmuNextFreePort(TEmuSocketList* list, std::uint32_t protocol);
NTSTATUS EmuAcceptHostSocket(TEmuSocket* listener, std::uint32_t ringCapacity,
                             TEmuSocketEvent routine, void* context, TEmuSocket** endpointOut);
NTSTATUS EmuReceiveHostSocket(TEmuSocket* endpoint, void* buffer, std::uint32_t length,
                              std::uint32_t* countOut);
void EmuCloseHostSocket(TEmuSocket* endpoint);

// The network of a machine.
bool EmuInitNetwork(TEmuMachine* machine);
void EmuAddDefaultListener(TEmuMachine* machine);
NTSTATUS EmuDefaultListenerEvent(TEmuSocket* endpoint, std::uint32_t event, void* context,
                                 std::uint64_t extra);
void EmuFreeNetwork(TEmuMachine* machine);
NTSTATUS EmuResolveHostName(TEmuMachine* machine, const char* name, std::uint32_t* addressOut);

// Socket operations of a process (addresses in network byte order).
NTSTATUS EmuCreateSocket(TEmuProcess* process, std::uint32_t family, std::uint32_t type,
                         std::uint32_t protocol, TEmuHandle* handleOut);
NTSTATUS EmuBindSocket(TEmuProcess* process, TEmuHandle handle, const std::uint8_t* address,
                       std::uint32_t addressLength, std::uint32_t port);
// Puts a bound endpoint into the listening state.
NTSTATUS EmuListenSocket(TEmuProcess* process, TEmuHandle handle);
NTSTATUS EmuConnectSocket(TEmuProcess* process, TEmuHandle handle, const std::uint8_t* address,
                          std::uint32_t addressLength, std::uint32_t port);
NTSTATUS EmuAcceptSocket(TEmuProcess* process, TEmuHandle handle, TEmuHandle* handleOut);
NTSTATUS EmuSendSocket(TEmuProcess* process, TEmuHandle handle, const void* data,
                       std::uint32_t length, std::uint32_t* countOut);
NTSTATUS EmuReceiveSocket(TEmuProcess* process, TEmuHandle handle, void* buffer,
                          std::uint32_t length, std::uint32_t* countOut);
// The oldest datagram queued at a datagram socket, connected or not: at
// most `length` bytes of it (the rest is dropped), with its sender's
// address (host order) and port. STATUS_UNSUCCESSFUL when none waits.
NTSTATUS EmuReceiveSocketFrom(TEmuProcess* process, TEmuHandle handle, void* buffer,
                              std::uint32_t length, std::uint32_t* countOut,
                              std::uint32_t* addressOut, std::uint32_t* portOut);
NTSTATUS EmuSendSocketTo(TEmuProcess* process, TEmuHandle handle, const std::uint8_t* address,
                         std::uint32_t addressLength, std::uint32_t port, const void* data,
                         std::uint32_t length, std::uint32_t* countOut);
void EmuDestroySocketObject(TEmuMachine* machine, TEmuObjectHeader* socketObject);
