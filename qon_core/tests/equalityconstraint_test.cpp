// Equality constraints: the evaluation wrapper, the multiplier store and the trace constraint.
#include <gtest/gtest.h>

#include <string>

#include "kvcommon/kvexception.h"
#include "qoncore/equalityconstraint.h"
#include "qoncore/euclideanvariables.h"

using namespace qoncore;

namespace {

// Drives equality constraints through construction, eval() and multiplier storage, comparing
// results with hand-computed or finite-difference values. Helpers build heap-allocated symmetric
// matrix variables, which are handed to a constraint and go away when it is deleted. A test-only
// subclass leaves a chosen number of results unsized, so the checks in eval() can be seen to fire
// before the typed evaluation is reached. The multiplier test needs no eval() at all: the store
// works independently of it.
karvex::Matrix mat(KvSize rows, KvSize cols, std::initializer_list<double> values) {
  karvex::Matrix m(rows, cols);
  m.setFromArray(std::data(values));
  return m;
}

SymmetricMatrixVariable* symmetric(const karvex::Matrix& value, double scale = 1.0) {
  SymmetricMatrixVariable* v = new SymmetricMatrixVariable();
  v->setValue(value);
  v->setScale(scale);
  return v;
}

TEST(TraceConstraint, IdentityWithTargetOne) {
  SymmetricMatrixVariable* m = symmetric(mat(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
  TraceConstraint* trace = new TraceConstraint(m, 1.0);
  EXPECT_EQ(trace->typeName(), "TraceConstraint");
  EXPECT_EQ(trace->rowCount(), 1);
  EXPECT_EQ(trace->constraintDimension(), 1);
  EXPECT_EQ(m->constraints().size(), 1u);
  trace->eval();
  // The trace is 3 and the target 1, so the value is 3 - 1 = 2.
  EXPECT_EQ(trace->value()[0], 2.0);
  // The six tangent coordinates are the upper triangle taken row by row, so the diagonal entries
  // sit at 0, 3 and 5 and the off-diagonal ones contribute nothing.
  const double jacobian[6] = {1, 0, 0, 1, 0, 1};
  ASSERT_EQ(trace->jacobian().cols(), 6u);
  for (KvSize j = 0; j < 6; ++j) EXPECT_EQ(trace->jacobian()(0, j), jacobian[j]);
  ASSERT_EQ(trace->hessian().rows(), 6u);
  ASSERT_EQ(trace->hessian().cols(), 6u);
  for (KvSize i = 0; i < 6; ++i)
    for (KvSize j = 0; j < 6; ++j) EXPECT_EQ(trace->hessian()(i, j), 0.0);
  delete trace;  // the matrix goes with it
}

TEST(TraceConstraint, JacobianMatchesFiniteDifferencesAndScale) {
  const karvex::Matrix start = mat(3, 3, {2, 1, 0, 1, 3, -1, 0, -1, 4});
  SymmetricMatrixVariable* m = symmetric(start, 0.5);
  TraceConstraint* trace = new TraceConstraint(m, 1.0);
  trace->eval();
  const double h = 1e-3;
  for (int j = 0; j < 6; ++j) {
    SymmetricMatrixVariable probe;
    probe.setValue(start);
    probe.setScale(0.5);
    karvex::Vector dx(6);
    dx[j] = h;
    probe.applyIncrement(dx, 0);
    // The trace is linear in the increment, so a forward difference has no truncation error and
    // the tolerance covers rounding alone. With variable scale 0.5, a diagonal step h raises the
    // trace by 0.5 h.
    EXPECT_NEAR(trace->jacobian()(0, j), (probe.value().trace() - start.trace()) / h, 1e-9) << j;
  }
  // A constraint scale multiplies value, Jacobian and Hessian; 1 leaves them as evaluated.
  const double value = trace->value()[0];
  trace->setScale(2.0);
  trace->eval();
  // Here 2 + 3 + 4 - 1 = 8 becomes 16. The 0.5 in the next check is the variable's scale, which
  // multiplies with the constraint's scale.
  EXPECT_EQ(trace->value()[0], 2.0 * value);
  EXPECT_EQ(trace->jacobian()(0, 0), 2.0 * 0.5);
  delete trace;
}

// A constraint whose constructor forgot to size some of its results.
class Unsized : public EqualityConstraint1<MatrixVariable> {
 public:
  // Results are sized cumulatively: sized = 1 gives only the value, 2 adds the Jacobian, 3 adds
  // the Hessian. The three columns match the tangent size of a symmetric 2x2 matrix.
  Unsized(MatrixVariable* m, int sized) : EqualityConstraint1<MatrixVariable>(m) {
    if (sized > 0) m_value = karvex::Vector(1);
    if (sized > 1) m_jacobian = karvex::Matrix(1, 3);
    if (sized > 2) m_hessian = karvex::Matrix(3, 3);
  }
  int constraintDimension() const override { return 1; }
  int rowCount() const override { return 1; }
  std::string typeName() const override { return "Unsized"; }
  void typedEvaluate(MatrixVariable*, KvVector& value, KvMatrix&, KvMatrix&) override {
    ++evaluations;
    value[0] = 1.0;
  }
  int evaluations = 0;
};

TEST(EqualityConstraint, EvalChecksEveryResultBeforeEvaluating) {
  const std::string prefix = "qoncore::EqualityConstraint::eval ";
  const std::string messages[3] = {"Assertion 'm_value.size()' failed.",
                                   "Assertion 'm_jacobian.rows() && m_jacobian.cols()' failed.",
                                   "Assertion 'm_hessian.rows() && m_hessian.cols()' failed."};
  for (int sized = 0; sized < 3; ++sized) {
    Unsized* c = new Unsized(symmetric(mat(2, 2, {1, 0, 0, 1})), sized);
    try {
      c->eval();
      ADD_FAILURE() << "no exception with " << sized << " results sized";
    } catch (const KvException& e) {
      EXPECT_EQ(e.code(), KRV_ERROR);
      // The first unsized result is the one reported, so sized doubles as the index of the
      // expected message.
      EXPECT_EQ(std::string(e.what()), prefix + messages[sized]);
    }
    EXPECT_EQ(c->evaluations, 0);
    delete c;
  }
  Unsized* complete = new Unsized(symmetric(mat(2, 2, {1, 0, 0, 1})), 3);
  complete->eval();
  EXPECT_EQ(complete->evaluations, 1);
  delete complete;
}

TEST(EqualityConstraint, MultipliersAreCreatedOnFirstUseAndKept) {
  TraceConstraint* c = new TraceConstraint(symmetric(mat(2, 2, {1, 0, 0, 1})), 1.0);
  ASSERT_EQ(c->multiplierVector().size(), 1u);
  EXPECT_EQ(c->multiplierVector()[0], 0.0);
  const double step[4] = {9.0, 9.0, 0.75, 9.0};
  // Reading starts at index 2, so just the 0.75 is added; the 9.0 entries would expose a wrong
  // offset. The return value 1 is the number of entries consumed.
  EXPECT_EQ(c->addToMultipliers(karvex::Vector(4, step), 2), 1);
  EXPECT_EQ(c->multiplierVector()[0], 0.75);
  c->resetMultipliers(false);
  EXPECT_EQ(c->multiplierVector()[0], 0.75);
  c->resetMultipliers(true);
  EXPECT_EQ(c->multiplierVector()[0], 0.0);
  delete c;
}

}  // namespace
