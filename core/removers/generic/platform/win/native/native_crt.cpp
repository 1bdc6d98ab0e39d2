// The C library of the boot-time images. A native image may import from
// ntdll only: ntdll's own C runtime exports serve the string and memory
// routines (linked through the ntdllcrt import library); what ntdll lacks and
// the compiler's C++ library asks for is here, over the NT calls: the heap,
// errno, abort and atexit, the few stdio calls of the terminate handler
// (their text goes to the boot screen), bounded formatting, the string and
// floating-point routines older ntdll versions lack (native_routines.cpp), and the
// thread calls of the posix thread model, which a program of one thread can
// answer at once.
#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/win/native/native_process.h"
#include "platform/win/native/native_routines.h"
#include "platform/win/ntdll_imports.h"

// Link names of C functions: x86 puts an underscore before them.
#if defined(_WIN64)
#define NATIVE_C_NAME(name) name
#else
#define NATIVE_C_NAME(name) "_" name
#endif

namespace {

constexpr ULONG HEAP_ZERO_MEMORY = 0x8;

void* ProcessHeap() {
  const char* peb;
#if defined(_WIN64)
  __asm__("movq %%gs:0x60, %0" : "=r"(peb));
  constexpr size_t kHeap = 0x30;
#else
  __asm__("movl %%fs:0x30, %0" : "=r"(peb));
  constexpr size_t kHeap = 0x18;
#endif
  void* heap;
  std::memcpy(&heap, peb + kHeap, sizeof heap);
  return heap;
}

int ErrnoValue = 0;

void ShowText(const char* text, size_t length) {
  // Widened byte for byte; the terminate handler's texts are ASCII.
  char16_t buffer[256];
  while (length > 0) {
    size_t n = length < 256 ? length : 256;
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
    UNICODE_STRING s{static_cast<USHORT>(n * 2), static_cast<USHORT>(n * 2), buffer};
    ntdll::NtDisplayString(&s);
    text += n;
    length -= n;
  }
}

using TExitRoutine = void (*)();
constexpr int kMaxExitRoutines = 64;
TExitRoutine ExitRoutines[kMaxExitRoutines];
int ExitRoutineCount = 0;

// Thread-specific values of the one thread.
constexpr unsigned kMaxKeys = 64;
void* KeyValues[kMaxKeys];
unsigned KeyCount = 0;

}  // namespace

void NativeRunExitRoutines() {
  while (ExitRoutineCount > 0) ExitRoutines[--ExitRoutineCount]();
}

extern "C" {

void* malloc(size_t size) { return ntdll::RtlAllocateHeap(ProcessHeap(), 0, size ? size : 1); }

void* calloc(size_t count, size_t size) {
  if (size && count > SIZE_MAX / size) return nullptr;
  size_t total = count * size;
  return ntdll::RtlAllocateHeap(ProcessHeap(), HEAP_ZERO_MEMORY, total ? total : 1);
}

void free(void* block) {
  if (block) ntdll::RtlFreeHeap(ProcessHeap(), 0, block);
}

void* realloc(void* block, size_t size) {
  if (!block) return malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  return ntdll::RtlReAllocateHeap(ProcessHeap(), 0, block, size);
}

// Over-aligned blocks (the C++ library's aligned operator new): the heap
// block's own address is kept just below the aligned one.
void* NativeAlignedMalloc(size_t size, size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  const size_t extra = alignment - 1 + sizeof(void*);
  if (size > SIZE_MAX - extra) return nullptr;
  void* block = malloc(size + extra);
  if (!block) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) + sizeof(void*);
  const uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t(alignment) - 1);
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &block, sizeof block);
  return reinterpret_cast<void*>(aligned);
}
void NativeAlignedFree(void* memory) {
  if (!memory) return;
  void* block;
  std::memcpy(&block, static_cast<char*>(memory) - sizeof(void*), sizeof block);
  free(block);
}

int* NativeErrno() { return &ErrnoValue; }
int _set_errno(int value) {
  ErrnoValue = value;
  return 0;
}

[[noreturn]] void abort() {
  static const char text[] = "\nabnormal program termination\n";
  ShowText(text, sizeof text - 1);
  NativeTerminateProcess(3);
}

int atexit(TExitRoutine routine) {
  if (ExitRoutineCount == kMaxExitRoutines) return -1;
  ExitRoutines[ExitRoutineCount++] = routine;
  return 0;
}

char* strerror(int) {
  static char text[] = "error";
  return text;
}

// stdio of the terminate handler: every stream is the boot screen.
void* NativeIob(unsigned index) {
  static char streams[3];
  return &streams[index < 3 ? index : 2];
}
size_t fwrite(const void* data, size_t size, size_t count, FILE*) {
  if (size && count) ShowText(static_cast<const char*>(data), size * count);
  return count;
}
int fputs(const char* text, FILE*) {
  ShowText(text, std::strlen(text));
  return 0;
}
int fputc(int c, FILE*) {
  char ch = static_cast<char>(c);
  ShowText(&ch, 1);
  return c;
}
int __mingw_vsprintf(char* buffer, const char* format, va_list args) {
  return vsprintf(buffer, format, args);
}

// C99 semantics over ntdll's _vsnprintf, which returns -1 on truncation and
// then leaves the text unterminated: the full length comes from formatting
// into a heap buffer grown until the text fits.
int __mingw_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  constexpr size_t kMaxText = size_t(1) << 20;
  va_list copy;
  va_copy(copy, args);
  int n = size ? _vsnprintf(buffer, size, format, copy) : -1;
  va_end(copy);
  if (n >= 0 && static_cast<size_t>(n) < size) return n;
  if (size) buffer[size - 1] = 0;
  for (size_t capacity = size < 256 ? 256 : size * 2; capacity <= kMaxText; capacity *= 2) {
    char* scratch = static_cast<char*>(malloc(capacity));
    if (!scratch) return -1;
    va_copy(copy, args);
    n = _vsnprintf(scratch, capacity, format, copy);
    va_end(copy);
    free(scratch);
    if (n >= 0 && static_cast<size_t>(n) < capacity) return n;
  }
  return -1;
}

size_t strnlen(const char* text, size_t limit) { return native::StrNLen(text, limit); }
char* strrchr(const char* text, int c) { return native::StrRChr(text, c); }
char* strcpy(char* to, const char* from) { return native::StrCpy(to, from); }
char* strstr(const char* text, const char* needle) { return native::StrStr(text, needle); }
unsigned long strtoul(const char* text, char** end, int base) {
  return native::StrToUL(text, end, base);
}

double fmod(double x, double y) { return native::Fmod(x, y); }
double remainder(double x, double y) { return native::Remainder(x, y); }
double fmin(double x, double y) { return native::Fmin(x, y); }
double fmax(double x, double y) { return native::Fmax(x, y); }
double sqrt(double x) { return native::Sqrt(x); }
double sin(double x) { return native::Sin(x); }
double cos(double x) { return native::Cos(x); }
double tan(double x) { return native::Tan(x); }
double atan2(double y, double x) { return native::Atan2(y, x); }
double log2(double x) { return native::Log2(x); }
double log1p(double x) { return native::Log1p(x); }
double expm1(double x) { return native::Expm1(x); }
double modf(double x, double* integerPart) { return native::Modf(x, integerPart); }
double hypot(double x, double y) { return native::Hypot(x, y); }
double sinh(double x) { return native::Sinh(x); }
double cosh(double x) { return native::Cosh(x); }
double tanh(double x) { return native::Tanh(x); }
// The float forms through double: a float's square root rounded from the
// double one is correctly rounded; the others stay within their ulp.
float sqrtf(float x) { return static_cast<float>(native::Sqrt(x)); }
float sinf(float x) { return static_cast<float>(native::Sin(x)); }
float cosf(float x) { return static_cast<float>(native::Cos(x)); }
float tanf(float x) { return static_cast<float>(native::Tan(x)); }
float sinhf(float x) { return static_cast<float>(native::Sinh(x)); }
float coshf(float x) { return static_cast<float>(native::Cosh(x)); }
float modff(float x, float* integerPart) {
  double whole;
  const double rest = native::Modf(x, &whole);
  *integerPart = static_cast<float>(whole);
  return static_cast<float>(rest);
}

// No entropy device and no host descriptors at boot time.
int NativeRandS(unsigned* value) {
  *value = 0;
  return 22;
}
int read(int, void*, unsigned) { return -1; }
int close(int) { return -1; }

// frexp and ldexp on the bits of the double.
double frexp(double value, int* exponent) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  int e = static_cast<int>((bits >> 52) & 0x7FF);
  *exponent = 0;
  if (e == 0x7FF || value == 0) return value;
  if (e == 0) {  // subnormal: scale into the normal range first
    value *= 18014398509481984.0;  // 2^54
    std::memcpy(&bits, &value, sizeof bits);
    e = static_cast<int>((bits >> 52) & 0x7FF) - 54;
  }
  *exponent = e - 1022;
  bits = (bits & ~(uint64_t(0x7FF) << 52)) | (uint64_t(1022) << 52);
  std::memcpy(&value, &bits, sizeof bits);
  return value;
}
double ldexp(double value, int exponent) {
  // Steps of at most 2^±1000 keep every intermediate exact until the end.
  while (exponent > 1000) {
    value *= 1.0715086071862673e301;  // 2^1000
    exponent -= 1000;
  }
  while (exponent < -1000) {
    value *= 9.332636185032189e-302;  // 2^-1000
    exponent += 1000;
  }
  int e = exponent;
  double scale = 1.0;
  double factor = e >= 0 ? 2.0 : 0.5;
  for (unsigned n = static_cast<unsigned>(e >= 0 ? e : -e); n; n >>= 1) {
    if (n & 1) scale *= factor;
    factor *= factor;
  }
  return value * scale;
}

// Threads (posix thread model): one thread, so locks are always free,
// one-time routines run on the first call and condition waits never wait.
int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t*) {
  *mutex = 0;
  return 0;
}
int pthread_mutex_destroy(pthread_mutex_t*) { return 0; }
int pthread_mutex_lock(pthread_mutex_t*) { return 0; }
int pthread_mutex_unlock(pthread_mutex_t*) { return 0; }
int pthread_once(pthread_once_t* once, void (*routine)()) {
  if (*once == 0) {
    *once = 1;
    routine();
  }
  return 0;
}
int pthread_key_create(pthread_key_t* key, void (*)(void*)) {
  if (KeyCount == kMaxKeys) return 11;  // EAGAIN
  *key = KeyCount++;
  return 0;
}
void* pthread_getspecific(pthread_key_t key) { return key < kMaxKeys ? KeyValues[key] : nullptr; }
int pthread_setspecific(pthread_key_t key, const void* value) {
  if (key >= kMaxKeys) return 22;  // EINVAL
  KeyValues[key] = const_cast<void*>(value);
  return 0;
}
int pthread_cond_wait(pthread_cond_t*, pthread_mutex_t*) { return 0; }
int pthread_cond_broadcast(pthread_cond_t*) { return 0; }

// The three system calls of kernel32 the compiler's libraries name: raising
// an exception (the x64 unwinder throws through the system's exception
// dispatch) goes to ntdll; messages for system error numbers are not kept.
struct TExceptionRecord {
  ULONG ExceptionCode;
  ULONG ExceptionFlags;
  TExceptionRecord* ExceptionRecord;
  void* ExceptionAddress;
  ULONG NumberParameters;
  uintptr_t ExceptionInformation[15];
};
void PURGIX_NTAPI RtlRaiseException(TExceptionRecord* record)
    PURGIX_NTDLL(RtlRaiseException, 4);

void PURGIX_NTAPI NativeRaiseException(ULONG code, ULONG flags, ULONG count,
                                       const uintptr_t* arguments) {
  TExceptionRecord record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = flags & 1;  // EXCEPTION_NONCONTINUABLE
  record.ExceptionAddress = __builtin_return_address(0);
  if (count > 15) count = 15;
  if (!arguments) count = 0;
  record.NumberParameters = count;
  for (ULONG i = 0; i < count; ++i) record.ExceptionInformation[i] = arguments[i];
  RtlRaiseException(&record);
}
ULONG PURGIX_NTAPI NativeFormatMessageA(ULONG, const void*, ULONG, ULONG, char*, ULONG, va_list*) {
  return 0;
}
void* PURGIX_NTAPI NativeLocalFree(void* memory) {
  free(memory);
  return nullptr;
}

// Import slots the compiler's library reaches the C library through.
extern void* const NativeImpErrno __asm__("__imp_" NATIVE_C_NAME("_errno")) =
    reinterpret_cast<void*>(&NativeErrno);
extern void* const NativeImpAlignedMalloc __asm__("__imp_" NATIVE_C_NAME("_aligned_malloc")) =
    reinterpret_cast<void*>(&NativeAlignedMalloc);
extern void* const NativeImpAlignedFree __asm__("__imp_" NATIVE_C_NAME("_aligned_free")) =
    reinterpret_cast<void*>(&NativeAlignedFree);
extern void* const NativeImpIob __asm__("__imp_" NATIVE_C_NAME("__acrt_iob_func")) =
    reinterpret_cast<void*>(&NativeIob);
#if defined(_WIN64)
extern void* const NativeImpRaise __asm__("__imp_RaiseException") =
    reinterpret_cast<void*>(&NativeRaiseException);
extern void* const NativeImpFormat __asm__("__imp_FormatMessageA") =
    reinterpret_cast<void*>(&NativeFormatMessageA);
extern void* const NativeImpLocalFree __asm__("__imp_LocalFree") =
    reinterpret_cast<void*>(&NativeLocalFree);
#else
extern void* const NativeImpRaise __asm__("__imp__RaiseException@16") =
    reinterpret_cast<void*>(&NativeRaiseException);
extern void* const NativeImpFormat __asm__("__imp__FormatMessageA@28") =
    reinterpret_cast<void*>(&NativeFormatMessageA);
extern void* const NativeImpLocalFree __asm__("__imp__LocalFree@4") =
    reinterpret_cast<void*>(&NativeLocalFree);
#endif
extern void* const NativeImpRandS __asm__("__imp_" NATIVE_C_NAME("rand_s")) =
    reinterpret_cast<void*>(&NativeRandS);

}  // extern "C"
