/*
 * Exercises ProtoSparse, a matrix kept either as a list of triplets or as a dense inner matrix:
 * adding, compressing, editing, comparing, multiplying and exporting. Added triplets wait in the
 * list, possibly repeated, until compress sorts them by column and row and sums equal positions;
 * in dense mode they are folded into the inner matrix. Because floating-point sums depend on the
 * order of their terms, compress is held to a simple serial reference bit for bit, for several
 * thread counts. Many tests run the same steps in both modes and require equal results.
 */
#include "qon_solver/protosparse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "kvcommon/kvexception.h"
#include "parallelsort.h"
#include "testmatrices.h"

using qon_solver::MatrixElement;
using qon_solver::ProtoSparse;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the stored order and repeated positions, so comparing the result checks sorting and
// merging as well as values.
std::vector<std::tuple<int, int, double>> triplets(const ProtoSparse& A) {
  std::vector<std::tuple<int, int, double>> t;
  for (const auto& e : A.elements()) t.emplace_back(e.row(), e.col(), e.value());
  return t;
}

}  // namespace

TEST(MatrixElement, KeyOrdersColumnMajorAndComparisonsIgnoreValues) {
  const MatrixElement a(5, 0, 1.0), b(0, 1, 2.0), c(1, 1, 3.0);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The column sits in the upper 32 bits and the row in the lower ones, so comparing keys orders
  // by column first: (5, 0) has key 5, below the 2^32 of (0, 1).
  EXPECT_EQ(b.key(), (int64_t(1) << 32) + 0);
  EXPECT_EQ(MatrixElement(2, 3, 1.0), MatrixElement(2, 3, -7.0));
  // Indices near the 32-bit limit must come back unchanged, without the row spilling into the
  // column half.
  MatrixElement::Index big(0x7ffffffe, 0x7ffffffd);
  EXPECT_EQ(big.row(), 0x7ffffffe);
  EXPECT_EQ(big.col(), 0x7ffffffd);
  MatrixElement d, e(1, 1, 3.0);
  EXPECT_EQ(d.key(), 0);
  d.set(4, 9, 2.5);
  d.swap(e);
  EXPECT_EQ(d.row(), 1);
  EXPECT_EQ(d.value(), 3.0);
  EXPECT_EQ(e.col(), 9);
}

TEST(ProtoSparseCompress, SumsSortsAndDropsCancelledEntries) {
  ProtoSparse A(3, 4, ProtoSparse::Sparse);
  // 1 - 1 gives exactly zero, so the position vanishes from the list instead of staying as a
  // stored zero.
  A.addElement(2, 3, 1.0);
  A.addElement(2, 3, -1.0);
  A.addElement(0, 0, 5.0);
  A.compress();
  EXPECT_EQ(triplets(A), (std::vector<std::tuple<int, int, double>>{{0, 0, 5.0}}));

  ProtoSparse B(2, 2, ProtoSparse::Sparse);
  // Zeros and NaNs are turned away on adding; the list stays empty even before compress.
  B.addElement(1, 1, 0.0);
  B.addElement(1, 1, kNaN);
  EXPECT_EQ(B.elements().size(), 0u);
  B.addElement(1, 0, 1.0);
  B.addElement(0, 1, 2.0);
  B.addElement(0, 0, 3.0);
  B.addElement(1, 0, 0.5);
  EXPECT_FALSE(B.isCompressed());
  B.compress();
  EXPECT_TRUE(B.isCompressed());
  EXPECT_EQ(triplets(B), (std::vector<std::tuple<int, int, double>>{{0, 0, 3.0}, {1, 0, 1.5}, {0, 1, 2.0}}));

  // Sums below sqrt(1e-307) and sums that became NaN are dropped.
  ProtoSparse C(2, 2, ProtoSparse::Sparse);
  // The threshold is about 3.2e-154, so 1e-160 falls below it and 1e-150 stays. Infinities are
  // accepted on adding, and their sum, inf - inf, is the NaN that compress has to drop.
  C.addElement(0, 0, 1e-160);
  C.addElement(1, 1, std::numeric_limits<double>::infinity());
  C.addElement(1, 1, -std::numeric_limits<double>::infinity());
  C.addElement(0, 1, 1e-150);
  C.compress();
  EXPECT_EQ(triplets(C), (std::vector<std::tuple<int, int, double>>{{0, 1, 1e-150}}));
}

TEST(ProtoSparseCompress, ParallelSortGivesTheSerialResultExactly) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> idx(0, 299);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  ProtoSparse A(300, 300, ProtoSparse::Sparse);
  // 200,000 draws over 90,000 positions give about 2.2 terms per position, so most of the work
  // includes real sums.
  for (int k = 0; k < 200000; ++k) A.addElement(idx(rng), idx(rng), val(rng));
  ProtoSparse B(A);
  A.compressWith(1);
  B.compressWith(5);
  ASSERT_EQ(A.elements().size(), B.elements().size());
  for (size_t k = 0; k < A.elements().size(); ++k) {
    ASSERT_EQ(A.elements()[k].key(), B.elements()[k].key());
    // Exact equality holds only if both runs add the terms of a position in the same order; a
    // tolerance would hide a parallel sort that reorders duplicates.
    ASSERT_EQ(A.elements()[k].value(), B.elements()[k].value());
  }
  EXPECT_TRUE(B.isCompressed());
}

namespace {

/// What compress did before it bucketed: a stable sort by key, then runs of equal keys summed in
/// list order, sums below sqrt(1e-307) in magnitude (and NaN sums) dropped.
std::vector<MatrixElement> stableSortThenMerge(std::vector<MatrixElement> e) {
  // Stability matters: equal keys must stay in list order, because that order fixes the rounding
  // of the sum.
  std::stable_sort(e.begin(), e.end(), [](const MatrixElement& a, const MatrixElement& b) { return a.key() < b.key(); });
  std::vector<MatrixElement> out;
  for (size_t i = 0; i < e.size();) {
    double sum = e[i].value();
    size_t j = i + 1;
    for (; j < e.size() && e[j].key() == e[i].key(); ++j) sum += e[j].value();
    // A NaN compares false with >=, so this one test drops both tiny and NaN sums.
    if (std::fabs(sum) >= ProtoSparse::kMergeThreshold) out.emplace_back(e[i].index(), sum);
    // Jumps past the whole run, so each key is summed once.
    i = j;
  }
  return out;
}

/// count triplets drawn from `distinct` random positions of an m x n matrix (rows and columns
/// from the given pickers), shuffled; values span 16 orders of magnitude, so a sum depends on the
/// order of its terms. Some positions cancel exactly, some sum to NaN or to a tiny value.
template <typename Pick>
std::vector<MatrixElement> duplicatedTriplets(size_t count, size_t distinct, unsigned seed, Pick pick) {
  // A fixed seed repeats the same list on each run. distinct must be at least 3, as e[1] and e[2]
  // are used below, and the matrix needs two columns or more.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0), exponent(-8.0, 8.0);
  std::vector<MatrixElement> e;
  for (size_t k = 0; k < distinct; ++k) {
    const auto [row, col] = pick(rng);
    e.emplace_back(row, col, mantissa(rng) * std::pow(10.0, exponent(rng)));
  }
  // Adds one negated copy for every fiftieth position: with distinct = 4000 that is 80 copies, of
  // elements 0, 7, 14 and so on up to 553.
  for (size_t k = 0; k < distinct / 50; ++k) {
    const MatrixElement& a = e[k * 7 % distinct];
    e.emplace_back(a.index(), -a.value());  // cancels when a has no other duplicate
  }
  // Both infinities land on one position, so its sum is NaN whatever other finite terms it has and
  // in whatever order they are added.
  e.emplace_back(e[1].index(), std::numeric_limits<double>::infinity());
  e.emplace_back(e[1].index(), -std::numeric_limits<double>::infinity());
  // Goes into the same row but another column than e[2], usually a position of its own, where
  // 1e-160 lies below the merge threshold.
  e.emplace_back(e[2].row(), e[2].col() == 0 ? 1 : 0, 1e-160);
  // Draws from the first distinct elements alone, so the filling consists of duplicates. For the
  // short list, 200 + 4 + 3 elements exist by now and 93 duplicates bring it to 300.
  std::uniform_int_distribution<size_t> any(0, distinct - 1);
  while (e.size() < count) e.emplace_back(e[any(rng)].index(), mantissa(rng) * std::pow(10.0, exponent(rng)));
  // Spreads equal keys over the list; otherwise the original elements would come before their
  // duplicates.
  std::shuffle(e.begin(), e.end(), rng);
  return e;
}

}  // namespace

TEST(ProtoSparseCompress, BucketedCompressEqualsStableSortThenMergeBitForBit) {
  using Rng = std::mt19937_64;
  auto uniform = [](int32_t m, int32_t n) {
    // m and n are captured by value, since the returned picker is used after this call has ended.
    return [m, n](Rng& rng) {
      // The order of these two draws is up to the compiler, so the lists may differ between
      // builds; the reference is computed from the same list, so the comparison still holds.
      return std::pair<int32_t, int32_t>(std::uniform_int_distribution<int32_t>(0, m - 1)(rng),
                                         std::uniform_int_distribution<int32_t>(0, n - 1)(rng));
    };
  };
  const int32_t huge = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* name;
    int32_t m, n;
    std::vector<MatrixElement> input;
  };
  std::vector<Case> cases = {
      {"square, 30% duplicates", 3000, 3000, duplicatedTriplets(300000, 210000, 1, uniform(3000, 3000))},
      {"many duplicates of few positions", 400, 300, duplicatedTriplets(120000, 4000, 2, uniform(400, 300))},
      {"tall", 300000, 3, duplicatedTriplets(100000, 60000, 3, uniform(300000, 3))},
      {"wide", 3, 300000, duplicatedTriplets(100000, 60000, 4, uniform(3, 300000))},
      {"huge and nearly empty", huge, huge, duplicatedTriplets(6000, 4000, 5, uniform(huge, huge))},
      {"short list", 50, 50, duplicatedTriplets(300, 200, 6, uniform(50, 50))},
      {"one column holding most", 300000, 100, duplicatedTriplets(200000, 150000, 7, [](Rng& rng) {
         const int32_t row = std::uniform_int_distribution<int32_t>(0, 299999)(rng);
         // Nine rows in ten go to column 7 and the rest spread over columns 0, 10, ..., 90: row
         // 123 goes to column 7, row 120 to column 20. Splitting work by column alone would be
         // very uneven here.
         return std::pair<int32_t, int32_t>(row, row % 10 ? 7 : row % 100);
       })},
  };
  // Outside the matrix (callers' fault, not checked): still ordered by key as before.
  Case outside{"indices outside the matrix", 500, 500, duplicatedTriplets(50000, 30000, 8, uniform(500, 500))};
  // Overwrites two elements, so the length stays 50,000: one has a negative row, the other a
  // column past the end.
  outside.input[10].set(-1, 3, 1.0);
  outside.input[20].set(7, 600, 2.0);
  cases.push_back(outside);
  // The input is its own expected result: sorted, free of repeats and with no value below the
  // threshold.
  Case sorted{"already compressed", 3000, 3000, stableSortThenMerge(cases[0].input)};
  cases.push_back(sorted);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<MatrixElement> expected = stableSortThenMerge(c.input);
    // A ProtoSparse of 2^31 - 1 columns would reserve room for 2^37 triplets: that one goes
    // to the list function that compress calls.
    const bool viaMatrix = c.m < huge;
    // 1 is the serial path, 4 a fixed number of threads, and 0 leaves the number to the library.
    for (unsigned threads : {1u, 4u, 0u}) {
      SCOPED_TRACE(threads);
      std::vector<MatrixElement> result;
      if (viaMatrix) {
        ProtoSparse A(c.m, c.n, ProtoSparse::Sparse);
        for (const auto& e : c.input) A.addElement(e.row(), e.col(), e.value());
        // Confirms that addElement turned none away; a zero or NaN in the input would make the
        // lists differ before compress even runs.
        ASSERT_EQ(A.elements().size(), c.input.size());
        A.compressWith(threads);
        result = A.elements();
      } else {
        result = c.input;
        const unsigned t = threads ? threads : qon_solver::detail::sortThreads(result.size());
        // sortAndSum works in place and returns how many elements remain, so the tail beyond that
        // count is cut off.
        result.resize(
            qon_solver::detail::sortAndSum(result.data(), result.size(), c.m, c.n, t, ProtoSparse::kMergeThreshold));
      }
      ASSERT_EQ(result.size(), expected.size());
      for (size_t k = 0; k < expected.size(); ++k) {
        ASSERT_EQ(result[k].key(), expected[k].key()) << k;
        // Comparing bits makes a difference in the last place of a sum visible.
        ASSERT_EQ(std::bit_cast<uint64_t>(result[k].value()), std::bit_cast<uint64_t>(expected[k].value())) << k;
      }
    }
  }
}

// A single column or row is stored densely by default. Triplets added in dense mode count as
// pending until a reading call folds them in.
TEST(ProtoSparseModes, VectorShapesAreDenseAndPendingTripletsFoldIn) {
  ProtoSparse v(5, 1);
  EXPECT_EQ(v.mode(), ProtoSparse::Dense);
  v.addElement(0, 0, 2.0);
  v.addDenseElement(0, 0, 1.0);
  KvVector d;
  // Folds the pending 2.0 into the stored 1.0, giving 3.0; a 5 x 1 matrix has a diagonal of length
  // one.
  v.getDiagonal(d);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], 3.0);
  EXPECT_TRUE(v.isCompressed());

  ProtoSparse D(2, 2, ProtoSparse::Dense);
  D.addDenseElement(0, 0, 1.0);
  D.addDenseElement(1, 1, kNaN);
  D.addElement(1, 0, 4.0);
  // The NaN is ignored, and the pending (1, 0) counts together with (0, 0).
  EXPECT_EQ(D.nz(), 2);

  D.makeSparse(true);
  EXPECT_FALSE(D.isDense());
  EXPECT_EQ(triplets(D), (std::vector<std::tuple<int, int, double>>{{0, 0, 1.0}, {1, 0, 4.0}}));
  D.setMode(ProtoSparse::Dense);
  ASSERT_TRUE(D.isDense());
  EXPECT_EQ((*D.innerDense())(1, 0), 4.0);
  EXPECT_THROW(D.addDenseElement(2, 0, 1.0), KvException);
}

TEST(ProtoSparseConstruction, FromKvMatrix) {
  const double row[] = {1, 0, 3, 4};
  ProtoSparse r(KvMatrix(1, 4, 4, row), false);
  EXPECT_EQ(r.mode(), ProtoSparse::Dense);
  EXPECT_EQ(r.m(), 1);
  EXPECT_EQ(r.n(), 4);
  EXPECT_EQ((*r.innerDense())(0, 3), 4.0);

  const double sq[] = {1, 2, 0, 4, 5, 6, 0, 8, 9};
  ProtoSparse s(KvMatrix(3, 3, 3, sq), false);
  EXPECT_EQ(s.mode(), ProtoSparse::Sparse);
  // Nine values of which two are zero leave seven elements.
  EXPECT_EQ(s.elements().size(), 7u);
  EXPECT_TRUE(s.isCompressed());
  ProtoSparse t(KvMatrix(3, 3, 3, sq), true);
  KvMatrix back;
  // Built transposed and exported transposed, the matrix must return to the original row-by-row
  // layout.
  t.toDenseMatrix(back, true);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(back(i, j), sq[i * 3 + j]);

  ProtoSparse copy(s);
  // Self-assignment must not empty the list, and scaling the copy must leave s untouched, which
  // shows that they share no storage.
  copy = copy;
  copy.scalarMultiplication(2.0);
  EXPECT_EQ(copy.elements()[0].value(), 2.0);
  EXPECT_EQ(s.elements()[0].value(), 1.0);
}

TEST(ProtoSparseEditing, SetSizeTransposeAndBlocks) {
  ProtoSparse A(3, 3, ProtoSparse::Sparse);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) A.addElement(i, j, 1.0 + i * 3 + j);
  // Removes elements with a row or column of 2. The rest keep the order in which they were added,
  // row by row here, since setSize does not sort.
  A.setSize(2, 2);
  EXPECT_EQ(triplets(A), (std::vector<std::tuple<int, int, double>>{{0, 0, 1}, {0, 1, 2}, {1, 0, 4}, {1, 1, 5}}));
  A.transposeSelf();
  A.compress();
  EXPECT_EQ(triplets(A), (std::vector<std::tuple<int, int, double>>{{0, 0, 1}, {1, 0, 2}, {0, 1, 4}, {1, 1, 5}}));

  const double m[] = {1, 2, 3, 4, 5, 6};
  const KvMatrix M(2, 3, 3, m);
  ProtoSparse S(5, 5, ProtoSparse::Sparse), D(5, 5, ProtoSparse::Dense);
  // Applies the same overlapping blocks and vectors to a triplet matrix and a dense one, so terms
  // that pile up on one position must give the same sum either way.
  for (ProtoSparse* P : {&S, &D}) {
    P->addDenseMatrix(M, 1, 1, false);
    P->addDenseMatrix(M, 2, 0, true);
    KvVector v(2);
    v[0] = 7;
    v[1] = 8;
    P->addDenseVector(v, 0, 3, ProtoSparse::Column);
    P->addDenseVector(v, 4, 3, ProtoSparse::Row);
  }
  KvMatrix a, b;
  S.toDenseMatrix(a, false);
  D.toDenseMatrix(b, false);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_EQ(a(i, j), b(i, j)) << i << "," << j;
  EXPECT_EQ(a(1, 3), 3.0 + 8.0);  // block element (0, 2) plus the column vector's second value
  EXPECT_EQ(a(4, 0), 3.0);        // transposed block: M(0, 2) lands at (2 + 2, 0 + 0)
  EXPECT_TRUE(S.isEqual(D, 0.0) == false);  // one of them has an inner matrix
  // A 2 x 3 block at (4, 4) would reach row 5 and column 6 of a 5 x 5 matrix.
  EXPECT_THROW(D.addDenseMatrix(M, 4, 4, false), KvException);
}

TEST(ProtoSparseQueries, DiagnosticsAndComparisons) {
  ProtoSparse A(3, 3, ProtoSparse::Sparse);
  A.addElement(0, 0, 1.0);
  A.addElement(2, 1, 1.0);
  std::vector<int32_t> rows, cols;
  A.getEmptyRowsAndCols(rows, cols);
  // The elements sit in rows 0 and 2 and in columns 0 and 1, which leaves row 1 and column 2
  // empty; (1, 1) is also the first missing diagonal entry.
  EXPECT_EQ(rows, std::vector<int32_t>{1});
  EXPECT_EQ(cols, std::vector<int32_t>{2});
  EXPECT_EQ(A.invalidDiagIndex(), 1);
  EXPECT_FALSE(A.isValid());
  int r = -1, c = -1;
  EXPECT_FALSE(A.isCompletelyValid(r, c));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(c, 1);

  ProtoSparse B(2, 2, ProtoSparse::Sparse);
  B.addElement(0, 0, 1.0);
  B.addElement(1, 1, 2.0);
  B.addElement(1, 0, std::numeric_limits<double>::infinity());
  // The infinity was added last of three, yet the index is 1, so this is not its place in the
  // order of adding.
  EXPECT_EQ(B.getInvalidIndex(), 1);
  EXPECT_FALSE(B.isCompletelyValid(r, c));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(c, 0);

  ProtoSparse P(2, 2, ProtoSparse::Sparse), Q(2, 2, ProtoSparse::Sparse);
  P.addElement(0, 0, 1.0);
  Q.addElement(1, 1, 1.0 + 1e-12);
  // The values differ by 1e-12, inside the first tolerance and outside the second.
  EXPECT_TRUE(P.isEqual(Q, 1e-9));  // positions are not compared
  EXPECT_FALSE(P.isEqual(Q, 1e-15));
}

TEST(ProtoSparseProducts, MatchDenseReferenceInBothModes) {
  const testing_sparse::Dense Dm = testing_sparse::unsymmetricDominant(7, 0.4, 11);
  ProtoSparse S = testing_sparse::fromDense(Dm);
  // Leaves (3, 4) with two terms. The copy is taken before any compress, so both modes have to add
  // the 0.25 themselves, as the reference loop does.
  S.addElement(3, 4, 0.25);  // a pending duplicate
  ProtoSparse D(S);
  D.makeDense();
  KvMatrix X(7, 2), Ys(7, 2), Yd(7, 2);
  for (int i = 0; i < 7; ++i) {
    X(i, 0) = i + 1.0;
    X(i, 1) = -0.5 * i;
  }
  S.multiplyDense(X, Ys);
  D.multiplyDense(X, Yd);
  for (int i = 0; i < 7; ++i)
    for (int k = 0; k < 2; ++k) {
      double ref = 0.0;
      for (int j = 0; j < 7; ++j) ref += (Dm(i, j) + (i == 3 && j == 4 ? 0.25 : 0.0)) * X(j, k);
      EXPECT_NEAR(Ys(i, k), ref, 1e-12);
      EXPECT_NEAR(Yd(i, k), ref, 1e-12);
    }
  KvVector v;
  // Offset 8 in a 7 x 7 matrix is 1 * 7 + 1, the element (1, 1). Of 49 positions, offset 48 leaves
  // room for one value, so asking for two is refused.
  D.toDenseVectorSub(v, 8, 3);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], Dm(1, 1));
  EXPECT_THROW(D.toDenseVectorSub(v, 48, 2), KvException);
}

TEST(ProtoSparseExport, CompressedColumnsAndRangeChecks) {
  ProtoSparse A(3, 3, ProtoSparse::Sparse);
  A.addElement(2, 2, 1.0);
  A.addElement(0, 0, 2.0);
  A.addElement(1, 0, 3.0);
  const auto cc = A.toCompressedColumns();  // works on a compressed copy
  EXPECT_FALSE(A.isCompressed());
  // Column j occupies the entries from colPtr[j] up to colPtr[j + 1]: column 0 has two, column 1
  // none (2 to 2) and column 2 one.
  EXPECT_EQ(cc.colPtr, (std::vector<int32_t>{0, 2, 2, 3}));
  EXPECT_EQ(cc.rowIndex, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(cc.values, (std::vector<double>{2.0, 3.0, 1.0}));

  ProtoSparse bad(2, 2, ProtoSparse::Sparse);
  // In sparse mode adding does not check the range; the error appears when the list is converted,
  // where row 2 would be written past the end.
  bad.addElement(2, 0, 1.0);
  EXPECT_THROW(bad.toCompressedColumns(), KvException);
  KvMatrix M;
  EXPECT_THROW(bad.toDenseMatrix(M, false), KvException);
  EXPECT_THROW(bad.makeDense(), KvException);
  // 32 * (2 + 2) would be 128, so small matrices get a larger reservation of 1024.
  EXPECT_EQ(qon_solver::defaultReservation(2, 2), 1024);
  EXPECT_EQ(qon_solver::defaultReservation(100000, 100000), 32 * 200000);
}

TEST(ProtoSparseConstruction, DefaultReservationOfTheLargestSizesDoesNotOverflow) {
  // 32 m n exceeds 64 bits here; the rule's answer is 32 (m + n).
  const int64_t huge = std::numeric_limits<int32_t>::max();
  // 64 * (2^31 - 1) is about 1.4e11, too large for 32 bits, so the sizes are passed as 64-bit
  // values.
  EXPECT_EQ(qon_solver::defaultReservation(huge, huge), 32 * 2 * huge);
  // With one column the answer is 32 * 2^31 = 2^36; the sum m + n is already one more than a
  // signed 32-bit integer can hold.
  EXPECT_EQ(qon_solver::defaultReservation(huge, 1), 32 * (huge + 1));
}
