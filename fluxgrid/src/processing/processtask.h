// A processing task: reads one device's samples from its log file, runs the field-mapping model
// and stores the result in the device's record. The same class scores live packets for the host.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "fluxgrid/kvgorv.h"
#include "gorvmodelrun.h"
#include "karvexdeviceapi/kvdeviceapi.h"
#include "kvcommon/matrix.h"

class ProcessTask : public KvCallback, public KvGorv::Task {
 public:
  /// record null: the live task. Reads what it needs of the record now, under the records' lock.
  ProcessTask(KvGorv* mapper, GorvInfo* record);
  ~ProcessTask() override;

  /// Adds the packet's field and vertical direction to the live samples; every interval-th sample
  /// returns the model's live score, other calls 0. An interval below 1 counts as 1.
  int processLivePacket(const KvDataPacket* packet, int interval);

  void handleProgress(KvDevice* device, int current, int total) override;
  /// The device API's reason why a load did not deliver the whole file; it comes before the
  /// load's last progress report.
  void handleError(KvDevice* device, int error) override;

  /// False when the file gives too few usable samples.
  bool loadSamples(karvex::Matrix& field, karvex::Matrix& vertical);

 protected:
  /// Processes the record's log file; ends with onGorvProcessingDone whatever happened.
  void run() override;

 private:
  void process(const KvDeviceId& id);
  /// No usable result: the record says so.
  void setFailed();
  /// The device whose samples are read, with the host-side filter profile set; null for none.
  KvDevice* chooseFilterProfile(KvControl* control, KvDevice* main);
  /// Options of every device except target are cleared, so only its samples are computed.
  void clearOtherDevices(KvControl* control, KvDevice* target);
  /// Whether orientations are smoothed towards their predecessor, and by how much.
  bool interpolationFactor(KvDevice* target, double& factor);
  /// Returns once the load's last progress report (current == total) has come, which the device
  /// API sends for every load it started, whole or not: no time limit is needed.
  void waitUntilLoaded();

  std::mutex m_mutex;
  std::condition_variable m_condition;
  bool m_loaded;
  int m_loadError;  ///< KRV_OK, or why the load read less than the whole file

  GorvInfo* m_record;
  KvString m_logFileName;  ///< the record's when the task was made: a later load may change it
  std::unique_ptr<GorvModelRun> m_model;
  std::vector<double> m_liveField;     ///< rows of 3
  std::vector<double> m_liveVertical;  ///< rows of 3
};

/// Third row of the rotation matrix of the quaternion (w, x, y, z): the vertical in sensor axes.
void verticalFromQuaternion(const KvQuaternion& q, double out[3]);
