/*
 * Exercises the CHOLMOD and UMFPACK based solver from end to end: accuracy, refusals, ordering
 * choice, journal output and the reuse of symbolic analyses. Most tests build a matrix as a dense
 * reference or element by element, turn it into a ProtoSparse or compressed arrays, and run it
 * through a Solver with or without a Factorisation that keeps the factors. Accuracy is judged by
 * residuals and dense references, while reuse is judged by bit-identical solutions together with
 * the solver's analysis counters. The message sink and the journaller are library-wide settings,
 * so a test that installs one must take it out again before the object behind it goes away.
 */
#include "qon_solver/solver.h"

#include <cholmod.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>

#include <unistd.h>

#include "kvcommon/journaller.h"
#include "kvcommon/kvexception.h"
#include "qon_solver/library.h"
#include "qon_solver/partialinverse.h"
#include "testmatrices.h"

using qon_solver::Factorisation;
using qon_solver::ProtoSparse;
using qon_solver::Solver;
using testing_sparse::Dense;

namespace {

// One kind of test matrix. The spd flag decides whether the Cholesky half of the accuracy test
// runs, so it may be true only for a symmetric positive-definite matrix.
struct Family {
  const char* name;
  std::function<Dense()> make;
  bool spd;
};

std::vector<Family> families() {
  return {
      {"random sparse SPD", [] { return testing_sparse::randomSpd(80, 0.05, 1); }, true},
      {"2-D Laplacian", [] { return testing_sparse::laplacian2d(11); }, true},
      {"block arrow", [] { return testing_sparse::blockArrow(6, 8, 5, 2); }, true},
      {"KKT saddle point", [] { return testing_sparse::kktSaddle(40, 10, 3); }, false},
      {"unsymmetric dominant", [] { return testing_sparse::unsymmetricDominant(70, 0.06, 4); }, false},
  };
}

// One-shot solve with no kept Factorisation. The solution is sized from b, so this works for
// square systems only, and an exception from solveGeneric passes through to the caller.
std::vector<double> solve(Solver& s, const ProtoSparse& A, const std::vector<double>& b, bool cholesky) {
  KvVector x(b.size()), bv(b.size(), b.data());
  s.solveGeneric(A, x, bv, cholesky, nullptr, true);
  return std::vector<double>(x.data(), x.data() + x.size());
}

// Largest entry of D x - b divided by the largest entry of b. The product uses the dense matrix,
// so a mistake in the sparse conversion shows up as a residual. The right-hand side must not be
// all zero, or the division has no meaningful result.
double relativeResidual(const Dense& D, const std::vector<double>& x, const std::vector<double>& b) {
  auto r = testing_sparse::multiply(D, x);
  for (size_t i = 0; i < r.size(); ++i) r[i] -= b[i];
  return testing_sparse::maxAbs(r) / testing_sparse::maxAbs(b);
}

/// (0, 0) = v added twice, then 1 on the rest of the diagonal: v + v overflows for |v| = 1e308.
ProtoSparse overflowingDuplicates(ProtoSparse::Mode mode, double v) {
  // The largest double is about 1.8e308, so 1e308 + 1e308 becomes infinite although each added
  // value is finite. A small v gives an ordinary matrix instead: v = 2 yields the diagonal 4, 1,
  // 1.
  ProtoSparse A(3, 3, mode);
  A.addElement(0, 0, v);
  A.addElement(0, 0, v);
  A.addElement(1, 1, 1.0);
  A.addElement(2, 2, 1.0);
  return A;
}

/// Collects the library's messages for the lifetime of the object.
struct SinkCapture {
  // The sink holds a pointer to this object, so the object must stay where it was built. There is
  // one sink for the whole library, so a second capture would displace the first, and destroying
  // either would remove whichever is installed.
  std::vector<std::string> lines;
  SinkCapture() {
    qon_solver::setMessageSink([this](int, const std::string& t) { lines.push_back(t); });
  }
  // Without this the library would go on calling a lambda whose object no longer exists.
  ~SinkCapture() { qon_solver::setMessageSink(nullptr); }
};

}  // namespace

// Checks in a chain: LU against the dense inverse, Cholesky against LU, then Cholesky from the
// upper triangle against Cholesky from the full matrix. One solver serves all the families, so it
// also has to cope with sizes and patterns changing between calls.
TEST(Solver, SolutionsMatchDenseReferenceForEveryFamily) {
  Solver solver;
  for (const Family& fam : families()) {
    SCOPED_TRACE(fam.name);
    const Dense D = fam.make();
    const ProtoSparse A = testing_sparse::fromDense(D);
    std::vector<double> b(static_cast<size_t>(D.n));
    for (int i = 0; i < D.n; ++i) b[i] = std::sin(1.0 + i);
    const Dense inv = testing_sparse::inverse(D);
    const auto ref = testing_sparse::multiply(inv, b);

    const auto lu = solve(solver, A, b, false);
    EXPECT_LT(relativeResidual(D, lu, b), 1e-12);
    // The tolerance is absolute for small components and relative for large ones: a reference of 0
    // allows 1e-9, a reference of 1000 about 1e-6.
    for (int i = 0; i < D.n; ++i) EXPECT_NEAR(lu[i], ref[i], 1e-9 * (1 + std::fabs(ref[i])));
    // The remaining checks need a positive-definite matrix, which the saddle point and the
    // unsymmetric family are not.
    if (!fam.spd) continue;

    const auto chol = solve(solver, A, b, true);
    EXPECT_LT(relativeResidual(D, chol, b), 1e-12);
    for (int i = 0; i < D.n; ++i) EXPECT_NEAR(chol[i], lu[i], 1e-10 * (1 + std::fabs(lu[i])));
    // Only the upper triangle is read on the Cholesky path.
    const auto upper = solve(solver, testing_sparse::fromDense(D, true), b, true);
    for (int i = 0; i < D.n; ++i) EXPECT_NEAR(upper[i], chol[i], 1e-12 * (1 + std::fabs(chol[i])));
  }
}

// Factorises once, then solves with the kept factors through both the matrix and the vector form.
// The 6 x 6 grid gives the 36 unknowns used for all the sizes below.
TEST(Solver, SeveralRightHandSidesAndReuseOfTheFactorisation) {
  const Dense D = testing_sparse::laplacian2d(6);
  const ProtoSparse A = testing_sparse::fromDense(D);
  for (bool cholesky : {true, false}) {
    SCOPED_TRACE(cholesky ? "Cholesky" : "LU");
    Solver solver;
    // Declared after the solver it points to, so it is destroyed first, while that solver still
    // exists.
    Factorisation f(&solver);
    f.setCholesky(cholesky);
    solver.factorise(A, &f);
    // The solver can fall back from Cholesky to LU without throwing, so the path really taken has
    // to be checked.
    EXPECT_EQ(f.isCholesky(), cholesky);

    KvMatrix B(36, 3), X(36, 3);
    // Gives small whole numbers from 0 to 6 that differ between columns: row 1 holds 2, 4, 6,
    // while row 6 is zero throughout because 7, 14 and 21 are multiples of 7. Mixing up the
    // columns of X would therefore show in the residuals.
    for (int i = 0; i < 36; ++i)
      for (int k = 0; k < 3; ++k) B(i, k) = (i + 1) * (k + 1) % 7;
    // Passing the filled Factorisation with false asks for a solve with the existing factors,
    // which is why the conversion and factorisation times below must be exactly zero.
    solver.solveGeneric(A, X, B, cholesky, &f, false, true);
    for (int k = 0; k < 3; ++k) {
      std::vector<double> x(36), b(36);
      for (int i = 0; i < 36; ++i) x[i] = X(i, k), b[i] = B(i, k);
      EXPECT_LT(relativeResidual(D, x, b), 1e-13);
    }
    KvVector times;
    std::vector<std::string> names;
    solver.lastSolveTimes(times, names);
    ASSERT_EQ(times.size(), 6u);
    EXPECT_EQ(times[1], 0.0);  // Convert
    EXPECT_EQ(times[2], 0.0);  // Factorization
    // Entry 0 is the total and entry 4 the solve for x, so the total can't be the smaller one.
    EXPECT_GE(times[0], times[4]);

    // The factorisation moves to a new owner object and keeps working.
    Factorisation moved(std::move(f));
    KvVector x(36), b(36);
    b[0] = 1.0;
    solver.solveGeneric(A, x, b, cholesky, &moved, false);
    // With the first unit vector on the right, x[0] is the first diagonal entry of the inverse,
    // which is positive for a positive-definite matrix.
    EXPECT_GT(x[0], 0.0);
    EXPECT_THROW(solver.solveGeneric(A, x, b, cholesky, &f, false), KvException);     // moved-from is empty
    EXPECT_THROW(solver.solveGeneric(A, x, b, !cholesky, &moved, false), KvException);  // wrong path
  }
  // Checked at compile time: a copy would leave two objects owning the same factor, so ownership
  // may only be moved.
  static_assert(!std::is_copy_constructible_v<Factorisation>, "one owner per factor");
  static_assert(!std::is_copy_assignable_v<Factorisation>, "one owner per factor");
}

TEST(Solver, FailuresThrowWithTheLibraryStatus) {
  SinkCapture sink;
  Solver solver;
  Dense indefinite = testing_sparse::laplacian2d(4);
  // A negative diagonal entry is enough to lose definiteness: for the unit vector e at index 5,
  // e'Ae is -3. The matrix stays symmetric, so the failure comes from the values and not from the
  // shape.
  indefinite(5, 5) = -3.0;
  KvVector x(16), b(16);
  b[3] = 1.0;
  try {
    solver.solveGeneric(testing_sparse::fromDense(indefinite), x, b, true, nullptr, true);
    // FAIL leaves the whole test, whereas ADD_FAILURE in the loop below records the failure and
    // goes on to the next matrix.
    FAIL() << "no exception";
  } catch (const KvException& e) {
    EXPECT_EQ(e.code(), 256);
    EXPECT_NE(std::string(e.what()).find("CHOLMOD_NOT_POSDEF"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(sink.lines.empty());  // CHOLMOD's warning went to the sink, not to stdout

  // Numerically singular (row 1 = 2 row 0) and structurally singular (an empty column).
  Dense numeric(2, 2), structural = testing_sparse::unsymmetricDominant(10, 0.3, 5);
  numeric(0, 0) = 1, numeric(0, 1) = 2, numeric(1, 0) = 2, numeric(1, 1) = 4;
  for (int i = 0; i < 10; ++i) structural(i, 4) = 0.0;
  for (const Dense& singular : {numeric, structural}) {
    KvVector xs(static_cast<KvSize>(singular.n)), bs(static_cast<KvSize>(singular.n));
    try {
      solver.solveGeneric(testing_sparse::fromDense(singular), xs, bs, false, nullptr, true);
      ADD_FAILURE() << "no exception";
    } catch (const KvException& e) {
      EXPECT_EQ(e.code(), 256);
      EXPECT_NE(std::string(e.what()).find("UMFPACK_WARNING_singular_matrix"), std::string::npos) << e.what();
    }
  }

  // Both vectors fit this 3 x 2 matrix (x has 2 entries, b has 3), so the exceptions expected here
  // are about the matrix not being square and not about a vector length.
  ProtoSparse rect(3, 2, ProtoSparse::Sparse);
  rect.addElement(0, 0, 1.0);
  rect.addElement(1, 1, 1.0);
  KvVector x2(2), b3(3);
  EXPECT_THROW(solver.solveGeneric(rect, x2, b3, true, nullptr, true), KvException);
  EXPECT_THROW(solver.solveGeneric(rect, x2, b3, false, nullptr, true), KvException);
  // Here only the solution has the wrong length, 5 instead of 16. LU is asked for, so the
  // indefinite matrix is not itself a reason to refuse.
  KvVector wrong(5);
  EXPECT_THROW(solver.solveGeneric(testing_sparse::fromDense(indefinite), wrong, b, false, nullptr, true),
               KvException);
}

TEST(Solver, EmptyAndNonFiniteMatricesAreRefusedBeforeFactorising) {
  // Refused in the caller's terms on both paths, before CHOLMOD or UMFPACK runs: nothing of
  // theirs reaches standard error (the default sink), and no wrong solution comes back.
  const double inf = std::numeric_limits<double>::infinity();
  // The message is searched for as a substring, so some cases spell out the whole text with its
  // prefix and others just the part that differs.
  struct Case {
    const char* name;
    std::function<ProtoSparse()> make;
    const char* message;
  };
  // A symmetric positive-definite 3 x 3 with one value replaced, on the diagonal or off it.
  const auto spd = [](double corrupt, bool dense, bool onDiagonal = false) {
    // Starts from 4 on the diagonal with a symmetric pair at (1, 2) and (2, 1). Off the diagonal
    // both halves of the pair receive the corrupt value, yet the expected messages name row 1,
    // column 2, so the report has to settle on the upper entry on both paths. With onDiagonal the
    // value goes to (1, 1) and the pair becomes 1.
    ProtoSparse A(3, 3, dense ? ProtoSparse::Dense : ProtoSparse::Sparse);
    const auto add = [&](int r, int c, double v) { dense ? A.addDenseElement(r, c, v) : A.addElement(r, c, v); };
    for (int i = 0; i < 3; ++i) add(i, i, onDiagonal && i == 1 ? corrupt : 4.0);
    add(1, 2, onDiagonal ? 1.0 : corrupt);
    add(2, 1, onDiagonal ? 1.0 : corrupt);
    return A;
  };
  const Case cases[] = {
      {"0 x 0", [] { return ProtoSparse(); }, "Solver::solveGeneric: empty matrix (0 x 0), nothing to factorise"},
      {"0 x 0 dense", [] { return ProtoSparse(0, 0, ProtoSparse::Dense); }, "empty matrix (0 x 0)"},
      {"3 x 0", [] { return ProtoSparse(3, 0, ProtoSparse::Sparse); }, "empty matrix (3 x 0)"},
      // CHOLMOD factorises this one without complaint and returns a meaningless solution.
      {"inf on the diagonal", [&] { return spd(inf, false, true); }, "non-finite entry (inf) at row 1, column 1"},
      {"inf", [&] { return spd(inf, false); },
       "Solver::solveGeneric: the matrix has a non-finite entry (inf) at row 1, column 2; it cannot be factorised"},
      {"-inf", [&] { return spd(-inf, false); }, "non-finite entry (-inf) at row 1, column 2"},
      {"inf dense", [&] { return spd(inf, true); }, "non-finite entry (inf) at row 1, column 2"},
      // The dense export skips NaN like a zero: without the check it would be solved as one.
      {"NaN dense", [&] { return spd(std::nan(""), true); }, "non-finite entry (nan) at row 1, column 2"},
      // Finite duplicates whose sum overflows: the same refusal as for the matrix compressed first.
      {"duplicates summing to inf", [] { return overflowingDuplicates(ProtoSparse::Sparse, 1e308); },
       "Solver::solveGeneric: the matrix has a non-finite entry (inf) at row 0, column 0; it cannot be factorised"},
      {"duplicates summing to -inf", [] { return overflowingDuplicates(ProtoSparse::Sparse, -1e308); },
       "non-finite entry (-inf) at row 0, column 0"},
      {"duplicates summing to inf, dense",
       [] { return overflowingDuplicates(ProtoSparse::Dense, 1e308); }, "non-finite entry (inf) at row 0, column 0"},
      {"duplicates summing to inf, compressed first",
       [] {
         // Compressing first adds the duplicates up before the solver sees them, so the infinity
         // is already stored in the matrix. The message must be the same as when the solver meets
         // the duplicates itself.
         ProtoSparse A = overflowingDuplicates(ProtoSparse::Sparse, 1e308);
         A.compress();
         return A;
       },
       "non-finite entry (inf) at row 0, column 0"},
  };
  for (const Case& c : cases) {
    for (bool cholesky : {true, false}) {
      // Every case runs four ways, Cholesky or LU through solveGeneric or factorise. The expected
      // text is the same for all four, so factorise also reports under the name solveGeneric.
      for (bool viaFactorise : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (cholesky ? " Cholesky" : " LU") + (viaFactorise ? " factorise" : ""));
        Solver solver;
        const ProtoSparse A = c.make();
        // Sized from the matrix, so a wrong vector length can't be what is refused: the 3 x 0 case
        // gets an empty x and a b of length 3.
        KvVector x(static_cast<KvSize>(A.n())), b(static_cast<KvSize>(A.m()));
        for (KvSize i = 0; i < b.size(); ++i) b[i] = 1.0;
        Factorisation f(&solver);
        f.setCholesky(cholesky);
        // Capturing can't be nested, so each capture has to be closed by GetCapturedStderr before
        // the next round opens one. Catching the exception in between makes sure that call is
        // reached.
        testing::internal::CaptureStderr();
        try {
          if (viaFactorise)
            solver.factorise(A, &f);
          else
            solver.solveGeneric(A, x, b, cholesky, nullptr, true);
          // The solution has no entries when the matrix has no columns, so x[0] is read only after
          // checking the size.
          ADD_FAILURE() << "no exception; x[0] = " << (x.size() ? x[0] : 0.0);
        } catch (const KvException& e) {
          EXPECT_EQ(e.code(), KRV_INVALIDPARAM);
          EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      }
    }
  }
}

TEST(Solver, EveryEntryPointRefusesWhatItCannotFactoriseTheSameWay) {
  // Every function that factorises or inverts a matrix refuses these in the caller's terms: the
  // same code and text, after the name of the function called (the solver's paths all answer as
  // solveGeneric). Nothing from CHOLMOD or UMFPACK reaches standard error, nothing returns quietly.
  struct EntryPoint {
    // A way into the library paired with the name its errors must carry. That name can differ from
    // the function called: factorise and solveCompressed answer as Solver::solveGeneric, and
    // partialInverse answers as the variant its flag selects.
    const char* name;
    const char* who;
    std::function<void(const ProtoSparse&)> call;
  };
  const auto solveWith = [](bool cholesky) {
    // The flag is captured by value because the inner lambda outlives the call that creates it.
    return [cholesky](const ProtoSparse& A) {
      Solver solver;
      KvVector x(static_cast<KvSize>(A.n())), b(static_cast<KvSize>(A.m()));
      solver.solveGeneric(A, x, b, cholesky, nullptr, true);
    };
  };
  const auto factoriseWith = [](bool cholesky) {
    return [cholesky](const ProtoSparse& A) {
      Solver solver;
      Factorisation f(&solver);
      f.setCholesky(cholesky);
      solver.factorise(A, &f);
    };
  };
  const auto compressedWith = [](bool cholesky) {
    return [cholesky](const ProtoSparse& A) {
      Solver solver;
      // The export runs inside the checked call, so it has to let these matrices through: an
      // exception with its own wording would fail the comparison of the full text.
      qon_solver::CompressedColumns cc = A.toCompressedColumns();
      KvVector x(static_cast<KvSize>(A.n())), b(static_cast<KvSize>(A.m()));
      solver.solveCompressed(cc, x, b, cholesky);
    };
  };
  // Adapts a plain function that writes into a vector, which is given one entry per column of the
  // matrix.
  const auto inverse = [](void (*f)(const ProtoSparse&, KvVector&)) {
    return [f](const ProtoSparse& A) {
      KvVector d(static_cast<KvSize>(A.n()));
      f(A, d);
    };
  };
  const auto inverseThrough = [](bool cholesky) {
    return [cholesky](const ProtoSparse& A) {
      KvVector d(static_cast<KvSize>(A.n()));
      qon_solver::partialInverse(A, cholesky, d);
    };
  };
  const std::vector<EntryPoint> entryPoints = {
      {"solveGeneric, Cholesky", "Solver::solveGeneric", solveWith(true)},
      {"solveGeneric, LU", "Solver::solveGeneric", solveWith(false)},
      {"factorise, Cholesky", "Solver::solveGeneric", factoriseWith(true)},
      {"factorise, LU", "Solver::solveGeneric", factoriseWith(false)},
      {"solveCompressed, Cholesky", "Solver::solveGeneric", compressedWith(true)},
      {"solveCompressed, LU", "Solver::solveGeneric", compressedWith(false)},
      {"partialInverseChol", "partialInverseChol", inverse(qon_solver::partialInverseChol)},
      {"partialInverseLU", "partialInverseLU", inverse(qon_solver::partialInverseLU)},
      {"partialInverse, Cholesky", "partialInverseChol", inverseThrough(true)},
      {"partialInverse, LU", "partialInverseLU", inverseThrough(false)},
      {"partialInverseLDLMinimalSet", "partialInverseLDLMinimalSet",
       [](const ProtoSparse& A) {
         ProtoSparse out;
         qon_solver::partialInverseLDLMinimalSet(A, out);
       }},
      {"partialInverseSqrt (the dense form as R)", "partialInverseSqrt",
       [](const ProtoSparse& A) {
         ProtoSparse copy = A;
         // This function takes a dense matrix and not a ProtoSparse, so the size and the zeros it
         // reports on are those of the converted R.
         KvMatrix R;
         copy.toDenseMatrix(R, false);
         KvVector d(static_cast<KvSize>(A.n()));
         qon_solver::partialInverseSqrt(R, d);
       }},
  };
  struct Matrix {
    const char* name;
    std::function<ProtoSparse()> make;
    const char* text;  // after "<who>: "
  };
  const char* const kEmpty = "empty matrix (0 x 0), nothing to factorise";
  const char* const kNoEntries = "the matrix has no nonzero entries (3 x 3), nothing to factorise";
  const std::vector<Matrix> matrices = {
      {"0 x 0", [] { return ProtoSparse(); }, kEmpty},
      {"0 x 0 dense", [] { return ProtoSparse(0, 0, ProtoSparse::Dense); }, kEmpty},
      {"3 x 3 without entries", [] { return ProtoSparse(3, 3, ProtoSparse::Sparse); }, kNoEntries},
      {"3 x 3 whose entries cancel",
       [] {
         ProtoSparse A(3, 3, ProtoSparse::Sparse);
         // Each value is later added again with the opposite sign, for example 3 and then -3, so
         // the sums are exactly zero with no rounding left over. The matrix has received entries
         // but has none that are nonzero.
         for (int i = 0; i < 3; ++i) A.addElement(i, i, 1.0 + i);
         A.addElement(0, 2, 1e-3);
         for (int i = 0; i < 3; ++i) A.addElement(i, i, -1.0 - i);
         A.addElement(0, 2, -1e-3);
         return A;
       },
       kNoEntries},
      {"3 x 3 dense of zeros", [] { return ProtoSparse(3, 3, ProtoSparse::Dense); }, kNoEntries},
      {"3 x 3 dense whose entries cancel",
       [] {
         ProtoSparse A(3, 3, ProtoSparse::Dense);
         for (int i = 0; i < 3; ++i) A.addDenseElement(i, i, 2.0);
         // Uses the general addElement on a dense matrix on purpose: it must add to what
         // addDenseElement stored, giving 2 - 2 = 0.
         for (int i = 0; i < 3; ++i) A.addElement(i, i, -2.0);
         return A;
       },
       kNoEntries},
      {"3 x 3 whose entries were all scaled to zero",
       [] {
         // With v = 2 nothing overflows: compressing gives the diagonal 4, 1, 1, and the scaling
         // then turns all three into stored zeros. Looking only at the number of stored entries
         // would miss this case.
         ProtoSparse A = overflowingDuplicates(ProtoSparse::Sparse, 2.0);
         A.compress();
         A.scalarMultiplication(0.0);  // stored, but zero
         return A;
       },
       kNoEntries},
  };
  for (const Matrix& m : matrices) {
    for (const EntryPoint& e : entryPoints) {
      SCOPED_TRACE(std::string(m.name) + ", " + e.name);
      const ProtoSparse A = m.make();
      testing::internal::CaptureStderr();
      try {
        e.call(A);
        ADD_FAILURE() << "no exception";
      } catch (const KvException& ex) {
        EXPECT_EQ(ex.code(), KRV_INVALIDPARAM);
        // Compares the whole message, so neither the prefix nor the ending may drift between entry
        // points.
        EXPECT_EQ(std::string(ex.what()), std::string(e.who) + ": " + m.text);
      }
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
  }

  // Duplicates whose sum overflows, on every entry point that factorises (the pattern and the
  // triangular inverse do not look at magnitudes).
  for (const EntryPoint& e : entryPoints) {
    const std::string who = e.who;
    if (who == "partialInverseLDLMinimalSet" || who == "partialInverseSqrt") continue;
    SCOPED_TRACE(e.name);
    try {
      e.call(overflowingDuplicates(ProtoSparse::Sparse, 1e308));
      ADD_FAILURE() << "no exception";
    } catch (const KvException& ex) {
      EXPECT_EQ(ex.code(), KRV_INVALIDPARAM);
      EXPECT_EQ(std::string(ex.what()),
                who + ": the matrix has a non-finite entry (inf) at row 0, column 0; it cannot be factorised");
    }
  }
}

TEST(Solver, MethodIndicesSelectTheOrdering) {
  // The constructor argument selects the ordering: 1 gives AMD, 0 and 10 the given ordering, and
  // no argument nested dissection.
  Solver amd(1), zero(0), ten(10), nd;
  EXPECT_EQ(amd.common()->nmethods, 1);
  EXPECT_EQ(amd.common()->method[0].ordering, CHOLMOD_AMD);
  EXPECT_EQ(nd.common()->method[0].ordering, CHOLMOD_NESDIS);
  EXPECT_EQ(zero.common()->method[0].ordering, CHOLMOD_GIVEN);
  EXPECT_EQ(ten.common()->method[0].ordering, CHOLMOD_GIVEN);
  EXPECT_EQ(zero.common()->print, 0);

  // Entry 0 (the given ordering) has no permutation to use: CHOLMOD's analysis fails and the
  // solver falls back to LU, which still solves.
  SinkCapture sink;
  const Dense D = testing_sparse::randomSpd(40, 0.1, 9);
  const ProtoSparse A = testing_sparse::fromDense(D);
  std::vector<double> b(40, 1.0);
  for (Solver* s : {&amd, &zero, &ten, &nd}) {
    Factorisation f(s);
    f.setCholesky(true);
    s->factorise(A, &f);
    // Each solver was asked for Cholesky, so a false here means that the fallback to LU took
    // place. Only the two solvers that can compute an ordering keep the Cholesky factor.
    EXPECT_EQ(f.isCholesky(), s == &amd || s == &nd);
    // Asks for Cholesky again without a Factorisation, so the fallback is also exercised inside a
    // one-shot solve.
    EXPECT_LT(relativeResidual(D, solve(*s, A, b, true), b), 1e-12);
  }
  EXPECT_FALSE(sink.lines.empty());
}

TEST(Solver, TimesNamesVersionAndSizes) {
  Solver solver;
  KvVector times;
  std::vector<std::string> names;
  // Asked for before any solve, the times must still come back as six zeros with their names.
  solver.lastSolveTimes(times, names);
  ASSERT_EQ(times.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(times[i], 0.0);
  // The order of the names fixes what each index of the times means, and callers read the times by
  // index.
  EXPECT_EQ(names, (std::vector<std::string>{"Total", "Convert", "Factorization", "B", "SolveX", "ExtractX"}));

  const KvVersion v = qon_solver::getDllVersion();
  EXPECT_EQ(v.m_major, 1);
  EXPECT_EQ(v.m_minor, 0);
  EXPECT_EQ(v.m_revision, 0);
  EXPECT_EQ(v.m_build, 345);
  EXPECT_EQ(v.m_reposVersion, 124107);
  EXPECT_STREQ(v.m_extra.c_str(), "built on 2023-06-13");
  // Called while a solver is still alive. The Factorisation created afterwards on that solver has
  // to work all the same.
  qon_solver::terminate();

  Factorisation f(&solver);
  // The three sizes differ, so the check on size() shows that it reports the second one.
  f.init(5, 3, 4);
  EXPECT_EQ(f.size(), 3);
  EXPECT_EQ(f.nnzL(), 0);
  EXPECT_EQ(f.nnzU(), 0);
  // 2^33 doesn't fit a 32-bit index, and cut down to 32 bits it would become 0, so init has to
  // throw instead of narrowing it. The cast comes before the shift because shifting a 32-bit int
  // by 33 is undefined.
  EXPECT_THROW(f.init(5, 3, int64_t(1) << 33), KvException);
}

TEST(Solver, FactorisationMessagesGoToTheJournaller) {
  // The process id keeps test runs going on at the same time from writing to the same file.
  const std::string path = ::testing::TempDir() + "qon_solver_journal_" + std::to_string(::getpid()) + ".log";
  {
    // The journal lives in an inner scope so that it is destroyed before the file is read back
    // below.
    Journaller journal(KvString(path), true, 2);
    qon_solver::setJournaller(&journal);
    Solver zero(0);  // the given ordering without a permutation: CHOLMOD reports an error
    Factorisation f(&zero);
    f.setCholesky(true);
    zero.factorise(testing_sparse::fromDense(testing_sparse::laplacian2d(3)), &f);
    // The library was given the address of a local object, so it has to be detached before the
    // scope ends.
    qon_solver::setJournaller(nullptr);
  }
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[ERROR] qon_solver CHOLMOD error (status -4)"), std::string::npos) << text;
  EXPECT_NE(text.find("falling back to LU"), std::string::npos) << text;
  std::remove(path.c_str());
}

namespace {

/// Seven-point 3-D Laplacian on a k x k x k grid plus `shift` on the diagonal: big enough for a
/// supernodal factor at k = 12.
ProtoSparse laplacian3d(int k, double shift) {
  // The matrix grows with the cube of k: 1728 unknowns for k = 12 and 2744 for k = 14.
  const int n = k * k * k;
  ProtoSparse A(n, n, ProtoSparse::Sparse);
  // Numbers the grid points with x running fastest, then y, then z. For k = 12 the point (1, 2, 3)
  // becomes (3 * 12 + 2) * 12 + 1 = 457.
  auto id = [k](int x, int y, int z) { return (z * k + y) * k + x; };
  for (int z = 0; z < k; ++z)
    for (int y = 0; y < k; ++y)
      for (int x = 0; x < k; ++x) {
        const int i = id(x, y, z);
        // The sine makes the diagonal values differ from each other. It changes them by at most
        // 0.01, while the smallest eigenvalue of the plain operator is 6 (1 - cos(pi / (k + 1))),
        // about 0.17 for k = 12, so the matrix stays positive definite without any shift.
        A.addElement(i, i, 6.0 + shift + 0.01 * std::sin(i));
        // Every point adds the entries towards its own neighbours, so each coupling is stored from
        // both sides and the matrix is full, not just its upper triangle. Points on the boundary
        // have fewer neighbours but keep the same diagonal.
        if (x > 0) A.addElement(i, id(x - 1, y, z), -1.0);
        if (x + 1 < k) A.addElement(i, id(x + 1, y, z), -1.0);
        if (y > 0) A.addElement(i, id(x, y - 1, z), -1.0);
        if (y + 1 < k) A.addElement(i, id(x, y + 1, z), -1.0);
        if (z > 0) A.addElement(i, id(x, y, z - 1), -1.0);
        if (z + 1 < k) A.addElement(i, id(x, y, z + 1), -1.0);
      }
  A.compress();
  return A;
}

/// The same pattern with every value changed (and the matrix still as definite as before).
ProtoSparse revalued(const ProtoSparse& A, double factor) {
  ProtoSparse B(A.m(), A.n(), ProtoSparse::Sparse);
  int k = 0;
  // The multiplier changes from entry to entry, between 1.499 and 1.501 for a factor of 1.5, so no
  // value becomes zero and the pattern is kept. The two halves of a symmetric pair get slightly
  // different multipliers, which Cholesky doesn't notice because it reads one triangle.
  for (const auto& e : A.elements()) B.addElement(e.row(), e.col(), e.value() * (factor + 0.001 * std::cos(k++)));
  B.compress();
  return B;
}

// The right-hand side depends on nothing but the size, so two solutions of the same matrix can be
// compared bit for bit.
std::vector<double> solveWith(Solver& s, const ProtoSparse& A, bool cholesky) {
  std::vector<double> b(static_cast<size_t>(A.m()));
  for (size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.5 + static_cast<double>(i));
  return solve(s, A, b, cholesky);
}

// Stricter than comparing with ==, because 0.0 and -0.0 count as different. A tolerance would hide
// a factorisation that took another ordering and differs only by rounding.
bool bitIdentical(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

// Follows the analysis counter of one solver while patterns repeat, change and drop out of its
// store. Each solution from a reused analysis must equal that of a solver with no history.
TEST(Solver, KeptAnalysisGivesTheFactorsOfAFreshOne) {
  struct Case {
    const char* name;
    ProtoSparse A;
    bool cholesky;
    bool supernodal;
  };
  const std::vector<Case> cases = {
      {"simplicial Cholesky", testing_sparse::fromDense(testing_sparse::laplacian2d(9)), true, false},
      {"supernodal Cholesky", laplacian3d(12, 0.0), true, true},
      {"LU of a saddle point", testing_sparse::fromDense(testing_sparse::kktSaddle(40, 10, 3)), false, false},
      {"LU, unsymmetric", testing_sparse::fromDense(testing_sparse::unsymmetricDominant(70, 0.06, 4)), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cholesky) {
      // A separate solver checks which kind of factor the case produces, so that the counters of
      // the solver under test still start from zero.
      Solver probe;
      Factorisation f(&probe);
      f.setCholesky(true);
      probe.factorise(c.A, &f);
      ASSERT_TRUE(f.choleskyFactor());
      EXPECT_EQ(f.choleskyFactor()->is_super != 0, c.supernodal);
    }
    Solver kept;
    solveWith(kept, c.A, c.cholesky);
    const ProtoSparse B = revalued(c.A, 1.5);
    // Same pattern with new values: this must use the stored analysis but compute new numeric
    // factors, so the counters read one analysis and one reuse.
    const std::vector<double> again = solveWith(kept, B, c.cholesky);
    EXPECT_EQ(kept.analysisCount(), 1);
    EXPECT_EQ(kept.reusedAnalysisCount(), 1);
    Solver fresh;
    EXPECT_TRUE(bitIdentical(again, solveWith(fresh, B, c.cholesky)));

    // A new pattern is analysed; the old one is still kept. Four are kept: after four more
    // patterns the first one is analysed again.
    auto widened = [&B](int k) {  // a symmetric pair of new entries in the last column
      const testing_sparse::Dense D = testing_sparse::toDense(B);
      ProtoSparse wider = B;
      const int last = B.n() - 1;
      for (int r = 0; r < last; ++r)
        if (D(r, last) == 0.0 && D(last, r) == 0.0 && k-- == 0) {
          wider.addElement(r, last, 1e-3);
          wider.addElement(last, r, 1e-3);
          break;
        }
      wider.compress();
      return wider;
    };
    solveWith(kept, widened(0), c.cholesky);
    EXPECT_EQ(kept.analysisCount(), 2);
    EXPECT_TRUE(bitIdentical(solveWith(kept, B, c.cholesky), again));
    EXPECT_EQ(kept.analysisCount(), 2);
    // Four new patterns bring the count from 2 to 6 and fill all four places, so the pattern of B
    // is gone whichever entry is dropped first. Solving B again makes 7, and after forgetAnalyses
    // once more makes 8.
    for (int k = 1; k <= 4; ++k) solveWith(kept, widened(k), c.cholesky);
    EXPECT_EQ(kept.analysisCount(), 6);
    EXPECT_TRUE(bitIdentical(solveWith(kept, B, c.cholesky), again));
    EXPECT_EQ(kept.analysisCount(), 7);
    kept.forgetAnalyses();
    solveWith(kept, B, c.cholesky);
    EXPECT_EQ(kept.analysisCount(), 8);
  }
}

TEST(Solver, KeptLuAnalysisAllowsForStoredZeros) {
  // UMFPACK's analysis reads which stored values are zero, so arrays with a zero stored somewhere
  // and the same pattern with a value there are analysed apart: each solves as with a fresh
  // solver, in either order. A saddle point with 45 of its 50 diagonal entries stored sits where a
  // zero on the diagonal changes UMFPACK's choice of strategy (and so the last bits of x); zeros
  // off the diagonal and in an unsymmetric matrix as well.
  testing_sparse::Dense regularised = testing_sparse::kktSaddle(40, 10, 3);
  // Fills rows 40 to 44 of the diagonal block that belongs to the constraints, and leaves 45 to 49
  // without a stored entry.
  for (int c = 0; c < 5; ++c) regularised(40 + c, 40 + c) = -0.5;
  const std::vector<std::pair<const char*, ProtoSparse>> matrices = {
      {"saddle point, 90% of the diagonal stored", testing_sparse::fromDense(regularised)},
      {"unsymmetric", testing_sparse::fromDense(testing_sparse::unsymmetricDominant(70, 0.06, 4))},
  };
  // Takes the arrays by value, so each solve starts from its own copy and the same input can be
  // used for several solvers.
  const auto solveArrays = [](Solver& s, qon_solver::CompressedColumns cc) {
    KvVector x(static_cast<KvSize>(cc.n)), b(static_cast<KvSize>(cc.m));
    for (KvSize i = 0; i < b.size(); ++i) b[i] = std::sin(0.5 + static_cast<double>(i));
    s.solveCompressed(cc, x, b, false);
    return std::vector<double>(x.data(), x.data() + x.size());
  };
  for (const auto& [name, A] : matrices) {
    const qon_solver::CompressedColumns values = A.toCompressedColumns();
    for (int32_t j = 0; j < values.n; ++j) {
      for (int32_t p = values.colPtr[j]; p < values.colPtr[j + 1]; ++p) {
        // Tries every diagonal entry but only every fifth position off the diagonal, to limit the
        // number of solves: an off-diagonal entry at position 10 is tried, one at position 7 is
        // not.
        if (values.rowIndex[p] != j && p % 5 != 0) continue;
        SCOPED_TRACE(std::string(name) + ", zero at row " + std::to_string(values.rowIndex[p]) + ", column " +
                     std::to_string(j));
        qon_solver::CompressedColumns zero = values;
        // Only the value changes. The row index and the column pointers stay, so the zero is a
        // stored entry and the two sets of arrays have identical patterns.
        zero.values[p] = 0.0;
        Solver freshZero, freshValue;
        std::vector<double> expectZero;
        try {
          expectZero = solveArrays(freshZero, zero);
        } catch (const KvException&) {
          continue;  // the zero made the matrix singular
        }
        const std::vector<double> expectValue = solveArrays(freshValue, values);
        // Each solver sees both sets of arrays, one in each order. If the analysis of the first
        // were wrongly reused for the second, the result could differ from the fresh solver's in
        // its last bits.
        Solver zeroFirst, valueFirst;
        solveArrays(zeroFirst, zero);
        EXPECT_TRUE(bitIdentical(solveArrays(zeroFirst, values), expectValue));
        solveArrays(valueFirst, values);
        EXPECT_TRUE(bitIdentical(solveArrays(valueFirst, zero), expectZero));
        EXPECT_EQ(zeroFirst.analysisCount(), 2);
        // The same zero again is the same analysis.
        EXPECT_TRUE(bitIdentical(solveArrays(valueFirst, zero), expectZero));
        EXPECT_EQ(valueFirst.analysisCount(), 2);
        // The repeated zero is the first solve that finds a matching analysis, so exactly one
        // reuse is counted.
        EXPECT_EQ(valueFirst.reusedAnalysisCount(), 1);
      }
    }
  }
}

TEST(Solver, AnalysesOnSeveralThreadsAtOnceGiveTheSerialResult) {
  // The default ordering is nested dissection through METIS, whose random state is process-wide.
  const ProtoSparse A = laplacian3d(14, 0.0);
  Solver serial;
  const std::vector<double> expected = solveWith(serial, A, true);
  // The threads only count mismatches, and the expectation is checked once on the main thread
  // after all have finished.
  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        Solver own;  // a fresh solver analyses again
        if (!bitIdentical(solveWith(own, A, true), expected)) ++differing;
      }
    });
  // The threads refer to the matrix, the expected solution and the counter by reference, so they
  // must end before the counter is read and these locals are destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(differing.load(), 0);
}

TEST(Solver, AnalysisTakingTurnsForMetisEqualsTheLibrarysWholeAnalysis) {
  // The solver runs only the ordering in turn with other threads and analyses the rest on its own:
  // the symbolic factor must be the one CHOLMOD's own analysis gives, for simplicial and
  // supernodal factors alike.
  const std::vector<std::pair<const char*, ProtoSparse>> cases = {
      {"3-D Laplacian, supernodal", laplacian3d(12, 0.0)},
      {"random sparse SPD, simplicial", testing_sparse::fromDense(testing_sparse::randomSpd(120, 0.04, 7))},
  };
  for (const auto& [name, A] : cases) {
    SCOPED_TRACE(name);
    Solver solver;
    Factorisation f(&solver);
    f.setCholesky(true);
    solver.factorise(A, &f);
    const cholmod_factor* L = f.choleskyFactor();
    ASSERT_NE(L, nullptr);

    // The same upper triangle, handed to CHOLMOD with the solver's ordering settings.
    const qon_solver::CompressedColumns& a = f.arrays();
    cholmod_common c;
    cholmod_start(&c);
    // A reference to the solver's live settings. The fill and operation counts read from it at the
    // end are therefore the ones its own analysis left behind.
    const cholmod_common& used = *solver.common();
    // Copies the ordering settings into a separate common object, so the reference analysis makes
    // the same choices without disturbing the solver's state.
    c.nmethods = used.nmethods;
    std::copy(std::begin(used.method), std::end(used.method), std::begin(c.method));
    c.postorder = used.postorder;
    c.supernodal = used.supernodal;
    // A first pass counts the entries on or above the diagonal, so the matrix can be allocated at
    // its exact size. Each comparison adds 1 or 0.
    size_t upper = 0;
    for (int32_t j = 0; j < a.n; ++j)
      for (int32_t k = a.colPtr[j]; k < a.colPtr[j + 1]; ++k) upper += a.rowIndex[k] <= j;
    // The three ones declare sorted columns, packed storage and a symmetric matrix held as its
    // upper triangle. The fill loop has to honour all three; no values are needed because the
    // analysis looks at the pattern alone.
    cholmod_sparse* S = cholmod_allocate_sparse(a.n, a.n, upper, 1, 1, 1, CHOLMOD_PATTERN, &c);
    auto* p = static_cast<int32_t*>(S->p);
    auto* i = static_cast<int32_t*>(S->i);
    size_t at = 0;
    for (int32_t j = 0; j < a.n; ++j) {
      // The pointer is recorded before the column is copied, so it marks the column's first entry.
      // Rows are copied in their existing order, which keeps a sorted column sorted after the
      // lower part is dropped: rows 0, 2, 5 of column 2 become 0, 2.
      p[j] = static_cast<int32_t>(at);
      for (int32_t k = a.colPtr[j]; k < a.colPtr[j + 1]; ++k)
        if (a.rowIndex[k] <= j) i[at++] = a.rowIndex[k];
    }
    p[a.n] = static_cast<int32_t>(at);
    cholmod_factor* R = cholmod_analyze(S, &c);
    ASSERT_NE(R, nullptr);

    // The factor holds its integer arrays as untyped pointers. Reading them as 32-bit is right
    // here because both factors come from CHOLMOD's int interface, not the long one.
    auto ints = [](const void* v, size_t count) {
      const auto* x = static_cast<const int32_t*>(v);
      return std::vector<int32_t>(x, x + count);
    };
    EXPECT_EQ(ints(L->Perm, L->n), ints(R->Perm, R->n));
    EXPECT_EQ(ints(L->ColCount, L->n), ints(R->ColCount, R->n));
    EXPECT_EQ(L->ordering, R->ordering);
    ASSERT_EQ(L->is_super, R->is_super);
    // The supernode arrays exist only in a supernodal factor. The number of supernodes has to
    // agree first because it sets the length of the arrays compared next, which hold one closing
    // entry more.
    if (L->is_super) {
      ASSERT_EQ(L->nsuper, R->nsuper);
      EXPECT_EQ(ints(L->super, L->nsuper + 1), ints(R->super, R->nsuper + 1));
      EXPECT_EQ(ints(L->pi, L->nsuper + 1), ints(R->pi, R->nsuper + 1));
      EXPECT_EQ(ints(L->s, L->ssize), ints(R->s, R->ssize));
    }
    EXPECT_EQ(c.lnz, used.lnz);
    EXPECT_EQ(c.fl, used.fl);
    // Freeing needs the common object, so cholmod_finish has to come last.
    cholmod_free_factor(&R, &c);
    cholmod_free_sparse(&S, &c);
    cholmod_finish(&c);
  }
}

// Changes the solver's settings between factorisations of the same matrix, so the pattern alone
// can't decide whether an analysis may be reused. Four factorisations end with three analyses and
// one reuse.
TEST(Solver, OrderingSettingsChangedThroughCommonAreAnalysedAgain) {
  const ProtoSparse A = laplacian3d(8, 0.0);
  Solver solver;
  Factorisation f(&solver);
  f.setCholesky(true);
  solver.factorise(A, &f);
  solver.common()->supernodal = CHOLMOD_SIMPLICIAL;
  solver.factorise(A, &f);
  EXPECT_EQ(solver.analysisCount(), 2);
  EXPECT_FALSE(f.choleskyFactor()->is_super);
  std::swap(solver.common()->method[0], solver.common()->method[1]);  // AMD instead of nested dissection
  solver.factorise(A, &f);
  EXPECT_EQ(solver.analysisCount(), 3);
  EXPECT_EQ(f.choleskyFactor()->ordering, CHOLMOD_AMD);
  // Settings the factorisation reads (not the analysis) keep the analysis.
  solver.common()->final_ll = 0;
  solver.factorise(A, &f);
  EXPECT_EQ(solver.analysisCount(), 3);
  EXPECT_EQ(solver.reusedAnalysisCount(), 1);
}

TEST(Solver, CompressedArraysSolveLikeTheBuilderAndStayTheCallers) {
  for (bool cholesky : {true, false}) {
    SCOPED_TRACE(cholesky ? "Cholesky" : "LU");
    const ProtoSparse A = testing_sparse::fromDense(testing_sparse::blockArrow(6, 8, 5, 2));
    qon_solver::CompressedColumns cc = A.toCompressedColumns();
    // A reference copy taken before solving, used to prove that the caller's arrays come back
    // unchanged and as a clean start for the damaged variants below.
    const qon_solver::CompressedColumns copy = cc;
    KvVector x(static_cast<KvSize>(A.n())), b(static_cast<KvSize>(A.m()));
    for (KvSize i = 0; i < b.size(); ++i) b[i] = std::cos(static_cast<double>(i));
    Solver solver;
    solver.solveCompressed(cc, x, b, cholesky);
    EXPECT_EQ(cc.values, copy.values);
    EXPECT_EQ(cc.rowIndex, copy.rowIndex);
    EXPECT_EQ(cc.colPtr, copy.colPtr);
    const std::vector<double> viaArrays(x.data(), x.data() + x.size());
    std::vector<double> bv(b.data(), b.data() + b.size());
    EXPECT_TRUE(bitIdentical(viaArrays, solve(solver, A, bv, cholesky)));
    EXPECT_EQ(solver.analysisCount(), 1);  // the builder's export has the same pattern

    // Arrays CHOLMOD and UMFPACK would misread are refused; the caller keeps them.
    qon_solver::CompressedColumns unsorted = copy;
    // Trades the first two row indices, so the array is no longer in the order the solver was
    // given before.
    std::swap(unsorted.rowIndex[0], unsorted.rowIndex[1]);
    EXPECT_THROW(solver.solveCompressed(unsorted, x, b, cholesky), KvException);
    qon_solver::CompressedColumns shortPointers = copy;
    // There must be one pointer more than there are columns, because the last one marks the end of
    // the final column. Dropping it leaves that column without an end.
    shortPointers.colPtr.pop_back();
    EXPECT_THROW(solver.solveCompressed(shortPointers, x, b, cholesky), KvException);
    KvVector wrong(3);
    EXPECT_THROW(solver.solveCompressed(cc, wrong, b, cholesky), KvException);
    EXPECT_EQ(cc.values, copy.values);

    // A non-finite entry is refused with the builder path's message.
    qon_solver::CompressedColumns infinite = copy;
    infinite.values[7] = std::numeric_limits<double>::infinity();
    // Rebuilds the damaged arrays entry by entry, so both routes are given the same matrix with
    // the infinity in the same place.
    ProtoSparse B(A.m(), A.n(), ProtoSparse::Sparse);
    for (int32_t j = 0; j < infinite.n; ++j)
      for (int32_t p = infinite.colPtr[j]; p < infinite.colPtr[j + 1]; ++p)
        B.addElement(infinite.rowIndex[p], j, infinite.values[p]);
    // Both start empty, so if neither call threw they would compare equal. The search for
    // "non-finite" in the builder's message rules out that false pass.
    std::string builderMessage, arraysMessage;
    try {
      solver.solveGeneric(B, x, b, cholesky, nullptr, true);
    } catch (const KvException& e) {
      builderMessage = e.what();
    }
    try {
      solver.solveCompressed(infinite, x, b, cholesky);
    } catch (const KvException& e) {
      arraysMessage = e.what();
    }
    EXPECT_NE(builderMessage.find("non-finite"), std::string::npos) << builderMessage;
    EXPECT_EQ(arraysMessage, builderMessage);
  }
}
