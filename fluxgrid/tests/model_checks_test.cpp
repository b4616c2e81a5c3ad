// Residual and validity checks on crafted maps, with the messages they print.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fluxgrid/qongorv.h"

namespace {

// Fills row by row: the value at position k goes to row k / 3, column k % 3, so the sixth (k = 5)
// lands in (1, 2). Pass exactly nine values, since a tenth would index row 3.
karvex::Matrix matrix3(std::initializer_list<double> values) {
  karvex::Matrix M(3, 3);
  KvSize k = 0;
  for (double v : values) {
    M(k / 3, k % 3) = v;
    ++k;
  }
  return M;
}

karvex::Vector vector3(double x, double y, double z) {
  karvex::Vector v(3);
  v[0] = x;
  v[1] = y;
  v[2] = z;
  return v;
}

// Runs f with stdout captured, hands its verdict back through result and returns the text.
// Captures do not nest, so f must not start one itself.
template <class F>
std::string printed(F f, bool& result) {
  testing::internal::CaptureStdout();
  result = f();
  return testing::internal::GetCapturedStdout();
}

// Verdict and message are checked separately because a check can pass and still print, as the
// planar "2-D small" case does.
TEST(ModelChecks, UsabilityAndDeterminantTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    karvex::Matrix D;
    karvex::Vector o;
    bool is3D;
    bool usable;
    const char* usableText;
    bool determinant;
    const char* determinantText;
  };
  // The determinant of diag(0.5, 0.5, 0.5) is 0.125: refused in 3-D, accepted with a message in
  // 2-D. Lowering the last entry to 0.2 gives 0.05, which fails in 2-D too. The 3-D weak diagonal
  // is nearly a rotation by 60 degrees, with a determinant of about 1, so only the diagonal
  // message appears. Two messages follow each other without a separator.
  const Case cases[] = {
      {"identity", matrix3({1, 0, 0, 0, 1, 0, 0, 0, 1}), vector3(0, 0, 0), true, true, "", true, ""},
      {"not a number", matrix3({1, 0, 0, 0, nan, 0, 0, 0, 1}), vector3(0, 0, 0), true, false, "D or o not valid",
       false, "Determinant D too small"},
      {"infinite offset", matrix3({1, 0, 0, 0, 1, 0, 0, 0, 1}), vector3(INFINITY, 0, 0), true, false,
       "D or o not valid", true, ""},
      {"offset at the limit", matrix3({1, 0, 0, 0, 1, 0, 0, 0, 1}), vector3(0, -65500, 0), true, true, "", true, ""},
      {"offset beyond", matrix3({1, 0, 0, 0, 1, 0, 0, 0, 1}), vector3(0, 0, 65500.5), true, false,
       "Offset not usable in FW", true, ""},
      {"huge map", matrix3({2e20, 0, 0, 0, 1, 0, 0, 0, 1}), vector3(0, 0, 0), true, false, "D not usable in FW",
       true, ""},
      {"3-D small", matrix3({0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5}), vector3(0, 0, 0), true, true, "", false,
       "Determinant D too small"},
      {"2-D small", matrix3({0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5}), vector3(0, 0, 0), false, true, "", true,
       "Determinant D small"},
      {"2-D too small", matrix3({0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.2}), vector3(0, 0, 0), false, true, "", false,
       "Determinant D small"},
      {"2-D small, weak diagonal", matrix3({0.5, 0.4, 0.3, 0, 0.5, 0, 0, 0, 0.5}), vector3(0, 0, 0), false, true, "",
       false, "Determinant D smallDiagonal of D not significant enough"},
      {"3-D weak diagonal", matrix3({0.5, 0.866, 0, -0.866, 0.5, 0, 0, 0, 1}), vector3(0, 0, 0), true, true, "",
       false, "Diagonal of D not significant enough"},
  };
  for (const Case& c : cases) {
    QonGorv model;
    // Writing through the reference puts the crafted map straight into the model, with no fit run.
    QonGorvState& s = *model.stateObject();
    s.softIron = c.D;
    s.hardIron = c.o;
    s.is3D = c.is3D ? 1 : 0;
    bool result = false;
    EXPECT_EQ(printed([&] { return model.isUsable(); }, result), c.usableText) << c.name;
    EXPECT_EQ(result, c.usable) << c.name;
    // This call overwrites result, so the usability verdict has to be compared before it.
    EXPECT_EQ(printed([&] { return model.checkDeterminant(); }, result), c.determinantText) << c.name;
    EXPECT_EQ(result, c.determinant) << c.name;
  }
}

TEST(ModelChecks, ResidualIsTheRmsNormErrorInDegrees) {
  QonGorv model;
  karvex::Matrix field(2, 3);
  // The row norms are 1 and 1.02, so the errors are 0 and 0.02: sqrt(0.0004 / 2) = 0.01414, or
  // about 0.810 degrees. The entries not set here must be zero.
  field(0, 0) = 1.0;
  field(1, 1) = 1.02;
  model.loadSamples(field, field);
  QonGorvState& s = *model.stateObject();
  s.softIron.setScaledIdentity(1.0);
  s.hardIron = vector3(0, 0, 0);
  model.computeResidual();
  EXPECT_NEAR(s.residual, std::sqrt(0.02 * 0.02 / 2.0) * 57.29577951308232, 1e-12);

  // Without samples there is no mean to take, and the residual must be NaN, not a perfect-looking
  // 0.
  QonGorv empty;
  empty.loadSamples(karvex::Matrix(0, 3), karvex::Matrix(0, 3));
  empty.stateObject()->softIron.setScaledIdentity(1.0);
  empty.computeResidual();
  EXPECT_TRUE(std::isnan(empty.stateObject()->residual));
}

TEST(ModelChecks, FinalCheckLimitsOnTheSelectedNorms) {
  struct Case {
    double norms[3];
    bool is3D;
    bool ok;
  };
  // The first case passes although its largest and smallest norms lie 0.010 apart, so the 0.009
  // limit is not on that range. In the last, the mean is 0.9917, within 0.02 of 1.
  const Case cases[] = {
      {{1.0, 1.005, 0.995}, true, true},
      {{1.0, 1.0095, 1.0}, true, false},   // spread beyond 0.009
      {{1.0, 1.0095, 1.0}, false, true},   // within the planar 0.03
      {{1.025, 1.025, 1.025}, false, false},  // mean more than 0.02 from 1
      {{0.975, 1.0, 1.0}, false, true},
  };
  for (const Case& c : cases) {
    QonGorv model;
    karvex::Matrix field(3, 3);
    // One nonzero entry per row makes the norm of row i exactly norms[i].
    for (KvSize i = 0; i < 3; ++i) field(i, i) = c.norms[i];
    model.loadSamples(field, field);
    QonGorvState& s = *model.stateObject();
    s.softIron.setScaledIdentity(1.0);
    s.hardIron = vector3(0, 0, 0);
    // The mask needs its size before it is filled, and the gathering needs the filled mask.
    s.resizeSelected(3);
    for (KvSize i = 0; i < 3; ++i) s.selectionMask[i] = 1.0;
    s.gatherSelected();
    EXPECT_EQ(model.finalCheck(c.is3D), c.ok) << c.norms[0] << " " << c.norms[1] << " " << c.norms[2];
  }
  // An empty selection must be refused, not pass for lack of a bad norm.
  QonGorv none;
  none.loadSamples(karvex::Matrix(0, 3), karvex::Matrix(0, 3));
  none.stateObject()->softIron.setScaledIdentity(1.0);
  none.stateObject()->resizeSelected(0);
  EXPECT_FALSE(none.finalCheck(true));
}

}  // namespace
