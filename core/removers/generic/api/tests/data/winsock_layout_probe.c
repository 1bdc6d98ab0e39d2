/* Offsets of the Winsock records as the mingw-w64 headers declare them;
   compiled, not run. The test finds the array in the object file by its two
   marker words. */
#include <stddef.h>
#include <winsock2.h>

const unsigned int layout_probe_winsock[] = {
    0x4C61796Fu, 0x75745072u, 17,
    offsetof(WSADATA, wVersion),
    offsetof(WSADATA, wHighVersion),
    offsetof(WSADATA, szDescription),
    offsetof(WSADATA, szSystemStatus),
    offsetof(WSADATA, iMaxSockets),
    offsetof(WSADATA, iMaxUdpDg),
    offsetof(WSADATA, lpVendorInfo),
    sizeof(WSADATA),
    offsetof(struct hostent, h_name),
    offsetof(struct hostent, h_aliases),
    offsetof(struct hostent, h_addrtype),
    offsetof(struct hostent, h_length),
    offsetof(struct hostent, h_addr_list),
    offsetof(fd_set, fd_count),
    offsetof(fd_set, fd_array),
    offsetof(struct sockaddr_in, sin_port),
    offsetof(struct sockaddr_in, sin_addr),
};
