// The boot-time images' routines built for Windows, with the C library of the
// Windows build (under Wine in CI) as the oracle: the same comparisons as on
// the Linux host.
#include "platform/tests/native_routines_test.cpp"
