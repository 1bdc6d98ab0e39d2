// The registry handlers called through their real stubs in 32-bit and
// 64-bit guests: key creation and opening (paths, predefined keys, empty
// subkeys), values of every type through the A and W forms, texts the
// registry cannot keep, the enumerations with their buffer rules, deletion,
// the change notification and the API trace. What the calls leave behind is
// read through the machine's registry routines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/handlers/handlers_registry.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "platform/win_constants.h"
#include "machine/run/api_trace.h"
#include "machine/system/initial_content.h"
#include "machine/system/registry.h"
#include "machine/objects/sync.h"

namespace {


// The predefined keys are kept as the 32-bit values of the Windows headers; Root widens them to
// what a 64-bit guest passes.
constexpr std::uint32_t kHKLM = 0x80000002u;
constexpr std::uint32_t kHKCU = 0x80000001u;
// KEY_ALL_ACCESS. The tests that need a handle with fewer rights pass their own mask instead.
constexpr std::uint32_t kAllAccess = 0xF003F;
// The type codes of the Windows headers. The three text types (1, 2 and 7) are the ones converted
// between UTF-16 and 8-bit text; the others keep their bytes unchanged.
constexpr std::uint32_t kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4,
                        kRegMultiSz = 7, kRegQword = 11;
// The key behind HKCU, as a path from the native root. It ends in a separator so that a subkey can
// simply be appended; some tests also pass it as it stands, so the lookup has to accept the
// trailing separator.
constexpr char kUserPath[] = "Registry\\User\\S-1-5-21\\";

// Copies by the string's length, not up to the first NUL. Expected data that must include a
// terminator is therefore built with an explicit count: std::string("v", 2) gives 'v' and 0.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
// Writes each unit low byte first, as the guest stores UTF-16. For example u"a" becomes 61 00 and
// U+0101 becomes 01 01. A terminator appears only if the string's length covers it.
std::vector<std::uint8_t> WideBytes(const std::u16string& s) {
  std::vector<std::uint8_t> b;
  for (char16_t c : s) b.insert(b.end(), {std::uint8_t(c), std::uint8_t(c >> 8)});
  return b;
}

// One guest with its own freshly filled registry, plus the call wrappers the tests share. Each
// test makes a new object per bitness, so keys and handles made in one pass cannot show up in the
// next.
class TReg {
 public:
  // The initial registry must be in place before the first call: the tests open keys such as the
  // Windows CurrentVersion key without creating them.
  explicit TReg(bool is64) : F(is64), S(F, 0x40000) { EmuCreateInitialRegistry(F.Machine()); }

  // A predefined key as the guest passes it (sign-extended in 64-bit code).
  std::uint64_t Root(std::uint32_t hkey) const {
    // The top bit of every predefined key is set, so sign extension fills the upper half with
    // ones: 0x80000002 becomes 0xFFFFFFFF80000002. A 32-bit guest passes the value as it is.
    return F.Is64 ? 0xFFFFFFFF00000000ULL | hkey : hkey;
  }
  // Puts the text into guest memory in the encoding the chosen form of the call reads, and gives
  // its guest address.
  std::uint64_t Text(const std::string& s, bool wide) { return wide ? S.Wide(s) : S.Ansi(s); }

  // For calls that must come back to the caller. The check is an EXPECT, so a call that stays
  // waiting is recorded as a failure and the test goes on; a test that wants a blocked call has to
  // use F.Call directly.
  TApiCallResult Call(const std::string& name, const std::vector<std::uint64_t>& args) {
    TApiCallResult r = F.Call(name, args);
    EXPECT_TRUE(r.Returned) << name;
    return r;
  }

  // What a create or open call left behind. The fields are read whatever the error, so after a
  // failure they show what the handler wrote or did not write.
  struct TKey {
    std::uint64_t Error = 0;
    std::uint64_t Handle = 0;
    std::uint32_t Disposition = 0;
  };
  // Both result cells start as 0x77, which tells a result that was never written from one written
  // as 0. The zero arguments are the reserved word, the class, the options and the security
  // attributes.
  TKey Create(std::uint64_t root, const std::string& path, bool wide = false,
              std::uint32_t access = kAllAccess) {
    const std::uint64_t h = S.Cell(0x77), d = S.Cell(0x77);
    TKey k;
    k.Error = Call(wide ? "advapi32!RegCreateKeyExW" : "advapi32!RegCreateKeyExA",
                   {root, Text(path, wide), 0, 0, 0, access, 0, h, d})
                  .Rax;
    // A handle is as wide as a guest pointer: 4 bytes in 32-bit code and 8 in 64-bit code. The
    // disposition below is a DWORD in both.
    k.Handle = F.PeekLe(h, F.PointerSize());
    k.Disposition = std::uint32_t(F.PeekLe(d, 4));
    return k;
  }
  // Works like Create, with the result cell prefilled with 0x77. Open calls report no disposition,
  // so that field stays 0.
  TKey Open(std::uint64_t root, const std::string& path, bool wide = false,
            std::uint32_t access = kAllAccess) {
    const std::uint64_t h = S.Cell(0x77);
    TKey k;
    k.Error = Call(wide ? "advapi32!RegOpenKeyExW" : "advapi32!RegOpenKeyExA",
                   {root, Text(path, wide), 0, access, h})
                  .Rax;
    k.Handle = F.PeekLe(h, F.PointerSize());
    return k;
  }
  // A subkey with a class, made through RegCreateKeyExA: its handle.
  std::uint64_t CreateWithClass(std::uint64_t root, const std::string& name, const std::string& cls) {
    // The disposition pointer is passed as 0, which also exercises the call without that optional
    // result.
    const std::uint64_t h = S.Cell();
    EXPECT_EQ(Call("advapi32!RegCreateKeyExA", {root, S.Ansi(name), 0, S.Ansi(cls), 0, kAllAccess, 0, h, 0}).Rax,
              0u);
    return F.PeekLe(h, F.PointerSize());
  }
  // The size passed is exactly data.size(). A terminator is counted only when the test put one
  // into the data, which lets a test store a string without one.
  std::uint64_t SetA(std::uint64_t key, const std::string& name, std::uint32_t type,
                     const std::vector<std::uint8_t>& data) {
    return Call("advapi32!RegSetValueExA", {key, S.Ansi(name), 0, type, S.Bytes(data), data.size()}).Rax;
  }
  // The data must already be UTF-16 bytes for the text types, and the size is in bytes, not
  // characters.
  std::uint64_t SetW(std::uint64_t key, const std::string& name, std::uint32_t type,
                     const std::vector<std::uint8_t>& data) {
    return Call("advapi32!RegSetValueExW", {key, S.Wide(name), 0, type, S.Bytes(data), data.size()}).Rax;
  }
  // The outputs of one value query. Size is the cell after the call, so it holds either the data's
  // size or, on a short buffer, the size needed.
  struct TQuery {
    std::uint64_t Error = 0;
    std::uint32_t Type = 0;
    std::uint32_t Size = 0;
    std::vector<std::uint8_t> Data;  // the whole buffer after the call
  };
  // RegQueryValueExA/W into a buffer of `capacity` bytes filled with 0xEE.
  TQuery Query(std::uint64_t key, const std::string& name, bool wide, std::uint32_t capacity) {
    // The size cell works in both directions: the call reads the capacity from it and writes the
    // data's size back.
    const std::uint64_t type = S.Cell(0x77), size = S.Cell(capacity);
    const std::uint64_t buffer = S.Bytes(std::vector<std::uint8_t>(capacity + 8, 0xEE));
    TQuery q;
    q.Error = Call(wide ? "advapi32!RegQueryValueExW" : "advapi32!RegQueryValueExA",
                   {key, Text(name, wide), 0, type, buffer, size})
                  .Rax;
    q.Type = std::uint32_t(F.PeekLe(type, 4));
    q.Size = std::uint32_t(F.PeekLe(size, 4));
    q.Data = F.Peek(buffer, capacity + 8);
    return q;
  }

  // The machine's own view: a key by its path from the native root, and a
  // value's stored type and bytes.
  TEmuRegKey* KeyAt(const std::string& path) {
    // The path has no leading separator and starts at the native root, for example
    // "Registry\\Machine". A null result means no such key. A deleted key that still has an open
    // handle is found until the last handle is closed.
    return EmuFindRegistryKey(F.Machine()->Registry->NativeRoot, path.data(),
                              std::uint32_t(path.size()), nullptr, nullptr, nullptr);
  }
  // Gives null both when the key is missing and when only the value is; a test that wants to tell
  // the two apart has to check KeyAt as well.
  const TEmuRegItem* ValueAt(const std::string& keyPath, const std::string& name) {
    TEmuRegKey* key = KeyAt(keyPath);
    return key ? EmuFindRegItem(key, EMU_REG_VALUE, name.data(), std::uint32_t(name.size())) : nullptr;
  }
  // A missing value and one with no data both come back as an empty vector, so absence has to be
  // checked through ValueAt.
  std::vector<std::uint8_t> Stored(const std::string& keyPath, const std::string& name) {
    const TEmuRegItem* v = ValueAt(keyPath, name);
    return v ? std::vector<std::uint8_t>(v->Data, v->Data + v->DataLength) : std::vector<std::uint8_t>{};
  }

  // F has to stay declared before S: members are constructed in declaration order, and S is built
  // from F.
  TApiCallFixture F;
  TScratch S;
};

// ---------------------------------------------------------------------------
TEST(RegistryHandlers, CreateKeyExMakesEveryLevelAndTheNativeCreateOnlyTheLast) {
  // Almost every test runs its whole body twice, for a 32-bit and a 64-bit guest; the scoped trace
  // names the mode in a failure message.
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    for (bool wide : {false, true}) {
      SCOPED_TRACE(wide ? "W" : "A");
      TReg r(is64);
      const std::string path = wide ? "Software\\PurgixW\\One\\Two" : "Software\\PurgixA\\One\\Two";
      TReg::TKey k = r.Create(r.Root(kHKCU), path, wide);
      EXPECT_EQ(k.Error, 0u);
      EXPECT_NE(k.Handle, 0u);
      // Disposition 1 is REG_CREATED_NEW_KEY; the second create of the same path below gets 2,
      // REG_OPENED_EXISTING_KEY.
      EXPECT_EQ(k.Disposition, 1u);
      EXPECT_NE(r.KeyAt(kUserPath + path), nullptr);
      k = r.Create(r.Root(kHKCU), path, wide);
      EXPECT_EQ(k.Disposition, 2u) << "the key exists now";
      // The native create walks one level only.
      const std::uint64_t h = r.S.Cell(), d = r.S.Cell(0x77);
      // X and Y are both missing, so the path needs three new levels. The zeros are the title
      // index, the class and the options.
      TApiCallResult n = r.Call("ntdll!NtCreateKey",
                                {h, kAllAccess, r.S.Attributes("\\Registry\\User\\S-1-5-21\\X\\Y\\Z"),
                                 0, 0, 0, d});
      EXPECT_EQ(n.Rax, std::uint32_t(STATUS_OBJECT_NAME_NOT_FOUND));
      EXPECT_EQ(r.F.PeekLe(d, 4), 0x77u) << "no disposition after a failure";
      // The first level is missing too: a failed native create leaves no partly made path behind.
      EXPECT_EQ(r.KeyAt(std::string(kUserPath) + "X"), nullptr);
    }
  }
}

// Opening: paths in any case and with extra separators, missing keys, the
// empty subkey (a new handle of the same key), RegOpenKey's empty subkey
// (the very handle given) and a missing result pointer.
TEST(RegistryHandlers, OpenFindsKeysByPathAndTheEmptySubkeyOpensTheKeyAgain) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    const TReg::TKey base = r.Open(r.Root(kHKLM), "SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
    ASSERT_EQ(base.Error, 0u);
    // The key object itself, found without a guest call. Comparing pointers shows that every
    // spelling of the path leads to the same key, which comparing names would not.
    TEmuRegKey* expect = r.KeyAt("Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
    ASSERT_NE(expect, nullptr);
    // Error 2 is ERROR_FILE_NOT_FOUND. It is expected both for a missing last key and for a path
    // that breaks off in the middle.
    struct Case {
      const char* Path;
      bool Wide;
      std::uint64_t Error;
    } cases[] = {
        {"software\\MICROSOFT\\windows\\currentversion", false, 0},
        {"\\SOFTWARE\\\\Microsoft\\Windows\\CurrentVersion\\", false, 0},
        {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", true, 0},
        {"SOFTWARE\\Microsoft\\Nowhere", false, 2},
        {"SOFTWARE\\Nowhere\\Windows", true, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Path);
      const TReg::TKey k = r.Open(r.Root(kHKLM), c.Path, c.Wide);
      EXPECT_EQ(k.Error, c.Error);
      if (c.Error) {
        // The cell held 0x77 before the call, so reading 0 proves a write.
        EXPECT_EQ(k.Handle, 0u) << "a failed open writes 0";
        continue;
      }
      // Goes from the guest's handle value through the process's handle table to the key object,
      // and so to the registry key the handle stands for.
      TEmuHandleEntry* e = EmuGetHandleEntry(r.F.Process, TEmuHandle(k.Handle));
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(reinterpret_cast<TEmuKeyObject*>(e->Object)->Key, expect);
    }
    // The empty subkey: a second handle of the same key, for handles and
    // predefined keys alike.
    for (std::uint64_t root : {base.Handle, r.Root(kHKLM)}) {
      for (bool wide : {false, true}) {
        const TReg::TKey again = r.Open(root, "", wide);
        EXPECT_EQ(again.Error, 0u);
        ASSERT_NE(again.Handle, 0u);
        EXPECT_NE(again.Handle, root);
        TEmuHandleEntry* e = EmuGetHandleEntry(r.F.Process, TEmuHandle(again.Handle));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(reinterpret_cast<TEmuKeyObject*>(e->Object)->Key,
                  root == base.Handle ? expect : r.KeyAt("Registry\\Machine"));
      }
    }
    const std::uint64_t h = r.S.Cell(0x77);
    // A null subkey pointer counts as the empty subkey, just like the "" above.
    EXPECT_EQ(r.Call("advapi32!RegOpenKeyExA", {r.Root(kHKLM), 0, 0, kAllAccess, h}).Rax, 0u);
    EXPECT_NE(r.F.PeekLe(h, r.F.PointerSize()), 0u);
    // RegOpenKey answers the key it was given for an empty subkey.
    for (std::uint64_t sub : {std::uint64_t(0), r.S.Ansi("")}) {
      const std::uint64_t out = r.S.Cell(0x77);
      EXPECT_EQ(r.Call("advapi32!RegOpenKeyA", {base.Handle, sub, out}).Rax, 0u);
      EXPECT_EQ(r.F.PeekLe(out, r.F.PointerSize()), base.Handle);
    }
    const std::uint64_t out = r.S.Cell(0x77);
    EXPECT_EQ(r.Call("advapi32!RegOpenKeyW", {r.Root(kHKLM), r.S.Wide("SOFTWARE"), out}).Rax, 0u);
    EXPECT_NE(r.F.PeekLe(out, r.F.PointerSize()), 0u);
    // No result pointer: 87, the last error untouched.
    TApiCallResult bad = r.Call("advapi32!RegOpenKeyExA", {r.Root(kHKLM), r.S.Ansi("SOFTWARE"), 0, kAllAccess, 0});
    EXPECT_EQ(bad.Rax, API_ERROR_INVALID_PARAMETER);
    // The registry calls give their error as the return value. The last error still holds what the
    // fixture set before the call.
    EXPECT_EQ(bad.LastError, TApiCallFixture::kErrorBefore);
    bad = r.Call("advapi32!RegCreateKeyA", {r.Root(kHKLM), r.S.Ansi("SOFTWARE"), 0});
    EXPECT_EQ(bad.Rax, 87u);
    // A key handle of another object type.
    const std::uint64_t event = r.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    // The event handle is valid but names no key, and 0x4444 was handed out by no call in this
    // test. Both are answered alike, with ERROR_INVALID_HANDLE.
    EXPECT_EQ(r.Open(event, "X").Error, API_ERROR_INVALID_HANDLE);
    EXPECT_EQ(r.Open(0x4444, "X").Error, API_ERROR_INVALID_HANDLE);
  }
}

// The older create call also makes missing levels, here A and then B, without a class or
// disposition. RegOpenCurrentUser takes the access first and the result pointer second, and its
// handle must stand for the same key as HKCU.
TEST(RegistryHandlers, RegCreateKeyAndRegOpenCurrentUser) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    const std::uint64_t h = r.S.Cell(0x77);
    EXPECT_EQ(r.Call("advapi32!RegCreateKeyW", {r.Root(kHKCU), r.S.Wide("A\\B"), h}).Rax, 0u);
    EXPECT_NE(r.F.PeekLe(h, r.F.PointerSize()), 0u);
    EXPECT_NE(r.KeyAt(std::string(kUserPath) + "A\\B"), nullptr);
    const std::uint64_t cu = r.S.Cell(0x77);
    EXPECT_EQ(r.Call("advapi32!RegOpenCurrentUser", {kAllAccess, cu}).Rax, 0u);
    const std::uint64_t handle = r.F.PeekLe(cu, r.F.PointerSize());
    TEmuHandleEntry* e = EmuGetHandleEntry(r.F.Process, TEmuHandle(handle));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(reinterpret_cast<TEmuKeyObject*>(e->Object)->Key, r.KeyAt("Registry\\User\\S-1-5-21"));
    // A null result pointer is ERROR_INVALID_PARAMETER, as for the other open and create calls.
    EXPECT_EQ(r.Call("advapi32!RegOpenCurrentUser", {kAllAccess, 0}).Rax, 87u);
  }
}

// Every value type written through the A and the W form and read back
// through both: string types are kept as 8-bit text.
TEST(RegistryHandlers, ValuesOfEveryTypeRoundTripThroughBothForms) {
  // The same value in both encodings. The strings are built with explicit counts so that their
  // terminators belong to the data: "C:\x.exe" is 8 characters plus a NUL, so 9 bytes in the A
  // form and 18 in the W form. For the non-text types both columns are equal.
  struct Case {
    const char* Name;
    std::uint32_t Type;
    std::vector<std::uint8_t> Ansi;  // what the A form writes and reads
    std::vector<std::uint8_t> Wide;  // what the W form writes and reads
  } cases[] = {
      {"Sz", kRegSz, Bytes(std::string("C:\\x.exe", 9)), WideBytes(std::u16string(u"C:\\x.exe", 9))},
      {"Expand", kRegExpandSz, Bytes(std::string("%TEMP%\\a", 9)),
       WideBytes(std::u16string(u"%TEMP%\\a", 9))},
      {"Multi", kRegMultiSz, Bytes(std::string("one\0two\0\0", 9)),
       WideBytes(std::u16string(u"one\0two\0\0", 9))},
      {"Latin", kRegSz, {'c', 'a', 'f', 0xE9, 0}, {'c', 0, 'a', 0, 'f', 0, 0xE9, 0, 0, 0}},
      {"Dword", kRegDword, {0x78, 0x56, 0x34, 0x12}, {0x78, 0x56, 0x34, 0x12}},
      {"Qword", kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"Binary", kRegBinary, {0, 0xFF, 0, 0x80, 0x11}, {0, 0xFF, 0, 0x80, 0x11}},
      {"Empty", kRegBinary, {}, {}},
  };
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    const TReg::TKey k = r.Create(r.Root(kHKCU), "Values");
    ASSERT_EQ(k.Error, 0u);
    // The second pass writes the same names again through the W form, so it also covers replacing
    // an existing value.
    for (bool writeWide : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (writeWide ? " written W" : " written A"));
        const std::uint64_t error =
            writeWide ? r.SetW(k.Handle, c.Name, c.Type, c.Wide) : r.SetA(k.Handle, c.Name, c.Type, c.Ansi);
        EXPECT_EQ(error, 0u);
        const TEmuRegItem* v = r.ValueAt(std::string(kUserPath) + "Values", c.Name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->Type, c.Type);
        // The stored bytes must be the A form whichever call wrote them. "Latin" shows the
        // mapping: the unit E9 00 is stored as the single byte E9, and a W read widens it back to
        // E9 00.
        EXPECT_EQ(std::vector<std::uint8_t>(v->Data, v->Data + v->DataLength), c.Ansi);
        for (bool readWide : {false, true}) {
          const std::vector<std::uint8_t>& want = readWide ? c.Wide : c.Ansi;
          // 64 bytes is more than any case needs, the longest being 18, so no buffer rule comes
          // into play.
          const TReg::TQuery q = r.Query(k.Handle, c.Name, readWide, 64);
          EXPECT_EQ(q.Error, 0u);
          EXPECT_EQ(q.Type, c.Type);
          EXPECT_EQ(q.Size, want.size());
          // Just the data's own bytes are compared; what follows them in the buffer is the subject
          // of the next test.
          EXPECT_EQ(std::vector<std::uint8_t>(q.Data.begin(), q.Data.begin() + want.size()), want);
        }
      }
    }
    // The value's size alone, without a buffer.
    const std::uint64_t size = r.S.Cell(0);
    EXPECT_EQ(r.Call("advapi32!RegQueryValueExW", {k.Handle, r.S.Wide("Sz"), 0, 0, 0, size}).Rax, 0u);
    // The W form reports the widened size although it writes no data: 9 stored bytes times 2.
    EXPECT_EQ(r.F.PeekLe(size, 4), 18u);
    // A buffer without its size is refused.
    EXPECT_EQ(r.Call("advapi32!RegQueryValueExA", {k.Handle, r.S.Ansi("Sz"), 0, 0, r.S.Cell(), 0}).Rax, 87u);
    EXPECT_EQ(r.Query(k.Handle, "Missing", false, 8).Error, API_ERROR_FILE_NOT_FOUND);
  }
}

// Short and exact buffers: a string value read through the W form needs
// twice its stored size; a terminator is added only where there is room.
TEST(RegistryHandlers, QueriesWithShortAndExactBuffers) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    const TReg::TKey k = r.Create(r.Root(kHKCU), "Buffers");
    ASSERT_EQ(r.SetW(k.Handle, "Two", kRegSz, {'a', 0, 'b', 0, 0, 0}), 0u);
    // Three UTF-16 units, 6 bytes, are kept as 3 bytes including the terminator.
    EXPECT_EQ(r.Stored(std::string(kUserPath) + "Buffers", "Two"), (std::vector<std::uint8_t>{'a', 'b', 0}));
    // Stored without a terminator, since the size given is 3. It is the value that shows when a
    // query adds one.
    ASSERT_EQ(r.SetA(k.Handle, "Three", kRegSz, {'x', 'y', 'z'}), 0u);
    // Error 234 is ERROR_MORE_DATA. Size is the size of the value's data in the form asked for,
    // both on success and when the buffer is short; an added terminator is not counted.
    struct Case {
      const char* Name;
      bool Wide;
      std::uint32_t Capacity;
      std::uint64_t Error;
      std::uint32_t Size;
      // Each list runs at least one byte past what may be written, to catch a stray write. "Three"
      // read as W takes 6 bytes: a capacity of 8 leaves 2 for a wide terminator, while 7 leaves
      // only 1, so the seventh byte stays 0xEE.
      std::vector<std::uint8_t> Written;  // the buffer's first bytes after the call
    } cases[] = {
        {"Two", false, 3, 0, 3, {'a', 'b', 0, 0xEE}},
        {"Two", true, 4, 234, 6, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"Two", true, 6, 0, 6, {'a', 0, 'b', 0, 0, 0, 0xEE}},
        {"Three", false, 4, 0, 3, {'x', 'y', 'z', 0, 0xEE}},
        {"Three", false, 3, 0, 3, {'x', 'y', 'z', 0xEE}},
        {"Three", false, 2, 234, 3, {0xEE, 0xEE, 0xEE}},
        {"Three", true, 8, 0, 6, {'x', 0, 'y', 0, 'z', 0, 0, 0, 0xEE}},
        {"Three", true, 7, 0, 6, {'x', 0, 'y', 0, 'z', 0, 0xEE}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (c.Wide ? " W " : " A ") + std::to_string(c.Capacity));
      const TReg::TQuery q = r.Query(k.Handle, c.Name, c.Wide, c.Capacity);
      EXPECT_EQ(q.Error, c.Error);
      EXPECT_EQ(q.Size, c.Size);
      // The query buffer holds the capacity plus 8 bytes, so these lists never run past its end.
      EXPECT_EQ(std::vector<std::uint8_t>(q.Data.begin(), q.Data.begin() + c.Written.size()), c.Written);
      if (c.Error) {
        EXPECT_EQ(q.Type, kRegSz) << "the type is written before the size check";
      }
    }
  }
}

// The value calls take the predefined keys as keys, in both bitnesses;
// closing one is not a handle close.
TEST(RegistryHandlers, ValueCallsAcceptThePredefinedKeys) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    const std::uint64_t hkcu = r.Root(kHKCU);
    EXPECT_EQ(r.SetA(hkcu, "Top", kRegDword, {1, 0, 0, 0}), 0u);
    // The predefined key reached the real user key: the value is found there by its native path.
    EXPECT_EQ(r.Stored(kUserPath, "Top"), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(r.Query(hkcu, "Top", false, 4).Error, 0u);
    // The length cell gives the room in characters on input. Four bytes are compared below, so the
    // terminator after "Top" is checked too.
    const std::uint64_t name = r.S.Take(32), length = r.S.Cell(16);
    // Index 0 finds "Top", so this relies on the initial user key holding no value ahead of it.
    EXPECT_EQ(r.Call("advapi32!RegEnumValueA", {hkcu, 0, name, length, 0, 0, 0, 0}).Rax, 0u);
    EXPECT_EQ(r.F.Peek(name, 4), Bytes(std::string("Top", 4)));
    EXPECT_EQ(r.Call("advapi32!RegFlushKey", {hkcu}).Rax, 0u);
    EXPECT_EQ(r.Call("advapi32!RegDeleteValueA", {hkcu, r.S.Ansi("Top")}).Rax, 0u);
    EXPECT_EQ(r.ValueAt(kUserPath, "Top"), nullptr);
    // The shell's value shortcuts go the same way.
    EXPECT_EQ(r.Call("shlwapi!SHSetValueA", {hkcu, 0, r.S.Ansi("Sh"), kRegSz, r.S.Ansi("v"), 2}).Rax, 0u);
    EXPECT_EQ(r.Stored(kUserPath, "Sh"), Bytes(std::string("v", 2)));
    TApiCallResult close = r.Call("advapi32!RegCloseKey", {hkcu});
    // Error 6 is ERROR_INVALID_HANDLE. Unlike the missing result pointer of an open, this failure
    // also sets the last error.
    EXPECT_EQ(close.Rax, 6u);
    EXPECT_EQ(close.LastError, API_ERROR_INVALID_HANDLE);
    const TReg::TKey k = r.Open(hkcu, "Software");
    EXPECT_EQ(r.Call("advapi32!RegCloseKey", {k.Handle}).Rax, 0u);
    // The first close released the handle, so the second finds nothing to close.
    EXPECT_EQ(r.Call("advapi32!RegCloseKey", {k.Handle}).Rax, 6u);
    // A handle of another object type is closed all the same.
    const std::uint64_t event = r.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    EXPECT_EQ(r.Call("advapi32!RegCloseKey", {event}).Rax, 0u);
  }
}

// Texts the registry cannot keep are refused, never stored cut: data over
// the limit, names over theirs, UTF-16 text with a character beyond 8 bits.
TEST(RegistryHandlers, TextsAndDataThatCannotBeKeptAreRefused) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    const TReg::TKey k = r.Create(r.Root(kHKCU), "Refused");
    const std::string at = std::string(kUserPath) + "Refused";
    const std::uint64_t key = k.Handle;
    // Too much data.
    std::vector<std::uint8_t> big(API_REG_DATA_LIMIT + 1, 'x');
    TApiCallResult c = r.Call("advapi32!RegSetValueExA", {key, r.S.Ansi("Big"), 0, kRegBinary, r.S.Bytes(big), big.size()});
    EXPECT_EQ(c.Rax, 234u);
    EXPECT_EQ(c.LastError, API_ERROR_MORE_DATA);
    big.pop_back();
    EXPECT_EQ(r.SetA(key, "Big", kRegBinary, big), 0u) << "the limit itself is stored";
    EXPECT_EQ(r.Stored(at, "Big").size(), big.size());
    // A UTF-16 string value of the same size narrows to half of it.
    std::vector<std::uint8_t> wideText(2 * big.size(), 0);
    // Sets the low byte of each unit but the last, because the loop stops 2 bytes early. The last
    // unit stays 0 and is the terminator.
    for (std::size_t i = 0; i + 2 < wideText.size(); i += 2) wideText[i] = 'w';
    EXPECT_EQ(r.SetW(key, "BigText", kRegSz, wideText), 0u);
    EXPECT_EQ(r.Stored(at, "BigText").size(), big.size());
    // A value name over its limit.
    EXPECT_EQ(r.SetA(key, std::string(8192, 'n'), kRegDword, {1, 0, 0, 0}), 234u);
    EXPECT_EQ(r.SetA(key, std::string(8191, 'n'), kRegDword, {1, 0, 0, 0}), 0u);
    // UTF-16 beyond 8 bits, in data, value names, key names and classes.
    const std::vector<std::uint8_t> ghost = WideBytes(std::u16string(u"a\u0101b\0", 4));
    c = r.Call("advapi32!RegSetValueExW", {key, r.S.Wide("Ghost"), 0, kRegSz, r.S.Bytes(ghost), ghost.size()});
    EXPECT_EQ(c.Rax, 1113u);
    EXPECT_EQ(r.ValueAt(at, "Ghost"), nullptr);
    // The low byte of U+0100 is 0, so cutting the name to 8 bits would make it "G". That is why
    // the check below looks for a value of that name.
    c = r.Call("advapi32!RegSetValueExW", {key, r.S.Wide(u"G\u0100"), 0, kRegDword, r.S.Cell(1), 4});
    EXPECT_EQ(c.Rax, 1113u);
    EXPECT_EQ(r.ValueAt(at, "G"), nullptr);
    const std::uint64_t h = r.S.Cell(0x77);
    c = r.Call("advapi32!RegCreateKeyExW", {key, r.S.Wide(u"K\u0141"), 0, 0, 0, kAllAccess, 0, h, 0});
    EXPECT_EQ(c.Rax, 1113u);
    // The cell held 0x77, so the refused create has written a 0 handle.
    EXPECT_EQ(r.F.PeekLe(h, r.F.PointerSize()), 0u);
    // The name "K" alone would be acceptable; only the class cannot be kept. The key must not be
    // left behind without its class.
    c = r.Call("advapi32!RegCreateKeyExW", {key, r.S.Wide("K"), 0, r.S.Wide(u"\u2603"), 0, kAllAccess, 0, h, 0});
    EXPECT_EQ(c.Rax, 1113u);
    EXPECT_EQ(r.KeyAt(at + "\\K"), nullptr);
    // A lookup of such a name finds nothing (the low bytes would name "A").
    ASSERT_EQ(r.Create(key, "A").Error, 0u);
    // U+0141 has the low byte 0x41, which is "A", a key that exists. A lookup therefore answers
    // "not found" and not the conversion error that the writing calls give.
    c = r.Call("advapi32!RegOpenKeyExW", {key, r.S.Wide(u"\u0141"), 0, kAllAccess, h});
    EXPECT_EQ(c.Rax, 2u);
    // Only the text counts: units after the terminator are no text.
    const std::vector<std::uint8_t> tail = WideBytes(std::u16string(u"ok\0\u4E00\u4E8C", 5));
    EXPECT_EQ(r.SetW(key, "Tail", kRegSz, tail), 0u);
    EXPECT_EQ(r.Stored(at, "Tail"), (std::vector<std::uint8_t>{'o', 'k', 0, 0x00, 0x8C}));
    // In a REG_MULTI_SZ a single NUL only ends one string. The list goes on to U+0100 before its
    // closing pair of NULs, so that character is part of the text and the whole value is refused.
    const std::vector<std::uint8_t> multi = WideBytes(std::u16string(u"a\0\u0100\0\0", 5));
    EXPECT_EQ(r.SetW(key, "Multi", kRegMultiSz, multi), 1113u) << "every string of the list counts";
    // Unreadable data: ERROR_NOACCESS.
    c = r.Call("advapi32!RegSetValueExA", {key, r.S.Ansi("Nowhere"), 0, kRegBinary, 0x10, 4});
    EXPECT_EQ(c.Rax, 998u);
    EXPECT_EQ(r.ValueAt(at, "Nowhere"), nullptr);
  }
}

// The enumerations and RegQueryInfoKey write names and classes with their
// terminator: a buffer of exactly the text's length is too short.
TEST(RegistryHandlers, EnumeratedNamesAndClassesAreTerminated) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    for (bool wide : {false, true}) {
      SCOPED_TRACE(wide ? "W" : "A");
      TReg r(is64);
      // Bytes per character: capacities and name lengths count characters, while data sizes and
      // the bytes compared here are multiplied by this.
      const unsigned unit = wide ? 2 : 1;
      const TReg::TKey parent = r.Create(r.Root(kHKCU), "Enum");
      const std::uint64_t child = r.CreateWithClass(parent.Handle, "Child", "Cls");
      ASSERT_EQ(r.SetA(parent.Handle, "Val", kRegSz, Bytes(std::string("data", 5))), 0u);
      // The bytes a call should write for a text in the current form, including one terminator of
      // the form's width: "Cls" is 4 bytes for A and 8 for W.
      auto text = [&](const std::string& s) {
        std::vector<std::uint8_t> b;
        for (char ch : s) {
          b.push_back(std::uint8_t(ch));
          if (wide) b.push_back(0);
        }
        b.insert(b.end(), unit, 0);
        return b;
      };
      const char* suffix = wide ? "W" : "A";
      // "Child" has 5 characters and needs 6 with its terminator, so the first pass is one short
      // and the second fits exactly.
      for (std::uint32_t capacity : {5u, 6u}) {
        SCOPED_TRACE(capacity);
        const bool fits = capacity == 6;
        // RegEnumKey: the count is a value.
        std::uint64_t name = r.S.Bytes(std::vector<std::uint8_t>(16, 0xEE));
        TApiCallResult c = r.Call(std::string("advapi32!RegEnumKey") + suffix, {parent.Handle, 0, name, capacity});
        EXPECT_EQ(c.Rax, fits ? 0u : 234u);
        EXPECT_EQ(r.F.Peek(name, 6 * unit), fits ? text("Child") : std::vector<std::uint8_t>(6 * unit, 0xEE));
        // RegEnumKeyEx: name and class.
        name = r.S.Bytes(std::vector<std::uint8_t>(16, 0xEE));
        // On input the cell counts the room including the terminator; on success it comes back as
        // the length without it, so 6 turns into 5. After a failure it keeps the input.
        const std::uint64_t nameLength = r.S.Cell(capacity);
        const std::uint64_t cls = r.S.Bytes(std::vector<std::uint8_t>(16, 0xEE));
        // Exactly enough for "Cls" and its terminator in both passes, so only the name decides
        // whether the call succeeds.
        const std::uint64_t clsLength = r.S.Cell(4);
        const std::uint64_t time = r.S.Cell(0x77);
        c = r.Call(std::string("advapi32!RegEnumKeyEx") + suffix,
                   {parent.Handle, 0, name, nameLength, 0, cls, clsLength, time});
        EXPECT_EQ(c.Rax, fits ? 0u : 234u);
        EXPECT_EQ(r.F.PeekLe(nameLength, 4), fits ? 5u : capacity);
        if (fits) {
          EXPECT_EQ(r.F.Peek(name, 6 * unit), text("Child"));
          EXPECT_EQ(r.F.Peek(cls, 4 * unit), text("Cls"));
          EXPECT_EQ(r.F.PeekLe(clsLength, 4), 3u);
        }
        // Checked in both passes: the write time is given even when the name does not fit.
        EXPECT_EQ(r.F.PeekLe(time, 8), r.KeyAt(std::string(kUserPath) + "Enum\\Child")->LastWriteTime);
        // RegEnumValue: a short name writes neither name nor data, but the
        // type and the data size.
        const std::uint32_t valueCapacity = capacity - 2;  // "Val": 3 then 4
        name = r.S.Bytes(std::vector<std::uint8_t>(16, 0xEE));
        const std::uint64_t valueLength = r.S.Cell(valueCapacity);
        const std::uint64_t type = r.S.Cell(0x77), data = r.S.Bytes(std::vector<std::uint8_t>(16, 0xEE));
        const std::uint64_t dataSize = r.S.Cell(16);
        c = r.Call(std::string("advapi32!RegEnumValue") + suffix,
                   {parent.Handle, 0, name, valueLength, 0, type, data, dataSize});
        EXPECT_EQ(c.Rax, fits ? 0u : 234u);
        EXPECT_EQ(r.F.PeekLe(type, 4), kRegSz);
        // The size of "data" with its terminator, 5 characters, in the bytes of the current form.
        // The cell started as 16, so the value shows it was written even when the name is too
        // short.
        EXPECT_EQ(r.F.PeekLe(dataSize, 4), 5u * unit);
        EXPECT_EQ(r.F.PeekLe(valueLength, 4), fits ? 3u : valueCapacity);
        EXPECT_EQ(r.F.Peek(name, 4 * unit), fits ? text("Val") : std::vector<std::uint8_t>(4 * unit, 0xEE));
        EXPECT_EQ(r.F.Peek(data, 5 * unit), fits ? text("data") : std::vector<std::uint8_t>(5 * unit, 0xEE));
      }
      // RegQueryInfoKey of the child: its class with a terminator; the
      // counts are written also when the class does not fit.
      for (std::uint32_t capacity : {3u, 4u}) {
        const std::uint64_t cls = r.S.Bytes(std::vector<std::uint8_t>(16, 0xEE));
        const std::uint64_t clsLength = r.S.Cell(capacity), subkeys = r.S.Cell(0x77), values = r.S.Cell(0x77);
        TApiCallResult c = r.Call(std::string("advapi32!RegQueryInfoKey") + suffix,
                                  {child, cls, clsLength, 0, subkeys, 0, 0, values, 0, 0, 0, 0});
        EXPECT_EQ(c.Rax, capacity == 4 ? 0u : 234u);
        // The length without the terminator in both passes. In the short pass this equals the
        // input, so that pass cannot show whether the cell was written.
        EXPECT_EQ(r.F.PeekLe(clsLength, 4), 3u);
        EXPECT_EQ(r.F.PeekLe(subkeys, 4), 0u);
        EXPECT_EQ(r.F.PeekLe(values, 4), 0u);
        if (capacity == 4) {
          EXPECT_EQ(r.F.Peek(cls, 4 * unit), text("Cls"));
        }
      }
      // The parent's counts and longest entries (the W form counts data
      // in UTF-16 bytes).
      std::vector<std::uint64_t> out;
      for (int i = 0; i < 9; ++i) out.push_back(r.S.Cell(0x77));
      TApiCallResult c = r.Call(std::string("advapi32!RegQueryInfoKey") + suffix,
                                {parent.Handle, 0, out[0], 0, out[1], out[2], out[3], out[4], out[5],
                                 out[6], out[7], out[8]});
      EXPECT_EQ(c.Rax, 0u);
      // The parent has no class (0), one subkey "Child" (5) with class "Cls" (3), and one value
      // "Val" (3) whose data is 5 characters, so 5 bytes for A and 10 for W. The security
      // descriptor size is reported as 0.
      const std::uint64_t expect[] = {0, 1, 5, 3, 1, 3, 5u * unit, 0};
      // The ninth cell is left out because it holds an 8-byte time, which is compared on its own
      // below.
      for (int i = 0; i < 8; ++i) EXPECT_EQ(r.F.PeekLe(out[i], 4), expect[i]) << "field " << i;
      EXPECT_EQ(r.F.PeekLe(out[8], 8), r.KeyAt(std::string(kUserPath) + "Enum")->LastWriteTime);
      // Past the end.
      EXPECT_EQ(r.Call(std::string("advapi32!RegEnumKey") + suffix, {parent.Handle, 1, r.S.Take(16), 16}).Rax, 259u);
      // The end of the list is reported even though every buffer and length pointer is null, so
      // the index is what decides the result here.
      EXPECT_EQ(r.Call(std::string("advapi32!RegEnumValue") + suffix,
                       {parent.Handle, 1, 0, 0, 0, 0, 0, 0}).Rax,
                259u);
    }
  }
}

// RegQueryValue reads a subkey's default value; a missing one reads as the
// empty string.
TEST(RegistryHandlers, QueryValueOfAMissingDefaultIsTheEmptyString) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    const TReg::TKey k = r.Create(r.Root(kHKCU), "Defaults\\Set");
    // The empty name is the key's default value, the one RegQueryValue reads.
    ASSERT_EQ(r.SetA(k.Handle, "", kRegSz, Bytes(std::string("dflt", 5))), 0u);
    ASSERT_EQ(r.Create(r.Root(kHKCU), "Defaults\\Unset").Error, 0u);
    // The capacity is in bytes for the W form as well: an empty wide string needs 2, so a capacity
    // of 1 gives error 234. Data stays empty for the failing cases, where no content is compared.
    struct Case {
      const char* Export;
      const char* Subkey;
      std::uint32_t Capacity;
      std::uint64_t Error;
      std::vector<std::uint8_t> Data;  // size = data size
    } cases[] = {
        {"advapi32!RegQueryValueA", "Defaults\\Unset", 8, 0, {0}},
        {"advapi32!RegQueryValueW", "Defaults\\Unset", 8, 0, {0, 0}},
        {"advapi32!RegQueryValueW", "Defaults\\Unset", 1, 234, {}},
        {"advapi32!RegQueryValueA", "Defaults\\Set", 8, 0, {'d', 'f', 'l', 't', 0}},
        {"advapi32!RegQueryValueW", "Defaults\\Set", 10, 0, {'d', 0, 'f', 0, 'l', 0, 't', 0, 0, 0}},
        {"advapi32!RegQueryValueA", "Defaults\\Set", 4, 234, {}},
        {"advapi32!RegQueryValueA", "Defaults\\Gone", 8, 2, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Export) + " " + c.Subkey + " " + std::to_string(c.Capacity));
      const bool wide = std::string(c.Export).back() == 'W';
      const std::uint64_t data = r.S.Bytes(std::vector<std::uint8_t>(16, 0xEE));
      const std::uint64_t size = r.S.Cell(c.Capacity);
      EXPECT_EQ(r.Call(c.Export, {r.Root(kHKCU), r.Text(c.Subkey, wide), data, size}).Rax, c.Error);
      // With no such subkey there is no value to describe, so the size and buffer are not checked.
      if (c.Error == 2) continue;
      if (c.Error == 0) {
        EXPECT_EQ(r.F.PeekLe(size, 4), c.Data.size());
        EXPECT_EQ(r.F.Peek(data, c.Data.size()), c.Data);
      } else {
        // The first byte is still the filling, so a short buffer gets no cut text.
        EXPECT_EQ(r.F.Peek(data, 1)[0], 0xEE);
      }
    }
    // Without a subkey, the key itself; the handle table keeps no
    // temporary handle.
    const std::uint32_t inUse = r.F.Process->HandleTable.InUse;
    const std::uint64_t size = r.S.Cell(8);
    EXPECT_EQ(r.Call("advapi32!RegQueryValueA", {k.Handle, 0, r.S.Take(8), size}).Rax, 0u);
    EXPECT_EQ(r.F.PeekLe(size, 4), 5u);
    // A null data pointer asks for the size only and succeeds.
    EXPECT_EQ(r.Call("advapi32!RegQueryValueA", {r.Root(kHKCU), r.S.Ansi("Defaults\\Set"), 0, size}).Rax, 0u);
    EXPECT_EQ(r.F.Process->HandleTable.InUse, inUse);
  }
}

// Deletes in an order where each step depends on the one before, then covers a key deleted while
// open, and values deleted by name and by access right.
TEST(RegistryHandlers, DeletingKeysAndValues) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    const std::uint64_t hkcu = r.Root(kHKCU);
    const TReg::TKey inner = r.Create(hkcu, "Del\\Inner");
    ASSERT_EQ(inner.Error, 0u);
    // Closed before the deletions, since a key with an open handle would stay in the tree until
    // its last close and "Del" could not be emptied.
    EXPECT_EQ(r.Call("advapi32!RegCloseKey", {inner.Handle}).Rax, 0u);
    // The order of the cases matters. "Del" is refused with 145, ERROR_DIR_NOT_EMPTY, while
    // "Inner" exists; deleting "Inner" a second time gives 2, and only then can "Del" go. Error 5
    // is ERROR_ACCESS_DENIED.
    struct Case {
      std::uint64_t Root;
      const char* Path;
      std::uint64_t Error;
    } cases[] = {
        {r.Root(kHKLM), "SOFTWARE", 5},
        {hkcu, "Del", 145},
        {hkcu, "Del\\Missing", 2},
        {hkcu, "Del\\Inner", 0},
        {hkcu, "Del\\Inner", 2},
        {hkcu, "Del", 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Path);
      EXPECT_EQ(r.Call("advapi32!RegDeleteKeyA", {c.Root, r.S.Ansi(c.Path)}).Rax, c.Error);
    }
    EXPECT_EQ(r.KeyAt(std::string(kUserPath) + "Del"), nullptr);
    // A null subkey is an error and does not mean the key itself, unlike in the open calls.
    EXPECT_EQ(r.Call("advapi32!RegDeleteKeyA", {hkcu, 0}).Rax, 87u);
    // An open key goes when its last handle does.
    const TReg::TKey open = r.Create(hkcu, "Open");
    EXPECT_EQ(r.Call("advapi32!RegDeleteKeyW", {hkcu, r.S.Wide("Open")}).Rax, 0u);
    // The delete call succeeded but the key is only marked, and the lookup still finds it until
    // the close below.
    EXPECT_NE(r.KeyAt(std::string(kUserPath) + "Open"), nullptr);
    EXPECT_EQ(r.Call("advapi32!RegCloseKey", {open.Handle}).Rax, 0u);
    EXPECT_EQ(r.KeyAt(std::string(kUserPath) + "Open"), nullptr);
    // Values.
    const TReg::TKey k = r.Create(hkcu, "Vals");
    ASSERT_EQ(r.SetA(k.Handle, "V", kRegDword, {1, 0, 0, 0}), 0u);
    // The value was stored as "V" and is deleted as "v": value names are matched without regard to
    // case.
    EXPECT_EQ(r.Call("advapi32!RegDeleteValueW", {k.Handle, r.S.Wide("v")}).Rax, 0u);
    EXPECT_EQ(r.Call("advapi32!RegDeleteValueA", {k.Handle, r.S.Ansi("V")}).Rax, 2u);
    // Without KEY_SET_VALUE.
    ASSERT_EQ(r.SetA(k.Handle, "W", kRegDword, {1, 0, 0, 0}), 0u);
    // 0x20019 is KEY_READ, which includes querying and enumerating but not setting values. Opening
    // succeeds; it is the later delete that is refused.
    const TReg::TKey readOnly = r.Open(hkcu, "Vals", false, 0x20019);
    TApiCallResult c = r.Call("advapi32!RegDeleteValueA", {readOnly.Handle, r.S.Ansi("W")});
    EXPECT_EQ(c.Rax, 5u);
    // The native status is recorded next to the Win32 error, so the two must agree.
    EXPECT_EQ(c.LastStatus, std::uint32_t(STATUS_ACCESS_DENIED));
  }
}

// RegNotifyChangeKeyValue never reports a change: an asynchronous request
// returns at once, a synchronous one waits for ever.
TEST(RegistryHandlers, NotifyReturnsAtOnceWhenAsynchronousAndWaitsOtherwise) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    TEmuMachine* m = r.F.Machine();
    const std::uint64_t event = r.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    // A second live thread gives the scheduler something to switch to. With only one thread the
    // same wait behaves differently, as the last part of the test shows.
    r.F.NewThread(r.F.Process);
    m->LiveThreads = 2;
    const std::uint32_t tick = EmuGetTickCount(m);
    // The arguments after the key are the subtree flag, the filter, the event and the asynchronous
    // flag.
    TApiCallResult c = r.Call("advapi32!RegNotifyChangeKeyValue", {r.Root(kHKCU), 1, 4, event, 1});
    EXPECT_EQ(c.Rax, 0u);
    EXPECT_EQ(EmuGetTickCount(m), tick);
    // Goes to the fixture directly, because the wrapper of TReg would report a call that does not
    // return as a failure.
    c = r.F.Call("advapi32!RegNotifyChangeKeyValue", {r.Root(kHKCU), 1, 4, 0, 0});
    EXPECT_FALSE(c.Returned);
    EXPECT_EQ(c.Stop, EMU_STEP_SWITCH);
    // No deadline is set, so time alone will not wake the thread.
    EXPECT_EQ(r.F.Thread->WaitDeadline, EMU_NO_DEADLINE);
    // Ends the pending wait by hand, so that the same thread can make the next call.
    EmuEndWait(r.F.Thread, 0);
    // Alone, the thread skips the clock ahead instead.
    m->LiveThreads = 1;
    c = r.Call("advapi32!RegNotifyChangeKeyValue", {r.Root(kHKCU), 1, 4, 0, 0});
    EXPECT_EQ(c.Rax, 0u);
    // The single thread cannot be switched away from, so the call returns after moving the clock
    // 10000 ticks forward. The start value was taken before both earlier calls, so it also shows
    // that neither of them moved the clock.
    EXPECT_EQ(EmuGetTickCount(m), tick + 10000);
  }
}

// Each of these calls adds four 16-bit words: a number that differs per call, the low half of the
// key, a hash of the name, and one last word that depends on the call.
TEST(RegistryHandlers, CreateOpenAndSetLeaveTheirTraceEntries) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    r.F.Machine()->TraceFlags |= EMU_TRACE_API;
    // The trace keeps 16 bits of each hash, so the expected value is cut the same way.
    auto hash = [](const std::string& t) { return std::uint16_t(EmuApiTraceHash(t.data(), t.size())); };
    // The words added since the count was taken; the count has to be saved right before the call
    // under test, or other calls' entries would be included.
    auto added = [&](std::uint32_t before) {
      return std::vector<std::uint16_t>(r.F.Process->TraceEntries + before,
                                        r.F.Process->TraceEntries + r.F.Process->TraceCount);
    };
    std::uint32_t before = r.F.Process->TraceCount;
    TReg::TKey k = r.Open(r.Root(kHKLM), "S");
    // 0x0002 is the low half of HKLM, 0x80000002. The last word of an open is 0 although the call
    // gives a handle.
    EXPECT_EQ(added(before), (std::vector<std::uint16_t>{6627, 0x0002, hash("S"), 0}));
    before = r.F.Process->TraceCount;
    k = r.Create(r.Root(kHKCU), "T", true);
    // The last word of a create is the low half of the new handle. The name was passed as UTF-16
    // but is hashed as its 8-bit text, so both forms leave the same entry.
    EXPECT_EQ(added(before), (std::vector<std::uint16_t>{6606, 0x0001, hash("T"), std::uint16_t(k.Handle)}));
    before = r.F.Process->TraceCount;
    ASSERT_EQ(r.SetA(k.Handle, "N", kRegBinary, {1, 2}), 0u);
    // The explicit length makes this the same two bytes as the value's data, which the last word
    // of a set entry hashes.
    const std::string data("\x01\x02", 2);
    EXPECT_EQ(added(before), (std::vector<std::uint16_t>{6650, std::uint16_t(k.Handle), hash("N"), hash(data)}));
  }
}

// ---------------------------------------------------------------------------
// The native calls.

TEST(RegistryNative, CreateOpenSetQueryAndDeleteThroughTheNtCalls) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    const std::uint64_t h = r.S.Cell(), d = r.S.Cell(0x77);
    const std::uint64_t cls = r.S.UnicodeString("Cls");
    // The 7 is the title index and the 0 before the last argument is the options; the index and
    // the class are checked on the stored key below.
    TApiCallResult c = r.Call("ntdll!NtCreateKey",
                              {h, kAllAccess, r.S.Attributes("\\Registry\\User\\S-1-5-21\\Native"), 7, cls, 0, d});
    ASSERT_EQ(c.Rax, 0u);
    EXPECT_EQ(r.F.PeekLe(d, 4), 1u);
    const std::uint64_t key = r.F.PeekLe(h, r.F.PointerSize());
    const TEmuRegKey* made = r.KeyAt(std::string(kUserPath) + "Native");
    ASSERT_NE(made, nullptr);
    // The title index and the class belong to the item that holds the key in its parent, not to
    // the key object itself.
    EXPECT_EQ(made->OwningItem->TitleIndex, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(made->OwningItem->Data), 3), "Cls");
    // Relative to a root directory handle; ZwOpenKey is the same handler.
    c = r.Call("ntdll!ZwOpenKey", {h, kAllAccess, r.S.Attributes("native", 0)});
    EXPECT_EQ(c.Rax, std::uint32_t(STATUS_OBJECT_NAME_NOT_FOUND)) << "relative to the native root there is no such key";
    // The empty subkey gives a real handle of the user key, because the native calls need one as a
    // root directory. The key was made as "Native", so the lookup below also ignores case.
    const std::uint64_t user = r.Open(r.Root(kHKCU), "").Handle;
    const std::uint64_t opened = r.S.Cell();
    c = r.Call("ntdll!ZwOpenKey", {opened, kAllAccess, r.S.Attributes("native", user)});
    EXPECT_EQ(c.Rax, 0u);
    // This second handle has to be closed: a handle left open would keep the key alive past the
    // final close at the end of the test.
    EXPECT_EQ(r.Call("ntdll!NtClose", {r.F.PeekLe(opened, r.F.PointerSize())}).Rax, 0u);
    // The same empty name opens the key again through RegOpenKeyEx, so that rule belongs to the
    // Win32 layer alone.
    c = r.Call("ntdll!NtOpenKey", {h, kAllAccess, r.S.Attributes("", user)});
    EXPECT_EQ(c.Rax, std::uint32_t(STATUS_OBJECT_NAME_NOT_FOUND)) << "the native open has no empty name";
    // The address 0x10 cannot take the resulting handle.
    c = r.Call("ntdll!NtOpenKey", {0x10, kAllAccess, r.S.Attributes("native", user)});
    EXPECT_EQ(c.Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    // Values: string data arrive as UTF-16 and are halved; an odd size
    // loses its last byte.
    struct Set {
      const char* Name;
      std::uint32_t Type;
      std::vector<std::uint8_t> Data;
      std::uint64_t Status;
      std::vector<std::uint8_t> Stored;
    } sets[] = {
        {"Sz", kRegSz, {'h', 0, 'i', 0, 0, 0}, 0, {'h', 'i', 0}},
        {"Odd", kRegSz, {'h', 0, 'i', 0, 0}, 0, {'h', 'i'}},
        {"Dw", kRegDword, {4, 3, 2, 1}, 0, {4, 3, 2, 1}},
        {"Wide", kRegExpandSz, {'a', 0, 0x01, 0x26, 0, 0}, 0xC0000162u, {}},
    };
    for (const Set& s : sets) {
      SCOPED_TRACE(s.Name);
      c = r.Call("ntdll!NtSetValueKey",
                 {key, r.S.UnicodeString(s.Name), 0, s.Type, r.S.Bytes(s.Data), s.Data.size()});
      EXPECT_EQ(c.Rax, s.Status);
      if (s.Status == 0)
        EXPECT_EQ(r.Stored(std::string(kUserPath) + "Native", s.Name), s.Stored);
      else
        EXPECT_EQ(r.ValueAt(std::string(kUserPath) + "Native", s.Name), nullptr);
    }
    // Too much data and, in the next call, a name of 8193 characters are both refused with
    // STATUS_BUFFER_OVERFLOW.
    c = r.Call("ntdll!NtSetValueKey", {key, r.S.UnicodeString("Big"), 0, kRegBinary, r.S.Take(16), 32769});
    EXPECT_EQ(c.Rax, std::uint32_t(STATUS_BUFFER_OVERFLOW));
    c = r.Call("ntdll!NtSetValueKey",
               {key, r.S.UnicodeString(std::string(8193, 'n')), 0, kRegBinary, r.S.Take(16), 1});
    EXPECT_EQ(c.Rax, std::uint32_t(STATUS_BUFFER_OVERFLOW));
    c = r.Call("ntdll!NtSetValueKey", {key, r.S.UnicodeString("Gone"), 0, kRegBinary, 0x10, 4});
    EXPECT_EQ(c.Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    // 0xC0000034 is STATUS_OBJECT_NAME_NOT_FOUND. The value is looked up even though the buffer
    // would be large enough for a record.
    EXPECT_EQ(r.Call("ntdll!NtQueryValueKey", {key, r.S.UnicodeString("Missing"), 2, r.S.Take(64), 64, r.S.Cell()}).Rax,
              0xC0000034u);
    // Finds the value stored as "Dw". The second delete shows that it is gone at once, unlike a
    // key with an open handle.
    EXPECT_EQ(r.Call("ntdll!NtDeleteValueKey", {key, r.S.UnicodeString("dw")}).Rax, 0u);
    EXPECT_EQ(r.Call("ntdll!NtDeleteValueKey", {key, r.S.UnicodeString("dw")}).Rax, std::uint32_t(STATUS_OBJECT_NAME_NOT_FOUND));
    EXPECT_EQ(r.Call("ntdll!NtFlushKey", {key}).Rax, 0u);
    EXPECT_EQ(r.Call("ntdll!NtFlushKey", {0x4444}).Rax, std::uint32_t(STATUS_INVALID_HANDLE));
    // A key with a subkey stays; one with values only goes with its last
    // handle.
    const std::uint64_t sub = r.Create(key, "Sub").Handle;
    EXPECT_EQ(r.Call("ntdll!NtDeleteKey", {key}).Rax, std::uint32_t(STATUS_DIRECTORY_NOT_EMPTY));
    EXPECT_EQ(r.Call("ntdll!NtDeleteKey", {sub}).Rax, 0u);
    // As with the Win32 delete, the key stays visible while its handle is open and goes with the
    // NtClose that follows.
    EXPECT_NE(r.KeyAt(std::string(kUserPath) + "Native\\Sub"), nullptr);
    r.Call("ntdll!NtClose", {sub});
    EXPECT_EQ(r.KeyAt(std::string(kUserPath) + "Native\\Sub"), nullptr);
    EXPECT_EQ(r.Call("ntdll!NtDeleteKey", {key}).Rax, 0u);
    EXPECT_NE(r.KeyAt(std::string(kUserPath) + "Native"), nullptr) << "values only: gone when closed";
    r.Call("ntdll!NtClose", {key});
    EXPECT_EQ(r.KeyAt(std::string(kUserPath) + "Native"), nullptr);
    EXPECT_EQ(r.Call("ntdll!NtDeleteKey", {user}).Rax, std::uint32_t(STATUS_ACCESS_DENIED)) << "a root key stays";
  }
}

// The information records: layout, size, ResultLength always written, and
// a buffer one byte short answered with STATUS_BUFFER_OVERFLOW and left
// untouched.
TEST(RegistryNative, InformationRecordsAndTheirBufferConventions) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TReg r(is64);
    const TReg::TKey k = r.Create(r.Root(kHKCU), "Rec");
    const std::uint64_t kidHandle = r.CreateWithClass(k.Handle, "Kid", "Kc");
    ASSERT_EQ(r.SetA(k.Handle, "Name", kRegSz, Bytes(std::string("abc", 4))), 0u);
    ASSERT_EQ(r.SetA(k.Handle, "Bin", kRegBinary, {9, 8, 7}), 0u);
    // The records contain write times, so these keys are looked up after the last change to them;
    // the expected records copy the times right away.
    const TEmuRegKey* rec = r.KeyAt(std::string(kUserPath) + "Rec");
    const TEmuRegKey* kid = r.KeyAt(std::string(kUserPath) + "Rec\\Kid");
    // A number as its lowest w bytes, low byte first, the way the record fields lie in guest
    // memory.
    auto le = [](std::uint64_t v, unsigned w) {
      std::vector<std::uint8_t> b;
      for (unsigned i = 0; i < w; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
      return b;
    };
    auto cat = [](std::vector<std::vector<std::uint8_t>> parts) {
      std::vector<std::uint8_t> all;
      for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
      return all;
    };
    // Record texts are UTF-16 without an added terminator, because each record carries the length
    // in bytes. Value data that includes a NUL passes it in the string.
    auto w = [](const std::string& s) { return WideBytes(std::u16string(s.begin(), s.end())); };
    // The fixed part is 20 bytes and the name "Name" takes 8, so the data would start at 28. In
    // 64-bit code the offset is rounded up to a multiple of 8, giving 32 with 4 zero bytes in
    // between.
    const std::uint32_t fullOffset = is64 ? 32 : 28;  // 20 + 8, aligned
    // The expected records spell out every byte, and lengths inside them are in UTF-16 bytes:
    // "Rec" is 6, "abc" with its NUL is 8. A class offset of 30 is 24 fixed bytes plus the 6 of
    // "Kid"; 44 is the fixed part of the full key record, where the class would begin even when
    // there is none.
    struct Case {
      const char* Export;
      // The index 1 in the value enumeration is "Bin", which was written second, so the values
      // come back here in the order they were made and not sorted by name.
      std::vector<std::uint64_t> Leading;  // the arguments before class, buffer, length, result
      std::uint32_t Class;
      std::vector<std::uint8_t> Record;
    } cases[] = {
        {"ntdll!NtQueryKey", {k.Handle}, 0,
         cat({le(rec->LastWriteTime, 8), le(0, 4), le(6, 4), w("Rec")})},
        {"ntdll!NtEnumerateKey", {k.Handle, 0}, 1,
         cat({le(kid->LastWriteTime, 8), le(0, 4), le(30, 4), le(4, 4), le(6, 4), w("Kid"), w("Kc")})},
        {"ntdll!NtQueryKey", {kidHandle}, 2,
         cat({le(kid->LastWriteTime, 8), le(0, 4), le(44, 4), le(4, 4), le(0, 4), le(0, 4), le(0, 4),
              le(0, 4), le(0, 4), le(0, 4), w("Kc")})},
        {"ntdll!NtQueryKey", {k.Handle}, 2,
         cat({le(rec->LastWriteTime, 8), le(0, 4), le(44, 4), le(0, 4), le(1, 4), le(6, 4), le(4, 4),
              le(2, 4), le(8, 4), le(8, 4)})},
        {"ntdll!NtQueryValueKey", {k.Handle, r.S.UnicodeString("Name")}, 0,
         cat({le(0, 4), le(kRegSz, 4), le(8, 4), w("Name")})},
        {"ntdll!NtQueryValueKey", {k.Handle, r.S.UnicodeString("Name")}, 1,
         cat({le(0, 4), le(kRegSz, 4), le(fullOffset, 4), le(8, 4), le(8, 4), w("Name"),
              std::vector<std::uint8_t>(fullOffset - 28, 0), w(std::string("abc", 4))})},
        {"ntdll!NtQueryValueKey", {k.Handle, r.S.UnicodeString("Name")}, 2,
         cat({le(0, 4), le(kRegSz, 4), le(8, 4), w(std::string("abc", 4))})},
        {"ntdll!NtEnumerateValueKey", {k.Handle, 1}, 2, cat({le(0, 4), le(kRegBinary, 4), le(3, 4), {9, 8, 7}})},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Export) + " class " + std::to_string(c.Class));
      const std::uint32_t size = std::uint32_t(c.Record.size());
      // The exact size must be accepted, and one byte less must fail.
      for (std::uint32_t length : {size, size - 1}) {
        // Four bytes more than the record, to show that nothing is written past its end in either
        // pass.
        const std::uint64_t buffer = r.S.Bytes(std::vector<std::uint8_t>(size + 4, 0xEE));
        const std::uint64_t result = r.S.Cell(0x77);
        std::vector<std::uint64_t> args = c.Leading;
        args.insert(args.end(), {c.Class, buffer, length, result});
        // 0x80000005 is STATUS_BUFFER_OVERFLOW.
        EXPECT_EQ(r.Call(c.Export, args).Rax, length == size ? 0u : 0x80000005u);
        // The needed size is reported in both passes, so a caller can retry with a buffer of that
        // size.
        EXPECT_EQ(r.F.PeekLe(result, 4), size);
        // A short buffer keeps its filling completely: neither the fixed part nor a cut text is
        // written.
        EXPECT_EQ(r.F.Peek(buffer, size), length == size ? c.Record : std::vector<std::uint8_t>(size, 0xEE));
        EXPECT_EQ(r.F.Peek(buffer + size, 4), std::vector<std::uint8_t>(4, 0xEE));
      }
      std::vector<std::uint64_t> args = c.Leading;
      // Class 3 is refused by all four query calls, even with ample room.
      args.insert(args.end(), {3, r.S.Take(256), 256, r.S.Cell(0x77)});
      EXPECT_EQ(r.Call(c.Export, args).Rax, std::uint32_t(STATUS_INVALID_INFO_CLASS)) << "unknown class";
      args = c.Leading;
      // Everything is valid except the null ResultLength pointer, which alone makes the call fail.
      args.insert(args.end(), {c.Class, r.S.Take(256), 256, 0});
      EXPECT_EQ(r.Call(c.Export, args).Rax, std::uint32_t(STATUS_ACCESS_VIOLATION)) << "ResultLength is required";
    }
    // "Kid" is the only subkey, at index 0, and the two values take the indexes 0 and 1, so each
    // index used here is the first one past the end.
    EXPECT_EQ(r.Call("ntdll!NtEnumerateKey", {k.Handle, 1, 0, r.S.Take(64), 64, r.S.Cell()}).Rax, std::uint32_t(STATUS_NO_MORE_ENTRIES));
    EXPECT_EQ(r.Call("ntdll!NtEnumerateValueKey", {k.Handle, 2, 0, r.S.Take(64), 64, r.S.Cell()}).Rax, std::uint32_t(STATUS_NO_MORE_ENTRIES));
    // 0x2 is KEY_SET_VALUE alone. The handle opens, but the query needs the right to read and is
    // denied.
    const std::uint64_t noQuery = r.Open(r.Root(kHKCU), "Rec", false, 0x2).Handle;
    EXPECT_EQ(r.Call("ntdll!NtQueryKey", {noQuery, 0, r.S.Take(64), 64, r.S.Cell()}).Rax, std::uint32_t(STATUS_ACCESS_DENIED));
  }
}

}  // namespace
