// A scan for devices to map, run once on the thread pool.
#pragma once

#include "fluxgrid/kvgorv.h"
#include "kvcommon/threadpooltask.h"

class ScanTask : public karvex::ThreadPoolTask {
 public:
  explicit ScanTask(KvGorv* mapper);
  /// Scans, opens what can be mapped, makes the records and reports them by onGorvScanDone.
  bool exec() override;

  KvGorv* mapper;
  KvPortInfo port;  ///< empty: every port
  bool customChannel;
  int channel;
  int value;
  bool flag;

 private:
  KvPortInfoArray portsToScan();
  bool open(KvPortInfo& p);
  void addRecord(KvDevice* device, KvDeviceIdArray& found);
};
