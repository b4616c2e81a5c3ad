// Error translation: one catch sequence in every wrapper. The lock that -threads releases around
// the library call is taken back by the scope guard before any handler runs, so every Python
// error below is set with the lock held.
%{
#include <new>
#include <stdexcept>

#include "ombrixzel_pc_sdk/interpreterlock.h"
#include "ombrixzel_pc_sdk/pythonexception.h"
#include "ombrixzel_pc_sdk/recordsinuse.h"

// The generator's guard around every library call, with the shutdown's unwind handled.
#undef SWIG_PYTHON_THREAD_BEGIN_ALLOW
#undef SWIG_PYTHON_THREAD_END_ALLOW
#define SWIG_PYTHON_THREAD_BEGIN_ALLOW KvReleaseInterpreter _swig_thread_allow
#define SWIG_PYTHON_THREAD_END_ALLOW _swig_thread_allow.end()

// For errors raised where the caller may have released the interpreter lock.
[[maybe_unused]] static void kvSetPythonError(PyObject* type, const char* text) {
  const KvAcquireInterpreter gil;
  PyErr_SetString(type, text);
}
%}

%init %{
  kvuse::g_lockHeld = [] { return PyGILState_Check() != 0; };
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
  } catch (const kvuse::RecordInUse& kvError) {
    PyErr_SetString(PyExc_BufferError, kvError.what());
    SWIG_fail;
  } catch (const std::exception& kvError) {
    PyErr_SetString(PyExc_RuntimeError, kvError.what());
    SWIG_fail;
  }
%enddef

// Member accessors go through it too: they mark their record like every other call.
%allowexception;

// The records the call's arguments asked for are marked in use (recordsinuse.h) before the library
// call releases the interpreter lock, and unmarked once it has taken the lock back.
%exception {
  try {
    const kvuse::CallUse kvUse;
    $action
  }
  KV_CATCH_SEQUENCE
}

// Indexing and slicing wrappers: index and slice errors get their own Python classes.
%define KV_INDEXING_EXCEPTIONS(NAME)
%exception NAME {
  try {
    try {
      const kvuse::CallUse kvUse;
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

// Binary operators decline: whatever fails (an operand that does not convert, a translated
// exception), Python gets NotImplemented and tries the other operand. The one exception is a call
// refused because a record is in use (BufferError): it raises, as every other refused use does,
// rather than turn into a wrong answer (False from ==) or another operand's TypeError. One rule for
// every binary operator, by name, in the proxy classes; the generator's own declining (which
// swallows every error) is off for them.
%define KV_DECLINES_ON_FAILURE(METHOD)
%nopythonmaybecall METHOD;
%feature("shadow") METHOD %{
def METHOD(self, *args):
    try:
        return $action(self, *args)
    except BufferError:
        raise
    except Exception:
        return NotImplemented
%}
%enddef
// The same for the type library's operators, which take these names by renaming.
%define KV_OPERATOR_DECLINES_ON_FAILURE(OPERATOR, METHOD)
%nopythonmaybecall *::OPERATOR;
%feature("shadow") *::OPERATOR %{
def METHOD(self, *args):
    try:
        return $action(self, *args)
    except BufferError:
        raise
    except Exception:
        return NotImplemented
%}
%enddef
KV_OPERATOR_DECLINES_ON_FAILURE(operator+, __add__)
KV_OPERATOR_DECLINES_ON_FAILURE(operator-, __sub__)
KV_OPERATOR_DECLINES_ON_FAILURE(operator*, __mul__)
KV_OPERATOR_DECLINES_ON_FAILURE(operator==, __eq__)
KV_OPERATOR_DECLINES_ON_FAILURE(operator!=, __ne__)
KV_OPERATOR_DECLINES_ON_FAILURE(operator<, __lt__)
KV_OPERATOR_DECLINES_ON_FAILURE(operator>, __gt__)
KV_DECLINES_ON_FAILURE(__add__)
KV_DECLINES_ON_FAILURE(__radd__)
KV_DECLINES_ON_FAILURE(__sub__)
KV_DECLINES_ON_FAILURE(__mul__)
KV_DECLINES_ON_FAILURE(__rmul__)
KV_DECLINES_ON_FAILURE(__eq__)
KV_DECLINES_ON_FAILURE(__ne__)
KV_DECLINES_ON_FAILURE(__lt__)
KV_DECLINES_ON_FAILURE(__gt__)
