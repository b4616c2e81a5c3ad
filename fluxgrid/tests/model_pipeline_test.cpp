// The batch pipeline on synthetic recordings: exact recovery, the statuses and their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fluxgrid/qongorv.h"
#include "kvcommon/kvexception.h"
#include "model_synthetic.h"

namespace {

// Walks the shape of a and reads b at the same indices, so b must be at least as large; callers
// that care about the shape assert it separately. An empty a gives 0.
double maxDiff(const KvMatrix& a, const KvMatrix& b) {
  double m = 0.0;
  for (KvSize i = 0; i < a.rows(); ++i)
    for (KvSize j = 0; j < a.cols(); ++j) m = std::max(m, std::fabs(a(i, j) - b(i, j)));
  return m;
}

double maxDiff(const KvVector& a, const KvVector& b) {
  double m = 0.0;
  for (KvSize i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// What one call of process left behind. The status is copied at once, while results is the pointer
// handed out by the model, so a later run on the same model can change what it shows.
struct Outcome {
  int status;
  std::string output;
  GorvResults* results;
};

// The capture has to end before the caller's assertions run, since the test framework allows one
// stdout capture at a time. The tests below compare this text with the messages process prints.
Outcome run(QonGorv& model, const synth::Recording& rec) {
  testing::internal::CaptureStdout();
  model.process(rec.field, rec.vertical);
  Outcome r;
  r.output = testing::internal::GetCapturedStdout();
  r.results = model.results();
  r.status = r.results->status;
  return r;
}

// A synthetic sample is b = D^-1 (h - o), so D b + o returns h. The model's map therefore has the
// same form as D and o and can be compared with them element by element, without any conversion.
TEST(ModelPipeline, NoiseFreeSphereRecoversTheMapExactly) {
  const karvex::Matrix D = synth::trueSoftIron();
  const karvex::Vector o = synth::trueHardIron();
  const synth::Recording rec = synth::sphere(400, D, o, -67.0, 0.0, 1);
  QonGorv model;
  const Outcome r = run(model, rec);
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_EQ(r.results->valid, 1);
  EXPECT_EQ(r.results->is3D, 1);
  EXPECT_LT(maxDiff(r.results->softIron, D), 1e-8);
  EXPECT_LT(maxDiff(r.results->hardIron, o), 1e-8);
  EXPECT_LT(maxDiff(r.results->calibratedField, rec.truth), 1e-8);
  EXPECT_LT(r.results->residual, 1e-6);
}

// B gets its size before setScaled fills it. Scaling a 3 x 3 map by s multiplies its determinant
// by s cubed.
karvex::Matrix scaled(const karvex::Matrix& A, double s) {
  karvex::Matrix B(A.rows(), A.cols());
  B.setScaled(s, A);
  return B;
}

// Largest deviation of a row's length from 1. It judges a calibrated field without needing the
// true one, which suits planar data where the map is not fully fixed.
double maxNormError(const KvMatrix& F) {
  double m = 0.0;
  for (KvSize i = 0; i < F.rows(); ++i)
    m = std::max(m, std::fabs(std::sqrt(F(i, 0) * F(i, 0) + F(i, 1) * F(i, 1) + F(i, 2) * F(i, 2)) - 1.0));
  return m;
}

TEST(ModelPipeline, NoiseFreeTurntableWithTiltIsLiftedToThreeDimensions) {
  const karvex::Matrix D = synth::trueSoftIron();
  const karvex::Vector o = synth::trueHardIron();
  const synth::Recording rec = synth::turntable(360, D, o, -67.0, 4.0, 0.0, 1);
  QonGorv model;
  const Outcome r = run(model, rec);
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_EQ(r.results->is3D, 0);
  ASSERT_EQ(r.results->softIron.rows(), 3u);
  ASSERT_EQ(r.results->softIron.cols(), 3u);
  ASSERT_EQ(r.results->hardIron.size(), 3u);
  // A planar recording fixes the map only in its plane: the lifted field has unit length and the
  // configured dip, and lies near the truth (the heading comes from the small tilt).
  EXPECT_LT(maxNormError(r.results->calibratedField), 1e-8);
  EXPECT_LT(maxDiff(r.results->calibratedField, rec.truth), 0.02);
  for (KvSize i = 0; i < rec.vertical.rows(); ++i) {
    const KvMatrix& F = r.results->calibratedField;
    // Both rows are unit vectors in sensor coordinates, so their dot product is the sine of the
    // dip: sin(-67 degrees) is about -0.92, negative because the field points below the horizon.
    const double up = F(i, 0) * rec.vertical(i, 0) + F(i, 1) * rec.vertical(i, 1) + F(i, 2) * rec.vertical(i, 2);
    EXPECT_NEAR(up, std::sin(-67.0 * M_PI / 180.0), 0.02) << i;
  }
}

// With zero tilt every rotation is a spin about z, so each vertical is (0, 0, 1). Turning the
// solved circle by any angle about that axis fits equally well, which leaves the heading free. The
// whole output is compared, prefix and newline included.
TEST(ModelPipeline, TurntableWithoutTiltLeavesTheHeadingUndeterminedAndFails) {
  const synth::Recording rec =
      synth::turntable(360, synth::trueSoftIron(), synth::trueHardIron(), -67.0, 0.0, 0.0, 1);
  QonGorv model;
  const Outcome r = run(model, rec);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.results->valid, 0);
  EXPECT_EQ(r.output,
            "Caught Exception QonGorv::solveOrientation2D the samples do not determine the solution (singular "
            "system), no estimate\n");
}

TEST(ModelPipeline, SphereWithoutTiltChangeFailsAsSingular) {
  // Turning only about the vertical: every vertical is the same, so the 3-D map cannot be turned
  // into the earth's frame.
  const karvex::Matrix D = synth::trueSoftIron();
  const karvex::Vector o = synth::trueHardIron();
  synth::Recording rec = synth::sphere(400, D, o, -67.0, 0.0, 3);
  // Only the verticals are overwritten. The field samples still spread over the sphere, so the
  // missing tilt is the one thing that keeps the map from being determined.
  for (KvSize i = 0; i < rec.vertical.rows(); ++i) {
    rec.vertical(i, 0) = 0.0;
    rec.vertical(i, 1) = 0.0;
    rec.vertical(i, 2) = 1.0;
  }
  QonGorv model;
  const Outcome r = run(model, rec);
  EXPECT_EQ(r.status, 0);
  // The sparse factorisation or the guard after the solve reports it; either way no estimate.
  EXPECT_EQ(r.output.rfind("Caught Exception ", 0), 0u) << r.output;
}

TEST(ModelPipeline, TooFewSamplesEndWithStatusZero) {
  const synth::Recording rec = synth::sphere(3, synth::trueSoftIron(), synth::trueHardIron(), -67.0, 0.0, 1);
  QonGorv model;
  const Outcome r = run(model, rec);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("Caught Exception ", 0), 0u) << r.output;
}

TEST(ModelPipeline, SamplesThatCannotDetermineAMapAreRefusedBeforeAnySolve) {
  // Said in the caller's terms by the fit, before the sparse solver meets a singular system:
  // process ends with status 0 and the message, and no factorisation library writes anything.
  const auto constant = [](double value) {
    synth::Recording rec = synth::make(50);
    for (KvSize i = 0; i < 50; ++i)
      for (KvSize j = 0; j < 3; ++j) {
        // Row i is value * (1, 2, 3): 0.4 gives fifty rows of (0.4, 0.8, 1.2). With 0.0 the rows
        // are equal as well as zero, so that case also fixes which of the two messages comes
        // first.
        rec.field(i, j) = value * static_cast<double>(j + 1);
        rec.vertical(i, j) = j == 2 ? 1.0 : 0.0;
      }
    return rec;
  };
  const auto sphere = [](KvSize n) {
    return synth::sphere(n, synth::trueSoftIron(), synth::trueHardIron(), -67.0, 0.0, 1);
  };
  struct Case {
    const char* name;
    synth::Recording rec;
    const char* message;
  };
  const Case cases[] = {
      {"none", sphere(0), "QonGorv::fitEllipsoid no samples"},
      {"two", sphere(2), "QonGorv::fitEllipsoid too few samples: 2, the fit needs at least 9"},
      {"eight", sphere(8), "QonGorv::fitEllipsoid too few samples: 8, the fit needs at least 9"},
      {"all zero", constant(0.0), "QonGorv::fitEllipsoid all field samples are zero"},
      {"all equal", constant(0.4), "QonGorv::fitEllipsoid all field samples are equal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fit is called directly first, because process turns the exception into printed text and
    // its code could not be seen there. A fresh model then goes through process with the same
    // samples.
    QonGorv fitOnly;
    fitOnly.loadSamples(c.rec.field, c.rec.vertical);
    try {
      fitOnly.fitEllipsoid();
      ADD_FAILURE() << "no exception";
    } catch (const KvException& e) {
      EXPECT_EQ(e.code(), KRV_NODATA);
      EXPECT_STREQ(e.what(), c.message);
    }
    QonGorv model;
    // stderr is captured around run, which captures stdout itself; the two streams can be held at
    // the same time.
    testing::internal::CaptureStderr();
    const Outcome r = run(model, c.rec);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.results->valid, 0);
    EXPECT_EQ(r.output, std::string("Caught Exception ") + c.message + "\n");
  }
  // Nine samples of a sphere determine the quadric.
  const synth::Recording nine = sphere(9);
  QonGorv model;
  model.loadSamples(nine.field, nine.vertical);
  model.fitEllipsoid();
  EXPECT_EQ(model.stateObject()->is3D, 1);
}

// Four of the cases stop one sample short of the solve's minimum and the last has none, so a limit
// lowered by one would show up here.
TEST(ModelPipeline, EachSolveRefusesASelectionTooSmallForIt) {
  const synth::Recording rec = synth::sphere(6, synth::trueSoftIron(), synth::trueHardIron(), -67.0, 0.0, 1);
  struct Case {
    void (QonGorv::*solve)();
    KvSize samples;
    const char* message;
  };
  const Case cases[] = {
      {&QonGorv::solveOrientation3D, 3, "QonGorv::solveOrientation3D too few selected samples: 3, the solve needs at least 4"},
      {&QonGorv::solveMap3D, 6, "QonGorv::solveMap3D too few selected samples: 6, the solve needs at least 7"},
      {&QonGorv::solveOrientation2D, 1, "QonGorv::solveOrientation2D too few selected samples: 1, the solve needs at least 2"},
      {&QonGorv::solveMap2D, 4, "QonGorv::solveMap2D too few selected samples: 4, the solve needs at least 5"},
      {&QonGorv::solveMap2D, 0, "QonGorv::solveMap2D too few selected samples: 0, the solve needs at least 5"},
  };
  for (const Case& c : cases) {
    QonGorv model;
    // The state is filled by hand in place of selectSamples, to get an exact number of selected
    // rows. resizeSelected sets that number, the mask marks the first rows, and gatherSelected
    // then copies them. No case marks more than the six recorded samples, so the mask index stays
    // in range.
    QonGorvState& s = *model.stateObject();
    s.loadSamples(rec.field, rec.vertical);
    s.softIron.setScaledIdentity(1.0);
    s.resizeSelected(c.samples);
    for (KvSize i = 0; i < c.samples; ++i) s.selectionMask[i] = 1.0;
    s.gatherSelected();
    try {
      (model.*c.solve)();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const KvException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The recording is made from the crafted map, so the fit should find that map and the checks after
// it decide the status.
TEST(ModelPipeline, CraftedMapsReachEachStatus) {
  const karvex::Matrix D = synth::trueSoftIron();
  const karvex::Vector o = synth::trueHardIron();
  karvex::Matrix3x3 turn;
  turn.setRotationZ(60.0 * M_PI / 180.0);
  karvex::Vector farOffset(3);
  farOffset[0] = 70.0;
  struct Case {
    const char* name;
    karvex::Matrix D;
    karvex::Vector o;
    double noise;
    int status;
    const char* output;
  };
  // Halving D takes its determinant from about 1.09 to 0.14. The 60 degree turn keeps the
  // determinant at 1, but its diagonal entries of 0.5 are smaller than the 0.87 beside them. In
  // the last case the offset is 70 while the raw samples stay near 0.06, because D is scaled by
  // 1000.
  const Case cases[] = {
      {"small map", scaled(D, 0.5), o, 0.0, 1, "Determinant D too small"},
      {"turned map", karvex::Matrix(turn), o, 0.0, 1, "Diagonal of D not significant enough"},
      {"noisy samples", D, o, 0.004, 2, ""},
      {"offset beyond the device's range", scaled(D, 1000.0), farOffset, 0.0, 0, "Offset not usable in FW"},
  };
  for (const Case& c : cases) {
    const synth::Recording rec = synth::sphere(600, c.D, c.o, -67.0, c.noise, 5);
    QonGorv model;
    const Outcome r = run(model, rec);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.output;
    EXPECT_EQ(r.output, c.output) << c.name;
    // Statuses 1 and 2 still count as valid although the map was found wanting; only status 0
    // leaves valid at 0 on a fresh model.
    EXPECT_EQ(r.results->valid, c.status > 0 ? 1 : 0) << c.name;
  }
}

TEST(ModelPipeline, NoisyRecordingsAgainstTheNormLimits) {
  // The final check allows a norm spread of 0.009 for a 3-D map and 0.03 for a planar one: the
  // same noise can pass as planar data and fail as spatial data.
  struct Case {
    bool planar;
    double noise;
    int status;
  };
  // Noise 0.004 appears twice: status 2 as spatial data, 3 as planar. The other two cases show a
  // spatial recording that passes and a planar one that does not.
  const Case cases[] = {{false, 0.0005, 3}, {false, 0.004, 2}, {true, 0.004, 3}, {true, 0.02, 2}};
  for (const Case& c : cases) {
    const karvex::Matrix D = synth::trueSoftIron();
    const karvex::Vector o = synth::trueHardIron();
    const synth::Recording rec = c.planar ? synth::turntable(720, D, o, -67.0, 5.0, c.noise, 9)
                                          : synth::sphere(600, D, o, -67.0, c.noise, 9);
    QonGorv model;
    const Outcome r = run(model, rec);
    EXPECT_EQ(r.status, c.status) << (c.planar ? "planar " : "spatial ") << c.noise << ": " << r.output;
    EXPECT_EQ(r.results->is3D, c.planar ? 0 : 1);
  }
}

// The model is reused on purpose. On a fresh model a failed run leaves valid at 0, but here it
// keeps the 1 of the earlier success, so only status tells how the latest run ended.
TEST(ModelPipeline, ValidStaysSetAfterALaterFailure) {
  const karvex::Matrix D = synth::trueSoftIron();
  const karvex::Vector o = synth::trueHardIron();
  QonGorv model;
  EXPECT_EQ(run(model, synth::sphere(400, D, o, -67.0, 0.0, 1)).status, 3);
  const Outcome r = run(model, synth::sphere(3, D, o, -67.0, 0.0, 1));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.results->valid, 1);
  EXPECT_EQ(r.results->version, 2u);
}

}  // namespace
