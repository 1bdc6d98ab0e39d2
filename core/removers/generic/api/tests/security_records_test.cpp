// The records the security and service handlers write, read back through
// the offsets the mingw-w64 headers give them (probe objects compiled by
// the cross compilers), and SIDs against the bytes Python lays out from
// their string forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/service_fixture.h"
#include "platform/win_constants.h"
#include "machine/tests/layout_probe_reader.h"

namespace {

// Checks that the records the emulated advapi32 and ntdll calls write into guest memory have the
// field offsets and sizes a cross compiler gives the same structures. Probe reads those numbers
// for one bitness, and the layout tests index them by the enum below, both to build input records
// and to find fields in what a call wrote back. The guest runs once as 32-bit and once as 64-bit,
// and without a probe the layout tests skip. The SID test needs no probe: it compares whole SIDs
// with a table of expected bytes.
const std::string kSecurityRecordsDir = PURGIX_API_SERVICE_PROGRAMS;


// The probe's fields, in the order of security_layout_probe.c.
enum {
  // These are indexes into the vector Probe returns, so a name inserted or moved here shifts the
  // later lookups without a compile error. kProbeFields has to stay last, because its value is the
  // field count the size checks expect.
  kPrivileges, kLuidAndAttributesSize, kAttributes,
  kSidCount, kSidAuthority, kSidSubAuthority,
  kStartType, kErrorControl, kBinaryPathName, kLoadOrderGroup, kTagId, kDependencies, kServiceStartName,
  kDisplayName, kConfigSizeA, kConfigSizeW,
  kStatusSize, kCurrentState, kControlsAccepted, kWaitHint, kStatusProcessSize, kProcessId, kServiceFlags,
  kEnumDisplayName, kEnumStatus, kEnumSizeA, kEnumSizeW,
  kEnumProcessStatus, kEnumProcessSizeA, kEnumProcessSizeW,
  kTableProc, kTableSize,
  kHwGuidA, kHwNameA, kHwNameLength, kHwGuidW, kHwNameW, kHwSizeW,
  kProbeFields
};

// An unreadable probe file gives an empty vector, which the callers turn into a skip. A probe of
// the wrong length fails the expectation here, and the caller's own size check then keeps it from
// indexing past the end.
std::vector<std::uint32_t> Probe(bool is64) {
  const auto probe = layout_probe::ReadProbeFile(kSecurityRecordsDir + "/security_layout_" + (is64 ? "x86_64" : "i686") + ".o");
  if (!probe) return {};
  EXPECT_EQ(probe->size(), std::size_t(kProbeFields));
  return *probe;
}

TEST(SecurityRecordLayouts, TokenPrivilegesAndSidsSitWhereTheHeadersPutThem) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    const std::vector<std::uint32_t> o = Probe(is64);
    if (o.size() != kProbeFields) GTEST_SKIP() << "no layout probe (no cross compiler at build time)";
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint64_t cell = s.Cell();
    // The all-ones value is the current-process pseudo handle at the guest's pointer width. 0x28
    // joins TOKEN_ADJUST_PRIVILEGES (0x20) and TOKEN_QUERY (0x08), the rights the two token calls
    // below need.
    ASSERT_EQ(f.Call("advapi32!OpenProcessToken", {is64 ? ~0ULL : 0xFFFFFFFFu, 0x28, cell}).Rax, 1u);
    const std::uint64_t token = f.PeekLe(cell, f.PointerSize());
    // Enable SeDebugPrivilege through a record laid out by the headers.
    std::vector<std::uint8_t> enable(o[kPrivileges] + o[kLuidAndAttributesSize], 0);
    // Count, LUID and attributes are small little-endian numbers, so setting the lowest byte of
    // each in the zeroed record is enough: one entry, LUID 20, attribute 2 (SE_PRIVILEGE_ENABLED).
    enable[0] = 1;
    enable[o[kPrivileges]] = 20;
    enable[o[kPrivileges] + o[kAttributes]] = 2;
    ASSERT_EQ(f.Call("advapi32!AdjustTokenPrivileges", {token, 0, s.Bytes(enable), 0, 0, 0}).Rax, 1u);
    const std::uint64_t buffer = s.Take(512), length = s.Cell();
    ASSERT_EQ(f.Call("advapi32!GetTokenInformation", {token, 3, buffer, 512, length}).Rax, 1u);
    const std::uint32_t count = std::uint32_t(f.PeekLe(buffer, 4));
    // The length has to be the array's offset plus the entries and nothing more: with a 4-byte
    // count and 12-byte entries, five privileges would take 4 + 5 * 12 = 64 bytes.
    EXPECT_EQ(f.PeekLe(length, 4), o[kPrivileges] + count * o[kLuidAndAttributesSize]);
    std::vector<std::uint32_t> enabled;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t at = buffer + o[kPrivileges] + i * o[kLuidAndAttributesSize];
      if (f.PeekLe(at + o[kAttributes], 4) & 2) enabled.push_back(std::uint32_t(f.PeekLe(at, 8)));
    }
    // 20 is the privilege enabled above; the others are expected to be enabled although this test
    // never asks for them.
    EXPECT_EQ(enabled, (std::vector<std::uint32_t>{10, 20, 23, 29, 30}));

    // Builds S-1-5-32-544, the Administrators group. The authority is six big-endian bytes, so 5
    // comes last, and the call takes eight sub-authority arguments even though only two count
    // here.
    ASSERT_EQ(f.Call("advapi32!AllocateAndInitializeSid",
                     {s.Bytes({0, 0, 0, 0, 0, 5}), 2, 32, 544, 0, 0, 0, 0, 0, 0, cell}).Rax, 1u);
    const std::uint64_t sid = f.PeekLe(cell, f.PointerSize());
    EXPECT_EQ(f.PeekLe(sid + o[kSidCount], 1), 2u);
    EXPECT_EQ(f.Peek(sid + o[kSidAuthority], 6), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(f.PeekLe(sid + o[kSidSubAuthority] + 4, 4), 544u);
  }
}

TEST(SecurityRecordLayouts, ServiceRecordsSitWhereTheHeadersPutThem) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    const std::vector<std::uint32_t> o = Probe(is64);
    if (o.size() != kProbeFields) GTEST_SKIP() << "no layout probe (no cross compiler at build time)";
    TServiceFixture t(is64);
    TApiCallFixture& f = t.F;
    const unsigned p = f.PointerSize();
    const std::uint64_t service = t.Create("Laid", 0x10, "C:\\laid.exe", "Laid Out");
    for (bool wide : {false, true}) {
      const std::uint64_t config = t.S.Bytes(std::vector<std::uint8_t>(512, 0xA5));
      const std::uint64_t needed = t.S.Cell();
      ASSERT_EQ(f.Call(wide ? "advapi32!QueryServiceConfigW" : "advapi32!QueryServiceConfigA",
                       {service, config, 0, needed}).LastError, API_ERROR_INSUFFICIENT_BUFFER);
      const unsigned w = wide ? 2 : 1;
      // The texts are the path (11 characters) and the display name (8), each with its terminator:
      // 21 characters, so 21 bytes in the A form and 42 in the W form on top of the fixed record.
      EXPECT_EQ(f.PeekLe(needed, 4), o[wide ? kConfigSizeW : kConfigSizeA] + w * (11 + 1 + 8 + 1));
      ASSERT_EQ(f.Call(wide ? "advapi32!QueryServiceConfigW" : "advapi32!QueryServiceConfigA",
                       {service, config, 512, needed}).Rax, 1u);
      EXPECT_EQ(f.PeekLe(config, 4), 0x10u);
      EXPECT_EQ(f.PeekLe(config + o[kStartType], 4), 3u);
      EXPECT_EQ(f.PeekLe(config + o[kErrorControl], 4), 1u);
      // The A size serves both forms here because the record holds text pointers, not text, so the
      // character width does not change its size.
      EXPECT_EQ(f.PeekLe(config + o[kBinaryPathName], p), config + o[kConfigSizeA]);
      for (unsigned field : {kLoadOrderGroup, kDependencies, kServiceStartName})
        EXPECT_EQ(f.PeekLe(config + o[field], p), 0u);
      EXPECT_EQ(f.PeekLe(config + o[kTagId], 4), 0u);
      EXPECT_EQ(f.PeekLe(config + o[kDisplayName], p), config + o[kConfigSizeA] + w * 12);
    }

    const std::uint64_t status = t.S.Bytes(std::vector<std::uint8_t>(64, 0xA5));
    ASSERT_EQ(f.Call("advapi32!QueryServiceStatusEx", {service, 0, status, o[kStatusProcessSize], t.S.Cell()}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(status + o[kCurrentState], 4), 1u);
    EXPECT_EQ(f.PeekLe(status + o[kControlsAccepted], 4), 0x11Fu);
    EXPECT_EQ(f.PeekLe(status + o[kWaitHint], 4), 0u);
    EXPECT_EQ(f.PeekLe(status + o[kProcessId], 4), 0u);
    EXPECT_EQ(f.PeekLe(status + o[kServiceFlags], 4), 0u);
    // The size passed was exactly the process form of the record, so the first byte after it must
    // still hold the fill.
    EXPECT_EQ(f.PeekLe(status + o[kStatusProcessSize], 1), 0xA5u);
    EXPECT_EQ(o[kStatusSize], 28u);

    for (bool ex : {false, true}) {
      for (bool wide : {false, true}) {
        // The stride from one record to the next depends on the form, while the status inside a
        // record starts after its two text pointers.
        const unsigned size = ex ? o[wide ? kEnumProcessSizeW : kEnumProcessSizeA] : o[wide ? kEnumSizeW : kEnumSizeA];
        const unsigned at = ex ? o[kEnumProcessStatus] : o[kEnumStatus];
        const std::uint64_t list = t.S.Bytes(std::vector<std::uint8_t>(1024, 0));
        const std::uint64_t returned = t.S.Cell();
        std::vector<std::uint64_t> args = {t.Manager, 0x10, 3, list, 1024, t.S.Cell(), returned, 0};
        if (ex) {
          // The Ex forms take an information level (0) after the manager handle and a group name
          // (null) at the end; the other arguments keep their order.
          args.insert(args.begin() + 1, 0);
          args.push_back(0);
        }
        const char* form = ex ? (wide ? "advapi32!EnumServicesStatusExW" : "advapi32!EnumServicesStatusExA")
                              : (wide ? "advapi32!EnumServicesStatusW" : "advapi32!EnumServicesStatusA");
        ASSERT_EQ(f.Call(form, args).Rax, 1u) << form;
        ASSERT_EQ(f.PeekLe(returned, 4), 2u) << "Spooler and Laid";
        const std::uint64_t second = list + size;
        EXPECT_EQ(f.PeekLe(second + at, 4), 0x10u) << form;
        EXPECT_EQ(f.PeekLe(second + at + 4, 4), 1u) << form;
        // The strings follow the records: the first record's name first.
        EXPECT_EQ(f.PeekLe(list, p), list + 2 * size) << form;
        // "Spooler" and its terminator take 8 characters, so its display name starts 8 bytes (A)
        // or 16 bytes (W) after its name.
        EXPECT_EQ(f.PeekLe(list + o[kEnumDisplayName], p), list + 2 * size + (wide ? 2 : 1) * 8) << form;
      }
    }
  }
}

// The dispatcher reads ServiceMain from SERVICE_TABLE_ENTRY, and the
// hardware profile fills HW_PROFILE_INFO, as the headers lay them out.
TEST(SecurityRecordLayouts, TableEntriesAndHardwareProfiles) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    const std::vector<std::uint32_t> o = Probe(is64);
    if (o.size() != kProbeFields) GTEST_SKIP() << "no layout probe (no cross compiler at build time)";
    EXPECT_EQ(o[kTableProc], is64 ? 8u : 4u);
    EXPECT_EQ(o[kTableSize], is64 ? 16u : 8u);
    TApiCallFixture f(is64);
    TScratch s(f);
    for (bool wide : {false, true}) {
      const std::uint64_t out = s.Bytes(std::vector<std::uint8_t>(256, 0xA5));
      ASSERT_EQ(f.Call(wide ? "advapi32!GetCurrentHwProfileW" : "advapi32!GetCurrentHwProfileA", {out}).Rax, 1u);
      const unsigned w = wide ? 2 : 1;
      const std::uint32_t guid = o[wide ? kHwGuidW : kHwGuidA], name = o[wide ? kHwNameW : kHwNameA];
      EXPECT_EQ(f.PeekLe(out + guid, w), '{');
      // A GUID text with its braces is 38 characters, so the terminator is character 38 counted
      // from zero.
      EXPECT_EQ(f.PeekLe(out + guid + 38 * w, w), 0u);
      EXPECT_EQ(f.PeekLe(out + name, w), 'U');
      const std::uint32_t end = name + w * o[kHwNameLength];
      EXPECT_EQ(f.PeekLe(out + end - w, w), 0u);
      EXPECT_EQ(f.PeekLe(out + end, 1), 0xA5u) << "nothing past the record's text";
      if (wide) {
        // With the GUID at offset 4, 39 wide characters for it and 80 for the name, the text ends
        // at 4 + 78 + 160 = 242, which rounds up to 244.
        EXPECT_EQ((end + 3) & ~3u, o[kHwSizeW]) << "the record, less the padding of its size";
      }
    }
  }
}

// The included table fills these fields by position, so their order is part of its format. Text
// only labels a failing case.
struct TSidCase {
  const char* Text;
  std::vector<std::uint8_t> Authority;
  std::vector<std::uint32_t> SubAuthorities;
  std::vector<std::uint8_t> Bytes;
};
const TSidCase kSids[] = {
#include PURGIX_API_SECURITY_SIDS
};

TEST(SecurityRecordLayouts, SidsAreTheBytesPythonLaysOut) {
  for (bool is64 : {false, true}) {
    TApiCallFixture f(is64);
    TScratch s(f);
    for (const TSidCase& c : kSids) {
      SCOPED_TRACE(c.Text + CallMode(is64));
      for (const char* form : {"advapi32!AllocateAndInitializeSid", "ntdll!RtlAllocateAndInitializeSid"}) {
        const std::uint64_t cell = s.Cell();
        std::vector<std::uint64_t> args = {s.Bytes(c.Authority), c.SubAuthorities.size()};
        // Slots past the count get 0xEE instead of zero, so a value taken from the wrong slot does
        // not pass for an empty one.
        for (unsigned i = 0; i < 8; ++i) args.push_back(i < c.SubAuthorities.size() ? c.SubAuthorities[i] : 0xEE);
        args.push_back(cell);
        const TApiCallResult r = f.Call(form, args);
        // The advapi32 form answers a BOOL, so success is 1; the ntdll form answers an NTSTATUS,
        // so success is 0. The first letter of the name tells them apart.
        EXPECT_EQ(r.Rax, form[0] == 'a' ? 1u : 0u) << form;
        const std::uint64_t sid = f.PeekLe(cell, f.PointerSize());
        EXPECT_EQ(f.Peek(sid, c.Bytes.size()), c.Bytes) << form;
        // A SID takes 8 bytes plus 4 for each sub-authority, so two of them need 16.
        EXPECT_EQ(f.Call("ntdll!RtlLengthRequiredSid", {c.SubAuthorities.size()}).Rax, c.Bytes.size());
        EXPECT_EQ(f.Call("ntdll!RtlFreeSid", {sid}).Rax, 0u);
      }
    }
  }
}

}  // namespace
