// The code cache: made, emptied and taken over from the last machine,
// counted for the tests.
#include "cpu/cpu_code_cache.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Empties every block slot that was filled.
void ClearBlockSlots(TCpuCodeCache* cache) {
  for (unsigned w = 0; w < TCpuCodeCache::kBlockSlots / 64; ++w) {
    for (std::uint64_t bits = cache->FilledSlots[w]; bits; bits &= bits - 1)
      std::memset(static_cast<void*>(&cache->Blocks[w * 64 + unsigned(__builtin_ctzll(bits))]), 0,
                  sizeof(TCpuBlock));
    cache->FilledSlots[w] = 0;
  }
}

}  // namespace

void CpuFlushCodeCache(TCpuCodeCache* cache) {
  ClearBlockSlots(cache);
  cache->InsnUsed = 0;
  ++cache->Flushes;
}

namespace {

// The cache the last machine gave back, kept for the next one: a scan makes
// one machine per emulated file, and a cache taken over this way is already
// in the process's memory, where a new one would be touched page by page.
// Taken and given back whole by atomic exchanges, so that machines on
// two threads never share one.
std::atomic<TCpuCodeCache*> g_SpareCodeCache{nullptr};

}  // namespace

TCpuCodeCache* CpuCreateCodeCache() {
  // A cache whose block slots are empty is empty. Its instruction slots are
  // written before a block refers to them (a flush leaves them as they
  // are), so they are not cleared: they are most of its 1.2 MB. A cache
  // taken over from an earlier machine has the block slots its machine
  // filled cleared here; a new one comes zeroed from calloc, which leaves
  // untouched the pages the system hands out zeroed, so that a machine
  // touches only the slots its code uses.
  if (TCpuCodeCache* spare = g_SpareCodeCache.exchange(nullptr, std::memory_order_acquire))
    return CpuPlaceCodeCache(spare, false);
  void* memory = std::calloc(1, sizeof(TCpuCodeCache));
  return memory ? CpuPlaceCodeCache(memory, true) : nullptr;
}

std::size_t CpuCodeCacheSize() { return sizeof(TCpuCodeCache); }
std::size_t CpuCodeCacheAlignment() { return alignof(TCpuCodeCache); }

TCpuCodeCache* CpuPlaceCodeCache(void* memory, bool fresh) {
  // The same emptying as CpuCreateCodeCache's: zero memory is an empty
  // cache, and a used one has the block slots its code filled cleared.
  auto* cache = static_cast<TCpuCodeCache*>(memory);
  if (!fresh) ClearBlockSlots(cache);
  cache->InsnUsed = 0;
  cache->Flushes = 0;
  cache->DirectDeclined = 0;
  cache->LinkEpoch = 0;
  return cache;
}

void CpuDestroyCodeCache(TCpuCodeCache* cache) {
  if (!cache) return;
  TCpuCodeCache* none = nullptr;
  if (!g_SpareCodeCache.compare_exchange_strong(none, cache, std::memory_order_release))
    std::free(cache);
}

TCpuCodeCacheCounts CpuCountCodeCache(const TCpuCodeCache* cache) {
  TCpuCodeCacheCounts counts{};
  for (const TCpuBlock& b : cache->Blocks) {
    if (!b.Host) continue;
    for (unsigned i = 0; i < b.Count; ++i) {
      const TCpuBlockInsn& e = b.Insn[i];
      if (e.Head[kInsnFlags] & kInsnDirect) ++counts.DirectInsns[e.OpcodeIndex];
    }
  }
  counts.DirectDeclined = cache->DirectDeclined;
  return counts;
}
