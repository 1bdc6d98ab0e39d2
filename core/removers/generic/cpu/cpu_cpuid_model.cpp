// The built-in processor model CPUID answers (the context's CpuidTable
// after CpuReset): an AMD Athlon 64 of 2005 that claims SSE3 and no later
// extension. Guests see only what this table claims; an extension it claims
// must be emulated whole.
#include "cpu/cpu_context.h"

namespace {

constexpr std::uint32_t Text4(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
         std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

}  // namespace

// Leaf 0x80000001 ECX bit 0 (LAHF/SAHF in 64-bit mode) is clear: LAHF and
// SAHF raise #UD in 64-bit mode here, and the model must not claim otherwise.
const TCpuModelTable CpuBuiltinModel = {
    1,
    0x80000018,
    {
        // Eax, Ecx, Edx, Ebx
        {0x00000001, Text4("cAMD"), Text4("enti"), Text4("Auth")},  // 0
        {0x00000FC0, 0x00002001, 0x178BFBFF, 0x00000800},           // 1
        {0, 0, 0, 0},                                               // 2 (never answered)
        {0x80000018, Text4("cAMD"), Text4("enti"), Text4("Auth")},  // 0x80000000
        {0x00000FC0, 0x00000000, 0xE3D3FBFF, 0x00000108},           // 0x80000001
        {Text4("AMD "), Text4("on(t"), Text4("m) 6"), Text4("Athl")},  // 0x80000002
        {Text4("4 Pr"), Text4("sor "), Text4("3000"), Text4("oces")},  // 0x80000003
        {0x0000002B, 0, 0, 0},                                      // 0x80000004
        {0xFF08FF08, 0x40020140, 0x40020140, 0xFF20FF20},           // 0x80000005
        {0, 0x02008140, 0, 0x42004200},                             // 0x80000006
        {0, 0, 0x0000000F, 0},                                      // 0x80000007
        {0x00003028, 0, 0, 0},                                      // 0x80000008
        // 0x80000009-0x80000018: zero
    },
};
