// Test build of the module's body with a few probes that reach paths no record of the type
// library reaches yet: every kind of thrown error, lock state during a call, write-back forms.
%module kvprobe

%include "kvmodule.i"

%{
#include "kvcommon/kvexception.h"

enum KvProbeError { PROBE_OUT_OF_RANGE, PROBE_INVALID_ARGUMENT, PROBE_BAD_ALLOC, PROBE_KV_EXCEPTION,
                    PROBE_EMPTY_KV_EXCEPTION, PROBE_LENGTH_ERROR, PROBE_NONE };

static void probeThrow(int kind) {
  switch (kind) {
    case PROBE_OUT_OF_RANGE: throw std::out_of_range("index out of range");
    case PROBE_INVALID_ARGUMENT: throw std::invalid_argument("expected a slice");
    case PROBE_BAD_ALLOC: throw std::bad_alloc();
    case PROBE_KV_EXCEPTION: throw KvException(KRV_TIMEOUT, "device timed out");
    case PROBE_EMPTY_KV_EXCEPTION: throw KvException(KRV_ERROR, "");
    case PROBE_LENGTH_ERROR: throw std::length_error("vector::reserve");
    default: break;
  }
}
static void probeThrowIndexing(int kind) { probeThrow(kind); }

// Calls back into Python from inside a wrapped call, as the SDK's callback dispatch does.
static void probeCallPython(PyObject* callable) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* result = PyObject_CallNoArgs(callable);
  if (!result) {
    PythonException error;
    PyGILState_Release(gil);
    throw error;
  }
  Py_DECREF(result);
  PyGILState_Release(gil);
}

static bool probeLockHeld() { return PyGILState_Check() != 0; }

static void probeScale(KvVector& v, KvReal factor) {
  for (KvSize i = 0; i < v.m_size; ++i) v.m_data[i] *= factor;
}
static KvReal probeSum(const KvVector& v) {
  KvReal s = 0;
  for (KvSize i = 0; i < v.m_size; ++i) s += v.m_data[i];
  return s;
}
static KvReal probeReal(KvReal x) { return x; }
static KvReal probeFirstTimes(KvReal scale, const KvVector& v) { return v.m_size ? scale * v.m_data[0] : 0.0; }
static KvVector probeAdd(const KvVector& v, KvReal add) {
  KvVector r(v);
  for (KvSize i = 0; i < r.m_size; ++i) r.m_data[i] += add;
  return r;
}
// Adds 10 * (row + 1) + col to every element: shows which element went where.
static void probeMarkMatrix(KvMatrix& m) {
  for (KvSize r = 0; r < m.m_rows; ++r)
    for (KvSize c = 0; c < m.m_cols; ++c) m(r, c) += 10.0 * static_cast<double>(r + 1) + static_cast<double>(c);
}
static KvMatrix probeMatrixCopy(const KvMatrix& m) { return KvMatrix(m); }
static KvMatrix probeMatrixWindow(const KvMatrix& m, KvSize rows, KvSize cols) { return KvMatrix(rows, cols, m, 0, 0); }
static void probeSetQuaternion(KvQuaternion& q, KvReal w, KvReal x, KvReal y, KvReal z) { q = KvQuaternion(w, x, y, z); }
static KvQuaternion probeQuaternion(const KvQuaternion& q) { return q; }
static void probeFailAllocations(int count) { KvTypes_failAllocations(count); }

// Every mark a wrapper of this body can make: (wrapper, argument position, "read" or "change").
static PyObject* probeMarks() {
  PyObject* marks = PyList_New(0);
  for (const KvMarkNote& n : kvMarkNotes()) {
    if (n.mark == KvMark::None) continue;
    PyObject* note = Py_BuildValue("(sis)", n.wrapper, n.argnum, n.mark == KvMark::Read ? "read" : "change");
    if (!note || PyList_Append(marks, note) < 0) {
      Py_XDECREF(note);
      Py_DECREF(marks);
      return nullptr;
    }
    Py_DECREF(note);
  }
  return marks;
}

// A small class with a binary operator, for the declining rule.
struct ProbeOperand {
  KvReal value = 1.0;
  KvReal operator+(const KvVector& v) const {
    if (v.m_size == 0) throw std::out_of_range("out of range");
    return value + v.m_data[0];
  }
};
%}

KV_INDEXING_EXCEPTIONS(probeThrowIndexing)
%rename(__add__) ProbeOperand::operator+;
%feature("nothread") probeLockHeldWithoutRelease;
%feature("nothread") probeMarks;

enum KvProbeError { PROBE_OUT_OF_RANGE, PROBE_INVALID_ARGUMENT, PROBE_BAD_ALLOC, PROBE_KV_EXCEPTION,
                    PROBE_EMPTY_KV_EXCEPTION, PROBE_LENGTH_ERROR, PROBE_NONE };
void probeThrow(int kind);
void probeThrowIndexing(int kind);
void probeCallPython(PyObject* callable);
bool probeLockHeld();
void probeScale(KvVector& v, KvReal factor);
KvReal probeSum(const KvVector& v);
KvReal probeReal(KvReal x);
KvReal probeFirstTimes(KvReal scale, const KvVector& v);
KvVector probeAdd(const KvVector& v, KvReal add);
void probeMarkMatrix(KvMatrix& m);
KvMatrix probeMatrixCopy(const KvMatrix& m);
KvMatrix probeMatrixWindow(const KvMatrix& m, KvSize rows, KvSize cols);
void probeSetQuaternion(KvQuaternion& q, KvReal w, KvReal x, KvReal y, KvReal z);
KvQuaternion probeQuaternion(const KvQuaternion& q);
void probeFailAllocations(int count);
PyObject* probeMarks();
struct ProbeOperand {
  KvReal value;
  KvReal operator+(const KvVector& v) const;
};
