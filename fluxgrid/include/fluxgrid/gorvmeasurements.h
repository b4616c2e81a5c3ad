// Least-squares measurements of the field-mapping model over the optimisation framework's
// variables. Jacobian columns follow the variable order first, second, third.
#pragma once

#include <string>
#include <vector>

#include "fluxgrid/gorvmatrixvariable.h"
#include "kvcommon/matrix.h"
#include "kvcommon/vector.h"
#include "qoncore/costfunction.h"
#include "qoncore/euclideanvariables.h"
#include "qoncore/rotationvariables.h"

namespace QonGORV {

/// (R(q) h) . v = c: the model direction h, rotated by the misalignment q, makes the same
/// scalar product c with the vertical v of every sample.
class DipAngleMeasurement
    : public qoncore::RadialCostFunction3<qoncore::UnitSphereVariable, qoncore::ScalarVariable,
                                          qoncore::QuaternionVariable> {
 public:
  /// v must have 3 elements (KvException otherwise).
  DipAngleMeasurement(const KvVector& v, qoncore::UnitSphereVariable* h, qoncore::ScalarVariable* c,
                      qoncore::QuaternionVariable* q);

  std::string typeName() const override { return "DipAngleMeasurement"; }
  int residualDimension() const override { return 1; }
  void typedResidualAndJacobian(qoncore::UnitSphereVariable* h, qoncore::ScalarVariable* c,
                                qoncore::QuaternionVariable* q, KvVector& r, KvMatrix& J) override;

 private:
  karvex::VectorF<3> m_reference;
};

/// R(q) (cos(alpha) u, sin(alpha)) = v: for planar field data, the vertical v of every sample
/// is the horizontal unit direction u lifted by the angle alpha and rotated by q.
class VerticalMeasurement2D
    : public qoncore::RadialCostFunction3<qoncore::UnitCircleVariable, qoncore::ScalarVariable,
                                          qoncore::QuaternionVariable> {
 public:
  /// v must have 3 elements (KvException otherwise).
  VerticalMeasurement2D(const KvVector& v, qoncore::UnitCircleVariable* u, qoncore::ScalarVariable* alpha,
                        qoncore::QuaternionVariable* q);

  std::string typeName() const override { return "VerticalMeasurement2D"; }
  int residualDimension() const override { return 3; }
  void typedResidualAndJacobian(qoncore::UnitCircleVariable* u, qoncore::ScalarVariable* alpha,
                                qoncore::QuaternionVariable* q, KvVector& r, KvMatrix& J) override;

 private:
  karvex::VectorF<3> m_reference;
};

/// x_i^T A x_i + b . x_i + c = 0 for every sample x_i (row i of X): one residual per sample. A
/// must be a symmetric n x n matrix variable and X must have n columns, n the size of b.
class EllipseMeasurement
    : public qoncore::RadialCostFunction3<qoncore::MatrixVariable, qoncore::GenericVectorVariable,
                                          qoncore::ScalarVariable> {
 public:
  EllipseMeasurement(const KvMatrix& X, qoncore::MatrixVariable* A, qoncore::GenericVectorVariable* b,
                     qoncore::ScalarVariable* c);

  std::string typeName() const override { return "EllipseMeasurement"; }
  int residualDimension() const override { return static_cast<int>(m_samples.rows()); }
  void typedResidualAndJacobian(qoncore::MatrixVariable* A, qoncore::GenericVectorVariable* b,
                                qoncore::ScalarVariable* c, KvVector& r, KvMatrix& J) override;
  /// The same cost, gradient and Hessian as the general evaluation, without the N x d Jacobian:
  /// J = Z P with Z's rows z_i = (x_i (x) x_i, x_i, 1) and P the variables' increment
  /// Jacobians, so J^T J = P^T (Z^T Z) P and J^T r = P^T (Z^T r). Z^T Z depends on the samples
  /// only and is summed once; each evaluation is one pass over the residuals.
  void evaluate() override;

  const karvex::Matrix& samples() const { return m_samples; }
  /// Row i is the Kronecker product of sample i with itself.
  const karvex::Matrix& quadraticRows() const { return m_quadraticRows; }

 private:
  karvex::Matrix m_samples;
  karvex::Matrix m_quadraticRows;
  std::vector<double> m_gram;  ///< Z^T Z, row-major, empty until the first evaluation
};

/// D m + o = h: the raw sample m mapped by the soft-iron matrix D and the hard-iron offset o is
/// the unit model direction h (3 entries, or 2 for a planar map with a 2 x 3 D).
class MagneticMeasurement
    : public qoncore::RadialCostFunction3<qoncore::GenericVectorVariable, qoncore::GORVMatrixVariable,
                                          qoncore::GenericVectorVariable> {
 public:
  /// m must have 3 elements (KvException otherwise).
  MagneticMeasurement(const KvVector& m, qoncore::GenericVectorVariable* h, qoncore::GORVMatrixVariable* D,
                      qoncore::GenericVectorVariable* o);

  std::string typeName() const override { return "MagneticMeasurement"; }
  int residualDimension() const override;
  void typedResidualAndJacobian(qoncore::GenericVectorVariable* h, qoncore::GORVMatrixVariable* D,
                                qoncore::GenericVectorVariable* o, KvVector& r, KvMatrix& J) override;

 private:
  karvex::VectorF<3> m_reference;
};

/// Entry j size(b) + k is a[j] b[k].
karvex::Vector kroneckerVector(const KvVector& a, const KvVector& b);
/// rows(M) x (cols(M) cols(N)); entry (i, k cols(N) + l) is M(i, k) N(i, l).
karvex::Matrix rowwiseKronecker(const KvMatrix& M, const KvMatrix& N);

}  // namespace QonGORV
