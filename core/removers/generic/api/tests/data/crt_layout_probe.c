/* The C run time's FILE record, its open-mode bits, _open's flags and the
   VARIANT as the mingw-w64 headers declare them; compiled, not run. The
   test finds the array in the object file by its two marker words. */
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>
#include <oaidl.h>

const unsigned int layout_probe_crt[] = {
    0x4C61796Fu, 0x75745072u, 16,
    sizeof(FILE),
    offsetof(FILE, _flag),
    offsetof(FILE, _file),
    _IOREAD,
    _IOWRT,
    _IOEOF,
    _IORW,
    _O_APPEND,
    _O_CREAT,
    _O_TRUNC,
    _O_EXCL,
    _O_TEMPORARY,
    _O_SHORT_LIVED,
    _S_IWRITE,
    sizeof(VARIANT),
    offsetof(VARIANT, bstrVal),
};
