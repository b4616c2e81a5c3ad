// Sparse Cholesky (CHOLMOD) and LU (UMFPACK) factorisation and solves of ProtoSparse systems.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvtypes/kvmatrix.h"
#include "kvtypes/kvvector.h"
#include "qon_solver/protosparse.h"

struct cholmod_common_struct;
struct cholmod_sparse_struct;
struct cholmod_factor_struct;

namespace qon_solver {

class Solver;

/// One factorisation (Cholesky or LU) kept for later right-hand sides. Move-only: the factor
/// has exactly one owner. The owning Solver must outlive it.
class Factorisation {
 public:
  explicit Factorisation(Solver* owner);
  ~Factorisation();
  Factorisation(const Factorisation&) = delete;
  Factorisation& operator=(const Factorisation&) = delete;
  Factorisation(Factorisation&& other) noexcept;
  Factorisation& operator=(Factorisation&& other) noexcept;

  /// Frees the arrays and the factor objects.
  void clear();
  /// clear, then arrays for an m x n matrix with nz entries.
  void init(int32_t m, int32_t n, int64_t nz);
  /// clear, then the compressed-column arrays of A (a compressed copy when A has pending entries).
  void init(const ProtoSparse& A);

  int32_t size() const { return m_m < m_n ? m_m : m_n; }
  int64_t nnzL() const { return 0; }
  int64_t nnzU() const { return 0; }
  int32_t m() const { return m_m; }
  int32_t n() const { return m_n; }
  bool isCholesky() const { return m_isCholesky; }
  /// Chooses the path that factorise takes.
  void setCholesky(bool cholesky) { m_isCholesky = cholesky; }
  Solver* owner() const { return m_owner; }
  /// The CHOLMOD factor after a Cholesky factorisation, else null.
  cholmod_factor_struct* choleskyFactor() const { return m_choleskyFactor; }
  /// The compressed-column arrays the factorisation was computed from.
  const CompressedColumns& arrays() const { return m_arrays; }

 private:
  friend class Solver;
  void moveFrom(Factorisation& other) noexcept;

  bool m_isCholesky = false;
  Solver* m_owner = nullptr;
  int32_t m_m = 0;
  int32_t m_n = 0;
  CompressedColumns m_arrays;
  void* m_luNumeric = nullptr;
  std::unique_ptr<cholmod_sparse_struct> m_choleskyMatrix;  ///< header over m_arrays
  std::vector<int32_t> m_upperCounts;  ///< per column, the entries on or above the diagonal
  cholmod_factor_struct* m_choleskyFactor = nullptr;
};

class Solver {
 public:
  // Method indices: entries of CHOLMOD's default method table (1 AMD, 3 nested dissection).
  static const int FACT_SMALL = 1;
  static const int FACT_BIG = 3;
  static const int FACT_PI_CHOL = 3;
  static const int FACT_PI_LU = 3;
  static const int FACT_DEFAULT = 3;

  /// Uses method table entry `method` (1..9) as the only ordering. Other values keep entry 0,
  /// the given ordering: with no permutation given CHOLMOD's analysis fails and Cholesky
  /// requests fall back to LU.
  explicit Solver(int method);
  Solver();
  ~Solver();
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  /// Factorises A when asked (or when f is null) and, with solve, solves A X = B column by
  /// column. X must be sized rows(A) x cols(B). A matrix without rows or columns, with no nonzero
  /// entry, or with a non-finite one (also where duplicates sum to one) is refused before it is
  /// factorised: KvException (KRV_INVALIDPARAM) "Solver::solveGeneric: ...". Failures (not
  /// positive definite, singular, any CHOLMOD/UMFPACK error) throw KvException (KRV_ERROR) naming
  /// the library's status. A failed Cholesky analysis falls back to LU (f->isCholesky() is then
  /// false).
  void solveGeneric(const ProtoSparse& A, KvMatrix& X, const KvMatrix& B, bool cholesky, Factorisation* f,
                    bool refactorise, bool solve);
  void solveGeneric(const ProtoSparse& A, KvVector& x, const KvVector& b, bool cholesky, Factorisation* f,
                    bool refactorise);
  /// Factorises the compressed-column matrix A (the form ProtoSparse::toCompressedColumns
  /// gives: rows ascending and distinct within each column) and solves A x = b: the same work
  /// and result as solveGeneric on a ProtoSparse with that export and no factorisation object.
  /// A is only borrowed: it holds the same arrays when the call returns. Malformed arrays throw
  /// KvException (KRV_INVALIDPARAM).
  void solveCompressed(CompressedColumns& A, KvVector& x, const KvVector& b, bool cholesky);
  /// Factorises A along f's own path (f->isCholesky()).
  void factorise(const ProtoSparse& A, Factorisation* f);

  // The solver keeps the symbolic analyses (CHOLMOD's and UMFPACK's) of the last few patterns
  // it factorised and factorises numerically only when a matrix has one of those patterns (and
  // CHOLMOD's ordering settings are those of its analysis; for LU, also its stored zeros in the
  // same places, since UMFPACK's analysis reads them); the factors are the same as with a fresh
  // analysis.
  /// Symbolic analyses run by this solver.
  int64_t analysisCount() const { return m_analysisCount; }
  /// Factorisations that reused a kept analysis.
  int64_t reusedAnalysisCount() const { return m_reusedCount; }
  /// Releases the kept analyses; the next factorisation analyses again.
  void forgetAnalyses();
  /// Stage times (ms) of the last successful solveGeneric: Total, Convert, Factorization, B,
  /// SolveX, ExtractX.
  void lastSolveTimes(KvVector& times, std::vector<std::string>& names) const;

  cholmod_common_struct* common() { return m_common.get(); }

 private:
  struct KeptAnalyses;

  /// Factorises f's arrays along the requested path (Cholesky falls back to LU when CHOLMOD's
  /// analysis fails); adds the stage times to t.
  void factoriseArrays(Factorisation& f, bool cholesky, double* t);
  void factoriseCholesky(Factorisation& f, double& convertMs, double& factorMs);
  void factoriseLU(Factorisation& f);
  /// Solves with f for every column of B into X; adds the stage times to t.
  void solveWith(Factorisation& f, KvMatrix& X, const KvMatrix& B, double* t);

  std::unique_ptr<cholmod_common_struct> m_common;
  KvVector m_times;
  std::unique_ptr<KeptAnalyses> m_kept;
  int64_t m_analysisCount = 0;
  int64_t m_reusedCount = 0;
};

}  // namespace qon_solver
