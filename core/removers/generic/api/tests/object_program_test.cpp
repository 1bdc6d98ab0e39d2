// Exports that hand back an object through an out-pointer, and the object
// program (built by the mingw-w64 cross compilers, x86 and x64, GUI
// subsystem). Every such export the machine has no object for writes NULL
// to exactly one out-pointer and answers a failure; without that pointer,
// E_INVALIDARG. The program asks for objects as installers do (answer
// checked, then the object used), converts GUIDs, duplicates strings and
// checks window handles; it runs in a fresh machine until the access
// violation it ends with, which no handler takes, ends it with the
// exception's code. Its lines are compared with the same program's run
// under Wine. Built with ON_DEMAND it calls an export of a DLL no file
// provides, and the run stops at that call with both names.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/guest_program_run.h"
#include "api/tests/wine_compare.h"
#include "machine/processes/exception.h"
#include "machine/processes/process.h"
#include "support/file_bytes.h"
#include "platform/win_constants.h"

namespace {

const std::string kObjectProgramDir = PURGIX_API_OBJECT_PROGRAMS;

constexpr std::uint64_t kObjectInvalidArgument = 0x80070057;
constexpr std::uint64_t kObjectClassNotRegistered = 0x80040154;
constexpr std::uint64_t kObjectStale = 0x5A5A5A5A5A5A5A5AULL;

// The exports whose handlers refuse to hand back an object, with the answer
// that is not a failure where there is one (GetErrorInfo: S_FALSE, no error
// object set).
const char* const kNoObjectExports[] = {
    "shell32!SHGetMalloc", "shell32!SHGetDesktopFolder", "shell32!SHGetFolderLocation",
    "shell32!SHParseDisplayName", "shell32!SHGetKnownFolderPath", "shell32!SHGetKnownFolderIDList",
    "shell32!SHGetKnownFolderItem", "shell32!SHBindToParent", "shell32!SHBindToObject",
    "shell32!SHCoCreateInstance", "shell32!SHCreateItemFromParsingName", "shell32!SHCreateItemFromIDList",
    "shell32!SHCreateItemFromRelativeName", "shell32!SHCreateItemInKnownFolder", "shell32!SHCreateShellItem",
    "shell32!SHCreateShellItemArray", "shell32!SHCreateShellItemArrayFromIDLists",
    "shell32!SHCreateShellItemArrayFromShellItem", "shell32!SHCreateShellItemArrayFromDataObject",
    "shell32!SHGetImageList", "shell32!SHGetInstanceExplorer", "shell32!SHCreateDataObject",
    "shell32!SHGetPropertyStoreFromParsingName", "shell32!SHGetPropertyStoreForWindow",
    "shell32!SHCreateDefaultContextMenu", "shell32!SHGetIDListFromObject", "shell32!SHGetItemFromObject",
    "shell32!SHGetItemFromDataObject", "shell32!SHCreateStdEnumFmtEtc", "shell32!SHCreateAssociationRegistration",
    "shell32!SHAssocEnumHandlers", "shell32!SHCreateQueryCancelAutoPlayMoniker", "shell32!SHCreateFileExtractIconW",
    "shell32!SHCreateShellFolderView", "shell32!SHCreateShellFolderViewEx", "shell32!SHILCreateFromPath",
    "shell32!SHGetRealIDL", "shell32!SHGetNameFromIDList", "shell32!GetCurrentProcessExplicitAppUserModelID",
    "shell32!DllGetClassObject", "shlwapi!SHCreateStreamOnFileA", "shlwapi!SHCreateStreamOnFileW",
    "shlwapi!SHCreateStreamOnFileEx", "shlwapi!SHCreateStreamWrapper", "shlwapi!AssocQueryKeyA",
    "shlwapi!AssocQueryKeyW", "shlwapi!IUnknown_QueryService", "shlwapi!IUnknown_GetSite",
    "shlwapi!IUnknown_GetWindow", "shlwapi!QISearch", "shlwapi!SHGetViewStatePropertyBag",
    "shlwapi!SHCreateThreadRef", "shlwapi!SHGetThreadRef", "shlwapi!_SHGetInstanceExplorer",
    "shlwapi!StrRetToStrA", "shlwapi!StrRetToStrW", "shlwapi!StrRetToBSTR", "shlwapi!PathCreateFromUrlAlloc",
    "ole32!CoGetMalloc", "ole32!CoGetClassObject", "ole32!CoCreateInstance", "ole32!ProgIDFromCLSID",
    "ole32!CreateBindCtx", "ole32!CreateStreamOnHGlobal", "ole32!CreateILockBytesOnHGlobal",
    "ole32!GetHGlobalFromStream", "ole32!GetHGlobalFromILockBytes", "ole32!StgOpenStorage",
    "ole32!StgOpenStorageEx", "ole32!StgOpenStorageOnILockBytes", "ole32!StgCreateDocfile",
    "ole32!StgCreateDocfileOnILockBytes", "ole32!StgCreateStorageEx", "ole32!CoGetObject",
    "ole32!MkParseDisplayName", "ole32!BindMoniker", "ole32!CreateFileMoniker", "ole32!CreateItemMoniker",
    "ole32!CreateClassMoniker", "ole32!CreatePointerMoniker", "ole32!CreateAntiMoniker",
    "ole32!CreateGenericComposite", "ole32!CreateObjrefMoniker", "ole32!GetRunningObjectTable",
    "ole32!CoGetInterfaceAndReleaseStream", "ole32!CoUnmarshalInterface",
    "ole32!CoMarshalInterThreadInterfaceInStream", "ole32!CoCreateFreeThreadedMarshaler",
    "ole32!CoGetStandardMarshal", "ole32!CoGetCallContext", "ole32!CoGetObjectContext",
    "ole32!CoGetDefaultContext", "ole32!GetErrorInfo", "ole32!CreateErrorInfo", "ole32!CreateDataAdviseHolder",
    "ole32!CreateOleAdviseHolder", "ole32!CreateDataCache", "ole32!OleLoad", "ole32!OleLoadFromStream",
    "ole32!OleGetClipboard", "ole32!OleCreateDefaultHandler", "ole32!OleCreateEmbeddingHelper", "ole32!OleCreate",
    "ole32!OleCreateFromFile", "ole32!OleCreateFromData", "ole32!OleCreateLink", "ole32!OleCreateLinkToFile",
    "ole32!OleCreateLinkFromData", "ole32!OleCreateStaticFromData", "ole32!OleRegEnumVerbs",
    "ole32!OleRegEnumFormatEtc", "ole32!OleRegGetUserType", "ole32!DllGetClassObject",
    "oleaut32!LoadTypeLib", "oleaut32!LoadTypeLibEx", "oleaut32!LoadRegTypeLib", "oleaut32!GetActiveObject",
    "oleaut32!OleLoadPicture", "oleaut32!OleLoadPictureEx", "oleaut32!OleLoadPicturePath",
    "oleaut32!OleCreatePictureIndirect", "oleaut32!OleCreateFontIndirect", "oleaut32!CreateStdDispatch",
    "oleaut32!CreateDispTypeInfo", "oleaut32!CreateTypeLib", "oleaut32!CreateTypeLib2",
    "oleaut32!GetRecordInfoFromGuids", "oleaut32!GetRecordInfoFromTypeInfo", "oleaut32!QueryPathOfRegTypeLib",
    "oleaut32!SafeArrayAllocDescriptor", "oleaut32!SafeArrayAllocDescriptorEx", "oleaut32!SafeArrayCopy",
    "oleaut32!SafeArrayAccessData", "oleaut32!SafeArrayPtrOfIndex", "oleaut32!BstrFromVector",
    "oleaut32!VectorFromBstr", "oleaut32!GetErrorInfo", "oleaut32!CreateErrorInfo", "oleaut32!DllGetClassObject",
    "urlmon!URLOpenBlockingStreamA", "urlmon!URLOpenBlockingStreamW", "urlmon!CreateURLMoniker",
    "urlmon!CreateURLMonikerEx", "urlmon!CreateURLMonikerEx2", "urlmon!FindMimeFromData",
    "urlmon!CreateAsyncBindCtx", "urlmon!CreateAsyncBindCtxEx", "urlmon!CreateUri", "urlmon!CreateUriWithFragment",
    "urlmon!CreateIUriBuilder", "urlmon!CoInternetGetSession", "urlmon!CoInternetCreateSecurityManager",
    "urlmon!CoInternetCreateZoneManager", "urlmon!CreateFormatEnumerator", "urlmon!CoInternetCombineIUri",
    "urlmon!MkParseDisplayNameEx", "urlmon!CoInternetGetSecurityUrl", "urlmon!CoGetClassObjectFromURL",
    "urlmon!DllGetClassObject", "comctl32!HIMAGELIST_QueryInterface", "comctl32!ImageList_CoCreateInstance",
    "comctl32!LoadIconMetric", "comctl32!LoadIconWithScaleDown",
};

// Every argument points at its own cell of stale bytes: after the call
// exactly one cell (the out-pointer's) holds NULL, the others are as they
// were, and the answer is a failure. With that argument NULL the answer is
// E_INVALIDARG.
TEST(ObjectExports, WriteNullToTheirOutPointerAndAnswerAFailure) {
  for (bool is64 : {false, true}) {
    TApiCallFixture f(is64);
    const unsigned pointer = f.PointerSize();
    const std::uint64_t cells = f.Allocate(0x1000);
    for (const char* name : kNoObjectExports) {
      SCOPED_TRACE(name + CallMode(is64));
      const TApiExport* record = nullptr;
      ASSERT_NE(TApiCallFixture::IdOf(name, &record), 0u);
      const unsigned count = record->ArgumentCount;
      ASSERT_GE(count, 1u);
      std::vector<std::uint64_t> args;
      for (unsigned i = 0; i < count; ++i) {
        f.PokeLe(cells + 16 * i, kObjectStale, 8);
        f.PokeLe(cells + 16 * i + 8, kObjectStale, 8);
        args.push_back(cells + 16 * i);
      }
      const TApiCallResult r = f.Call(name, args);
      ASSERT_TRUE(r.Returned);
      const bool noErrorObject = std::strstr(name, "!GetErrorInfo") != nullptr;
      if (noErrorObject)
        EXPECT_EQ(r.Rax, 1u) << "S_FALSE";
      else
        EXPECT_LT(IntResult(r.Rax), 0) << "a failure HRESULT";
      int out = -1;
      for (unsigned i = 0; i < count; ++i) {
        const std::uint64_t cell = f.PeekLe(cells + 16 * i, 8);
        if (cell == kObjectStale) continue;
        EXPECT_EQ(out, -1) << "a second argument written: " << i;
        EXPECT_EQ(cell, pointer == 8 ? 0 : kObjectStale & 0xFFFFFFFF00000000ULL) << "NULL, pointer-wide";
        out = int(i);
      }
      ASSERT_NE(out, -1) << "no out-pointer written";
      args[std::size_t(out)] = 0;
      EXPECT_EQ(f.Call(name, args).Rax, kObjectInvalidArgument);
    }
  }
}

// CoCreateInstanceEx: every MULTI_QI record gets no interface and the
// class's failure; no records, E_INVALIDARG.
TEST(ObjectExports, CoCreateInstanceExFillsEveryRecord) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const unsigned p = f.PointerSize();
    const std::uint64_t records = f.Allocate(0x1000);
    for (unsigned i = 0; i < 3 * 3 * p + 8; i += 8) f.PokeLe(records + i, kObjectStale, 8);
    const TApiCallResult r = f.Call("ole32!CoCreateInstanceEx", {records + 0x800, 0, 1, 0, 2, records});
    EXPECT_EQ(r.Rax, kObjectClassNotRegistered);
    for (unsigned i = 0; i < 2; ++i) {
      EXPECT_EQ(f.PeekLe(records + 3 * p * i, p), kObjectStale & (p == 8 ? ~0ULL : 0xFFFFFFFFULL)) << "the IID stays";
      EXPECT_EQ(f.PeekLe(records + 3 * p * i + p, p), 0u);
      EXPECT_EQ(f.PeekLe(records + 3 * p * i + 2 * p, 4), kObjectClassNotRegistered);
    }
    EXPECT_EQ(f.PeekLe(records + 3 * p * 2 + p, p), kObjectStale & (p == 8 ? ~0ULL : 0xFFFFFFFFULL)) << "a third record is not the call's";
    EXPECT_EQ(f.Call("ole32!CoCreateInstanceEx", {records + 0x800, 0, 1, 0, 0, records}).Rax, kObjectInvalidArgument);
    EXPECT_EQ(f.Call("ole32!CoCreateInstanceEx", {records + 0x800, 0, 1, 0, 2, 0}).Rax, kObjectInvalidArgument);
  }
}

// SHStrDup without a text: NULL and E_INVALIDARG (the program under Wine
// shows the copies).
TEST(ObjectExports, StrDupWithoutTextWritesNull) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t out = f.Allocate(0x1000);
    for (const char* name : {"shlwapi!SHStrDupA", "shlwapi!SHStrDupW"}) {
      f.PokeLe(out, kObjectStale, 8);
      EXPECT_EQ(f.Call(name, {0, out}).Rax, kObjectInvalidArgument) << name;
      EXPECT_EQ(f.PeekLe(out, f.PointerSize()), 0u) << name;
    }
  }
}

// ---------------------------------------------------------------------------
// The programs.

std::vector<std::uint8_t> ObjectProgramBytes(const std::string& name, const char* arch) {
  return ReadFileBytes(kObjectProgramDir + "/" + name + "_program_" + arch + ".exe");
}

class ObjectProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(ObjectProgram, RunsToItsFaultAndAnswersAsWineDoes) {
  const std::vector<std::uint8_t> program = ObjectProgramBytes("object", GetParam());
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  const bool is64 = std::string(GetParam()) == "x86_64";
  TGuestProgramRun run(program, {});
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED) << "events " << run.Kinds << ", stopped at " << run.StopExport();
  // The access violation no handler took ends the process with its code,
  // in either bitness.
  EXPECT_EQ(run.ExitCode(), std::uint32_t(STATUS_ACCESS_VIOLATION));
  EXPECT_EQ(run.TerminationKind(), EMU_TERMINATION_EXCEPTION);
  const std::vector<std::uint8_t> raw = run.Results(8192);
  ASSERT_FALSE(raw.empty());
  const std::string text(reinterpret_cast<const char*>(raw.data()),
                         strnlen(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const TProbeLines emulated = ParseProbeLines(text);
  ASSERT_GT(emulated.Order.size(), 50u) << text;
  for (const auto& [step, answer] : emulated.Answer) {
    EXPECT_NE(answer, "stale") << step << ": a failure that left the old pointer";
    EXPECT_NE(answer, "empty") << step << ": a success without an object";
  }
  EXPECT_EQ(emulated.Answer.at("IsWindow_null"), "0");
  EXPECT_EQ(emulated.Answer.at("IsWindow_destroyed"), "0");

  TProbeLines wine;
  std::uint32_t wineExit = 0;
  if (!ReadWineProbeLines(kObjectProgramDir + "/object_probe.txt", &wine, &wineExit))
    GTEST_SKIP() << "no Wine run of the probe";
  // The shell only gives the low byte of the exit code.
  EXPECT_EQ(wineExit, run.ExitCode() & 0xFF);
  EXPECT_EQ(ExpectLinesLikeWineExceptListed(emulated, wine, {}, is64), emulated.Order.size());
}

TEST_P(ObjectProgram, UnhandledCallOfAnOnDemandExportNamesItsDllAndExport) {
  const std::vector<std::uint8_t> program = ObjectProgramBytes("on_demand", GetParam());
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  TGuestProgramRun run(program, {});
  ASSERT_EQ(run.Last.Kind, EMU_EV_API_UNHANDLED) << "events " << run.Kinds;
  ASSERT_NE(run.Last.CallInfo.ModuleName, nullptr);
  EXPECT_EQ(strcasecmp(run.Last.CallInfo.ModuleName, "purgix_absent_library.dll"), 0)
      << run.Last.CallInfo.ModuleName;
  EXPECT_EQ(run.StopExport(), "PurgixAbsentExport");
}

INSTANTIATE_TEST_SUITE_P(Programs, ObjectProgram, ::testing::Values("x86_64", "i686"));

}  // namespace
