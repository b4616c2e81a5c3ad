// Value kinds of calibration-record fields: what a getter returns and what a setter takes.
#pragma once

#include <cstdint>

#include "fluxgrid/genericmatrix.h"
#include "kvtypes/kvmatrix3x3.h"
#include "kvtypes/kvquaternion.h"
#include "kvtypes/kvvector.h"

namespace karvex {

// Each kind struct below carries one of these as a compile-time constant, so generic code can pick
// its handling of a field from the type alone.
enum class UcalKind { Integer, Real, Triple, Matrix, Pair, Quaternion, Block, Grid };

// Integers travel by value both ways. The four widths share one tag, so code that needs the width
// must take it from Get or Set.
template <typename T>
struct UcalIntegerKind {
  typedef T Get;
  typedef T Set;
  static const UcalKind kind = UcalKind::Integer;
};
typedef UcalIntegerKind<uint8_t> UcalU8;
typedef UcalIntegerKind<uint16_t> UcalU16;
typedef UcalIntegerKind<uint32_t> UcalU32;
typedef UcalIntegerKind<uint64_t> UcalU64;

struct UcalReal {
  typedef double Get;
  typedef double Set;
  static const UcalKind kind = UcalKind::Real;
};
// A read gives a fixed-size vector, but a write accepts the general KvVector, so the setter's type
// does not settle how many elements arrive.
struct UcalTriple {
  typedef KvVector3 Get;
  typedef const KvVector& Set;
  static const UcalKind kind = UcalKind::Triple;
};
struct UcalMatrix {
  typedef KvMatrix3x3 Get;
  typedef const KvMatrix& Set;
  static const UcalKind kind = UcalKind::Matrix;
};
// Both directions use the run-time-sized KvVector, so nothing in these types enforces a length of
// two.
struct UcalPair {
  typedef KvVector Get;
  typedef const KvVector& Set;
  static const UcalKind kind = UcalKind::Pair;
};
struct UcalQuaternion {
  typedef KvQuaternion Get;
  typedef const KvQuaternion& Set;
  static const UcalKind kind = UcalKind::Quaternion;
};

// The pointers carry no length, so N, kept in size, is the one statement of how many bytes lie
// behind them: 62 for UcalBlock62.
template <int N>
struct UcalBlock {
  typedef const uint8_t* Get;
  typedef const uint8_t* Set;
  static const UcalKind kind = UcalKind::Block;
  static const int size = N;
};
typedef UcalBlock<2> UcalBlock2;
typedef UcalBlock<16> UcalBlock16;
typedef UcalBlock<20> UcalBlock20;
typedef UcalBlock<62> UcalBlock62;
typedef UcalBlock<120> UcalBlock120;

// The getter's type has its dimensions built in and the setter's has not; rows and cols are what a
// passed matrix can be compared with. UcalGrid1Type is 32 by 2, so 64 elements of 16 bits, or 128
// bytes.
template <typename T, uint32_t R, uint32_t C>
struct UcalGrid {
  typedef GenericMatrixF<T, R, C> Get;
  typedef const GenericMatrix<T>& Set;
  typedef T Element;
  static const UcalKind kind = UcalKind::Grid;
  static const uint32_t rows = R;
  static const uint32_t cols = C;
};
typedef UcalGrid<uint16_t, 32, 2> UcalGrid1Type;
typedef UcalGrid<uint32_t, 8, 1> UcalGrid2Type;
typedef UcalGrid<uint8_t, 1, 48> UcalGrid3Type;
typedef UcalGrid<uint8_t, 1, 4> UcalGrid4Type;
typedef UcalGrid<uint32_t, 1, 4> UcalGrid5Type;
typedef UcalGrid<uint16_t, 16, 3> UcalGrid6Type;
typedef UcalGrid<uint32_t, 1, 2> UcalGrid7Type;

}  // namespace karvex
