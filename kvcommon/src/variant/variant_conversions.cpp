// Conversions of a Variant into each kind.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kvcommon/kvexception.h"
#include "kvcommon/listforms.h"
#include "kvcommon/variant.h"

using karvex::IntList;
using karvex::Label;
using karvex::LabelList;
using karvex::Matrix;
using karvex::Quaternion;
using karvex::Tensor;
using karvex::Vector;

namespace {

// Declared noreturn so that a switch ending in this call needs no return value after it. Callers
// pass only the target's name, which completes the message.
[[noreturn]] void kindError(const char* target) {
  throw KvException(std::string("Type does not allow conversion to ") + target);
}
// For a kind that can convert but whose element count does not fit the target, as opposed to
// kindError, which rejects the kind itself.
[[noreturn]] void sizeError(const char* target) {
  throw KvException(std::string("Size does not allow conversion to ") + target);
}

// Out-of-range and NaN values saturate (NaN gives 0) instead of being undefined.
template <typename Int>
Int toIntegral(double v) {
  // NaN compares false with both limits, so without this test it would reach the cast at the end,
  // which is undefined for it.
  if (std::isnan(v)) return 0;
  const double low = static_cast<double>(std::numeric_limits<Int>::min());
  // The largest int64_t has no exact double and becomes 2^63, one past the range. The test against
  // it must therefore be >=, or 2^63 itself would reach the cast. The limits of int32_t are exact.
  const double high = static_cast<double>(std::numeric_limits<Int>::max());
  if (v <= low) return std::numeric_limits<Int>::min();
  if (v >= high) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}
template <typename Int>
Int rounded(double v) {
  // Rounding comes before the range check: 2.5 gives 3, -2.5 gives -3, and an infinity passes
  // through round unchanged and saturates.
  return toIntegral<Int>(std::round(v));  // half away from zero
}
template <typename Int>
Int truncated(double v) {
  // Drops the fraction towards zero, so 2.9 gives 2 and -2.9 gives -2.
  return toIntegral<Int>(std::trunc(v));
}

// Copies the elements row by row into a packed list, leaving out whatever lies between the end of
// a row and the next stride. With 2 rows, 3 columns and a stride of 4, element (1, 0) is read from
// index 4 and lands at index 3.
std::vector<double> matrixElements(const KvMatrix& m) {
  std::vector<double> out;
  out.reserve(m.m_rows * m.m_cols);
  for (KvSize i = 0; i < m.m_rows; ++i)
    for (KvSize j = 0; j < m.m_cols; ++j) out.push_back(m.m_data[i * m.m_stride + j]);
  return out;
}

std::vector<double> vectorElements(const KvVector& v) { return std::vector<double>(v.m_data, v.m_data + v.m_size); }

std::vector<double> tensorElements(const Tensor& t) { return std::vector<double>(t.data(), t.data() + t.count()); }

// Elements of a one-column or one-row matrix; others are a size error.
std::vector<double> lineElements(const Matrix& m, const char* target) {
  // One dimension must be exactly 1, so a 0 x 0 matrix is a size error, while a 0 x 1 matrix gives
  // an empty list.
  if (m.m_cols == 1 || m.m_rows == 1) return matrixElements(m);
  sizeError(target);
}

// Turns a container into a scalar only if it holds exactly one element; an empty one is a size
// error too, not 0.
double one(const std::vector<double>& elements) {
  if (elements.size() != 1) sizeError("scalar");
  return elements[0];
}

int64_t parseInt64(const char* text) {
  std::istringstream in(text);
  long long value = 0;
  // Extraction fails for text that does not start with a number and also for a number beyond the
  // range of long long; both give 0. Trailing text is ignored, so "12abc" gives 12.
  if (!(in >> value)) return 0;
  return value;
}

std::string printed(const char* format, double v) {
  // The longest finite double under "%f" takes 317 characters: a sign, 309 digits, the point and 6
  // decimals. The format must consume exactly one double.
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), format, v);
  return buffer;
}

// Each element becomes a label with six decimals, so 2.5 gives "2.500000" and a whole number such
// as 3 gives "3.000000".
LabelList labelsOf(const std::vector<double>& elements) {
  LabelList out;
  for (double v : elements) out.append(Label(printed("%f", v).c_str()));
  return out;
}

// This order, w first, is what the conversions to IntList, LabelList, Tensor and Vector hand out;
// changing it changes all of them.
std::vector<double> quaternionElements(const KvQuaternion& q) { return {q.m_w, q.m_x, q.m_y, q.m_z}; }

}  // namespace

// Numeric containers are true if at least one element is neither zero nor NaN. Text, labels and
// binary data are judged by being empty or not, without reading their content as a number.
bool Variant::toBool() const {
  auto anyNonZero = [](const std::vector<double>& elements) {
    for (double v : elements)
      if (v != 0.0 && !std::isnan(v)) return true;
    return false;
  };
  switch (m_type) {
    case Bool: return *static_cast<const bool*>(m_data);
    case Double: {
      const double v = *static_cast<const double*>(m_data);
      return v != 0.0 && !std::isnan(v);
    }
    case Int32: return *static_cast<const int32_t*>(m_data) != 0;
    case Int64: return *static_cast<const int64_t*>(m_data) != 0;
    case IntListType:
      for (unsigned v : *static_cast<const IntList*>(m_data))
        if (v) return true;
      return false;
    case MatrixType: return anyNonZero(matrixElements(matrix()));
    case VectorType: return anyNonZero(vectorElements(vector()));
    case TensorType: return anyNonZero(tensorElements(*static_cast<const Tensor*>(m_data)));
    case MatrixArrayType: return anyNonZero(matrixElements(toMatrix()));
    // Only the size counts: eight zero bytes are true.
    case BinaryType: return static_cast<const BinaryObject*>(m_data)->size() != 0;
    case QuaternionType: {
      // Quaternions follow a stricter rule than the other containers: one NaN or infinite element
      // makes the whole value false, so the loop cannot stop at the first large element. (1, 0, 0,
      // NaN) gives false, where a vector with these elements gives true.
      bool large = false;
      for (double v : quaternionElements(quaternion())) {
        if (!std::isfinite(v)) return false;
        if (std::fabs(v) > 2.220446049250313e-16) large = true;
      }
      return large;
    }
    case String:
    // Tests for the empty string only, so "0" and "false" are both true.
    case LongString: return text()[0] != 0;
    case LabelListType:
      for (const Label& l : *static_cast<const LabelList*>(m_data))
        if (l.text[0]) return true;
      return false;
    default: kindError("bool");
  }
}

// Containers must hold exactly one element. The integer conversions call this for several kinds,
// so its size and kind errors are theirs as well.
double Variant::toDouble() const {
  switch (m_type) {
    case Bool: return *static_cast<const bool*>(m_data) ? 1.0 : 0.0;
    case Double: return *static_cast<const double*>(m_data);
    case Int32: return *static_cast<const int32_t*>(m_data);
    case Int64: return static_cast<double>(*static_cast<const int64_t*>(m_data));
    case IntListType: {
      const IntList& l = *static_cast<const IntList*>(m_data);
      if (l.count() != 1) sizeError("scalar");
      return l.data()[0];
    }
    case LabelListType: {
      const LabelList& l = *static_cast<const LabelList*>(m_data);
      if (l.count() != 1) sizeError("scalar");
      // atof reports no error: a label that is not a number gives 0.
      return std::atof(l.data()[0].text);
    }
    case VectorType: return one(vectorElements(vector()));
    case TensorType: return one(tensorElements(*static_cast<const Tensor*>(m_data)));
    case MatrixType: return one(matrixElements(matrix()));
    case MatrixArrayType: {
      const MatrixArray& a = *static_cast<const MatrixArray*>(m_data);
      // Checked before matrices[0] is touched, since an empty array has no first matrix. The one
      // matrix must then itself be 1 x 1.
      if (a.count() != 1) sizeError("scalar");
      return one(matrixElements(a.matrices[0]));
    }
    case BinaryType: {
      const BinaryObject& b = *static_cast<const BinaryObject*>(m_data);
      // The bytes are taken as the memory image of a double, not as text. Copying them avoids
      // reading through a pointer that may not be aligned for a double.
      if (b.size() != 8) sizeError("scalar");
      double v;
      std::memcpy(&v, b.bytes(), 8);
      return v;
    }
    case String:
    case LongString: return std::atof(text());
    default: kindError("scalar");
  }
}

// The kind decides how a fraction is dropped: a Double rounds, while a one-element matrix, vector
// or tensor truncates. The value 2.7 gives 3 as a Double but 2 as a 1 x 1 matrix.
int32_t Variant::toInt32() const {
  switch (m_type) {
    case Double: return rounded<int32_t>(*static_cast<const double*>(m_data));
    case Int32: return *static_cast<const int32_t*>(m_data);
    // Keeps the low 32 bits instead of saturating as the floating-point kinds do: 4294967297 gives
    // 1.
    case Int64: return static_cast<int32_t>(static_cast<uint32_t>(*static_cast<const int64_t*>(m_data)));
    case IntListType: {
      const IntList& l = *static_cast<const IntList*>(m_data);
      if (l.count() != 1) sizeError("scalar");
      return static_cast<int32_t>(l.data()[0]);
    }
    case MatrixArrayType:
    case MatrixType:
    case VectorType:
    case TensorType: return truncated<int32_t>(toDouble());
    case BinaryType: {
      const BinaryObject& b = *static_cast<const BinaryObject*>(m_data);
      if (b.size() != 4) sizeError("scalar");
      int32_t v;
      std::memcpy(&v, b.bytes(), 4);
      return v;
    }
    case String:
    case LongString: return std::atoi(text());
    case LabelListType: {
      const LabelList& l = *static_cast<const LabelList*>(m_data);
      if (l.count() != 1) sizeError("scalar");
      return std::atoi(l.data()[0].text);
    }
    default: return truncated<int32_t>(toDouble());  // B, and the kind error for the rest
  }
}

int64_t Variant::toInt64() const {
  switch (m_type) {
    case Bool: return *static_cast<const bool*>(m_data) ? 1 : 0;
    case Double:
    case MatrixArrayType:
    case MatrixType:
    // Matrices and vectors round here, although toInt32 truncates them; only the tensor truncates
    // in both. A one-element vector of 2.7 gives 3 here and 2 there.
    case VectorType: return rounded<int64_t>(toDouble());
    case TensorType: return truncated<int64_t>(toDouble());
    case Int32: return *static_cast<const int32_t*>(m_data);
    case Int64: return *static_cast<const int64_t*>(m_data);
    case IntListType: {
      const IntList& l = *static_cast<const IntList*>(m_data);
      if (l.count() != 1) sizeError("scalar");
      return l.data()[0];
    }
    case BinaryType: {
      const BinaryObject& b = *static_cast<const BinaryObject*>(m_data);
      if (b.size() != 8) sizeError("scalar");
      int64_t v;
      std::memcpy(&v, b.bytes(), 8);
      return v;
    }
    case String:
    // Parsed as an integer rather than through atof, which keeps all digits of large values.
    case LongString: return parseInt64(text());
    case LabelListType: {
      const LabelList& l = *static_cast<const LabelList*>(m_data);
      if (l.count() != 1) sizeError("scalar");
      return parseInt64(l.data()[0].text);
    }
    default: kindError("scalar");
  }
}

// The list stores unsigned values, and negative numbers go in as their two's complement pattern:
// -1 is stored as 4294967295. Text, tensors and binary data are kind errors.
IntList Variant::toIntList() const {
  IntList out;
  auto fill = [&out](const std::vector<double>& elements) {
    // Going through int32_t limits elements to its range, so 3000000000.0 is stored as 2147483647
    // even though an unsigned could hold it.
    for (double v : elements) out.append(static_cast<unsigned>(rounded<int32_t>(v)));
  };
  switch (m_type) {
    case IntListType: return *static_cast<const IntList*>(m_data);
    case Bool: out.append(*static_cast<const bool*>(m_data) ? 1u : 0u); break;
    // A single Double truncates, whereas elements passed to fill round: 2.7 gives 2 here, but 3
    // from a vector.
    case Double: out.append(static_cast<unsigned>(truncated<int32_t>(*static_cast<const double*>(m_data)))); break;
    case Int32: out.append(static_cast<unsigned>(*static_cast<const int32_t*>(m_data))); break;
    // Keeps the low bits that fit an unsigned; with 32 bits, 4294967298 gives 2.
    case Int64: out.append(static_cast<unsigned>(static_cast<uint64_t>(*static_cast<const int64_t*>(m_data)))); break;
    case VectorType: fill(vectorElements(vector())); break;
    case QuaternionType: fill(quaternionElements(quaternion())); break;
    case MatrixType:
    case MatrixArrayType: fill(lineElements(toMatrix(), "IntList")); break;
    default: kindError("IntList");
  }
  return out;
}

LabelList Variant::toLabelList() const {
  LabelList out;
  char buffer[64];
  switch (m_type) {
    case LabelListType: return *static_cast<const LabelList*>(m_data);
    case Bool: out.append(Label(*static_cast<const bool*>(m_data) ? "true" : "false")); break;
    case Double: out.append(Label(printed("%f", *static_cast<const double*>(m_data)).c_str())); break;
    case Int32:
      std::snprintf(buffer, sizeof(buffer), "%d", *static_cast<const int32_t*>(m_data));
      out.append(Label(buffer));
      break;
    case Int64:
      std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(*static_cast<const int64_t*>(m_data)));
      out.append(Label(buffer));
      break;
    case IntListType:
      for (unsigned v : *static_cast<const IntList*>(m_data)) {
        // Printed as signed, matching how negative numbers are stored: 4294967295 gives "-1".
        std::snprintf(buffer, sizeof(buffer), "%d", static_cast<int>(v));
        out.append(Label(buffer));
      }
      break;
    case MatrixType:
    case MatrixArrayType: return labelsOf(matrixElements(toMatrix()));
    case VectorType: return labelsOf(vectorElements(vector()));
    case TensorType: return labelsOf(tensorElements(*static_cast<const Tensor*>(m_data)));
    case QuaternionType: return labelsOf(quaternionElements(quaternion()));
    case String:
    case LongString: {
      const char* at = text();
      // Splits the text into words at spaces, tabs and newlines: "ab  cd " gives "ab" and "cd".
      // Empty or blank text gives an empty list.
      while (*at) {
        while (*at == ' ' || *at == '\t' || *at == '\n') ++at;
        // Reached after trailing white space; without it an empty label would be added at the end.
        if (!*at) break;
        out.append(Label(at));  // a label keeps the word up to white space, at most 255 characters
        while (*at && *at != ' ' && *at != '\t' && *at != '\n') ++at;
      }
      break;
    }
    default: kindError("LabelList");
  }
  return out;
}

// The other conversions use this to bring a matrix array to a single matrix. Scalars become 1 x 1,
// and lists and vectors become one row.
Matrix Variant::toMatrix() const {
  switch (m_type) {
    case MatrixType: return matrix();
    case MatrixArrayType: return static_cast<const MatrixArray*>(m_data)->toMatrix();
    case Bool:
    case Double:
    case Int32:
    case Int64: {
      Matrix m(1, 1);
      m.m_data[0] = toDouble();
      return m;
    }
    case IntListType: {
      const IntList& l = *static_cast<const IntList*>(m_data);
      // An empty list gives a 0 x 0 matrix, not a row without columns.
      Matrix m(l.count() ? 1 : 0, l.count());
      // The cast restores the sign of negative numbers, so a stored 4294967295 becomes -1.
      for (size_t i = 0; i < l.count(); ++i) m.m_data[i] = static_cast<int32_t>(l.data()[i]);
      return m;
    }
    case VectorType: {
      const Vector& v = vector();
      Matrix m(v.m_size ? 1 : 0, v.m_size);
      for (KvSize i = 0; i < v.m_size; ++i) m.m_data[i] = v.m_data[i];
      return m;
    }
    case QuaternionType: {
      // A quaternion becomes its 3 x 3 rotation matrix, not a row of four numbers; toQuaternion
      // accepts a 3 x 3 matrix in return.
      Matrix m(3, 3);
      m.setFromQuaternion(quaternion());
      return m;
    }
    case TensorType: {
      const Tensor& t = *static_cast<const Tensor*>(m_data);
      if (t.order() > 2) throw KvException("Order does not allow conversion to Matrix");
      // Below order 2 the elements form one row, or a 0 x 0 matrix if there are none. With order
      // 2, the dimensions are rows, then columns.
      const KvSize rows = t.order() == 2 ? t.dims()[0] : (t.count() ? 1 : 0);
      const KvSize cols = t.order() == 2 ? t.dims()[1] : t.count();
      Matrix m(rows, cols);
      // The index runs on across rows without m_stride, so this relies on a newly made Matrix
      // having its rows packed.
      for (KvSize i = 0; i < rows * cols; ++i) m.m_data[i] = t.data()[i];
      return m;
    }
    default: kindError("Matrix");
  }
}

MatrixArray Variant::toMatrixArray() const {
  if (m_type == MatrixArrayType) return *static_cast<const MatrixArray*>(m_data);
  MatrixArray out;
  // Only order 3 is split into several matrices; lower orders go through toMatrix below, and
  // higher ones fail there with its order error.
  if (m_type == TensorType && static_cast<const Tensor*>(m_data)->order() == 3) {
    const Tensor& t = *static_cast<const Tensor*>(m_data);
    const KvSize n = t.dims()[0], r = t.dims()[1], c = t.dims()[2];
    out.resize(r, c, static_cast<long long>(n));
    // The first dimension selects the matrix, and each takes r * c consecutive elements. With
    // dimensions 2, 3, 4, element 5 of matrix 1 is read from index 1 * 12 + 5 = 17.
    for (KvSize k = 0; k < n; ++k)
      for (KvSize i = 0; i < r * c; ++i) out.matrices[k].m_data[i] = t.data()[k * r * c + i];
    return out;
  }
  out.matrices.push_back(toMatrix());
  return out;
}

Quaternion Variant::toQuaternion() const {
  // The four numbers are passed on unscaled; only the IntList case below divides by the norm
  // first.
  auto fromFour = [](const std::vector<double>& e) {
    if (e.size() != 4) sizeError("Quaternion");
    return Quaternion(e[0], e[1], e[2], e[3]);
  };
  switch (m_type) {
    case QuaternionType: return quaternion();
    case IntListType: {
      const IntList& l = *static_cast<const IntList*>(m_data);
      if (l.count() != 4) sizeError("Quaternion");
      double e[4], norm = 0.0;
      for (int i = 0; i < 4; ++i) {
        e[i] = l.data()[i];
        norm += e[i] * e[i];
      }
      norm = std::sqrt(norm);
      if (norm == 0.0) return Quaternion(0.0, 0.0, 0.0, 0.0);  // nothing to scale
      // Scales to unit length: (1, 1, 1, 1) has norm 2 and gives 0.5 four times.
      return Quaternion(e[0] / norm, e[1] / norm, e[2] / norm, e[3] / norm);
    }
    case MatrixType:
    case MatrixArrayType: {
      const Matrix m = toMatrix();
      // A 3 x 3 matrix is read as a rotation; a row or column of four is read as the elements
      // themselves.
      if (m.m_rows == 3 && m.m_cols == 3) {
        Quaternion q;
        q.setFromRotationMatrix(m);
        return q;
      }
      if ((m.m_rows == 1 && m.m_cols == 4) || (m.m_rows == 4 && m.m_cols == 1)) return fromFour(matrixElements(m));
      // Does not return, so control cannot fall into the VectorType case.
      sizeError("Quaternion");
    }
    case VectorType: return fromFour(vectorElements(vector()));
    case TensorType: return fromFour(tensorElements(*static_cast<const Tensor*>(m_data)));
    default: kindError("Quaternion");
  }
}

Tensor Variant::toTensor() const {
  auto line = [](const std::vector<double>& e) {
    const std::size_t dims[1] = {e.size()};
    Tensor t;
    t.setDims(1, dims);
    // An empty list still gets its one dimension, of size 0, but nothing is copied, since data()
    // of an empty vector may be null.
    if (!e.empty()) t.copyFrom(e.data());
    return t;
  };
  switch (m_type) {
    case TensorType: return *static_cast<const Tensor*>(m_data);
    case MatrixArrayType: return static_cast<const MatrixArray*>(m_data)->toTensor();
    case Bool:
    case Double:
    case Int32:
    case Int64: return line({toDouble()});
    case IntListType: {
      std::vector<double> e;
      // Elements enter as unsigned values: 4294967295 stays 4294967295.0 here, while toVector and
      // toMatrix give -1.
      for (unsigned v : *static_cast<const IntList*>(m_data)) e.push_back(v);
      return line(e);
    }
    case VectorType: return line(vectorElements(vector()));
    case QuaternionType: return line(quaternionElements(quaternion()));
    case MatrixType: {
      const Matrix& m = matrix();
      const std::size_t dims[2] = {m.m_rows, m.m_cols};
      Tensor t;
      t.setDims(2, dims);
      // Copied through a packed list because the matrix may have a stride wider than its columns,
      // while the tensor is filled from consecutive elements.
      const std::vector<double> e = matrixElements(m);
      if (!e.empty()) t.copyFrom(e.data());
      return t;
    }
    default: kindError("Tensor");
  }
}

Vector Variant::toVector() const {
  auto make = [](const std::vector<double>& e) { return Vector(e.size(), e.empty() ? nullptr : e.data()); };
  switch (m_type) {
    case VectorType: return vector();
    case Bool:
    case Double:
    case Int32:
    case Int64: return make({toDouble()});
    case IntListType: {
      std::vector<double> e;
      for (unsigned v : *static_cast<const IntList*>(m_data)) e.push_back(static_cast<int32_t>(v));
      return make(e);
    }
    case QuaternionType: return make(quaternionElements(quaternion()));
    case MatrixType:
    // Accepts a matrix only if it is a single row or column.
    case MatrixArrayType: return make(lineElements(toMatrix(), "Vector"));
    case TensorType: {
      const Tensor& t = *static_cast<const Tensor*>(m_data);
      // The order must be exactly 1: a 1 x n tensor of order 2 is refused, although a 1 x n matrix
      // converts.
      if (t.order() != 1) throw KvException("Order does not allow conversion to Vector");
      return make(tensorElements(t));
    }
    default: kindError("Vector");
  }
}
