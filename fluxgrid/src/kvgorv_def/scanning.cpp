// Scan entry points: every scan starts from a reset mapper and runs on the thread pool.
#include "fluxgrid/kvgorv.h"
#include "scantask.h"

int KvGorv::scanGorvDevices() {
  if (!reset()) return 0;
  queueTask(new ScanTask(this));
  return 1;
}

int KvGorv::scanGorvDevice(const KvPortInfo* port) {
  if (!port || !reset()) return 0;
  ScanTask* task = new ScanTask(this);
  task->port = *port;
  queueTask(task);
  return 1;
}

int KvGorv::scanGorvDeviceOnCustomChannel(int channel, int value, bool flag) {
  if (!reset()) return 0;
  ScanTask* task = new ScanTask(this);
  task->customChannel = true;
  task->channel = channel;
  task->value = value;
  task->flag = flag;
  queueTask(task);
  return 1;
}
