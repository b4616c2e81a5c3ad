// The type library: every record and function.
#pragma once

#include "kvtypes/kvalloc.h"
#include "kvtypes/kvarray.h"
#include "kvtypes/kvdefs.h"
#include "kvtypes/kvdeviceid.h"
#include "kvtypes/kvfile.h"
#include "kvtypes/kvmatrix.h"
#include "kvtypes/kvquaternion.h"
#include "kvtypes/kvstring.h"
#include "kvtypes/kvtime.h"
#include "kvtypes/kvvector.h"
#include "kvtypes/kvversion.h"
#include "kvtypes/kvmessage.h"
#include "kvtypes/kvmatrix3x3.h"
