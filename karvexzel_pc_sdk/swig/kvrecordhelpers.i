// C++ helpers of the value records and string forms. Included early: the generator emits the
// bodies of added methods where each class is declared, before the files that add them.
%{
#include "kvtypes/kvtimeinfo.h"

namespace {
// Truncated toward zero; NaN gives 0, counts beyond 64 bits the nearest limit.
int64_t kvSecondsToMs(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

void kvRequireThreeValues(const KvVector& v, const char* what) {
  if (v.m_size == 3) return;
  char text[128];
  std::snprintf(text, sizeof(text), "%s needs 3 values, got %zu", what, static_cast<size_t>(v.m_size));
  throw std::invalid_argument(text);
}

void kvCheckMessageWrite(int result) { kvCheckResult(result, "the message cannot take the value at that offset"); }
}  // namespace

typedef std::vector<KvFingerData> KvFingerDataList;
%}

%{
#include <sstream>

#include "kvtypes/kvporttext.h"

struct KvText {
  std::string text;
};

namespace {
KvText kvFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
KvText kvFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  KvText out;
  if (n > 0) {
    out.text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out.text[0], out.text.size(), format, again);
    out.text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

template <typename A, typename F>
KvText kvJoin(const A& a, const char* open, const char* separator, const char* close, F item) {
  if (a.m_size == 0) return KvText{"[]"};
  std::ostringstream os;
  os << open;
  for (KvSize i = 0; i < a.m_size; ++i) {
    if (i) os << separator;
    item(os, a.data()[i]);
  }
  os << close;
  return KvText{os.str()};
}

uint16_t& kvShortSlot(KvUShortVector& v, KvSize index) {
  if (index >= 3) throw std::out_of_range("index out of range");
  return v.m_data[index];
}
}  // namespace
%}
%{
#include <cstdarg>
%}

// String forms: bytes decoded as UTF-8 with surrogate escapes, so no form fails on odd bytes.
%typemap(out) KvText {
  $result = PyUnicode_DecodeUTF8($1.text.data(), static_cast<Py_ssize_t>($1.text.size()), "surrogateescape");
  if (!$result) SWIG_fail;
}

// The finger list of KvGloveData: a Python list of KvFingerData proxies, copied for the call.
// Declared before the record headers: typemaps that follow a class do not reach its %extend.
%typemap(in) const KvFingerDataList& (KvFingerDataList temp) {
  bool kvOk = PyList_Check($input);
  if (kvOk) {
    const Py_ssize_t n = PyList_GET_SIZE($input);
    temp.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n && kvOk; ++i) {
      void* p = nullptr;
      PyObject* item = PyList_GET_ITEM($input, i);
      kvOk = item != Py_None && SWIG_IsOK(SWIG_ConvertPtr(item, &p, $descriptor(KvFingerData*), 0)) && p;
      if (kvOk) temp.push_back(*static_cast<const KvFingerData*>(p));
    }
  }
  if (!kvOk) {
    PyErr_SetString(PyExc_RuntimeError, "new_KvGloveData: invalid argument 3: expected KvFingerData const *");
    SWIG_fail;
  }
  if (temp.size() < static_cast<size_t>(KvGloveData::FingerCount)) {
    PyErr_Format(PyExc_ValueError, "KvGloveData needs %d finger segments, got %zu", KvGloveData::FingerCount, temp.size());
    SWIG_fail;
  }
  $1 = &temp;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER) const KvFingerDataList& {
  $1 = ($input == Py_None || PyList_Check($input) ||
        SWIG_IsOK(SWIG_ConvertPtr($input, 0, $descriptor(KvFingerData*), 0))) ? 1 : 0;
}
