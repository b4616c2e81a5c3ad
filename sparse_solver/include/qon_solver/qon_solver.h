// Everything the sparse solver library exports.
#pragma once

#include "karvex/sparsemxmatrix.h"
#include "qon_solver/library.h"
#include "qon_solver/matrixelement.h"
#include "qon_solver/partialinverse.h"
#include "qon_solver/prettyprinter.h"
#include "qon_solver/protosparse.h"
#include "qon_solver/solver.h"
#include "qon_solver/sparsexmlmatrix.h"
