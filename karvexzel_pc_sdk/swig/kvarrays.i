// The Python sequence protocol of the array template: length, element access by index (no
// negative indices), slices as new arrays of the typed class. Element conversions are the wrapper
// layer's for the element type.
%{
#include <string>

template <typename T, const KvArrayDescriptor* D, typename Derived>
KvSize kvArrayLength(const KvArrayImpl<T, D, Derived>& a) {
  if (D == &g_kvStringDescriptor) return KvString_length(reinterpret_cast<const KvString*>(&a));
  return a.m_size;
}

template <typename T, const KvArrayDescriptor* D, typename Derived>
T* kvArraySlot(const KvArrayImpl<T, D, Derived>& a, KvSize index) {
  if (index >= kvArrayLength(a)) throw std::out_of_range("index out of range");
  const KvSize itemSize = a.m_descriptor ? a.m_descriptor->itemSize : sizeof(T);
  return reinterpret_cast<T*>(static_cast<unsigned char*>(a.m_data) + index * itemSize);
}

template <typename T, const KvArrayDescriptor* D, typename Derived>
T kvArrayGet(const KvArrayImpl<T, D, Derived>& a, KvSize index) {
  return *kvArraySlot(a, index);
}

template <typename T, const KvArrayDescriptor* D, typename Derived, typename V>
void kvArraySet(KvArrayImpl<T, D, Derived>& a, KvSize index, const V& value) {
  const T copy(static_cast<const T&>(value));  // texts and messages are copied before the bound test
  *kvArraySlot(a, index) = copy;
}

// Copies of the selected items, lock released by the caller.
template <typename T, const KvArrayDescriptor* D, typename Derived>
Derived* kvArraySliceCopy(const KvArrayImpl<T, D, Derived>& a, Py_ssize_t start, Py_ssize_t step, Py_ssize_t count) {
  Derived* result = new Derived(static_cast<KvSize>(count));
  for (Py_ssize_t k = 0; k < count; ++k) result->data()[k] = a.data()[start + k * step];
  return result;
}

template <>
KvString* kvArraySliceCopy(const KvArrayImpl<char, &g_kvStringDescriptor, KvString>& a, Py_ssize_t start,
                           Py_ssize_t step, Py_ssize_t count) {
  KvString* result = new KvString();
  if (count <= 0) return result;
  KvString_assign(result, static_cast<KvSize>(count) + 1, nullptr);
  if (!result->m_data) {
    delete result;
    throw std::bad_alloc();
  }
  for (Py_ssize_t k = 0; k < count; ++k) result->data()[k] = a.data()[start + k * step];
  result->data()[count] = 0;
  return result;
}

// Runs with the lock held; releases it only for the copy.
template <typename T, const KvArrayDescriptor* D, typename Derived>
PyObject* kvArraySlice(const KvArrayImpl<T, D, Derived>& a, PyObject* slice) {
  if (!PySlice_Check(slice)) throw std::invalid_argument("expected a slice");
  Py_ssize_t start = 0, stop = 0, step = 0;
  if (PySlice_Unpack(slice, &start, &stop, &step) < 0) {
    const bool index = PyErr_ExceptionMatches(PyExc_IndexError);
    PyErr_Clear();
    if (index) throw std::out_of_range("index out of range");
    throw std::invalid_argument("expected a slice");
  }
  const Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(kvArrayLength(a)), &start, &stop, step);
  Derived* result = nullptr;
  {
    KvReleaseInterpreter unlocked;
    result = kvArraySliceCopy(a, start, step, count);
  }
  static swig_type_info* type = SWIG_TypeQuery((std::string(D->name) + " *").c_str());
  return SWIG_NewPointerObj(static_cast<void*>(result), type, SWIG_POINTER_OWN);
}
%}

KV_INDEXING_EXCEPTIONS(getItem)
KV_INDEXING_EXCEPTIONS(setItem)
KV_INDEXING_EXCEPTIONS(__getitem__)
KV_INDEXING_EXCEPTIONS(__setitem__)
%feature("nothread") __getitem__(PyObject*) const;

%extend KvArrayImpl {
  KvSize __len__() const { return kvArrayLength(*$self); }
  T getItem(KvSize index) const { return kvArrayGet(*$self, index); }
  void setItem(KvSize index, T value) { kvArraySet(*$self, index, value); }
  T __getitem__(KvSize index) const { return kvArrayGet(*$self, index); }
  PyObject* __getitem__(PyObject* slice) const { return kvArraySlice(*$self, slice); }
  void __setitem__(KvSize index, T value) { kvArraySet(*$self, index, value); }
}
