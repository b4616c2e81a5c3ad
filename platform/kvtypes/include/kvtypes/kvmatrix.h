// Matrices of doubles: the record (data, rows, cols, stride, flags) and its functions.
// Element (r, c) lies at data[r * stride + c].
#pragma once

#include <new>

#include "kvtypes/kvdefs.h"

struct KvMatrix;

/// Allocates owned storage of rows x cols: zero-filled with row stride max(stride, cols) when data
/// is null, else a dense copy (row stride cols) of data read with row stride max(stride, cols).
/// flags are added to KVDF_Managed.
KVTYPES_API int KvMatrix_construct(KvMatrix* m, KvSize rows, KvSize cols, KvSize stride,
                                   const KvReal* data, KvDataFlags flags);
/// As construct, but reuses the record's storage when it is large enough; a view or fixed-size
/// matrix is written in place and must already have the requested shape.
KVTYPES_API int KvMatrix_assign(KvMatrix* m, KvSize rows, KvSize cols, KvSize stride,
                                const KvReal* data, KvDataFlags flags);
/// The target takes the source's shape and values.
KVTYPES_API int KvMatrix_copy(KvMatrix* target, const KvMatrix* source);
KVTYPES_API void KvMatrix_setZero(KvMatrix* m);
KVTYPES_API void KvMatrix_swap(KvMatrix* a, KvMatrix* b);
/// Non-zero when the matrix holds no elements.
KVTYPES_API int KvMatrix_empty(const KvMatrix* m);
KVTYPES_API KvReal* KvMatrix_offset(const KvMatrix* m, KvSize row, KvSize col);
KVTYPES_API void KvMatrix_destruct(KvMatrix* m);

struct KvMatrix {
  KvReal* m_data;
  KvSize m_rows;
  KvSize m_cols;
  KvSize m_stride;
  KvDataFlags m_flags;

  KvMatrix() : m_data(nullptr), m_rows(0), m_cols(0), m_stride(0), m_flags(0) {}
  KvMatrix(KvSize rows, KvSize cols) : m_data(nullptr), m_rows(0), m_cols(0), m_stride(0), m_flags(0) {
    if (rows != 0 && cols != 0) {
      KvMatrix_construct(this, rows, cols, cols, nullptr, 0);
      if (!m_data) throw std::bad_alloc();
    }
  }
  /// Owned copy of data (read with stride, or cols when stride is 0).
  KvMatrix(KvSize rows, KvSize cols, KvSize stride, const KvReal* data)
      : m_data(nullptr), m_rows(0), m_cols(0), m_stride(0), m_flags(0) {
    if (rows != 0 && cols != 0) {
      KvMatrix_construct(this, rows, cols, stride ? stride : cols, data, 0);
      if (!m_data) throw std::bad_alloc();
    }
  }
  /// Stores the five header fields as passed; allocates nothing (views, fixed-size buffers).
  KvMatrix(KvSize rows, KvSize cols, KvSize stride, KvReal* buffer, KvDataFlags flags)
      : m_data(buffer), m_rows(rows), m_cols(cols), m_stride(stride), m_flags(flags) {}
  KvMatrix(KvReal* data, KvSize rows, KvSize cols, KvSize stride, KvDataFlags flags)
      : m_data(data), m_rows(rows), m_cols(cols), m_stride(stride), m_flags(flags) {}
  /// rows x cols window of source whose top-left element is source(row, col).
  KvMatrix(KvSize rows, KvSize cols, const KvMatrix& source, KvSize row, KvSize col)
      : m_data(source.m_data + row * source.m_stride + col),
        m_rows(rows),
        m_cols(cols),
        m_stride(source.m_stride),
        m_flags(0) {}
  KvMatrix(const KvMatrix& other) : m_data(nullptr), m_rows(0), m_cols(0), m_stride(0), m_flags(0) {
    KvMatrix_copy(this, &other);
    if (other.m_rows * other.m_cols != 0 && !m_data) throw std::bad_alloc();
  }
  KvMatrix& operator=(const KvMatrix& other) {
    if (this != &other) {
      KvMatrix_copy(this, &other);
      if (other.m_rows * other.m_cols != 0 && !m_data) throw std::bad_alloc();
    }
    return *this;
  }
  ~KvMatrix() { KvMatrix_destruct(this); }

  KvSize rows() const { return m_rows; }
  KvSize cols() const { return m_cols; }
  KvSize stride() const { return m_stride; }
  KvReal* data() { return m_data; }
  const KvReal* data() const { return m_data; }
  KvReal& operator()(KvSize r, KvSize c) { return m_data[r * m_stride + c]; }
  const KvReal& operator()(KvSize r, KvSize c) const { return m_data[r * m_stride + c]; }
};
