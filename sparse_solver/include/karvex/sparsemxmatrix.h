// Compressed-column sparse matrix: the working format of the partial-inverse algorithms.
#pragma once

#include <cstdint>

namespace karvex {

/// Column j holds the entries p[j] .. p[j+1]-1 (values x, row indices i, rows ascending within a
/// column). Arrays are 16-byte aligned. Not copyable: one object frees the arrays it owns.
template <typename Index, typename Value>
class SparseMxMatrix {
 public:
  /// Allocates capacity max(nzmax, 1) and zeroed column pointers. With owns false nothing is
  /// allocated: the object is a view until takeArrays or view hands it arrays.
  SparseMxMatrix(Index nrow, Index ncol, Index nzmax, bool owns);
  SparseMxMatrix(const SparseMxMatrix&) = delete;
  SparseMxMatrix& operator=(const SparseMxMatrix&) = delete;

  /// Copies other's column pointers, values and row indices; shapes must agree and the capacity
  /// must suffice (KvException otherwise).
  virtual void copyValues(const SparseMxMatrix& other);
  /// Adopts other's arrays and shape. With own true the ownership moves here (other no longer
  /// frees them); with own false this object is a view of other's arrays.
  virtual void takeArrays(SparseMxMatrix& other, bool own);
  /// Rebuilds the matrix with column col replaced by the non-zero, non-NaN entries of the dense
  /// column (nrow values). The capacity is at least nzmax and always enough for the result.
  virtual void replaceColumn(Index col, const Value* column, Index nzmax);
  virtual ~SparseMxMatrix();

  /// Looks at caller arrays without owning them.
  void view(Index nrow, Index ncol, Index nzmax, Value* x, Index* i, Index* p);

  /// out[j] = entry (j, j) for j < ncol (0 when absent).
  void diagonal(Value* out) const;
  void setTransposeOf(const SparseMxMatrix& source);
  /// Row r of every column becomes map[r]; columns are re-sorted by the new rows.
  void setRowsRenamed(const SparseMxMatrix& source, const Index* map);
  /// this(i, j) = source(rowOrder[i], colOrder[j]); source may be this object.
  void setPermuted(const SparseMxMatrix& source, const Index* rowOrder, const Index* colOrder);
  void setScaledIdentity(Value value);
  /// Adds the dense column columnAdd (nrow values) to column col and the dense row rowAdd (ncol
  /// values) to row col. Without copyInputs the two arrays are used as scratch.
  void updateColumn(Index col, Value* columnAdd, Value* rowAdd, bool copyInputs);

  /// Pointer to entry (row, col), or null when it is not stored.
  Value* find(Index row, Index col);
  const Value* find(Index row, Index col) const;
  Index nnz() const { return p ? p[ncol] : 0; }

  Index nrow;
  Index ncol;
  Index nzmax;
  Value* x;
  Index* i;
  Index* p;
  bool owns;

 private:
  void release();
  void adopt(Value* nx, Index* ni, Index* np, Index capacity);
};

extern template class SparseMxMatrix<int, double>;

}  // namespace karvex
