// Reading ProtoSparse matrices from text files (outside input: every line is checked) and the
// readable dump.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "densehelpers.h"
#include "numberform.h"
#include "qon_solver/protosparse.h"
#include "qon_solver/sparsexmlmatrix.h"

namespace qon_solver {

namespace {

// Held in 64 bits so that sums such as row + 3 and the range tests in both readers can't overflow;
// values are narrowed to int32_t only once they are known to fit.
constexpr int64_t kMaxIndex = std::numeric_limits<int32_t>::max();

// Does not return, so the readers can use a parsed value straight after its check without an else
// branch.
[[noreturn]] void badLine(const KvString& path, int64_t line, const std::string& why) {
  throw KvException(KRV_INVALIDPARAM, std::string(path.c_str()) + ":" + std::to_string(line) + ": " + why);
}

// A carriage return counts as blank, so the empty lines of a file with CRLF line ends are skipped
// too.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

std::string trim(const std::string& text) {
  const size_t a = text.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return std::string();
  const size_t b = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(a, b - a + 1);
}

/// A non-negative decimal index; false for signs, garbage or values above limit.
bool parseIndex(const std::string& field, int64_t limit, int64_t& out) {
  const std::string t = trim(field);
  // Eighteen digits stay below 2^63 - 1 (about 9.2e18), so the sum below can't overflow before it
  // is compared with limit. Leading zeros count towards the length.
  if (t.empty() || t.size() > 18) return false;
  int64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v > limit) return false;
  out = v;
  return true;
}

/// A finite double filling the whole field.
bool parseValue(const std::string& field, double& out) {
  const std::string t = trim(field);
  if (t.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The end test refuses trailing text such as "1.5x". The finiteness test refuses "nan", "inf"
  // and numbers too large for a double, such as 1e999, for which strtod returns infinity.
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

/// Fields separated by commas, or by white space when the line has no comma.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  // One comma anywhere switches the whole line to comma mode. Empty fields are kept there: "1,,3"
  // gives three fields whose second one the parsers refuse, and "1,2,3," gives four, which fails
  // the readers' count. Blanks around a field are left for trim.
  if (line.find(',') != std::string::npos) {
    size_t start = 0;
    for (;;) {
      const size_t comma = line.find(',', start);
      fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    size_t pos = 0;
    while ((pos = line.find_first_not_of(" \t\r\v\f", pos)) != std::string::npos) {
      const size_t end = line.find_first_of(" \t\r\v\f", pos);
      fields.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      // At the last field end is npos; searching from npos finds nothing, which ends the loop.
      pos = end;
    }
  }
  return fields;
}

bool isComment(const std::string& line) {
  const size_t a = line.find_first_not_of(" \t\r\n\v\f");
  return a != std::string::npos && line[a] == ';';
}

void openOrThrow(std::ifstream& in, const KvString& path) {
  in.open(path.c_str());
  if (!in.is_open())
    throw KvException(KRV_NOFILEOPEN, std::string("cannot open matrix file \"") + path.c_str() + "\"");
}

}  // namespace

// Takes one entry per line and derives the size from the largest indices: entries at (0, 0) and
// (4, 2) give a 5 x 3 matrix, while a file without entries gives 0 x 0 because the maxima start at
// -1. Lines starting with ';' are refused here, unlike in the block reader.
void ProtoSparse::readFromCsv(const KvString& path) {
  std::ifstream in;
  openOrThrow(in, path);
  std::vector<MatrixElement> read;
  int64_t maxRow = -1, maxCol = -1;
  std::string line;
  int64_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (isBlank(line)) continue;
    const std::vector<std::string> f = splitFields(line);
    if (f.size() != 3) badLine(path, lineNo, "expected row, column and value");
    int64_t row = 0, col = 0;
    double v = 0.0;
    // Indices up to 2^31 - 2 so that the size (index + 1) fits in 32 bits.
    if (!parseIndex(f[0], kMaxIndex - 1, row)) badLine(path, lineNo, "row index is not in 0.." + std::to_string(kMaxIndex - 1));
    if (!parseIndex(f[1], kMaxIndex - 1, col)) badLine(path, lineNo, "column index is not in 0.." + std::to_string(kMaxIndex - 1));
    if (!parseValue(f[2], v)) badLine(path, lineNo, "value is not a finite number");
    read.emplace_back(static_cast<int32_t>(row), static_cast<int32_t>(col), v);
    maxRow = std::max(maxRow, row);
    maxCol = std::max(maxCol, col);
  }
  // The loop ends at the end of the file and on a read error alike; only bad() tells a truncated
  // read from a complete one.
  if (in.bad()) throw KvException(KRV_ERROR, std::string("error reading \"") + path.c_str() + "\"");

  // The mode must be saved before it is overwritten below. Until this point the entries live in a
  // local vector, so a bad line leaves the matrix as it was.
  const Mode previous = m_mode;
  clear();
  m_dense.reset();
  m_mode = Sparse;
  m_m = static_cast<int32_t>(maxRow + 1);
  m_n = static_cast<int32_t>(maxCol + 1);
  m_elements.swap(read);
  if (previous == Dense)
    makeDense();
  else
    makeSparse(true);
}

// Takes one 3 x 3 block per line: the row and column of its top left corner, then nine values.
// Without resize the present size stays and is a limit. The matrix ends in Sparse mode whatever it
// was before, and overlapping blocks leave several elements at the same position.
void ProtoSparse::readFromCsv(const KvString& path, bool resize) {
  std::ifstream in;
  openOrThrow(in, path);
  int64_t m = resize ? 0 : m_m, n = resize ? 0 : m_n;
  std::vector<MatrixElement> read;
  std::string line;
  int64_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (isBlank(line) || isComment(line)) continue;
    const std::vector<std::string> f = splitFields(line);
    if (f.size() != 11) badLine(path, lineNo, "expected row, column and nine values");
    int64_t row = 0, col = 0;
    // The block reaches up to row + 2, so the size can become row + 3, which must still fit in 32
    // bits.
    if (!parseIndex(f[0], kMaxIndex - 3, row)) badLine(path, lineNo, "row index is not in 0.." + std::to_string(kMaxIndex - 3));
    if (!parseIndex(f[1], kMaxIndex - 3, col)) badLine(path, lineNo, "column index is not in 0.." + std::to_string(kMaxIndex - 3));
    double a[9];
    for (int k = 0; k < 9; ++k)
      if (!parseValue(f[static_cast<size_t>(k) + 2], a[k])) badLine(path, lineNo, "value " + std::to_string(k + 1) + " is not a finite number");
    // The size covers the whole block even where its values are zero: a block at (4, 0) makes the
    // matrix at least 7 x 3.
    if (resize) {
      m = std::max(m, row + 3);
      n = std::max(n, col + 3);
    }
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i) {
        // The nine values come row by row, while the loops append them column by column. The sixth
        // value, a[5], is reached with i = 1 and k = 2 and lands at (row + 1, col + 2).
        const double v = a[i * 3 + k];
        // Zeros are dropped before the range test, so a block may hang over the edge of a matrix
        // of fixed size as long as the values outside are zero.
        if (v == 0.0) continue;
        if (row + i >= m || col + k >= n)
          badLine(path, lineNo, "element (" + std::to_string(row + i) + ", " + std::to_string(col + k) +
                                    ") is outside the " + std::to_string(m) + " x " + std::to_string(n) + " matrix");
        read.emplace_back(static_cast<int32_t>(row + i), static_cast<int32_t>(col + k), v);
      }
  }
  if (in.bad()) throw KvException(KRV_ERROR, std::string("error reading \"") + path.c_str() + "\"");
  // Every line has been accepted by now; an exception before this leaves the matrix unchanged.
  m_elements.clear();
  m_dense.reset();
  m_mode = Sparse;
  m_m = static_cast<int32_t>(m);
  m_n = static_cast<int32_t>(n);
  m_elements.swap(read);
}

void ProtoSparse::pprint(PrettyPrinter& printer) const {
  PrettyOutput* out = printer.output;
  if (!out) return;
  // Strings are printed through "%s" so that a percent sign in them isn't taken for a format.
  auto text = [out](const std::string& s) { out->print("%s", s.c_str()); };
  auto number = [out](int v) { out->print("%d", v); };
  if (m_mode == Sparse) {
    text("ProtoSparse (Sparse mode)");
    text(" m = ");
    number(m_m);
    text(" n = ");
    number(m_n);
    text(" values = [");
    for (const auto& e : m_elements) {
      text("(");
      number(e.row());
      text(",");
      number(e.col());
      text(")=");
      text(detail::numberForm(e.value()));
      text("\t");
    }
    text("]\n");
  } else if (m_mode == Dense) {
    text("ProtoSparse (Dense mode)");
    text(" m = ");
    number(m_m);
    text(" n = ");
    number(m_n);
    text(" values = ");
    // Dense mode without a stored matrix prints as 0 x 0 instead of dereferencing null.
    const KvMatrix* d = m_dense.get();
    const int rows = d ? static_cast<int>(d->rows()) : 0, cols = d ? static_cast<int>(d->cols()) : 0;
    out->print("matrix[%d x %d] = ", rows, cols);
    text("[");
    for (int r = 0; r < rows; ++r) {
      text("[");
      for (int c = 0; c < cols; ++c) out->print("%s ", detail::numberForm((*d)(r, c)).c_str());
      text("]");
    }
    text("]");
    text("\n");
  } else {
    text("ProtoSparse (Unknown mode)\n");
  }
}

// ---------------------------------------------------------------------------------------------

void SparseXMLMatrix::toProtoSparse(ProtoSparse& out) const {
  if (size.size() != 2 || size[0] < 0 || size[1] < 0)
    throw KvException(KRV_INVALIDPARAM, "SparseXMLMatrix: the size must be two non-negative numbers");
  if (indices.size() != values.size())
    throw KvException(KRV_INVALIDPARAM, "SparseXMLMatrix: " + std::to_string(indices.size()) + " index pairs but " +
                                            std::to_string(values.size()) + " values");
  for (size_t k = 0; k < indices.size(); ++k) {
    const auto& ix = indices[k];
    if (ix.first < 0 || ix.second < 0 || ix.first >= size[0] || ix.second >= size[1])
      throw KvException(KRV_INVALIDPARAM, "SparseXMLMatrix: entry " + std::to_string(k) + " (" +
                                              std::to_string(ix.first) + ", " + std::to_string(ix.second) +
                                              ") is outside the matrix");
  }
  // All checks come before this, so a refused input leaves out untouched.
  out.clear();
  out.setSize(size[0], size[1]);
  for (size_t k = 0; k < indices.size(); ++k) out.addElement(indices[k].first, indices[k].second, values[k]);
}

}  // namespace qon_solver
