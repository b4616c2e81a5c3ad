// Carries a pending Python error across native frames: thrown where Python code failed inside a
// native call (a callback handler), restored by the wrapper that returns to the interpreter.
#pragma once

#include "ombrixzel_pc_sdk/interpreterlock.h"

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
  /// not throw), so a shutdown that ends this thread finds it waiting (KvAcquireInterpreter).
  ~PythonException() {
    if (m_handedOver || (!m_type && !m_value && !m_traceback)) return;
    if (PyGILState_Check()) {
      drop();
      return;
    }
    const KvAcquireInterpreter gil(KvOnShutdown::Wait);
    drop();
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
