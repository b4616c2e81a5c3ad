// Arrays that view a record's storage (toNdArrayRef, the calibrated-data members), proxies of a part
// of a record (members of class type, methods answering with their record) and explicit
// destruction of records.
//
// Every such view is counted against the address of the record whose storage it shows until numpy
// deallocates it. Arrays made from a view (slices, reshapes, memoryviews) hold that view as their
// base, so they keep it counted. An operation that would move or free viewed storage (a new size or
// shape, storage traded by a swap, destroying the record or the record it lies in) is refused with
// BufferError while a view is alive, as numpy refuses to resize an array that others reference.
// Operations that only write values stay allowed: the views show the new values.
%{
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {
std::mutex& kvViewLock() {
  static std::mutex lock;
  return lock;
}
// Record address -> number of live views. Guards read it with the interpreter lock released.
std::map<uintptr_t, size_t>& kvViewCounts() {
  static std::map<uintptr_t, size_t> counts;
  return counts;
}

// Part address -> number of live proxies of a part of a record (kvHoldReceiver). Only destroying
// is refused for them: a new size or a swap leaves a member where it is.
std::map<uintptr_t, size_t>& kvPartCounts() {
  static std::map<uintptr_t, size_t> counts;
  return counts;
}

void kvCount(std::map<uintptr_t, size_t>& counts, uintptr_t record, bool added) {
  const std::lock_guard<std::mutex> hold(kvViewLock());
  if (added) {
    ++counts[record];
    return;
  }
  const auto it = counts.find(record);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}
}  // namespace


// Whether counts holds an address in [first, first + bytes).
static bool kvCountedInside(const std::map<uintptr_t, size_t>& counts, const void* first, size_t bytes) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(first);
  const std::lock_guard<std::mutex> hold(kvViewLock());
  const auto it = counts.lower_bound(begin);
  return it != counts.end() && it->first - begin < bytes;
}

// Whether a view shows storage of a record that lies in [first, first + bytes): the record itself
// or one of its members.
static bool kvViewsInside(const void* first, size_t bytes) { return kvCountedInside(kvViewCounts(), first, bytes); }

static std::string kvViewsRefusal(const char* action, const char* type) {
  return std::string("cannot ") + action + " " + type + " while numpy arrays view its storage; delete them first";
}

// Throws RecordInUse (BufferError) when a view shows the record's storage.
static void kvRequireNoViews(const void* record, size_t bytes, const char* action, const char* type) {
  if (kvViewsInside(record, bytes)) throw kvuse::RecordInUse(kvViewsRefusal(action, type));
}

// The weak references' callbacks, when a view or a part's proxy is deallocated.
static PyObject* kvViewGone(PyObject* record, PyObject* weakref) {
  kvCount(kvViewCounts(), reinterpret_cast<uintptr_t>(PyLong_AsVoidPtr(record)), false);
  Py_DECREF(weakref);  // held since the view was made; a callback may drop it, as WeakSet's does
  Py_RETURN_NONE;
}
static PyObject* kvPartGone(PyObject* part, PyObject* weakref) {
  kvCount(kvPartCounts(), reinterpret_cast<uintptr_t>(PyLong_AsVoidPtr(part)), false);
  Py_DECREF(weakref);
  Py_RETURN_NONE;
}
static PyMethodDef kvViewGoneDef = {"_kvViewGone", kvViewGone, METH_O, nullptr};
static PyMethodDef kvPartGoneDef = {"_kvPartGone", kvPartGone, METH_O, nullptr};

// Counts object against address in counts until it is deallocated. Lock held; false with a
// Python error set on failure.
static bool kvTrack(PyObject* object, const void* address, std::map<uintptr_t, size_t>& counts, PyMethodDef* gone) {
  PyObject* key = PyLong_FromVoidPtr(const_cast<void*>(address));
  PyObject* callback = key ? PyCFunction_New(gone, key) : nullptr;
  Py_XDECREF(key);
  PyObject* ref = callback ? PyWeakref_NewRef(object, callback) : nullptr;
  Py_XDECREF(callback);
  if (!ref) return false;
  kvCount(counts, reinterpret_cast<uintptr_t>(address), true);
  return true;
}

// Counts array as a view of record's storage until it is deallocated. Lock held; consumes array
// on failure.
static PyObject* kvTrackView(PyObject* array, const void* record) {
  if (!array) return nullptr;
  if (!kvTrack(array, record, kvViewCounts(), &kvViewGoneDef)) {
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}

// A proxy whose record was destroyed through it: its pointer was cleared.
static bool kvIsClearedProxy(PyObject* obj, swig_type_info* type) {
  if (!obj || obj == Py_None) return false;
  void* p = nullptr;
  return SWIG_IsOK(SWIG_ConvertPtr(obj, &p, type, 0)) && !p;
}

// Explicit destruction: refused while views show the record's storage, and while proxies of its
// parts are alive or it is itself such a part (its storage belongs to the record it lies in);
// otherwise the proxy gives up the record and forgets its address, so later calls through it raise
// instead of reading freed memory and a second destroy frees nothing. Lock held.
static bool kvReleaseForDestroy(PyObject* proxy, swig_type_info* type, const void* record, size_t bytes,
                                const char* typeName) {
  if (record && kvViewsInside(record, bytes)) {
    PyErr_SetString(PyExc_BufferError, kvViewsRefusal("destroy", typeName).c_str());
    return false;
  }
  if (record && kvCountedInside(kvPartCounts(), record, bytes)) {
    PyErr_SetString(PyExc_BufferError, (std::string("cannot destroy ") + typeName +
                                        " while it lies in another record or proxies of its parts are alive;"
                                        " delete them first").c_str());
    return false;
  }
  void* ignored = nullptr;
  SWIG_ConvertPtr(proxy, &ignored, type, SWIG_POINTER_DISOWN | SWIG_POINTER_CLEAR);
  if (Py_REFCNT(proxy) > 0) ++kvDestroyEpoch();  // not the collector
  return true;
}

// A proxy answered by a member read or a method that shows storage inside the receiver's record (the
// record itself, a member, an element of a member array) holds the receiver, so it never outlives
// that record: taken from a temporary it keeps the temporary alive, and along a chain
// (glove.finger(0).m_mag) each proxy holds the one it came from. Copies own their record and proxies
// of storage elsewhere (the SDK's devices, the packets of a pointer array) hold nothing. Lock held;
// false with a Python error set when the proxy could not take the reference.
static bool kvHoldReceiver(PyObject* answer, const void* part, PyObject* receiver, const void* record, size_t bytes) {
  if (!answer || !record || answer == receiver) return true;
  if (reinterpret_cast<uintptr_t>(part) - reinterpret_cast<uintptr_t>(record) >= bytes) return true;
  // A bare pointer object (no class of its own) has nowhere to keep a reference.
  if (Py_TYPE(answer)->tp_dictoffset == 0) return true;
  static PyObject* name = nullptr;
  if (!name && !(name = PyUnicode_InternFromString("_kvOwner"))) return false;
  return PyObject_SetAttr(answer, name, receiver) == 0 && kvTrack(answer, part, kvPartCounts(), &kvPartGoneDef);
}

// Proxies of records the SDK lends to a handler for one call (kvzelsdk.i): the record is the SDK's
// and goes when the call returns, so a part of it is answered as a copy of its own instead. Lock held.
static std::vector<PyObject*>& kvLentProxies() {
  static std::vector<PyObject*> proxies;
  return proxies;
}

// The answer becomes a copy when receiver is lent; false with a Python error set on failure.
static bool kvCopyPartOfLent(PyObject*& answer, PyObject* receiver) {
  const std::vector<PyObject*>& lent = kvLentProxies();
  if (!answer || answer == Py_None || std::find(lent.begin(), lent.end(), receiver) == lent.end()) return true;
  PyObject* copy = PyObject_CallMethod(answer, "__kvCopy__", nullptr);
  Py_SETREF(answer, copy);
  return copy != nullptr;
}

// What a wrapper's answer points into when it is a proxy that does not own its record. Wrappers
// that answer with a pointer or reference declare their own (the out typemap below); every other
// wrapper sees this null, so its receiver typemap's test compiles away.
[[maybe_unused]] static constexpr const void* kvAnsweredPart = nullptr;
%}

// The receiver of every wrapped method (the vector, matrix and quaternion classes have their own).
// A destroyed record raises ValueError, and so does None (a method called through the class);
// a destructor called on either does nothing.
%typemap(in, noblock=1) SWIGTYPE *self (void *argp = 0, int res = 0, bool kvDestroying = false, PyObject* kvProxy = nullptr,
                                          uint64_t kvEpoch = 0) {
  kvProxy = $input;
  kvEpoch = kvDestroyEpoch();
  (void)kvProxy;  // read only by the check typemaps of the types that use them
  (void)kvEpoch;
  res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  kvDestroying = ($disown) != 0;
  if (kvDestroying) {
    if (!kvReleaseForDestroy($input, $descriptor, argp, sizeof(*$1), "$*1_type")) SWIG_fail;
  } else if (!argp) {
    SWIG_exception_fail(SWIG_ValueError, $input == Py_None
        ? "in method '$symname', argument $argnum of type '$type': None has no members"
        : "in method '$symname', argument $argnum of type '$type': the object was destroyed");
  }
  $1 = %reinterpret_cast(argp, $ltype);
}

// A member of class type is set by copying the value given, so None (a null pointer) is refused.
%{
#include <string_view>
static constexpr bool kvIsMemberValue(std::string_view wrapper, int argnum) {
  return argnum == 2 && wrapper.ends_with("_set");
}
%}
%typemap(check, noblock=1) SWIGTYPE * {
  if (kvIsMemberValue("$symname", $argnum) && !$1) {
    KV_USED_ARGUMENT_FAIL("in method '$symname', argument $argnum of type '$1_type': None cannot be stored in the member")
  }
  KV_REQUEST($1)
}
// The receiver is marked for the call (kvMarkOf), as changed when Python code destroys it. A proxy
// that the collector frees is reachable by nobody, so its record goes unmarked (the collector may
// run inside another call that marks it).
%typemap(check, noblock=1) SWIGTYPE *self {
  if (!kvDestroying$argnum && kvUsedRecord<KvRecordOf<$1_type>> && kvProxyCleared(kvProxy$argnum, kvEpoch$argnum)) {
    KV_USED_ARGUMENT_FAIL("in method '$symname', argument $argnum of type '$type': the object was destroyed")
  }
  if (!kvDestroying$argnum || Py_REFCNT(kvProxy$argnum) > 0) {
    KV_REQUEST($1)
  }
}
// A Python object passed as self is not a receiver of this kind.
%typemap(check) PyObject *self ""
// Its answer may be a proxy of a part of its record (kvHoldReceiver).
%typemap(argout, noblock=1) SWIGTYPE *self {
  if (kvAnsweredPart && !kvCopyPartOfLent($result, $input)) SWIG_fail;
  if (kvAnsweredPart && !kvHoldReceiver($result, kvAnsweredPart, $input, $1, sizeof(*$1))) {
    Py_CLEAR($result);
    SWIG_fail;
  }
}

// Pointer, reference and array answers are proxies of the pointed-to record, as the generator makes
// them; those that do not own it note what they show for the receiver's typemap.
%typemap(out) SWIGTYPE * (const void* kvAnsweredPart = nullptr), SWIGTYPE & (const void* kvAnsweredPart = nullptr),
              SWIGTYPE && (const void* kvAnsweredPart = nullptr), SWIGTYPE[] (const void* kvAnsweredPart = nullptr) {
  if (!($owner)) kvAnsweredPart = %as_voidptr($1);
  (void)kvAnsweredPart;  // constructors and free functions have no receiver to hold
  %set_output(SWIG_NewPointerObj(%as_voidptr($1), $descriptor, $owner | %newpointer_flags));
}
