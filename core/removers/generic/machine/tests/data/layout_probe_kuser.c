/* Offsets of the shared user page (KUSER_SHARED_DATA) as the mingw-w64
   driver headers declare them; compiled, not run. */
#include <stddef.h>
#include <ntddk.h>

const unsigned int layout_probe_kuser[] = {
    0x4C61796Fu, 0x75745072u, 19,
    offsetof(KUSER_SHARED_DATA, TickCountMultiplier),
    offsetof(KUSER_SHARED_DATA, InterruptTime),
    offsetof(KUSER_SHARED_DATA, SystemTime),
    offsetof(KUSER_SHARED_DATA, TimeZoneBias),
    offsetof(KUSER_SHARED_DATA, ImageNumberLow),
    offsetof(KUSER_SHARED_DATA, NtSystemRoot),
    offsetof(KUSER_SHARED_DATA, TimeZoneId),
    offsetof(KUSER_SHARED_DATA, NtProductType),
    offsetof(KUSER_SHARED_DATA, NtMajorVersion),
    offsetof(KUSER_SHARED_DATA, NtMinorVersion),
    offsetof(KUSER_SHARED_DATA, ProcessorFeatures),
    offsetof(KUSER_SHARED_DATA, SuiteMask),
    offsetof(KUSER_SHARED_DATA, NXSupportPolicy),
    offsetof(KUSER_SHARED_DATA, ComPlusPackage),
    offsetof(KUSER_SHARED_DATA, NumberOfPhysicalPages),
    offsetof(KUSER_SHARED_DATA, TestRetInstruction),
    offsetof(KUSER_SHARED_DATA, Cookie),
    offsetof(KUSER_SHARED_DATA, TickCountLowDeprecated),
    offsetof(KUSER_SHARED_DATA, TickCount),
};
