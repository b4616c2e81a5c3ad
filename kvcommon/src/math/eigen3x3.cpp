/*
 * Finds the eigenvalues of a symmetric 3x3 matrix as roots of its characteristic cubic and, on
 * request, matching orthonormal eigenvectors. The roots come from a trigonometric closed form
 * refined by Newton steps. With vectors requested they are sorted ascending and grouped by
 * closeness; one vector then comes from a pivoted QR of A - lambda I, the other two from a 2x2
 * rotation in the plane orthogonal to it.
 */
#include <cmath>
#include <utility>

#include "kvcommon/matrix.h"
#include "matherror.h"

namespace karvex {

using detail::requireShape;

namespace {

constexpr double kNewtonTolerance = 1.4210854715202004e-14;  // 2^-46
constexpr double kGroupTolerance = 1.4901161193847656e-8;    // 2^-26

// Monic cubic t^3 - m t^2 + c1 t + c0, with m the trace, c1 the sum of the principal 2x2 minors
// and c0 the negated determinant.
struct Cubic {
  double m, c1, c0;
  double value(double t) const { return ((t - m) * t + c1) * t + c0; }
  double slope(double t) const { return (3.0 * t - 2.0 * m) * t + c1; }
};

double polish(const Cubic& p, double t) {
  for (int step = 0; step < 4; ++step) {
    const double pt = p.value(t);
    // The negated comparisons also stop on NaN. A flat slope, as at a repeated root, stops before
    // the division, and a step that enlarges the residual is discarded.
    if (!(std::fabs(pt) >= kNewtonTolerance)) break;
    const double d = p.slope(t);
    if (!(std::fabs(d) >= kNewtonTolerance)) break;
    const double candidate = t - pt / d;
    if (std::fabs(p.value(candidate)) > std::fabs(pt)) break;
    t = candidate;
  }
  return t;
}

/// Orthonormal Q of B P = Q R with column pivoting, so the first rank(B) columns of Q span the
/// range of B even when B's leading columns are dependent; the last columns span its null space.
void pivotedQ(Matrix B, Matrix& Q) {
  Matrix V(3, 3);
  double beta[3] = {0, 0, 0};
  double row[3];
  for (KvSize i = 0; i < 3; ++i) {
    KvSize best = i;
    double bestNorm = -1.0;
    for (KvSize j = i; j < 3; ++j) {
      double norm = 0.0;
      for (KvSize r = i; r < 3; ++r) norm += B(r, j) * B(r, j);
      if (norm > bestNorm) {
        bestNorm = norm;
        best = j;
      }
    }
    if (best != i)
      for (KvSize r = 0; r < 3; ++r) std::swap(B(r, i), B(r, best));
    B.extractHouseholderVec(V, beta, i);
    B.applyHouseholder(V, beta, i, false, row);
  }
  Q.setScaledIdentity(1.0);
  // Going last to first lets each reflection skip the columns before j, which are still identity
  // columns with zeros from row j down.
  for (KvSize j = 3; j-- > 0;) Q.applyHouseholder(V, beta, j, false, row);
}

}  // namespace

// The cubic reads the upper triangle alone but the vector part reads the whole matrix, so both
// triangles must agree. Ain is read again after output has begun, so vectors must not share its
// storage.
void eigenSymmetric3x3(const KvMatrix& Ain, double* values, KvMatrix* vectors) {
  requireShape(detail::hasShape(Ain, 3, 3) && values && (!vectors || detail::hasShape(*vectors, 3, 3)),
               "karvex::eigenSymmetric3x3 ");
  const Matrix A(3, 3, Ain, 0, 0);
  const double a00 = A(0, 0), a01 = A(0, 1), a02 = A(0, 2), a11 = A(1, 1), a12 = A(1, 2), a22 = A(2, 2);
  Cubic poly;
  poly.m = a00 + a11 + a22;
  poly.c1 = a00 * a11 + a00 * a22 + a11 * a22 - (a01 * a01 + a02 * a02 + a12 * a12);
  poly.c0 = a00 * a12 * a12 + a11 * a02 * a02 + a22 * a01 * a01 - a00 * a11 * a22 - 2.0 * a01 * a02 * a12;
  const double m = poly.m, c1 = poly.c1, c0 = poly.c0;
  const double p = m * m - 3.0 * c1;
  const double q = m * (p - 1.5 * c1) - 13.5 * c0;
  // The root is taken of p^3 - q^2 in expanded form; fabs absorbs rounding below zero. For diag(1,
  // 2, 3): p = 3, q = 0, phi = pi/6, c = 1.5, s = 0.5, base = 1.5, so ev = {3, 1, 2}, which the
  // values-only path returns unsorted.
  const double phi = std::atan2(std::sqrt(std::fabs(27.0 * (0.25 * c1 * c1 * (p - c1) + c0 * (q + 6.75 * c0)))), q) / 3.0;
  const double sp = std::sqrt(std::fabs(p));
  const double c = sp * std::cos(phi);
  const double s = sp * std::sin(phi) * 0.5773502691896257;
  const double base = (m - c) * 0.3333333333333333;
  double ev[3] = {base + c, base - s, base + s};
  for (double& t : ev) t = polish(poly, t);
  if (!vectors) {
    for (int i = 0; i < 3; ++i) values[i] = ev[i];
    return;
  }
  if (ev[0] > ev[1]) std::swap(ev[0], ev[1]);
  if (ev[1] > ev[2]) std::swap(ev[1], ev[2]);
  if (ev[0] > ev[1]) std::swap(ev[0], ev[1]);
  for (int i = 0; i < 3; ++i) values[i] = ev[i];

  const bool near01 = std::fabs(ev[1] - ev[0]) <= kGroupTolerance;
  const bool near12 = std::fabs(ev[2] - ev[1]) <= kGroupTolerance;
  KvSize starts[3], sizes[3], groups = 0;
  auto add = [&](KvSize start, KvSize size) {
    starts[groups] = start;
    sizes[groups++] = size;
  };
  if (near01 && near12) {
    add(0, 3);
  } else if (near01) {
    add(0, 2);
    add(2, 1);
  } else if (near12) {
    add(0, 1);
    add(1, 2);
  } else {
    add(0, 1);
    add(1, 1);
    add(2, 1);
  }
  Matrix out(3, 3, 3, vectors->m_data, 0);
  out.m_stride = vectors->m_stride;
  Matrix B(A), Q(3, 3);
  if (groups == 1) {
    // One triple eigenvalue: any orthonormal basis will do.
    for (KvSize d = 0; d < 3; ++d) B(d, d) -= ev[0];
    pivotedQ(B, Q);
    out.setBlock(Q, 0, 0, 3, 3, 0, 0);
    return;
  }
  // The most isolated eigenvalue gets its vector from the null space of A - lambda I; the other
  // two come from the 2x2 problem in the orthogonal complement, so V is orthonormal by
  // construction even when the cubic's roots blur a repeated eigenvalue.
  const KvSize iso = (groups == 2) ? (sizes[0] == 1 ? 0 : 2) : (ev[1] - ev[0] > ev[2] - ev[1] ? 0 : 2);
  for (KvSize d = 0; d < 3; ++d) B(d, d) -= ev[iso];
  pivotedQ(B, Q);
  for (KvSize r = 0; r < 3; ++r) out(r, iso) = Q(r, 2);
  double au[3], aw[3];
  for (KvSize r = 0; r < 3; ++r) {
    au[r] = A(r, 0) * Q(0, 0) + A(r, 1) * Q(1, 0) + A(r, 2) * Q(2, 0);
    aw[r] = A(r, 0) * Q(0, 1) + A(r, 1) * Q(1, 1) + A(r, 2) * Q(2, 1);
  }
  double m00 = 0, m01 = 0, m11 = 0;
  for (KvSize r = 0; r < 3; ++r) {
    m00 += Q(r, 0) * au[r];
    m01 += Q(r, 0) * aw[r];
    m11 += Q(r, 1) * aw[r];
  }
  // Turns the first axis towards the larger eigenvalue: m00 = m11 = 2, m01 = 1 give theta = pi/4,
  // high = 3, low = 1.
  const double theta = 0.5 * std::atan2(2.0 * m01, m00 - m11);
  const double cr = std::cos(theta), sr = std::sin(theta);
  const double high = m00 * cr * cr + 2.0 * m01 * cr * sr + m11 * sr * sr;
  const double low = m00 * sr * sr - 2.0 * m01 * cr * sr + m11 * cr * cr;
  const KvSize first = iso == 0 ? 1 : 0, second = first + 1;
  // By the choice of theta, high falls below low through rounding alone; the swap then keeps the
  // columns in step with the ascending values.
  const bool highFirst = high < low;
  for (KvSize r = 0; r < 3; ++r) {
    const double vHigh = cr * Q(r, 0) + sr * Q(r, 1);
    const double vLow = -sr * Q(r, 0) + cr * Q(r, 1);
    out(r, first) = highFirst ? vHigh : vLow;
    out(r, second) = highFirst ? vLow : vHigh;
  }
}

}  // namespace karvex
