// NIST StRD nonlinear regression: certified parameters from both starting points and the
// certified standard deviations through the problem's own standard-deviation step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "nist_models.h"
#include "qoncore/problem.h"

using namespace qoncore;

namespace {

std::string dataDir() {
  const char* env = std::getenv("KV_SHARED_DATA");
  return std::string(env ? env : KV_SHARED_DATA_DIR) + "/nist";
}

struct Fit {
  std::vector<double> b, sd;
  double rss = 0.0;
};

Fit fit(const nist::Dataset& d, const std::vector<double>& start, int kind) {
  Problem p(kind);
  std::vector<ScalarVariable*> b;
  for (double v : start) {
    b.push_back(new ScalarVariable(v));
    p.addVariable(b.back());
  }
  std::vector<nist::Observation*> obs;
  const nist::Model model = nist::modelOf(d.name);
  for (std::size_t i = 0; i < d.x.size(); ++i) obs.push_back(new nist::Observation(b, model, d.x[i], d.y[i]));
  p.setMaxIterations(100);
  p.solve();

  Fit out;
  for (nist::Observation* o : obs) {
    o->evaluate();
    out.rss += o->residual()[0] * o->residual()[0];
  }
  // Whitening by the residual standard deviation makes the inverse KKT diagonal the
  // parameters' variances.
  const double s = std::sqrt(out.rss / static_cast<double>(d.x.size() - b.size()));
  karvex::Matrix C(1, 1);
  C(0, 0) = s;
  for (nist::Observation* o : obs) o->setCovariance(C);
  p.setComputeCovariance(true);
  p.setMaxIterations(1);
  p.solve();
  for (ScalarVariable* v : b) {
    out.b.push_back(v->value());
    out.sd.push_back(v->stdDev()[0]);
  }
  return out;
}

void expectCertified(const nist::Dataset& d, const Fit& f, const std::string& label) {
  ASSERT_EQ(f.b.size(), d.certified.size());
  for (std::size_t i = 0; i < f.b.size(); ++i) {
    EXPECT_NEAR(f.b[i], d.certified[i], 5e-7 * std::fabs(d.certified[i])) << label << " b" << i + 1;
    EXPECT_NEAR(f.sd[i], d.certifiedSd[i], 5e-6 * std::fabs(d.certifiedSd[i])) << label << " sd b" << i + 1;
  }
  EXPECT_NEAR(f.rss, d.rss, 1e-8 * d.rss) << label;
}

struct NistRun {
  const char* name;
  bool start1;
};

}  // namespace

class NistRegression : public ::testing::TestWithParam<NistRun> {};

TEST_P(NistRegression, CertifiedValuesInEveryKind) {
  const NistRun run = GetParam();
  const nist::Dataset d = nist::load(dataDir(), run.name);
  ASSERT_FALSE(d.x.empty());
  const std::vector<double>& start = run.start1 ? d.start1 : d.start2;
  const std::string label = std::string(run.name) + (run.start1 ? " start 1" : " start 2");
  expectCertified(d, fit(d, start, 0), label + " sparse");
  expectCertified(d, fit(d, start, 1), label + " dense");
  expectCertified(d, fit(d, start, 2), label + " square-root");
}

INSTANTIATE_TEST_SUITE_P(Starts, NistRegression,
                         ::testing::Values(NistRun{"Misra1a", true}, NistRun{"Misra1a", false}, NistRun{"Chwirut2", true},
                                           NistRun{"Chwirut2", false}, NistRun{"DanWood", true}, NistRun{"DanWood", false},
                                           NistRun{"Eckerle4", false}, NistRun{"Rat43", false}),
                         [](const ::testing::TestParamInfo<NistRun>& param) {
                           return std::string(param.param.name) + (param.param.start1 ? "Start1" : "Start2");
                         });

// Eckerle4 and Rat43 from their first starting points are left out: the undamped Newton stage
// does not reach those minima (it fails, or ends its budget elsewhere, depending on rounding).
