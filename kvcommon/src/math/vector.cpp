/*
 * Provides vector arithmetic, norms, statistics and byte or text export over storage that may be
 * managed, borrowed from another vector or embedded in the object. The kind of storage decides
 * whether a move swaps buffers or copies elements. The arithmetic setters write into existing
 * elements and do not resize, so the target must be large enough beforehand. Where a resize does
 * happen, in assignment and readBinary, checkAssign turns its failure into an exception.
 */
#include "kvcommon/vector.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "kvcommon/matrix.h"
#include "matherror.h"

namespace karvex {

using detail::fmadd;
using detail::requireShape;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sum in four independent lanes, so vector units can run it.
double blockSum(const double* x, KvSize n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  KvSize i = 0;
  // With six elements, the first four go one to each lane and the last two are added to s0. The
  // grouping can round differently from a plain running sum.
  for (; i + 4 <= n; i += 4) {
    s0 += x[i];
    s1 += x[i + 1];
    s2 += x[i + 2];
    s3 += x[i + 3];
  }
  for (; i < n; ++i) s0 += x[i];
  return (s0 + s1) + (s2 + s3);
}

// A refused resize is reported by result, while a failed allocation shows as missing data for a
// nonzero size.
void checkAssign(int result, KvVector& v, KvSize size, const char* prefix) {
  if (result == KRV_UNSUPPORTED) detail::throwError(prefix, "resizing of this object is not allowed");
  if (size != 0 && !v.m_data) throw std::bad_alloc();
}

}  // namespace

Vector::Vector(KvSize size, const KvVector& source, KvSize offset) : KvVector() {
  // The new vector refers to the source's elements and copies none, so the source's storage must
  // outlive it. offset is tested first so that the subtraction cannot wrap: of 5 elements, offset
  // 3 allows a size of up to 2.
  requireShape(offset <= source.m_size && size <= source.m_size - offset, "karvex::Vector::Vector ");
  m_data = source.m_data + offset;
  m_size = size;
}

Vector::Vector(Vector&& other) noexcept : KvVector() {
  if (other.m_flags & KVDF_FixedSize) {
    KvVector_copy(this, &other);  // in-object storage cannot be taken over
  } else {
    KvVector_swap(this, &other);
  }
}

Vector& Vector::operator=(const KvVector& other) {
  if (this != &other) checkAssign(KvVector_copy(this, &other), *this, other.m_size, "karvex::Vector::operator= ");
  return *this;
}
// Needed beside the KvVector overload, which C++ does not count as a copy assignment operator.
Vector& Vector::operator=(const Vector& other) { return *this = static_cast<const KvVector&>(other); }
Vector& Vector::operator=(Vector&& other) {
  if (this == &other) return *this;
  // Swapping is allowed only if the other side is managed and this one is managed or empty. A view
  // or fixed vector must instead have the values written into the memory it refers to, so it falls
  // through to the copy.
  if ((m_flags & KVDF_Managed || !m_data) && (other.m_flags & KVDF_Managed)) {
    KvVector_swap(this, &other);
    return *this;
  }
  return *this = static_cast<const KvVector&>(other);
}

void Vector::setScaled(double s, const KvVector& v) {
  requireShape(v.m_size >= m_size, "karvex::Vector::setScaled ");
  // Each step reads and writes the same index, so v may be this vector. Elements of v beyond
  // m_size are ignored.
  for (KvSize i = 0; i < m_size; ++i) m_data[i] = s * v.m_data[i];
}

void Vector::setLinearCombination(double a, const KvVector& u, double b, const KvVector& v) {
  requireShape(u.m_size >= m_size && v.m_size >= m_size, "karvex::Vector::setLinearCombination ");
  for (KvSize i = 0; i < m_size; ++i) m_data[i] = fmadd(a, u.m_data[i], b * v.m_data[i]);
}

void Vector::setSum(const KvVector& u, const KvVector& v) {
  requireShape(u.m_size >= m_size && v.m_size >= m_size, "karvex::Vector::setSum ");
  for (KvSize i = 0; i < m_size; ++i) m_data[i] = u.m_data[i] + v.m_data[i];
}

void Vector::setDifference(const KvVector& u, const KvVector& v) {
  requireShape(u.m_size >= m_size && v.m_size >= m_size, "karvex::Vector::setDifference ");
  for (KvSize i = 0; i < m_size; ++i) m_data[i] = u.m_data[i] - v.m_data[i];
}

void Vector::setSumMinus(const KvVector& u, const KvVector& v, const KvVector& w) {
  requireShape(u.m_size >= m_size && v.m_size >= m_size && w.m_size >= m_size, "karvex::Vector::setSumMinus ");
  for (KvSize i = 0; i < m_size; ++i) m_data[i] = u.m_data[i] + v.m_data[i] - w.m_data[i];
}

void Vector::setElementwiseProduct(const KvVector& u, const KvVector& v) {
  requireShape(u.m_size >= m_size && v.m_size >= m_size, "karvex::Vector::setElementwiseProduct ");
  for (KvSize i = 0; i < m_size; ++i) m_data[i] = u.m_data[i] * v.m_data[i];
}

void Vector::setSqrtOf(const KvVector& v) {
  requireShape(v.m_size >= m_size, "karvex::Vector::setSqrtOf ");
  for (KvSize i = 0; i < m_size; ++i) m_data[i] = std::sqrt(v.m_data[i]);
}

void Vector::setProduct(const KvMatrix& A, const KvVector& x) {
  // The target may not start at x's data, since each finished row would overwrite an element that
  // later rows still read. Elements beyond A.m_rows keep their old values.
  requireShape(m_size >= A.m_rows && x.m_size >= A.m_cols && m_data != x.m_data, "karvex::Vector::setProduct ");
  for (KvSize i = 0; i < A.m_rows; ++i) {
    const double* a = A.m_data + i * A.m_stride;
    double sum = 0.0;
    for (KvSize j = 0; j < A.m_cols; ++j) sum = fmadd(a[j], x.m_data[j], sum);
    m_data[i] = sum;
  }
}

void Vector::setTransposeProduct(const KvMatrix& A, const KvVector& x) {
  requireShape(m_size >= A.m_cols && x.m_size >= A.m_rows && m_data != x.m_data,
               "karvex::Vector::setTransposeProduct ");
  // The sums build up in place across all rows of A, so they must start at zero. Going row by row
  // reads A in memory order instead of striding down its columns.
  for (KvSize i = 0; i < A.m_cols; ++i) m_data[i] = 0.0;
  for (KvSize k = 0; k < A.m_rows; ++k) {
    const double* a = A.m_data + k * A.m_stride;
    const double xk = x.m_data[k];
    for (KvSize i = 0; i < A.m_cols; ++i) m_data[i] = fmadd(a[i], xk, m_data[i]);
  }
}

void Vector::setAffineScaled(const KvMatrix& A, const KvVector& x, const KvVector& b, double s) {
  requireShape(m_size >= A.m_rows && b.m_size >= A.m_rows, "karvex::Vector::setAffineScaled ");
  // The product lands in m_data before b is read, so b must not share storage with this vector.
  // The same holds in setScaledProductPlus, which scales the product but not b.
  setProduct(A, x);
  for (KvSize i = 0; i < A.m_rows; ++i) m_data[i] = s * (m_data[i] + b.m_data[i]);
}

void Vector::setScaledProductPlus(double s, const KvMatrix& A, const KvVector& x, const KvVector& b) {
  requireShape(m_size >= A.m_rows && b.m_size >= A.m_rows, "karvex::Vector::setScaledProductPlus ");
  setProduct(A, x);
  for (KvSize i = 0; i < A.m_rows; ++i) m_data[i] = fmadd(s, m_data[i], b.m_data[i]);
}

void Vector::setFromRow(const KvMatrix& A, KvSize row) {
  requireShape(row < A.m_rows && m_size <= A.m_cols, "karvex::Vector::setFromRow ");
  // The row may be longer than this vector, in which case its first m_size elements are taken.
  // memmove permits a target inside A.
  if (m_size) std::memmove(m_data, A.m_data + row * A.m_stride, m_size * sizeof(double));
}

void Vector::setFromColumn(const KvMatrix& A, KvSize col) {
  requireShape(col < A.m_cols && m_size <= A.m_rows, "karvex::Vector::setFromColumn ");
  for (KvSize i = 0; i < m_size; ++i) m_data[i] = A.m_data[i * A.m_stride + col];
}

void Vector::copySegment(const KvVector& source, KvSize dstOffset, KvSize count, KvSize srcOffset) {
  // Each offset is checked before it is subtracted, so the unsigned differences cannot wrap.
  // Source and target may overlap.
  requireShape(dstOffset <= m_size && count <= m_size - dstOffset && srcOffset <= source.m_size &&
                   count <= source.m_size - srcOffset,
               "karvex::Vector::copySegment ");
  if (count) std::memmove(m_data + dstOffset, source.m_data + srcOffset, count * sizeof(double));
}

void Vector::assignQuaternion(const KvQuaternion& q) {
  requireShape(m_size >= 4, "karvex::Vector::assignQuaternion ");
  m_data[0] = q.m_w;
  m_data[1] = q.m_x;
  m_data[2] = q.m_y;
  m_data[3] = q.m_z;
}

void Vector::setRowNorms(const KvMatrix& A) {
  requireShape(m_size >= A.m_rows, "karvex::Vector::setRowNorms ");
  for (KvSize i = 0; i < A.m_rows; ++i) {
    const double* a = A.m_data + i * A.m_stride;
    double sum = 0.0;
    for (KvSize j = 0; j < A.m_cols; ++j) sum = fmadd(a[j], a[j], sum);
    m_data[i] = std::sqrt(sum);
  }
}

Vector Vector::range(double start, double step, double end) {
  // Adding 1.5 counts both end points and rounds to the nearest step. From 0 by 0.1 to 1 gives
  // trunc(11.5) = 11 values, despite rounding in 0.1. The last value can pass end by up to half a
  // step: from 0 by 1 to 2.6 gives 0, 1, 2, 3.
  const double count = std::trunc(fmadd(end - start, 1.0 / step, 1.5));
  // Zero, NaN or infinite steps and counts are no range at all.
  if (step == 0.0 || !std::isfinite(count) || !(count >= 1.0)) return Vector();
  // This bound also keeps the conversion to KvSize below in range.
  if (count > 1e18) throw std::bad_alloc();
  const auto n = static_cast<KvSize>(count);
  Vector v(n);
  // Multiplying by the index avoids the error that repeated addition of step would build up.
  for (KvSize i = 0; i < n; ++i) v.m_data[i] = start + static_cast<double>(i) * step;
  return v;
}

double Vector::normalize() {
  const double length = KvVector_cartesianLength(this);
  // A NaN length fails this test too, so such a vector is zeroed and 0 returned. setNormalized
  // differs: it hands the NaN back to its caller.
  if (length >= 1e-16) {
    const double r = 1.0 / length;
    for (KvSize i = 0; i < m_size; ++i) m_data[i] *= r;
    return length;
  }
  KvVector_setZero(this);
  return 0.0;
}

double Vector::setNormalized(const KvVector& v) {
  requireShape(v.m_size >= m_size, "karvex::Vector::setNormalized ");
  // The view limits the norm to the elements that are written, as v may be longer than this
  // vector.
  Vector view(v.m_data, m_size, 0);
  const double n = view.safeNorm();
  if (detail::isZeroOrNaN(n)) {
    KvVector_setZero(this);
    // The vector is zero in both cases, so only the returned value tells a zero input from a NaN
    // one; Quaternion::toHelical relies on this.
    return n;
  }
  setScaled(1.0 / n, v);
  return n;
}

double Vector::safeNorm() const {
  double m = 0.0;
  for (KvSize i = 0; i < m_size; ++i) {
    const double a = std::fabs(m_data[i]);
    if (std::isnan(a)) return a;  // a NaN element must not vanish into the scale
    m = std::fmax(m, a);
  }
  // Returning here avoids scaling by 1 / infinity, which would turn the infinite element into NaN.
  if (std::isinf(m)) return m;
  if (!(m > 1e-307)) return 0.0;
  // Dividing by the largest magnitude keeps the squares in range. For (3e200, 4e200), whose
  // squares overflow, the scaled values are 0.75 and 1, the root of 1.5625 is 1.25 and the result
  // is 5e200.
  double c = m;
  // Tiny vectors use a larger divisor, which keeps r moderate. For m = 1e-200, c is about 3.16e-47
  // and the largest square about 1e-307, still a normal double; the final multiplication by c
  // undoes the scaling.
  if (m < 3.1622776601683795e-154) c *= 3.1622776601683792e153;
  const double r = 1.0 / c;
  double sum = 0.0;
  for (KvSize i = 0; i < m_size; ++i) {
    const double y = r * m_data[i];
    sum = fmadd(y, y, sum);
  }
  return c * std::sqrt(sum);
}

double Vector::mean() const { return m_size ? blockSum(m_data, m_size) / static_cast<double>(m_size) : kNaN; }

double Vector::variance() const {
  // The divisor is the size minus one, so fewer than two elements have no sample variance and give
  // 0. For 1, 2, 3, 4 the mean is 2.5, the squares add up to 5 and the result is 5 / 3.
  if (m_size < 2) return 0.0;
  const double mu = mean();
  double sum = 0.0;
  for (KvSize i = 0; i < m_size; ++i) {
    const double d = m_data[i] - mu;
    sum = fmadd(d, d, sum);
  }
  return sum / static_cast<double>(m_size - 1);
}

double Vector::standardDeviation() const { return std::sqrt(variance()); }

double Vector::maxValue() const {
  if (!m_size) return kNaN;
  double best = m_data[0];
  for (KvSize i = 1; i < m_size; ++i)
    if (m_data[i] > best) best = m_data[i];
  return best;
}

double Vector::minValue() const {
  if (!m_size) return kNaN;
  double best = m_data[0];
  for (KvSize i = 1; i < m_size; ++i)
    if (m_data[i] < best) best = m_data[i];
  return best;
}

double Vector::maxAbs(KvSize* index) const {
  KvSize at = KvSize_npos;
  double best = kNaN;
  for (KvSize i = 0; i < m_size; ++i) {
    const double a = std::fabs(m_data[i]);
    // The first element is taken unconditionally, so a NaN there stays the result. Among equal
    // magnitudes the lowest index wins, and an empty vector gives npos and NaN.
    if (i == 0 || a > best) {
      best = a;
      at = i;
    }
  }
  if (index) *index = at;
  return best;
}

double Vector::maxWithIndex(KvSize& index) const {
  index = KvSize_npos;
  double best = kNaN;
  for (KvSize i = 0; i < m_size; ++i) {
    if (i == 0 || m_data[i] > best) {
      best = m_data[i];
      index = i;
    }
  }
  return best;
}

bool Vector::isFiniteWithin(double limit) const {
  for (KvSize i = 0; i < m_size; ++i) {
    const double x = m_data[i];
    if (!std::isfinite(x)) return false;
    // A limit of zero or less switches the range test off; values equal to the limit pass.
    if (limit > 0.0 && (x < -limit || x > limit)) return false;
  }
  return true;
}

std::size_t Vector::writeBinary(void* out) const {
  const std::size_t bytes = 4 + 8 * m_size;
  if (out) {
    const auto size = static_cast<uint32_t>(m_size);
    auto* p = static_cast<unsigned char*>(out);
    std::memcpy(p, &size, 4);
    if (m_size) std::memcpy(p + 4, m_data, 8 * m_size);
  }
  return bytes;
}

std::size_t Vector::readBinary(const void* in, std::size_t available) {
  const char* prefix = "karvex::Vector::readBinary ";
  detail::ByteReader reader(in, available, prefix);
  uint32_t size = 0;
  reader.read(&size, 4);
  // The announced size is checked against the input before the vector is resized to it.
  reader.need(8 * static_cast<std::size_t>(size));
  checkAssign(KvVector_assign(this, size, nullptr), *this, size, prefix);
  if (size) reader.read(m_data, 8 * static_cast<std::size_t>(size));
  return reader.used();
}

std::size_t Vector::appendText(KvString& text) const {
  std::string out = std::to_string(m_size) + ": ";
  char number[64];
  for (KvSize i = 0; i < m_size; ++i) {
    std::snprintf(number, sizeof number, "%.16g ", m_data[i]);
    out += number;
  }
  text.append(out.c_str());
  return out.size();
}

template <KvSize N>
VectorF<N>::VectorF(const KvVector& source) : Vector(m_storage, N, KVDF_FixedSize), m_storage{} {
  // Covers the two sizes instantiated at the end; another N would need its own message text.
  const char* prefix = N == 2 ? "karvex::VectorF<2>::VectorF " : "karvex::VectorF<3>::VectorF ";
  if (source.m_size < N) detail::throwError(prefix, "Source vector too small");
  if (source.m_size > N) detail::throwError(prefix, "Source vector too large");
  for (KvSize i = 0; i < N; ++i) m_storage[i] = source.m_data[i];
}

template <KvSize N>
VectorF<N> VectorF<N>::zero() {
  // Never destroyed: pool tasks may ask for it while the process exits.
  static const VectorF<N>& shared = *new VectorF<N>();
  return shared;
}

// The template members are defined here and not in a header, so other sources can link only
// against the sizes listed.
template class VectorF<2>;
template class VectorF<3>;

}  // namespace karvex
