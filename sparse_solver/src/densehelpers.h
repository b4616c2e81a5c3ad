// Small dense-matrix helpers over the type library's records, used inside the library only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvcommon/kvexception.h"
#include "kvtypes/kvmatrix.h"
#include "kvtypes/kvvector.h"

namespace qon_solver::detail {

/// Throws KvException (KRV_ERROR) with the message.
[[noreturn]] void fail(const std::string& message);
/// Throws KvException (KRV_INVALIDPARAM) with the message.
[[noreturn]] void invalid(const std::string& message);

/// Sizes the matrix to rows x cols (stride cols) and zeroes it.
void assignZero(KvMatrix& m, int64_t rows, int64_t cols);
/// Sizes the vector to size values and zeroes it.
void assignZero(KvVector& v, int64_t size);
/// A new zeroed rows x cols matrix.
std::unique_ptr<KvMatrix> zeroMatrix(int64_t rows, int64_t cols);
/// Resize keeping the overlapping top-left block; new elements are 0.
void changeSize(KvMatrix& m, int64_t rows, int64_t cols);
/// In-place transpose (through a copy).
void transposeSelf(KvMatrix& m);

}  // namespace qon_solver::detail
