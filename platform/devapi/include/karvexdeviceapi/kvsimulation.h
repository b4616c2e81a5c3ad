// The simulated bench behind the device API: ports with device trees, their physical state,
// the magnetic field they measure, and faults that tests inject. Process-wide; set it up before
// opening ports. See README.md for the log-file format and the message answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvtypes/kvtypes.h"

namespace kvsim {

/// What a device's magnetometer sees. Samples i = 0, 1, ... are a seeded sequence of orientations:
/// over the whole sphere (threeD) or headings with tilts up to tiltDeg (two-dimensional). The
/// earth's field (norm fieldNorm, dipping dipDeg below the horizon towards north) is rotated into
/// the sensor and distorted: measured = softIron x true + hardIron. The device outputs
/// compensation matrix x measured + compensation offset, the compensation being the field map
/// stored in its calibration record (identity and zero while it uses its factory values).
struct FieldModel {
  uint32_t seed = 1;
  bool threeD = true;
  double tiltDeg = 5.0;
  double dipDeg = 67.0;
  double fieldNorm = 1.0;
  double softIron[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double hardIron[3] = {0, 0, 0};
};

struct DeviceSetup {
  KvDeviceId id;
  int busId = 1;
  int ucalVersion = 6;      ///< layout version of the calibration record (3..6)
  int ucalLength = 1320;    ///< bytes answered to a record request (1056: four pages)
  double storedSoftIron[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  ///< field map in the record
  double storedHardIron[3] = {0, 0, 0};
  FieldModel field;
  int sampleRate = 100;
  std::vector<std::string> filterProfiles = {"General", "vru_general"};
  int filterProfileType = 43;
  std::vector<int> portConfiguration = {0x00050096, 0x00010096};
  std::vector<DeviceSetup> children;  ///< devices behind a master or hub
  int subDevices = 0;                ///< glove segments 1..n of a glove main unit
};

struct PortSpec {
  std::string name = "/dev/ttyKV0";
  int baudrate = 921600;
  bool identified = true;  ///< false: a scan reports the port with an all-zero id
  DeviceSetup device;
};

/// Faults, each set on one device (by id) and cleared by clearFaults or reset.
enum class Fault {
  RefuseGotoConfig,
  RefuseGotoMeasurement,
  RefuseStartRecording,   ///< param: attempts to refuse (0: all)
  FailCreateLogFile,      ///< param: the result code returned
  DropAck,                ///< param: store block index (page x 4 + block) whose ack is dropped
  RefuseOutputConfiguration,
  RefuseSyncSettings,
  RefuseFilterProfile,
  RefuseAlignment,
  RefusePortConfiguration,
  SilentToMessages        ///< no answer at all to custom messages
};

/// Forgets every port, custom channel, fault and the state of every simulated device.
void reset();
void addPort(const PortSpec& port);
/// A device reachable only through a host-relayed custom channel.
void addCustomChannel(int channel, const DeviceSetup& device);
void setFault(const KvDeviceId& id, Fault fault, int param = 0);
void clearFaults();
/// Pulls the device (and everything behind it) off its port: open devices report KDS_Destructing.
void unplug(const KvDeviceId& id);
/// Samples a recording takes per 10 ms of wall-clock time (default 50).
void setRecordingSpeed(int samplesPer10ms);
/// While set, the device API gets no thread for its background work (callback delivery, loads,
/// recordings), parked ones included: as in a process that may start no more threads. Not
/// cleared by reset.
void refuseThreads(bool refuse);
/// The answer of the device behind a custom channel to bytes the host relays to it.
std::vector<uint8_t> relayToDevice(int channel, const std::vector<uint8_t>& bytes);

/// The field and orientation of sample i before any compensation (what the magnetometer measures).
void measuredSample(const FieldModel& model, int index, double field[3], double quaternion[4]);

/// Current state of a simulated device, for tests.
struct DeviceReport {
  bool known = false;
  int state = 0;
  bool factoryFieldMap = false;
  double compensationMatrix[9] = {};
  double compensationOffset[3] = {};
  std::vector<uint8_t> ucalImage;  ///< descrambled
  int storeAcks = 0;
  int messagesReceived = 0;
};
DeviceReport report(const KvDeviceId& id);

/// Ids in the simulator's scheme: legacy (32-bit) and product-coded.
KvDeviceId legacyId(uint32_t id);
KvDeviceId productId(const char* productCode, uint64_t id, uint16_t subDevice = 0);

}  // namespace kvsim
