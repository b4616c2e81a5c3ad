// Concatenation, repetition, membership, deletion and reversal of the array family. Results are
// new objects of the instance's typed class; an operand that grows from itself is copied first.
%{
#include <memory>
#include <type_traits>
#include <vector>

#include "kvtypes/kvarrayorder.h"

template <typename T, const KvArrayDescriptor* D, typename Derived>
swig_type_info* kvDerivedType(const KvArrayImpl<T, D, Derived>&) {
  static swig_type_info* type = SWIG_TypeQuery((std::string(D->name) + " *").c_str());
  return type;
}

// The other operand of + and +=: an object of the typed class (or a Python subclass) only.
template <typename T, const KvArrayDescriptor* D, typename Derived>
const Derived* kvDerivedOperand(const KvArrayImpl<T, D, Derived>& a, PyObject* obj) {
  void* p = nullptr;
  if (!obj || obj == Py_None || !SWIG_IsOK(SWIG_ConvertPtr(obj, &p, kvDerivedType(a), 0)) || !p) {
    PyErr_Clear();
    return nullptr;
  }
  return static_cast<const Derived*>(p);
}

// Copy step: a new typed array holding source's items.
template <typename T, const KvArrayDescriptor* D, typename Derived>
std::unique_ptr<Derived> kvCopyStep(const KvArrayImpl<T, D, Derived>& source) {
  std::unique_ptr<Derived> copy(new Derived());
  KvArray_copy(copy.get(), &source);
  if (source.m_size > 0 && !copy->m_data) throw std::bad_alloc();
  return copy;
}

// Append step: source's items (or text) after target's. A source that is the target itself is
// copied first, so the append never reads storage it is reallocating.
template <typename T, const KvArrayDescriptor* D, typename Derived>
void kvAppendStep(KvArrayImpl<T, D, Derived>& target, const KvArrayImpl<T, D, Derived>& source) {
  if (&target == &source) {
    const std::unique_ptr<Derived> copy = kvCopyStep(source);
    kvAppendStep(target, *copy);
    return;
  }
  if constexpr (std::is_same_v<T, char>) {
    KvString_append(reinterpret_cast<KvString*>(&target), reinterpret_cast<const KvString*>(&source));
  } else {
    target.append(source);
  }
}

template <typename T, const KvArrayDescriptor* D, typename Derived>
PyObject* kvNewDerived(const KvArrayImpl<T, D, Derived>& a, std::unique_ptr<Derived> result) {
  return SWIG_NewPointerObj(static_cast<void*>(result.release()), kvDerivedType(a), SWIG_POINTER_OWN);
}

// + and its reflected form: NotImplemented for an operand they cannot take or a failed allocation.
template <typename T, const KvArrayDescriptor* D, typename Derived>
PyObject* kvConcatenate(const KvArrayImpl<T, D, Derived>& a, PyObject* other, bool reflected) {
  const Derived* b = kvDerivedOperand(a, other);
  if (!b) Py_RETURN_NOTIMPLEMENTED;
  std::unique_ptr<Derived> result;
  try {
    KvReleaseInterpreter unlocked;
    result = kvCopyStep(reflected ? static_cast<const KvArrayImpl<T, D, Derived>&>(*b) : a);
    kvAppendStep(*result, reflected ? a : static_cast<const KvArrayImpl<T, D, Derived>&>(*b));
  } catch (const std::bad_alloc&) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return kvNewDerived(a, std::move(result));
}

template <typename T, const KvArrayDescriptor* D, typename Derived>
void kvExtend(KvArrayImpl<T, D, Derived>& a, PyObject* other, const char* method) {
  const Derived* b = kvDerivedOperand(a, other);
  if (!b) {
    PyErr_Format(PyExc_TypeError, "in method '%s', argument 2 of type '%s const &'", method, D->name);
    throw PythonException();
  }
  KvReleaseInterpreter unlocked;
  kvAppendStep(a, *b);
}

// n - 1 appends of source after target (never the same array), with room for all of them reserved
// once. A text is joined here rather than by the library's text append, which measures the whole
// growing text on every call (quadratic in n); the result is the same: target's text up to its
// first zero byte, then n - 1 times source's.
template <typename T, const KvArrayDescriptor* D, typename Derived>
void kvRepeatInto(KvArrayImpl<T, D, Derived>& target, const KvArrayImpl<T, D, Derived>& source, int n) {
  if (n <= 1) return;
  const KvSize copies = static_cast<KvSize>(n) - 1;
  if constexpr (std::is_same_v<T, char>) {
    const KvString& text = reinterpret_cast<const KvString&>(source);
    const KvSize add = KvString_length(&text);
    if (add == 0) return;
    const KvSize keep = KvString_length(reinterpret_cast<const KvString*>(&target));
    if (add > (KvSize_npos - 1 - keep) / copies) throw std::bad_alloc();
    const KvSize size = keep + add * copies + 1;
    if (KvArray_reserve(&target, size) != KRV_OK && !target.m_data) throw std::bad_alloc();
    if (KvArray_resize(&target, size) != KRV_OK) {
      if (!target.m_data) throw std::bad_alloc();
      return;  // storage that cannot grow keeps its text, as the library's append leaves it
    }
    char* out = target.data() + keep;
    for (KvSize i = 0; i < copies; ++i, out += add) std::memcpy(out, text.c_str(), add);
    *out = 0;
  } else {
    if (source.m_size == 0) return;
    if (source.m_size > (KvSize_npos - target.m_size) / copies) throw std::bad_alloc();
    target.reserve(target.m_size + source.m_size * copies);
    for (KvSize i = 0; i < copies; ++i) kvAppendStep(target, source);
  }
}

// * and its reflected form: the count is a Python int within 32 bits, anything else declines.
template <typename T, const KvArrayDescriptor* D, typename Derived>
PyObject* kvRepeat(const KvArrayImpl<T, D, Derived>& a, PyObject* count) {
  if (!count || !PyLong_Check(count)) Py_RETURN_NOTIMPLEMENTED;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(count, &overflow);
  if (overflow || n < INT32_MIN || n > INT32_MAX) {
    PyErr_Clear();
    Py_RETURN_NOTIMPLEMENTED;
  }
  std::unique_ptr<Derived> result;
  try {
    KvReleaseInterpreter unlocked;
    result = kvCopyStep(a);
    if (n <= 0)
      KvArray_destruct(result.get());
    else
      kvRepeatInto(*result, a, static_cast<int>(n));
  } catch (const std::bad_alloc&) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return kvNewDerived(a, std::move(result));
}

template <typename T>
bool kvItemEquals(const T& a, const T& b) { return a == b; }
inline bool kvItemEquals(const KvString& a, const KvString& b) { return KvArray_compare(&a, &b) == 0; }
inline bool kvItemEquals(const KvPortInfo& a, const KvPortInfo& b) {
  return std::strncmp(a.m_portName, b.m_portName, sizeof(a.m_portName)) == 0;
}
inline bool kvItemEquals(const KvMessage& a, const KvMessage& b) { return KvArray_compare(&a.m_message, &b.m_message) == 0; }
inline bool kvItemEquals(const KvQuaternion& a, const KvQuaternion& b) {
  return a.m_w == b.m_w && a.m_x == b.m_x && a.m_y == b.m_y && a.m_z == b.m_z;
}
inline bool kvItemEquals(const KvFilterProfile& a, const KvFilterProfile& b) {
  return a.m_filterMajor == b.m_filterMajor && a.m_filterMinor == b.m_filterMinor;
}
inline bool kvItemEquals(const KvCanOutputConfiguration& a, const KvCanOutputConfiguration& b) {
  return a.m_dataIdentifier == b.m_dataIdentifier && a.m_canId == b.m_canId && a.m_frequency == b.m_frequency;
}
inline bool kvItemEquals(const KvSyncSetting& a, const KvSyncSetting& b) { return KvSyncSetting_compare(&a, &b) == 0; }

template <typename T, const KvArrayDescriptor* D, typename Derived>
bool kvContains(const KvArrayImpl<T, D, Derived>& a, const T& candidate) {
  const KvSize n = kvArrayLength(a);
  for (KvSize i = 0; i < n; ++i)
    if (kvItemEquals(a.data()[i], candidate)) return true;
  return false;
}

template <typename T, const KvArrayDescriptor* D, typename Derived>
void kvDeleteItem(KvArrayImpl<T, D, Derived>& a, KvSize index) {
  if (index >= kvArrayLength(a)) throw std::out_of_range("index out of range");
  if constexpr (std::is_same_v<T, char>)
    KvString_erase(reinterpret_cast<KvString*>(&a), index, 1);
  else
    KvArray_erase(&a, index, 1);
}

template <typename T, const KvArrayDescriptor* D, typename Derived>
std::unique_ptr<Derived> kvReversedCopy(const KvArrayImpl<T, D, Derived>& a) {
  std::unique_ptr<Derived> copy = kvCopyStep(a);
  if constexpr (std::is_same_v<T, char>)
    KvString_reverse(reinterpret_cast<KvString*>(copy.get()));
  else
    KvArray_reverse(copy.get());
  return copy;
}
%}

// In-place operators answer with the left operand itself.
%typemap(out) KvSelf {
  $result = swig_obj[0];
  Py_INCREF($result);
}
%{
struct KvSelf {};
%}

%feature("nothread") __add__(PyObject*) const;
%feature("nothread") __radd__(PyObject*) const;
%feature("nothread") __iadd__(PyObject*);
%feature("nothread") __mul__(PyObject*) const;
%feature("nothread") __rmul__(PyObject*) const;
%feature("nothread") __reversed__() const;
%feature("nothread") __kvCopy__() const;
KV_INDEXING_EXCEPTIONS(__delitem__)

%extend KvArrayImpl {
  PyObject* __add__(PyObject* other) const { return kvConcatenate(*$self, other, false); }
  PyObject* __radd__(PyObject* other) const { return kvConcatenate(*$self, other, true); }
  KvSelf __iadd__(PyObject* other) {
    kvExtend(*$self, other, "$symname");
    return KvSelf();
  }
  PyObject* __mul__(PyObject* count) const { return kvRepeat(*$self, count); }
  PyObject* __rmul__(PyObject* count) const { return kvRepeat(*$self, count); }
  KvSelf __imul__(int count) {
    const std::unique_ptr<Derived> source = kvCopyStep(*$self);
    if (count <= 0)
      KvArray_destruct($self);
    else
      kvRepeatInto(*$self, *source, count);
    return KvSelf();
  }
  bool __contains__(T item) const { return kvContains(*$self, item); }
  void __delitem__(KvSize index) { kvDeleteItem(*$self, index); }
  PyObject* __reversed__() const {
    std::unique_ptr<Derived> copy;
    {
      KvReleaseInterpreter unlocked;
      copy = kvReversedCopy(*$self);
    }
    return kvNewDerived(*$self, std::move(copy));
  }
  // copy.copy and copy.deepcopy (kvcopies.i): a new array of the typed class.
  PyObject* __kvCopy__() const {
    std::unique_ptr<Derived> copy;
    {
      KvReleaseInterpreter unlocked;
      copy = kvCopyStep(*$self);
    }
    return kvNewDerived(*$self, std::move(copy));
  }
}

// Quaternion arrays: quaternions in as proxies or buffers of doubles, out as numpy arrays.
%{
namespace {
// Every one of the count items is q: the argument is one quaternion and is never read past.
void kvFillQuaternions(KvArray& a, KvSize count, const KvQuaternion& q) {
  if (count > (static_cast<KvSize>(PTRDIFF_MAX) / sizeof(KvQuaternion))) throw std::bad_alloc();
  const std::vector<KvQuaternion> items(count, q);
  KvArray_assign(&a, count, items.data());
  if (count > 0 && !a.m_data) throw std::bad_alloc();
}
template <typename A>
A* kvNewQuaternionArray(KvSize count, const KvQuaternion& q) {
  std::unique_ptr<A> a(new A());
  kvFillQuaternions(*a, count, q);
  return a.release();
}
KvQuaternion kvQuaternionAt(const KvArray& a, KvSize index) {
  if (a.m_size == 0) throw std::out_of_range("out of range");
  return static_cast<const KvQuaternion*>(a.m_data)[index];
}
int64_t kvSignedFind(const KvArray& a, const KvQuaternion& q) {
  const KvSize i = KvArray_find(&a, &q);
  return i == KvSize_npos ? -1 : static_cast<int64_t>(i);
}
}  // namespace
%}
%{
typedef KvArrayImpl<KvQuaternion, &g_kvQuaternionArrayDescriptor, KvQuaternionArray> KvQuaternionArrayBase;
%}
%define KV_QUATERNION_ARRAY_METHODS(CLASS, TYPE)
  // (count, q) and the former view form (q, count, flags) both make count copies of q.
  CLASS(KvSize count, const KvQuaternion& q) { return kvNewQuaternionArray<TYPE>(count, q); }
  CLASS(const KvQuaternion& q, KvSize count, KvDataFlags flags) { return kvNewQuaternionArray<TYPE>(count, q); }
%enddef
%ignore KvArrayImpl<KvQuaternion, &g_kvQuaternionArrayDescriptor, KvQuaternionArray>::find;
// find answers -1 for a quaternion that is not there.
%rename(find) KvArrayImpl<KvQuaternion, &g_kvQuaternionArrayDescriptor, KvQuaternionArray>::kvFind;
%extend KvArrayImpl<KvQuaternion, &g_kvQuaternionArrayDescriptor, KvQuaternionArray> {
  KV_QUATERNION_ARRAY_METHODS(KvArrayImpl, KvQuaternionArrayBase)
  KvQuaternion first() const { return kvQuaternionAt(*$self, 0); }
  KvQuaternion last() const { return kvQuaternionAt(*$self, $self->m_size ? $self->m_size - 1 : 0); }
  void push_front(const KvQuaternion& q) { $self->insert(q, 0); }
  void assign(KvSize count, const KvQuaternion& q) { kvFillQuaternions(*$self, count, q); }
  int64_t kvFind(const KvQuaternion& q) const { return kvSignedFind(*$self, q); }
  bool contains(const KvQuaternion& q) const { return KvArray_find($self, &q) != KvSize_npos; }
}
%extend KvQuaternionArray {
  KvQuaternionArray() { return new KvQuaternionArray(); }
  KvQuaternionArray(const KvQuaternionArray& other) { return new KvQuaternionArray(other); }
  KvQuaternionArray(KvSize count) { return new KvQuaternionArray(count); }
  KV_QUATERNION_ARRAY_METHODS(KvQuaternionArray, KvQuaternionArray)
}
