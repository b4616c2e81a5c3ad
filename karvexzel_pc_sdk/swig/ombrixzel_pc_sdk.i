// The extension module of the scripting package ombrixzel_pc_sdk.
%module(package="ombrixzel_pc_sdk", directors="1") ombrixzel_pc_sdk_py310_64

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

%include <stdint.i>
%include "kvexceptions.i"
// Typemaps and extensions first: they apply to the declarations that follow.
%include "kvconversions.i"
%include "kvndarray.i"
%include "kvtypes.i"
