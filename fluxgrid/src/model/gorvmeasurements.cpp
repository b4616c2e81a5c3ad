/*
 * Residuals, Jacobians and, for the ellipse, a direct cost evaluation for fitting magnetic
 * samples, field direction and orientation. Each measurement keeps its reference data and gets its
 * three variables from the cost function base, and its Jacobian columns follow the order of those
 * variables, each block as wide as that variable's tangent dimension. Variables supply their own
 * increment Jacobians, scale included, which are chained here with the derivative of the residual.
 * EllipseMeasurement::evaluate must give the same results as the general evaluation, so a change
 * to its residual has to be made in both of its methods.
 */
#include "fluxgrid/gorvmeasurements.h"

#include <cmath>
#include <vector>

namespace QonGORV {

namespace {

/// A window of J starting at column `col` with all of J's rows; writes go to J.
KvMatrix columnBlock(KvMatrix& J, KvSize col, KvSize cols) { return KvMatrix(J.rows(), cols, J, 0, col); }

void clear(KvMatrix& m) {
  for (KvSize i = 0; i < m.rows(); ++i)
    for (KvSize j = 0; j < m.cols(); ++j) m(i, j) = 0.0;
}

/// Checks the reference's length before the cost function starts watching its variables, so a
/// rejected reference leaves the caller's variables alive.
template <class V>
V* afterReferenceCheck(const KvVector& reference, V* variable) {
  const karvex::VectorF<3> checked(reference);  // throws for any length but 3
  (void)checked;
  return variable;
}

karvex::Matrix3x3 rotationOf(const qoncore::QuaternionVariable* q) {
  karvex::Matrix3x3 R;
  R.setFromQuaternion(q->value());
  return R;
}

/// Upper triangle of sum_i z_i z_i^T with z_i = (Q_i, x_i, 1) for Q_i the row i of the
/// quadratic rows (q = n^2) and x_i sample i; fixed sizes let the compiler unroll the small loops.
template <KvSize n>
void gramUpperFixed(const KvMatrix& Q, const KvMatrix& X, double* g) {
  // For n = 3 a row z has 9 + 3 + 1 = 13 entries, for n = 2 it has 7.
  constexpr KvSize q = n * n, m = q + n + 1;
  double acc[m][m] = {};
  for (KvSize i = 0; i < Q.rows(); ++i) {
    double z[m];
    // Reads a whole row through one pointer, which needs the entries of a row to be adjacent in
    // memory.
    const double* Qi = &Q(i, 0);
    const double* xi = &X(i, 0);
    for (KvSize k = 0; k < q; ++k) z[k] = Qi[k];
    for (KvSize k = 0; k < n; ++k) z[q + k] = xi[k];
    z[m - 1] = 1.0;
    for (KvSize r = 0; r < m; ++r)
      for (KvSize k = r; k < m; ++k) acc[r][k] += z[r] * z[k];
  }
  for (KvSize r = 0; r < m; ++r)
    for (KvSize k = r; k < m; ++k) g[r * m + k] = acc[r][k];
}

// The fixed versions assign to g while the general loop adds to it, so g must arrive zeroed.
// Entries below the diagonal are left alone in either case.
void gramUpper(const KvMatrix& Q, const KvMatrix& X, KvSize n, double* g) {
  if (n == 3) return gramUpperFixed<3>(Q, X, g);
  if (n == 2) return gramUpperFixed<2>(Q, X, g);
  const KvSize q = n * n, m = q + n + 1;
  std::vector<double> z(m);
  for (KvSize i = 0; i < Q.rows(); ++i) {
    for (KvSize k = 0; k < q; ++k) z[k] = Q(i, k);
    for (KvSize k = 0; k < n; ++k) z[q + k] = X(i, k);
    z[m - 1] = 1.0;
    for (KvSize r = 0; r < m; ++r)
      for (KvSize k = r; k < m; ++k) g[r * m + k] += z[r] * z[k];
  }
}

}  // namespace

// ---- DipAngleMeasurement

DipAngleMeasurement::DipAngleMeasurement(const KvVector& v, qoncore::UnitSphereVariable* h,
                                         qoncore::ScalarVariable* c, qoncore::QuaternionVariable* q)
    : RadialCostFunction3(afterReferenceCheck(v, h), c, q), m_reference(v) {}

// The residual is (R h) . v - c, a single number. The six columns are two for h, one for c and
// three for q.
void DipAngleMeasurement::typedResidualAndJacobian(qoncore::UnitSphereVariable* h, qoncore::ScalarVariable* c,
                                                   qoncore::QuaternionVariable* q, KvVector& r, KvMatrix& J) {
  const karvex::Matrix3x3 R = rotationOf(q);
  const karvex::Vector& hv = h->value();
  karvex::VectorF<3> Rh;
  Rh.setProduct(R, hv);
  double dot = 0.0;
  for (KvSize i = 0; i < 3; ++i) dot += Rh[i] * m_reference[i];
  r[0] = dot - c->value();

  clear(J);
  // d/dh of (R h) . v = (R^T v)^T J_h.
  karvex::VectorF<3> Rtv;
  Rtv.setTransposeProduct(R, m_reference);
  // Zeroed views over the stack, like fresh matrices but without allocating at every evaluation.
  double jh[6] = {}, jc[1] = {}, kk[9] = {};
  karvex::Matrix Jh(3, 2, 2, jh, 0);
  h->fillIncrementJacobian(Jh, 1.0);
  for (KvSize k = 0; k < 2; ++k) J(0, k) = Rtv[0] * Jh(0, k) + Rtv[1] * Jh(1, k) + Rtv[2] * Jh(2, k);
  karvex::Matrix Jc(1, 1, 1, jc, 0);
  // The factor is -1 because c is subtracted in the residual.
  c->fillIncrementJacobian(Jc, -1.0);
  J(0, 2) = Jc(0, 0);
  karvex::Matrix K(3, 3, 3, kk, 0);
  // K is the derivative of R h by the rotation's tangent; the loop below contracts it with the
  // reference to get that of the dot product.
  q->rotatedVectorJacobian(K, hv);
  for (KvSize k = 0; k < 3; ++k)
    J(0, 3 + k) = m_reference[0] * K(0, k) + m_reference[1] * K(1, k) + m_reference[2] * K(2, k);
}

// ---- VerticalMeasurement2D

VerticalMeasurement2D::VerticalMeasurement2D(const KvVector& v, qoncore::UnitCircleVariable* u,
                                             qoncore::ScalarVariable* alpha, qoncore::QuaternionVariable* q)
    : RadialCostFunction3(afterReferenceCheck(v, u), alpha, q), m_reference(v) {}

// The residual is R w - v with w = (cos(alpha) u0, cos(alpha) u1, sin(alpha)), so w has unit
// length whenever u does. The five columns are one for u, one for alpha and three for q.
void VerticalMeasurement2D::typedResidualAndJacobian(qoncore::UnitCircleVariable* u, qoncore::ScalarVariable* alpha,
                                                     qoncore::QuaternionVariable* q, KvVector& r, KvMatrix& J) {
  const karvex::Matrix3x3 R = rotationOf(q);
  const double S = std::sin(alpha->value()), C = std::cos(alpha->value());
  const double u0 = u->value()[0], u1 = u->value()[1];
  for (KvSize i = 0; i < 3; ++i) r[i] = R(i, 0) * C * u0 + R(i, 1) * C * u1 + R(i, 2) * S - m_reference[i];

  clear(J);
  double ju[2] = {}, ja[1] = {}, wv[3] = {}, kk[9] = {};
  karvex::Matrix Ju(2, 1, 1, ju, 0);
  // Passing C as the factor puts cos(alpha) into Ju, so column 0 needs no further multiplication.
  u->fillIncrementJacobian(Ju, C);
  // The angle's column carries its scale like every other tangent coordinate.
  karvex::Matrix Ja(1, 1, 1, ja, 0);
  alpha->fillIncrementJacobian(Ja, 1.0);
  const double sa = Ja(0, 0);
  for (KvSize i = 0; i < 3; ++i) {
    J(i, 0) = R(i, 0) * Ju(0, 0) + R(i, 1) * Ju(1, 0);
    // R times dw/dalpha = (-S u0, -S u1, C). At alpha = 0 this leaves only the third column of R,
    // times the angle's scale.
    J(i, 1) = sa * (-S * (R(i, 0) * u0 + R(i, 1) * u1) + C * R(i, 2));
  }
  karvex::Vector w(wv, 3, 0);
  w[0] = C * u0;
  w[1] = C * u1;
  w[2] = S;
  // K is linear in its vector: C K((u0, u1, 0)) + S K((0, 0, 1)) = K(w).
  karvex::Matrix K(3, 3, 3, kk, 0);
  q->rotatedVectorJacobian(K, w);
  for (KvSize i = 0; i < 3; ++i)
    for (KvSize k = 0; k < 3; ++k) J(i, 2 + k) = K(i, k);
}

// ---- EllipseMeasurement

EllipseMeasurement::EllipseMeasurement(const KvMatrix& X, qoncore::MatrixVariable* A,
                                       qoncore::GenericVectorVariable* b, qoncore::ScalarVariable* c)
    : RadialCostFunction3(A, b, c), m_samples(X), m_quadraticRows(rowwiseKronecker(X, X)) {}

// The residual of sample x is x^T A x + b . x + c. For x = (1, 2), A the identity, b zero and c =
// -5 it is 1 + 4 - 5 = 0. The samples must have as many columns as b has entries.
void EllipseMeasurement::typedResidualAndJacobian(qoncore::MatrixVariable* A, qoncore::GenericVectorVariable* b,
                                                  qoncore::ScalarVariable* c, KvVector& r, KvMatrix& J) {
  const KvSize N = m_samples.rows();
  const karvex::Vector a = A->toVector();
  const karvex::Vector& bv = b->valueVector();
  const KvSize n = bv.size();
  const double cv = c->value();
  for (KvSize i = 0; i < N; ++i) {
    double s = 0.0;
    // x_k x_l equals x_l x_k, so the sum is the same whether A is stacked by rows or by columns.
    for (KvSize k = 0; k < n * n; ++k) s += m_quadraticRows(i, k) * a[k];
    for (KvSize k = 0; k < n; ++k) s += m_samples(i, k) * bv[k];
    r[i] = s + cv;
  }

  clear(J);
  const KvSize tA = static_cast<KvSize>(A->tangentDimension());
  const KvSize tb = static_cast<KvSize>(b->tangentDimension());
  // The chain rule runs through the n * n stacked elements of A, so a variable with fewer free
  // coordinates than elements just gives a narrower JA.
  karvex::Matrix JA(n * n, tA);
  A->fillIncrementJacobian(JA, 1.0);
  // A plain loop: the product is tall and narrow (N x n^2 times n^2 x tA), where a threaded
  // BLAS call costs more in start-up than it saves.
  for (KvSize i = 0; i < N; ++i)
    for (KvSize k = 0; k < tA; ++k) {
      double sum = 0.0;
      for (KvSize l = 0; l < n * n; ++l) sum += m_quadraticRows(i, l) * JA(l, k);
      J(i, k) = sum;
    }
  karvex::Matrix Jb(n, tb);
  b->fillIncrementJacobian(Jb, 1.0);
  for (KvSize i = 0; i < N; ++i)
    for (KvSize k = 0; k < tb; ++k) {
      double s = 0.0;
      for (KvSize l = 0; l < n; ++l) s += m_samples(i, l) * Jb(l, k);
      J(i, tA + k) = s;
    }
  karvex::Matrix Jc(1, 1);
  c->fillIncrementJacobian(Jc, 1.0);
  for (KvSize i = 0; i < N; ++i) J(i, tA + tb) = Jc(0, 0);
}

// Computes cost, gradient and Hessian without building the N-row Jacobian. With rows z_i = (Q_i,
// x_i, 1) in Z, that Jacobian is Z P, so J^T J = P^T (Z^T Z) P, and Z^T Z does not depend on the
// variables. Only the residuals still need a pass over the samples.
void EllipseMeasurement::evaluate() {
  // The square-root form needs the whole factor and a matrix weight mixes the residuals: both
  // take the general path.
  if (m_squareRootMode || m_weight.rows() != 1 || m_weight.cols() != 1) {
    RadialCostFunction::evaluate();
    return;
  }
  qoncore::MatrixVariable* A = m_first;
  qoncore::GenericVectorVariable* b = m_second;
  qoncore::ScalarVariable* c = m_third;
  const KvSize N = m_samples.rows();
  const karvex::Vector a = A->toVector();
  const karvex::Vector& bv = b->valueVector();
  const KvSize n = bv.size();
  const KvSize q = n * n, m = q + n + 1;
  const KvSize tA = static_cast<KvSize>(A->tangentDimension());
  const KvSize tb = static_cast<KvSize>(b->tangentDimension());
  const KvSize d = static_cast<KvSize>(tangentDimension());
  const KvSize e = static_cast<KvSize>(residualDimension());
  if (m_gradient.size() != d) m_gradient = karvex::Vector(d);
  if (m_residual.size() != e) m_residual = karvex::Vector(e);
  if (m_hessian.rows() != d || m_hessian.cols() != d) m_hessian = karvex::Matrix(d, d);

  // The Gram matrix depends on the samples and n alone, so it is kept between evaluations and
  // rebuilt only when its size differs from m * m. Code that changes m_samples would also have to
  // empty m_gram.
  if (m_gram.size() != m * m) {
    std::vector<double> G(m * m, 0.0);
    gramUpper(m_quadraticRows, m_samples, n, G.data());
    // gramUpper fills only the upper triangle, while the product with P below reads full rows.
    for (KvSize r = 0; r < m; ++r)
      for (KvSize k = 0; k < r; ++k) G[r * m + k] = G[k * m + r];
    m_gram.swap(G);
  }

  // Residuals exactly as typedResidualAndJacobian forms them, whitened, and h = Z^T r.
  const double w = m_weight(0, 0);
  const double cv = c->value();
  std::vector<double> h(m, 0.0), coefficients(q + n);
  double* const hz = h.data();
  double* const theta = coefficients.data();
  for (KvSize k = 0; k < q; ++k) theta[k] = a[k];
  for (KvSize k = 0; k < n; ++k) theta[q + k] = bv[k];
  double* const residual = m_residual.data();
  double s = 0.0, rsum = 0.0;
  for (KvSize i = 0; i < N; ++i) {
    const double* Q = &m_quadraticRows(i, 0);
    const double* x = &m_samples(i, 0);
    double sum = 0.0;
    for (KvSize k = 0; k < q; ++k) sum += Q[k] * theta[k];
    for (KvSize k = 0; k < n; ++k) sum += x[k] * theta[q + k];
    double r = sum + cv;
    // The weight goes in before r is accumulated, so s is the whitened squared norm and h already
    // carries one factor w.
    if (w != 1.0) r *= w;
    residual[i] = r;
    s += r * r;
    for (KvSize k = 0; k < q; ++k) hz[k] += Q[k] * r;
    for (KvSize k = 0; k < n; ++k) hz[q + k] += x[k] * r;
    rsum += r;
  }
  // The last entry of every z_i is 1, so its entry of Z^T r is the plain sum of the whitened
  // residuals.
  hz[m - 1] = rsum;

  // P: block diagonal of the increment Jacobians of A, b and c (m x d).
  karvex::Matrix JA(q, tA), Jb(n, tb), Jc(1, 1);
  A->fillIncrementJacobian(JA, 1.0);
  b->fillIncrementJacobian(Jb, 1.0);
  c->fillIncrementJacobian(Jc, 1.0);
  // Only the three blocks are written; the rest relies on a fresh matrix being zero.
  karvex::Matrix P(m, d);
  for (KvSize k = 0; k < q; ++k)
    for (KvSize j = 0; j < tA; ++j) P(k, j) = JA(k, j);
  for (KvSize k = 0; k < n; ++k)
    for (KvSize j = 0; j < tb; ++j) P(q + k, tA + j) = Jb(k, j);
  P(m - 1, tA + tb) = Jc(0, 0);

  double d1 = 0.0, d2 = 0.0;
  // d1 and d2 serve as the first and second derivatives of the cost by s. A kernel whose cost is s
  // itself would have d1 = 1 and d2 = 0, giving the gradient 2 t and the Hessian 2 J_w^T J_w.
  kernel(&m_cost, &d1, &d2, s);

  // t = J_w^T r_w = w P^T h; J_w^T J_w = w^2 P^T G P.
  karvex::Vector t(d);
  for (KvSize j = 0; j < d; ++j) {
    double sum = 0.0;
    for (KvSize k = 0; k < m; ++k) sum += P(k, j) * h[k];
    // This w belongs to the whitened Jacobian; the one of the residual is already in h.
    t[j] = w * sum;
  }
  m_gradient.setScaled(2.0 * d1, t);

  // Multiplying by the Gram matrix first keeps both products at sizes m and d, whatever the number
  // of samples.
  karvex::Matrix GP(m, d);
  for (KvSize r = 0; r < m; ++r)
    for (KvSize j = 0; j < d; ++j) {
      double sum = 0.0;
      for (KvSize k = 0; k < m; ++k) sum += m_gram[r * m + k] * P(k, j);
      GP(r, j) = sum;
    }
  const double scale = 2.0 * d1 * w * w;
  for (KvSize i = 0; i < d; ++i)
    for (KvSize j = 0; j < d; ++j) {
      double sum = 0.0;
      for (KvSize k = 0; k < m; ++k) sum += P(k, i) * GP(k, j);
      m_hessian(i, j) = scale * sum;
    }
  // The kernel's curvature term on the same condition as the general evaluation.
  if (2.0 * d1 + 4.0 * s * d2 > 0.0) {
    for (KvSize i = 0; i < d; ++i)
      for (KvSize j = 0; j < d; ++j) m_hessian(i, j) += 4.0 * d2 * t[i] * t[j];
  }
}

// ---- MagneticMeasurement

MagneticMeasurement::MagneticMeasurement(const KvVector& m, qoncore::GenericVectorVariable* h,
                                         qoncore::GORVMatrixVariable* D, qoncore::GenericVectorVariable* o)
    : RadialCostFunction3(afterReferenceCheck(m, h), D, o), m_reference(m) {}

// Follows the length of h, so a two-row D with two-entry h and o gives two residuals from a
// three-component reference.
int MagneticMeasurement::residualDimension() const {
  return static_cast<int>(m_first->valueVector().size());
}

// The residual is D m + o - h. D needs three columns, and its rows must match the lengths of o and
// h.
void MagneticMeasurement::typedResidualAndJacobian(qoncore::GenericVectorVariable* h, qoncore::GORVMatrixVariable* D,
                                                   qoncore::GenericVectorVariable* o, KvVector& r, KvMatrix& J) {
  const karvex::Matrix& M = D->value();
  const karvex::Vector& ov = o->valueVector();
  const karvex::Vector& hv = h->valueVector();
  const KvSize n = ov.size();
  for (KvSize j = 0; j < n; ++j) {
    double s = ov[j] - hv[j];
    for (KvSize k = 0; k < 3; ++k) s += M(j, k) * m_reference[k];
    r[j] = s;
  }

  const KvSize th = static_cast<KvSize>(h->tangentDimension());
  const KvSize tD = static_cast<KvSize>(D->tangentDimension());
  const KvSize to = static_cast<KvSize>(o->tangentDimension());
  // Each block is a window on J, so the variables write their columns in place and the offsets
  // must follow the order h, D, o.
  KvMatrix blockH = columnBlock(J, 0, th);
  h->fillIncrementJacobian(blockH, -1.0);
  KvMatrix blockD = columnBlock(J, th, tD);
  // productJacobian expects a column, so the reference is viewed as a 3x1 matrix.
  const KvMatrix m(3, 1, 1, m_reference.data());
  D->productJacobian(blockD, m);
  KvMatrix blockO = columnBlock(J, th + tD, to);
  o->fillIncrementJacobian(blockO, 1.0);
}

// Entry j * b.size() + k is a_j b_k: (1, 2) with (3, 4, 5) gives (3, 4, 5, 6, 8, 10).
karvex::Vector kroneckerVector(const KvVector& a, const KvVector& b) {
  karvex::Vector out(a.size() * b.size());
  for (KvSize j = 0; j < a.size(); ++j)
    for (KvSize k = 0; k < b.size(); ++k) out[j * b.size() + k] = a.data()[j] * b.data()[k];
  return out;
}

// Row i is the Kronecker product of row i of M and row i of N, so N needs at least as many rows as
// M. Rows (1, 2) and (3, 4) give (3, 4, 6, 8).
karvex::Matrix rowwiseKronecker(const KvMatrix& M, const KvMatrix& N) {
  const KvSize c = N.cols();
  karvex::Matrix out(M.rows(), M.cols() * c);
  for (KvSize i = 0; i < M.rows(); ++i)
    for (KvSize k = 0; k < M.cols(); ++k)
      for (KvSize l = 0; l < c; ++l) out(i, k * c + l) = M(i, k) * N(i, l);
  return out;
}

}  // namespace QonGORV
