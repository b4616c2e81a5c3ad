// Everything the module wraps, after its %module line (a test build adds probes to the same body).
%{
#define SWIG_FILE_WITH_INIT
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>

#include "kvtypes/kvtypes.h"
%}

%init %{
  import_array();
%}

// int64_t and uint64_t are long on this platform, as the headers compile them.
#define SWIGWORDSIZE64
%include <stdint.i>
%include "kvexceptions.i"
%include "kvrecorduse.i"
%include "kvviews.i"
// Typemaps and extensions first: they apply to the declarations that follow.
%include "kvconversions.i"
%include "kvndarray.i"
%include "kvtypes.i"
