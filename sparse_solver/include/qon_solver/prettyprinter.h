// The caller's printer for readable dumps.
#pragma once

namespace qon_solver {

/// Receives formatted text; the first virtual operation is the printf-style writer.
class PrettyOutput {
 public:
  virtual void print(const char* format, ...)
#if defined(__GNUC__) && !defined(SWIG)
      __attribute__((format(printf, 2, 3)))
#endif
      = 0;
  virtual ~PrettyOutput() {}
};

/// A printer over an output object; nothing is printed while `output` is null.
struct PrettyPrinter {
  PrettyOutput* output;
  PrettyPrinter() : output(nullptr) {}
  explicit PrettyPrinter(PrettyOutput* out) : output(out) {}
};

}  // namespace qon_solver
