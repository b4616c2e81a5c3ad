// KKT layout (offsets, gaps, alignment rows), index lists and assembly.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kvcommon/kvexception.h"
#include "problem_fixtures.h"
#include "qoncore/problem.h"

using namespace qoncore;
using namespace qoncore_test;

namespace {

// One shared cost over the variables so that all of them are used.
LinearCost* touchAll(const std::vector<Variable*>& vars) {
  // The identity matrix gives every tangent coordinate its own residual row: dimensions {3, 1}
  // lead to a 4x4 A and a zero vector of length 4.
  int d = 0;
  for (Variable* v : vars) d += v->tangentDimension();
  karvex::Matrix A(static_cast<KvSize>(d), static_cast<KvSize>(d));
  for (int i = 0; i < d; ++i) A(static_cast<KvSize>(i), static_cast<KvSize>(i)) = 1.0;
  return new LinearCost(vars, A, karvex::Vector(static_cast<KvSize>(d)));
}

struct LayoutCase {
  std::vector<int> dims;  // 1, 2, 3 scalars/vectors; 4 = 2x2 matrix
  std::vector<int> offsets;
  int total;
  std::vector<KktGap> gaps;
};

// Any dimension other than 1, 2 or 3 falls through to the 2x2 matrix, whose size comes from the
// value set here. It therefore has to be set before a cost asks for the tangent dimension.
Variable* makeVariable(int dim) {
  switch (dim) {
    case 1: return new ScalarVariable(0.0);
    case 2: return new VectorVariable<2>();
    case 3: return new VectorVariable<3>();
    default: {
      MatrixVariable* m = new MatrixVariable();
      m->setValue(karvex::Matrix(2, 2));
      return m;
    }
  }
}

}  // namespace

TEST(KktLayout, OffsetsGapsAndTotals) {
  // Each total is a multiple of three, and a variable that fits may fill the space left by an
  // earlier one. For {3, 4} the variables end at 7, so slots 7 and 8 become the gap {7, 2} and the
  // total is 9. For {2, 1} the scalar lands in slot 2 and no gap remains.
  const std::vector<LayoutCase> cases = {
      {{3, 1, 1, 1}, {0, 3, 4, 5}, 6, {}},
      {{2, 1}, {0, 2}, 3, {}},
      {{4}, {0}, 6, {{4, 2}}},
      {{3, 4}, {0, 3}, 9, {{7, 2}}},
      {{1}, {0}, 3, {{1, 2}}},
  };
  for (const LayoutCase& c : cases) {
    Problem p(0);
    std::vector<Variable*> vars;
    for (int d : c.dims) vars.push_back(makeVariable(d));
    touchAll(vars);
    for (Variable* v : vars) p.addVariable(v);
    // Offsets, gaps and the total are read only after this call, which has to follow the creation
    // of the cost and the adding of the variables.
    p.updateIndexCaches();
    for (std::size_t i = 0; i < vars.size(); ++i) EXPECT_EQ(vars[i]->kktOffset(), c.offsets[i]) << "case " << c.total;
    EXPECT_EQ(p.kktTotal(), c.total);
    ASSERT_EQ(p.gaps().size(), c.gaps.size());
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
      EXPECT_EQ(p.gaps()[i].offset, c.gaps[i].offset);
      EXPECT_EQ(p.gaps()[i].size, c.gaps[i].size);
    }
  }
}

TEST(KktLayout, GapSlotsCarryUnitDiagonalInEveryKind) {
  for (int kind : {0, 1, 2}) {
    Problem p(kind);
    MatrixVariable* m = static_cast<MatrixVariable*>(makeVariable(4));
    touchAll({m});
    p.addVariable(m);
    qon_solver::ProtoSparse H[3], g[2];
    bool reuse = false;
    p.assemble(nullptr, H, g, true, reuse);
    KvMatrix D;
    H[0].toDenseMatrix(D, false);
    karvex::Matrix S(D);
    // Kind 2 delivers a factor instead of the Hessian itself, so the product D D^T is formed
    // before looking at the diagonal.
    if (kind == 2) {
      S = karvex::Matrix(D.rows(), D.rows());
      S.setProductABt(karvex::Matrix(D), karvex::Matrix(D));
    }
    ASSERT_EQ(S.rows(), 6u);
    // Rows 0 to 3 get their 1 from the identity cost, rows 4 and 5 from the gap. Without a unit
    // diagonal there, the unused slots would make the system singular.
    for (KvSize i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(S(i, i), 1.0) << "kind " << kind << " row " << i;
  }
}

TEST(KktLayout, OneConstraintRowAfterTwoAlignmentRows) {
  Problem p(0);
  ScalarVariable* a = new ScalarVariable(1.0);
  ScalarVariable* b = new ScalarVariable(2.0);
  VectorVariable<3>* c = new VectorVariable<3>();
  touchAll({c, a, b});
  new SumConstraint({a, b}, 1.0);
  p.addVariable(c);
  p.addVariable(a);
  p.addVariable(b);
  qon_solver::ProtoSparse H[3], g[2];
  bool reuse = false;
  p.assemble(nullptr, H, g, true, reuse);
  // The five tangent coordinates are padded to 6, then come two alignment rows and one constraint
  // row: 6 + 2 + 1 = 9.
  ASSERT_EQ(H[0].rows(), 9);
  KvMatrix D;
  H[0].toDenseMatrix(D, false);
  for (KvSize r : {6u, 7u})
    for (KvSize j = 0; j < 9; ++j) EXPECT_DOUBLE_EQ(D(r, j), r == j ? 1.0 : 0.0);
  // The constraint row holds the Jacobian of the sum, 1 for each scalar, and its transpose fills
  // the last column. The corner stays zero, so the matrix is indefinite and not positive definite.
  EXPECT_DOUBLE_EQ(D(8, static_cast<KvSize>(a->kktOffset())), 1.0);
  EXPECT_DOUBLE_EQ(D(static_cast<KvSize>(b->kktOffset()), 8), 1.0);
  EXPECT_DOUBLE_EQ(D(8, 8), 0.0);
  karvex::Vector rhs;
  g[0].toDenseVector(rhs);
  EXPECT_DOUBLE_EQ(rhs[8], -(1.0 + 2.0 - 1.0));  // -c(x)
  // c [0, 3), a 3, b 4 (shrinking the gap to {5, 1}), then the alignment gap {6, 2}.
  ASSERT_EQ(p.gaps().size(), 2u);
  EXPECT_EQ(p.gaps()[0].offset, 5);
  EXPECT_EQ(p.gaps()[0].size, 1);
  EXPECT_EQ(p.gaps()[1].offset, 6);
  EXPECT_EQ(p.gaps()[1].size, 2);
}

TEST(KktLayout, ProblemWithoutActiveCostsHasEmptyKkt) {
  Problem p(0);
  ScalarVariable* x = new ScalarVariable(1.0);
  // With its only cost inactive, x gets no slot although it was added to the problem, and assembly
  // has to cope with a system of size 0.
  scalarPrior(x, 0.0)->setActive(false);
  p.addVariable(x);
  qon_solver::ProtoSparse H[3], g[2];
  bool reuse = false;
  p.assemble(nullptr, H, g, true, reuse);
  EXPECT_EQ(p.kktTotal(), 0);
  EXPECT_EQ(H[0].rows(), 0);
  EXPECT_EQ(H[0].nz(), 0);
}

TEST(KktLayout, IndexListCountsVariablesWithoutOffsetAndRejectsWideLocalIndices) {
  Problem p(0);
  ScalarVariable* inside = new ScalarVariable(0.0);
  ScalarVariable* outside = new ScalarVariable(0.0);
  // The variable left out of the problem comes first, so the one that is in it has local index 1.
  // A list that numbered only the variables with an offset would wrongly give 0.
  LinearCost* cost = touchAll({outside, inside});
  p.addVariable(inside);
  p.updateIndexCaches();
  IndexList list;
  // The return value 2 covers both scalars, while the list keeps an entry just for the one with an
  // offset.
  EXPECT_EQ(Problem::costIndexList(&p, nullptr, cost, list), 2);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].localIndex, 1);
  EXPECT_EQ(list[0].kktIndex, inside->kktOffset());

  // A cost whose stacked tangent vector is wider than a 16-bit local index: throws, never wraps.
  Problem wide(0);
  MatrixVariable* big = new MatrixVariable();
  big->setValue(karvex::Matrix(200, 200));
  ScalarVariable* last = new ScalarVariable(0.0);
  // The matrix takes local indices 0 to 39999 and the scalar gets 40000, above 32767, the largest
  // signed 16-bit value.
  LinearCost* c2 = new LinearCost({big, last}, karvex::Matrix(1, 40001), karvex::Vector(1));
  wide.addVariable(big);
  wide.addVariable(last);
  wide.updateIndexCaches();
  EXPECT_THROW(Problem::costIndexList(&wide, nullptr, c2, list), KvException);
}

TEST(KktAssembly, ParallelEvaluationMatchesSerialSumsAndRunsChunksOnTasks) {
  // 25000 costs on 50 scalars: two tasks of 10000, the caller evaluates the last 5000.
  Problem p(0);
  std::vector<ScalarVariable*> xs;
  for (int i = 0; i < 50; ++i) {
    xs.push_back(new ScalarVariable(0.1 * i));
    p.addVariable(xs.back());
  }
  std::vector<LinearCost*> costs;
  std::vector<std::thread::id> threadOf(25000);
  for (int k = 0; k < 25000; ++k) {
    karvex::Matrix A(1, 2);
    A(0, 0) = 1.0 + 1e-3 * k;
    A(0, 1) = -0.7 + 1e-4 * k;
    karvex::Vector b(1);
    b[0] = 0.01 * k;
    // The two indices never coincide: equality would need 6k + 1 to be divisible by 50, but 6k + 1
    // is odd. Every cost thus couples two different scalars.
    costs.push_back(new LinearCost({xs[k % 50], xs[(k * 7 + 1) % 50]}, A, b));
  }
  p.updateIndexCaches();
  const Problem::CostFunctionSet& set = p.costFunctions();
  ASSERT_EQ(set.size(), 25000u);
  int position = 0;
  std::vector<std::thread::id> threads(25000);
  for (CostFunction* c : set) {
    // Chunks are cut along the set's order, which need not be the order of creation, so the
    // position is counted here. It is captured by value, and each cost writes its own slot of the
    // vector, so the threads need no lock.
    const int at = position++;
    static_cast<LinearCost*>(c)->onEvaluate = [&threads, at] { threads[at] = std::this_thread::get_id(); };
  }
  qon_solver::ProtoSparse H[3], g[2];
  bool reuse = false;
  p.assemble(nullptr, H, g, true, reuse);
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_NE(threads[0], caller);
  EXPECT_NE(threads[10000], caller);
  EXPECT_NE(threads[0], threads[10000]);
  // Positions 9999 and 10000 straddle the boundary between the two tasks, and 20000 is the first
  // one left to the caller.
  EXPECT_EQ(threads[9999], threads[0]);
  EXPECT_EQ(threads[20000], caller);
  EXPECT_EQ(threads[24999], caller);

  // Serial reference, summed in the same set order.
  karvex::Matrix Href(p.kktTotal(), p.kktTotal());
  karvex::Vector gref(p.kktTotal());
  // Gap slots belong to no cost, so their unit diagonal has to be put into the reference by hand.
  for (const KktGap& gap : p.gaps())
    for (int j = 0; j < gap.size; ++j) Href(gap.offset + j, gap.offset + j) = 1.0;
  // The comparison below is exact, and floating-point addition is not associative, so adding the
  // same terms in another order could change the last bits and fail the test.
  for (CostFunction* c : set) {
    c->evaluate();
    IndexList list;
    Problem::costIndexList(&p, nullptr, c, list);
    for (const IndexEntry& e : list) {
      gref[e.kktIndex] += c->gradient()[e.localIndex];
      for (const IndexEntry& f : list) Href(e.kktIndex, f.kktIndex) += c->hessian()(e.localIndex, f.localIndex);
    }
  }
  H[0].compress();
  KvMatrix D;
  H[0].toDenseMatrix(D, false);
  karvex::Vector rhs;
  g[0].toDenseVector(rhs);
  for (KvSize i = 0; i < Href.rows(); ++i) {
    // The assembled right-hand side is the negated gradient, as a Newton step solves H dx = -g.
    EXPECT_EQ(rhs[i], -gref[i]);
    for (KvSize j = 0; j < Href.cols(); ++j) EXPECT_EQ(D(i, j), Href(i, j)) << i << "," << j;
  }
}

TEST(KktAssembly, ExceptionInAParallelChunkSurfaces) {
  Problem p(0);
  ScalarVariable* x = new ScalarVariable(0.0);
  p.addVariable(x);
  for (int k = 0; k < 10001; ++k) scalarPrior(x, 1.0);
  p.updateIndexCaches();
  // The first cost of the set belongs to the one task; the caller evaluates only the last.
  static_cast<LinearCost*>(*p.costFunctions().begin())->onEvaluate = [] { throw std::runtime_error("chunk failed"); };
  qon_solver::ProtoSparse H[3], g[2];
  bool reuse = false;
  // The error is thrown on another thread and has to reach the caller of assemble() with its type
  // and message intact; an exception escaping a plain thread function would end the program.
  try {
    p.assemble(nullptr, H, g, true, reuse);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk failed");
  }
}

TEST(KktAssembly, NonFiniteCostIsAFailureNotAStep) {
  Problem p(0);
  ScalarVariable* x = new ScalarVariable(0.0);
  p.addVariable(x);
  scalarPrior(x, std::nan(""));
  EXPECT_THROW(p.solve(), KvException);
  // The starting value must survive: a NaN step applied before the check would have overwritten
  // it.
  EXPECT_DOUBLE_EQ(x->value(), 0.0);
}
