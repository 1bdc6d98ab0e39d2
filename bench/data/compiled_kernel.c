/* A small compiled workload for the emulation benchmarks: a sort, a hash
   table with chaining, and double arithmetic, over data made from a seed.
   It is built twice from this one source, for the host (linked into the
   benchmark) and by the mingw-w64 cross compiler as a guest program, and
   both must return the same checksum. Freestanding: no C library, no
   stack arrays large enough to need stack probes. */
#include "compiled_kernel.h"

#define SORT_COUNT 2048
#define HASH_KEYS 2048
#define HASH_BUCKETS 512
#define POINTS 512

static uint32_t sort_data[SORT_COUNT];

typedef struct Node {
  uint32_t key;
  uint32_t value;
  struct Node* next;
} Node;
static Node nodes[HASH_KEYS];
static Node* buckets[HASH_BUCKETS];

static double xs[POINTS], ys[POINTS];

static uint32_t next_random(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state;
}

/* Quicksort (Hoare partition, recursion on the smaller side) with an
   insertion sort for short runs. */
static void insertion_sort(uint32_t* a, int lo, int hi) {
  for (int i = lo + 1; i <= hi; ++i) {
    const uint32_t v = a[i];
    int j = i - 1;
    while (j >= lo && a[j] > v) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = v;
  }
}

static void quick_sort(uint32_t* a, int lo, int hi) {
  while (hi - lo > 16) {
    const uint32_t pivot = a[lo + (hi - lo) / 2];
    int i = lo - 1, j = hi + 1;
    for (;;) {
      do ++i; while (a[i] < pivot);
      do --j; while (a[j] > pivot);
      if (i >= j) break;
      const uint32_t t = a[i];
      a[i] = a[j];
      a[j] = t;
    }
    if (j - lo < hi - j) {
      quick_sort(a, lo, j);
      lo = j + 1;
    } else {
      quick_sort(a, j + 1, hi);
      hi = j;
    }
  }
  insertion_sort(a, lo, hi);
}

static uint32_t sort_pass(uint32_t seed) {
  uint32_t state = seed;
  for (int i = 0; i < SORT_COUNT; ++i) sort_data[i] = next_random(&state) >> 8;
  quick_sort(sort_data, 0, SORT_COUNT - 1);
  uint32_t sum = 0;
  for (int i = 0; i < SORT_COUNT; ++i) sum = sum * 31 + sort_data[i];
  for (int i = 1; i < SORT_COUNT; ++i)
    if (sort_data[i - 1] > sort_data[i]) sum ^= 0xDEADu;
  return sum;
}

static uint32_t hash_of(uint32_t key) {
  key ^= key >> 16;
  key *= 0x7FEB352Du;
  key ^= key >> 15;
  key *= 0x846CA68Bu;
  key ^= key >> 16;
  return key;
}

static uint32_t hash_pass(uint32_t seed) {
  uint32_t state = seed ^ 0x5A5A5A5Au;
  for (int i = 0; i < HASH_BUCKETS; ++i) buckets[i] = 0;
  for (int i = 0; i < HASH_KEYS; ++i) {
    /* Keys from a small range, so that some repeat and update a node. */
    const uint32_t key = next_random(&state) % (HASH_KEYS * 2);
    Node** slot = &buckets[hash_of(key) % HASH_BUCKETS];
    Node* n = *slot;
    while (n && n->key != key) n = n->next;
    if (n) {
      n->value += (uint32_t)i;
    } else {
      nodes[i].key = key;
      nodes[i].value = (uint32_t)i;
      nodes[i].next = *slot;
      *slot = &nodes[i];
    }
  }
  uint32_t sum = 0;
  for (uint32_t key = 0; key < HASH_KEYS * 2; key += 3) {
    const Node* n = buckets[hash_of(key) % HASH_BUCKETS];
    while (n && n->key != key) n = n->next;
    sum = sum * 17 + (n ? n->value + 1 : 0);
  }
  return sum;
}

/* Points on a curve, a least-squares line through them, and a polynomial
   evaluated by Horner's rule; the result is folded into an integer. */
static uint32_t double_pass(uint32_t seed) {
  uint32_t state = seed ^ 0x3C3C3C3Cu;
  for (int i = 0; i < POINTS; ++i) {
    const double t = (double)i / POINTS;
    xs[i] = t * 10.0 - 5.0;
    ys[i] = 1.5 * xs[i] + 0.25 + (double)(next_random(&state) % 1000) / 4000.0;
  }
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < POINTS; ++i) {
    sx += xs[i];
    sy += ys[i];
    sxx += xs[i] * xs[i];
    sxy += xs[i] * ys[i];
  }
  const double n = POINTS;
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / n;
  double acc = 0;
  for (int i = 0; i < POINTS; ++i) {
    const double x = xs[i];
    const double p = ((((0.5 * x - 1.25) * x + 2.0) * x - 0.75) * x + 3.0);
    const double r = ys[i] - (slope * x + intercept);
    acc += p / (1.0 + x * x) + r * r;
  }
  return (uint32_t)(int64_t)(acc * 1000.0) ^ (uint32_t)(int64_t)(slope * 1e6) ^
         (uint32_t)(int64_t)(intercept * 1e6);
}

uint32_t CompiledKernel(uint32_t seed, uint32_t rounds) {
  uint32_t sum = 0;
  for (uint32_t r = 0; r < rounds; ++r) {
    sum = sum * 3 + sort_pass(seed + r);
    sum = sum * 5 + hash_pass(seed + r);
    sum = sum * 7 + double_pass(seed + r);
  }
  return sum;
}
