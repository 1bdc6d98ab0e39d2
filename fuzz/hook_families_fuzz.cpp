// The families that hook the virus's API calls (Sality's two forms and its
// dropped files, Alman's two variants and its dropped files), through the
// families' shared fuzz checks (tests/support/family_fuzz_harness.h):
// mutated infected files through each family's check, its emulation in the
// real machine (the hooked and filtered calls, the stepped decryptor or
// copy) and its repair, in process on a watched copy and through the scan
// driver. Byte 0 of an input chooses the family and its base file (and
// whether the rest is the whole file); otherwise the rest is a list of
// (offset lo, offset hi, byte) changes to that file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/family_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = family_fuzz::RunFuzzInput(family_fuzz::HookFamilies, data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "hook_families_fuzz: %s\n", broken.c_str());
    __builtin_trap();
  }
  return 0;
}
