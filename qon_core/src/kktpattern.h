// What the kind-0 assembly keeps between Newton steps: the KKT pattern it last saw (cost
// functions and constraints in set order, their variables, offsets and index lists, the gaps)
// and the triplet map of that pattern, with the buffers a step fills.
#pragma once

#include <cstdint>
#include <vector>

#include "kvcommon/matrix.h"
#include "kvcommon/vector.h"
#include "qon_solver/protosparse.h"
#include "qon_solver/tripletmap.h"
#include "qoncore/problem.h"

namespace qoncore {

struct Problem::KktPattern {
  bool valid = false;
  uint64_t layoutVersion = 0;  ///< the problem's layout version the pattern was last checked against
  int32_t n = 0, c = 0, N = 0;
  std::vector<KktGap> gaps;

  // Cost functions, then constraints, as the sets order them; each one's variables (with the
  // offsets and tangent dimensions they had) and index entries are ranges of the flat arrays.
  struct Term {
    int32_t varBegin, varEnd;
    int32_t entryBegin, entryEnd;
    int32_t width;  ///< stacked tangent dimension
    int32_t rows;   ///< constraint rows (0 for a cost function)
  };
  std::vector<CostFunction*> costs;
  std::vector<EqualityConstraint*> constraints;
  std::vector<Term> costTerms, constraintTerms;
  std::vector<Variable*> variables;
  std::vector<int32_t> offsets, dimensions;
  IndexList entries;

  qon_solver::TripletMap map;
  std::vector<double> sums;  ///< one per slot of the map
  qon_solver::CompressedColumns packed;
  karvex::Matrix multiplierHessian;  ///< scratch of the constraint blocks
  karvex::Vector accumulator;        ///< A^T mu

  /// Whether the problem still has this pattern: the same gaps, cost functions and constraints
  /// in the same order, over the same variables at the same offsets (and, with
  /// checkDimensions, of the same tangent dimensions).
  bool matches(const Problem& problem, int32_t n, int32_t c, int32_t N, bool checkDimensions) const;
  /// Records the problem's pattern and builds its triplet map; false when no map can be made.
  /// Throws what the index lists throw.
  bool rebuild(const Problem& problem, int32_t n, int32_t c, int32_t N);
  bool buildMap();

  void clear() {
    valid = false;
    costs.clear();
    constraints.clear();
    costTerms.clear();
    constraintTerms.clear();
    variables.clear();
    offsets.clear();
    dimensions.clear();
    entries.clear();
    gaps.clear();
    map.clear();
  }
};

}  // namespace qoncore
