// Constant rate and acceleration that explain one interval's orientation and velocity increments.
#pragma once

#include "kvtypes/kvquaternion.h"

namespace strova {

/// rate = rotation vector of dq / dt; acc = J^-1 dv with J the integral of the rotation from the
/// interval's start frame over the interval, so acc is constant in the start frame. dt must be
/// positive. Throws KvException for non-finite input or results.
void calibratedMotion(const KvQuaternion& dq, const double dv[3], double dt, double acc[3], double rate[3]);

}  // namespace strova
