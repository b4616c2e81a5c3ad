/*
 * Writes small matrix files, reads them back through the triplet and block readers, and checks
 * sizes, values and the line and field named in error messages. A refused file must leave the
 * target matrix unchanged, which is why several cases start from a matrix that already has
 * content. Other tests convert an index and value record, compare printed dumps character by
 * character, and take two stored matrices from file to solution and inverse diagonal. TempFile
 * supplies the input files, errorOf turns an exception into text, and StringOutput collects what a
 * printer writes.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include <unistd.h>

#include "kvcommon/kvexception.h"
#include "numberform.h"
#include "qon_solver/partialinverse.h"
#include "qon_solver/protosparse.h"
#include "qon_solver/solver.h"
#include "qon_solver/sparsexmlmatrix.h"
#include "testmatrices.h"

using qon_solver::ProtoSparse;

namespace {

// Owns a file on disk for as long as the object lives. A temporary TempFile inside a call lasts
// until the full expression ends, so the reader still finds the file; a path kept longer than that
// would point to a removed file.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    static int counter = 0;
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // files of one process apart.
    m_path = (std::filesystem::temp_directory_path() /
              ("qon_solver_io_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".csv"))
                 .string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a reader opens it.
    std::ofstream(m_path) << content;
  }
  ~TempFile() { std::filesystem::remove(m_path); }
  KvString path() const { return KvString(m_path); }

 private:
  std::string m_path;
};

struct StringOutput : qon_solver::PrettyOutput {
  std::string text;
  void print(const char* format, ...) override {
    // A single print call is cut at 511 characters; longer text has to arrive over several calls,
    // which are appended.
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    text += buffer;
  }
};

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KvException& e) {
    return e.what();
  }
  // The fallback text contains none of the expected fragments, so a missing exception shows up as
  // a failed search. Exceptions of other types pass through and fail the test.
  return "no exception";
}

}  // namespace

TEST(TripletReader, ReadsCommaAndBlankSeparatedLines) {
  ProtoSparse A;
  A.readFromCsv(TempFile("0,0,1.5\n2,1,-3\n").path());
  // The size is the largest index plus one: row 2 gives m = 3 and column 1 gives n = 2.
  EXPECT_EQ(A.m(), 3);
  EXPECT_EQ(A.n(), 2);
  ASSERT_EQ(A.elements().size(), 2u);
  EXPECT_EQ(A.elements()[1].value(), -3.0);

  ProtoSparse B(4, 4, ProtoSparse::Dense);
  // Covers blanks as separators, a carriage return, an empty line and a repeated position: (1, 1)
  // becomes 2.5 + 0.5 = 3. The 4 x 4 size is replaced by that of the file.
  B.readFromCsv(TempFile("1 1  2.5e+00\r\n0 1 1\n\n1 1 0.5\n").path());
  EXPECT_EQ(B.mode(), ProtoSparse::Dense);  // mode kept, duplicates summed into the inner matrix
  EXPECT_EQ(B.m(), 2);
  EXPECT_EQ((*B.innerDense())(1, 1), 3.0);

  ProtoSparse empty;
  empty.readFromCsv(TempFile("").path());
  EXPECT_EQ(empty.m(), 0);
  EXPECT_EQ(empty.nz(), 0);
}

TEST(TripletReader, RefusesBadLinesNamingTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0,0,1\nx,1,2\n", ":2: row index"},
      {"0,0,1\n1,-1,2\n", ":2: column index"},
      {"5,5,1\n0,0,1\n1,1,abc\n", ":3: value"},
      {"0,0,nan\n", ":1: value"},
      {"0,0\n", ":1: expected"},
      {"0,0,1,4\n", ":1: expected"},
      {"2147483647,0,1\n", ":1: row index"},
      {"99999999999999999999,0,1\n", ":1: row index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ProtoSparse A(2, 2, ProtoSparse::Sparse);
    A.addElement(1, 1, 7.0);
    const TempFile f(c.first);
    const std::string what = errorOf([&] { A.readFromCsv(f.path()); });
    EXPECT_NE(what.find(c.second), std::string::npos) << what;
    // A refused file leaves the matrix as it was.
    ASSERT_EQ(A.elements().size(), 1u);
    EXPECT_EQ(A.m(), 2);
  }
  ProtoSparse A;
  EXPECT_THROW(A.readFromCsv(KvString("/nonexistent/matrix.csv")), KvException);
}

TEST(BlockReader, ReadsBlocksSkipsCommentsAndChecksRanges) {
  ProtoSparse A;
  // After the block's first row and column come nine values, row by row: 1 0 2, 0 0 0, 3 0 4.
  // Placed at (3, 0) they give a size of 3 + 3 by 0 + 3, and the zeros are not stored.
  A.readFromCsv(TempFile("  ; a comment\n3,0,1,0,2,0,0,0,3,0,4\n").path(), true);
  EXPECT_EQ(A.m(), 6);
  EXPECT_EQ(A.n(), 3);
  A.compress();
  std::vector<std::tuple<int, int, double>> got;
  for (const auto& e : A.elements()) got.emplace_back(e.row(), e.col(), e.value());
  EXPECT_EQ(got, (std::vector<std::tuple<int, int, double>>{{3, 0, 1}, {5, 0, 3}, {3, 2, 2}, {5, 2, 4}}));

  ProtoSparse B(4, 4, ProtoSparse::Dense);
  // With false the size stays 4 x 4: the block at (1, 1) ends exactly at (3, 3). The mode changes
  // to Sparse, unlike with the triplet reader.
  B.readFromCsv(TempFile("\n1,1,1,0,0,0,1,0,0,0,1\n").path(), false);
  EXPECT_EQ(B.mode(), ProtoSparse::Sparse);
  EXPECT_EQ(B.m(), 4);
  EXPECT_EQ(B.elements().size(), 3u);

  ProtoSparse C(4, 4, ProtoSparse::Sparse);
  std::string what = errorOf([&] { C.readFromCsv(TempFile("; c\n2,2,1,0,0,0,1,0,0,0,1\n").path(), false); });
  EXPECT_NE(what.find(":2: element (4, 4) is outside"), std::string::npos) << what;
  what = errorOf([&] { C.readFromCsv(TempFile("0,0,1,0,0,0,x,0,0,0,1\n").path(), true); });
  // Values are numbered from 1 after the two indices, so x is the fifth.
  EXPECT_NE(what.find(":1: value 5"), std::string::npos) << what;
  what = errorOf([&] { C.readFromCsv(TempFile("0,0,1,0,0\n").path(), true); });
  EXPECT_NE(what.find(":1: expected"), std::string::npos) << what;
  what = errorOf([&] { C.readFromCsv(TempFile("-3,0,1,0,0,0,1,0,0,0,1\n").path(), true); });
  EXPECT_NE(what.find(":1: row index"), std::string::npos) << what;
  EXPECT_EQ(C.m(), 4);
}

TEST(SparseXMLMatrix, ConvertsAndChecksTheRecord) {
  qon_solver::SparseXMLMatrix x;
  x.size = {2, 3};
  x.indices = {{0, 2}, {1, 1}, {0, 2}};
  x.values = {1.0, 0.0, 2.0};
  ProtoSparse A;
  x.toProtoSparse(A);
  EXPECT_EQ(A.m(), 2);
  EXPECT_EQ(A.n(), 3);
  // Two elements: the zero is left out, and the repeated (0, 2) stays as two terms until a
  // compress.
  EXPECT_EQ(A.elements().size(), 2u);

  // Row 2 is outside a matrix of 2 rows. The index is then made valid and a value removed, leaving
  // four indices for three values, which is refused as well.
  x.indices.push_back({2, 0});
  x.values.push_back(1.0);
  EXPECT_THROW(x.toProtoSparse(A), KvException);
  x.indices.back() = {1, 0};
  x.values.pop_back();
  EXPECT_THROW(x.toProtoSparse(A), KvException);
  EXPECT_EQ(A.elements().size(), 2u);
}

TEST(PrettyPrint, DumpsAndNumberForms) {
  ProtoSparse A(2, 2, ProtoSparse::Sparse);
  A.addElement(1, 0, 2.5);
  StringOutput out;
  qon_solver::PrettyPrinter printer(&out);
  A.pprint(printer);
  EXPECT_EQ(out.text, "ProtoSparse (Sparse mode) m = 2 n = 2 values = [(1,0)=2.500000E0\t]\n");

  ProtoSparse D(1, 2);
  D.addDenseElement(0, 1, -0.25);
  out.text.clear();
  D.pprint(printer);
  EXPECT_EQ(out.text, "ProtoSparse (Dense mode) m = 1 n = 2 values = matrix[1 x 2] = [[0 -2.500000E-1 ]]\n");

  // A printer without an output must accept the call and drop the text.
  qon_solver::PrettyPrinter silent;
  A.pprint(silent);

  using qon_solver::detail::numberForm;
  // Whole numbers print without an exponent, very large magnitudes as inf with their sign, and
  // 1e-20 as a plain 0.
  EXPECT_EQ(numberForm(3.0), "3");
  EXPECT_EQ(numberForm(-0.25), "-2.500000E-1");
  EXPECT_EQ(numberForm(1e40), "inf");
  EXPECT_EQ(numberForm(-1e36), "-inf");
  EXPECT_EQ(numberForm(0.1), "1.000000E-1");
  EXPECT_EQ(numberForm(1e-20), "0");
  EXPECT_EQ(numberForm(std::nan("")), "nan");
}

TEST(SharedMatrices, Bcsstk01SymmetricLowerTriangle) {
  ProtoSparse L;
  L.readFromCsv(KvString(testing_sparse::sharedData("matrices/bcsstk01.txt")));
  ASSERT_EQ(L.m(), 48);
  ASSERT_EQ(L.n(), 48);
  EXPECT_EQ(L.elements().size(), 224u);

  // Full symmetric dense reference from the lower triangle.
  testing_sparse::Dense D(48, 48);
  for (const auto& e : L.elements()) D(e.row(), e.col()) = D(e.col(), e.row()) = e.value();
  ProtoSparse upper(L);
  // Transposing the lower triangle gives the upper one that the Cholesky calls take; it also
  // breaks the column-major order, so compress follows.
  upper.transposeSelf();
  upper.compress();

  std::vector<double> b(48);
  for (int i = 0; i < 48; ++i) b[i] = 1.0 + i % 5;
  qon_solver::Solver solver;
  KvVector x(48), bv(48, b.data());
  solver.solveGeneric(upper, x, bv, true, nullptr, true);
  const auto r = testing_sparse::multiply(D, std::vector<double>(x.data(), x.data() + 48));
  // The largest b is 1 + 4 = 5, so the residual may reach 5e-8; the residual uses the full
  // symmetric D, not the triangle that was solved.
  for (int i = 0; i < 48; ++i) EXPECT_NEAR(r[i], b[i], 1e-8 * testing_sparse::maxAbs(b));

  const testing_sparse::Dense inv = testing_sparse::inverse(D);
  KvVector d(48);
  qon_solver::partialInverseChol(upper, d);
  for (int i = 0; i < 48; ++i) EXPECT_NEAR(d[i], inv(i, i), 1e-7 * std::fabs(inv(i, i)));
}

TEST(SharedMatrices, West0067Unsymmetric) {
  ProtoSparse A;
  A.readFromCsv(KvString(testing_sparse::sharedData("matrices/west0067.txt")));
  ASSERT_EQ(A.m(), 67);
  ASSERT_EQ(A.n(), 67);
  EXPECT_EQ(A.elements().size(), 294u);  // 299 lines, five of them repeated and summed
  const testing_sparse::Dense D = testing_sparse::toDense(A);
  std::vector<double> b(67);
  for (int i = 0; i < 67; ++i) b[i] = std::cos(0.3 * i);
  qon_solver::Solver solver;
  KvVector x(67), bv(67, b.data());
  solver.solveGeneric(A, x, bv, false, nullptr, true);
  const auto r = testing_sparse::multiply(D, std::vector<double>(x.data(), x.data() + 67));
  for (int i = 0; i < 67; ++i) EXPECT_NEAR(r[i], b[i], 1e-10);

  const testing_sparse::Dense inv = testing_sparse::inverse(D);
  KvVector d(67);
  qon_solver::partialInverseLU(A, d);
  // The 1 + |inv| mixes absolute and relative error, so an entry close to zero does not demand an
  // impossibly small difference.
  for (int i = 0; i < 67; ++i) EXPECT_NEAR(d[i], inv(i, i), 1e-8 * (1 + std::fabs(inv(i, i))));
}
