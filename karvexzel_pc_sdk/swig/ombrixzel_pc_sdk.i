// The extension module of the scripting package ombrixzel_pc_sdk.
%module(package="ombrixzel_pc_sdk", directors="1") ombrixzel_pc_sdk_py310_64

%include "kvmodule.i"
%include "kvzelsdk.i"
