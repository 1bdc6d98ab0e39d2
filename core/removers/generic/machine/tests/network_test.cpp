// The closed network: ring buffers, two guest sockets talking to each
// other, connections to outside names reaching the default listener, host
// names, ports, limits and the byte budget, all inside one machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/system/initial_content.h"
#include "machine/system/network.h"
#include "machine_fixture.h"

namespace {

// Runs the ring beside a plain vector used as a queue and compares results and fill level after
// each operation. The fixed seed repeats the same sequence in each run of the test.
TEST(RingBuffer, AgreesWithAQueueOverRandomOperations) {
  std::vector<std::uint8_t> storage(101);
  // A ring over 101 bytes holds 100: one slot stays unused so that a full ring and an empty one
  // have different positions.
  TEmuRingBuffer ring{storage.data(), 101, 0, 0};
  std::vector<std::uint8_t> model;
  std::mt19937 rng(7);
  std::uint8_t next = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::uint32_t n = rng() % 60;
    const bool partial = rng() % 2;
    switch (rng() % 3) {
      case 0: {
        std::vector<std::uint8_t> data(n);
        for (auto& b : data) b = next++;
        const std::uint32_t room = 100 - std::uint32_t(model.size());
        // A partial write stores what fits; otherwise it is all or nothing. With 30 bytes free, a
        // write of 50 stores 30 if partial and 0 if not. Reads follow the same rule with the bytes
        // available.
        const std::uint32_t want = partial ? std::min(n, room) : (n <= room ? n : 0);
        ASSERT_EQ(EmuWriteRingBuffer(&ring, data.data(), n, partial), want);
        model.insert(model.end(), data.begin(), data.begin() + want);
        // Takes back the counter values of refused bytes, so the stored stream goes on without
        // gaps. The counter wraps at 256, and the subtraction wraps the same way.
        if (want < n) next = std::uint8_t(next - (n - want));
        break;
      }
      case 1: {
        std::vector<std::uint8_t> out(n);
        const std::uint32_t have = std::uint32_t(model.size());
        const std::uint32_t want = partial ? std::min(n, have) : (n <= have ? n : 0);
        ASSERT_EQ(EmuReadRingBuffer(&ring, out.data(), n, partial), want);
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + want, model.begin()));
        model.erase(model.begin(), model.begin() + want);
        break;
      }
      default: {
        // Skipping more than is stored just empties the ring. The call gives no count back, so the
        // comparison after the switch is what checks it.
        const std::uint32_t skip = std::min<std::uint32_t>(n, std::uint32_t(model.size()));
        EmuSkipRingBuffer(&ring, n);
        model.erase(model.begin(), model.begin() + skip);
      }
    }
    ASSERT_EQ(EmuRingBufferUsed(&ring), model.size());
  }
}

// Gives the bare machine its socket lists and default listener before each test. The helpers reach
// into the machine's records, so tests can check state that a guest wouldn't see.
class NetworkTest : public ::testing::Test {
 protected:
  NetworkTest() { EmuAddDefaultListener(f.Machine); }

  // Type 1 makes a stream socket and type 2 a datagram socket.
  TEmuHandle Socket(std::uint32_t type) {
    TEmuHandle h = 0;
    EXPECT_EQ(EmuCreateSocket(f.Process, 2, type, 0, &h), 0);
    return h;
  }
  static std::vector<std::uint8_t> Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {a, b, c, d};
  }
  // Looks the handle up afresh on each call, and gives null for a handle that isn't a socket. The
  // cast relies on the object header standing at the start of the socket object.
  TEmuSocket* Endpoint(TEmuHandle h) {
    TEmuObjectHeader* o = nullptr;
    EmuLookupHandle(f.Process, h, EMU_OBJ_SOCKET, 0, &o);
    return o ? reinterpret_cast<TEmuSocketObject*>(o)->Endpoint : nullptr;
  }
  TEmuSocketList* Local() { return static_cast<TEmuSocketList*>(f.Machine->LocalSockets); }
  TEmuSocketList* Remote() { return static_cast<TEmuSocketList*>(f.Machine->RemoteSockets); }

  TMachineFixture f;
};

TEST_F(NetworkTest, TwoGuestStreamSocketsConnectAcceptSendAndReceive) {
  TEmuHandle server = Socket(1), client = Socket(1);
  auto lo = Ip(127, 0, 0, 1);
  ASSERT_EQ(EmuBindSocket(f.Process, server, lo.data(), 4, 5000), 0);
  ASSERT_EQ(EmuListenSocket(f.Process, server), 0);
  // Nothing waits yet.
  TEmuHandle conn = 0;
  EXPECT_EQ(EmuAcceptSocket(f.Process, server, &conn), STATUS_UNSUCCESSFUL);
  auto own = Ip(10, 0, 0, 1);
  ASSERT_EQ(EmuConnectSocket(f.Process, client, own.data(), 4, 5000), 0);
  // Connecting returns at once, yet the client stays in the connecting state until the server
  // accepts.
  EXPECT_EQ(Endpoint(client)->State, EMU_SOCK_CONNECTING);
  EXPECT_EQ(Endpoint(client)->Port, 1024u);  // bound implicitly
  ASSERT_EQ(EmuAcceptSocket(f.Process, server, &conn), 0);
  EXPECT_EQ(Endpoint(client)->State, EMU_SOCK_CONNECTED);
  EXPECT_EQ(Endpoint(conn)->Peer, Endpoint(client));

  std::uint32_t n = 0;
  ASSERT_EQ(EmuSendSocket(f.Process, client, "hello", 5, &n), 0);
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(EmuSendSocket(f.Process, conn, "world!", 6, &n), 0);
  char buf[16] = {};
  ASSERT_EQ(EmuReceiveSocket(f.Process, conn, buf, sizeof(buf), &n), 0);
  EXPECT_EQ(std::string(buf, n), "hello");
  // A stream doesn't keep message borders: reading 3 of the 6 bytes leaves "ld!" for the next
  // call.
  ASSERT_EQ(EmuReceiveSocket(f.Process, client, buf, 3, &n), 0);
  EXPECT_EQ(std::string(buf, n), "wor");
  ASSERT_EQ(EmuReceiveSocket(f.Process, client, buf, sizeof(buf), &n), 0);
  EXPECT_EQ(std::string(buf, n), "ld!");
  // An empty ring with a live peer is a success with 0 bytes, so callers must look at the count as
  // well as the status.
  ASSERT_EQ(EmuReceiveSocket(f.Process, client, buf, sizeof(buf), &n), 0);
  EXPECT_EQ(n, 0u);

  // A full ring takes 4,096 bytes, then nothing; reading 100 makes room for
  // 100 more, written across the end of the buffer.
  std::vector<std::uint8_t> big(5000, 0xAB);
  ASSERT_EQ(EmuSendSocket(f.Process, client, big.data(), 5000, &n), 0);
  EXPECT_EQ(n, 4096u);
  ASSERT_EQ(EmuSendSocket(f.Process, client, big.data(), 1, &n), 0);
  EXPECT_EQ(n, 0u);
  std::vector<std::uint8_t> sink(100);
  ASSERT_EQ(EmuReceiveSocket(f.Process, conn, sink.data(), 100, &n), 0);
  ASSERT_EQ(EmuSendSocket(f.Process, client, big.data(), 200, &n), 0);
  EXPECT_EQ(n, 100u);
  // The ring is full again, so its one unused slot lies between the two positions and Write stands
  // just behind Read.
  EXPECT_LT(Endpoint(conn)->Ring.Write, Endpoint(conn)->Ring.Read);  // wrapped

  // Closing one side: the other sees the peer gone.
  EmuCloseHandle(f.Process, client);
  EXPECT_EQ(Endpoint(conn)->State, EMU_SOCK_PEER_GONE);
  // A socket whose peer has left and one that never connected fail with different statuses.
  EXPECT_EQ(EmuSendSocket(f.Process, conn, "x", 1, &n), STATUS_CONNECTION_DISCONNECTED);
  EXPECT_EQ(EmuSendSocket(f.Process, Socket(1), "x", 1, &n), STATUS_UNSUCCESSFUL);
}

TEST_F(NetworkTest, OutsideNamesReachTheDefaultListenerThatNeverAnswers) {
  std::uint32_t address = 0;
  ASSERT_EQ(EmuResolveHostName(f.Machine, "update.example.com", &address), 0);
  // The first outside name gets 10.1.0.1. Asking again in other letter case gives the same
  // address, so names are remembered without regard to case.
  EXPECT_EQ(address, 0x0A010001u);
  std::uint32_t again = 0;
  ASSERT_EQ(EmuResolveHostName(f.Machine, "UPDATE.example.COM", &again), 0);
  EXPECT_EQ(again, address);
  ASSERT_EQ(EmuResolveHostName(f.Machine, "localhost", &again), 0);
  EXPECT_EQ(again, EMU_NET_LOOPBACK);
  // Splits the address into bytes with the highest first, the order the socket calls take:
  // 0x0A010001 becomes 10, 1, 0, 1.
  const std::vector<std::uint8_t> ip = {std::uint8_t(address >> 24), std::uint8_t(address >> 16),
                                        std::uint8_t(address >> 8), std::uint8_t(address)};
  TEmuHandle s = Socket(1);
  const std::uint32_t before = Remote()->Count;
  ASSERT_EQ(EmuConnectSocket(f.Process, s, ip.data(), 4, 80), 0);
  // The default listener needs no accept, so the socket is connected as soon as the call returns.
  EXPECT_EQ(Endpoint(s)->State, EMU_SOCK_CONNECTED);
  EXPECT_EQ(Remote()->Count, before + 1);  // the listener's side of the connection
  std::uint32_t n = 0;
  ASSERT_EQ(EmuSendSocket(f.Process, s, "GET / HTTP/1.0\r\n", 16, &n), 0);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(EmuRingBufferUsed(&Endpoint(s)->Peer->Ring), 0u);  // swallowed
  char buf[8];
  // A guest peer with nothing to say gives success and 0 bytes, but this listener gives a status
  // of its own, as no data will ever come.
  EXPECT_EQ(EmuReceiveSocket(f.Process, s, buf, sizeof(buf), &n), EMU_NET_NO_ANSWER);
  EXPECT_EQ(n, 0u);
  // An IPv6-sized address is folded and counts as remote.
  TEmuHandle s6 = Socket(1);
  std::vector<std::uint8_t> v6(16, 0x20);
  ASSERT_EQ(EmuConnectSocket(f.Process, s6, v6.data(), 16, 443), 0);
  // Closing the guest side ends the listener's side too.
  EmuCloseHandle(f.Process, s);
  EmuCloseHandle(f.Process, s6);
  EXPECT_EQ(Remote()->Count, before);
  // Local addresses have no default listener.
  auto own = Ip(10, 0, 0, 1);
  EXPECT_EQ(EmuConnectSocket(f.Process, Socket(1), own.data(), 4, 5000), STATUS_HOST_UNREACHABLE);
}

TEST_F(NetworkTest, HostNamesAreLimited) {
  std::uint32_t address = 0;
  for (int i = 1; i < 64; ++i)
    ASSERT_EQ(EmuResolveHostName(f.Machine, ("h" + std::to_string(i)).c_str(), &address), 0);
  // Names are numbered in the order they are first asked for, so h63 gets 10.1.0.63. That fills
  // the table.
  EXPECT_EQ(address, 0x0A010000u + 63);
  EXPECT_EQ(EmuResolveHostName(f.Machine, "one-too-many", &address), STATUS_UNSUCCESSFUL);
  // A full table refuses only new names. h5 is found again with the address it got as the fifth
  // name.
  EXPECT_EQ(EmuResolveHostName(f.Machine, "h5", &address), 0);
  EXPECT_EQ(address, 0x0A010005u);
}

TEST_F(NetworkTest, PortsAndBinding) {
  auto lo = Ip(127, 0, 0, 1);
  TEmuHandle a = Socket(1), b = Socket(1), c = Socket(1), d = Socket(1), u = Socket(2);
  ASSERT_EQ(EmuBindSocket(f.Process, a, lo.data(), 4, 7000), 0);
  // The port is taken for this protocol. The refusal leaves b unbound, which is why it can be
  // bound further down; the datagram socket may share port 7000 because its protocol differs.
  EXPECT_EQ(EmuBindSocket(f.Process, b, lo.data(), 4, 7000), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EmuBindSocket(f.Process, a, lo.data(), 4, 0), STATUS_UNSUCCESSFUL);  // already bound
  ASSERT_EQ(EmuBindSocket(f.Process, u, lo.data(), 4, 7000), 0);  // another protocol
  // Port 0 asks for a free port, and the address may be left out. Numbers are given from 1024
  // upward.
  ASSERT_EQ(EmuBindSocket(f.Process, b, nullptr, 0, 0), 0);
  ASSERT_EQ(EmuBindSocket(f.Process, c, lo.data(), 4, 0), 0);
  EXPECT_EQ(Endpoint(b)->Port, 1024u);
  EXPECT_EQ(Endpoint(c)->Port, 1025u);
  // A taken port is skipped.
  Local()->NextPort = 7000;
  ASSERT_EQ(EmuBindSocket(f.Process, d, lo.data(), 4, 0), 0);
  EXPECT_EQ(Endpoint(d)->Port, 7001u);
  EXPECT_EQ(EmuBindSocket(f.Process, 0x1234, lo.data(), 4, 0), STATUS_INVALID_HANDLE);
}

TEST_F(NetworkTest, DatagramsAreWholeOrEmpty) {
  auto lo = Ip(127, 0, 0, 1);
  TEmuHandle rx = Socket(2), tx = Socket(2);
  ASSERT_EQ(EmuBindSocket(f.Process, rx, lo.data(), 4, 53), 0);
  ASSERT_EQ(EmuListenSocket(f.Process, rx), 0);
  std::uint32_t n = 0;
  std::vector<std::uint8_t> huge(5000, 1);
  // More than the 4,096 bytes a ring holds. The call succeeds with 0 bytes sent, but an empty
  // datagram is still queued, which the checks on the receiver's queue confirm below.
  ASSERT_EQ(EmuSendSocketTo(f.Process, tx, lo.data(), 4, 53, huge.data(), 5000, &n), 0);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(EmuSendSocketTo(f.Process, tx, lo.data(), 4, 53, "query", 5, &n), 0);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(Endpoint(tx)->Kind, EMU_SOCK_DATAGRAM);
  TEmuSocket* r = Endpoint(rx);
  ASSERT_EQ(r->QueueWrite - r->QueueRead, 2u);
  EXPECT_EQ(r->Queue[r->QueueRead].Length, 0u);
  EXPECT_EQ(EmuSendSocketTo(f.Process, tx, lo.data(), 4, 54, "x", 1, &n), STATUS_PORT_UNREACHABLE);
  TEmuHandle stream = Socket(1);
  auto own = Ip(10, 0, 0, 1);
  ASSERT_EQ(EmuBindSocket(f.Process, stream, own.data(), 4, 0), 0);
  // The port has a listener, but a datagram one, so a stream socket gets a protocol error, unlike
  // the missing port 54 above.
  EXPECT_EQ(EmuSendSocketTo(f.Process, stream, lo.data(), 4, 53, "x", 1, &n), STATUS_PROTOCOL_UNREACHABLE);
  // The queue holds seven.
  NTSTATUS s = 0;
  int sent = 0;
  // Two datagrams are already waiting, so five more fit and the sixth call fails. The counter also
  // goes up after the failing call, which is why 6 is expected and not 5.
  for (; sent < 10 && s == 0; ++sent) s = EmuSendSocketTo(f.Process, tx, lo.data(), 4, 53, "q", 1, &n);
  EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(sent, 6);
}

TEST_F(NetworkTest, ClosingAListenerEndsWaitingRequestsAndWithdrawnOnesAreSkipped) {
  auto lo = Ip(127, 0, 0, 1);
  TEmuHandle server = Socket(1), first = Socket(1), second = Socket(1);
  ASSERT_EQ(EmuBindSocket(f.Process, server, lo.data(), 4, 9000), 0);
  ASSERT_EQ(EmuListenSocket(f.Process, server), 0);
  ASSERT_EQ(EmuConnectSocket(f.Process, first, lo.data(), 4, 9000), 0);
  ASSERT_EQ(EmuConnectSocket(f.Process, second, lo.data(), 4, 9000), 0);
  EmuCloseHandle(f.Process, first);  // withdraws its request
  TEmuHandle conn = 0;
  // The second request is still waiting, yet this call fails: the oldest entry is the withdrawn
  // one, and accept doesn't go on to the next in the same call.
  EXPECT_EQ(EmuAcceptSocket(f.Process, server, &conn), STATUS_UNSUCCESSFUL);
  TEmuHandle third = Socket(1);
  ASSERT_EQ(EmuConnectSocket(f.Process, third, lo.data(), 4, 9000), 0);
  EmuCloseHandle(f.Process, server);
  // Closing the listener ends the requests it never accepted, both the older one and the one made
  // after the failed accept.
  EXPECT_EQ(Endpoint(second)->State, EMU_SOCK_PEER_GONE);
  EXPECT_EQ(Endpoint(third)->State, EMU_SOCK_PEER_GONE);
  EXPECT_EQ(Endpoint(third)->Peer, nullptr);
}

TEST_F(NetworkTest, EndpointsAreChargedAndTheBudgetEndsThem) {
  // The starting level is measured, not assumed to be zero, because the default listener is set up
  // before the test begins.
  const std::uint64_t empty = f.Machine->NetworkBytes;
  // The default of 64 handles would stop the loop long before the bytes run out. Both limits are
  // raised so that the network budget is the one that ends it.
  f.Process->HandleTable.Limit = 4096;
  f.Machine->ObjectBudget = 0x1000000;
  NTSTATUS s = 0;
  int bound = 0;
  for (int i = 0; i < 1000 && s == 0; ++i) {
    TEmuHandle h = 0;
    if (EmuCreateSocket(f.Process, 2, 1, 0, &h) != 0) break;
    s = EmuBindSocket(f.Process, h, nullptr, 0, 0);
    if (s == 0) ++bound;
  }
  EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
  // Each bound endpoint is charged for its record and its ring, plus one byte for the slot the
  // ring leaves unused. The rounded-down quotient is the number that fits.
  EXPECT_EQ(bound, int(EMU_NET_BYTE_BUDGET / (sizeof(TEmuSocket) + EMU_NET_RING + 1)));
  EXPECT_LE(f.Machine->NetworkBytes, EMU_NET_BYTE_BUDGET);
  EmuCloseAllHandles(f.Process);
  // Closing the handles must give back each charge, including anything held by the socket whose
  // bind failed.
  EXPECT_EQ(f.Machine->NetworkBytes, empty);
}

// Builds the machine by hand because the fixture has no way to pass flags, and so has to tear it
// down itself.
TEST(NetworkOff, NoListsMeansNoNetwork) {
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.Flags = EMU_MF_NO_NETWORK;
  TEmuMachine* m = EmuAllocateMachine(&config);
  EmuCreateMachineContent(m);
  EXPECT_EQ(m->LocalSockets, nullptr);
  TEmuProcess* p = EmuCreateMemoryProcess(m, true);
  TEmuHandle h = 0;
  // Creating a socket works even without a network. It is connecting and resolving names that
  // fail, with a plain status.
  ASSERT_EQ(EmuCreateSocket(p, 2, 1, 0, &h), 0);
  const std::uint8_t ip[4] = {1, 2, 3, 4};
  EXPECT_EQ(EmuConnectSocket(p, h, ip, 4, 80), STATUS_UNSUCCESSFUL);
  std::uint32_t address = 0;
  EXPECT_EQ(EmuResolveHostName(m, "x", &address), STATUS_UNSUCCESSFUL);
  EmuTearDownMachine(m);
}

}  // namespace
