// The Winsock handlers called through their real stubs in 32-bit and 64-bit
// guests over the machine's closed network: start-up versions, host names
// and their made-up addresses, dotted addresses read as Windows reads them,
// connections to other hosts that are taken and never answered, a stream
// between two sockets of the machine (data sent before the peer closed is
// still read), datagrams that name their sender, select, and the records'
// layouts as the mingw-w64 headers declare them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "machine/system/network.h"
#include "machine/tests/layout_probe_reader.h"

#ifndef PURGIX_API_VIEW_PROGRAMS
#define PURGIX_API_VIEW_PROGRAMS ""
#endif

namespace {

constexpr std::uint64_t kInputWait = 0;  // marks a call that stopped for input
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct TSockets {
  explicit TSockets(bool is64) : F(is64), S(F, 0x20000) {
    EmuAddDefaultListener(F.Machine());
    F.Process->FirstOutsideCall = 1;
    F.Events();  // those of the fixture's process and thread
  }
  // SOCKET_ERROR / INVALID_SOCKET at the guest's width.
  std::uint64_t Error() const { return F.Is64 ? ~0ULL : 0xFFFFFFFFu; }
  std::uint64_t Socket(std::uint32_t type) { return F.Call("ws2_32!socket", {2, type, 0}).Rax; }
  // A sockaddr_in record.
  std::uint64_t Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return S.Bytes({2, 0, std::uint8_t(port >> 8), std::uint8_t(port), a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  // A call's answer, or kInputWait when it stopped the run to wait for input
  // (the event is taken).
  std::uint64_t Answer(const std::string& name, const std::vector<std::uint64_t>& args) {
    const TApiCallResult r = F.Call(name, args);
    if (r.Returned) return r.Rax;
    const std::vector<TEmuMachineEvent> events = F.Events();
    EXPECT_EQ(events.size(), 1u) << name;
    EXPECT_TRUE(!events.empty() && events[0].Kind == EMU_EV_INPUT_WAIT) << name;
    return kInputWait;
  }
  std::uint64_t Send(std::uint64_t socket, const std::string& text) {
    return Answer("ws2_32!send", {socket, S.Ansi(text), text.size(), 0});
  }
  // recv into a fresh buffer: the answer and the bytes received.
  std::pair<std::uint64_t, std::string> Receive(std::uint64_t socket, std::uint32_t size = 64) {
    const std::uint64_t buffer = S.Take(size);
    const std::uint64_t n = Answer("ws2_32!recv", {socket, buffer, size, 0});
    const std::vector<std::uint8_t> b = F.Peek(buffer, n <= size ? n : 0);
    return {n, std::string(b.begin(), b.end())};
  }
  // An fd_set of the guest's layout holding `sockets`.
  std::uint64_t FdSet(const std::vector<std::uint64_t>& sockets) {
    const unsigned w = F.PointerSize();
    const std::uint64_t set = S.Take(w + 64 * w);
    F.PokeLe(set, sockets.size(), 4);
    for (std::size_t i = 0; i < sockets.size(); ++i) F.PokeLe(set + w + i * w, sockets[i], w);
    return set;
  }
  std::vector<std::uint64_t> Members(std::uint64_t set) {
    const unsigned w = F.PointerSize();
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0, n = F.PeekLe(set, 4); i < n && i < 64; ++i) out.push_back(F.PeekLe(set + w + i * w, w));
    return out;
  }
  std::string Text(std::uint64_t at) {
    std::string s;
    for (std::uint64_t c; (c = F.PeekLe(at + s.size(), 1)) != 0 && s.size() < 300;) s.push_back(char(c));
    return s;
  }
  TApiCallFixture F;
  TScratch S;
};

TEST(Winsock, StartupVersionsAndData) {
  struct {
    std::uint16_t Asked, Given;
    std::uint64_t Answer;
  } cases[] = {{0x0202, 0x0202, 0}, {0x0201, 0x0101, 0}, {0x0003, 0x0202, 0},
               {0x0101, 0x0101, 0}, {0x0102, 0x0102, 0}, {0x0200, 0, 10092}};
  for (bool is64 : {false, true}) {
    TSockets t(is64);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.Asked) + (is64 ? " 64-bit" : " 32-bit"));
      const std::uint64_t data = t.S.Bytes(std::vector<std::uint8_t>(512, 0xCC));
      EXPECT_EQ(t.F.Call("ws2_32!WSAStartup", {c.Asked, data}).Rax, c.Answer);
      if (c.Answer) {
        EXPECT_EQ(t.F.Peek(data, 512), std::vector<std::uint8_t>(512, 0xCC)) << "nothing written";
        continue;
      }
      EXPECT_EQ(t.F.PeekLe(data, 2), c.Given);
      EXPECT_EQ(t.F.PeekLe(data + 2, 2), 0x0202u);
      EXPECT_EQ(t.Text(data + (is64 ? 16 : 4)), "WinSock 2.0");
      EXPECT_EQ(t.Text(data + (is64 ? 273 : 261)), "Running");
      const unsigned size = is64 ? 408 : 400;
      EXPECT_EQ(t.F.PeekLe(data + size - 1, 1), 0u);
      EXPECT_EQ(t.F.PeekLe(data + size, 1), 0xCCu) << "nothing past the record";
    }
    EXPECT_EQ(t.F.Call("ws2_32!WSACleanup", {}).Rax, 0u);
    EXPECT_EQ(t.F.Call("wsock32!WSAStartup", {0x0101, t.S.Take(512)}).Rax, 0u);
  }
}

TEST(Winsock, HostNamesGetMadeUpAddresses) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSockets t(is64);
    const std::uint64_t buffer = t.S.Bytes(std::vector<std::uint8_t>(16, 0xCC));
    EXPECT_EQ(t.F.Call("ws2_32!gethostname", {buffer, 8}).Rax, t.Error());
    EXPECT_EQ(t.F.PeekLe(buffer, 1), 0xCCu);
    EXPECT_EQ(t.F.Call("ws2_32!gethostname", {buffer, 9}).Rax, 0u);
    EXPECT_EQ(t.Text(buffer), "hostname");
    const unsigned p = t.F.PointerSize();
    // hostent: h_name, h_aliases, h_addrtype, h_length, h_addr_list.
    auto lookup = [&](std::uint64_t name, std::string* official) {
      const std::uint64_t h = t.F.Call("ws2_32!gethostbyname", {name}).Rax;
      if (!h) return 0u;
      *official = t.Text(t.F.PeekLe(h, p));
      EXPECT_EQ(t.F.PeekLe(t.F.PeekLe(h + p, p), p), 0u) << "no aliases";
      EXPECT_EQ(t.F.PeekLe(h + 2 * p, 2), 2u);
      EXPECT_EQ(t.F.PeekLe(h + 2 * p + 2, 2), 4u);
      const std::uint64_t list = t.F.PeekLe(h + (is64 ? 24 : 12), p);
      EXPECT_EQ(t.F.PeekLe(list + p, p), 0u) << "one address";
      const std::vector<std::uint8_t> a = t.F.Peek(t.F.PeekLe(list, p), 4);
      return std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
    };
    struct {
      const char* Name;  // null: a null pointer
      std::uint32_t Address;
      const char* Official;
    } cases[] = {{"hostname", 0x0A000001, "hostname"}, {nullptr, 0x0A000001, "hostname"},
                 {"", 0x0A000001, "hostname"},         {"HOSTNAME", 0x0A000001, "hostname"},
                 {"localhost", 0x7F000001, "localhost"}, {"alpha.example", 0x0A010001, "alpha.example"},
                 {"beta.example", 0x0A010002, "beta.example"}, {"ALPHA.example", 0x0A010001, "ALPHA.example"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name ? c.Name : "(null)");
      std::string official;
      EXPECT_EQ(lookup(c.Name ? t.S.Ansi(c.Name) : 0, &official), c.Address);
      EXPECT_EQ(official, c.Official);
    }
    // The record lives in the thread's scratch block, reused by each call.
    const std::uint64_t first = t.F.Call("ws2_32!gethostbyname", {t.S.Ansi("hostname")}).Rax;
    EXPECT_EQ(t.F.Call("ws2_32!gethostbyname", {t.S.Ansi("beta.example")}).Rax, first);
    EXPECT_EQ(first, t.F.Thread->ScratchBlock + 16);
  }
}

TEST(Winsock, DottedAddressesReadAsWindowsReadsThem) {
  struct {
    const char* Text;
    std::uint32_t Address;  // as RAX holds it (network order)
  } cases[] = {{"10.0.0.1", 0x0100000A},  {"1.2.3", 0x03000201},     {"1.2", 0x02000001},
               {"16909060", 0x04030201},  {"0x7f.1", 0x0100007F},    {"010.0.0.1", 0x01000008},
               {"1.2.65535", 0xFFFF0201}, {"1.2.3.4 ", 0x04030201},  {"255.255.255.255", 0xFFFFFFFF},
               {"256.1.1.1", kNone},      {"1.2.65536", kNone},      {"1.2.3.4.5", kNone},
               {"abc", kNone},            {"", kNone},               {"1.2.3.4x", kNone},
               {"1..2", kNone},           {"09.1.1.1", kNone},       {"4294967296", kNone},
               {"1.2.3.256", kNone},      {"0x", kNone}};
  for (bool is64 : {false, true}) {
    TSockets t(is64);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Text) + (is64 ? " 64-bit" : " 32-bit"));
      EXPECT_EQ(t.F.Call("ws2_32!inet_addr", {t.S.Ansi(c.Text)}).Rax, c.Address);
    }
    // A text that is none or cannot be read is no address, not a fault.
    EXPECT_EQ(t.F.Call("ws2_32!inet_addr", {0}).Rax, kNone);
    const TApiCallResult unreadable = t.F.Call("ws2_32!inet_addr", {0x10});
    EXPECT_TRUE(unreadable.Returned);
    EXPECT_EQ(unreadable.Rax, kNone);
    EXPECT_EQ(t.F.Call("ws2_32!inet_addr", {t.S.Ansi(std::string(100, '1'))}).Rax, kNone);
    // inet_ntoa writes into the thread's scratch block.
    const std::uint64_t text = t.F.Call("ws2_32!inet_ntoa", {0x0100000A}).Rax;
    EXPECT_EQ(text, t.F.Thread->ScratchBlock);
    EXPECT_EQ(t.Text(text), "10.0.0.1");
    EXPECT_EQ(t.F.Call("wsock32!inet_ntoa", {0xFFFFFFFF}).Rax, text);
    EXPECT_EQ(t.Text(text), "255.255.255.255");
    // Byte order.
    EXPECT_EQ(t.F.Call("ws2_32!htonl", {0x11223344}).Rax, 0x44332211u);
    EXPECT_EQ(t.F.Call("ws2_32!ntohl", {0xAABBCCDD}).Rax, 0xDDCCBBAAu);
    EXPECT_EQ(t.F.Call("ws2_32!htons", {0x1234}).Rax, 0x3412u);
    EXPECT_EQ(t.F.Call("wsock32!ntohs", {0xFFFF00AB}).Rax, 0xAB00u);
  }
}

TEST(Winsock, OtherHostsTakeEveryConnectionAndNeverAnswer) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSockets t(is64);
    const std::uint64_t s = t.Socket(1);
    ASSERT_NE(s, t.Error());
    EXPECT_EQ(t.F.Call("ws2_32!connect", {s, t.Address(192, 168, 1, 1, 80), 16}).Rax, 0u);
    EXPECT_EQ(t.Send(s, std::string(100, 'q')), 100u);
    const std::uint64_t writable = t.FdSet({s}), errors = t.FdSet({s}), readable = t.FdSet({s});
    EXPECT_EQ(t.F.Call("ws2_32!select", {0, readable, writable, errors, 0}).Rax, 1u);
    EXPECT_TRUE(t.Members(readable).empty());
    EXPECT_EQ(t.Members(writable), std::vector<std::uint64_t>{s});
    EXPECT_TRUE(t.Members(errors).empty());
    EXPECT_EQ(t.Receive(s).first, kInputWait) << "an answer never comes";
    // Nobody listens on the machine's own address.
    const std::uint64_t local = t.Socket(1);
    EXPECT_EQ(t.F.Call("ws2_32!connect", {local, t.Address(10, 0, 0, 1, 5000), 16}).Rax, t.Error());
    EXPECT_EQ(t.F.Call("ws2_32!connect", {local, t.Address(10, 0, 0, 1, 5000), 33}).Rax, t.Error());
    EXPECT_EQ(t.F.Call("ws2_32!closesocket", {s}).Rax, 0u);
    EXPECT_EQ(t.F.Call("ws2_32!closesocket", {s}).Rax, t.Error());
  }
}

// One thread plays both ends: a call that would wait for the other end
// stops the run as a wait for input, since no other thread could act.
TEST(Winsock, AStreamBetweenTwoSocketsOfTheMachine) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSockets t(is64);
    const std::uint64_t server = t.Socket(1), client = t.Socket(1), other = t.Socket(1);
    EXPECT_EQ(t.F.Call("ws2_32!listen", {server, 5}).Rax, t.Error()) << "not bound";
    EXPECT_EQ(t.F.Call("ws2_32!bind", {server, t.Address(127, 0, 0, 1, 7000), 16}).Rax, 0u);
    EXPECT_EQ(t.F.Call("ws2_32!bind", {other, t.Address(127, 0, 0, 1, 7000), 16}).Rax, t.Error()) << "port taken";
    EXPECT_EQ(t.F.Call("ws2_32!listen", {server, 5}).Rax, 0u);
    EXPECT_EQ(t.Answer("ws2_32!accept", {server, 0, 0}), kInputWait) << "no client yet";
    EXPECT_EQ(t.F.Call("ws2_32!connect", {client, t.Address(127, 0, 0, 1, 7000), 16}).Rax, 0u);
    EXPECT_EQ(t.Send(client, "early"), kInputWait) << "not accepted yet";
    const std::uint64_t listening = t.FdSet({server, client});
    EXPECT_EQ(t.F.Call("ws2_32!select", {0, listening, 0, 0, 0}).Rax, 1u);
    EXPECT_EQ(t.Members(listening), std::vector<std::uint64_t>{server}) << "a client waits to be accepted";
    const std::uint64_t conn = t.Answer("ws2_32!accept", {server, 0, 0});
    ASSERT_NE(conn, kInputWait);
    ASSERT_NE(conn, t.Error());
    EXPECT_EQ(t.Send(client, "hello"), 5u);
    const std::uint64_t readable = t.FdSet({server, client, conn});
    EXPECT_EQ(t.F.Call("ws2_32!select", {0, readable, 0, 0, 0}).Rax, 1u);
    EXPECT_EQ(t.Members(readable), std::vector<std::uint64_t>{conn});
    EXPECT_EQ(t.F.Call("ws2_32!__WSAFDIsSet", {conn, readable}).Rax, 1u);
    EXPECT_EQ(t.F.Call("ws2_32!__WSAFDIsSet", {client, readable}).Rax, 0u);
    EXPECT_EQ(t.Receive(conn, 3), std::make_pair(std::uint64_t(3), std::string("hel")));
    EXPECT_EQ(t.Receive(conn), std::make_pair(std::uint64_t(2), std::string("lo")));
    EXPECT_EQ(t.Receive(conn).first, kInputWait) << "nothing more yet";
    EXPECT_EQ(t.Send(conn, "world"), 5u);
    EXPECT_EQ(t.F.Call("ws2_32!closesocket", {conn}).Rax, 0u);
    // What the peer sent before it closed is still read; then the end.
    EXPECT_EQ(t.Receive(client), std::make_pair(std::uint64_t(5), std::string("world")));
    EXPECT_EQ(t.Receive(client), std::make_pair(std::uint64_t(0), std::string()));
    EXPECT_EQ(t.Send(client, "late"), t.Error());
  }
}

TEST(Winsock, DatagramsNameTheirSender) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TSockets t(is64);
    const std::uint64_t server = t.Socket(2), client = t.Socket(2);
    ASSERT_EQ(t.F.Call("ws2_32!bind", {server, t.Address(127, 0, 0, 1, 5300), 16}).Rax, 0u);
    EXPECT_EQ(t.Answer("ws2_32!recvfrom", {server, t.S.Take(16), 16, 0, 0, 0}), kInputWait);
    EXPECT_EQ(t.F.Call("ws2_32!sendto", {client, t.S.Ansi("ping"), 4, 0, t.Address(127, 0, 0, 1, 5300), 16}).Rax,
              4u);
    const std::uint64_t buffer = t.S.Take(16), from = t.S.Bytes(std::vector<std::uint8_t>(16, 0xCC));
    EXPECT_EQ(t.F.Call("ws2_32!recvfrom", {server, buffer, 2, 0, from, 0}).Rax, 2u);
    EXPECT_EQ(t.F.Peek(buffer, 2), (std::vector<std::uint8_t>{'p', 'i'})) << "the rest is dropped";
    const std::vector<std::uint8_t> sender = t.F.Peek(from, 9);
    EXPECT_EQ(sender[0] | sender[1] << 8, 2);
    const std::uint32_t port = sender[2] << 8 | sender[3];
    EXPECT_GE(port, 1024u) << "the port the client was bound to";
    EXPECT_EQ(std::vector<std::uint8_t>(sender.begin() + 4, sender.begin() + 8),
              (std::vector<std::uint8_t>{10, 0, 0, 1}));
    EXPECT_EQ(sender[8], 0xCC) << "an 8-byte record";
    // The answer goes back where the datagram came from.
    EXPECT_EQ(t.F.Call("ws2_32!sendto", {server, t.S.Ansi("pong"), 4, 0, from, 16}).Rax, 4u);
    EXPECT_EQ(t.F.Call("ws2_32!recvfrom", {client, buffer, 16, 0, from, 0}).Rax, 4u);
    EXPECT_EQ(t.F.Peek(buffer, 4), (std::vector<std::uint8_t>{'p', 'o', 'n', 'g'}));
    EXPECT_EQ(t.F.Peek(from + 2, 6), (std::vector<std::uint8_t>{0x14, 0xB4, 127, 0, 0, 1}));
    EXPECT_EQ(t.F.Call("ws2_32!sendto", {client, t.S.Ansi("x"), 1, 0, t.Address(127, 0, 0, 1, 5301), 16}).Rax,
              t.Error())
        << "nobody there";
  }
}

TEST(Winsock, EventsAndAnswersOfZero) {
  for (bool is64 : {false, true}) {
    TSockets t(is64);
    const std::uint64_t event = t.F.Call("ws2_32!WSACreateEvent", {}).Rax;
    ASSERT_NE(event, 0u);
    TEmuHandleEntry* e = EmuGetHandleEntry(t.F.Process, TEmuHandle(event));
    ASSERT_TRUE(e && e->Object);
    EXPECT_EQ(e->Object->Type, std::uint32_t(EMU_OBJ_EVENT));
    EXPECT_EQ(e->Object->State, 0) << "not signalled";
    EXPECT_EQ(t.F.Call("ws2_32!WSASetEvent", {event}).Rax, 1u);
    EXPECT_EQ(e->Object->State, 1);
    const std::uint64_t s = t.Socket(1);
    EXPECT_EQ(t.F.Call("ws2_32!ioctlsocket", {s, 0x8004667E, t.S.Cell(1)}).Rax, 0u);
    EXPECT_EQ(t.F.Call("ws2_32!WSACleanup", {}).Rax, 0u);
  }
}

// The records the handlers write, against the offsets of the mingw-w64
// headers compiled for each bitness.
TEST(WinsockLayouts, RecordsSitWhereTheMingwHeadersPutThem) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "x86_64" : "i686");
    const auto probe = layout_probe::ReadProbeFile(std::string(PURGIX_API_VIEW_PROGRAMS) + "/winsock_layout_" +
                                                   (is64 ? "x86_64" : "i686") + ".o");
    if (!probe) GTEST_SKIP() << "no layout probe (no mingw-w64 compiler at build time)";
    ASSERT_EQ(probe->size(), 17u);
    const std::vector<std::uint32_t>& o = *probe;
    TSockets t(is64);
    // WSADATA: wVersion, wHighVersion, szDescription, szSystemStatus,
    // iMaxSockets, iMaxUdpDg, lpVendorInfo, size.
    const std::uint64_t data = t.S.Bytes(std::vector<std::uint8_t>(512, 0xCC));
    ASSERT_EQ(t.F.Call("ws2_32!WSAStartup", {0x0202, data}).Rax, 0u);
    EXPECT_EQ(t.F.PeekLe(data + o[0], 2), 0x0202u);
    EXPECT_EQ(t.F.PeekLe(data + o[1], 2), 0x0202u);
    EXPECT_EQ(t.Text(data + o[2]), "WinSock 2.0");
    EXPECT_EQ(t.Text(data + o[3]), "Running");
    EXPECT_EQ(t.F.PeekLe(data + o[4], 2), 0u);
    EXPECT_EQ(t.F.PeekLe(data + o[5], 2), 0u);
    EXPECT_EQ(t.F.PeekLe(data + o[6], t.F.PointerSize()), 0u);
    EXPECT_EQ(t.F.PeekLe(data + o[7] - 1, 1), 0u);
    EXPECT_EQ(t.F.PeekLe(data + o[7], 1), 0xCCu) << "the record is sizeof(WSADATA) bytes";
    // hostent: h_name, h_aliases, h_addrtype, h_length, h_addr_list.
    const std::uint64_t h = t.F.Call("ws2_32!gethostbyname", {t.S.Ansi("localhost")}).Rax;
    ASSERT_NE(h, 0u);
    const unsigned p = t.F.PointerSize();
    EXPECT_EQ(t.Text(t.F.PeekLe(h + o[8], p)), "localhost");
    EXPECT_EQ(t.F.PeekLe(t.F.PeekLe(h + o[9], p), p), 0u);
    EXPECT_EQ(t.F.PeekLe(h + o[10], 2), 2u);
    EXPECT_EQ(t.F.PeekLe(h + o[11], 2), 4u);
    const std::uint64_t first = t.F.PeekLe(t.F.PeekLe(h + o[12], p), p);
    EXPECT_EQ(t.F.Peek(first, 4), (std::vector<std::uint8_t>{127, 0, 0, 1}));
    // fd_set: fd_count, fd_array, and sockaddr_in's port and address.
    const std::uint64_t s = t.Socket(1);
    const std::uint64_t set = t.S.Take(o[14] + 8);
    t.F.PokeLe(set + o[13], 1, 4);
    t.F.PokeLe(set + o[14], s, p);
    EXPECT_EQ(t.F.Call("ws2_32!__WSAFDIsSet", {s, set}).Rax, 1u);
    std::vector<std::uint8_t> record(16, 0);
    record[0] = 2;
    record[o[15]] = 0x1B;
    record[o[15] + 1] = 0x58;  // port 7000
    record[o[16]] = 127;
    record[o[16] + 3] = 1;
    EXPECT_EQ(t.F.Call("ws2_32!bind", {s, t.S.Bytes(record), 16}).Rax, 0u);
    EXPECT_EQ(t.F.Call("ws2_32!listen", {s, 1}).Rax, 0u);
    const std::uint64_t client = t.Socket(1);
    EXPECT_EQ(t.F.Call("ws2_32!connect", {client, t.Address(127, 0, 0, 1, 7000), 16}).Rax, 0u);
  }
}

}  // namespace
