// Reading and writing field values inside a record image, per value kind.
#pragma once

#include <cstring>

#include "fluxgrid/real48.h"
#include "fluxgrid/ucal/ucalkinds.h"

namespace karvex {
namespace ucal {

// Any letter but 'R' and 'D' means a single. readReal and writeReal must treat letters the same
// way, because the codecs step through arrays with this width.
inline int realWidth(char encoding) { return encoding == 'R' ? 6 : encoding == 'D' ? 8 : 4; }

// Bytes are copied with memcpy because a field can start at any offset, where a direct double or
// float access might be misaligned.
inline double readReal(const uint8_t* p, char encoding) {
  if (encoding == 'R') {
    Real48 r;
    std::memcpy(r.bytes, p, 6);
    return r.toDouble();
  }
  if (encoding == 'D') {
    double d;
    std::memcpy(&d, p, 8);
    return d;
  }
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

inline void writeReal(uint8_t* p, char encoding, double value) {
  if (encoding == 'R') {
    Real48 r;
    r.fromDouble(value);
    std::memcpy(p, r.bytes, 6);
  } else if (encoding == 'D') {
    std::memcpy(p, &value, 8);
  } else {
    const float f = static_cast<float>(value);  // round to nearest, ties to even
    std::memcpy(p, &f, 4);
  }
}

// Builds the value from the highest byte down, so the bytes 34 12 (hex) give 0x1234 whatever the
// byte order of the host.
template <typename T>
T readInt(const uint8_t* p) {
  uint64_t v = 0;
  // The counter is signed so that the loop can end below zero.
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<T>(v);
}

// The counterpart of readInt. A negative value is sign-extended to 64 bits first, which leaves its
// low bytes right: a 16-bit -2 is written as FE FF.
template <typename T>
void writeInt(uint8_t* p, T value) {
  uint64_t v = value;
  for (size_t i = 0; i < sizeof(T); ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Declared without a body, so using a kind that has no specialisation does not compile.
template <typename Kind>
struct Codec;

// The encoding is ignored here but kept in the signature, because the accessor macro calls every
// codec the same way.
template <typename T>
struct Codec<UcalIntegerKind<T>> {
  static T read(const uint8_t* p, char) { return readInt<T>(p); }
  static void write(uint8_t* p, char, T value) { writeInt<T>(p, value); }
};

template <>
struct Codec<UcalReal> {
  static double read(const uint8_t* p, char e) { return readReal(p, e); }
  static void write(uint8_t* p, char e, double value) { writeReal(p, e, value); }
};

template <>
struct Codec<UcalTriple> {
  static KvVector3 read(const uint8_t* p, char e) {
    KvVector3 v;
    for (int i = 0; i < 3; ++i) v.m_storage[i] = readReal(p + i * realWidth(e), e);
    return v;
  }
  // Values shorter than a triple are refused rather than read past their end.
  static void write(uint8_t* p, char e, const KvVector& value) {
    if (!value.m_data || value.m_size < 3) return;
    for (int i = 0; i < 3; ++i) writeReal(p + i * realWidth(e), e, value.m_data[i]);
  }
};

template <>
struct Codec<UcalMatrix> {
  // The nine values lie row by row: with encoding 'R', element (1, 2) starts at byte 5 x 6 = 30.
  static KvMatrix3x3 read(const uint8_t* p, char e) {
    KvMatrix3x3 m;
    for (int i = 0; i < 9; ++i) m.m_storage[i] = readReal(p + i * realWidth(e), e);
    return m;
  }
  static void write(uint8_t* p, char e, const KvMatrix& value) {
    if (!value.m_data || value.m_rows < 3 || value.m_cols < 3) return;
    // The source is indexed with its own stride, as its rows may be further apart than three
    // values. Of a larger matrix the upper left 3 x 3 part is stored.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) writeReal(p + (3 * r + c) * realWidth(e), e, value.m_data[r * value.m_stride + c]);
  }
};

template <>
struct Codec<UcalPair> {
  static KvVector read(const uint8_t* p, char e) {
    KvVector v(2);
    for (int i = 0; i < 2; ++i) v.m_data[i] = readReal(p + i * realWidth(e), e);
    return v;
  }
  static void write(uint8_t* p, char e, const KvVector& value) {
    // A longer vector gives its first two values; a shorter one leaves the field as it was.
    if (!value.m_data || value.m_size < 2) return;
    for (int i = 0; i < 2; ++i) writeReal(p + i * realWidth(e), e, value.m_data[i]);
  }
};

// Quaternions are stored as four singles, w first, in every version that has them.
template <>
struct Codec<UcalQuaternion> {
  static KvQuaternion read(const uint8_t* p, char) {
    return KvQuaternion(readReal(p, 'F'), readReal(p + 4, 'F'), readReal(p + 8, 'F'), readReal(p + 12, 'F'));
  }
  static void write(uint8_t* p, char, const KvQuaternion& q) {
    // The order must match the constructor arguments in read, w first.
    const double v[4] = {q.m_w, q.m_x, q.m_y, q.m_z};
    for (int i = 0; i < 4; ++i) writeReal(p + 4 * i, 'F', v[i]);
  }
};

template <int N>
struct Codec<UcalBlock<N>> {
  // Returns a pointer into the image, not a copy: it is valid only while the image exists and
  // shows later writes.
  static const uint8_t* read(const uint8_t* p, char) { return p; }
  static void write(uint8_t* p, char, const uint8_t* value) {
    // memmove, because value may be a pointer that read returned for this same image and so
    // overlap the target.
    if (value) std::memmove(p, value, N);
  }
};

// Grids are packed row by row in the image without gaps, while the matrix may be larger than R x
// C.
template <typename T, uint32_t R, uint32_t C>
struct Codec<UcalGrid<T, R, C>> {
  static void fill(const uint8_t* p, GenericMatrix<T>& out) {
    if (!out.data || out.rows < R || out.cols < C) return;
    // The target is indexed by its own column count, the image by C. For a 2 x 3 grid and a matrix
    // with 5 columns, element (1, 0) goes from position 3 to position 5; cells outside the grid
    // keep their values.
    for (uint32_t r = 0; r < R; ++r)
      for (uint32_t c = 0; c < C; ++c) out.data[r * out.cols + c] = readInt<T>(p + (r * C + c) * sizeof(T));
  }
  static GenericMatrixF<T, R, C> read(const uint8_t* p, char) {
    GenericMatrixF<T, R, C> g;
    fill(p, g);
    return g;
  }
  // Mirrors fill: only the first R rows and C columns are stored, and a matrix that is too small
  // changes nothing.
  static void write(uint8_t* p, char, const GenericMatrix<T>& value) {
    if (!value.data || value.rows < R || value.cols < C) return;
    for (uint32_t r = 0; r < R; ++r)
      for (uint32_t c = 0; c < C; ++c) writeInt<T>(p + (r * C + c) * sizeof(T), value.data[r * value.cols + c]);
  }
};

}  // namespace ucal
}  // namespace karvex
