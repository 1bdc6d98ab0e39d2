// The exports of the shell, COM, OLE automation, URL moniker and common
// control DLLs that hand an object back through an out-pointer (an
// interface, an item list, a stream, a key, a text the caller frees) and
// that the machine has no object for. Each writes NULL to the out-pointer
// and answers a failure HRESULT, so a caller that checks the answer never
// calls through what its variable held before; without an out-pointer the
// answer is E_INVALIDARG. (An answer of 0 would claim an object that is not
// there.)
#include <cstdint>

#include "api/api_frame.h"
#include "api/api_status.h"
#include "machine/memory/guest_memory.h"

namespace {

// E_NOTIMPL has its top bit set, so a caller's FAILED() test sees a failure. It is the default in
// the export table: a row names another code only where a caller could expect a more telling one.
constexpr std::uint32_t kNotImplemented = 0x80004001u;     // E_NOTIMPL
// Answered when the out-pointer itself is null, and by NoObjects also for a count of zero. On
// those paths guest memory is not written at all.
constexpr std::uint32_t kInvalidArgument = 0x80070057u;    // E_INVALIDARG
// Serves two purposes: the answer of table rows that would have to find a class, such as
// CoGetClassObject, and in NoObjects both the overall answer and the result stored in each record
// written.
constexpr std::uint32_t kClassNotRegistered = 0x80040154u; // REGDB_E_CLASSNOTREG
// Used by the DllGetClassObject row alone: there the DLL is asked for a class it does not offer,
// which COM tells apart from a class missing from the registry.
constexpr std::uint32_t kClassNotAvailable = 0x80040111u;  // CLASS_E_CLASSNOTAVAILABLE
// Used by GetActiveObject alone, which looks for an object that is already running rather than
// making a new one.
constexpr std::uint32_t kNotRunning = 0x800401E3u;         // MK_E_UNAVAILABLE
// Unlike the other codes here this is a success code: its top bit is clear, so SUCCEEDED() holds
// for it. A GetErrorInfo caller learns that there is nothing to use by comparing with S_OK or by
// finding NULL in its variable, which makes the NULL write matter most for this row.
constexpr std::uint32_t kNoErrorInfo = 1;                  // S_FALSE: no error object is set
// MULTI_QI records written at most by one call.
constexpr std::uint64_t kMultiQiLimit = 4096;

// `out` is an index into the argument array, not an address, so `a` must hold at least `out` + 1
// arguments. The highest index in the table is 9, for CoGetClassObjectFromURL, which therefore
// needs ten. The other arguments are never looked at, so bad values in them do not change the
// answer.
TCpuStatus NoObject(TCpuContext* cpu, const std::uint64_t* a, unsigned out, std::uint32_t failure) {
  // The null test and the write below both use this converted address, not the raw argument slot.
  const std::uint64_t at = ApiPointerArgument(cpu, a[out]);
  // The null test comes before the row's own failure is set, so it wins: CoGetMalloc with a null
  // second argument answers 0x80070057, not 0x80004001.
  if (!at) return ApiAnswer(cpu, kInvalidArgument);
  // RAX carries the HRESULT the guest sees, while this function's return value only tells the
  // emulator how the call went. The two must not be mixed up: returning `failure` itself would
  // hand the emulator a number that is not a TCpuStatus.
  cpu->Gpr[CPU_RAX] = failure;
  // The zero is as wide as the caller's pointers. With a StackSize of 4 exactly four bytes are
  // cleared; a fixed eight would also wipe whatever the guest keeps next to its variable. If the
  // write does not complete, its status goes back unchanged and the guest's variable cannot be
  // taken as cleared.
  if (TCpuStatus st = ApiWriteGuestValue(cpu, at, 0, cpu->StackSize); st != CPU_DONE) return st;
  // CPU_DONE says that the call was carried out, not that it succeeded for the guest, which reads
  // the failure from RAX.
  return CPU_DONE;
}

// CoCreateInstanceEx, CoCreateInstanceFromApp (..., count, MULTI_QI
// records): every record gets no interface and the class's failure.
TCpuStatus NoObjects(TCpuContext* cpu, const std::uint64_t* a, unsigned countAt, unsigned recordsAt) {
  // The count is a 32-bit argument, so the upper half of the slot is dropped: a slot of
  // 0x100000002 counts as 2. It is held in 64 bits again so that the loop's comparison and the
  // address arithmetic cannot wrap at 32 bits.
  const std::uint64_t count = std::uint32_t(a[countAt]);
  const std::uint64_t records = ApiPointerArgument(cpu, a[recordsAt]);
  // An empty request is refused like a missing array, before any record or RAX is touched by the
  // code below.
  if (!count || !records) return ApiAnswer(cpu, kInvalidArgument);
  // { const IID* pIID; IUnknown* pItf; HRESULT hr; } in the caller's width.
  const unsigned pointer = cpu->StackSize;
  // The distance from one record to the next. With 4-byte pointers it is 12: two pointers and the
  // 4-byte HRESULT. With 8-byte pointers it is 24, because the HRESULT is followed by four bytes
  // of padding that keep the next record's pointer aligned.
  const std::uint64_t size = 3ull * pointer;
  // One answer for the whole call, set before the loop since no record can turn out differently.
  // It also stays in RAX when a write stops the loop early.
  cpu->Gpr[CPU_RAX] = kClassNotRegistered;
  // The count comes from the guest, so the second bound keeps a huge one from holding up the
  // emulator: 0xFFFFFFFF ends after records 0 to 4095. Records past the limit keep their old
  // contents, though the answer in RAX is the same.
  for (std::uint64_t i = 0; i < count && i < kMultiQiLimit; ++i) {
    // With 8-byte pointers and an array at 0x1000, record 2 starts at 0x1030, its interface
    // pointer lies at 0x1038 and its result at 0x1040.
    const std::uint64_t record = records + i * size;
    // The first field, the interface ID, is the caller's input and is skipped; only the interface
    // pointer after it is cleared. A failed write ends the call at once, leaving the records
    // before this one already filled in.
    if (TCpuStatus st = ApiWriteGuestValue(cpu, record + pointer, 0, pointer); st != CPU_DONE) return st;
    // The result follows two pointers, at offset 8 or 16, and is four bytes wide for either
    // pointer size, hence the fixed 4 where the write above uses `pointer`.
    if (TCpuStatus st = ApiWriteGuestValue(cpu, record + 2ull * pointer, kClassNotRegistered, 4);
        st != CPU_DONE)
      return st;
  }
  // Reached when the count or the limit has been used up.
  return CPU_DONE;
}

}  // namespace

// name, the out-pointer's argument (from 0), the failure answered.
#define API_NO_OBJECT_EXPORTS(X)                                    \
  /* shell32 */                                                     \
  X(SHGetMalloc, 0, kNotImplemented)                                \
  X(SHGetDesktopFolder, 0, kNotImplemented)                         \
  X(SHGetFolderLocation, 4, kNotImplemented)                        \
  X(SHParseDisplayName, 2, kNotImplemented)                         \
  X(SHGetKnownFolderPath, 3, kNotImplemented)                       \
  X(SHGetKnownFolderIDList, 3, kNotImplemented)                     \
  X(SHGetKnownFolderItem, 4, kNotImplemented)                       \
  X(SHBindToParent, 2, kNotImplemented)                             \
  X(SHBindToObject, 4, kNotImplemented)                             \
  X(SHCoCreateInstance, 4, kClassNotRegistered)                     \
  X(SHCreateItemFromParsingName, 3, kNotImplemented)                \
  X(SHCreateItemFromIDList, 2, kNotImplemented)                     \
  X(SHCreateItemFromRelativeName, 4, kNotImplemented)               \
  X(SHCreateItemInKnownFolder, 4, kNotImplemented)                  \
  X(SHCreateShellItem, 3, kNotImplemented)                          \
  X(SHCreateShellItemArray, 4, kNotImplemented)                     \
  X(SHCreateShellItemArrayFromIDLists, 2, kNotImplemented)          \
  X(SHCreateShellItemArrayFromShellItem, 2, kNotImplemented)        \
  X(SHCreateShellItemArrayFromDataObject, 2, kNotImplemented)       \
  X(SHGetImageList, 2, kNotImplemented)                             \
  X(SHGetInstanceExplorer, 0, kNotImplemented)                      \
  X(SHCreateDataObject, 5, kNotImplemented)                         \
  X(SHGetPropertyStoreFromParsingName, 4, kNotImplemented)          \
  X(SHGetPropertyStoreForWindow, 2, kNotImplemented)                \
  X(SHCreateDefaultContextMenu, 2, kNotImplemented)                 \
  X(SHGetIDListFromObject, 1, kNotImplemented)                      \
  X(SHGetItemFromObject, 2, kNotImplemented)                        \
  X(SHGetItemFromDataObject, 3, kNotImplemented)                    \
  X(SHCreateStdEnumFmtEtc, 2, kNotImplemented)                      \
  X(SHCreateAssociationRegistration, 1, kNotImplemented)            \
  X(SHAssocEnumHandlers, 2, kNotImplemented)                        \
  X(SHCreateQueryCancelAutoPlayMoniker, 0, kNotImplemented)         \
  X(SHCreateFileExtractIconW, 3, kNotImplemented)                   \
  X(SHCreateShellFolderView, 1, kNotImplemented)                    \
  X(SHCreateShellFolderViewEx, 1, kNotImplemented)                  \
  X(SHILCreateFromPath, 1, kNotImplemented)                         \
  X(SHGetRealIDL, 2, kNotImplemented)                               \
  X(SHGetNameFromIDList, 2, kNotImplemented)                        \
  X(GetCurrentProcessExplicitAppUserModelID, 0, kNotImplemented)    \
  X(DllGetClassObject, 2, kClassNotAvailable)                       \
  /* shlwapi */                                                     \
  X(SHCreateStreamOnFileA, 2, kNotImplemented)                      \
  X(SHCreateStreamOnFileW, 2, kNotImplemented)                      \
  X(SHCreateStreamOnFileEx, 5, kNotImplemented)                     \
  X(SHCreateStreamWrapper, 3, kNotImplemented)                      \
  X(AssocQueryKeyA, 4, kNotImplemented)                             \
  X(AssocQueryKeyW, 4, kNotImplemented)                             \
  X(IUnknown_QueryService, 3, kNotImplemented)                      \
  X(IUnknown_GetSite, 2, kNotImplemented)                           \
  X(IUnknown_GetWindow, 1, kNotImplemented)                         \
  X(QISearch, 3, kNotImplemented)                                   \
  X(SHGetViewStatePropertyBag, 4, kNotImplemented)                  \
  X(SHCreateThreadRef, 1, kNotImplemented)                          \
  X(SHGetThreadRef, 0, kNotImplemented)                             \
  X(_SHGetInstanceExplorer, 0, kNotImplemented)                     \
  X(StrRetToStrA, 2, kNotImplemented)                               \
  X(StrRetToStrW, 2, kNotImplemented)                               \
  X(StrRetToBSTR, 2, kNotImplemented)                               \
  X(PathCreateFromUrlAlloc, 1, kNotImplemented)                     \
  /* ole32 */                                                       \
  X(CoGetMalloc, 1, kNotImplemented)                                \
  X(CoGetClassObject, 4, kClassNotRegistered)                       \
  X(ProgIDFromCLSID, 1, kClassNotRegistered)                        \
  X(CreateBindCtx, 1, kNotImplemented)                              \
  X(CreateStreamOnHGlobal, 2, kNotImplemented)                      \
  X(CreateILockBytesOnHGlobal, 2, kNotImplemented)                  \
  X(GetHGlobalFromStream, 1, kNotImplemented)                       \
  X(GetHGlobalFromILockBytes, 1, kNotImplemented)                   \
  X(StgOpenStorage, 5, kNotImplemented)                             \
  X(StgOpenStorageEx, 7, kNotImplemented)                           \
  X(StgOpenStorageOnILockBytes, 5, kNotImplemented)                 \
  X(StgCreateDocfile, 3, kNotImplemented)                           \
  X(StgCreateDocfileOnILockBytes, 3, kNotImplemented)               \
  X(StgCreateStorageEx, 7, kNotImplemented)                         \
  X(CoGetObject, 3, kNotImplemented)                                \
  X(MkParseDisplayName, 3, kNotImplemented)                         \
  X(BindMoniker, 3, kNotImplemented)                                \
  X(CreateFileMoniker, 1, kNotImplemented)                          \
  X(CreateItemMoniker, 2, kNotImplemented)                          \
  X(CreateClassMoniker, 1, kNotImplemented)                         \
  X(CreatePointerMoniker, 1, kNotImplemented)                       \
  X(CreateAntiMoniker, 0, kNotImplemented)                          \
  X(CreateGenericComposite, 2, kNotImplemented)                     \
  X(CreateObjrefMoniker, 1, kNotImplemented)                        \
  X(GetRunningObjectTable, 1, kNotImplemented)                      \
  X(CoGetInterfaceAndReleaseStream, 2, kNotImplemented)             \
  X(CoUnmarshalInterface, 2, kNotImplemented)                       \
  X(CoMarshalInterThreadInterfaceInStream, 2, kNotImplemented)      \
  X(CoCreateFreeThreadedMarshaler, 1, kNotImplemented)              \
  X(CoGetStandardMarshal, 5, kNotImplemented)                       \
  X(CoGetCallContext, 1, kNotImplemented)                           \
  X(CoGetObjectContext, 1, kNotImplemented)                         \
  X(CoGetDefaultContext, 2, kNotImplemented)                        \
  X(GetErrorInfo, 1, kNoErrorInfo)                                  \
  X(CreateErrorInfo, 0, kNotImplemented)                            \
  X(CreateDataAdviseHolder, 0, kNotImplemented)                     \
  X(CreateOleAdviseHolder, 0, kNotImplemented)                      \
  X(CreateDataCache, 3, kNotImplemented)                            \
  X(OleLoad, 3, kNotImplemented)                                    \
  X(OleLoadFromStream, 2, kNotImplemented)                          \
  X(OleGetClipboard, 0, kNotImplemented)                            \
  X(OleCreateDefaultHandler, 3, kNotImplemented)                    \
  X(OleCreateEmbeddingHelper, 5, kNotImplemented)                   \
  X(OleCreate, 6, kNotImplemented)                                  \
  X(OleCreateFromFile, 7, kNotImplemented)                          \
  X(OleCreateFromData, 6, kNotImplemented)                          \
  X(OleCreateLink, 6, kNotImplemented)                              \
  X(OleCreateLinkToFile, 6, kNotImplemented)                        \
  X(OleCreateLinkFromData, 6, kNotImplemented)                      \
  X(OleCreateStaticFromData, 6, kNotImplemented)                    \
  X(OleRegEnumVerbs, 1, kNotImplemented)                            \
  X(OleRegEnumFormatEtc, 2, kNotImplemented)                        \
  X(OleRegGetUserType, 2, kNotImplemented)                          \
  /* oleaut32 */                                                    \
  X(LoadTypeLib, 1, kNotImplemented)                                \
  X(LoadTypeLibEx, 2, kNotImplemented)                              \
  X(LoadRegTypeLib, 4, kNotImplemented)                             \
  X(GetActiveObject, 2, kNotRunning)                                \
  X(OleLoadPicture, 4, kNotImplemented)                             \
  X(OleLoadPictureEx, 7, kNotImplemented)                           \
  X(OleLoadPicturePath, 5, kNotImplemented)                         \
  X(OleCreatePictureIndirect, 3, kNotImplemented)                   \
  X(OleCreateFontIndirect, 2, kNotImplemented)                      \
  X(CreateStdDispatch, 3, kNotImplemented)                          \
  X(CreateDispTypeInfo, 2, kNotImplemented)                         \
  X(CreateTypeLib, 2, kNotImplemented)                              \
  X(CreateTypeLib2, 2, kNotImplemented)                             \
  X(GetRecordInfoFromGuids, 5, kNotImplemented)                     \
  X(GetRecordInfoFromTypeInfo, 1, kNotImplemented)                  \
  X(QueryPathOfRegTypeLib, 4, kNotImplemented)                      \
  X(SafeArrayAllocDescriptor, 1, kNotImplemented)                   \
  X(SafeArrayAllocDescriptorEx, 2, kNotImplemented)                 \
  X(SafeArrayCopy, 1, kNotImplemented)                              \
  X(SafeArrayAccessData, 1, kNotImplemented)                        \
  X(SafeArrayPtrOfIndex, 2, kNotImplemented)                        \
  X(BstrFromVector, 1, kNotImplemented)                             \
  X(VectorFromBstr, 1, kNotImplemented)                             \
  /* urlmon */                                                      \
  X(URLOpenBlockingStreamA, 2, kNotImplemented)                     \
  X(URLOpenBlockingStreamW, 2, kNotImplemented)                     \
  X(CreateURLMoniker, 2, kNotImplemented)                           \
  X(CreateURLMonikerEx, 2, kNotImplemented)                         \
  X(CreateURLMonikerEx2, 2, kNotImplemented)                        \
  X(FindMimeFromData, 6, kNotImplemented)                           \
  X(CreateAsyncBindCtx, 3, kNotImplemented)                         \
  X(CreateAsyncBindCtxEx, 4, kNotImplemented)                       \
  X(CreateUri, 3, kNotImplemented)                                  \
  X(CreateUriWithFragment, 4, kNotImplemented)                      \
  X(CreateIUriBuilder, 3, kNotImplemented)                          \
  X(CoInternetGetSession, 1, kNotImplemented)                       \
  X(CoInternetCreateSecurityManager, 1, kNotImplemented)            \
  X(CoInternetCreateZoneManager, 1, kNotImplemented)                \
  X(CreateFormatEnumerator, 2, kNotImplemented)                     \
  X(CoInternetCombineIUri, 3, kNotImplemented)                      \
  X(MkParseDisplayNameEx, 3, kNotImplemented)                       \
  X(CoInternetGetSecurityUrl, 1, kNotImplemented)                   \
  X(CoGetClassObjectFromURL, 9, kClassNotRegistered)                \
  /* comctl32 */                                                    \
  X(HIMAGELIST_QueryInterface, 2, kNotImplemented)                  \
  X(ImageList_CoCreateInstance, 3, kNotImplemented)                 \
  X(LoadIconMetric, 3, kNotImplemented)                             \
  X(LoadIconWithScaleDown, 4, kNotImplemented)

// Turns one table row into one handler with the same signature as the handwritten ones: the
// CoGetMalloc row becomes Api_CoGetMalloc, which calls NoObject with index 1 and kNotImplemented.
// These functions stand outside the unnamed namespace and so have external linkage; a row for a
// name that already has a handler elsewhere, such as CLSIDFromProgID, would define it twice.
#define API_DEFINE_NO_OBJECT(name, out, failure)                 \
  TCpuStatus Api_##name(TCpuContext* cpu, std::uint64_t* a) {    \
    return NoObject(cpu, a, out, failure);                       \
  }
// Defines all the handlers of the table; no semicolon is needed, as each expansion ends with a
// function's closing brace. A row's index decides which argument's target is overwritten with
// NULL, so a new row must be counted from 0 against the export's prototype: one too low or too
// high clears memory behind a different argument.
API_NO_OBJECT_EXPORTS(API_DEFINE_NO_OBJECT)
#undef API_DEFINE_NO_OBJECT

// CoCreateInstanceEx (class, outer, context, server, count, records).
TCpuStatus Api_CoCreateInstanceEx(TCpuContext* cpu, std::uint64_t* a) { return NoObjects(cpu, a, 4, 5); }
// CoCreateInstanceFromApp (class, outer, context, reserved, count, records).
TCpuStatus Api_CoCreateInstanceFromApp(TCpuContext* cpu, std::uint64_t* a) {
  // Count and records sit at the same places as in CoCreateInstanceEx. The two calls differ in
  // their fourth argument, which NoObjects does not read, so both can share it.
  return NoObjects(cpu, a, 4, 5);
}
