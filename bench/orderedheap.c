/* A heap for bit comparisons of fluxgrid results (LD_PRELOAD it; see fluxgrid_process_bench.cpp).
 *
 * The optimisation framework keeps its cost functions in sets ordered by address and sums their
 * contributions in that order, so the last bits of a result depend on where the heap placed each
 * object: two builds that allocate differently, or one build running several devices at once,
 * give slightly different numbers. This heap never reuses memory and hands blocks out in
 * allocation order, so the address order of any objects is the order in which they were created,
 * whatever else was allocated around them, and results become repeatable.
 *
 * Costs: nothing is ever freed (about 130 MB per device processed). Linux only. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

static const size_t kSpan = (size_t)1 << 40; /* address space reserved once, touched on use */
static const size_t kHeader = 64;            /* the block size sits just before each block */
static _Atomic(char*) g_base;
static atomic_size_t g_next;

static char* base(void) {
  char* b = atomic_load(&g_base);
  if (b) return b;
  void* p = mmap(NULL, kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return NULL;
  char* expected = NULL;
  if (!atomic_compare_exchange_strong(&g_base, &expected, (char*)p)) {
    munmap(p, kSpan);
    return expected;
  }
  return (char*)p;
}

static void* take(size_t align, size_t n) {
  char* b = base();
  if (!b || n > kSpan) {
    errno = ENOMEM;
    return NULL;
  }
  if (align < kHeader) align = kHeader;
  const size_t need = (n + align + kHeader + 63) & ~(size_t)63;
  const size_t at = atomic_fetch_add(&g_next, need);
  if (at + need > kSpan) {
    errno = ENOMEM;
    return NULL;
  }
  uintptr_t p = (uintptr_t)(b + at + kHeader);
  p = (p + align - 1) & ~(uintptr_t)(align - 1);
  ((size_t*)p)[-1] = n;
  return (void*)p;
}

void* malloc(size_t n) { return take(16, n); }
void free(void* p) { (void)p; }
void* calloc(size_t count, size_t size) {
  if (size && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return NULL;
  }
  return take(16, count * size); /* never-used pages read as zero */
}
void* realloc(void* p, size_t n) {
  void* q = take(16, n);
  if (p && q) {
    const size_t old = ((size_t*)p)[-1];
    memcpy(q, p, old < n ? old : n);
  }
  return q;
}
size_t malloc_usable_size(void* p) { return p ? ((size_t*)p)[-1] : 0; }
void* memalign(size_t align, size_t n) { return take(align, n); }
void* aligned_alloc(size_t align, size_t n) { return take(align, n); }
void* valloc(size_t n) { return take(4096, n); }
void* pvalloc(size_t n) { return take(4096, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = take(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
