/* Offsets and sizes of the records the security and service handlers write,
   as the mingw-w64 headers declare them; compiled, not run. The test finds
   the array in the object file by its two marker words. */
#include <stddef.h>
#include <windows.h>

const unsigned int layout_probe_security[] = {
    0x4C61796Fu, 0x75745072u, 38,
    /* 0: TOKEN_PRIVILEGES and its LUID_AND_ATTRIBUTES */
    offsetof(TOKEN_PRIVILEGES, Privileges),
    sizeof(LUID_AND_ATTRIBUTES),
    offsetof(LUID_AND_ATTRIBUTES, Attributes),
    /* 3: SID */
    offsetof(SID, SubAuthorityCount),
    offsetof(SID, IdentifierAuthority),
    offsetof(SID, SubAuthority),
    /* 6: QUERY_SERVICE_CONFIGA (the W form is the same but for its text) */
    offsetof(QUERY_SERVICE_CONFIGA, dwStartType),
    offsetof(QUERY_SERVICE_CONFIGA, dwErrorControl),
    offsetof(QUERY_SERVICE_CONFIGA, lpBinaryPathName),
    offsetof(QUERY_SERVICE_CONFIGA, lpLoadOrderGroup),
    offsetof(QUERY_SERVICE_CONFIGA, dwTagId),
    offsetof(QUERY_SERVICE_CONFIGA, lpDependencies),
    offsetof(QUERY_SERVICE_CONFIGA, lpServiceStartName),
    offsetof(QUERY_SERVICE_CONFIGA, lpDisplayName),
    sizeof(QUERY_SERVICE_CONFIGA),
    sizeof(QUERY_SERVICE_CONFIGW),
    /* 16: SERVICE_STATUS, SERVICE_STATUS_PROCESS */
    sizeof(SERVICE_STATUS),
    offsetof(SERVICE_STATUS, dwCurrentState),
    offsetof(SERVICE_STATUS, dwControlsAccepted),
    offsetof(SERVICE_STATUS, dwWaitHint),
    sizeof(SERVICE_STATUS_PROCESS),
    offsetof(SERVICE_STATUS_PROCESS, dwProcessId),
    offsetof(SERVICE_STATUS_PROCESS, dwServiceFlags),
    /* 23: ENUM_SERVICE_STATUS(A/W) */
    offsetof(ENUM_SERVICE_STATUSA, lpDisplayName),
    offsetof(ENUM_SERVICE_STATUSA, ServiceStatus),
    sizeof(ENUM_SERVICE_STATUSA),
    sizeof(ENUM_SERVICE_STATUSW),
    /* 27: ENUM_SERVICE_STATUS_PROCESS(A/W) */
    offsetof(ENUM_SERVICE_STATUS_PROCESSA, ServiceStatusProcess),
    sizeof(ENUM_SERVICE_STATUS_PROCESSA),
    sizeof(ENUM_SERVICE_STATUS_PROCESSW),
    /* 30: SERVICE_TABLE_ENTRYA */
    offsetof(SERVICE_TABLE_ENTRYA, lpServiceProc),
    sizeof(SERVICE_TABLE_ENTRYA),
    /* 32: HW_PROFILE_INFOA and W */
    offsetof(HW_PROFILE_INFOA, szHwProfileGuid),
    offsetof(HW_PROFILE_INFOA, szHwProfileName),
    sizeof(((HW_PROFILE_INFOA*)0)->szHwProfileName),
    offsetof(HW_PROFILE_INFOW, szHwProfileGuid),
    offsetof(HW_PROFILE_INFOW, szHwProfileName),
    sizeof(HW_PROFILE_INFOW),
};
