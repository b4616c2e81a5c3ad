// Which records a wrapped call locks (recordlocks.h): its receiver and record arguments, asked for
// once all arguments have converted (check typemaps), locked together by the call's catch block
// (kvexceptions.i) around the library call. Copies made while an argument converts lock their
// source for the copy alone.
%{
#include <string_view>
#include <type_traits>

// Records whose storage a call may move or free: arrays and texts, vectors, matrices, messages,
// versions (their text) and data packets. The value records of fixed size only take values.
template <typename T>
constexpr bool kvLockedRecord = std::is_base_of_v<KvArray, T> || std::is_base_of_v<KvVector, T> ||
                                std::is_base_of_v<KvMatrix, T> || std::is_same_v<T, KvMessage> ||
                                std::is_same_v<T, KvVersion> || std::is_same_v<T, KvDataPacket>;

template <typename Declared>
using KvRecordOf = std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<Declared>>>;

// The sensor SDK's own calls lock nothing: they may wait for SDK threads whose handlers work on
// records. Their text arguments are copies (kvtext.i).
static constexpr bool kvSdkCall(std::string_view wrapper) {
  if (wrapper.starts_with("new_"))
    wrapper.remove_prefix(4);
  else if (wrapper.starts_with("delete_"))
    wrapper.remove_prefix(7);
  return (wrapper.starts_with("KvZel") && !wrapper.starts_with("KvZelDevicePtrArray")) ||
         wrapper.starts_with("kvzelsdk");
}

// Asks the call's locks for a record declared as Declared: a const one is only read.
template <typename Declared, bool sdk>
inline void kvRequest(const void* record, bool destroying = false) {
  using T = KvRecordOf<Declared>;
  if constexpr (kvLockedRecord<T> && !sdk) {
    if (!record) return;
    constexpr bool readOnly = std::is_const_v<std::remove_pointer_t<std::remove_reference_t<Declared>>>;
    const kvlocks::Mode mode =
        destroying ? kvlocks::Mode::Destroy : readOnly ? kvlocks::Mode::Read : kvlocks::Mode::Write;
    kvlocks::request(record, mode);
    // A version's text is a record of its own that Python reaches as m_extra.
    if constexpr (std::is_same_v<T, KvVersion>)
      kvlocks::request(&static_cast<const KvVersion*>(record)->m_extra,
                       destroying ? kvlocks::Mode::Write : mode);
  }
}

// A record argument given as any proxy (operands resolved by the method itself), read only.
static void kvRequestProxy(PyObject* object) {
  if (!object || object == Py_None) return;
  if (SwigPyObject* s = SWIG_Python_GetSwigThis(object)) kvlocks::request(s->ptr, kvlocks::Mode::Read);
}

// Python code that ran while a later argument converted (a __float__, say) destroyed the record
// this proxy showed: the call must not go on with the pointer it took before. Looked at only when
// some record was destroyed since the argument converted (epoch).
static bool kvProxyCleared(PyObject* proxy, uint64_t epoch) {
  if (kvlocks::destroyEpoch().load(std::memory_order_relaxed) == epoch) return false;
  SwigPyObject* s = proxy && proxy != Py_None ? SWIG_Python_GetSwigThis(proxy) : nullptr;
  return s && !s->ptr;
}

// A copy of a record made while an argument converts: its source locked for reading meanwhile.
template <typename Target, typename T>
inline void kvCopyLocked(Target& target, const T& source) {
  if constexpr (kvLockedRecord<T>) {
    const kvlocks::CallLocks reading(&source, kvlocks::Mode::Read);
    target = source;
  } else {
    target = source;
  }
}
%}

// A thread that waits for a record gives up the interpreter lock: its holder may need it to finish.
%init %{
  kvlocks::hostLock() = {[]() { return PyGILState_Check() != 0; },
                         []() { return static_cast<void*>(PyEval_SaveThread()); },
                         [](void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }};
%}

// Fails the call before anything is locked; requests made for earlier arguments are dropped.
%define KV_LOCKED_ARGUMENT_FAIL(TEXT)
  kvlocks::dropRequests();
  SWIG_exception_fail(SWIG_ValueError, TEXT);
%enddef

// Record arguments by reference (pointers: kvviews.i).
%typemap(check, noblock=1) SWIGTYPE &, const SWIGTYPE & {
  kvRequest<$1_type, kvSdkCall("$symname")>($1);
}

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
    kvCopyLocked($1, *temp);
    if (SWIG_IsNewObj(res)) %delete(temp);
  }
}

// Operands that a method resolves itself (concatenation) and the receivers of the view functions.
%typemap(check, noblock=1) PyObject *other, PyObject *proxy {
  if (!kvSdkCall("$symname")) kvRequestProxy($1);
}
