// Methods of the vector, quaternion and matrix classes, and the module's numeric functions.
// Element-wise operations refuse operands of different sizes instead of reading past the shorter.
%{
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kvtypes/kveuler.h"
#include "kvtypes/kvmath.h"

namespace {
// The library reports through result codes; Python code gets an exception.
void kvCheckResult(int result, const char* what) {
  if (result == KRV_OK) return;
  if (result == KRV_OUTOFMEMORY) throw std::bad_alloc();
  throw std::runtime_error(what);
}

void kvRequireSameSize(const KvVector& a, const KvVector& b) {
  if (a.m_size == b.m_size) return;
  char text[96];
  std::snprintf(text, sizeof(text), "vector sizes differ (%zu and %zu)", static_cast<size_t>(a.m_size),
                static_cast<size_t>(b.m_size));
  throw std::invalid_argument(text);
}

KvVector kvElementWise(const KvVector& a, const KvVector& b, double sign) {
  kvRequireSameSize(a, b);
  KvVector out(a.m_size);
  for (KvSize i = 0; i < a.m_size; ++i) out.m_data[i] = a.m_data[i] + sign * b.m_data[i];
  return out;
}

// Owned vectors may change size; views and fixed-size members only take values.
bool kvCanResize(const KvVector& v) { return !v.m_data || (v.m_flags & KVDF_Managed); }
bool kvCanResize(const KvMatrix& m) { return !m.m_data || (m.m_flags & KVDF_Managed); }

// A new size or shape may move an owned record's storage; refused while arrays view it. Records
// that cannot change size are left to the library, which refuses by itself.
void kvGuardSize(const KvVector& v, KvSize size, const char* action) {
  if (size != v.m_size && kvCanResize(v)) kvRequireNoViews(&v, sizeof(KvVector), action, "KvVector");
}
// stride 0: the operation keeps the row stride (copies, the library's 3 x 3 form).
void kvGuardShape(const KvMatrix& m, KvSize rows, KvSize cols, KvSize stride, const char* action) {
  const bool sameShape = rows == m.m_rows && cols == m.m_cols && (stride == 0 || std::max(stride, cols) == m.m_stride);
  if (!sameShape && kvCanResize(m)) kvRequireNoViews(&m, sizeof(KvMatrix), action, "KvMatrix");
}

// Equal sizes exchange values, so a record never ends up pointing at a caller's buffer (or a
// buffer at storage it does not own); only two owned records of different sizes trade storage.
void kvSwapVectors(KvVector& a, KvVector& b) {
  if (&a == &b) return;
  if (a.m_size == b.m_size) {
    for (KvSize i = 0; i < a.m_size; ++i) std::swap(a.m_data[i], b.m_data[i]);
    return;
  }
  if (!kvCanResize(a) || !kvCanResize(b))
    throw std::invalid_argument("vectors of different sizes swap only when both own their storage");
  kvGuardSize(a, b.m_size, "swap");
  kvGuardSize(b, a.m_size, "swap");
  KvVector_swap(&a, &b);
}

void kvSwapMatrices(KvMatrix& a, KvMatrix& b) {
  if (&a == &b) return;
  if (a.m_rows == b.m_rows && a.m_cols == b.m_cols) {
    for (KvSize r = 0; r < a.m_rows; ++r)
      for (KvSize c = 0; c < a.m_cols; ++c) std::swap(a.m_data[r * a.m_stride + c], b.m_data[r * b.m_stride + c]);
    return;
  }
  if (!kvCanResize(a) || !kvCanResize(b))
    throw std::invalid_argument("matrices of different shapes swap only when both own their storage");
  kvGuardShape(a, b.m_rows, b.m_cols, 0, "swap");
  kvGuardShape(b, a.m_rows, a.m_cols, 0, "swap");
  KvMatrix_swap(&a, &b);
}

KvReal& kvVectorSlot(KvVector& v, KvSize index) {
  if (index >= v.m_size) throw std::out_of_range("index out of range");
  return v.m_data[index];
}
KvReal& kvQuaternionSlot(KvQuaternion& q, KvSize index) {
  if (index > 3) throw std::out_of_range("index out of range");
  return q.data()[index];
}

bool kvMatricesEqual(const KvMatrix& a, const KvMatrix& b, KvReal tolerance, bool exact) {
  if (&a == &b) return true;
  if (a.m_rows != b.m_rows || a.m_cols != b.m_cols) return false;
  for (KvSize r = 0; r < a.m_rows; ++r)
    for (KvSize c = 0; c < a.m_cols; ++c) {
      const KvReal x = a.m_data[r * a.m_stride + c], y = b.m_data[r * b.m_stride + c];
      if (exact ? !(x == y) : std::fabs(x - y) > tolerance) return false;
    }
  return true;
}
}  // namespace

static double asinClamped(double x) {
  if (x > -1.0 && x < 1.0) return std::asin(x);
  return x >= 1.0 ? 1.5707963267948966 : -1.5707963267948966;
}
static double rad2deg(double x) { return x * 57.29577951308232; }
static double deg2rad(double x) { return x * 0.017453292519943295; }
static double pow2(double x) { return x * x; }
static double pow3(double x) { return (x * x) * x; }

// Half away from zero; NaN gives 0 and values beyond the type's range its nearest limit. Only a
// rounded value inside [-2^(bits-1), 2^(bits-1)) is cast: any other cast is undefined.
template <typename I>
static I kvRoundToInteger(double x) {
  if (std::isnan(x)) return 0;
  const double r = x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
  constexpr double lower = static_cast<double>(std::numeric_limits<I>::min());  // -2^(bits-1), exact
  if (r >= -lower) return std::numeric_limits<I>::max();
  if (r < lower) return std::numeric_limits<I>::min();
  return static_cast<I>(r);
}
static int32_t doubleToLong(double x) { return kvRoundToInteger<int32_t>(x); }
static int64_t doubleToInt64(double x) { return kvRoundToInteger<int64_t>(x); }
%}

double asinClamped(KvReal x);
double rad2deg(KvReal x);
double deg2rad(KvReal x);
double pow2(KvReal x);
double pow3(KvReal x);
int32_t doubleToLong(KvReal x);
int64_t doubleToInt64(KvReal x);

// Binary operators decline on failure (KV_DECLINES_ON_FAILURE); in-place multiplication keeps the
// name bound to the object in Python while the module function itself returns None.
%define KV_INPLACE_RETURNS_SELF(CLASS, METHOD)
%feature("shadow") CLASS::METHOD %{
def METHOD(self, *args):
    $action(self, *args)
    return self
%}
%enddef
KV_INPLACE_RETURNS_SELF(KvVector, __imul__)
KV_INPLACE_RETURNS_SELF(KvQuaternion, __imul__)

KV_INDEXING_EXCEPTIONS(KvVector::__getitem__)
KV_INDEXING_EXCEPTIONS(KvVector::__setitem__)
KV_INDEXING_EXCEPTIONS(KvVector::getItem)
KV_INDEXING_EXCEPTIONS(KvVector::setItem)
KV_INDEXING_EXCEPTIONS(KvQuaternion::__getitem__)
KV_INDEXING_EXCEPTIONS(KvQuaternion::__setitem__)
KV_INDEXING_EXCEPTIONS(KvVector::__iadd__)
KV_INDEXING_EXCEPTIONS(KvVector::__isub__)
KV_INDEXING_EXCEPTIONS(KvVector::__add__)
KV_INDEXING_EXCEPTIONS(KvVector::__sub__)
KV_INDEXING_EXCEPTIONS(KvVector::dotProduct)
KV_INDEXING_EXCEPTIONS(KvVector::assign)
KV_INDEXING_EXCEPTIONS(KvVector::swap)
KV_INDEXING_EXCEPTIONS(KvMatrix::swap)
KV_INDEXING_EXCEPTIONS(KvMatrix::offset)

// Methods named like a library function get another name in C++ (the generator names its
// helpers class_method).
%rename(cartesianLength) KvVector::kvCartesianLength;
%rename(normalize) KvVector::kvNormalize;
%rename(setZero) KvVector::kvSetZero;
%rename(empty) KvVector::kvEmpty;
%rename(empty) KvMatrix::kvEmpty;
%rename(offset) KvMatrix::kvOffset;
%rename(setZero) KvMatrix::kvSetZero;
%rename(empty) KvQuaternion::kvEmpty;
%newobject KvVector::toVector;
// toVector answers with a bare pointer object (the module has no class for the standard vector)
// that owns its copy. Without a class SWIG finds no destructor, so the type gets one of its own,
// and the answer stays bare (no class to make an instance of).
%{
static PyObject* kvDeleteStdVector(PyObject*, PyObject* object) {
  void* vector = nullptr;
  if (SWIG_IsOK(SWIG_ConvertPtr(object, &vector, SWIGTYPE_p_std__vectorT_double_t, 0)))
    delete static_cast<std::vector<double>*>(vector);
  Py_RETURN_NONE;
}
static PyMethodDef kvDeleteStdVectorDef = {"_kvDeleteStdVector", kvDeleteStdVector, METH_O, nullptr};
%}
%init %{
  {
    static SwigPyClientData stdVectorData = {};
    stdVectorData.destroy = PyCFunction_New(&kvDeleteStdVectorDef, nullptr);
    SWIG_TypeClientData(SWIGTYPE_p_std__vectorT_double_t, &stdVectorData);
  }
%}
%typemap(out) std::vector<double>* {
  $result = SWIG_NewPointerObj(%as_voidptr($1), $descriptor, $owner | SWIG_POINTER_NOSHADOW);
}
%extend KvVector {
  KvVector* __assign__(const KvVector& other) {
    kvGuardSize(*$self, other.m_size, "resize");
    kvCheckResult(KvVector_copy($self, &other), "the vector cannot take that many values");
    return $self;
  }
  // Values come from a vector that holds at least size of them (never from a raw address).
  void assign(KvSize size, const KvVector& values) {
    if (values.m_size < size) throw std::invalid_argument("fewer values than the size asks for");
    const KvVector copy(values);  // values may be this vector
    kvGuardSize(*$self, size, "resize");
    kvCheckResult(KvVector_assign($self, size, copy.m_data), "the vector cannot change its size");
  }
  void setSize(KvSize size) {
    kvGuardSize(*$self, size, "resize");
    kvCheckResult(KvVector_assign($self, size, nullptr), "the vector cannot change its size");
  }
  KvSize __len__() const { return $self->m_size; }
  KvVector __mul__(KvReal factor) const {
    KvVector out($self->m_size);
    for (KvSize i = 0; i < $self->m_size; ++i) out.m_data[i] = factor * $self->m_data[i];
    return out;
  }
  void __imul__(KvReal factor) {
    for (KvSize i = 0; i < $self->m_size; ++i) $self->m_data[i] = factor * $self->m_data[i];
  }
  KvReal dotProduct(const KvVector& other) const {
    kvRequireSameSize(*$self, other);
    return KvVector_dotProduct($self, &other);
  }
  KvReal kvCartesianLength() const { return KvVector_cartesianLength($self); }
  void kvNormalize() { KvVector_normalize($self); }
  void kvSetZero() { KvVector_setZero($self); }
  bool kvEmpty() const { return KvVector_empty($self) != 0; }
  KvVector* angularVelocityFromQuaternion(const KvQuaternion& q, KvReal deltaT) {
    kvGuardSize(*$self, 3, "resize");
    kvCheckResult(KvVector_angularVelocityFromQuaternion($self, deltaT, &q), "the vector cannot hold 3 values");
    return $self;
  }
  KvVector __add__(const KvVector& other) const { return kvElementWise(*$self, other, 1.0); }
  KvVector __sub__(const KvVector& other) const { return kvElementWise(*$self, other, -1.0); }
  KvVector __iadd__(const KvVector& other) {
    kvRequireSameSize(*$self, other);
    for (KvSize i = 0; i < $self->m_size; ++i) $self->m_data[i] += other.m_data[i];
    return KvVector(*$self);
  }
  KvVector __isub__(const KvVector& other) {
    kvRequireSameSize(*$self, other);
    for (KvSize i = 0; i < $self->m_size; ++i) $self->m_data[i] -= other.m_data[i];
    return KvVector(*$self);
  }
  bool __eq__(const KvVector& other) const { return KvVector_equal($self, &other) != 0; }
  bool isEqual(const KvVector& other, KvReal tolerance) const { return KvVector_compare($self, &other, tolerance) != 0; }
  std::vector<double>* toVector() const {
    return new std::vector<double>($self->m_data, $self->m_data + $self->m_size);
  }
  void zero() {
    for (KvSize i = 0; i < $self->m_size; ++i) $self->m_data[i] = 0.0;
  }
  void fill(KvReal value) {
    for (KvSize i = 0; i < $self->m_size; ++i) $self->m_data[i] = value;
  }
  void swap(KvVector& other) { kvSwapVectors(*$self, other); }
  void append(const KvVector& other) {
    if (!kvCanResize(*$self)) throw std::runtime_error("a fixed-size vector cannot grow");
    if (other.m_size == 0) return;
    kvGuardSize(*$self, $self->m_size + other.m_size, "resize");
    KvVector joined($self->m_size + other.m_size);
    for (KvSize i = 0; i < $self->m_size; ++i) joined.m_data[i] = $self->m_data[i];
    for (KvSize i = 0; i < other.m_size; ++i) joined.m_data[$self->m_size + i] = other.m_data[i];
    KvVector_swap($self, &joined);
  }
  void clear() {
    kvGuardSize(*$self, 0, "resize");
    kvCheckResult(KvVector_assign($self, 0, nullptr), "a fixed-size vector cannot be cleared");
  }
  void reverse() {
    for (KvSize i = 0; i < $self->m_size / 2; ++i) std::swap($self->m_data[i], $self->m_data[$self->m_size - 1 - i]);
  }
  KvReal __getitem__(KvSize index) { return kvVectorSlot(*$self, index); }
  KvReal getItem(KvSize index) { return kvVectorSlot(*$self, index); }
  void __setitem__(KvSize index, KvReal value) { kvVectorSlot(*$self, index) = value; }
  void setItem(KvSize index, KvReal value) { kvVectorSlot(*$self, index) = value; }
}

%extend KvVector3 {
  void assign(KvReal x, KvReal y, KvReal z) {
    $self->m_data[0] = x;
    $self->m_data[1] = y;
    $self->m_data[2] = z;
    $self->m_flags &= ~static_cast<KvDataFlags>(KVDF_Empty);
  }
  void assign(KvSize size, const KvVector& values) {
    if (values.m_size < size) throw std::invalid_argument("fewer values than the size asks for");
    const KvVector copy(values);
    kvCheckResult(KvVector_assign($self, size, copy.m_data), "a 3-value vector cannot change its size");
  }
}
KV_INDEXING_EXCEPTIONS(KvVector3::assign)

KV_INDEXING_EXCEPTIONS(KvQuaternion::fromRotationMatrix)
%extend KvQuaternion {
  KvQuaternion* __assign__(const KvQuaternion& other) {
    if (&other != $self) *$self = other;
    return $self;
  }
  void assign(KvReal w, KvReal x, KvReal y, KvReal z) { *$self = KvQuaternion(w, x, y, z); }
  KvQuaternion inverse() const {
    KvQuaternion out;
    KvQuaternion_inverse($self, &out);
    return out;
  }
  KvQuaternion conjugate() const {
    KvQuaternion out;
    KvQuaternion_inverse($self, &out);
    return out;
  }
  KvQuaternion normalized() const {
    KvQuaternion out;
    KvQuaternion_normalized($self, &out);
    return out;
  }
  KvReal normalize() { return KvQuaternion_normalized($self, $self); }
  bool kvEmpty() const { return KvQuaternion_empty($self) != 0; }
  KvQuaternion* fromEulerAngles(const KvEuler& euler) {
    KvQuaternion_fromEulerAngles($self, &euler);
    return $self;
  }
  KvQuaternion* fromRotationMatrix(const KvMatrix& m) {
    if (m.m_rows < 3 || m.m_cols < 3) throw std::invalid_argument("a rotation matrix has 3 rows and 3 columns");
    KvQuaternion_fromRotationMatrix($self, &m);
    return $self;
  }
  void __imul__(const KvQuaternion& other) { KvQuaternion_multiply($self, &other, $self); }
  void multiply(const KvQuaternion& a, const KvQuaternion& b) { KvQuaternion_multiply(&a, &b, $self); }
  void swap(KvQuaternion& other) { KvQuaternion_swap($self, &other); }
  bool __eq__(const KvQuaternion& other) const {
    return $self->m_w == other.m_w && $self->m_x == other.m_x && $self->m_y == other.m_y && $self->m_z == other.m_z;
  }
  bool isEqual(const KvQuaternion& other, KvReal tolerance) const {
    return KvQuaternion_compare($self, &other, tolerance) == 0;
  }
  KvReal dotProduct(const KvQuaternion& other) const { return KvQuaternion_dotProduct($self, &other); }
  KvReal __getitem__(KvSize index) { return kvQuaternionSlot(*$self, index); }
  void __setitem__(KvSize index, KvReal value) { kvQuaternionSlot(*$self, index) = value; }
  KvSize __len__() const { return 4; }
}

%extend KvMatrix {
  KvMatrix* __assign__(const KvMatrix& other) {
    if (&other != $self) kvGuardShape(*$self, other.m_rows, other.m_cols, 0, "resize");
    kvCheckResult(KvMatrix_copy($self, &other), "the matrix cannot take that shape");
    return $self;
  }
  void setSize(KvSize rows, KvSize cols, KvSize stride = 0) {
    kvGuardShape(*$self, rows, cols, std::max(stride, cols), "resize");
    kvCheckResult(KvMatrix_assign($self, rows, cols, stride, nullptr, 0), "the matrix cannot change its shape");
  }
  bool kvEmpty() const { return KvMatrix_empty($self) != 0; }
  void kvSetZero() { KvMatrix_setZero($self); }
  KvSize kvOffset(KvSize row, KvSize col) const {
    if (row >= $self->m_rows || col >= $self->m_cols) throw std::out_of_range("index out of range");
    return static_cast<KvSize>(KvMatrix_offset($self, row, col) - $self->m_data);
  }
  KvMatrix __mul__(KvReal factor) const {
    KvMatrix out($self->m_rows, $self->m_cols);
    if (out.m_data) KvMatrix_multiplyScalar($self, factor, &out);
    return out;
  }
  KvMatrix* fromQuaternion(const KvQuaternion& q) {
    kvGuardShape(*$self, 3, 3, 0, "resize");
    kvCheckResult(KvMatrix_fromQuaternion($self, &q), "the matrix cannot take the shape 3 x 3");
    return $self;
  }
  void zero() {
    for (KvSize r = 0; r < $self->m_rows; ++r)
      for (KvSize c = 0; c < $self->m_cols; ++c) $self->m_data[r * $self->m_stride + c] = 0.0;
  }
  bool __eq__(const KvMatrix& other) const { return kvMatricesEqual(*$self, other, 0.0, true); }
  bool isEqual(const KvMatrix& other, KvReal tolerance) const { return kvMatricesEqual(*$self, other, tolerance, false); }
  void swap(KvMatrix& other) { kvSwapMatrices(*$self, other); }
}
