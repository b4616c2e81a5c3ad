// Settings of the simulated sensors (OMBRIXZEL_SIM, see README.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelsim {

enum class Motion { Walk, Sit, Still };

/// A fault aimed at one sensor (-1: every sensor).
struct SensorFault {
  int sensor = -1;
  int every = 1;  ///< packet faults: every n-th packet
  int ms = 0;  ///< timed faults: milliseconds
  bool hits(int index) const { return sensor < 0 || sensor == index; }
};

struct SimConfig {
  int sensors = 6;
  int usb = 0;
  uint64_t seed = 1;
  Motion motion = Motion::Walk;
  bool noise = true;
  int connectMs = 150;
  int advertiseMs = 25;
  std::string logPath;

  bool noManager = false;
  std::vector<SensorFault> openFailOnce;
  std::vector<SensorFault> openFailAlways;
  int errorAtMs = -1;  ///< onError this long after device detection is enabled
  std::vector<SensorFault> powerDown;
  std::vector<SensorFault> noOrientation;
  std::vector<SensorFault> noCalibrated;
};

/// Parses "key=value;key=value"; false with a message for anything unknown or malformed.
bool parseSimConfig(const std::string& text, SimConfig& out, std::string& error);

/// The settings for a new manager: those given to KvZelSim_configure, else OMBRIXZEL_SIM.
bool currentSimConfig(SimConfig& out, std::string& error);

bool anyHits(const std::vector<SensorFault>& faults, int sensor);

}  // namespace zelsim
