// Nonlinear least squares: this framework's Newton stage against Ceres Solver on the NIST StRD
// regression problems and a 10,000-variable sparse chain. Prints final cost, iterations and the
// best of several wall-clock times per solver.
#include <ceres/ceres.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "nist_models.h"
#include "qoncore/problem.h"
#include "qoncore/stagesolver.h"

namespace {

struct Result {
  double cost = 0.0;
  int iterations = 0;
  double ms = 0.0;
};

template <class F>
Result bestOf(int runs, F solveOnce) {
  Result best;
  best.ms = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    Result res = solveOnce();
    res.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (res.ms < best.ms) best = res;
  }
  return best;
}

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

void row(const std::string& name, const char* solver, const Result& r) {
  std::printf("%-22s %-8s %22.15e %6d %10.3f\n", name.c_str(), solver, r.cost, r.iterations, r.ms);
}

}  // namespace

int main() {
  const char* env = std::getenv("KV_SHARED_DATA");
  const std::string dir = std::string(env ? env : KV_SHARED_DATA_DIR) + "/nist";
  std::printf("%-22s %-8s %22s %6s %10s\n", "problem", "solver", "final cost", "iter", "best ms");
  for (const char* name : {"Misra1a", "Chwirut2", "DanWood", "Eckerle4", "Rat43"}) {
    const nist::Dataset d = nist::load(dir, name);
    for (int s = 1; s <= 2; ++s) {
      const std::vector<double>& start = s == 1 ? d.start1 : d.start2;
      const std::string label = std::string(name) + " start " + std::to_string(s);
      row(label, "qoncore", bestOf(5, [&] { return qoncoreNist(d, start); }));
      row(label, "ceres", bestOf(5, [&] { return ceresNistAny(d, start); }));
    }
    std::printf("%-22s %-8s %22.15e\n", (std::string(name) + " certified").c_str(), "", 0.5 * d.rss);
  }
  const int n = 10000;
  row("chain 10000", "qoncore", bestOf(3, [&] { return qoncoreChain(n); }));
  row("chain 10000", "ceres", bestOf(3, [&] { return ceresChain(n); }));
  return 0;
}
