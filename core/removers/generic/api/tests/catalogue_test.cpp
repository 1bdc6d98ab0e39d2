// The catalogue tables: the 48 rows and their sharing, the order lookups rely
// on, the report bits, and bindings that stay visible until their handler
// exists.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/tests/api_test_support.h"
#include "machine/run/run_loop.h"

namespace {

TEST(ApiCatalogue, RowsAndTheirSharing) {
  const char* names[API_DLL_ROW_COUNT] = {
      "ntdll.dll", "kernel32.dll", "advapi32.dll", "user32.dll", "gdi32.dll", "ws2_32.dll",
      "wsock32.dll", "shell32.dll", "msvcrt.dll", "crtdll.dll", "MSVCR70.dll", "MSVCR71.dll",
      "MSVCR80.dll", "MSVCR90.dll", "urlmon.dll", "wininet.dll", "oleaut32.dll", "shlwapi.dll",
      "psapi.dll", "winmm.dll", "ole32.dll", "rpcrt4.dll", "version.dll", "comctl32.dll",
      "comdlg32.dll", "netapi32.dll", "sfc.dll", "sfc_os.dll", "iphlpapi.dll", "icmp.dll",
      "lz32.dll", "imagehlp.dll", "crypt32.dll", "winsta.dll", "rasapi32.dll", "mpr.dll",
      "winhttp.dll", "msvcp90.dll", "msvcp80.dll", "msvcp71.dll", "msvcp70.dll", "msvcp60.dll",
      "MSVBVM60.dll", "wtsapi32.dll", "advpack.dll", "setupapi.dll", "dnsapi.dll", "shfolder.dll"};
  struct Shared {
    std::uint32_t Row, Model;
  } shared[] = {{7, 6},   {10, 9},  {11, 9},  {12, 9},  {13, 9},  {14, 9},  {28, 27},
                {30, 29}, {39, 38}, {40, 38}, {41, 38}, {42, 38}, {48, 8}};
  for (std::uint32_t r = 1; r <= API_DLL_ROW_COUNT; ++r) {
    const TApiDllRow& row = g_ApiDllRows[r - 1];
    EXPECT_STREQ(row.DllName, names[r - 1]);
    std::uint32_t model = r;
    for (const Shared& s : shared)
      if (s.Row == r) model = s.Model;
    EXPECT_EQ(row.ModelRow, model) << row.DllName;
    const TApiDllRow& m = g_ApiDllRows[model - 1];
    EXPECT_EQ(row.Exports, m.Exports) << row.DllName;
    EXPECT_EQ(ApiHandlerTable(&row), ApiHandlerTable(&m)) << row.DllName;
    EXPECT_EQ(row.ExportCount, m.ExportCount) << row.DllName;
    EXPECT_GT(row.ExportCount, 0u) << row.DllName;
  }
  EXPECT_EQ(ApiFindDllRow("SHFOLDER.DLL"), &g_ApiDllRows[47]);
  EXPECT_EQ(ApiFindDllRow("nosuch.dll"), nullptr);
  // Neither 64-bit image exists for these two.
  EXPECT_EQ(ApiFindDllRow("winhttp.dll")->Size64, 0u);
  EXPECT_EQ(ApiFindDllRow("MSVBVM60.dll")->Size64, 0u);
}

TEST(ApiCatalogue, RecordsAreSortedAndFoundByName) {
  for (const TApiDllRow& row : g_ApiDllRows) {
    if (row.ModelRow != static_cast<std::uint32_t>(&row - g_ApiDllRows) + 1) continue;
    for (std::uint32_t i = 0; i < row.ExportCount; ++i) {
      const TApiExport& e = row.Exports[i];
      if (i > 0) {
        EXPECT_LT(std::strcmp(row.Exports[i - 1].Name(), e.Name()), 0) << row.DllName << " " << e.Name();
      }
      EXPECT_EQ(ApiFindExportIndex(&row, e.Name()), static_cast<std::int32_t>(i));
      EXPECT_EQ(e.Cost, 500u);
      EXPECT_LE(e.ArgumentCount, API_MAX_ARGUMENTS);
      EXPECT_TRUE(e.Ordinal32 || e.Ordinal64) << e.Name();
    }
    EXPECT_EQ(ApiFindExportIndex(&row, ""), -1);
    EXPECT_EQ(ApiFindExportIndex(&row, "\x7f no such export"), -1);
  }
}

// The records hold their names and bindings as offsets into one array of
// strings: each offset lies inside it, each string ends inside it, and every
// record reads back the name and binding the generator listed for it.
TEST(ApiCatalogue, NamesAndBindingsReadBackFromTheStringArray) {
  ASSERT_GT(g_ApiCatalogueStringsSize, 1u);
  EXPECT_EQ(g_ApiCatalogueStrings[0], 0) << "offset 0 is the empty string";
  EXPECT_EQ(g_ApiCatalogueStrings[g_ApiCatalogueStringsSize - 1], 0);
  auto inside = [](std::uint32_t offset) {
    return offset < g_ApiCatalogueStringsSize &&
           std::memchr(g_ApiCatalogueStrings + offset, 0, g_ApiCatalogueStringsSize - offset) != nullptr;
  };
  std::ifstream tsv(ApiGenPath("catalogue.tsv"));
  ASSERT_TRUE(tsv) << "no catalogue.tsv";
  std::string line;
  std::uint32_t records = 0;
  for (std::uint32_t r = 1; r <= API_DLL_ROW_COUNT; ++r) {
    const TApiDllRow& row = g_ApiDllRows[r - 1];
    if (row.ModelRow != r) continue;
    for (std::uint32_t i = 0; i < row.ExportCount; ++i, ++records) {
      const TApiExport& e = row.Exports[i];
      ASSERT_TRUE(inside(e.NameOffset)) << row.DllName << " record " << i;
      ASSERT_TRUE(row.BindingOffsets[i] == 0 || inside(row.BindingOffsets[i])) << row.DllName << " record " << i;
      // The generator lists the records of each DLL in table order.
      ASSERT_TRUE(std::getline(tsv, line)) << row.DllName << " record " << i;
      std::vector<std::string> f;
      std::istringstream l(line);
      for (std::string field; std::getline(l, field, '\t');) f.push_back(field);
      ASSERT_EQ(f.size(), 11u) << line;
      EXPECT_EQ(f[0], row.DllName);
      EXPECT_EQ(f[1], e.Name());
      if (f[9].rfind("Api_", 0) == 0) {
        ASSERT_NE(row.Binding(i), nullptr) << line;
        EXPECT_EQ(f[9], row.Binding(i));
      } else {
        EXPECT_EQ(row.Binding(i), nullptr) << line;
      }
    }
  }
  EXPECT_FALSE(std::getline(tsv, line)) << "a record the tables do not hold: " << line;
  EXPECT_GT(records, 10000u);
}

TEST(ApiCatalogue, ReportBits) {
  struct Case {
    const char* Dll;
    const char* Names;
    std::uint16_t Bits;
  } cases[] = {
      {"ntdll.dll",
       "LdrDisableThreadCalloutsForDll LdrGetDllHandle LdrGetProcedureAddress LdrLoadDll "
       "NtAllocateVirtualMemory NtContinue NtFreeVirtualMemory NtProtectVirtualMemory "
       "NtSetInformationThread RtlAllocateHeap memcpy",
       API_REPORT_EXEMPT},
      {"kernel32.dll",
       "GetModuleHandleA GetModuleHandleW GetProcAddress GetProcessVersion GetVersion GetVersionExA "
       "GetVersionExW LoadLibraryA LoadLibraryExA LoadLibraryExW LoadLibraryW VirtualAlloc "
       "VirtualAllocEx VirtualFree VirtualFreeEx VirtualProtect VirtualProtectEx",
       API_REPORT_EXEMPT},
      {"kernel32.dll", "ZombifyActCtx", API_REPORT_ALWAYS},
      {"kernel32.dll",
       "CloseHandle CopyFileA CopyFileExA CopyFileExW CopyFileW DeviceIoControl GetFileSizeEx "
       "MapViewOfFile MapViewOfFileEx MoveFileA MoveFileExA MoveFileExW MoveFileW "
       "MoveFileWithProgressA MoveFileWithProgressW QueryActCtxW UTUnRegister",
       API_REPORT_ZERO},
      {"user32.dll", "LoadImageA LoadImageW SendDlgItemMessageA SendDlgItemMessageW", API_REPORT_ZERO},
      {"kernel32.dll", "GetFileSize", API_REPORT_ALL_ONES},
      {"ntdll.dll", "NtCreateJobSet ZwCreateJobSet", API_REPORT_NEGATIVE},
  };
  unsigned marked = 0;
  for (const Case& c : cases) {
    const TApiDllRow* row = ApiFindDllRow(c.Dll);
    std::string names = c.Names;
    std::size_t at = 0;
    while (at < names.size()) {
      std::size_t end = names.find(' ', at);
      if (end == std::string::npos) end = names.size();
      std::string name = names.substr(at, end - at);
      at = end + 1;
      std::int32_t i = ApiFindExportIndex(row, name.c_str());
      ASSERT_GE(i, 0) << name;
      EXPECT_EQ(row->Exports[i].ReportBits, c.Bits) << name;
      ++marked;
    }
  }
  // No other record of any DLL carries report bits.
  unsigned total = 0;
  for (const TApiDllRow& row : g_ApiDllRows) {
    if (row.ModelRow != static_cast<std::uint32_t>(&row - g_ApiDllRows) + 1) continue;
    for (std::uint32_t i = 0; i < row.ExportCount; ++i) total += row.Exports[i].ReportBits != 0;
  }
  EXPECT_EQ(total, marked);
  EXPECT_EQ(marked, 53u);
}

// A bound export answers through its handler, in its slot; the generator
// lists the handlers the bindings name (a binding whose handler is not
// defined fails the link). A line of an A/W pair binds each form to the
// handler of its own letter.
TEST(ApiCatalogue, BindingsStayVisibleUntilTheirHandlerExists) {
  std::set<std::string> existing;
  std::ifstream in(ApiGenPath("handlers.txt"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') existing.insert(line);
  unsigned bound = 0;
  for (const TApiDllRow& row : g_ApiDllRows) {
    for (std::uint32_t i = 0; i < row.ExportCount; ++i) {
      const char* binding = row.Binding(i);
      const TApiHandlerEntry& h = ApiHandlerTable(&row)[i];
      if (binding == nullptr) {
        EXPECT_EQ(h.Handler, nullptr);
        continue;
      }
      ++bound;
      EXPECT_EQ(h.Answer, AnswerNone) << binding;
      EXPECT_EQ(h.Handler != nullptr, existing.count(binding) == 1) << row.Exports[i].Name();
    }
  }
  EXPECT_GT(bound, 0u);
  struct Case {
    const char* Dll;
    const char* Name;
    const char* Binding;
  } cases[] = {
      {"kernel32.dll", "CloseHandle", "Api_CloseHandle"},
      {"ntdll.dll", "ZwClose", "Api_NtClose"},
      {"ntdll.dll", "NtClose", "Api_NtClose"},
      {"kernel32.dll", "SetLastError", "Api_RtlRestoreLastWin32Error"},
      {"ws2_32.dll", "WSASetLastError", "Api_RtlRestoreLastWin32Error"},
      {"winmm.dll", "timeGetTime", "Api_GetTickCount"},
      {"ntdll.dll", "z0", "Api_z0"},
      {"kernel32.dll", "z:", "Api__except_handler3"},
      {"msvcrt.dll", "_except_handler3", "Api__except_handler3"},
      {"kernel32.dll", "CopyFileA", "Api_CopyFileA"},
      {"kernel32.dll", "CopyFileW", "Api_CopyFileW"},
      {"user32.dll", "MessageBoxW", "Api_MessageBoxW"},
  };
  for (const Case& c : cases) {
    const TApiDllRow* row = ApiFindDllRow(c.Dll);
    std::int32_t i = ApiFindExportIndex(row, c.Name);
    ASSERT_GE(i, 0) << c.Name;
    ASSERT_NE(row->Binding(i), nullptr) << c.Name;
    EXPECT_STREQ(row->Binding(i), c.Binding) << c.Name;
  }
  const TApiDllRow* k32 = ApiFindDllRow("kernel32.dll");
  EXPECT_EQ(ApiHandlerTable(k32)[ApiFindExportIndex(k32, "SetLastError")].Handler, &Api_RtlRestoreLastWin32Error);
}

// Exports that a handler of another name serves are bound to it in every
// DLL row that shares the records, and answer through the same handler as
// the export the handler is named after once that handler exists.
TEST(ApiCatalogue, ExportsServedByAHandlerOfAnotherName) {
  struct Case {
    const char* Dll;
    const char* Name;
    const char* Binding;
    const char* SameAs;  // dll!export answered by the same handler, or null
  } cases[] = {
      {"ws2_32.dll", "WSACloseEvent", "Api_CloseHandle", "kernel32.dll!CloseHandle"},
      {"wsock32.dll", "WSASetEvent", "Api_SetEvent", "kernel32.dll!SetEvent"},
      {"ws2_32.dll", "WSAResetEvent", "Api_ResetEvent", "kernel32.dll!ResetEvent"},
      {"ws2_32.dll", "WSAWaitForMultipleEvents", "Api_WaitForMultipleObjectsEx",
       "kernel32.dll!WaitForMultipleObjectsEx"},
      {"msvcrt.dll", "memmove", "Api_RtlMoveMemory", nullptr},
      {"ntdll.dll", "memmove", "Api_RtlMoveMemory", nullptr},
      {"MSVCR80.dll", "??2@YAPAXI@Z", "Api_malloc", nullptr},
      {"ole32.dll", "CoTaskMemFree", "Api_free", nullptr},
      {"user32.dll", "LoadIconW", "Api_CreateCursor", nullptr},
      {"user32.dll", "DestroyIcon", "Api_DestroyCursor", nullptr},
      {"shlwapi.dll", "StrCmpLogicalW", "Api__wcsicmp", nullptr},
      {"kernel32.dll", "DeviceIoControl", "Api_NtLoadDriver", nullptr},
      {"kernel32.dll", "_lread", "Api__hread", nullptr},
      {"advapi32.dll", "FreeSid", "Api_RtlFreeSid", nullptr},
      {"rpcrt4.dll", "RpcStringFreeW", "Api_RpcStringFreeA", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Dll) + "!" + c.Name);
    const TApiDllRow* row = ApiFindDllRow(c.Dll);
    ASSERT_NE(row, nullptr);
    const std::int32_t i = ApiFindExportIndex(row, c.Name);
    ASSERT_GE(i, 0);
    ASSERT_NE(row->Binding(i), nullptr);
    EXPECT_STREQ(row->Binding(i), c.Binding);
    EXPECT_EQ(ApiHandlerTable(row)[i].Answer, AnswerNone);
    if (!c.SameAs) continue;
    const std::string same = c.SameAs;
    const TApiDllRow* other = ApiFindDllRow(same.substr(0, same.find('!')).c_str());
    const std::int32_t j = ApiFindExportIndex(other, same.substr(same.find('!') + 1).c_str());
    ASSERT_GE(j, 0);
    EXPECT_NE(ApiHandlerTable(other)[j].Handler, nullptr);
    EXPECT_EQ(ApiHandlerTable(row)[i].Handler, ApiHandlerTable(other)[j].Handler);
  }
}

// The exports whose code or data the built-in images carry, unbound and
// never trapping: the catalogue's list of 145 per DLL (a name with ":32" or
// ":64" has it in that bitness only; a name the DLL of a bitness does not
// export at all, as 64-bit msvcrt's __p__ accessors, is not there), and the
// three more that the mingw-w64 C run-time start-up needs (the 32-bit
// start-up calls __p__acmdln, the 64-bit one writes _fmode and _commode
// through their imports), and ntdll's DbgUiRemoteBreakin, where the thread a
// debugger breaks in with starts.
TEST(ApiCatalogue, BuiltInExportsAreTheListedOnes) {
  const std::map<std::string, std::string> listed = {
      {"ntdll.dll",
       "DbgBreakPoint DbgUiRemoteBreakin NtCurrentTeb:32 RtlAddVectoredExceptionHandler RtlAddressInSectionTable RtlDecodePointer "
       "RtlDecodeSystemPointer RtlEncodePointer RtlEncodeSystemPointer RtlGetLastNtStatus RtlGetLastWin32Error "
       "RtlImageDirectoryEntryToData RtlImageNtHeader RtlRemoveVectoredExceptionHandler __chkstk:64 _chkstk:32 abs "
       "z3 z4:32 z5:32"},
      {"kernel32.dll",
       "DecodePointer DecodeSystemPointer DisableThreadLibraryCalls EncodePointer EncodeSystemPointer "
       "EnumCalendarInfoA EnumCalendarInfoExA EnumCalendarInfoExW EnumCalendarInfoW EnumDateFormatsA "
       "EnumDateFormatsExA EnumDateFormatsExW EnumDateFormatsW EnumLanguageGroupLocalesA EnumLanguageGroupLocalesW "
       "EnumSystemCodePagesA EnumSystemCodePagesW EnumSystemGeoID EnumSystemLanguageGroupsA "
       "EnumSystemLanguageGroupsW EnumSystemLocalesA EnumSystemLocalesW EnumTimeFormatsA EnumTimeFormatsW "
       "EnumUILanguagesA EnumUILanguagesW ExitProcess ExitThread FatalAppExitA FatalAppExitW FatalExit "
       "FreeEnvironmentStringsW FreeLibrary FreeLibraryAndExitThread GetCurrentProcess GetCurrentProcessId "
       "GetCurrentThread GetCurrentThreadId GetEnvironmentStringsW GetLastError GetProcessHeap GetThreadLocale "
       "InterlockedCompareExchange:32 InterlockedDecrement:32 InterlockedExchange:32 InterlockedExchangeAdd:32 "
       "InterlockedIncrement:32 IsDebuggerPresent SetConsoleCtrlHandler SetUnhandledExceptionFilter "
       "UnhandledExceptionFilter WTSGetActiveConsoleSessionId z6 z7 z8 z9"},
      {"user32.dll",
       "CreateDialogIndirectParamA CreateDialogIndirectParamW CreateDialogParamA CreateDialogParamW "
       "DialogBoxIndirectParamA DialogBoxIndirectParamW DialogBoxParamA DialogBoxParamW EnumChildWindows "
       "EnumDesktopWindows EnumDesktopsA EnumDesktopsW EnumDisplayMonitors EnumThreadWindows EnumWindowStationsA "
       "EnumWindowStationsW EnumWindows MonitorFromWindow"},
      {"ws2_32.dll", "WSAGetLastError"},
      {"msvcrt.dll",
       "__GetMainArgs ___mb_cur_max_func ___mb_cur_max_l_func __doserrno __getmainargs __initenv __mb_cur_max "
       "__mb_cur_max_dll __p___argc __p___argv __p___initenv __p___mb_cur_max __p___wargv __p__commode "
       "__p__environ __p__fmode __p__pctype __p__pgmptr __p__pwctype __p__wenviron __p__wpgmptr __pctype_func "
       "__pwctype_func __set_app_type _acmdln _adjust_fdiv _c_exit _cexit _controlfp _ctype _decode_pointer "
       "_encode_pointer _fpreset _initterm _onexit _pctype _pctype_dll _pwctype _pwctype_dll _wcmdln _wctype "
       "_wsetlocale abort abs atexit fflush labs setlocale signal "
       "__p__acmdln _fmode _commode"},
      {"imagehlp.dll", "CheckSumMappedFile ImageNtHeader"},
  };
  std::map<std::string, std::set<std::string>> want[2], got[2];
  unsigned count = 0;
  for (const auto& [dll, names] : listed) {
    std::istringstream in(names);
    for (std::string name; in >> name;) {
      const std::size_t colon = name.find(':');
      const std::string bits = colon == std::string::npos ? "" : name.substr(colon + 1);
      name = name.substr(0, colon);
      const TApiDllRow* row = ApiFindDllRow(dll.c_str());
      const std::int32_t i = ApiFindExportIndex(row, name.c_str());
      ASSERT_GE(i, 0) << dll << "!" << name;
      EXPECT_NE(bits == "64" ? row->Exports[i].Ordinal64 : row->Exports[i].Ordinal32, 0u) << dll << "!" << name;
      if (bits != "64") want[0][dll].insert(name);
      if (bits != "32" && row->Exports[i].Ordinal64) want[1][dll].insert(name);
      ++count;
    }
  }
  EXPECT_EQ(count, 145u + 3u + 1u);
  // The generated catalogue, one record a line: DLL, name, ordinals, stub
  // offsets, arguments, convention, report bits, binding, kind.
  std::ifstream tsv(ApiGenPath("catalogue.tsv"));
  ASSERT_TRUE(tsv) << "no catalogue.tsv";
  for (std::string line; std::getline(tsv, line);) {
    std::vector<std::string> f;
    std::istringstream l(line);
    for (std::string field; std::getline(l, field, '\t');) f.push_back(field);
    ASSERT_EQ(f.size(), 11u) << line;
    if (f[10].rfind("builtin", 0) != 0) continue;
    const unsigned convention = static_cast<unsigned>(std::stoul(f[7], nullptr, 16));
    if (convention & API_CONV_CODE32) got[0][f[0]].insert(f[1]);
    if (convention & API_CONV_CODE64) got[1][f[0]].insert(f[1]);
    EXPECT_EQ(f[9], "none") << f[1] << ": no handler";
  }
  for (int bits = 0; bits < 2; ++bits) {
    SCOPED_TRACE(bits ? "64-bit" : "32-bit");
    EXPECT_EQ(got[bits], want[bits]);
  }
  // Bound exports with code of their own, and the internal routines the
  // catalogue lists without an answer, are not among them.
  const TApiDllRow* ntdll = ApiFindDllRow("ntdll.dll");
  for (const char* name : {"KiUserExceptionDispatcher", "LdrInitializeThunk", "RtlUnwind", "z1", "z2"}) {
    const TApiExport& e = ntdll->Exports[ApiFindExportIndex(ntdll, name)];
    EXPECT_TRUE(e.Convention & API_CONV_CODE32) << name << ": code of its own";
    EXPECT_EQ(got[0]["ntdll.dll"].count(name), 0u) << name;
  }
}

// The system-call tables against the kernels' numbering kept beside the
// catalogue: table 0 of each bitness pairs every service with ntdll's Nt
// export of that name (284 services of 32-bit XP, 296 of 64-bit XP and
// Server 2003), the window manager's table 1 has limit 667 and no entries,
// the 32-bit tables 2 and 3 limit 0; and the run loop's look-up by EAX.
TEST(ApiCatalogue, SystemCallTablesFollowTheKernelsNumbering) {
  const TApiDllRow* ntdll = ApiFindDllRow("ntdll.dll");
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    std::map<std::uint32_t, std::string> services;
    std::ifstream in(std::string(PURGIX_SOURCE_DIR) + "/core/removers/generic/api/catalogue/nt_services_" +
                     (is64 ? "x64" : "x86") + ".txt");
    ASSERT_TRUE(in);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line.substr(0, line.find('#')));
      std::string number, name;
      if (l >> number >> name) services[static_cast<std::uint32_t>(std::stoul(number, nullptr, 16))] = name;
    }
    ASSERT_EQ(services.size(), is64 ? 296u : 284u);
    const TApiSyscallTable* tables = is64 ? g_ApiSyscallTables64 : g_ApiSyscallTables32;
    EXPECT_EQ(tables[0].Limit, services.size());
    ASSERT_EQ(tables[0].Count, services.size());
    std::map<std::uint32_t, std::string> got;
    std::uint32_t previous = 0;
    for (std::uint32_t i = 0; i < tables[0].Count; ++i) {
      const TApiSyscallEntry& e = tables[0].Entries[i];
      const TApiDllRow* row = nullptr;
      const TApiExport* record = ApiFindExportById(e.ApiId, &row);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(row, ntdll);
      EXPECT_NE(is64 ? record->Ordinal64 : record->Ordinal32, 0u) << record->Name();
      EXPECT_TRUE(i == 0 || ApiIdExport(e.ApiId) > previous) << "export order";
      previous = ApiIdExport(e.ApiId);
      got[e.Service] = record->Name();
    }
    EXPECT_EQ(got, services);
    EXPECT_EQ(tables[1].Limit, 667u);
    EXPECT_EQ(tables[1].Count, 0u);
    if (!is64) {
      for (int t : {2, 3}) {
        EXPECT_EQ(tables[t].Limit, 0u);
        EXPECT_EQ(tables[t].Count, 0u);
      }
    }
  }
  // The numbers the catalogue's specification gives, looked up as the run
  // loop does; services beyond a table's limit, in table 1 and in tables 2
  // and 3 are invalid.
  const struct {
    bool Is64;
    std::uint32_t Eax;
    const char* Name;  // null: invalid
  } lookups[] = {
      {false, 0x25, "NtCreateFile"},        {false, 0x115, "NtWriteVirtualMemory"},
      {false, 0x116, "NtYieldExecution"},   {true, 0x37, "NtWriteVirtualMemory"},
      {true, 0x43, "NtYieldExecution"},     {true, 0x52, "NtCreateFile"},
      {false, 284, nullptr},                {true, 296, nullptr},
      {false, 0xFFF, nullptr},              {false, 0x1000, nullptr},
      {true, 0x1025, nullptr},              {false, 0x2000, nullptr},
      {false, 0x3001, nullptr},             {false, 0x4025, "NtCreateFile"},  // EAX bits above 13 ignored
  };
  for (const auto& c : lookups) {
    SCOPED_TRACE(std::to_string(c.Eax));
    std::uint32_t id = 0;
    const bool found = EmuFindSystemService(c.Is64, c.Eax, &id);
    EXPECT_EQ(found, c.Name != nullptr);
    if (found && c.Name) {
      const TApiExport* record = ApiFindExportById(id, nullptr);
      ASSERT_NE(record, nullptr);
      EXPECT_STREQ(record->Name(), c.Name);
    }
  }
}

TEST(ApiCatalogue, InternalAndNamelessExports) {
  struct Case {
    const char* Dll;
    const char* Name;
    bool In32, In64;
  } internal[] = {{"ntdll.dll", "z0", true, true},    {"ntdll.dll", "z1", true, true},
                  {"ntdll.dll", "z2", true, true},    {"ntdll.dll", "z3", true, true},
                  {"ntdll.dll", "z4", true, false},   {"ntdll.dll", "z5", true, false},
                  {"kernel32.dll", "z6", true, true}, {"kernel32.dll", "z9", true, true},
                  {"kernel32.dll", "z:", true, false}};
  for (const Case& c : internal) {
    const TApiDllRow* row = ApiFindDllRow(c.Dll);
    const TApiExport& e = row->Exports[ApiFindExportIndex(row, c.Name)];
    EXPECT_TRUE(e.Convention & API_CONV_INTERNAL) << c.Name;
    EXPECT_EQ(e.Ordinal32 != 0, c.In32) << c.Name;
    EXPECT_EQ(e.Ordinal64 != 0, c.In64) << c.Name;
  }
  // Nameless exports are named after the DLL and their ordinal.
  unsigned nameless = 0;
  for (const TApiDllRow& row : g_ApiDllRows) {
    for (std::uint32_t i = 0; i < row.ExportCount; ++i) {
      const TApiExport& e = row.Exports[i];
      if (!(e.Convention & API_CONV_NAMELESS)) continue;
      ++nameless;
      std::string name = e.Name();
      std::size_t ord = name.find("_ORD");
      ASSERT_NE(ord, std::string::npos) << name;
      std::uint16_t ordinal = e.Ordinal32 ? e.Ordinal32 : e.Ordinal64;
      EXPECT_EQ(name.substr(ord + 4), std::to_string(ordinal)) << name;
      std::string image = row.ImageName;
      std::string upper;
      for (char ch : image.substr(0, image.find('.'))) upper += static_cast<char>(std::toupper(ch));
      EXPECT_EQ(name.substr(0, ord), upper);
    }
  }
  EXPECT_GT(nameless, 0u);
  const TApiDllRow* shlwapi = ApiFindDllRow("shlwapi.dll");
  EXPECT_GE(ApiFindExportIndex(shlwapi, "SHLWAPI_ORD21"), 0);
}

}  // namespace
