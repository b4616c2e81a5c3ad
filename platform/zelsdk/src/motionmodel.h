// Leg motion of one person, as seen by sensors on thigh, calf and foot of both legs.
#pragma once

#include <cstdint>

#include "simconfig.h"
#include "simmath.h"

namespace zelsim {

/// What an ideal sensor measures at one instant; world frame is ENU.
struct Truth {
  Quat q;  ///< sensor to world
  Vec3 gyr;  ///< rad/s, sensor frame
  Vec3 acc;  ///< specific force, m/s^2, sensor frame (gravity reads as +9.81 up)
  Vec3 mag;  ///< earth field in arbitrary units, sensor frame
};

constexpr double kGravity = 9.81;
/// Earth field in ENU (north and down components, magnitude about 1).
constexpr Vec3 kEarthField{0.0, 0.42, -0.91};

class MotionModel {
 public:
  MotionModel(Motion motion, uint64_t seed) : m_motion(motion), m_heading(headingFor(seed)) {}
  /// Segment 0 to 5: left thigh, calf, foot, right thigh, calf, foot (larger indices repeat).
  Truth sample(int segment, double t) const;
  Quat orientation(int segment, double t) const;
  Vec3 position(int segment, double t) const;

 private:
  static double headingFor(uint64_t seed);
  Motion m_motion;
  double m_heading;
};

}  // namespace zelsim
