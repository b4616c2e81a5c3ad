// A scan for devices to map, run once on the thread pool.
#pragma once

#include "fluxgrid/kvgorv.h"

class ScanTask : public KvGorv::Task {
 public:
  explicit ScanTask(KvGorv* mapper);

  KvPortInfo port;  ///< empty: every port
  bool customChannel;
  int channel;
  int value;
  bool flag;

 protected:
  /// Scans, opens what can be mapped, makes the records and reports them by onGorvScanDone.
  void run() override;

 private:
  KvPortInfoArray portsToScan();
  bool open(KvPortInfo& p);
  void addRecord(KvDevice* device, KvDeviceIdArray& found);
};
