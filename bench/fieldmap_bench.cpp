// Field-mapping model: the batch pipeline over growing recordings (time should grow linearly in
// the sample count), Newton iterations of the three-dimensional map solve, and the same map
// problem solved by Ceres where it is available. With --pairs (and Ceres) the map solve and
// Ceres's run side by side instead (alternating, medians of wall-clock and process CPU time,
// see pairtiming.h); run with OPENBLAS_NUM_THREADS=1.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../fluxgrid/tests/model_synthetic.h"
#include "pairtiming.h"
#include "fluxgrid/gorvmatrixvariable.h"
#include "fluxgrid/gorvmeasurements.h"
#include "fluxgrid/qongorv.h"
#include "qoncore/problem.h"
#include "qoncore/stagesolver.h"

#ifdef KV_WITH_CERES
#include <ceres/ceres.h>
#endif

namespace {

const synth::Recording& recording(KvSize n) {
  // The vector holds pointers, so references handed out earlier stay valid when a new recording
  // makes it grow. Each size is generated once per process, and later benchmarks of that size
  // share it.
  static std::vector<std::unique_ptr<synth::Recording>> cache;
  for (auto& r : cache)
    if (r->field.rows() == n) return *r;
  cache.emplace_back(new synth::Recording(
      synth::sphere(n, synth::trueSoftIron(), synth::trueHardIron(), -67.0, 0.001, 11)));
  return *cache.back();
}

void BM_Process(benchmark::State& st) {
  const synth::Recording& rec = recording(static_cast<KvSize>(st.range(0)));
  int status = -1;
  // The checks print to standard output; keep the report readable.
  std::fflush(stdout);
  // Descriptor 1 itself is redirected, so output is caught whichever stream writes it. The flush
  // before this sends text already buffered to the real output.
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  for (auto _ : st) {
    // A fresh model for each iteration, so its construction and destruction are part of the
    // measured time.
    QonGorv model;
    model.process(rec.field, rec.vertical);
    status = model.results()->status;
    benchmark::DoNotOptimize(status);
  }
  // Must come before descriptor 1 is restored; otherwise text still buffered from the loop would
  // land in the report.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(devnull);
  st.counters["status"] = status;
  // Turns the time into samples per second, which stays about level across the sizes if the cost
  // is linear.
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Process)->Arg(1000)->Arg(10000)->Arg(36000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

/// The model up to the map solve: fit, selection and orientation.
void prepare(QonGorv& model, const synth::Recording& rec) {
  // The order matters: solveMapQon and solveMapCeres start from the state these four calls leave
  // behind, namely the selected rows, softIron, hardIron and dipAngle.
  model.loadSamples(rec.field, rec.vertical);
  model.fitEllipsoid();
  model.selectSamples();
  model.solveOrientation3D();
}

struct MapEstimate {
  karvex::Matrix D;
  karvex::Vector o;
  // The two solvers fill this differently: solveMapQon takes lastIterations(), while solveMapCeres
  // takes the length of Ceres's iteration log, which also has an entry for the starting point.
  int iterations = 0;
};

/// The three-dimensional map problem as the model builds it, with the iteration count.
MapEstimate solveMapQon(const QonGorvState& s, const QonGorvParams& p) {
  const KvSize C = s.selectedRawField.rows();
  std::unique_ptr<qoncore::Problem> problem(new qoncore::Problem(0));
  problem->setMaxIterations(20);
  qoncore::QuaternionVariable* q = new qoncore::QuaternionVariable();
  // M, o and d start from the model's current estimates, the same starting point solveMapCeres
  // uses, so the two runs differ in the solver and not in the initial guess.
  qoncore::GORVMatrixVariable* M = new qoncore::GORVMatrixVariable(s.softIron);
  qoncore::VectorVariable<3>* o = new qoncore::VectorVariable<3>();
  o->setFromVector(s.hardIron);
  qoncore::ScalarVariable* d = new qoncore::ScalarVariable(s.dipAngle);
  karvex::Matrix cm(1, 1), cd(1, 1);
  cm(0, 0) = p.magneticVariance3D;
  cd(0, 0) = p.dipVariance;
  for (KvSize i = 0; i < C; ++i) {
    karvex::Vector u(3), row(3), v(3);
    row.setFromRow(s.selectedCalibratedField, i);
    // Each selected sample gets its own unknown unit direction, started at its calibrated field
    // scaled to length one. The magnetic measurement ties it to the raw field through M and o, the
    // dip measurement to the vertical through d and q.
    u.setNormalized(row);
    qoncore::UnitSphereVariable* uv = new qoncore::UnitSphereVariable();
    uv->setFromVector(u);
    problem->addVariable(uv);
    row.setFromRow(s.selectedRawField, i);
    v.setFromRow(s.selectedVertical, i);
    (new QonGORV::MagneticMeasurement(row, uv, M, o))->setCovariance(cm);
    (new QonGORV::DipAngleMeasurement(v, uv, d, q))->setCovariance(cd);
  }
  // The unknowns shared by all samples go in once, after the loop; with C samples, C + 3 variables
  // are added in total.
  problem->addVariable(M);
  problem->addVariable(o);
  problem->addVariable(d);
  problem->execOne(qoncore::Problem::Solve);
  MapEstimate e;
  e.D = M->value();
  e.o = karvex::Vector(o->value());
  e.iterations = problem->defaultStageSolver()->lastIterations();
  return e;
}

void BM_Map3DIterations(benchmark::State& st) {
  const synth::Recording& rec = recording(static_cast<KvSize>(st.range(0)));
  QonGorv model;
  prepare(model, rec);
  int iterations = 0;
  // The state is passed as const and the problem is rebuilt in every call, so each iteration
  // repeats the same solve from the same start. The time includes building the problem.
  for (auto _ : st) iterations = solveMapQon(*model.stateObject(), model.parameters()).iterations;
  st.counters["newton_iterations"] = iterations;
  st.counters["selected"] = static_cast<double>(model.stateObject()->selectedCount);
}
BENCHMARK(BM_Map3DIterations)->Arg(1000)->Arg(36000)->Unit(benchmark::kMillisecond);

#ifdef KV_WITH_CERES
// Residual w * (D * m + o - u) with D stored row by row: row j starts at D[3 * j]. Ceres squares
// residuals, so w enters the cost as its square; w = 10 counts a hundredfold.
struct MagneticResidual {
  double m[3];
  double w;
  template <class T>
  bool operator()(const T* D, const T* o, const T* u, T* r) const {
    for (int j = 0; j < 3; ++j) r[j] = w * (D[3 * j] * m[0] + D[3 * j + 1] * m[1] + D[3 * j + 2] * m[2] + o[j] - u[j]);
    return true;
  }
};

// Compares the dot product of u and v with d directly. No cosine is taken, so d is on the scale of
// a dot product and not an angle in radians or degrees.
struct DipResidual {
  double v[3];
  double w;
  template <class T>
  bool operator()(const T* u, const T* d, T* r) const {
    r[0] = w * (u[0] * v[0] + u[1] * v[1] + u[2] * v[2] - d[0]);
    return true;
  }
};

MapEstimate solveMapCeres(const QonGorvState& s, const QonGorvParams& p) {
  const KvSize C = s.selectedRawField.rows();
  double D[9], o[3], d = s.dipAngle;
  // k runs through the matrix row by row: k = 5 is row 1, column 2, the layout MagneticResidual
  // reads.
  for (KvSize k = 0; k < 9; ++k) D[k] = s.softIron(k / 3, k % 3);
  for (KvSize k = 0; k < 3; ++k) o[k] = s.hardIron[k];
  // Sized in full before the loop and never resized: Ceres keeps the addresses &u[3 * i] as
  // parameter blocks, and a reallocation would leave them dangling.
  std::vector<double> u(3 * C);
  ceres::Problem problem;
  for (KvSize i = 0; i < C; ++i) {
    double n = 0.0;
    for (KvSize k = 0; k < 3; ++k) n += s.selectedCalibratedField(i, k) * s.selectedCalibratedField(i, k);
    for (KvSize k = 0; k < 3; ++k) u[3 * i + k] = s.selectedCalibratedField(i, k) / std::sqrt(n);
    MagneticResidual* mr = new MagneticResidual{{s.selectedRawField(i, 0), s.selectedRawField(i, 1), s.selectedRawField(i, 2)},
                                                1.0 / p.magneticVariance3D};
    // The numbers are the residual size, then the sizes of D, o and u, in the order of the
    // pointers passed. The cost function owns the functor and the problem owns the cost function,
    // so nothing is deleted here. A null loss means plain squared error.
    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<MagneticResidual, 3, 9, 3, 3>(mr), nullptr, D, o,
                             &u[3 * i]);
    DipResidual* dr = new DipResidual{{s.selectedVertical(i, 0), s.selectedVertical(i, 1), s.selectedVertical(i, 2)},
                                      1.0 / p.dipVariance};
    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<DipResidual, 1, 3, 1>(dr), nullptr, &u[3 * i], &d);
    // Keeps u at unit length during the solve, leaving it two degrees of freedom. It must follow
    // AddResidualBlock, which makes the block known to the problem. With C samples there are 4 * C
    // residuals for 2 * C + 13 unknowns: 400 against 213 for C = 100.
    problem.SetManifold(&u[3 * i], new ceres::SphereManifold<3>());
  }
  ceres::Solver::Options options;
  // No residual involves two directions, so the Schur complement can eliminate them cheaply and
  // leave a small system in D, o and d.
  options.linear_solver_type = ceres::SPARSE_SCHUR;
  options.num_threads = 1;
  // Far tighter than Ceres's defaults, so that it does not stop early and the difference to the
  // other solver reflects the solutions rather than a loose stopping rule.
  options.function_tolerance = 1e-16;
  options.gradient_tolerance = 1e-16;
  options.parameter_tolerance = 1e-14;
  options.max_num_iterations = 50;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  MapEstimate e;
  e.D = karvex::Matrix(3, 3);
  e.D.setFromArray(D);
  e.o = karvex::Vector(3, o);
  e.iterations = static_cast<int>(summary.iterations.size());
  return e;
}

void BM_Map3DCeres(benchmark::State& st) {
  const synth::Recording& rec = recording(static_cast<KvSize>(st.range(0)));
  QonGorv model;
  prepare(model, rec);
  // Solved once outside the timed loop, only as the reference for max_diff_to_ours.
  MapEstimate ours = solveMapQon(*model.stateObject(), model.parameters());
  MapEstimate theirs;
  for (auto _ : st) theirs = solveMapCeres(*model.stateObject(), model.parameters());
  double diff = 0.0;
  // Largest absolute difference over the nine entries of D and, on the next line, the three of o.
  for (KvSize k = 0; k < 9; ++k) diff = std::max(diff, std::fabs(ours.D(k / 3, k % 3) - theirs.D(k / 3, k % 3)));
  for (KvSize k = 0; k < 3; ++k) diff = std::max(diff, std::fabs(ours.o[k] - theirs.o[k]));
  st.counters["max_diff_to_ours"] = diff;
  st.counters["ceres_iterations"] = theirs.iterations;
}
BENCHMARK(BM_Map3DCeres)->Arg(1000)->Arg(36000)->Unit(benchmark::kMillisecond);

int comparePairs() {
  pairtiming::printHeader("qoncore", "ceres");
  for (KvSize n : {KvSize(1000), KvSize(36000)}) {
    const synth::Recording& rec = recording(n);
    QonGorv model;
    prepare(model, rec);
    const QonGorvState& s = *model.stateObject();
    // Both lambdas write here by reference, so after compare returns these hold the estimates of
    // each side's last run.
    MapEstimate ours, theirs;
    const pairtiming::Result r = pairtiming::compare(
        15, [&] { ours = solveMapQon(s, model.parameters()); }, [&] { theirs = solveMapCeres(s, model.parameters()); });
    double diff = 0.0;
    for (KvSize k = 0; k < 9; ++k) diff = std::max(diff, std::fabs(ours.D(k / 3, k % 3) - theirs.D(k / 3, k % 3)));
    for (KvSize k = 0; k < 3; ++k) diff = std::max(diff, std::fabs(ours.o[k] - theirs.o[k]));
    char notes[160];
    std::snprintf(notes, sizeof notes, "%zu selected; iterations %d / %d; max |D, o difference| %.2e",
                  static_cast<size_t>(s.selectedCount), ours.iterations, theirs.iterations, diff);
    pairtiming::printRow("3-D map solve " + std::to_string(n) + " samples", r, notes);
  }
  pairtiming::printFooter();
  return 0;
}
#endif

// --digest: the exact results of the map solve (iterations, D and o in hexadecimal), for checking
// that a change keeps every bit. Object addresses decide summation orders: compare fresh processes,
// one size each (the optional argument), with address randomisation off (setarch -R).
int digest(long only) {
  for (KvSize n : {KvSize(1000), KvSize(36000)}) {
    // Zero or a negative value runs both sizes. A positive value that is neither 1000 nor 36000
    // matches nothing, so nothing is printed and the exit status is still 0.
    if (only > 0 && n != static_cast<KvSize>(only)) continue;
    const synth::Recording& rec = recording(n);
    QonGorv model;
    prepare(model, rec);
    const MapEstimate e = solveMapQon(*model.stateObject(), model.parameters());
    std::printf("3-D map solve %zu samples: iterations %d\n  D", static_cast<size_t>(n), e.iterations);
    // %a prints a double exactly, so two outputs match only if the values do, bit for bit apart
    // from NaN payloads.
    for (KvSize k = 0; k < 9; ++k) std::printf(" %a", e.D(k / 3, k % 3));
    std::printf("\n  o");
    for (KvSize k = 0; k < 3; ++k) std::printf(" %a", e.o[k]);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Both own modes are handled before benchmark::Initialize, since ReportUnrecognizedArguments
  // would reject their flags. An argument that is not a number becomes 0 through atol, which means
  // both sizes.
  if (argc > 1 && std::strcmp(argv[1], "--digest") == 0) return digest(argc > 2 ? std::atol(argv[2]) : 0);
  if (argc > 1 && std::strcmp(argv[1], "--pairs") == 0) {
#ifdef KV_WITH_CERES
    return comparePairs();
#else
    std::fprintf(stderr, "--pairs needs Ceres, which this build does not have\n");
    return 1;
#endif
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
