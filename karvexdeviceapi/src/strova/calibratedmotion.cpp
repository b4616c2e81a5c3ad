/*
 * Gets the rate from the rotation vector of the orientation increment, then builds the matrix J
 * from that rate and inverts it to turn the velocity increment into an acceleration. Results are
 * collected in locals and checked before the outputs are written, so a throw leaves acc and rate
 * as they were.
 */
#include "strova/calibratedmotion.h"

#include <cmath>

#include "kvcommon/kvexception.h"
#include "kvcommon/matrix.h"
#include "kvcommon/quaternion.h"
#include "kvtypes/kvvector.h"

namespace strova {

namespace {

const double kTinyRate = 2.220446049250313e-16;  // 2^-52

bool allFinite(const double v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

}  // namespace

void calibratedMotion(const KvQuaternion& dq, const double dv[3], double dt, double acc[3], double rate[3]) {
  const char* prefix = "Strova::processPacket ";
  // Written as a negated comparison so that a NaN dt is rejected too.
  if (!(dt > 0.0) || !std::isfinite(dt) || !allFinite(dv))
    throw KvException(KRV_INVALIDPARAM, std::string(prefix) + "interval data not finite");
  KvVector3 helical;
  karvex::Quaternion(dq).toHelical(helical, true);
  double w[3];
  for (int i = 0; i < 3; ++i) w[i] = helical.m_storage[i] / dt;
  const double n2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
  const double n = std::sqrt(n2);
  double a[3];
  // Below this the divisions by n2 and n would break down; J is then practically dt times the
  // identity, which the other branch uses directly.
  if (n >= kTinyRate) {
    const double s = n * dt;
    // 1 - cos s and s - sin s without cancellation for small angles.
    const double sinHalf = std::sin(0.5 * s);
    const double oneMinusCos = 2.0 * sinHalf * sinHalf;
    // At s = 1e-3 the difference is only about 1.7e-10, so plain subtraction would lose nearly
    // seven digits; below that the series is used.
    const double sMinusSin =
        s < 1e-3 ? s * s * s / 6.0 * (1.0 - s * s / 20.0 * (1.0 - s * s / 42.0)) : s - std::sin(s);
    const double c1 = oneMinusCos / n2;
    const double c2 = sMinusSin / (n2 * n);  // dt / |w|^2 - sin s / |w|^3
    const double W[3][3] = {{0.0, -w[2], w[1]}, {w[2], 0.0, -w[0]}, {-w[1], w[0], 0.0}};
    karvex::Matrix3x3 J, Jinv;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        double w2 = 0.0;
        for (int k = 0; k < 3; ++k) w2 += W[r][k] * W[k][c];
        // J = dt I + c1 W + c2 W^2, where W times a vector is the cross product of w with it.
        J(r, c) = (r == c ? dt : 0.0) + c1 * W[r][c] + c2 * w2;
      }
    }
    Jinv.setInverseOf3x3(J);
    for (int r = 0; r < 3; ++r) a[r] = Jinv(r, 0) * dv[0] + Jinv(r, 1) * dv[1] + Jinv(r, 2) * dv[2];
  } else {
    for (int i = 0; i < 3; ++i) a[i] = dv[i] / dt;
  }
  if (!allFinite(a) || !allFinite(w)) throw KvException(KRV_ERROR, std::string(prefix) + "result not finite");
  for (int i = 0; i < 3; ++i) {
    acc[i] = a[i];
    rate[i] = w[i];
  }
}

}  // namespace strova
