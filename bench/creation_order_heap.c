// Preloaded for bench/solver_digests.sh --creation-order: small blocks come from one growing
// region and are never reused, so objects lie in the order of their creation whatever else the
// process allocates and frees; large blocks are mapped and unmapped on their own. Test use only.
#define _GNU_SOURCE
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <pthread.h>
#include <errno.h>

#define REGION (96ull << 30)
#define LARGE (1u << 20)
static char* base;
static size_t used;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

typedef struct { size_t size; size_t mapped; } hdr;  // 16 bytes before every block

static void* bump(size_t size, size_t align) {
  if (align < 16) align = 16;
  pthread_mutex_lock(&lock);
  if (!base) {
    // MAP_NORESERVE claims the address range without backing it in advance; pages take memory only
    // when touched.
    base = mmap(NULL, REGION, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) { pthread_mutex_unlock(&lock); return NULL; }
  }
  // Leaves room for the header, then rounds up to align, which must be a power of two. With used =
  // 116 and align = 16, start is 144 and the header fills bytes 128 to 143.
  size_t start = (used + sizeof(hdr) + align - 1) & ~(align - 1);
  size_t end = start + size;
  if (end > REGION) { pthread_mutex_unlock(&lock); return NULL; }
  used = end;
  pthread_mutex_unlock(&lock);
  // Written outside the lock: used has already moved past this range, so no other thread can be
  // given it.
  hdr* h = (hdr*)(base + start) - 1;
  h->size = size;
  h->mapped = 0;
  return base + start;
}

static void* big(size_t size, size_t align) {
  if (align < 4096) align = 4096;
  size_t total = size + align + 4096;
  char* m = mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return NULL;
  // Skipping at least 4096 bytes leaves room below p for the header and, under it, the mapping's
  // start, which free needs for munmap. The extra align + 4096 in total keeps p + size inside the
  // mapping.
  char* p = (char*)(((uintptr_t)m + 4096 + align - 1) & ~(uintptr_t)(align - 1));
  hdr* h = (hdr*)p - 1;
  h->size = size;
  h->mapped = total;
  ((void**)h)[-1] = m;
  return p;
}

static void* any(size_t size, size_t align) {
  if (size == 0) size = 1;
  return size >= LARGE ? big(size, align) : bump(size, align);
}

void* malloc(size_t size) { void* p = any(size, 16); if (!p) errno = ENOMEM; return p; }
void free(void* p) {
  if (!p) return;
  hdr* h = (hdr*)p - 1;
  // A block from the region has mapped == 0, so freeing it does nothing.
  if (h->mapped) munmap(((void**)h)[-1], h->mapped);
}
void* calloc(size_t n, size_t s) {
  size_t total = n * s;
  if (s && total / s != n) return NULL;
  void* p = any(total, 16);
  if (p) memset(p, 0, total);
  return p;
}
void* realloc(void* p, size_t size) {
  if (!p) return malloc(size);
  hdr* h = (hdr*)p - 1;
  // The header keeps the old size, so a block shrunk from 100 to 40 bytes can grow back to 100 in
  // place. A mapped block moves even when it shrinks.
  if (size <= h->size && !h->mapped) return p;
  void* q = malloc(size);
  if (!q) return NULL;
  memcpy(q, p, h->size < size ? h->size : size);
  free(p);
  return q;
}
void* memalign(size_t a, size_t size) { return any(size, a); }
void* aligned_alloc(size_t a, size_t size) { return any(size, a); }
int posix_memalign(void** out, size_t a, size_t size) { void* p = any(size, a); if (!p) return ENOMEM; *out = p; return 0; }
void* valloc(size_t size) { return any(size, 4096); }
void* pvalloc(size_t size) { return any((size + 4095) & ~4095ul, 4096); }
size_t malloc_usable_size(void* p) { return p ? ((hdr*)p - 1)->size : 0; }
