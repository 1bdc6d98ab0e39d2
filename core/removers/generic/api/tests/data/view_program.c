/* A guest program without the C run time that uses what droppers and worms
   use besides plain files: it maps a file of its own, writes through the
   view, flushes, unmaps and reads the change back with ReadFile (and shares
   a page-file section between two views); it reads and writes an .ini file
   and the default profile file; it writes to its console and makes a pipe;
   and it runs a TCP exchange between two of its threads over the loop-back
   address (the server thread: socket, bind, listen, accept, recv, send; the
   main thread: connect, send, recv). Each step writes one line "step
   answer..." into its ".rslt" section (the server thread keeps its answers
   until the main thread has joined it, so the lines come in one order); the
   process's exit code is the number of lines. Built with -DPROBE it also
   writes the lines to standard output (the run under Wine); the text it
   writes to its console goes to standard error. A run starts by removing
   what an earlier run left behind, silently. */
#include <stdint.h>
#include <winsock2.h>
#include <windows.h>

#define RESULT_BYTES 16384
#include "program_lines.h"

/* One line: the step, its numbers, and optionally text. */
static void Line(const char* step, int count, const unsigned long long* values, const char* text,
                 unsigned size) {
  Put(step);
  for (int i = 0; i < count; ++i) {
    Put(" ");
    PutNumber(values[i]);
  }
  if (text) {
    Put(" [");
    for (unsigned i = 0; i < size && used + 2 < sizeof results; ++i)
      results[used++] = text[i] >= ' ' && text[i] < 127 ? text[i] : '.';
    Put("]");
  }
  Put("\n");
  ++lines;
}
#define L1(step, a) do { unsigned long long v_[] = {(unsigned long long)(a)}; Line(step, 1, v_, 0, 0); } while (0)
#define L2(step, a, b) do { unsigned long long v_[] = {(unsigned long long)(a), (unsigned long long)(b)}; Line(step, 2, v_, 0, 0); } while (0)
#define L3(step, a, b, c) do { unsigned long long v_[] = {(unsigned long long)(a), (unsigned long long)(b), (unsigned long long)(c)}; Line(step, 3, v_, 0, 0); } while (0)
#define LT(step, a, text, n) do { unsigned long long v_[] = {(unsigned long long)(a)}; Line(step, 1, v_, text, n); } while (0)

static unsigned Length(const char* s) {
  unsigned n = 0;
  while (s[n]) ++n;
  return n;
}
static void Fill(void* p, unsigned n) { memset(p, '#', n); }

#define FILE_NAME "C:\\purgix_view.bin"
#define EMPTY_NAME "C:\\purgix_view_empty.bin"
#define INI_NAME "C:\\purgix_view.ini"

static void Clean(void) {
  DeleteFileA(FILE_NAME);
  DeleteFileA(EMPTY_NAME);
  DeleteFileA(INI_NAME);
  WriteProfileStringA("PurgixView", 0, 0);
}

/* ---- Mappings. */
static void Mappings(void) {
  DWORD n = 0;
  char data[5000];
  for (unsigned i = 0; i < sizeof data; ++i) data[i] = (char)('a' + i % 26);
  HANDLE file = CreateFileA(FILE_NAME, GENERIC_READ | GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
  L1("file_create", file != INVALID_HANDLE_VALUE);
  L2("file_write", WriteFile(file, data, sizeof data, &n, 0), n);

  SetLastError(0);
  HANDLE map = CreateFileMappingA(file, 0, PAGE_READWRITE, 0, 0, "PurgixViewMap");
  L2("map_create", map != 0, GetLastError());
  HANDLE again = CreateFileMappingA(file, 0, PAGE_READWRITE, 0, 0, "PurgixViewMap");
  L3("map_create_again", again != 0 && again != map, GetLastError(), again != 0);
  HANDLE opened = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "PurgixViewMap");
  L1("map_open", opened != 0);
  SetLastError(0);
  L2("map_open_missing", OpenFileMappingA(FILE_MAP_READ, FALSE, "PurgixViewNone") != 0, GetLastError());
  SetLastError(0);
  L2("map_no_access", CreateFileMappingA(INVALID_HANDLE_VALUE, 0, PAGE_NOACCESS, 0, 0x1000, 0) != 0,
     GetLastError());
  SetLastError(0);
  L2("map_too_big_read_only", CreateFileMappingA(file, 0, PAGE_READONLY, 0, 10000, 0) != 0, GetLastError());
  HANDLE empty = CreateFileA(EMPTY_NAME, GENERIC_READ | GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
  SetLastError(0);
  L2("map_empty_file", CreateFileMappingA(empty, 0, PAGE_READONLY, 0, 0, 0) != 0, GetLastError());
  CloseHandle(empty);

  char* view = MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0);
  L1("view_map", view != 0);
  const char* other = MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0);
  L1("view_map_other", other != 0);
  if (!view || !other) return;
  LT("view_reads_file", 0, view + 4096, 8);
  view[4106] = 'V', view[4107] = 'I', view[4108] = 'E', view[4109] = 'W';
  view[0] = '!';
  LT("view_other_sees", 0, other + 4104, 8);
  L1("view_flush", FlushViewOfFile(view, 0));
  SetLastError(0);
  L2("view_flush_outside", FlushViewOfFile(view + 4096, 0x2000), GetLastError());
  L1("view_unmap_inside", UnmapViewOfFile(view + 100));
  SetLastError(0);
  L2("view_unmap_again", UnmapViewOfFile(view), GetLastError());
  SetLastError(0);
  L2("view_misaligned", MapViewOfFile(map, FILE_MAP_READ, 0, 0x1000, 0) != 0, GetLastError());
  L1("view_unmap_other", UnmapViewOfFile(other));
  L1("map_close", CloseHandle(map) && CloseHandle(again) && CloseHandle(opened));

  char back[16];
  Fill(back, sizeof back);
  n = 0;
  L1("read_seek", SetFilePointer(file, 4104, 0, FILE_BEGIN));
  L2("read_back", ReadFile(file, back, 8, &n, 0), n);
  LT("read_back_text", 0, back, 8);
  n = 0;
  SetFilePointer(file, 0, 0, FILE_BEGIN);
  ReadFile(file, back, 2, &n, 0);
  LT("read_back_first", n, back, 2);
  L1("file_size", GetFileSize(file, 0));
  CloseHandle(file);

  /* A page-file section shared by two views. */
  HANDLE shared = CreateFileMappingA(INVALID_HANDLE_VALUE, 0, PAGE_READWRITE, 0, 0x3000, 0);
  char* a = MapViewOfFile(shared, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  char* b = MapViewOfFile(shared, FILE_MAP_READ, 0, 0, 0x1000);
  L2("shared_views", a != 0, b != 0);
  if (a && b) {
    L1("shared_zero", a[0x2FFF] == 0 && b[0] == 0);
    a[5] = 'S';
    L1("shared_sees", b[5]);
    UnmapViewOfFile(a);
    UnmapViewOfFile(b);
  }
  CloseHandle(shared);
  L1("file_delete", DeleteFileA(FILE_NAME));
  DeleteFileA(EMPTY_NAME);
}

/* ---- Profile files. */
static void Profiles(void) {
  char buf[64];
  WCHAR wide[32];
  DWORD r;

  L1("ini_write", WritePrivateProfileStringA("Main", "Name", "abc", INI_NAME));
  Fill(buf, sizeof buf);
  r = GetPrivateProfileStringA("Main", "Name", "def", buf, sizeof buf, INI_NAME);
  LT("ini_read", r, buf, r + 1);
  Fill(buf, sizeof buf);
  r = GetPrivateProfileStringA("MAIN", "name", "def", buf, sizeof buf, INI_NAME);
  LT("ini_read_case", r, buf, r + 1);
  Fill(buf, sizeof buf);
  r = GetPrivateProfileStringA("Main", "Name", "def", buf, 3, INI_NAME);
  LT("ini_read_short", r, buf, 3);
  Fill(buf, sizeof buf);
  r = GetPrivateProfileStringA("Main", "Missing", "xyz", buf, sizeof buf, INI_NAME);
  LT("ini_read_default", r, buf, r + 1);
  Fill(buf, sizeof buf);
  r = GetPrivateProfileStringA("Main", "Missing", "", buf, sizeof buf, INI_NAME);
  LT("ini_read_empty_default", r, buf, 2);
  Fill(buf, sizeof buf);
  r = GetPrivateProfileStringA("Main", "Name", "def", buf, sizeof buf, "C:\\purgix_view_none.ini");
  LT("ini_read_no_file", r, buf, r + 1);
  Fill(buf, sizeof buf);
  r = GetPrivateProfileStringA("Main", 0, "", buf, sizeof buf, INI_NAME);
  LT("ini_keys", r, buf, r);

  L1("ini_write_int", WritePrivateProfileStringA("Main", "Count", "-5", INI_NAME));
  L1("ini_int", GetPrivateProfileIntA("Main", "Count", 7, INI_NAME));
  WritePrivateProfileStringA("Main", "Mixed", "12ab", INI_NAME);
  L1("ini_int_mixed", GetPrivateProfileIntA("Main", "Mixed", 7, INI_NAME));
  L1("ini_int_missing", GetPrivateProfileIntA("Main", "None", 77, INI_NAME));

  L1("ini_write_wide", WritePrivateProfileStringW(L"Wide", L"Key", L"value", L"C:\\purgix_view.ini"));
  for (unsigned i = 0; i < 32; ++i) wide[i] = '#';
  r = GetPrivateProfileStringW(L"Wide", L"Key", L"", wide, 32, L"C:\\purgix_view.ini");
  for (unsigned i = 0; i <= r && i < 32; ++i) buf[i] = (char)wide[i];
  LT("ini_read_wide", r, buf, r + 1);
  L1("ini_int_wide", GetPrivateProfileIntW(L"Main", L"Mixed", 0, L"C:\\purgix_view.ini"));

  const unsigned char blob[8] = {1, 2, 3, 0, 0xFF, 0x80, 9, 8};
  unsigned char got[16];
  L1("ini_struct_write", WritePrivateProfileStructA("Bin", "Blob", (void*)blob, sizeof blob, INI_NAME));
  Fill(got, sizeof got);
  r = GetPrivateProfileStructA("Bin", "Blob", got, sizeof blob, INI_NAME);
  L3("ini_struct_read", r, got[4], got[7]);
  L1("ini_struct_smaller", GetPrivateProfileStructA("Bin", "Blob", got, 4, INI_NAME));
  L1("ini_struct_larger", GetPrivateProfileStructA("Bin", "Blob", got, 16, INI_NAME));

  L1("ini_delete_entry", WritePrivateProfileStringA("Main", "Name", 0, INI_NAME));
  Fill(buf, sizeof buf);
  r = GetPrivateProfileStringA("Main", "Name", "gone", buf, sizeof buf, INI_NAME);
  LT("ini_read_deleted", r, buf, r + 1);
  L1("ini_delete_section", WritePrivateProfileStringA("Main", 0, 0, INI_NAME));
  L1("ini_int_deleted", GetPrivateProfileIntA("Main", "Mixed", 5, INI_NAME));
  Fill(buf, sizeof buf);
  r = GetPrivateProfileStringA("Wide", "Key", "", buf, sizeof buf, INI_NAME);
  LT("ini_other_section_stays", r, buf, r + 1);

  /* The default profile file. */
  L1("win_ini_write", WriteProfileStringA("PurgixView", "Entry", "42"));
  Fill(buf, sizeof buf);
  r = GetProfileStringA("PurgixView", "Entry", "", buf, sizeof buf);
  LT("win_ini_read", r, buf, r + 1);
  L1("win_ini_int", GetProfileIntA("PurgixView", "Entry", 0));
  L1("win_ini_delete", WriteProfileStringA("PurgixView", 0, 0));
  L1("win_ini_int_deleted", GetProfileIntA("PurgixView", "Entry", 3));
  L1("ini_delete_file", DeleteFileA(INI_NAME));
}

/* ---- Console and pipes. */
static void Console(void) {
  DWORD n = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  L1("console_out_type", GetFileType(out));
  static const char hello[] = "hello from the view program\n";
  n = 7;
  L2("console_write", WriteConsoleA(out, hello, sizeof hello - 1, &n, 0), n);
  n = 0;
  L2("console_error_write", WriteFile(GetStdHandle(STD_ERROR_HANDLE), hello, sizeof hello - 1, &n, 0), n);
  HANDLE read = 0, write = 0;
  L1("pipe_create", CreatePipe(&read, &write, 0, 0));
  n = 0;
  L2("pipe_write", WriteFile(write, "p", 1, &n, 0), n);
  CloseHandle(read);
  CloseHandle(write);
}

/* ---- A TCP exchange between two threads. */
static HANDLE ready;
static unsigned short port;
static struct {
  int Socket, Bind, Listen, Accept, Received, Sent, Closed;
  char Text[8];
} server;

static struct sockaddr_in Loopback(unsigned short p) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(p);
  a.sin_addr.s_addr = htonl(0x7F000001);
  return a;
}

static DWORD WINAPI Server(void* unused) {
  (void)unused;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  server.Socket = s != INVALID_SOCKET;
  /* A free port of the host's loop-back under Wine; the first one in the
     machine. */
  server.Bind = -1;
  for (unsigned i = 0; i < 50 && server.Bind != 0; ++i) {
    port = (unsigned short)(40000 + (GetCurrentProcessId() * 7 + i * 131) % 20000);
    struct sockaddr_in a = Loopback(port);
    server.Bind = bind(s, (struct sockaddr*)&a, sizeof a);
  }
  server.Listen = listen(s, 4);
  SetEvent(ready);
  SOCKET c = accept(s, 0, 0);
  server.Accept = c != INVALID_SOCKET;
  server.Received = recv(c, server.Text, 4, 0);
  server.Sent = send(c, "pong", 4, 0);
  server.Closed = closesocket(c) == 0 && closesocket(s) == 0;
  return 0;
}

static void Network(void) {
  WSADATA wsa;
  memset(&wsa, 0, sizeof wsa);
  int r = WSAStartup(MAKEWORD(2, 2), &wsa);
  L3("net_startup", r, wsa.wVersion, wsa.wHighVersion);
  LT("net_description", 0, wsa.szDescription, Length(wsa.szDescription));
  LT("net_status", 0, wsa.szSystemStatus, Length(wsa.szSystemStatus));
  char name[64];
  L1("net_hostname", gethostname(name, sizeof name));
  struct hostent* local = gethostbyname("localhost");
  L1("net_localhost", local ? *(unsigned long*)local->h_addr_list[0] : 0);
  L1("net_addr_partial", inet_addr("1.2.3"));
  L1("net_addr_junk", inet_addr("junk"));
  struct in_addr in;
  in.s_addr = 0x0100007F;
  const char* text = inet_ntoa(in);
  LT("net_ntoa", 0, text, text ? Length(text) : 0);
  L2("net_byte_order", htons(0x1234), ntohl(0x11223344));

  ready = CreateEventA(0, TRUE, FALSE, 0);
  HANDLE thread = CreateThread(0, 0, Server, 0, 0, 0);
  L1("net_thread", thread != 0);
  L1("net_ready", WaitForSingleObject(ready, 20000));
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = Loopback(port);
  L1("net_connect", connect(c, (struct sockaddr*)&a, sizeof a));
  L1("net_send", send(c, "ping", 4, 0));
  char reply[8];
  Fill(reply, sizeof reply);
  r = recv(c, reply, 4, 0);
  LT("net_recv", r, reply, r > 0 ? (unsigned)r : 0);
  L1("net_recv_end", recv(c, reply, sizeof reply, 0));
  L1("net_close", closesocket(c));
  L1("net_join", WaitForSingleObject(thread, 20000));
  unsigned long long s[] = {server.Socket, (unsigned long long)(long long)server.Bind,
                            (unsigned long long)(long long)server.Listen, server.Accept, server.Closed};
  Line("net_server", 5, s, 0, 0);
  LT("net_server_recv", server.Received, server.Text, server.Received > 0 ? 4 : 0);
  L1("net_server_send", server.Sent);
  /* Nobody listens on the next port. */
  SOCKET refused = socket(AF_INET, SOCK_STREAM, 0);
  a = Loopback((unsigned short)(port + 1));
  L1("net_refused", connect(refused, (struct sockaddr*)&a, sizeof a));
  closesocket(refused);
  L1("net_cleanup", WSACleanup());
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  Clean();
  Mappings();
  Profiles();
  Console();
  Network();
  results[used] = 0;
#ifdef PROBE
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), results, used, &written, 0);
#endif
  ExitProcess(lines);
}
