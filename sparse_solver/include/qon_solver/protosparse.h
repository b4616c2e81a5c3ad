// The matrix that callers fill and hand to the solver: triplets (Sparse mode) or an inner dense
// matrix (Dense mode), compressed on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kvtypes/kvmatrix.h"
#include "kvtypes/kvstring.h"
#include "kvtypes/kvvector.h"
#include "qon_solver/matrixelement.h"
#include "qon_solver/prettyprinter.h"

namespace qon_solver {

/// Compressed-column arrays of a matrix (int32 row indices and column pointers).
struct CompressedColumns {
  int32_t m = 0;
  int32_t n = 0;
  std::vector<double> values;
  std::vector<int32_t> rowIndex;
  std::vector<int32_t> colPtr;  ///< n + 1 entries
};

class ProtoSparse {
 public:
  enum Mode { Sparse = 0, Dense = 1 };
  enum Direction { Column = 0, Row = 1 };

  /// compress keeps a sum of duplicates only at or above this magnitude (the square root of
  /// 1e-307): sums that cancel to (nearly) zero are dropped.
  static constexpr double kMergeThreshold = 3.1622776601683795e-154;

  ProtoSparse();
  /// A vector shape (m == 1 or n == 1) is Dense, anything else Sparse.
  ProtoSparse(int32_t m, int32_t n);
  ProtoSparse(int32_t m, int32_t n, Mode mode);
  /// The elements of M (of M^T with transpose) that are neither 0 nor NaN.
  ProtoSparse(const KvMatrix& M, bool transpose);
  ProtoSparse(const ProtoSparse& other);
  ProtoSparse& operator=(const ProtoSparse& other);
  ~ProtoSparse();

  // Filling
  /// Appends the triplet unless v is 0 or NaN; duplicates are summed by compress.
  void addElement(int32_t row, int32_t col, double v);
  void addSparseElement(int32_t row, int32_t col, double v) { addElement(row, col, v); }
  /// inner(row, col) += v; Dense mode only.
  void addDenseElement(int32_t row, int32_t col, double v);
  void addDenseMatrix(const KvMatrix& M, int32_t row, int32_t col, bool transpose);
  void addDenseVector(const KvVector& v, int32_t row, int32_t col, int direction);
  void clear();
  void scalarMultiplication(double s);
  void setSize(int32_t m, int32_t n);
  void transposeSelf();

  // Mode and compression
  /// Sorts column-major and sums duplicates (Dense mode: folds the triplets into the inner matrix).
  void compress();
  void compact() { compress(); }
  /// Same as compress, with the sort run serially or on `threads` threads (0: automatic). On a
  /// thread pool's worker it always runs serially.
  void compressWith(unsigned threads);
  void makeDense();
  void makeSparse(bool compress);
  void setMode(int mode);
  Mode mode() const { return m_mode; }
  bool isDense() const { return m_dense != nullptr; }
  bool isCompressed() const;
  const std::vector<MatrixElement>& singleElements();
  const std::vector<MatrixElement>& elements() const { return m_elements; }
  KvMatrix* innerDense();
  /// The inner matrix as it stands (pending triplets not folded in).
  const KvMatrix* innerDense() const;

  // Queries and conversions
  int32_t rows() const { return m_m; }
  int32_t m() const { return m_m; }
  int32_t cols() const { return m_n; }
  int32_t n() const { return m_n; }
  int64_t nz() const;
  void getDiagonal(KvVector& d);
  void getEmptyRowsAndCols(std::vector<int32_t>& rows, std::vector<int32_t>& cols);
  int64_t getInvalidIndex();
  int64_t invalidDiagIndex();
  bool isValid();
  bool isCompletelyValid(int& row, int& col);
  bool isEqual(ProtoSparse& other, double tol);
  void toDenseMatrix(KvMatrix& M, bool transpose);
  void toDenseVector(KvVector& v);
  void toDenseVectorSub(KvVector& v, int64_t first, int64_t count);
  /// Y = A X; Y already sized rows() x cols(X).
  void multiplyDense(const KvMatrix& X, KvMatrix& Y);
  void multiplyDense(const KvVector& x, KvVector& y);

  /// The compressed-column form: compressed triplets (Sparse) or inner elements above 2^-52 in
  /// magnitude (Dense). Works on a compressed copy when this object has pending triplets.
  CompressedColumns toCompressedColumns() const;

  // Input and printing
  /// Triplet file: one "row,col,value" per line (commas or blanks between the fields).
  /// Throws KvException naming the line for a malformed line or an index out of range.
  void readFromCsv(const KvString& path);
  /// Block file: "row,col,a00,...,a22" per line, ';' starts a comment line.
  void readFromCsv(const KvString& path, bool resize);
  void pprint(PrettyPrinter& printer) const;

 protected:
  void reserveAndClear(int64_t count);

 private:
  void sortAndMerge(unsigned threads);

  std::vector<MatrixElement> m_elements;
  int32_t m_m = 0;
  int32_t m_n = 0;
  Mode m_mode = Sparse;
  std::unique_ptr<KvMatrix> m_dense;
};

/// Default triplet reservation for an m x n matrix.
int64_t defaultReservation(int32_t m, int32_t n);

}  // namespace qon_solver
