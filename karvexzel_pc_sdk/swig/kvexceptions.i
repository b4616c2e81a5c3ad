// Error translation: one catch sequence in every wrapper. The lock that -threads releases around
// the library call is taken back by the scope guard before any handler runs, so every Python
// error below is set with the lock held.
%{
#include <new>
#include <stdexcept>

#include "ombrixzel_pc_sdk/pythonexception.h"
#include "ombrixzel_pc_sdk/recordlocks.h"

// Wrapped calls running on this thread: a callback handler that raises on a thread where one
// waits re-raises its error through that call; elsewhere nobody could receive it.
static thread_local int kvWrappedCallDepth = 0;
struct KvWrappedCallScope {
  KvWrappedCallScope() { ++kvWrappedCallDepth; }
  ~KvWrappedCallScope() { --kvWrappedCallDepth; }
  KvWrappedCallScope(const KvWrappedCallScope&) = delete;
  KvWrappedCallScope& operator=(const KvWrappedCallScope&) = delete;
};

// Releases the interpreter lock for a library call inside a body that holds it; takes it back on
// every way out. Counts as a waiting wrapped call.
struct KvUnlock {
  KvUnlock() : m_state(PyEval_SaveThread()) {}
  ~KvUnlock() noexcept(false) { kvpython::retakeInterpreter(m_state); }
  KvUnlock(const KvUnlock&) = delete;
  KvUnlock& operator=(const KvUnlock&) = delete;
  KvWrappedCallScope m_scope;
  PyThreadState* m_state;
};

// An operation that would move or free storage that numpy arrays still view (BufferError).
class KvStorageInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For errors raised where the caller may have released the interpreter lock.
[[maybe_unused]] static void kvSetPythonError(PyObject* type, const char* text) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyErr_SetString(type, text);
  PyGILState_Release(gil);
}
%}

%ignore PythonException;

// libstdc++ calls it "std::bad_alloc"; Python code sees the portable text.
%define KV_CATCH_SEQUENCE
  catch (PythonException& kvPyError) {
    kvPyError.restore();
    SWIG_fail;
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_RuntimeError, "bad allocation");
    SWIG_fail;
  } catch (const KvStorageInUse& kvError) {
    PyErr_SetString(PyExc_BufferError, kvError.what());
    SWIG_fail;
  } catch (const std::exception& kvError) {
    PyErr_SetString(PyExc_RuntimeError, kvError.what());
    SWIG_fail;
  }
%enddef

// Member accessors go through it too: they lock their record like every other call.
%allowexception;

%exception {
  try {
    KvWrappedCallScope kvScope;
    const kvlocks::CallLocks kvLocks;
    $action
  }
  KV_CATCH_SEQUENCE
}

// Indexing and slicing wrappers: index and slice errors get their own Python classes.
%define KV_INDEXING_EXCEPTIONS(NAME)
%exception NAME {
  try {
    try {
      KvWrappedCallScope kvScope;
      const kvlocks::CallLocks kvLocks;
      $action
    } catch (const std::invalid_argument& kvError) {
      kvSetPythonError(PyExc_ValueError, kvError.what());
      SWIG_fail;
    } catch (const std::out_of_range& kvError) {
      kvSetPythonError(PyExc_IndexError, kvError.what());
      SWIG_fail;
    }
  }
  KV_CATCH_SEQUENCE
}
%enddef

// Binary operators never raise: whatever fails (an operand that does not convert, a translated
// exception), Python gets NotImplemented and tries the other operand. Done in the proxy class so
// that it does not depend on what the generator's version does for operators.
%define KV_NOT_IMPLEMENTED_ON_FAILURE(CLASS, METHOD)
%feature("shadow") CLASS::METHOD %{
def METHOD(self, *args):
    try:
        return $action(self, *args)
    except Exception:
        return NotImplemented
%}
%enddef
