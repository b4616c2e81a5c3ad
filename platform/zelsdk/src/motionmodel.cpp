#include "motionmodel.h"

#include <cmath>

namespace zelsim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kStride = 1.1;  // seconds per gait cycle
constexpr double kSpeed = 1.2;  // walking speed, m/s
constexpr double kThigh = 0.45, kCalf = 0.43;

// Sagittal angles of one leg (radians, positive = distal end forward).
struct LegAngles {
  double thigh, calf, foot;
};

LegAngles legAngles(Motion motion, double t, bool right) {
  if (motion == Motion::Still) return {0.05, 0.0, 0.0};
  if (motion == Motion::Sit) {
    // Seated: thigh forward, lower leg gently swinging, foot near flat.
    const double swing = 0.15 * std::sin(2 * kPi * t / 3.0 + (right ? 1.3 : 0.0));
    return {kPi / 2, swing, swing * 0.3};
  }
  const double phi = 2 * kPi * t / kStride + (right ? kPi : 0.0);
  const double thigh = 0.35 * std::sin(phi) + 0.05;
  const double bend = 0.5 - 0.5 * std::cos(phi + 1.0);
  const double knee = 0.65 * bend * bend;
  const double calf = thigh - knee;
  const double ankle = 0.2 * std::sin(phi - 0.5);
  return {thigh, calf, calf + ankle};
}

// Rotation of a segment pitched by a (distal end forward) in the body frame (x forward, y left, z up).
Quat pitch(double a) { return axisAngle({0, 1, 0}, -a); }

Quat mounting(int kind, bool right) {
  // Thigh and calf sensors sit on the outer side, x down the segment, z pointing outwards; the
  // foot sensor lies on the instep, x forward and z up.
  if (kind == 2) return {1, 0, 0, 0};
  // Columns (sensor axes in segment frame): x = (0,0,-1), z = (0,+-1,0).
  return right ? Quat{0.5, 0.5, 0.5, -0.5} : Quat{0.5, -0.5, 0.5, 0.5};
}

}  // namespace

double MotionModel::headingFor(uint64_t seed) {
  // A fixed walking direction per seed.
  return std::fmod(static_cast<double>(seed % 360) * 37.0, 360.0) * kPi / 180.0;
}

Quat MotionModel::orientation(int segment, double t) const {
  const int kind = segment % 3;
  const bool right = (segment % 6) >= 3;
  const LegAngles a = legAngles(m_motion, t, right);
  const double angle = kind == 0 ? a.thigh : kind == 1 ? a.calf : a.foot;
  return normalized(axisAngle({0, 0, 1}, m_heading) * pitch(angle) * mounting(kind, right));
}

Vec3 MotionModel::position(int segment, double t) const {
  const int kind = segment % 3;
  const bool right = (segment % 6) >= 3;
  const LegAngles a = legAngles(m_motion, t, right);
  const double forward = m_motion == Motion::Walk ? kSpeed * t : 0.0;
  const double bob = m_motion == Motion::Walk ? 0.02 * std::cos(4 * kPi * t / kStride) : 0.0;
  const Vec3 hip{forward, right ? -0.1 : 0.1, (m_motion == Motion::Sit ? 0.5 : 0.9) + bob};
  const Vec3 down{0, 0, -1};
  const Vec3 knee = hip + kThigh * rotate(pitch(a.thigh), down);
  Vec3 p;
  if (kind == 0) {
    p = hip + 0.2 * rotate(pitch(a.thigh), down);
  } else if (kind == 1) {
    p = knee + 0.2 * rotate(pitch(a.calf), down);
  } else {
    const Vec3 ankle = knee + kCalf * rotate(pitch(a.calf), down);
    p = ankle + rotate(pitch(a.foot), Vec3{0.08, 0, -0.03});
  }
  return rotate(axisAngle({0, 0, 1}, m_heading), p);
}

Truth MotionModel::sample(int segment, double t) const {
  Truth s;
  s.q = orientation(segment, t);
  // Body rate from the quaternion derivative: w = 2 vec(q* dq/dt).
  const double h = 1e-5;
  const Quat qa = orientation(segment, t - h), qb = orientation(segment, t + h);
  const Quat dq{(qb.w - qa.w) / (2 * h), (qb.x - qa.x) / (2 * h), (qb.y - qa.y) / (2 * h), (qb.z - qa.z) / (2 * h)};
  const Quat w = conj(s.q) * dq;
  s.gyr = {2 * w.x, 2 * w.y, 2 * w.z};
  // Specific force: motion acceleration plus the reaction to gravity, into the sensor frame.
  const double k = 1e-3;
  const Vec3 p0 = position(segment, t - k), p1 = position(segment, t), p2 = position(segment, t + k);
  const Vec3 accWorld = (1.0 / (k * k)) * (p2 - 2.0 * p1 + p0);
  s.acc = rotate(conj(s.q), accWorld + Vec3{0, 0, kGravity});
  s.mag = rotate(conj(s.q), kEarthField);
  return s;
}

}  // namespace zelsim
