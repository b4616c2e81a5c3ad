// Heap interface of the general library, and its process-wide default instance.
#pragma once

#include <cstddef>

class Allocator {
 public:
  /// Whether this allocator can serve requests; the C-runtime allocator always can.
  virtual bool isAvailable() const;
  /// Never null: throws std::bad_alloc when the heap has no room.
  virtual void* allocate(size_t size);
  virtual void free(void* block);
  /// Never null: throws std::bad_alloc (leaving block valid) when the heap has no room.
  virtual void* reallocate(void* block, size_t size);
  virtual ~Allocator();

  /// The process-wide allocator over the C runtime.
  static Allocator& defaultAllocator();
};
