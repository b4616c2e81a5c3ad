// Orientation and field-map solves on the selected samples, and the lift of a planar map to
// three dimensions. Every solve builds its variables, measurements and problem anew; deleting
// the problem releases the variables it holds and, with them, the measurements and the fixed
// variables those measurements watched.
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fluxgrid/gorvmatrixvariable.h"
#include "fluxgrid/gorvmeasurements.h"
#include "fluxgrid/qongorv.h"
#include "kvcommon/kvexception.h"
#include "kvcommon/quaternion.h"
#include "qoncore/euclideanvariables.h"
#include "qoncore/problem.h"
#include "qoncore/rotationvariables.h"
#include "solveidentifiability.h"

namespace {

const int kSolveIterations = 20;
const double kDegToRad = 0.017453292519943295;

// Fewest selected samples that give at least as many residuals as unknowns.
const KvSize kMinSamplesOrientation3D = 4;  // 1 residual each; q and d: 4 unknowns
// Seven samples give 28 residuals for 13 + 14 = 27 unknowns; six would give 24 for 25.
const KvSize kMinSamplesMap3D = 7;          // 4 residuals, 2 unknowns each; D, o, d: 13
const KvSize kMinSamplesOrientation2D = 2;  // 3 residuals each; q and phi: 4 unknowns
// The planar map (a, b, c and the offset) has five parameters and each sample's direction takes
// up one of its two magnetic residuals: five samples, as for a conic; the plane needs three.
const KvSize kMinSamplesMap2D = 5;

// The solves call this before they allocate a variable, so a refusal leaves nothing to release.
void requireSamples(const char* method, KvSize have, KvSize need) {
  if (have >= need) return;
  throw KvException(KRV_ERROR, std::string(method) + " too few selected samples: " + std::to_string(have) +
                                   ", the solve needs at least " + std::to_string(need));
}

// Runs after the solve and before its result is stored, so a singular system throws while the
// state still holds its earlier values. globals are the unknowns shared by all samples, locals the
// directions solved per sample. A floor that is NaN also throws, because the comparison is then
// false.
void requireDetermined(const char* method, const std::vector<qoncore::RadialCostFunction*>& costs,
                       const std::vector<qoncore::Variable*>& globals, const std::set<qoncore::Variable*>& locals) {
  if (gorvsolve::reducedInformationFloor(costs, globals, locals) > gorvsolve::kInformationFloor) return;
  throw KvException(KRV_ERROR, std::string(method) +
                                   " the samples do not determine the solution (singular system), no estimate");
}

karvex::Vector rowOf(const karvex::Matrix& M, KvSize i) {
  karvex::Vector v(3);
  v.setFromRow(M, i);
  return v;
}

karvex::Matrix covariance(double value) {
  karvex::Matrix C(1, 1);
  C(0, 0) = value;
  return C;
}

karvex::Matrix3x3 rotationOf(const karvex::Quaternion& q) {
  karvex::Matrix3x3 R;
  R.setFromQuaternion(q);
  return R;
}

// Starts the direction of sample i at its calibrated field, scaled to unit length. The caller must
// attach the variable to a measurement or add it to the problem, since nothing else releases it.
qoncore::UnitSphereVariable* newDirection(const karvex::Matrix& calibrated, KvSize i) {
  karvex::Vector u(3);
  u.setNormalized(rowOf(calibrated, i));
  qoncore::UnitSphereVariable* v = new qoncore::UnitSphereVariable();
  v->setFromVector(u);
  return v;
}

// Planar counterpart of newDirection: the direction comes from x and y alone, and the calibrated z
// is ignored.
qoncore::UnitCircleVariable* newPlanarDirection(const karvex::Matrix& calibrated, KvSize i) {
  karvex::Vector w(2);
  w[0] = calibrated(i, 0);
  w[1] = calibrated(i, 1);
  qoncore::UnitCircleVariable* v = new qoncore::UnitCircleVariable();
  v->setFromVector(w);
  return v;
}

/// Adds the shared variables to the problem when the build of a solve fails half-way, so that
/// deleting the problem still releases them.
void adoptOnFailure(qoncore::Problem& problem, const std::vector<qoncore::Variable*>& variables) {
  // Each variable is tried on its own, so one that is already held does not keep the rest from
  // being added.
  for (qoncore::Variable* v : variables) {
    try {
      problem.addVariable(v);
    } catch (const KvException&) {
      // already held
    }
  }
}

}  // namespace

// Finds the rotation q and the dip angle d that best fit the selected verticals to the calibrated
// directions, then turns the calibration itself by that rotation. solveMap3D depends on this, as
// it keeps its own q at the identity.
void QonGorv::solveOrientation3D() {
  static const char* const kMethod = "QonGorv::solveOrientation3D";
  QonGorvState& s = *state;
  const KvSize C = s.selectedCalibratedField.rows();
  requireSamples(kMethod, C, kMinSamplesOrientation3D);

  karvex::Matrix3x3 R;
  double dip = 0.0;
  {
    std::unique_ptr<qoncore::Problem> problem(new qoncore::Problem(0));
    problem->setDense(true);
    problem->setMaxIterations(kSolveIterations);
    qoncore::QuaternionVariable* q = new qoncore::QuaternionVariable();
    problem->addVariable(q);
    qoncore::ScalarVariable* d = new qoncore::ScalarVariable(0.0);
    problem->addVariable(d);
    std::vector<qoncore::RadialCostFunction*> costs;
    costs.reserve(C);
    for (KvSize i = 0; i < C; ++i) {
      // u is not added to the problem, so it stays constant and only q and d are solved.
      qoncore::UnitSphereVariable* u = newDirection(s.selectedCalibratedField, i);
      costs.push_back(new QonGORV::DipAngleMeasurement(rowOf(s.selectedVertical, i), u, d, q));
    }
    problem->execOne(qoncore::Problem::Solve);
    requireDetermined(kMethod, costs, {q, d}, {});
    // Both results are copied out here because the end of the block deletes the problem and its
    // variables.
    R = rotationOf(q->value());
    dip = d->value();
  }

  // R (D x + o) equals (R D) x + R o, so turning D and o turns each calibrated direction by R. The
  // selected rows are turned by the same R below, which keeps them in step with the new map
  // without calibrating again.
  karvex::Matrix D(3, 3);
  D.setProduct(R, s.softIron);
  karvex::Vector o(3);
  o.setProduct(R, s.hardIron);
  s.softIron = D;
  s.hardIron = o;
  karvex::Vector row(3);
  for (KvSize i = 0; i < C; ++i) {
    row.setProduct(R, rowOf(s.selectedCalibratedField, i));
    s.selectedCalibratedField.setRow(row, i);
  }
  s.dipAngle = dip;
  s.rotation = R;
}

// Refines D, o and the dip angle together with one direction per selected sample. Each direction
// is tied to the raw field by a magnetic measurement and to the vertical by a dip measurement, and
// the variances in params weigh the two against each other.
void QonGorv::solveMap3D() {
  static const char* const kMethod = "QonGorv::solveMap3D";
  QonGorvState& s = *state;
  const KvSize C = s.selectedCalibratedField.rows();
  requireSamples(kMethod, C, kMinSamplesMap3D);

  std::unique_ptr<qoncore::Problem> problem(new qoncore::Problem(0));
  problem->setMaxIterations(kSolveIterations);
  // q stays fixed at the identity: the orientation solve has already turned D and o.
  qoncore::QuaternionVariable* q = new qoncore::QuaternionVariable();
  qoncore::GORVMatrixVariable* M = new qoncore::GORVMatrixVariable(s.softIron);
  qoncore::VectorVariable<3>* p = new qoncore::VectorVariable<3>();
  qoncore::ScalarVariable* d = new qoncore::ScalarVariable(s.dipAngle);
  const std::vector<qoncore::Variable*> shared = {M, p, d};
  std::vector<qoncore::UnitSphereVariable*> directions;
  std::vector<qoncore::RadialCostFunction*> magnetic, dipCosts, costs;
  std::set<qoncore::Variable*> locals;
  try {
    p->setFromVector(s.hardIron);
    directions.reserve(C);
    costs.reserve(2 * C);
    for (KvSize i = 0; i < C; ++i) {
      qoncore::UnitSphereVariable* u = newDirection(s.selectedCalibratedField, i);
      // Added at once, so the problem already owns u if a later step of the build throws.
      problem->addVariable(u);
      directions.push_back(u);
      locals.insert(u);
      QonGORV::MagneticMeasurement* m = new QonGORV::MagneticMeasurement(rowOf(s.selectedRawField, i), u, M, p);
      m->setCovariance(covariance(params->magneticVariance3D));
      QonGORV::DipAngleMeasurement* a = new QonGORV::DipAngleMeasurement(rowOf(s.selectedVertical, i), u, d, q);
      a->setCovariance(covariance(params->dipVariance));
      magnetic.push_back(m);
      dipCosts.push_back(a);
      costs.push_back(m);
      costs.push_back(a);
    }
    for (qoncore::Variable* v : shared) problem->addVariable(v);
  } catch (...) {
    adoptOnFailure(*problem, shared);
    // q is not in the problem and is released through the dip measurements that watch it. If the
    // build failed before the first of them existed, nothing else would delete it.
    if (q->watchers().empty()) delete q;
    throw;
  }

  problem->execOne(qoncore::Problem::Solve);
  requireDetermined(kMethod, costs, shared, locals);

  s.softIron = M->value();
  s.hardIron = karvex::Vector(p->value());
  for (KvSize i = 0; i < C; ++i) {
    // Row i of the residuals and of the model field belongs to selected sample i. The values must
    // be read while the problem is alive, since it releases the measurements and directions.
    const karvex::Vector& rm = magnetic[i]->residual();
    for (KvSize k = 0; k < 3 && k < rm.size(); ++k) s.setMagneticResidualElement(rm[k], i, k);
    const karvex::Vector& rd = dipCosts[i]->residual();
    if (rd.size() > 0) s.setDipResidualElement(rd[0], i);
    const karvex::Vector& u = directions[i]->value();
    for (KvSize k = 0; k < 3; ++k) s.setModelFieldElement(u[k], i, k);
  }
}

// Unlike the 3D solve, this leaves D, o and the calibrated rows unturned. The rotation and the
// angle phi go into the state, where solveMap2D takes them as its start and applyAngleOffset uses
// the refined values for the lift.
void QonGorv::solveOrientation2D() {
  static const char* const kMethod = "QonGorv::solveOrientation2D";
  QonGorvState& s = *state;
  const KvSize C = s.selectedCalibratedField.rows();
  requireSamples(kMethod, C, kMinSamplesOrientation2D);

  std::unique_ptr<qoncore::Problem> problem(new qoncore::Problem(0));
  problem->setDense(true);
  problem->setMaxIterations(kSolveIterations);
  qoncore::QuaternionVariable* q = new qoncore::QuaternionVariable();
  problem->addVariable(q);
  qoncore::ScalarVariable* phi = new qoncore::ScalarVariable(0.0);
  problem->addVariable(phi);
  std::vector<qoncore::RadialCostFunction*> costs;
  costs.reserve(C);
  for (KvSize i = 0; i < C; ++i) {
    qoncore::UnitCircleVariable* w = newPlanarDirection(s.selectedCalibratedField, i);
    costs.push_back(new QonGORV::VerticalMeasurement2D(rowOf(s.selectedVertical, i), w, phi, q));
  }
  problem->execOne(qoncore::Problem::Solve);
  requireDetermined(kMethod, costs, {q, phi}, {});
  s.rotation = rotationOf(q->value());
  s.verticalAngle = phi->value();
}

// Refines the planar map, its offset, the rotation and phi together with one in-plane direction
// per sample. The plane normal is computed from the raw samples first and handed to the map
// variable.
void QonGorv::solveMap2D() {
  static const char* const kMethod = "QonGorv::solveMap2D";
  QonGorvState& s = *state;
  const KvSize C = s.selectedCalibratedField.rows();
  requireSamples(kMethod, C, kMinSamplesMap2D);

  // The plane n . x = 1 of the raw samples.
  karvex::Vector ones(C);
  for (KvSize i = 0; i < C; ++i) ones[i] = 1.0;
  karvex::Matrix Sraw(s.selectedRawField);
  karvex::Vector n(3);
  // Each raw row times n should give 1: samples spread over the plane z = 2 yield n = (0, 0, 0.5).
  // The test on n[2] is relative to the largest entry, so it does not depend on the unit of the
  // field, and a zero n is refused as well.
  n.setLeastSquaresSolution(ones, Sraw);
  // The planar map needs a normal with a z component (it solves the plane for z).
  if (!n.isFiniteWithin(0) || !(std::fabs(n[2]) > 1e-12 * n.maxAbs()))
    throw KvException(KRV_ERROR, std::string(kMethod) + " the plane of the samples cannot be mapped");
  karvex::VectorF<3> normal;
  for (KvSize k = 0; k < 3; ++k) normal[k] = n[k];

  std::unique_ptr<qoncore::Problem> problem(new qoncore::Problem(0));
  problem->setMaxIterations(kSolveIterations);
  karvex::Quaternion q0;
  q0.setFromRotationMatrix(s.rotation);
  QonGORV::MatrixVariable2D* M = new QonGORV::MatrixVariable2D(s.softIron, normal);
  qoncore::VectorVariable<2>* p = new qoncore::VectorVariable<2>();
  qoncore::QuaternionVariable* q = new qoncore::QuaternionVariable(q0);
  qoncore::ScalarVariable* phi = new qoncore::ScalarVariable(s.verticalAngle);
  const std::vector<qoncore::Variable*> shared = {M, p, q, phi};
  std::vector<qoncore::UnitCircleVariable*> directions;
  std::vector<qoncore::RadialCostFunction*> magnetic, vertical, costs;
  std::set<qoncore::Variable*> locals;
  try {
    // Offset entries that the state does not have start at zero.
    karvex::Vector o2(2);
    o2[0] = s.hardIron.size() > 0 ? s.hardIron[0] : 0.0;
    o2[1] = s.hardIron.size() > 1 ? s.hardIron[1] : 0.0;
    p->setFromVector(o2);
    directions.reserve(C);
    costs.reserve(2 * C);
    for (KvSize i = 0; i < C; ++i) {
      qoncore::UnitCircleVariable* w = newPlanarDirection(s.selectedCalibratedField, i);
      problem->addVariable(w);
      directions.push_back(w);
      locals.insert(w);
      QonGORV::MagneticMeasurement* m = new QonGORV::MagneticMeasurement(rowOf(s.selectedRawField, i), w, M, p);
      m->setCovariance(covariance(params->magneticVariance2D));
      QonGORV::VerticalMeasurement2D* a = new QonGORV::VerticalMeasurement2D(rowOf(s.selectedVertical, i), w, phi, q);
      a->setCovariance(covariance(params->verticalVariance));
      magnetic.push_back(m);
      vertical.push_back(a);
      costs.push_back(m);
      costs.push_back(a);
    }
    for (qoncore::Variable* v : shared) problem->addVariable(v);
  } catch (...) {
    // Here q is one of the shared variables, so adopting them covers it and it needs no separate
    // delete.
    adoptOnFailure(*problem, shared);
    throw;
  }

  problem->execOne(qoncore::Problem::Solve);
  requireDetermined(kMethod, costs, shared, locals);

  // From here until applyAngleOffset the state holds a planar map and a two-entry offset, the form
  // that method insists on.
  s.softIron = M->value();
  s.hardIron = karvex::Vector(p->value());
  s.rotation = rotationOf(q->value());
  for (KvSize i = 0; i < C; ++i) {
    const karvex::Vector& rm = magnetic[i]->residual();
    for (KvSize k = 0; k < s.magneticResiduals.cols() && k < rm.size(); ++k)
      s.setMagneticResidualElement(rm[k], i, k);
    const karvex::Vector& rv = vertical[i]->residual();
    for (KvSize k = 0; k < 3 && k < rv.size(); ++k) s.setVerticalResidualElement(rv[k], i, k);
    const karvex::Vector& w = directions[i]->value();
    s.setModelFieldElement(w[0], i, 0);
    s.setModelFieldElement(w[1], i, 1);
    // A planar direction has no z part; applyAngleOffset later moves these rows into three
    // dimensions.
    s.setModelFieldElement(0.0, i, 2);
  }
}

// Lifts the planar map to three dimensions in two steps. First D2 gets a third row along the plane
// normal, giving A3 and q0, which send the sample plane to z = 0. Then G and f turn the result
// into the frame of the rotation and raise it by the angle beta. D = G A3 and o = G q0 + f replace
// the planar pair.
void QonGorv::applyAngleOffset() {
  QonGorvState& s = *state;
  const karvex::Matrix D2(s.softIron);
  if (D2.rows() != 2 || D2.cols() != 3 || s.hardIron.size() < 2)
    throw KvException(KRV_ERROR, "QonGorv::applyAngleOffset the planar map must be 2 x 3 with a 2-vector offset");

  double sv[2];
  karvex::Matrix U(2, 2);
  karvex::Matrix VT(3, 3);
  karvex::lapacke::SVDecomposition(D2, sv, &U, &VT);
  karvex::Matrix V(3, 3);
  V.setTransposeOf(VT);
  // Negating a 3 x 3 matrix flips the sign of its determinant, so V becomes a proper rotation. VT
  // is negated along with it to remain its transpose.
  if (V.determinant() < 0.0) {
    V.setScaled(-1.0, karvex::Matrix(V));
    VT.setScaled(-1.0, karvex::Matrix(VT));
  }
  // A half turn about x negates columns 1 and 2 of V. The normal in column 2 then points towards
  // positive z, while the determinant and column 0 are unchanged.
  if (V(2, 2) < 0.0) {
    karvex::Matrix3x3 Rx;
    Rx.setRotationX(M_PI);
    karvex::Matrix turned(3, 3);
    turned.setProduct(V, Rx);
    V = turned;
    VT.setTransposeOf(V);
  }

  // The normal direction has no scale of its own in planar data, so it gets the mean of the two
  // in-plane scales: singular values 0.9 and 1.1 give 1.0.
  const double sigma = 0.5 * (sv[0] + sv[1]);
  karvex::Matrix A3(3, 3);
  for (KvSize j = 0; j < 3; ++j) {
    A3(0, j) = D2(0, j);
    A3(1, j) = D2(1, j);
    A3(2, j) = sigma * VT(2, j);
  }

  double m[3] = {0.0, 0.0, 0.0};
  const KvSize C = s.selectedRawField.rows();
  for (KvSize i = 0; i < C; ++i)
    for (KvSize k = 0; k < 3; ++k) m[k] += s.selectedRawField(i, k);
  for (double& mk : m) mk /= static_cast<double>(C);
  karvex::Vector q0(3);
  q0[0] = s.hardIron[0];
  q0[1] = s.hardIron[1];
  // Chosen so that the third row of A3 x + q0 is sigma times the distance of x from the mean
  // sample along the normal. It is zero for samples in the plane.
  q0[2] = -sigma * (VT(2, 0) * m[0] + VT(2, 1) * m[1] + VT(2, 2) * m[2]);

  const karvex::Matrix R(s.rotation);
  karvex::Vector l(3);
  l.setFromColumn(V, 0);
  karvex::Vector h(3), g(3);
  h.setTransposeProduct(R, l);
  g.setProduct(A3, l);
  // The signed angle in the x-y plane from g to h, where l is the first in-plane axis, h is l seen
  // through the transpose of R, and g is l after the map. For g = (1, 0) and h = (0, 1) it is 90
  // degrees. Turning by theta therefore undoes the heading that the planar fit left open, before
  // the configured offset is added.
  const double theta = std::atan2(h[1] * g[0] - h[0] * g[1], h[0] * g[0] + h[1] * g[1]);
  const double alpha = theta + params->angleOffsetDeg * kDegToRad;
  const double delta = params->dipAngleDeg * kDegToRad;
  const double phi = s.verticalAngle;

  // Solves sin(beta) sin(phi) + cos(alpha) cos(beta) cos(phi) = sin(delta) for beta. Divided by
  // sin(phi) this reads sn + W c = X, and c is the larger root where that line meets the unit
  // circle. It needs a nonzero sin(phi) and X * X <= W * W + 1. For phi = 90 degrees W vanishes,
  // and a delta of 60 degrees gives c = 0.5 and beta = 60 degrees.
  const double W = std::cos(alpha) / std::tan(phi);
  const double X = std::sin(delta) / std::sin(phi);
  const double c = (W * X + std::sqrt(W * W - X * X + 1.0)) / (W * W + 1.0);
  const double sn = X - c * W;
  const double beta = std::atan2(sn, c);

  karvex::Matrix3x3 Rz;
  Rz.setRotationZ(alpha);
  karvex::Matrix G(3, 3);
  G.setProduct(R, Rz);
  // G shrinks the planar direction by cos(beta) and f adds sin(beta) along the third axis of R.
  // The two parts are perpendicular, so a unit planar direction keeps the length sqrt(cos^2 +
  // sin^2) = 1.
  G.setScaled(std::cos(beta), karvex::Matrix(G));
  karvex::Vector f(3);
  f.setFromColumn(R, 2);
  f.setScaled(std::sin(beta), karvex::Vector(f));

  karvex::Matrix D(3, 3);
  D.setProduct(G, A3);
  karvex::Vector o(3);
  o.setScaledProductPlus(1.0, G, q0, f);
  s.softIron = D;
  s.hardIron = o;
  karvex::Vector row(3);
  for (KvSize i = 0; i < s.modelField.rows(); ++i) {
    // The model directions go through the same G and f as the map, so they stay comparable with
    // the field that the new D and o produce.
    row.setScaledProductPlus(1.0, G, rowOf(s.modelField, i), f);
    s.modelField.setRow(row, i);
  }
}
