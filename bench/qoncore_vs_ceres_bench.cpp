// Nonlinear least squares: this framework's Newton stage against Ceres Solver on sparse chains of
// 10^3, 10^4 and 10^5 variables and on the NIST StRD regression problems. Each pair runs side by
// side (alternating, medians of wall-clock and process CPU time, see pairtiming.h); every run
// builds and solves its problem from scratch. An optional argument keeps only the problems whose
// label contains it. Run with OPENBLAS_NUM_THREADS=1 (bench/run_solver_pairs.sh does).
#include <ceres/ceres.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "nist_models.h"
#include "pairtiming.h"
#include "qoncore/problem.h"
#include "qoncore/stagesolver.h"

namespace {

struct Result {
  double cost = 0.0;
  int iterations = 0;
};

// ---- NIST --------------------------------------------------------------------------------------

template <int P>
struct NistResidual {
  NistResidual(const std::string& name, double x, double y) : name(name), x(x), y(y) {}
  template <class T>
  bool operator()(const T* const b, T* r) const {
    using std::exp;
    using std::pow;
    using std::log;
    T f;
    if (name == "Misra1a")
      f = b[0] * (T(1) - exp(-b[1] * x));
    else if (name == "Chwirut2")
      f = exp(-b[0] * x) / (b[1] + b[2] * x);
    else if (name == "DanWood")
      f = b[0] * exp(b[1] * log(T(x)));
    else if (name == "Eckerle4")
      f = (b[0] / b[1]) * exp(T(-0.5) * ((x - b[2]) / b[1]) * ((x - b[2]) / b[1]));
    else
      f = b[0] / pow(T(1) + exp(b[1] - b[2] * x), T(1) / b[3]);
    r[0] = T(y) - f;
    return true;
  }
  std::string name;
  double x, y;
};

Result qoncoreNist(const nist::Dataset& d, const std::vector<double>& start) {
  qoncore::Problem p(qoncore::Problem::DenseKkt);
  std::vector<qoncore::ScalarVariable*> b;
  for (double v : start) {
    b.push_back(new qoncore::ScalarVariable(v));
    p.addVariable(b.back());
  }
  for (std::size_t i = 0; i < d.x.size(); ++i) new nist::Observation(b, nist::modelOf(d.name), d.x[i], d.y[i]);
  p.setMaxIterations(100);
  Result r;
  try {
    p.solve();
  } catch (const std::exception&) {
    r.cost = NAN;
  }
  r.iterations = p.defaultStageSolver()->lastIterations();
  if (!std::isnan(r.cost)) {
    p.updateIndexCaches();
    double cost = 0.0;
    for (qoncore::CostFunction* c : p.costFunctions()) {
      c->evaluate();
      cost += c->cost();
    }
    r.cost = cost;
  }
  return r;
}

template <int P>
Result ceresNist(const nist::Dataset& d, const std::vector<double>& start) {
  std::vector<double> b(start);
  ceres::Problem problem;
  for (std::size_t i = 0; i < d.x.size(); ++i)
    problem.AddResidualBlock(
        new ceres::AutoDiffCostFunction<NistResidual<P>, 1, P>(new NistResidual<P>(d.name, d.x[i], d.y[i])), nullptr,
        b.data());
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_QR;
  options.max_num_iterations = 1000;
  options.function_tolerance = 1e-16;
  options.gradient_tolerance = 1e-16;
  options.parameter_tolerance = 1e-16;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  Result r;
  r.cost = summary.final_cost;
  r.iterations = static_cast<int>(summary.iterations.size()) - 1;
  return r;
}

Result ceresNistAny(const nist::Dataset& d, const std::vector<double>& start) {
  switch (start.size()) {
    case 2: return ceresNist<2>(d, start);
    case 3: return ceresNist<3>(d, start);
    default: return ceresNist<4>(d, start);
  }
}

// ---- Sparse chain ------------------------------------------------------------------------------
// x(i+1) - x(i) + 0.1 sin(x(i)) = d(i), and x(0) = 1: n scalars, n residuals, tridiagonal normal
// equations.

double chainStep(int i) { return 0.01 * (1 + (i % 7)); }

class ChainLink : public qoncore::GaussianCostFunction {
 public:
  ChainLink(qoncore::ScalarVariable* a, qoncore::ScalarVariable* b, double d) : m_d(d) {
    addVariable(a);
    addVariable(b);
  }
  int tangentDimension() const override { return 2; }
  int residualDimension() const override { return 1; }
  std::string typeName() const override { return "ChainLink"; }
  void residualAndJacobian(KvVector& r, KvMatrix& J) override {
    const double a = static_cast<qoncore::ScalarVariable*>(m_variables[0])->value();
    const double b = static_cast<qoncore::ScalarVariable*>(m_variables[1])->value();
    r[0] = b - a + 0.1 * std::sin(a) - m_d;
    J(0, 0) = -1.0 + 0.1 * std::cos(a);
    J(0, 1) = 1.0;
  }

 private:
  double m_d;
};

class Anchor : public qoncore::GaussianCostFunction {
 public:
  explicit Anchor(qoncore::ScalarVariable* a) { addVariable(a); }
  int tangentDimension() const override { return 1; }
  int residualDimension() const override { return 1; }
  std::string typeName() const override { return "Anchor"; }
  void residualAndJacobian(KvVector& r, KvMatrix& J) override {
    r[0] = static_cast<qoncore::ScalarVariable*>(m_variables[0])->value() - 1.0;
    J(0, 0) = 1.0;
  }
};

struct CeresLink {
  explicit CeresLink(double d) : d(d) {}
  template <class T>
  bool operator()(const T* const a, const T* const b, T* r) const {
    using std::sin;
    r[0] = b[0] - a[0] + T(0.1) * sin(a[0]) - T(d);
    return true;
  }
  double d;
};
struct CeresAnchor {
  template <class T>
  bool operator()(const T* const a, T* r) const {
    r[0] = a[0] - T(1.0);
    return true;
  }
};

Result qoncoreChain(int n) {
  qoncore::Problem p(qoncore::Problem::SparseKkt);
  std::vector<qoncore::ScalarVariable*> xs;
  for (int i = 0; i < n; ++i) {
    xs.push_back(new qoncore::ScalarVariable(0.0));
    p.addVariable(xs.back());
  }
  new Anchor(xs[0]);
  for (int i = 0; i + 1 < n; ++i) new ChainLink(xs[i], xs[i + 1], chainStep(i));
  p.setMaxIterations(50);
  p.solve();
  Result r;
  r.iterations = p.defaultStageSolver()->lastIterations();
  p.updateIndexCaches();
  for (qoncore::CostFunction* c : p.costFunctions()) {
    c->evaluate();
    r.cost += c->cost();
  }
  return r;
}

Result ceresChain(int n) {
  std::vector<double> xs(static_cast<std::size_t>(n), 0.0);
  ceres::Problem problem;
  problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresAnchor, 1, 1>(new CeresAnchor), nullptr, &xs[0]);
  for (int i = 0; i + 1 < n; ++i)
    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresLink, 1, 1, 1>(new CeresLink(chainStep(i))), nullptr,
                             &xs[static_cast<std::size_t>(i)], &xs[static_cast<std::size_t>(i) + 1]);
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
  options.max_num_iterations = 50;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  Result r;
  r.cost = summary.final_cost;
  r.iterations = static_cast<int>(summary.iterations.size()) - 1;
  return r;
}

std::string notes(const Result& ours, const Result& theirs, const std::string& extra = std::string()) {
  char text[160];
  std::snprintf(text, sizeof text, "iterations %d / %d, final cost %.6e / %.6e%s", ours.iterations, theirs.iterations,
                ours.cost, theirs.cost, extra.c_str());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto wanted = [&only](const std::string& label) { return only.empty() || label.find(only) != std::string::npos; };
  pairtiming::printHeader("qoncore", "ceres");

  for (int n : {1000, 10000, 100000}) {
    const std::string label = "chain " + std::to_string(n);
    if (!wanted(label)) continue;
    Result ours, theirs;
    const pairtiming::Result r =
        pairtiming::compare(n < 100000 ? 15 : 7, [&] { ours = qoncoreChain(n); }, [&] { theirs = ceresChain(n); });
    pairtiming::printRow(label, r, notes(ours, theirs));
  }

  const char* env = std::getenv("KV_SHARED_DATA");
  const std::string dir = std::string(env ? env : KV_SHARED_DATA_DIR) + "/nist";
  for (const char* name : {"Misra1a", "Chwirut2", "DanWood", "Eckerle4", "Rat43"}) {
    if (!wanted(name)) continue;
    const nist::Dataset d = nist::load(dir, name);
    for (int s = 1; s <= 2; ++s) {
      const std::vector<double>& start = s == 1 ? d.start1 : d.start2;
      const std::string label = std::string(name) + " start " + std::to_string(s);
      Result ours, theirs;
      const pairtiming::Result r = pairtiming::compare(
          21, [&] { ours = qoncoreNist(d, start); }, [&] { theirs = ceresNistAny(d, start); });
      char certified[48];
      std::snprintf(certified, sizeof certified, ", certified %.6e", 0.5 * d.rss);
      pairtiming::printRow(label, r, notes(ours, theirs, certified));
    }
  }
  pairtiming::printFooter();
  return 0;
}
