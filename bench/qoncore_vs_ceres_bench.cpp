// Nonlinear least squares: this framework's Newton stage against Ceres Solver on sparse chains of
// 10^3, 10^4 and 10^5 variables and on the NIST StRD regression problems. Each pair runs side by
// side (alternating, medians of wall-clock and process CPU time, see pairtiming.h); every run
// builds and solves its problem from scratch. An optional argument keeps only the problems whose
// label contains it. Run with OPENBLAS_NUM_THREADS=1 (bench/run_solver_pairs.sh does).
#include <ceres/ceres.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nist_models.h"
#include "pairtiming.h"
#include "qoncore/problem.h"
#include "qoncore/stagesolver.h"

namespace {

// Outcome of one solve, filled by either side. The Ceres functions leave `digest` at 0, and a
// `cost` of NaN marks a qoncore NIST solve that threw.
struct Result {
  double cost = 0.0;
  int iterations = 0;
  uint64_t digest = 0;  ///< of the estimates' bits (qoncore side)
};

// FNV-1a over the bits of the estimates: equal digests mean bit-identical results.
uint64_t digestOf(const std::vector<double>& values) {
  uint64_t h = 1469598103934665603ull;
  for (double v : values) {
    uint64_t bits;
    // Copying the bits instead of comparing values keeps differences that `==` would hide, such as
    // 0.0 against -0.0.
    std::memcpy(&bits, &v, sizeof bits);
    // Bytes are taken by shifting, lowest first, so the byte order of the machine does not change
    // the digest.
    for (int k = 0; k < 8; ++k) {
      h ^= (bits >> (8 * k)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return h;
}

// ---- NIST --------------------------------------------------------------------------------------

template <int P>
struct NistResidual {
  // `P` is not used in the body; it gives each parameter count a type of its own, and the caller
  // must pair it with a dataset whose model has that many parameters.
  NistResidual(const std::string& name, double x, double y) : name(name), x(x), y(y) {}
  template <class T>
  bool operator()(const T* const b, T* r) const {
    using std::exp;
    using std::pow;
    using std::log;
    T f;
    // The model is chosen by name at each evaluation, and an unlisted name falls through to the
    // last, four-parameter form. A new dataset therefore needs its own branch, or `b[3]` may be
    // read past a shorter block. The DanWood power x^b1 is written as exp(b1 log x), which needs a
    // positive x.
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

// Solves one regression from the given start with a dense system, then recomputes the final cost
// from the estimates instead of asking the solver for it. The variables in `b` keep the order of
// `start`, which is also the order in which the digest reads them.
Result qoncoreNist(const nist::Dataset& d, const std::vector<double>& start) {
  qoncore::Problem p(qoncore::Problem::DenseKkt);
  std::vector<qoncore::ScalarVariable*> b;
  for (double v : start) {
    b.push_back(new qoncore::ScalarVariable(v));
    p.addVariable(b.back());
  }
  // An observation is handed the variables and not the problem, so the variables are what ties it
  // to `p`.
  for (std::size_t i = 0; i < d.x.size(); ++i) new nist::Observation(b, nist::modelOf(d.name), d.x[i], d.y[i]);
  p.setMaxIterations(100);
  Result r;
  try {
    p.solve();
  } catch (const std::exception&) {
    // A throwing solve is reported as a NaN cost and does not end the benchmark. Iterations and
    // estimates are still read below, as the solve left them.
    r.cost = NAN;
  }
  r.iterations = p.defaultStageSolver()->lastIterations();
  std::vector<double> values;
  for (const qoncore::ScalarVariable* v : b) values.push_back(v->value());
  r.digest = digestOf(values);
  // After a failed solve the NaN must survive into the printed row, so the sum is skipped.
  if (!std::isnan(r.cost)) {
    p.updateIndexCaches();
    double cost = 0.0;
    // `evaluate()` has to come before `cost()`, to make the cost belong to the final estimates.
    // The terms are added in the order of the list, and that order can change the last bits of the
    // sum.
    for (qoncore::CostFunction* c : p.costFunctions()) {
      c->evaluate();
      cost += c->cost();
    }
    r.cost = cost;
  }
  return r;
}

// `P` must equal `start.size()`, because Ceres reads and writes `P` doubles at `b.data()`.
template <int P>
Result ceresNist(const nist::Dataset& d, const std::vector<double>& start) {
  // Ceres writes its estimates into this array, so a copy keeps `start` intact for the next run.
  // It is declared before the problem and so outlives it.
  std::vector<double> b(start);
  ceres::Problem problem;
  for (std::size_t i = 0; i < d.x.size(); ++i)
    problem.AddResidualBlock(
        new ceres::AutoDiffCostFunction<NistResidual<P>, 1, P>(new NistResidual<P>(d.name, d.x[i], d.y[i])), nullptr,
        b.data());
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_QR;
  options.max_num_iterations = 1000;
  // These tolerances lie below the spacing of doubles near 1 (about 2.2e-16), so Ceres goes on
  // until progress practically vanishes in rounding or the iteration limit is reached.
  options.function_tolerance = 1e-16;
  options.gradient_tolerance = 1e-16;
  options.parameter_tolerance = 1e-16;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  Result r;
  r.cost = summary.final_cost;
  // Ceres records the evaluation at the start point as iteration 0, so 6 entries mean 5 steps.
  r.iterations = static_cast<int>(summary.iterations.size()) - 1;
  return r;
}

// Turns the parameter count, known at run time, into the template argument. Any size other than 2
// or 3 is treated as 4, so a model with 5 parameters would need a new case.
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

// One equation of the chain, tying x(i) to x(i+1). The order of the `addVariable` calls fixes both
// the indices into `m_variables` and the columns of the Jacobian, so the three must change
// together.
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
    // At the all-zero start the first link has d = 0.01, which gives r = -0.01 and the Jacobian
    // row (-0.9, 1).
    r[0] = b - a + 0.1 * std::sin(a) - m_d;
    // Derivative of the residual by x(i). It stays between -1.1 and -0.9, so it never vanishes.
    J(0, 0) = -1.0 + 0.1 * std::cos(a);
    J(0, 1) = 1.0;
  }

 private:
  double m_d;
};

// Fixes the start of the chain at 1. The n - 1 links alone leave one degree of freedom among n
// variables, and the normal equations would be singular without this residual.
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

// The same residual as `ChainLink`, with derivatives from Ceres's automatic differentiation. A
// change to the formula must be made in both, or the two sides solve different problems.
struct CeresLink {
  explicit CeresLink(double d) : d(d) {}
  template <class T>
  bool operator()(const T* const a, const T* const b, T* r) const {
    using std::sin;
    // `T(d)` enters as a constant with zero derivative, and `sin` resolves to the standard
    // function for doubles and to Ceres's own for its dual numbers.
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

// Problem build, solve and teardown are timed apart (wall and process CPU time).
struct Phases {
  // Indexed by phase: 0 build, 1 solve, 2 teardown. The callers of `add` and the names in `text()`
  // rely on this order.
  std::vector<double> wall[3], cpu[3];
  void add(int phase, const pairtiming::Sample& s) {
    wall[phase].push_back(s.wallMs);
    cpu[phase].push_back(s.cpuMs);
  }
  void clear() {
    for (int k = 0; k < 3; ++k) {
      wall[k].clear();
      cpu[k].clear();
    }
  }
  std::string text() const {
    static const char* const names[3] = {"build", "solve", "teardown"};
    std::string out;
    for (int k = 0; k < 3; ++k) {
      char part[80];
      std::snprintf(part, sizeof part, "%s%s %.3f/%.3f", k ? ", " : "", names[k], pairtiming::median(wall[k]),
                    pairtiming::median(cpu[k]));
      out += part;
    }
    return out;
  }
};

// Named and kept out of line so that a profiler can collect each phase on its own
// (valgrind --toggle-collect=buildQoncoreChain and so on).
__attribute__((noinline)) qoncore::Problem* buildQoncoreChain(int n) {
  // The caller owns the returned problem and ends it with `tearDownQoncoreChain`.
  qoncore::Problem* p = new qoncore::Problem(qoncore::Problem::SparseKkt);
  std::vector<qoncore::ScalarVariable*> xs;
  xs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    xs.push_back(new qoncore::ScalarVariable(0.0));
    p->addVariable(xs.back());
  }
  new Anchor(xs[0]);
  // For n = 1000 this makes 999 links, which with the anchor gives 1000 residuals for 1000
  // variables.
  for (int i = 0; i + 1 < n; ++i) new ChainLink(xs[i], xs[i + 1], chainStep(i));
  // The same limit as in `solveCeresChain`.
  p->setMaxIterations(50);
  return p;
}

__attribute__((noinline)) void solveQoncoreChain(qoncore::Problem* p) { p->solve(); }

__attribute__((noinline)) void tearDownQoncoreChain(qoncore::Problem* p) { delete p; }

// Runs the three phases in order and reads the results between solve and teardown. That reading
// belongs to no phase, though a caller timing the whole function includes it, so the phases need
// not add up to the total in the table.
Result qoncoreChain(int n, Phases* phases = nullptr) {
  qoncore::Problem* p = nullptr;
  const pairtiming::Sample build = pairtiming::timeOnce([&] { p = buildQoncoreChain(n); });
  const pairtiming::Sample solve = pairtiming::timeOnce([&] { solveQoncoreChain(p); });
  Result r;
  r.iterations = p->defaultStageSolver()->lastIterations();
  std::vector<double> values;
  // The digest follows the order of `groups()`, so a change of that order alters it even when the
  // estimates stay the same.
  for (const auto& group : p->groups())
    for (const qoncore::Variable* v : group.second) values.push_back(static_cast<const qoncore::ScalarVariable*>(v)->value());
  r.digest = digestOf(values);
  p->updateIndexCaches();
  for (qoncore::CostFunction* c : p->costFunctions()) {
    c->evaluate();
    r.cost += c->cost();
  }
  // Teardown comes last because iterations, estimates and cost are all read through `p`.
  const pairtiming::Sample teardown = pairtiming::timeOnce([&] { tearDownQoncoreChain(p); });
  // The digest and profile modes pass no `phases`, and the samples are then dropped.
  if (phases) {
    phases->add(0, build);
    phases->add(1, solve);
    phases->add(2, teardown);
  }
  return r;
}

// Ceres keeps pointers into `xs`, so the vector is sized before the first address is taken and
// must not be resized or destroyed while the problem is in use.
__attribute__((noinline)) ceres::Problem* buildCeresChain(int n, std::vector<double>& xs) {
  xs.assign(static_cast<std::size_t>(n), 0.0);
  ceres::Problem* problem = new ceres::Problem;
  problem->AddResidualBlock(new ceres::AutoDiffCostFunction<CeresAnchor, 1, 1>(new CeresAnchor), nullptr, &xs[0]);
  for (int i = 0; i + 1 < n; ++i)
    problem->AddResidualBlock(new ceres::AutoDiffCostFunction<CeresLink, 1, 1, 1>(new CeresLink(chainStep(i))),
                              nullptr, &xs[static_cast<std::size_t>(i)], &xs[static_cast<std::size_t>(i) + 1]);
  return problem;
}

// The tolerances stay at Ceres's defaults here, unlike in `ceresNist`. The summary belongs to the
// caller and so can still be read once the problem is deleted.
__attribute__((noinline)) void solveCeresChain(ceres::Problem* problem, ceres::Solver::Summary& summary) {
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
  options.max_num_iterations = 50;
  ceres::Solve(options, problem, &summary);
}

// By default a Ceres problem owns its cost functions, so this phase includes freeing them; the
// array of estimates is released later, outside it.
__attribute__((noinline)) void tearDownCeresChain(ceres::Problem* problem) { delete problem; }

Result ceresChain(int n, Phases* phases = nullptr) {
  std::vector<double> xs;
  ceres::Problem* problem = nullptr;
  ceres::Solver::Summary summary;
  const pairtiming::Sample build = pairtiming::timeOnce([&] { problem = buildCeresChain(n, xs); });
  const pairtiming::Sample solve = pairtiming::timeOnce([&] { solveCeresChain(problem, summary); });
  const pairtiming::Sample teardown = pairtiming::timeOnce([&] { tearDownCeresChain(problem); });
  if (phases) {
    phases->add(0, build);
    phases->add(1, solve);
    phases->add(2, teardown);
  }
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

// --digest: the exact results of this framework's side (iterations, final cost in hexadecimal,
// digest of the estimates), for checking that a change keeps every bit. Object addresses decide
// summation orders, so compare fresh processes, one problem each (the optional label filter),
// with address randomisation off (setarch -R).
int digest(const std::string& only) {
  // The label must match in full here, whereas the table mode accepts a part of it. With a partial
  // match "chain 1000" would also select 10000 and 100000 and put several problems into one
  // process.
  auto wanted = [&only](const std::string& label) { return only.empty() || label == only; };
  for (int n : {1000, 10000, 100000}) {
    if (!wanted("chain " + std::to_string(n))) continue;
    const Result r = qoncoreChain(n);
    // `%a` prints the cost exactly, so equal text means equal bits.
    std::printf("chain %d: iterations %d, cost %a, estimates %016llx\n", n, r.iterations, r.cost,
                static_cast<unsigned long long>(r.digest));
  }
  const char* env = std::getenv("KV_SHARED_DATA");
  const std::string dir = std::string(env ? env : KV_SHARED_DATA_DIR) + "/nist";
  for (const char* name : {"Misra1a", "Chwirut2", "DanWood", "Eckerle4", "Rat43"}) {
    // Loading comes before the label test, so a run filtered to a chain still reads the five
    // datasets.
    const nist::Dataset d = nist::load(dir, name);
    for (int s = 1; s <= 2; ++s) {
      if (!wanted(std::string(name) + " start " + std::to_string(s))) continue;
      const Result r = qoncoreNist(d, s == 1 ? d.start1 : d.start2);
      std::printf("%s start %d: iterations %d, cost %a, estimates %016llx\n", name, s, r.iterations, r.cost,
                  static_cast<unsigned long long>(r.digest));
    }
  }
  return 0;
}

// --profile ours|ceres LABEL RUNS: runs one side of one problem alone, for a profiler.
int profile(const std::string& side, const std::string& label, int runs) {
  for (int n : {1000, 10000, 100000}) {
    if (label != "chain " + std::to_string(n)) continue;
    for (int r = 0; r < runs; ++r) {
      // Any side other than "ceres" runs qoncore.
      const Result res = side == "ceres" ? ceresChain(n) : qoncoreChain(n);
      // 17 significant digits are enough to identify a double uniquely.
      std::printf("%s %s: iterations %d, final cost %.17g\n", side.c_str(), label.c_str(), res.iterations, res.cost);
    }
    return 0;
  }
  std::fprintf(stderr, "unknown problem '%s' (chain 1000, chain 10000, chain 100000)\n", label.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--profile") {
    if (argc < 4) {
      std::fprintf(stderr, "usage: %s --profile ours|ceres 'chain N' [runs]\n", argv[0]);
      return 2;
    }
    // `runs` defaults to 1. Text that is not a number becomes 0, and a known label then runs
    // nothing and returns 0.
    return profile(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 1);
  }
  if (argc > 1 && std::string(argv[1]) == "--digest") return digest(argc > 2 ? argv[2] : "");
  const std::string only = argc > 1 ? argv[1] : "";
  auto wanted = [&only](const std::string& label) { return only.empty() || label.find(only) != std::string::npos; };
  pairtiming::printHeader("qoncore", "ceres");

  for (int n : {1000, 10000, 100000}) {
    const std::string label = "chain " + std::to_string(n);
    if (!wanted(label)) continue;
    // Each run overwrites these, so the notes show the iterations and cost of the last run of each
    // side.
    Result ours, theirs;
    Phases ourPhases, theirPhases;
    // Odd run counts make each median a measured value and not the mean of two.
    const pairtiming::Result r = pairtiming::compare(
        n < 100000 ? 15 : 7, [&] { ours = qoncoreChain(n, &ourPhases); }, [&] { theirs = ceresChain(n, &theirPhases); });
    pairtiming::printRow(label, r, notes(ours, theirs));
    // The phases of the timed runs only (the warm-up run of each side is the first entry).
    for (Phases* ph : {&ourPhases, &theirPhases})
      for (int k = 0; k < 3; ++k) {
        // `compare` calls the same lambdas for its warm-up, so 15 timed runs leave 16 entries per
        // phase, and 15 after this.
        ph->wall[k].erase(ph->wall[k].begin());
        ph->cpu[k].erase(ph->cpu[k].begin());
      }
    std::printf("%-26s   phases wall/cpu ms: qoncore %s | ceres %s\n", "", ourPhases.text().c_str(),
                theirPhases.text().c_str());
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
      // The certified residual sum of squares is halved because Ceres defines its cost as half
      // that sum; a sum of 3.0 is shown as 1.5.
      std::snprintf(certified, sizeof certified, ", certified %.6e", 0.5 * d.rss);
      pairtiming::printRow(label, r, notes(ours, theirs, certified));
    }
  }
  pairtiming::printFooter();
  return 0;
}
