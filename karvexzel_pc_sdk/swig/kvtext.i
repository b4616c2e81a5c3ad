// KvString as Python text: results become str (UTF-8, undecodable bytes as surrogate escapes);
// arguments accept a KvString, None (empty), a str or a character pointer object.
%{
static PyObject* kvStringToPython(const KvString& s) {
  if (KvString_empty(&s)) return PyUnicode_FromStringAndSize("", 0);
  const KvSize n = KvString_length(&s);
  const Py_ssize_t length = n > static_cast<KvSize>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(n);
  return PyUnicode_DecodeUTF8(static_cast<const char*>(s.m_data), length, "surrogateescape");
}

// 1: converted (into temp, or *ref for a KvString object); 0: not a text; -1: Python error set.
static int kvStringArgument(PyObject* obj, KvString& temp, const KvString*& ref, bool useObject) {
  void* p = nullptr;
  if (obj != Py_None && SWIG_IsOK(SWIG_ConvertPtr(obj, &p, SWIGTYPE_p_KvString, 0)) && p) {
    const KvString* source = static_cast<const KvString*>(p);
    if (useObject) {
      ref = source;
      return 1;
    }
    if (!kvReadableNow(*source)) return -1;
    KvArray_copy(&temp, source);
    if (source->m_size > 0 && !temp.m_data) {
      PyErr_SetString(PyExc_RuntimeError, "bad allocation");
      return -1;
    }
    return 1;
  }
  if (obj == Py_None) return 1;
  if (PyUnicode_Check(obj)) {
    // The inverse of the result conversion: surrogate escapes give back the bytes they stand for,
    // so a text read from the library goes back unchanged. Other lone surrogates do not convert.
    PyObject* bytes = PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape");
    if (!bytes) {
      PyErr_Clear();
      return 0;
    }
    const Py_ssize_t n = PyBytes_GET_SIZE(bytes);
    if (n > 0) {
      KvString_assign(&temp, static_cast<KvSize>(n) + 1, PyBytes_AS_STRING(bytes));
      if (!temp.m_data) {
        Py_DECREF(bytes);
        PyErr_SetString(PyExc_RuntimeError, "bad allocation");
        return -1;
      }
    }
    Py_DECREF(bytes);
    return 1;
  }
  return 0;
}
%}

// The SDK's calls get a copy of a KvString object: they lock nothing while they run.
%typemap(in) const KvString& (KvString temp, PyObject* kvProxy = nullptr, uint64_t kvEpoch = 0) {
  kvProxy = $input;
  kvEpoch = kvDestroyEpoch();
  (void)kvProxy;  // read only by the check typemaps of the types that use them
  (void)kvEpoch;
  const KvString* kvRef = nullptr;
  const int kvOk = kvStringArgument($input, temp, kvRef, !kvSdkCall("$symname"));
  if (kvOk < 0) SWIG_fail;
  if (kvOk == 0) SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type 'KvString or char *'");
  $1 = kvRef ? const_cast<KvString*>(kvRef) : &temp;
}
// A KvString object used as it is is read under the call's lock.
%typemap(check, noblock=1) const KvString&, const KvString* countedText {
  if ($1 && $1 != &temp$argnum) {
    if (kvProxyCleared(kvProxy$argnum, kvEpoch$argnum)) {
      KV_USED_ARGUMENT_FAIL("in method '$symname', argument $argnum of type 'KvString or char *': the object was destroyed")
    }
    KV_REQUEST($1)
  }
}
%typemap(in) KvString (KvString temp) {
  const KvString* kvRef = nullptr;
  const int kvOk = kvStringArgument($input, temp, kvRef, false);
  if (kvOk < 0) SWIG_fail;
  if (kvOk == 0) SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type 'KvString or char *'");
  $1 = temp;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING) const KvString&, KvString {
  $1 = ($input == Py_None || PyUnicode_Check($input) ||
        SWIG_IsOK(SWIG_ConvertPtr($input, 0, $descriptor(KvString *), SWIG_POINTER_NO_NULL))) ? 1 : 0;
}
%typemap(out) KvString {
  $result = kvStringToPython(static_cast<const KvString&>($1));
  if (!$result) SWIG_fail;
}

// The text of KvString(count, text): as above, but None stays a null text.
%typemap(in) const KvString* countedText (KvString temp, PyObject* kvProxy = nullptr, uint64_t kvEpoch = 0) {
  kvProxy = $input;
  kvEpoch = kvDestroyEpoch();
  (void)kvProxy;  // read only by the check typemaps of the types that use them
  (void)kvEpoch;
  $1 = nullptr;
  if ($input != Py_None) {
    const KvString* kvRef = nullptr;
    const int kvOk = kvStringArgument($input, temp, kvRef, true);
    if (kvOk < 0) SWIG_fail;
    if (kvOk == 0) SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type 'KvString or char *'");
    $1 = kvRef ? const_cast<KvString*>(kvRef) : &temp;
  }
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING) const KvString* countedText {
  $1 = ($input == Py_None || PyUnicode_Check($input) ||
        SWIG_IsOK(SWIG_ConvertPtr($input, 0, $descriptor(KvString *), SWIG_POINTER_NO_NULL))) ? 1 : 0;
}
