// One (row, column, value) triplet of a sparse matrix.
#pragma once

#include <cstdint>
#include <utility>

namespace qon_solver {

/// A matrix element: a 64-bit key made of the row (low half) and the column (high half), so that
/// comparing keys orders column-major for non-negative indices, and the value.
class MatrixElement {
 public:
  /// Row and column over one 64-bit key. Kept as the key only (no type punning): the row and
  /// column are its low and high 32 bits.
  class Index {
   public:
    Index() : m_key(0) {}
    Index(int32_t row, int32_t col) : m_key(makeKey(row, col)) {}
    explicit Index(int64_t key) : m_key(key) {}
    Index(const Index& other) = default;
    Index& operator=(const Index& other) = default;

    void set(int32_t row, int32_t col) { m_key = makeKey(row, col); }
    int32_t row() const { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(m_key))); }
    int32_t col() const { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(m_key) >> 32)); }
    int64_t key() const { return m_key; }
    void swap(Index& other) { std::swap(m_key, other.m_key); }

    bool operator==(const Index& o) const { return m_key == o.m_key; }
    bool operator!=(const Index& o) const { return m_key != o.m_key; }
    bool operator<(const Index& o) const { return m_key < o.m_key; }
    bool operator>(const Index& o) const { return m_key > o.m_key; }
    bool operator>=(const Index& o) const { return m_key >= o.m_key; }

    static int64_t makeKey(int32_t row, int32_t col) {
      return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(col)) << 32) |
                                  static_cast<uint64_t>(static_cast<uint32_t>(row)));
    }

   private:
    int64_t m_key;
  };

  MatrixElement() : m_index(int64_t(0)), m_value(0.0) {}
  MatrixElement(const Index& index, double value) : m_index(index), m_value(value) {}
  MatrixElement(int32_t row, int32_t col, double value) : m_index(row, col), m_value(value) {}
  MatrixElement(const MatrixElement& other) = default;
  MatrixElement& operator=(const MatrixElement& other) = default;

  void set(int32_t row, int32_t col, double value) {
    m_index.set(row, col);
    m_value = value;
  }
  int32_t row() const { return m_index.row(); }
  int32_t col() const { return m_index.col(); }
  int64_t key() const { return m_index.key(); }
  const Index& index() const { return m_index; }
  double value() const { return m_value; }
  double& value() { return m_value; }
  void swap(MatrixElement& other) {
    m_index.swap(other.m_index);
    std::swap(m_value, other.m_value);
  }

  // Comparisons look at the position only, never at the value.
  bool operator==(const MatrixElement& o) const { return m_index == o.m_index; }
  bool operator!=(const MatrixElement& o) const { return m_index != o.m_index; }
  bool operator<(const MatrixElement& o) const { return m_index < o.m_index; }
  bool operator>(const MatrixElement& o) const { return m_index > o.m_index; }

 private:
  Index m_index;
  double m_value;
};

}  // namespace qon_solver
