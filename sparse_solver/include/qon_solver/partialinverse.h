// Selected entries of matrix inverses without forming the whole inverse.
#pragma once

#include "kvtypes/kvmatrix.h"
#include "kvtypes/kvvector.h"
#include "qon_solver/protosparse.h"

namespace qon_solver {

// Each function refuses a matrix without rows or columns and one with no nonzero entry (none
// added, or all zero or cancelled once duplicates are summed), and the factorising ones also a
// non-finite entry: KvException (KRV_INVALIDPARAM), the message starting with the function's name.

/// partialInverseChol when cholesky, else partialInverseLU.
void partialInverse(const ProtoSparse& A, bool cholesky, KvVector& d);
/// d[i] = (A^-1)(i, i) for i < n; A symmetric positive definite, its upper triangle used.
/// Throws KvException when A is not square or has no Cholesky factor (not positive definite, or
/// CHOLMOD's analysis failed). d must hold n elements.
void partialInverseChol(const ProtoSparse& A, KvVector& d);
/// d[i] = (A^-1)(i, i) for i < n through one LU factorisation; A square. d must hold n elements.
void partialInverseLU(const ProtoSparse& A, KvVector& d);
/// d[j] = ((R^T R)^-1)(j, j) for j < size of d; R square and upper triangular.
void partialInverseSqrt(const KvMatrix& R, KvVector& d);
/// out receives the minimal-set pattern of the square matrix A.
void partialInverseLDLMinimalSet(const ProtoSparse& A, ProtoSparse& out);

}  // namespace qon_solver
