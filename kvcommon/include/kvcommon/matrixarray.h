// An ordered sequence of matrices (a Variant payload).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kvcommon/matrix.h"
#include "kvcommon/tensor.h"

class MatrixArray {
 public:
  std::vector<karvex::Matrix> matrices;

  std::size_t count() const { return matrices.size(); }
  /// n = -1 keeps the count; every matrix becomes rows x cols.
  void resize(std::size_t rows, std::size_t cols, long long n = -1);
  /// The matrices stacked in order; all must have the first one's shape.
  karvex::Matrix toMatrix() const;
  /// Order-3 tensor (count, rows, cols).
  karvex::Tensor toTensor() const;
  /// Splits m into the existing matrices, consecutive blocks of rows.
  void fromMatrix(const KvMatrix& m);

  /// uint32 count, then each matrix's binary form.
  std::size_t writeBinary(void* out) const;
  std::size_t readBinary(const void* in, std::size_t available);
  /// "%d: " with the count, then each matrix's text form.
  void appendText(std::string& text) const;
};
