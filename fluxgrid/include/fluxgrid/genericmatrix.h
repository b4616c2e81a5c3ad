// Small row-by-row matrices of unsigned integers: the integer tables of calibration records.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "kvtypes/kvdefs.h"

namespace karvex {

template <typename T>
class GenericMatrix {
 public:
  typedef T value_type;

  T* data;
  uint32_t rows;
  uint32_t cols;  ///< also the row length used to index data
  uint32_t count;
  uint32_t flags;  ///< KVDF_Managed: data is ours to free; KVDF_FixedSize: data is outside storage

  /// KVDF_FixedSize uses source as storage; KVDF_Managed allocates and copies from source (zeros
  /// when source is null). Throws std::bad_alloc when no storage results.
  GenericMatrix(uint32_t r, uint32_t c, T* source, uint32_t f)
      : data(nullptr), rows(r), cols(c), count(0), flags(f) {
    if (flags & KVDF_FixedSize) {
      data = source;
      if (rows * cols == 0) flags |= KVDF_Empty;
    }
    if (flags & KVDF_Managed) data = new (std::nothrow) T[rows * cols != 0 ? rows * cols : 1];
    if (!data) throw std::bad_alloc();
    count = rows * cols;
    if (flags & KVDF_Managed) {
      if (source)
        std::memcpy(data, source, count * sizeof(T));
      else
        std::memset(data, 0, count * sizeof(T));
    }
  }
  /// Managed matrices copy their elements; outside storage is shared, as it was never ours.
  GenericMatrix(const GenericMatrix& other) : GenericMatrix(other.rows, other.cols, other.data, other.flags) {}
  GenericMatrix& operator=(const GenericMatrix&) = delete;
  virtual ~GenericMatrix() {
    if (flags & KVDF_Managed) delete[] data;
    if (flags & KVDF_FixedSize)
      flags |= KVDF_Empty;
    else
      data = nullptr;
  }

  T& at(uint32_t r, uint32_t c) { return data[r * cols + c]; }
  const T& at(uint32_t r, uint32_t c) const { return data[r * cols + c]; }
};

/// R x C elements carried inside the object; returned by value without touching the heap.
template <typename T, uint32_t R, uint32_t C>
class GenericMatrixF : public GenericMatrix<T> {
 public:
  T elements[R * C];

  GenericMatrixF() : GenericMatrix<T>(R, C, elements, KVDF_FixedSize), elements{} {}
  GenericMatrixF(const GenericMatrixF& other) : GenericMatrix<T>(R, C, elements, KVDF_FixedSize) {
    std::memcpy(elements, other.elements, sizeof(elements));
  }
  GenericMatrixF& operator=(const GenericMatrixF& other) {
    std::memcpy(elements, other.elements, sizeof(elements));
    return *this;
  }
};

}  // namespace karvex
