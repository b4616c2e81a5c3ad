/*
 * Computes the singular value decomposition of a row-major matrix with LAPACK's dgesvd. The input
 * is copied into a column-major work block, the routine is called once to ask for its workspace
 * size and once to do the work, and the factors are copied back into U and VT if requested.
 * Results reach U and VT only after the second call has succeeded.
 */
#include <lapacke.h>

#include <climits>
#include <cmath>
#include <memory>
#include <new>

#include "kvcommon/matrix.h"
#include "matherror.h"

namespace karvex::lapacke {

namespace {

const char* kPrefix = "karvex::lapacke::SVDecomposition ";

struct AlignedBlock {
  explicit AlignedBlock(std::size_t count)
      : data(static_cast<double*>(::operator new[](std::max<std::size_t>(count, 1) * sizeof(double),
                                                   std::align_val_t(16)))) {}
  ~AlignedBlock() { ::operator delete[](data, std::align_val_t(16)); }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;
  double* data;
};

lapack_int lapackInt(KvSize n) {
  if (n > static_cast<KvSize>(INT_MAX)) detail::throwError(kPrefix, "matrix too large for LAPACK");
  return static_cast<lapack_int>(n);
}

void setIdentity(KvMatrix& m) {
  KvMatrix_setZero(&m);
  for (KvSize i = 0; i < std::min(m.m_rows, m.m_cols); ++i) m.m_data[i * m.m_stride + i] = 1.0;
}

void copyBack(const double* columnMajor, KvSize rows, KvMatrix& target) {
  // In the source, element (r, c) lies at c * rows + r: with 3 rows, (1, 2) is at index 7. The
  // target may have padded rows.
  for (KvSize r = 0; r < rows; ++r)
    for (KvSize c = 0; c < target.m_cols; ++c) target.m_data[r * target.m_stride + c] = columnMajor[c * rows + r];
}

}  // namespace

void SVDecomposition(const KvMatrix& A, double* s, KvMatrix* U, KvMatrix* VT) {
  const KvSize m = A.m_rows, n = A.m_cols;
  detail::requireShape((!U || detail::hasShape(*U, m, m)) && (!VT || detail::hasShape(*VT, n, n)) &&
                           (s || std::min(m, n) == 0),
                       kPrefix);
  // There is nothing to factor, yet a requested factor still has to be orthogonal, so the identity
  // is stored; for a 0 by 3 matrix, VT becomes the 3 by 3 identity.
  if (m == 0 || n == 0) {
    if (U) setIdentity(*U);
    if (VT) setIdentity(*VT);
    return;
  }
  AlignedBlock a(m * n);
  // dgesvd overwrites its input, so this copy also keeps A intact.
  for (KvSize r = 0; r < m; ++r)
    for (KvSize c = 0; c < n; ++c) a.data[c * m + r] = A.m_data[r * A.m_stride + c];
  AlignedBlock u(U ? m * m : 1), vt(VT ? n * n : 1);
  const char jobu = U ? 'A' : 'N', jobvt = VT ? 'A' : 'N';
  const lapack_int lm = lapackInt(m), ln = lapackInt(n);
  const lapack_int ldu = U ? lm : 1, ldvt = VT ? ln : 1;
  double query = 0.0;
  lapack_int info =
      LAPACKE_dgesvd_work(LAPACK_COL_MAJOR, jobu, jobvt, lm, ln, a.data, lm, s, u.data, ldu, vt.data, ldvt, &query, -1);
  if (info != 0) throw KvException(KRV_ERROR, "LAPACK DGESVD failed");
  if (!(query >= 0.0) || query > static_cast<double>(INT_MAX)) detail::throwError(kPrefix, "Unable to determine work size");
  const auto lwork = static_cast<lapack_int>(query);
  AlignedBlock work(static_cast<std::size_t>(lwork));
  info = LAPACKE_dgesvd_work(LAPACK_COL_MAJOR, jobu, jobvt, lm, ln, a.data, lm, s, u.data, ldu, vt.data, ldvt,
                             work.data, lwork);
  if (info != 0) throw KvException(KRV_ERROR, "LAPACK DGESVD failed");
  if (U) copyBack(u.data, m, *U);
  if (VT) copyBack(vt.data, n, *VT);
}

}  // namespace karvex::lapacke
