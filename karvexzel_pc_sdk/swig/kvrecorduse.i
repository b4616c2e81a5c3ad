// Which records a wrapped call marks as in use (recordsinuse.h): its receiver and record arguments,
// asked for once all arguments have converted (check typemaps) and marked together by the call's
// catch block (kvexceptions.i) around the library call. A copy made while an argument converts
// runs with the interpreter lock held throughout: it only has to find its source not being changed.
%{
#include <string_view>
#include <type_traits>

// Records whose storage a call may move or free: arrays and texts, vectors, matrices, messages,
// versions (their text) and data packets. The value records of fixed size only take values.
template <typename T>
constexpr bool kvUsedRecord = std::is_base_of_v<KvArray, T> || std::is_base_of_v<KvVector, T> ||
                              std::is_base_of_v<KvMatrix, T> || std::is_same_v<T, KvMessage> ||
                              std::is_same_v<T, KvVersion> || std::is_same_v<T, KvDataPacket>;

template <typename Declared>
using KvRecordOf = std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<Declared>>>;

// The sensor SDK's own calls mark nothing: their objects are the SDK's, and their text arguments
// are copies (kvtext.i).
static constexpr bool kvSdkCall(std::string_view wrapper) {
  if (wrapper.starts_with("new_"))
    wrapper.remove_prefix(4);
  else if (wrapper.starts_with("delete_"))
    wrapper.remove_prefix(7);
  return (wrapper.starts_with("KvZel") && !wrapper.starts_with("KvZelDevicePtrArray")) ||
         wrapper.starts_with("kvzelsdk");
}

// The one rule for the kind of mark: a call that does not change a record marks it as read, so
// that reads share; only calls that change it (or destroy it: delete_) mark it as changed. A record
// declared const is read. So is one the call only reads although its declaration is not const: the
// receiver of the generator's member getters (_get) and of the element reads that keep the
// receiver form of the methods that change the record (__getitem__, getItem, toNdArray), and the
// value a member setter (_set) copies. The sensor SDK's own calls mark nothing. probeMarks (test
// build) lists every mark this gives, for a test that walks them all.
enum class KvMark { None, Read, Change };

template <typename Declared>
static constexpr KvMark kvMarkOf(std::string_view wrapper, int argnum) {
  if (!kvUsedRecord<KvRecordOf<Declared>> || kvSdkCall(wrapper)) return KvMark::None;
  if (wrapper.starts_with("delete_")) return KvMark::Change;
  if (std::is_const_v<std::remove_pointer_t<std::remove_reference_t<Declared>>>) return KvMark::Read;
  const bool reads = argnum == 1 ? wrapper.ends_with("_get") || wrapper.ends_with("___getitem__") ||
                                       wrapper.ends_with("_getItem") || wrapper.ends_with("_toNdArray")
                                 : argnum == 2 && wrapper.ends_with("_set");
  return reads ? KvMark::Read : KvMark::Change;
}

#ifdef KV_NOTE_MARKS
#include <algorithm>
#include <vector>

// Test build: every mark a wrapper can make, noted as the module loads.
struct KvMarkNote {
  const char* wrapper;
  int argnum;
  KvMark mark;
};
static std::vector<KvMarkNote>& kvMarkNotes() {
  static std::vector<KvMarkNote> notes;
  return notes;
}
template <size_t N>
struct KvLiteral {
  char text[N];
  constexpr KvLiteral(const char (&s)[N]) { std::copy_n(s, N, text); }
};
template <KvLiteral wrapper, int argnum, KvMark mark>
inline const bool kvMarkNoted = (kvMarkNotes().push_back({wrapper.text, argnum, mark}), true);
#define KV_NOTE_MARK(WRAPPER, ARGNUM, MARK) (void)kvMarkNoted<WRAPPER, ARGNUM, MARK>
#else
#define KV_NOTE_MARK(WRAPPER, ARGNUM, MARK) (void)0
#endif

// Asks for a record with its mark. A version's text (m_extra, which Python reaches as a record of
// its own) lies inside its bytes.
template <typename Declared, KvMark mark>
inline void kvRequest(const void* record) {
  if constexpr (mark != KvMark::None)
    kvuse::request(record, sizeof(KvRecordOf<Declared>), mark == KvMark::Read ? kvuse::Mode::Read : kvuse::Mode::Change);
}

// A record argument given as any proxy (operands resolved by the method itself), read only. No
// Python code may run here (it could make calls of its own between the requests and their
// marking), so only a proxy whose instance dictionary holds the record is looked at.
static void kvRequestProxy(PyObject* object) {
  if (!object || object == Py_None) return;
  PyObject* self = object;
  if (!SwigPyObject_Check(self)) {
    PyObject** dict = _PyObject_GetDictPtr(object);
    self = dict && *dict ? PyDict_GetItem(*dict, SWIG_This()) : nullptr;
    if (!self || !SwigPyObject_Check(self)) return;
  }
  const SwigPyObject* s = reinterpret_cast<const SwigPyObject*>(self);
  if (s->ptr) kvuse::request(s->ptr, 1, kvuse::Mode::Read);
}

// Python code that ran while a later argument converted (a __float__, say) destroyed the record
// this proxy showed: the call must not go on with the pointer it took before. Looked at only when
// some record was destroyed since the argument converted (epoch; with the interpreter lock held).
static uint64_t& kvDestroyEpoch() {
  static uint64_t epoch = 0;
  return epoch;
}
static bool kvProxyCleared(PyObject* proxy, uint64_t epoch) {
  if (kvDestroyEpoch() == epoch) return false;
  SwigPyObject* s = proxy && proxy != Py_None ? SWIG_Python_GetSwigThis(proxy) : nullptr;
  return s && !s->ptr;
}

// Whether a call in flight changes source; sets BufferError when it does (interpreter lock held).
template <typename T>
static bool kvReadableNow(const T& source) {
  if constexpr (kvUsedRecord<T>) {
    if (kvuse::CallUse::changing(&source, sizeof(T))) {
      PyErr_SetString(PyExc_BufferError, kvuse::kInUseText);
      return false;
    }
  }
  return true;
}

// A copy of a record made while an argument converts; false with a Python error set.
template <typename Target, typename T>
static bool kvCopyArgument(Target& target, const T& source) {
  if (!kvReadableNow(source)) return false;
  try {
    target = source;
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_RuntimeError, "bad allocation");
    return false;
  }
  return true;
}
%}

// Fails the call before anything is marked; requests made for earlier arguments are dropped.
%define KV_USED_ARGUMENT_FAIL(TEXT)
  kvuse::dropRequests();
  SWIG_exception_fail(SWIG_ValueError, TEXT);
%enddef

// Asks for the record RECORD of the argument at hand, with the mark of kvMarkOf.
%define KV_REQUEST(RECORD)
  kvRequest<$1_type, kvMarkOf<$1_type>("$symname", $argnum)>(RECORD);
  KV_NOTE_MARK("$symname", $argnum, (kvMarkOf<$1_type>("$symname", $argnum)));
%enddef

// Record arguments by reference (pointers: kvviews.i).
%typemap(check, noblock=1) SWIGTYPE &, const SWIGTYPE & {
  KV_REQUEST($1)
}
// A pointer an array holds as an element is a value: the call neither reads nor changes the record
// it points to.
%typemap(check) KvDataPacket* item, KvDataPacket* value, KvDataPacket* const& item ""

// Records by value are copied as they convert.
%typemap(in, implicitconv=1) SWIGTYPE (void *argp, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $&descriptor, %convertptr_flags | %implicitconv_flag);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) {
    %argument_nullref("$type", $symname, $argnum);
  } else {
    $&ltype temp = %reinterpret_cast(argp, $&ltype);
    const bool kvCopied = kvCopyArgument($1, *temp);
    if (SWIG_IsNewObj(res)) %delete(temp);
    if (!kvCopied) SWIG_fail;
  }
}

// Operands that a method resolves itself (concatenation) and the receivers of the view functions.
%typemap(check, noblock=1) PyObject *other, PyObject *proxy {
  if (!kvSdkCall("$symname")) kvRequestProxy($1);
  KV_NOTE_MARK("$symname", $argnum, kvSdkCall("$symname") ? KvMark::None : KvMark::Read);
}
