// Ellipsoid fit: the quadric x^T A x + b^T x + c = 0 (trace(A) = 1) through the raw samples
// decides between three- and two-dimensional data and gives the first D and o.
#include <cmath>
#include <memory>
#include <string>

#include "fluxgrid/gorvmeasurements.h"
#include "fluxgrid/qongorv.h"
#include "kvcommon/kvexception.h"
#include "qoncore/equalityconstraint.h"
#include "qoncore/euclideanvariables.h"
#include "qoncore/problem.h"

namespace {

// One residual per sample; the quadric's A (its scale fixed by the trace), b and c: 9 unknowns.
const KvSize kMinSamplesFit = 9;

// Samples that cannot determine a quadric are refused in the caller's terms before the solver
// meets a singular system. A constant sample (a magnetometer that delivered nothing) is one.
void requireFittableSamples(const karvex::Matrix& raw) {
  const KvSize n = raw.rows();
  if (n == 0) throw KvException(KRV_NODATA, "QonGorv::fitEllipsoid no samples");
  if (n < kMinSamplesFit)
    throw KvException(KRV_NODATA, "QonGorv::fitEllipsoid too few samples: " + std::to_string(n) +
                                      ", the fit needs at least " + std::to_string(kMinSamplesFit));
  for (KvSize i = 1; i < n; ++i)
    for (KvSize j = 0; j < raw.cols(); ++j)
      if (raw(i, j) != raw(0, j)) return;
  for (KvSize j = 0; j < raw.cols(); ++j)
    if (raw(0, j) != 0.0) throw KvException(KRV_NODATA, "QonGorv::fitEllipsoid all field samples are equal");
  throw KvException(KRV_NODATA, "QonGorv::fitEllipsoid all field samples are zero");
}

}  // namespace

void QonGorv::fitEllipsoid() {
  QonGorvState& s = *state;
  requireFittableSamples(s.rawField);
  karvex::Matrix A;
  karvex::Vector b;
  double c = 0.0;
  {
    // The problem holds the only reference to the variables: deleting it releases them, the
    // constraint and the measurement.
    std::unique_ptr<qoncore::Problem> problem(new qoncore::Problem(0));
    qoncore::SymmetricMatrixVariable* Av = new qoncore::SymmetricMatrixVariable();
    karvex::Matrix identity(3, 3);
    identity.setScaledIdentity(1.0);
    Av->setValue(identity);
    qoncore::VectorVariable<3>* bv = new qoncore::VectorVariable<3>();
    qoncore::ScalarVariable* cv = new qoncore::ScalarVariable(0.0);
    new qoncore::TraceConstraint(Av, 1.0);
    new QonGORV::EllipseMeasurement(s.rawField, Av, bv, cv);
    problem->setDense(true);
    problem->addVariable(Av);
    problem->addVariable(bv);
    problem->addVariable(cv);
    problem->execOne(1);
    A = Av->value();
    b = bv->value();
    c = cv->value();
  }

  double e[3];
  karvex::Matrix3x3 vectors;
  karvex::eigenSymmetric3x3(A, e, &vectors);
  s.is3D = (e[0] <= params->eigenRatio * e[2]) ? 0 : 1;

  if (s.is3D) {
    karvex::Matrix L(A);
    L.setCholesky(true);
    karvex::Vector u(3);
    u.setForwardSubstitution(L, b);
    for (KvSize k = 0; k < 3; ++k) u[k] *= 0.5;
    const double k = u[0] * u[0] + u[1] * u[1] + u[2] * u[2] - c;
    // No real point lies on a quadric with u . u - c <= 0: there is no unit-length map to give.
    if (!(k > 0.0)) throw KvException("QonGorv::fitEllipsoid the fitted ellipsoid is empty");
    const double scale = 1.0 / std::sqrt(k);
    karvex::Matrix D(3, 3);
    for (KvSize i = 0; i < 3; ++i)
      for (KvSize j = 0; j < 3; ++j) D(i, j) = scale * L(j, i);
    karvex::Vector o(3);
    o.setScaled(scale, u);
    s.softIron = std::move(D);
    s.hardIron = std::move(o);
  } else {
    firstPlanarCalibration();
  }

  s.applyCalibration();
  resultBlock->assignFrom(s);
}
