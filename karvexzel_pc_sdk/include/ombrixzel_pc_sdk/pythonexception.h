// Carries a pending Python error across native frames: thrown where Python code failed inside a
// native call (a callback handler), restored by the wrapper that returns to the interpreter.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <exception>

namespace kvpython {

// Once the interpreter shuts down, Python ends a thread that asks for its lock by unwinding it from
// that request. Where the unwind may not pass (a destructor that runs because an exception is
// already on its way, or one that must not throw), the thread instead waits for the process to end,
// which is what the interpreter's shutdown is about to do.
[[noreturn]] inline void waitForProcessEnd() {
  for (;;) pause();
}

/// Takes the interpreter lock back on a thread that gave it up (PyEval_SaveThread). A destructor
/// that calls it must be noexcept(false) so that the unwind can leave it.
inline void retakeInterpreter(PyThreadState* state) {
  if (std::uncaught_exceptions() == 0) {
    PyEval_RestoreThread(state);
    return;
  }
  try {
    PyEval_RestoreThread(state);
  } catch (...) {  // only the unwind can come from there (a handler naming its type binds null)
    waitForProcessEnd();
  }
}

}  // namespace kvpython

class PythonException {
 public:
  /// Takes over the interpreter's pending error and clears the error indicator.
  /// Must be built with the interpreter lock held.
  PythonException() : m_handedOver(false), m_type(nullptr), m_value(nullptr), m_traceback(nullptr) {
    PyErr_Fetch(&m_type, &m_value, &m_traceback);
  }
  PythonException(PythonException&& other) noexcept
      : m_handedOver(other.m_handedOver), m_type(other.m_type), m_value(other.m_value),
        m_traceback(other.m_traceback) {
    other.m_handedOver = true;
    other.m_type = other.m_value = other.m_traceback = nullptr;
  }
  PythonException(const PythonException&) = delete;
  PythonException& operator=(const PythonException&) = delete;
  PythonException& operator=(PythonException&&) = delete;

  /// An error that no wrapper restored still owns its references: drop them, so nothing leaks.
  /// Runs where no exception may leave (the runtime frees exception objects in functions that must
  /// not throw), so a shutdown that ends this thread finds it waiting (kvpython::retakeInterpreter).
  ~PythonException() {
    if (m_handedOver || (!m_type && !m_value && !m_traceback)) return;
    if (PyGILState_Check()) {
      drop();
      return;
    }
    PyGILState_STATE gil;
    try {
      gil = PyGILState_Ensure();
    } catch (...) {  // the unwind, as in kvpython::retakeInterpreter
      kvpython::waitForProcessEnd();
    }
    drop();
    PyGILState_Release(gil);
  }

  /// Makes the carried error the interpreter's pending error again (lock held); at most once.
  void restore() {
    if (m_handedOver) return;
    m_handedOver = true;
    PyErr_Restore(m_type, m_value, m_traceback);
    m_type = m_value = m_traceback = nullptr;
  }

  bool handedOver() const { return m_handedOver; }
  PyObject* type() const { return m_type; }
  PyObject* value() const { return m_value; }
  PyObject* traceback() const { return m_traceback; }

 private:
  void drop() {
    Py_XDECREF(m_type);
    Py_XDECREF(m_value);
    Py_XDECREF(m_traceback);
  }

  bool m_handedOver;
  PyObject* m_type;
  PyObject* m_value;
  PyObject* m_traceback;
};
