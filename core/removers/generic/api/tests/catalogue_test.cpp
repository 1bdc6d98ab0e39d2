// The catalogue tables: the 48 rows and their sharing, the order lookups rely
// on, the report bits, and bindings that stay visible until their handler
// exists.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "api/api_catalogue.h"
#include "api/api_frame.h"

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
    EXPECT_EQ(row.Handlers, m.Handlers) << row.DllName;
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
        EXPECT_LT(std::strcmp(row.Exports[i - 1].Name, e.Name), 0) << row.DllName << " " << e.Name;
      }
      EXPECT_EQ(ApiFindExportIndex(&row, e.Name), static_cast<std::int32_t>(i));
      EXPECT_EQ(e.Cost, 500u);
      EXPECT_LE(e.ArgumentCount, API_MAX_ARGUMENTS);
      EXPECT_TRUE(e.Ordinal32 || e.Ordinal64) << e.Name;
    }
    EXPECT_EQ(ApiFindExportIndex(&row, ""), -1);
    EXPECT_EQ(ApiFindExportIndex(&row, "\x7f no such export"), -1);
  }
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

// A bound export answers nothing until its handler exists; one that exists is
// in its slot. The handler list is the generator's input.
TEST(ApiCatalogue, BindingsStayVisibleUntilTheirHandlerExists) {
  std::set<std::string> existing;
  std::ifstream in(std::string(PURGIX_SOURCE_DIR) + "/core/removers/generic/api/handlers.txt");
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') existing.insert(line);
  unsigned bound = 0;
  for (const TApiDllRow& row : g_ApiDllRows) {
    for (std::uint32_t i = 0; i < row.ExportCount; ++i) {
      const char* binding = row.Bindings[i];
      const TApiHandlerEntry& h = row.Handlers[i];
      if (binding == nullptr) {
        EXPECT_EQ(h.Handler, nullptr);
        continue;
      }
      ++bound;
      EXPECT_EQ(h.Answer, AnswerNone) << binding;
      EXPECT_EQ(h.Handler != nullptr, existing.count(binding) == 1) << row.Exports[i].Name;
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
  };
  for (const Case& c : cases) {
    const TApiDllRow* row = ApiFindDllRow(c.Dll);
    std::int32_t i = ApiFindExportIndex(row, c.Name);
    ASSERT_GE(i, 0) << c.Name;
    ASSERT_NE(row->Bindings[i], nullptr) << c.Name;
    EXPECT_STREQ(row->Bindings[i], c.Binding) << c.Name;
  }
  const TApiDllRow* k32 = ApiFindDllRow("kernel32.dll");
  EXPECT_EQ(k32->Handlers[ApiFindExportIndex(k32, "SetLastError")].Handler, &Api_RtlRestoreLastWin32Error);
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
    ASSERT_NE(row->Bindings[i], nullptr);
    EXPECT_STREQ(row->Bindings[i], c.Binding);
    EXPECT_EQ(row->Handlers[i].Answer, AnswerNone);
    if (!c.SameAs) continue;
    const std::string same = c.SameAs;
    const TApiDllRow* other = ApiFindDllRow(same.substr(0, same.find('!')).c_str());
    const std::int32_t j = ApiFindExportIndex(other, same.substr(same.find('!') + 1).c_str());
    ASSERT_GE(j, 0);
    EXPECT_NE(other->Handlers[j].Handler, nullptr);
    EXPECT_EQ(row->Handlers[i].Handler, other->Handlers[j].Handler);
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
      std::string name = e.Name;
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
