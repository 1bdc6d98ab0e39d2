// Windows test programs: C++ allocations come from a heap of their own that
// keeps its first 256 MB committed.
//
// Under Wine the C library's heap commits 64 KB more when it grows at its
// end and gives the pages back as soon as they are free again. Tests that
// build and drop many small machines (the CPU's random-code test makes tens
// of thousands) make it do both on every round, and each give-back costs a
// TLB shootdown across every processor of a virtual machine: the CPU suite
// spent over a minute there. A heap made with its commit up front never
// gives those pages back. Only the test programs use this; the products
// allocate as they always do.
#include <windows.h>

#include <cstdlib>
#include <new>

namespace {

HANDLE TestHeap() {
  static HANDLE heap = [] {
    HANDLE h = HeapCreate(0, 256u << 20, 0);
    return h ? h : GetProcessHeap();
  }();
  return heap;
}

void* Allocate(std::size_t size) {
  for (;;) {
    if (void* p = HeapAlloc(TestHeap(), 0, size ? size : 1)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void Release(void* p) {
  if (p) HeapFree(TestHeap(), 0, p);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return HeapAlloc(TestHeap(), 0, size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return HeapAlloc(TestHeap(), 0, size ? size : 1);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
