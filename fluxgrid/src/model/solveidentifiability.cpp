/*
 * Measures how well a set of cost functions pins down the global variables, as one number that is
 * near or below zero when some direction is left free. Each cost adds its whitened Jacobian
 * products to a global matrix S and to the block of its local variable; the blocks are then
 * eliminated from S, S is scaled per variable, and LAPACK gives its smallest eigenvalue. The order
 * matters, since the scale must come from the diagonal that remains after the elimination.
 */
#include "solveidentifiability.h"

#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "kvcommon/matrix.h"
#include "kvcommon/vector.h"

namespace gorvsolve {

namespace {

// For one local variable the full information matrix is [S, B^T; B, A]. A size of 0 marks a block
// that has not been allocated yet.
struct LocalBlock {
  int size = 0;
  karvex::Matrix A;  ///< size x size
  karvex::Matrix B;  ///< size x G
};

/// W J with the cost's weight (empty: identity; 1 x 1: a scalar; otherwise a matrix).
void whiten(const qoncore::RadialCostFunction& cost, karvex::Matrix& J) {
  const karvex::Matrix& W = cost.weight();
  if (W.rows() == 0) return;
  if (W.rows() == 1 && W.cols() == 1) {
    for (KvSize i = 0; i < J.rows(); ++i)
      for (KvSize j = 0; j < J.cols(); ++j) J(i, j) *= W(0, 0);
    return;
  }
  // A matrix weight must have as many rows as the cost has residuals, because the caller goes on
  // reading that many rows of J.
  karvex::Matrix WJ(W.rows(), J.cols());
  WJ.setProduct(W, J);
  J = WJ;
}

}  // namespace

double reducedInformationFloor(const std::vector<qoncore::RadialCostFunction*>& costs,
                               const std::vector<qoncore::Variable*>& globals,
                               const std::set<qoncore::Variable*>& locals) {
  std::map<const qoncore::Variable*, int> globalOffset;
  int G = 0;
  for (qoncore::Variable* v : globals) {
    globalOffset[v] = G;
    G += v->tangentDimension();
  }
  // Without global variables there is nothing to determine, so the result is 1, well above
  // kInformationFloor.
  if (G == 0) return 1.0;
  karvex::Matrix S(static_cast<KvSize>(G), static_cast<KvSize>(G));
  std::map<const qoncore::Variable*, LocalBlock> blocks;

  for (qoncore::RadialCostFunction* cost : costs) {
    const int rows = cost->residualDimension();
    const int width = cost->tangentDimension();
    karvex::Vector r(static_cast<KvSize>(rows));
    karvex::Matrix J(static_cast<KvSize>(rows), static_cast<KvSize>(width));
    cost->residualAndJacobian(r, J);
    whiten(*cost, J);

    // Columns of the cost: global index (>= 0), local (-1 - position in the local block) or fixed.
    std::vector<int> globalCol(static_cast<std::size_t>(width), -1);
    // A fixed column has -1 in both arrays; a local column stores its position in the block here,
    // counted from 0.
    std::vector<int> localCol(static_cast<std::size_t>(width), -1);
    LocalBlock* block = nullptr;
    int column = 0;
    for (qoncore::Variable* v : cost->variables()) {
      const int t = v->tangentDimension();
      auto g = globalOffset.find(v);
      if (g != globalOffset.end()) {
        for (int k = 0; k < t; ++k) globalCol[static_cast<std::size_t>(column + k)] = g->second + k;
      } else if (locals.count(v) && !block) {
        block = &blocks[v];
        if (block->size == 0) {
          block->size = t;
          block->A = karvex::Matrix(static_cast<KvSize>(t), static_cast<KvSize>(t));
          block->B = karvex::Matrix(static_cast<KvSize>(t), static_cast<KvSize>(G));
        }
        for (int k = 0; k < t; ++k) localCol[static_cast<std::size_t>(column + k)] = k;
      }
      column += t;
    }

    for (int a = 0; a < width; ++a) {
      const int ga = globalCol[static_cast<std::size_t>(a)], la = localCol[static_cast<std::size_t>(a)];
      if (ga < 0 && la < 0) continue;
      for (int b = 0; b < width; ++b) {
        const int gb = globalCol[static_cast<std::size_t>(b)], lb = localCol[static_cast<std::size_t>(b)];
        if (gb < 0 && lb < 0) continue;
        double h = 0.0;
        for (int i = 0; i < rows; ++i) h += J(static_cast<KvSize>(i), static_cast<KvSize>(a)) * J(static_cast<KvSize>(i), static_cast<KvSize>(b));
        // A global row with a local column is passed over: it is the transpose of what B already
        // holds.
        if (ga >= 0 && gb >= 0) S(static_cast<KvSize>(ga), static_cast<KvSize>(gb)) += h;
        else if (la >= 0 && lb >= 0) block->A(static_cast<KvSize>(la), static_cast<KvSize>(lb)) += h;
        else if (la >= 0 && gb >= 0) block->B(static_cast<KvSize>(la), static_cast<KvSize>(gb)) += h;
      }
    }
  }

  // S -= B^T A^-1 B per local block (blocks of 1 or 2 coordinates).
  for (auto& entry : blocks) {
    LocalBlock& b = entry.second;
    double inv[4] = {0.0, 0.0, 0.0, 0.0};
    if (b.size == 1) {
      // Negated so that NaN fails too; zero means that no cost constrains this local variable.
      if (!(b.A(0, 0) > 0.0)) return 0.0;
      inv[0] = 1.0 / b.A(0, 0);
    } else if (b.size == 2) {
      const double det = b.A(0, 0) * b.A(1, 1) - b.A(0, 1) * b.A(1, 0);
      const double tr = b.A(0, 0) + b.A(1, 1);
      // The test is relative: scaling A by c multiplies both sides by c squared. The block diag(1,
      // 1e-10) has determinant 1e-10 against a bound of about 1e-9 and counts as singular.
      if (!(det > kInformationFloor * tr * tr)) return 0.0;
      inv[0] = b.A(1, 1) / det;
      inv[1] = -b.A(0, 1) / det;
      inv[2] = -b.A(1, 0) / det;
      inv[3] = b.A(0, 0) / det;
    } else {
      continue;
    }
    const int k = b.size;
    for (int x = 0; x < G; ++x)
      for (int y = 0; y < G; ++y) {
        double sum = 0.0;
        for (int i = 0; i < k; ++i)
          for (int j = 0; j < k; ++j)
            sum += b.B(static_cast<KvSize>(i), static_cast<KvSize>(x)) * inv[i * k + j] *
                   b.B(static_cast<KvSize>(j), static_cast<KvSize>(y));
        // With a 1 x 1 block A = 2, B = 4 and S = 10, 16 / 2 = 8 is taken off and 2 remains: the
        // information left once the local variable is free to adjust.
        S(static_cast<KvSize>(x), static_cast<KvSize>(y)) -= sum;
      }
  }

  // One scale per variable (its largest diagonal entry), so that a coordinate the data barely
  // reach stays small next to its siblings of the same unit; then the smallest eigenvalue.
  std::vector<double> scale(static_cast<std::size_t>(G));
  int first = 0;
  for (qoncore::Variable* v : globals) {
    const int t = v->tangentDimension();
    double largest = 0.0;
    for (int i = first; i < first + t; ++i) {
      const double d = S(static_cast<KvSize>(i), static_cast<KvSize>(i));
      // std::max would drop a NaN given as its second argument, so it has to be caught here.
      if (!std::isfinite(d)) return 0.0;
      largest = std::max(largest, d);
    }
    if (!(largest > 0.0)) return 0.0;
    // Diagonals 100 and 1 within one variable become 1 and 0.01, so the weak coordinate still
    // shows.
    for (int i = first; i < first + t; ++i) scale[static_cast<std::size_t>(i)] = 1.0 / std::sqrt(largest);
    first += t;
  }
  std::vector<double> a(static_cast<std::size_t>(G * G));
  for (int i = 0; i < G; ++i)
    for (int j = 0; j < G; ++j)
      a[static_cast<std::size_t>(i * G + j)] = S(static_cast<KvSize>(i), static_cast<KvSize>(j)) *
                                               scale[static_cast<std::size_t>(i)] * scale[static_cast<std::size_t>(j)];
  std::vector<double> w(static_cast<std::size_t>(G));
  // The eigenvalues come back in ascending order, so w[0] is the smallest. A nonzero status counts
  // as undetermined.
  if (LAPACKE_dsyev(LAPACK_ROW_MAJOR, 'N', 'U', G, a.data(), G, w.data()) != 0) return 0.0;
  return std::isfinite(w[0]) ? w[0] : 0.0;
}

}  // namespace gorvsolve
