// Vectors, matrices and quaternions as float64 numpy arrays: results by value become new arrays,
// toNdArray copies, toNdArrayRef views a record's storage and keeps its proxy alive.
%{
// New arrays and views are made with the interpreter lock held.
static PyObject* kvNewArray(int nd, npy_intp* dims, npy_intp* strides, void* data, int flags) {
  return PyArray_New(&PyArray_Type, nd, dims, NPY_DOUBLE, strides, data, 0, flags, nullptr);
}

static PyObject* kvVectorToNdArray(const KvVector& v) {
  npy_intp dims[1] = {static_cast<npy_intp>(v.m_size)};
  PyObject* array = kvNewArray(1, dims, nullptr, nullptr, 0);
  if (array && v.m_size)
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), v.m_data, v.m_size * sizeof(KvReal));
  return array;
}

static PyObject* kvQuaternionToNdArray(const KvQuaternion& q) {
  npy_intp dims[1] = {4};
  PyObject* array = kvNewArray(1, dims, nullptr, nullptr, 0);
  if (array) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), q.data(), 4 * sizeof(KvReal));
  return array;
}

static PyObject* kvMatrixToNdArray(const KvMatrix& m) {
  npy_intp dims[2] = {static_cast<npy_intp>(m.m_rows), static_cast<npy_intp>(m.m_cols)};
  PyObject* array = kvNewArray(2, dims, nullptr, nullptr, 0);
  if (!array || !m.m_rows || !m.m_cols || !m.m_data) return array;
  auto* out = static_cast<KvReal*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
  if (m.m_stride == m.m_cols) {
    std::memcpy(out, m.m_data, m.m_rows * m.m_cols * sizeof(KvReal));
  } else {
    for (KvSize r = 0; r < m.m_rows; ++r)
      std::memcpy(out + r * m.m_cols, m.m_data + r * m.m_stride, m.m_cols * sizeof(KvReal));
  }
  return array;
}

// The view owns a reference to the proxy, so the record outlives the array, and counts as a view
// of record, so the record's storage does not move or go while the array lives (kvviews.i).
static PyObject* kvAttachBase(PyObject* array, PyObject* proxy, const void* record) {
  if (!array) return nullptr;
  Py_INCREF(proxy);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), proxy) < 0) {
    Py_DECREF(array);
    return nullptr;
  }
  return kvTrackView(array, record);
}

static PyObject* KvVector_toNdArrayRef(PyObject* proxy) {
  KvVectorOrigin o(proxy, KVO_ProxyAsIs);
  if (!kvVectorCreateGeneric(o, 1)) return nullptr;
  npy_intp dims[1] = {static_cast<npy_intp>(o.m_target->m_size)};
  return kvAttachBase(kvNewArray(1, dims, nullptr, o.m_target->m_data, NPY_ARRAY_CARRAY), proxy, o.m_target);
}

static PyObject* KvQuaternion_toNdArrayRef(PyObject* proxy) {
  KvQuaternionOrigin o(proxy, KVO_ProxyAsIs);
  if (!kvQuaternionCreateGeneric(o, 1)) return nullptr;
  npy_intp dims[1] = {4};
  return kvAttachBase(kvNewArray(1, dims, nullptr, o.m_target->data(), NPY_ARRAY_CARRAY), proxy, o.m_target);
}

static PyObject* KvMatrix_toNdArrayRef(PyObject* proxy) {
  KvMatrixOrigin o(proxy, KVO_ProxyAsIs);
  if (!kvMatrixCreateGeneric(o, 1)) return nullptr;
  const KvMatrix& m = *o.m_target;
  npy_intp dims[2] = {static_cast<npy_intp>(m.m_rows), static_cast<npy_intp>(m.m_cols)};
  npy_intp strides[2] = {static_cast<npy_intp>(m.m_stride * sizeof(KvReal)), sizeof(KvReal)};
  return kvAttachBase(kvNewArray(2, dims, strides, m.m_data, NPY_ARRAY_WRITEABLE), proxy, &m);
}

// Module functions exposing the conversions. All of them inspect Python objects, so they run with
// the lock held throughout.
static bool isDoubleScalar(PyObject* obj, double* out) {
  const bool ok = kvRealFromPython(obj, out);
  PyErr_Clear();
  return ok;
}

static bool isKvVector(PyObject* obj, int flags) {
  KvVectorOrigin o(obj, static_cast<uint32_t>(flags) | KVO_CheckOnly);
  return kvVectorCreateGeneric(o, 0);
}
static bool isKvMatrix(PyObject* obj, int flags) {
  KvMatrixOrigin o(obj, static_cast<uint32_t>(flags) | KVO_CheckOnly);
  return kvMatrixCreateGeneric(o, 0);
}
static bool isKvQuaternion(PyObject* obj, int flags) {
  KvQuaternionOrigin o(obj, static_cast<uint32_t>(flags) | KVO_CheckOnly);
  return kvQuaternionCreateGeneric(o, 0);
}

// A new proxy owning a converted record. Only the record's own proxy class is accepted as the
// type: any other class would misread the record.
template <typename Origin>
static PyObject* kvNewOwningProxy(PyObject* obj, uint32_t flags, swig_type_info* type, swig_type_info* own,
                                  bool (*convert)(Origin&, int)) {
  if (type && type != own) {
    PyErr_SetString(PyExc_TypeError, "type descriptor does not match the record");
    return nullptr;
  }
  Origin o(obj, flags);
  if (!convert(o, 0)) return nullptr;
  return SWIG_NewPointerObj(o.take(), own, SWIG_POINTER_OWN);
}

static PyObject* kvVector(PyObject* obj, swig_type_info* type = nullptr) {
  return kvNewOwningProxy<KvVectorOrigin>(obj, 0x18C, type, SWIGTYPE_p_KvVector, kvVectorCreateGeneric);
}
static PyObject* kvMatrix(PyObject* obj, swig_type_info* type = nullptr) {
  return kvNewOwningProxy<KvMatrixOrigin>(obj, 0x08C, type, SWIGTYPE_p_KvMatrix, kvMatrixCreateGeneric);
}
static PyObject* kvMatrix(PyObject* rows, PyObject* cols, swig_type_info* type = nullptr) {
  PyObject* shape = PyTuple_Pack(2, rows, cols);
  if (!shape) return nullptr;
  PyObject* result = kvMatrix(shape, type);
  Py_DECREF(shape);
  return result;
}
static PyObject* kvQuaternion(PyObject* obj, swig_type_info* type = nullptr) {
  return kvNewOwningProxy<KvQuaternionOrigin>(obj, 0x08A, type, SWIGTYPE_p_KvQuaternion, kvQuaternionCreateGeneric);
}
%}

%typemap(out) KvVector, KvVector3 {
  $result = kvVectorToNdArray(static_cast<const KvVector&>($1));
  if (!$result) SWIG_fail;
}
%typemap(out) KvQuaternion {
  $result = kvQuaternionToNdArray(static_cast<const KvQuaternion&>($1));
  if (!$result) SWIG_fail;
}
%typemap(out) KvMatrix {
  $result = kvMatrixToNdArray(static_cast<const KvMatrix&>($1));
  if (!$result) SWIG_fail;
}

%feature("nothread") KvVector_toNdArrayRef;
%feature("nothread") KvQuaternion_toNdArrayRef;
%feature("nothread") KvMatrix_toNdArrayRef;
%feature("nothread") isDoubleScalar;
%feature("nothread") isKvVector;
%feature("nothread") isKvMatrix;
%feature("nothread") isKvQuaternion;
%feature("nothread") kvVector;
%feature("nothread") kvMatrix;
%feature("nothread") kvQuaternion;

PyObject* KvVector_toNdArrayRef(PyObject* proxy);
PyObject* KvQuaternion_toNdArrayRef(PyObject* proxy);
PyObject* KvMatrix_toNdArrayRef(PyObject* proxy);
bool isDoubleScalar(PyObject* obj, double* out);
bool isKvVector(PyObject* obj, int flags);
bool isKvMatrix(PyObject* obj, int flags);
bool isKvQuaternion(PyObject* obj, int flags);
PyObject* kvVector(PyObject* obj, swig_type_info* type = nullptr);
PyObject* kvMatrix(PyObject* obj, swig_type_info* type = nullptr);
PyObject* kvMatrix(PyObject* rows, PyObject* cols, swig_type_info* type = nullptr);
PyObject* kvQuaternion(PyObject* obj, swig_type_info* type = nullptr);

// toNdArray copies while the lock is released; the result typemap makes the array.
%extend KvVector {
  KvVector toNdArray() { return KvVector(*$self); }
  %pythoncode %{
    def toNdArrayRef(self):
        return KvVector_toNdArrayRef(self)
  %}
}
%extend KvQuaternion {
  KvQuaternion toNdArray() { return *$self; }
  %pythoncode %{
    def toNdArrayRef(self):
        return KvQuaternion_toNdArrayRef(self)
  %}
}
%extend KvMatrix {
  KvMatrix toNdArray() { return KvMatrix(*$self); }
  %pythoncode %{
    def toNdArrayRef(self):
        return KvMatrix_toNdArrayRef(self)
  %}
}
