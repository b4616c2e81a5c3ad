// Python values into the type library's vectors, matrices and quaternions. A conversion record
// (KvVectorOrigin, KvMatrixOrigin, KvQuaternionOrigin) names the source object and the forms
// allowed; the routines kv...CreateGeneric fill its target. Runs with the interpreter lock held.
%{
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

enum KvOriginFlag : uint32_t {
  KVO_CheckOnly = 0x001,   // decide only: create, copy and raise nothing
  KVO_NoneIsZero = 0x002,  // quaternion: None gives (0, 0, 0, 0)
  KVO_SizeOrShape = 0x004, // vector: int size; matrix: (rows, cols) tuple
  KVO_BufferCopy = 0x008,
  KVO_BufferWrap = 0x010,
  KVO_ProxyAsIs = 0x020,
  KVO_ProxyShare = 0x040,
  KVO_ProxyCopy = 0x080,
  KVO_Float = 0x100,       // vector: a float gives one element
  KVO_Writable = 0x200     // the library writes into the target: refuse read-only buffers
};

/// Carries a conversion routine's result from the step that decided to the routine's end. It is
/// returned, not thrown: a throw per conversion would cost more than the whole copy of the values.
class BooleanExit {
 public:
  explicit BooleanExit(bool returnValue) : m_returnValue(returnValue) {}
  bool m_returnValue;
};

template <typename T>
struct KvOrigin {
  PyObject* m_source;
  uint32_t m_flags;
  T* m_target;
  bool m_owned;
  KvReal* m_sourceData;
  uint64_t m_sourceLength;
  uint64_t m_columnStep;
  // Row stride (in values) of the source data for write-back of matrices copied from a proxy.
  uint64_t m_sourceStride;
  // The buffer a target wraps or was copied from stays held until the record is released, so
  // that Python cannot free or resize that memory while the library uses it.
  Py_buffer m_view;
  bool m_viewHeld;

  explicit KvOrigin(PyObject* source = nullptr, uint32_t flags = 0) { init(source, flags); }
  KvOrigin(const KvOrigin&) = delete;
  KvOrigin& operator=(const KvOrigin&) = delete;
  ~KvOrigin() { release(); }

  void reset(PyObject* source, uint32_t flags) {
    release();
    init(source, flags);
  }
  /// Hands an owned target to someone else (a new proxy).
  T* take() {
    T* target = m_target;
    m_target = nullptr;
    m_owned = false;
    return target;
  }
  /// Destroys an owned target and lets go of the buffer; harmless when repeated.
  void release() {
    if (m_owned && m_target) delete m_target;
    m_target = nullptr;
    m_owned = false;
    releaseView();
  }
  void releaseView() {
    if (m_viewHeld) {
      PyBuffer_Release(&m_view);
      m_viewHeld = false;
    }
  }

 private:
  void init(PyObject* source, uint32_t flags) {
    m_source = source;
    m_flags = flags;
    m_target = nullptr;
    m_owned = false;
    m_sourceData = nullptr;
    m_sourceLength = 0;
    m_columnStep = 1;
    m_sourceStride = 0;
    m_viewHeld = false;
  }
};

struct KvVectorOrigin : KvOrigin<KvVector> {
  using KvOrigin::KvOrigin;
};
struct KvMatrixOrigin : KvOrigin<KvMatrix> {
  using KvOrigin::KvOrigin;
};
struct KvQuaternionOrigin : KvOrigin<KvQuaternion> {
  using KvOrigin::KvOrigin;
};

namespace {

enum class KvBufferRequest { None, Held, ReadOnly };

template <typename T>
KvBufferRequest kvRequestBuffer(KvOrigin<T>& o) {
  if (!o.m_source) return KvBufferRequest::None;
  const int base = PyBUF_FORMAT | PyBUF_ANY_CONTIGUOUS;
  const int writable = (o.m_flags & KVO_Writable) ? PyBUF_WRITABLE : 0;
  if (PyObject_GetBuffer(o.m_source, &o.m_view, base | writable) == 0) {
    o.m_viewHeld = true;
    return KvBufferRequest::Held;
  }
  PyErr_Clear();
  if (writable) {
    Py_buffer probe;
    if (PyObject_GetBuffer(o.m_source, &probe, base) == 0) {
      PyBuffer_Release(&probe);
      return KvBufferRequest::ReadOnly;
    }
    PyErr_Clear();
  }
  return KvBufferRequest::None;
}

bool kvIsDoubleFormat(const Py_buffer& view) {
  const char* f = view.format;
  return f && (f[0] == 'd' || (f[0] == '<' && f[1] == 'd'));
}

template <typename T>
T* kvLookupProxy(PyObject* source, swig_type_info* type) {
  if (!source || source == Py_None) return nullptr;
  void* p = nullptr;
  if (!SWIG_IsOK(SWIG_ConvertPtr(source, &p, type, 0))) {
    PyErr_Clear();
    return nullptr;
  }
  return static_cast<T*>(p);
}

// A Python int as a positive 32-bit size; 0 when it is not one.
long kvPositiveInt32(PyObject* value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (PyErr_Occurred()) PyErr_Clear();
  if (overflow || v <= 0 || v > INT32_MAX) return 0;
  return static_cast<long>(v);
}

// The common end of the three routines: release what check-only held, raise the message.
template <typename T>
bool kvFinishConversion(KvOrigin<T>& o, bool result, const char* message, int argnum) {
  const bool checkOnly = o.m_flags & KVO_CheckOnly;
  if (checkOnly || !result) o.releaseView();
  if (!result && !checkOnly && message) {
    if (argnum >= 1)
      PyErr_Format(PyExc_TypeError, "argument %d: %s", argnum, message);
    else
      PyErr_SetString(PyExc_TypeError, message);
  }
  return result;
}

}  // namespace

// The steps in order; the first that decides gives the result (and the message when false).
static BooleanExit kvVectorSteps(KvVectorOrigin& o, const char*& message) {
  const bool checkOnly = o.m_flags & KVO_CheckOnly;
  if (o.m_flags & (KVO_BufferCopy | KVO_BufferWrap)) {
    const KvBufferRequest request = kvRequestBuffer(o);
    if (request == KvBufferRequest::ReadOnly) {
      message = "KvVector init buffer must be writable";
      return BooleanExit(false);
    }
    if (request == KvBufferRequest::Held) {
      if (!kvIsDoubleFormat(o.m_view)) {
        message = "KvVector init buffer must contain doubles";
        return BooleanExit(false);
      }
      if (o.m_view.ndim != 1) {
        message = "KvVector init buffer must be 1-dimensional";
        return BooleanExit(false);
      }
      const KvSize n = static_cast<KvSize>(o.m_view.len) / sizeof(KvReal);
      if (checkOnly) return BooleanExit(!o.m_target || o.m_target->m_size == n);
      if (o.m_flags & KVO_BufferWrap) {
        o.m_target = new KvVector(static_cast<KvReal*>(o.m_view.buf), n, 0);
        o.m_owned = true;
        return BooleanExit(true);
      }
      if (!o.m_target) {
        o.m_target = new KvVector(n);
        o.m_owned = true;
      } else if (o.m_target->m_size != n) {
        message = "KvVector copy size mismatch";
        return BooleanExit(false);
      }
      o.m_sourceData = static_cast<KvReal*>(o.m_view.buf);
      o.m_sourceLength = n * sizeof(KvReal);
      if (n) std::memcpy(o.m_target->m_data, o.m_view.buf, n * sizeof(KvReal));
      return BooleanExit(true);
    }
  }
  if ((o.m_flags & KVO_SizeOrShape) && o.m_source && PyLong_Check(o.m_source)) {
    if (checkOnly) return BooleanExit(true);
    const long m = kvPositiveInt32(o.m_source);
    if (m <= 0) {
      message = "KvVector invalid init size";
      return BooleanExit(false);
    }
    o.m_target = new KvVector(static_cast<KvSize>(m));
    o.m_owned = true;
    return BooleanExit(true);
  }
  if (o.m_flags & (KVO_ProxyAsIs | KVO_ProxyShare | KVO_ProxyCopy)) {
    if (KvVector* proxy = kvLookupProxy<KvVector>(o.m_source, SWIGTYPE_p_KvVector)) {
      if (o.m_flags & KVO_ProxyAsIs) {
        if (!checkOnly) o.m_target = proxy;
        return BooleanExit(true);
      }
      if (o.m_target && o.m_target->m_size != proxy->m_size) {
        message = "KvVector copy size mismatch";
        return BooleanExit(false);
      }
      if (checkOnly) return BooleanExit(true);
      if (o.m_flags & KVO_ProxyCopy) {
        // A call in flight on another thread may be changing its size (BufferError then).
        if (!kvReadableNow(*proxy)) return BooleanExit(false);
        if (!o.m_target) {
          o.m_target = new KvVector(proxy->m_size);
          o.m_owned = true;
        } else if (o.m_target->m_size != proxy->m_size) {
          message = "KvVector copy size mismatch";
          return BooleanExit(false);
        }
        o.m_sourceData = proxy->m_data;
        o.m_sourceLength = proxy->m_size * sizeof(KvReal);
        if (proxy->m_size) std::memcpy(o.m_target->m_data, proxy->m_data, o.m_sourceLength);
        return BooleanExit(true);
      }
      o.m_target = new KvVector(proxy->m_data, proxy->m_size, 0);
      o.m_owned = true;
      return BooleanExit(true);
    }
  }
  if ((o.m_flags & KVO_Float) && o.m_source && PyFloat_Check(o.m_source)) {
    if (checkOnly) return BooleanExit(true);
    const double v = PyFloat_AsDouble(o.m_source);
    if (!o.m_target) {
      o.m_target = new KvVector(1);
      o.m_owned = true;
    } else if (o.m_target->m_size != 1) {
      message = "KvVector copy size mismatch";
      return BooleanExit(false);
    }
    o.m_target->m_data[0] = v;
    return BooleanExit(true);
  }
  message = kvIsClearedProxy(o.m_source, SWIGTYPE_p_KvVector) ? "KvVector was destroyed" : "KvVector invalid initialiser";
  return BooleanExit(false);
}

bool kvVectorCreateGeneric(KvVectorOrigin& o, int argnum = 0) {
  const char* message = nullptr;
  bool result = false;
  try {
    result = kvVectorSteps(o, message).m_returnValue;
  } catch (const std::bad_alloc&) {
    o.release();
    PyErr_SetString(PyExc_RuntimeError, "bad allocation");
    return false;
  }
  return kvFinishConversion(o, result, message, argnum);
}

// The steps in order; the first that decides gives the result (and the message when false).
static BooleanExit kvMatrixSteps(KvMatrixOrigin& o, const char*& message) {
  const bool checkOnly = o.m_flags & KVO_CheckOnly;
  if (o.m_flags & (KVO_BufferCopy | KVO_BufferWrap)) {
    const KvBufferRequest request = kvRequestBuffer(o);
    if (request == KvBufferRequest::ReadOnly) {
      message = "KvMatrix init buffer must be writable";
      return BooleanExit(false);
    }
    if (request == KvBufferRequest::Held) {
      if (!kvIsDoubleFormat(o.m_view)) {
        message = "KvMatrix init buffer must contain doubles";
        return BooleanExit(false);
      }
      if (o.m_view.ndim != 1 && o.m_view.ndim != 2) {
        message = "KvMatrix init buffer must be 1- or 2-dimensional";
        return BooleanExit(false);
      }
      const bool twoD = o.m_view.ndim == 2;
      const KvSize rows = twoD ? static_cast<KvSize>(o.m_view.shape[0]) : 1;
      const KvSize cols = static_cast<KvSize>(twoD ? o.m_view.shape[1] : o.m_view.shape[0]);
      if (checkOnly)
        return BooleanExit(!o.m_target || (o.m_target->m_rows == rows && o.m_target->m_stride == cols));
      const bool columnMajor = twoD && o.m_view.strides[1] > o.m_view.strides[0];
      if (columnMajor) {
        o.m_flags = (o.m_flags & ~static_cast<uint32_t>(KVO_BufferWrap)) | KVO_BufferCopy;
        o.m_columnStep = rows;
      } else if (o.m_flags & KVO_BufferWrap) {
        o.m_target = new KvMatrix(static_cast<KvReal*>(o.m_view.buf), rows, cols, cols, 0);
        o.m_owned = true;
        return BooleanExit(true);
      }
      if (!o.m_target) {
        o.m_target = new KvMatrix(rows, cols);
        o.m_owned = true;
      } else if (o.m_target->m_rows != rows || o.m_target->m_stride != cols) {
        message = "KvMatrix copy size mismatch";
        return BooleanExit(false);
      }
      const KvSize n = static_cast<KvSize>(o.m_view.len) / sizeof(KvReal);
      o.m_sourceData = static_cast<KvReal*>(o.m_view.buf);
      o.m_sourceLength = n * sizeof(KvReal);
      o.m_sourceStride = cols;
      const KvReal* src = o.m_sourceData;
      KvReal* dst = o.m_target->m_data;
      if (n && !columnMajor) {
        std::memcpy(dst, src, n * sizeof(KvReal));
      } else if (n) {
        // Row i of the record takes source elements i, i + rows, i + 2 rows, ...
        const KvSize step = o.m_columnStep;
        for (KvSize i = 0; i < step; ++i)
          for (KvSize k = 0; k + i < n; k += step) *dst++ = src[k + i];
      }
      return BooleanExit(true);
    }
  }
  if ((o.m_flags & KVO_SizeOrShape) && o.m_source && PyTuple_CheckExact(o.m_source) &&
      PyTuple_GET_SIZE(o.m_source) == 2) {
    long shape[2];
    for (int i = 0; i < 2; ++i) {
      PyObject* item = PyTuple_GET_ITEM(o.m_source, i);
      if (!PyLong_Check(item)) {
        message = "KvMatrix non-integer in shape tuple";
        return BooleanExit(false);
      }
      shape[i] = kvPositiveInt32(item);
      if (shape[i] <= 0) {
        message = "KvMatrix invalid size in shape tuple";
        return BooleanExit(false);
      }
    }
    if (checkOnly) return BooleanExit(true);
    o.m_target = new KvMatrix(static_cast<KvSize>(shape[0]), static_cast<KvSize>(shape[1]));
    o.m_owned = true;
    return BooleanExit(true);
  }
  if (o.m_flags & (KVO_ProxyAsIs | KVO_ProxyShare | KVO_ProxyCopy)) {
    if (KvMatrix* proxy = kvLookupProxy<KvMatrix>(o.m_source, SWIGTYPE_p_KvMatrix)) {
      if (o.m_flags & KVO_ProxyAsIs) {
        if (!checkOnly) o.m_target = proxy;
        return BooleanExit(true);
      }
      if (o.m_target && (o.m_target->m_rows != proxy->m_rows || o.m_target->m_stride != proxy->m_cols)) {
        message = "KvMatrix copy size mismatch";
        return BooleanExit(false);
      }
      if (checkOnly) return BooleanExit(true);
      if (o.m_flags & KVO_ProxyCopy) {
        // A call in flight on another thread may be changing its shape (BufferError then).
        if (!kvReadableNow(*proxy)) return BooleanExit(false);
        const KvSize rows = proxy->m_rows, cols = proxy->m_cols;
        if (!o.m_target) {
          o.m_target = new KvMatrix(rows, cols);
          o.m_owned = true;
        } else if (o.m_target->m_rows != rows || o.m_target->m_stride != cols) {
          message = "KvMatrix copy size mismatch";
          return BooleanExit(false);
        }
        // The proxy may be a window of a wider matrix: read it row by row with its stride.
        o.m_sourceData = proxy->m_data;
        o.m_sourceLength = rows * cols * sizeof(KvReal);
        o.m_sourceStride = proxy->m_stride;
        for (KvSize r = 0; r < rows && cols; ++r)
          std::memcpy(o.m_target->m_data + r * o.m_target->m_stride, proxy->m_data + r * proxy->m_stride,
                      cols * sizeof(KvReal));
        return BooleanExit(true);
      }
      o.m_target = new KvMatrix(proxy->m_data, proxy->m_rows, proxy->m_cols, proxy->m_stride, 0);
      o.m_owned = true;
      return BooleanExit(true);
    }
  }
  message = kvIsClearedProxy(o.m_source, SWIGTYPE_p_KvMatrix) ? "KvMatrix was destroyed" : "KvMatrix invalid initialiser";
  return BooleanExit(false);
}

bool kvMatrixCreateGeneric(KvMatrixOrigin& o, int argnum = 0) {
  const char* message = nullptr;
  bool result = false;
  try {
    result = kvMatrixSteps(o, message).m_returnValue;
  } catch (const std::bad_alloc&) {
    o.release();
    PyErr_SetString(PyExc_RuntimeError, "bad allocation");
    return false;
  }
  return kvFinishConversion(o, result, message, argnum);
}

// The steps in order; the first that decides gives the result (and the message when false).
static BooleanExit kvQuaternionSteps(KvQuaternionOrigin& o, const char*& message) {
  const bool checkOnly = o.m_flags & KVO_CheckOnly;
  if (o.m_flags & KVO_BufferCopy) {
    const KvBufferRequest request = kvRequestBuffer(o);
    if (request == KvBufferRequest::ReadOnly) {
      message = "KvQuaternion init buffer must be writable";
      return BooleanExit(false);
    }
    if (request == KvBufferRequest::Held) {
      if (!kvIsDoubleFormat(o.m_view)) {
        message = "KvQuaternion init buffer must contain doubles";
        return BooleanExit(false);
      }
      if (o.m_view.ndim != 1) {
        message = "KvQuaternion init buffer must be 1-dimensional";
        return BooleanExit(false);
      }
      KvSize n = static_cast<KvSize>(o.m_view.len) / sizeof(KvReal);
      if (checkOnly) return BooleanExit(!o.m_target || n == 4);
      if (!o.m_target) {
        o.m_target = new KvQuaternion(0.0, 0.0, 0.0, 0.0);
        o.m_owned = true;
      }
      if (n > 4) n = 4;  // a longer buffer gives its first four values
      o.m_sourceData = static_cast<KvReal*>(o.m_view.buf);
      o.m_sourceLength = n * sizeof(KvReal);
      if (n) std::memcpy(o.m_target->data(), o.m_view.buf, o.m_sourceLength);
      return BooleanExit(true);
    }
  }
  if ((o.m_flags & KVO_NoneIsZero) && (!o.m_source || o.m_source == Py_None)) {
    if (checkOnly) return BooleanExit(true);
    o.m_target = new KvQuaternion(0.0, 0.0, 0.0, 0.0);
    o.m_owned = true;
    return BooleanExit(true);
  }
  if (o.m_flags & (KVO_ProxyAsIs | KVO_ProxyCopy)) {
    if (KvQuaternion* proxy = kvLookupProxy<KvQuaternion>(o.m_source, SWIGTYPE_p_KvQuaternion)) {
      if (checkOnly) return BooleanExit(true);
      if (o.m_flags & KVO_ProxyAsIs) {
        o.m_target = proxy;
        return BooleanExit(true);
      }
      if (!o.m_target) {
        o.m_target = new KvQuaternion(0.0, 0.0, 0.0, 0.0);
        o.m_owned = true;
      }
      *o.m_target = *proxy;
      return BooleanExit(true);
    }
  }
  message = kvIsClearedProxy(o.m_source, SWIGTYPE_p_KvQuaternion) ? "KvQuaternion was destroyed" : "KvQuaternion invalid initialiser";
  return BooleanExit(false);
}

bool kvQuaternionCreateGeneric(KvQuaternionOrigin& o, int argnum = 0) {
  const char* message = nullptr;
  bool result = false;
  try {
    result = kvQuaternionSteps(o, message).m_returnValue;
  } catch (const std::bad_alloc&) {
    o.release();
    PyErr_SetString(PyExc_RuntimeError, "bad allocation");
    return false;
  }
  return kvFinishConversion(o, result, message, argnum);
}

// Write-back after the call: copied values return to where they came from (a quaternion copied
// from a buffer, a column-major matrix). Never reads past what the target holds now.
void kvWriteBack(KvVectorOrigin& o) {
  if (!o.m_sourceLength || !o.m_target || !o.m_target->m_data) return;
  const KvSize n = std::min<KvSize>(o.m_sourceLength / sizeof(KvReal), o.m_target->m_size);
  std::memmove(o.m_sourceData, o.m_target->m_data, n * sizeof(KvReal));
}

void kvWriteBack(KvQuaternionOrigin& o) {
  if (!o.m_sourceLength || !o.m_target) return;
  std::memmove(o.m_sourceData, o.m_target->data(), std::min<uint64_t>(o.m_sourceLength, 4 * sizeof(KvReal)));
}

void kvWriteBack(KvMatrixOrigin& o) {
  const KvMatrix* m = o.m_target;
  if (!o.m_sourceLength || !m || !m->m_data) return;
  const KvSize n = o.m_sourceLength / sizeof(KvReal);
  const KvSize available = m->m_rows * m->m_cols;
  KvSize taken = 0;
  // The target's values in row order, whatever its stride.
  auto next = [&]() { const KvSize r = taken / m->m_cols, c = taken % m->m_cols; ++taken; return m->m_data[r * m->m_stride + c]; };
  if (o.m_columnStep > 1) {
    const KvSize s = o.m_columnStep;
    for (KvSize i = 0; i < s; ++i)
      for (KvSize pos = i; pos < n && taken < available; pos += s) o.m_sourceData[pos] = next();
  } else {
    const KvSize stride = o.m_sourceStride ? o.m_sourceStride : m->m_cols;
    const KvSize cols = m->m_cols;
    for (KvSize k = 0; k < n && taken < available; ++k) o.m_sourceData[(k / cols) * stride + k % cols] = next();
  }
}

// The real-number rule for every KvReal argument. On failure the float conversion's error stays set.
bool kvRealFromPython(PyObject* obj, double* out) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyArray_Check(obj) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(obj)) == NPY_DOUBLE &&
        PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) == 0) {
      v = *static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(obj)));
    } else {
      return false;
    }
  }
  PyErr_Clear();
  if (out) *out = v;
  return true;
}
%}

// What Python sees of the records: nothing it could build itself.
%nodefaultctor KvVectorOrigin;
%nodefaultctor KvMatrixOrigin;
%nodefaultctor KvQuaternionOrigin;
%nodefaultdtor KvVectorOrigin;
%nodefaultdtor KvMatrixOrigin;
%nodefaultdtor KvQuaternionOrigin;
struct KvVectorOrigin {};
struct KvMatrixOrigin {};
struct KvQuaternionOrigin {};

class BooleanExit {
 public:
  BooleanExit(bool returnValue);
  %immutable;
  bool m_returnValue;
  %mutable;
};

%feature("compactdefaultargs") kvVectorCreateGeneric;
%feature("compactdefaultargs") kvMatrixCreateGeneric;
%feature("compactdefaultargs") kvQuaternionCreateGeneric;
%feature("nothread") kvVectorCreateGeneric;
%feature("nothread") kvMatrixCreateGeneric;
%feature("nothread") kvQuaternionCreateGeneric;
bool kvVectorCreateGeneric(KvVectorOrigin& origin, int argnum = 0);
bool kvMatrixCreateGeneric(KvMatrixOrigin& origin, int argnum = 0);
bool kvQuaternionCreateGeneric(KvQuaternionOrigin& origin, int argnum = 0);

// Argument typemaps. A record argument converts before the lock is released, writes back after the
// call where its form copied, and is released on every way out (freearg runs on failure too).
%define KV_TYPECHECK_RECORD 95 %enddef
%define KV_TYPECHECK_REAL 14 %enddef

%define KV_RECORD_ARGUMENT(TYPE, ORIGIN, CONVERT, FLAGS, DEREF, WRITEBACK)
%typemap(in) TYPE (ORIGIN origin, uint64_t kvEpoch = 0) {
  kvEpoch = kvDestroyEpoch();
  (void)kvEpoch;  // read only where the record is used in place
  origin.reset($input, FLAGS);
  if (!CONVERT(origin, $argnum)) SWIG_fail;
  $1 = DEREF origin.m_target;
}
%typemap(argout) TYPE {
  if (WRITEBACK) kvWriteBack(origin$argnum);
}
%typemap(freearg) TYPE {
  origin$argnum.release();
}
// A proxy used as it is is locked for the call; a record made for the call belongs to nobody else.
%typemap(check, noblock=1) TYPE {
  if (origin$argnum.m_target && !origin$argnum.m_owned) {
    if (kvUsedRecord<KvRecordOf<$1_type>> && kvProxyCleared(origin$argnum.m_source, kvEpoch$argnum)) {
      KV_USED_ARGUMENT_FAIL("in method '$symname', argument $argnum of type '$type': the object was destroyed")
    }
    KV_REQUEST(origin$argnum.m_target)
  }
}
%typemap(typecheck, precedence=KV_TYPECHECK_RECORD) TYPE {
  ORIGIN kvCheck($input, (FLAGS) | KVO_CheckOnly);
  $1 = CONVERT(kvCheck, 0) ? 1 : 0;
}
%enddef

// Receivers. A destroyed record raises ValueError, as the other classes' receivers do. The
// destructor (the only one that disowns) refuses while views show the record, then clears the
// proxy (kvReleaseForDestroy); on a proxy cleared before, it frees nothing.
%define KV_RECEIVER(TYPE, QUALIFIED, ORIGIN, CONVERT, FLAGS)
%typemap(in) QUALIFIED *self (ORIGIN origin, bool kvDestroying = false, uint64_t kvEpoch = 0) {
  kvDestroying = ($disown) != 0;
  kvEpoch = kvDestroyEpoch();
  (void)kvEpoch;  // read only where the record is used in place
  if (kvIsClearedProxy($input, $descriptor)) {
    if (!$disown) SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum of type '$type': the object was destroyed");
    $1 = nullptr;
  } else {
    origin.reset($input, FLAGS);
    if (!CONVERT(origin, $argnum)) SWIG_fail;
    $1 = origin.m_target;
    if ($disown && !kvReleaseForDestroy($input, $descriptor, $1, sizeof(TYPE), "TYPE")) SWIG_fail;
  }
}
// A receiver is used in place (a proxy as is, a buffer wrapped), so nothing is written back; a
// proxy of a part of its record holds it (kvHoldReceiver). A record made for the call is not the
// receiver's.
%typemap(argout, noblock=1) QUALIFIED *self {
  if (kvAnsweredPart && !origin$argnum.m_owned && !kvHoldReceiver($result, kvAnsweredPart, $input, $1, sizeof(TYPE))) {
    Py_CLEAR($result);
    SWIG_fail;
  }
}
%typemap(freearg) QUALIFIED *self {
  origin$argnum.release();
}
%typemap(check, noblock=1) QUALIFIED *self {
  if ($1 && !origin$argnum.m_owned) {
    if (!kvDestroying$argnum && kvUsedRecord<TYPE> && kvProxyCleared(origin$argnum.m_source, kvEpoch$argnum)) {
      KV_USED_ARGUMENT_FAIL("in method '$symname', argument $argnum of type '$type': the object was destroyed")
    }
    if (!kvDestroying$argnum || Py_REFCNT(origin$argnum.m_source) > 0) {  // see SWIGTYPE *self (kvviews.i)
      KV_REQUEST($1)
    }
  }
}
%typemap(typecheck, precedence=KV_TYPECHECK_RECORD) QUALIFIED *self {
  ORIGIN kvCheck($input, (FLAGS) | KVO_CheckOnly);
  $1 = CONVERT(kvCheck, 0) ? 1 : 0;
}
%enddef
KV_RECEIVER(KvVector, KvVector, KvVectorOrigin, kvVectorCreateGeneric, KVO_ProxyAsIs)
KV_RECEIVER(KvVector, KvVector const, KvVectorOrigin, kvVectorCreateGeneric, 0x130)
KV_RECEIVER(KvMatrix, KvMatrix, KvMatrixOrigin, kvMatrixCreateGeneric, KVO_ProxyAsIs)
KV_RECEIVER(KvMatrix, KvMatrix const, KvMatrixOrigin, kvMatrixCreateGeneric, KVO_ProxyAsIs)
KV_RECEIVER(KvQuaternion, KvQuaternion, KvQuaternionOrigin, kvQuaternionCreateGeneric, KVO_ProxyAsIs)
KV_RECEIVER(KvQuaternion, KvQuaternion const, KvQuaternionOrigin, kvQuaternionCreateGeneric, KVO_ProxyAsIs)

// Vectors: const ones accept a wrapped buffer, a proxy or a float; the others are written by the
// library, straight into a wrapped buffer, which must therefore be writable.
KV_RECORD_ARGUMENT(const KvVector &, KvVectorOrigin, kvVectorCreateGeneric, 0x130, , false)
KV_RECORD_ARGUMENT(const KvVector *, KvVectorOrigin, kvVectorCreateGeneric, 0x130, , false)
KV_RECORD_ARGUMENT(KvVector &, KvVectorOrigin, kvVectorCreateGeneric, 0x030 | KVO_Writable, , true)
KV_RECORD_ARGUMENT(KvVector *, KvVectorOrigin, kvVectorCreateGeneric, 0x030 | KVO_Writable, , true)

// Quaternions: a proxy as is, or a buffer copied (and written back unless const).
KV_RECORD_ARGUMENT(const KvQuaternion &, KvQuaternionOrigin, kvQuaternionCreateGeneric, 0x028, , false)
KV_RECORD_ARGUMENT(const KvQuaternion *, KvQuaternionOrigin, kvQuaternionCreateGeneric, 0x028, , false)
KV_RECORD_ARGUMENT(KvQuaternion, KvQuaternionOrigin, kvQuaternionCreateGeneric, 0x028, *, false)
KV_RECORD_ARGUMENT(KvQuaternion &, KvQuaternionOrigin, kvQuaternionCreateGeneric, 0x028 | KVO_Writable, , true)
KV_RECORD_ARGUMENT(KvQuaternion *, KvQuaternionOrigin, kvQuaternionCreateGeneric, 0x028 | KVO_Writable, , true)

// Matrices: a proxy as is, or a buffer wrapped (copied transposed when column-major).
KV_RECORD_ARGUMENT(const KvMatrix &, KvMatrixOrigin, kvMatrixCreateGeneric, 0x030, , false)
KV_RECORD_ARGUMENT(const KvMatrix *, KvMatrixOrigin, kvMatrixCreateGeneric, 0x030, , false)
KV_RECORD_ARGUMENT(KvMatrix &, KvMatrixOrigin, kvMatrixCreateGeneric, 0x030 | KVO_Writable, , true)
KV_RECORD_ARGUMENT(KvMatrix *, KvMatrixOrigin, kvMatrixCreateGeneric, 0x030 | KVO_Writable, , true)

// Reals: floats, ints, numpy scalars and 0-d float64 arrays; tested before the int forms.
%typemap(in) KvReal {
  if (!kvRealFromPython($input, &$1)) SWIG_fail;
}
%typemap(typecheck, precedence=KV_TYPECHECK_REAL) KvReal {
  double kvIgnored;
  $1 = kvRealFromPython($input, &kvIgnored) ? 1 : 0;
  PyErr_Clear();
}
