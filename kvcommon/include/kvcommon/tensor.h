// n-dimensional array of doubles, row-major with explicit strides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "kvcommon/kvexception.h"
#include "kvtypes/kvstring.h"

namespace karvex {

class Tensor {
 public:
  static constexpr int32_t OwnsData = 1;

  /// Order 0, count 0, owning nothing yet (flags OwnsData).
  Tensor();
  /// Extents copied from dims; uses data when non-null (owned when flags has OwnsData, then it must
  /// come from new[]), else allocates count zeroed doubles (owned).
  Tensor(std::size_t order, const uint64_t* dims, double* data = nullptr, int32_t flags = OwnsData);
  Tensor(std::size_t order, const uint32_t* dims, double* data = nullptr, int32_t flags = OwnsData);
  Tensor(std::initializer_list<std::size_t> dims);
  Tensor(const Tensor& other);
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(const Tensor& other);
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor();

  std::size_t order() const { return m_order; }
  const std::size_t* dims() const { return m_dims; }
  const std::size_t* strides() const { return m_strides; }
  std::size_t count() const { return m_count; }
  int32_t flags() const { return m_flags; }
  double* data() { return m_data; }
  const double* data() const { return m_data; }

  void setDims(std::size_t order, const std::size_t* dims);
  void copyFrom(const double* values);
  /// Largest / smallest element; NaN when the tensor has none.
  double maxValue() const;
  double minValue() const;

  /// Binary form: uint64 order, uint64 dims, doubles (little-endian); writes only when out is
  /// non-null; returns 8 + 8 order + 8 count.
  std::size_t writeBinary(void* out) const;
  /// Reads the binary form from at most `available` bytes (throws KvException when truncated or
  /// implausible); returns the bytes read.
  std::size_t readBinary(const void* in, std::size_t available);
  /// Appends "%d:" order, dims "%d" / ",%d", ":", "%.16g " per element; returns the text length.
  std::size_t appendText(KvString& text) const;

 private:
  void release();
  void assignDims(std::size_t order, const std::size_t* dims);

  std::size_t m_order;
  std::size_t* m_dims;
  std::size_t* m_strides;
  std::size_t m_count;
  int32_t m_flags;
  double* m_data;
};

}  // namespace karvex
