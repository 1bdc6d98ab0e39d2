// Virut through the families' shared fuzz checks
// (tests/support/family_fuzz_harness.h): mutated infected programs of each
// entry form and mutated web pages with the virus's iframe, through the
// check, the decryptor's run in the real machine with its trial runs and
// code walks, the capture and the repair, in process on a watched copy and
// through the scan driver. Byte 0 of an input chooses the base file (and
// whether the rest is the whole file); otherwise the rest is a list of
// (offset lo, offset hi, byte) changes to that file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/family_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = family_fuzz::RunFuzzInput(family_fuzz::VirutFamily, data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "virut_fuzz: %s\n", broken.c_str());
    __builtin_trap();
  }
  return 0;
}
