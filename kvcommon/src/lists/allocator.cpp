#include "kvcommon/allocator.h"

#include <new>

#include "kvtypes/kvalloc.h"

bool Allocator::isAvailable() const { return true; }

// Zero-byte requests get one byte: a null answer must only ever mean "no memory", and
// realloc(block, 0) would free the block behind the caller's back.
void* Allocator::allocate(size_t size) {
  void* block = KvTypes_allocate(size ? size : 1);
  if (!block) throw std::bad_alloc();
  return block;
}

void Allocator::free(void* block) { KvTypes_free(block); }

void* Allocator::reallocate(void* block, size_t size) {
  void* grown = KvTypes_reallocate(block, size ? size : 1);
  if (!grown) throw std::bad_alloc();
  return grown;
}

Allocator::~Allocator() = default;

Allocator& Allocator::defaultAllocator() {
  // Never destroyed: pool tasks and library threads allocate while the process exits.
  static Allocator& instance = *new Allocator;
  return instance;
}
