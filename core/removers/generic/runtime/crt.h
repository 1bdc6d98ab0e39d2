// Memory, string and number routines of the native runtime, and the stub
// routines that stand in for callbacks with nothing to do.
//
// Heap (malloc, free, realloc, operator new and delete), the memory routines
// (memset, memcpy, memmove, memcmp, memchr), strchr, strrchr, strncpy,
// strncmp, strstr, strtol, strtoul, atoi, isalpha and isalnum come from the
// host C library, which already behaves as the runtime needs. This header adds
// what the host lacks: the case-folding compares of 8-bit text, and the UTF-16
// (char16_t) forms of the wide-text routines. Where the host has a wchar_t
// routine of the same name, ours is a C++ overload on char16_t.
//
// Case folding is ASCII only: 'A'-'Z' are folded to 'a'-'z', every other
// character compares by its own value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host_crt.h"

#if !PLATFORM_HOST_OWNS_CRT_NAMES
extern "C" {
// Compares with 'A'-'Z' folded to lower case; the result is the difference of
// the first unequal folded bytes (as unsigned values), 0 when equal.
int _stricmp(const char* a, const char* b);
// As _stricmp over at most n bytes; 0 for n == 0.
int _strnicmp(const char* a, const char* b, size_t n);
}
#endif

// UTF-16 forms. The compares return the difference of the first unequal
// folded characters (as unsigned 16-bit values).
int _wcsicmp(const char16_t* a, const char16_t* b);
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t n);
size_t wcslen(const char16_t* s);
// Copies at most n characters; when the source is shorter the rest of the n
// characters are zeros, when it is n or longer no terminator is written.
char16_t* wcsncpy(char16_t* dst, const char16_t* src, size_t n);
// Last occurrence of c; searching for 0 finds the terminator; null when absent.
const char16_t* wcsrchr(const char16_t* s, char16_t c);
char16_t* wcsrchr(char16_t* s, char16_t c);
// First occurrence of needle; an empty needle finds the start of s.
const char16_t* wcsstr(const char16_t* s, const char16_t* needle);
char16_t* wcsstr(char16_t* s, const char16_t* needle);

// Widens 8-bit text to UTF-16, each byte to the character of the same value
// (0x00-0xFF). With a null destination it returns the length of src and
// writes nothing. Otherwise it writes at most n characters, stopping after
// the terminator (which is written when it fits), and returns the number of
// characters written without the terminator.
size_t mbstowcs16(char16_t* dst, const char* src, size_t n);

// Stub routines for callback slots. Each converts to a function pointer of
// any signature whose result can be made from 0 (or 1), e.g.
//   Descriptor.CheckSystem = ReturnSuccess;
// and can also be called directly.
//   ReturnSuccess: "done, nothing found" (live-system checks, boot-run set-up
//     and other routines that mean nothing at boot time).
//   PureVirtualStub: operations an object does not offer.
//   ReturnZero: no-op callbacks and "false" answers.
//   ReturnOne: "go on" callbacks and "true" answers.
template <class R = int, class... A>
R ReturnSuccess(A...) noexcept { return R(0); }
template <class R = int, class... A>
R PureVirtualStub(A...) noexcept { return R(0); }
template <class R = int, class... A>
R ReturnZero(A...) noexcept { return R(0); }
template <class R = int, class... A>
R ReturnOne(A...) noexcept { return R(1); }
