// Live progress score on recordings that grow sample by sample, and the tetrahedron search.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "fluxgrid/qongorv.h"
#include "model_synthetic.h"

namespace {

// Copies the first n rows across the full width of M, from element (0, 0) on; n must not exceed
// M.rows().
karvex::Matrix firstRows(const karvex::Matrix& M, KvSize n) { return karvex::Matrix(n, M.cols(), M, 0, 0); }

// Replays the recording as it stood after n samples. The captured stdout is thrown away to keep
// the test log readable, and the capture has to end before the next call because gtest allows one
// stdout capture at a time.
int live(QonGorv& model, const synth::Recording& rec, KvSize n) {
  testing::internal::CaptureStdout();
  const int score = model.processLive(firstRows(rec.field, n), firstRows(rec.vertical, n));
  testing::internal::GetCapturedStdout();
  return score;
}

TEST(ModelLive, ScoreFollowsTheGrowingRecording) {
  const synth::Recording rec = synth::sphere(2400, synth::trueSoftIron(), synth::trueHardIron(), -67.0, 0.0005, 7);
  // The field still varies here but the vertical is (0, 0, 1) in each row, so the static test must
  // react to the vertical alone.
  synth::Recording still = rec;
  for (KvSize i = 0; i < still.vertical.rows(); ++i)
    for (KvSize k = 0; k < 3; ++k) still.vertical(i, k) = k == 2 ? 1.0 : 0.0;

  // One model serves the whole test, so its flags carry over from call to call; s and block are
  // references and show the state after the latest call.
  QonGorv model;
  const QonGorvState& s = *model.stateObject();
  const GorvResults& block = model.resultBlockRef();
  // Ten samples or fewer, or a device whose first and last verticals agree, count as static.
  EXPECT_EQ(live(model, rec, 10), 0);
  EXPECT_EQ(live(model, still, 300), 0);
  EXPECT_EQ(s.isStatic, 1);

  int previous = 0;
  const KvSize sizes[] = {300, 600, 1200, 1800, 2400};
  for (KvSize n : sizes) {
    const int score = live(model, rec, n);
    EXPECT_EQ(s.isStatic, 0);
    EXPECT_EQ(block.status, 4);
    // The factor is 80 / 60: a coverage of 45 gives 60 points, and from 60 upwards the term stays
    // at 80.
    const double coverageScore = std::min(80.0, s.coverage * 1.3333333333333333);
    EXPECT_DOUBLE_EQ(block.coverageScore, coverageScore) << n;
    // The cast truncates the sum, so 10 + 52.7 + 0 scores 62. The ceiling is 10 + 80 + 10 = 100.
    EXPECT_EQ(score, static_cast<int>((s.tetrahedronFound ? 10.0 : 0.0) + coverageScore +
                                      (s.coverageReached ? 10.0 : 0.0)))
        << n;
    EXPECT_GE(score, previous) << n;
    std::printf("%u samples: coverage %.1f, score %d\n", static_cast<unsigned>(n), s.coverage, score);
    previous = score;
  }
  EXPECT_EQ(s.tetrahedronFound, 1);
  EXPECT_EQ(s.coverageReached, 1);
  EXPECT_GT(previous, 90);

  // Once moved, the static test is not repeated; planar data score 0 and keep the flags.
  EXPECT_GT(live(model, still, 2400), 0);
  EXPECT_EQ(s.isStatic, 0);
  const synth::Recording planar =
      synth::turntable(400, synth::trueSoftIron(), synth::trueHardIron(), -67.0, 4.0, 0.0, 1);
  EXPECT_EQ(live(model, planar, 400), 0);
  EXPECT_EQ(s.isStatic, 0);
  EXPECT_EQ(s.coverageReached, 1);
  EXPECT_EQ(s.tetrahedronFound, 1);
}

TEST(ModelLive, FitFailureScoresZeroWithStatusZero) {
  const synth::Recording rec = synth::sphere(40, synth::trueSoftIron(), synth::trueHardIron(), -67.0, 0.0, 1);
  karvex::Matrix field(rec.field);
  // A NaN in the first column of each row makes the fit throw inside processLive, which reports it
  // on stdout and returns 0.
  for (KvSize i = 0; i < field.rows(); ++i) field(i, 0) = std::nan("");
  QonGorv model;
  testing::internal::CaptureStdout();
  EXPECT_EQ(model.processLive(field, rec.vertical), 0);
  const std::string output = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match only at index 0, so this is a prefix test.
  EXPECT_EQ(output.rfind("Caught Exception ", 0), 0u) << output;
  EXPECT_EQ(model.resultBlockRef().status, 0);
}

TEST(ModelLive, TetrahedronSearch) {
  // Makes the corners unit vectors; two of them multiply to a * a * (1 - 1 - 1) = -1/3.
  const double a = 1.0 / std::sqrt(3.0);
  const double corners[4][3] = {{a, a, a}, {a, -a, -a}, {-a, a, -a}, {-a, -a, a}};
  struct Case {
    const char* name;
    double last[3];  // replaces the fourth corner
    int extra;       // rows of filler in front
    bool found;
  };
  // (a, -a, -a) . (x) = -1/3 for the corners; tilting the fourth corner moves its products.
  const double t = 0.12;
  const Case cases[] = {
      {"regular", {-a, -a, a}, 0, true},
      {"after filler rows", {-a, -a, a}, 5, true},
      {"one corner bent", {-a * std::cos(t), -a, a + 0.2}, 0, false},
  };
  for (const Case& c : cases) {
    QonGorv model;
    QonGorvState& s = *model.stateObject();
    s.selectedCalibratedField = karvex::Matrix(static_cast<KvSize>(4 + c.extra), 3);
    // Filler rows (0, 0, 1) give products of 1 with one another and about 0.577 in size with a
    // corner, so they cannot join a tetrahedron.
    for (int i = 0; i < c.extra; ++i) s.selectedCalibratedField(static_cast<KvSize>(i), 2) = 1.0;
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 3; ++k)
        s.selectedCalibratedField(static_cast<KvSize>(c.extra + i), static_cast<KvSize>(k)) =
            i == 3 ? c.last[k] : corners[i][k];
    EXPECT_EQ(model.hasTetrahedron(), c.found) << c.name;
  }
  // A pair at -0.3 is outside the tolerance of -1/3.
  QonGorv model;
  QonGorvState& s = *model.stateObject();
  s.selectedCalibratedField = karvex::Matrix(2, 3);
  s.selectedCalibratedField(0, 0) = 1.0;
  s.selectedCalibratedField(1, 0) = -0.3;
  s.selectedCalibratedField(1, 1) = std::sqrt(1.0 - 0.09);
  karvex::IntList chosen;
  chosen.append(0);
  EXPECT_FALSE(model.searchTetrahedron(chosen, 1));
  // The rejected row must not stay in the list; row 0, put in by the caller, remains.
  EXPECT_EQ(chosen.count(), 1u);
}

}  // namespace
