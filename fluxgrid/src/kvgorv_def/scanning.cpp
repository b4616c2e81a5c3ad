// Scan entry points: every scan starts from a reset mapper and runs on the thread pool, or on the
// caller's thread when the pool has none for it (the host hears of its end either way).
#include <memory>

#include "fluxgrid/kvgorv.h"
#include "scantask.h"

namespace {
int queueScan(KvGorv* mapper, std::unique_ptr<ScanTask> task) {
  if (std::unique_ptr<KvGorv::Task> left = mapper->queueTask(std::move(task))) left->exec();
  return 1;
}
}  // namespace

int KvGorv::scanGorvDevices() {
  if (!reset()) return 0;
  return queueScan(this, std::make_unique<ScanTask>(this));
}

int KvGorv::scanGorvDevice(const KvPortInfo* port) {
  if (!port || !reset()) return 0;
  auto task = std::make_unique<ScanTask>(this);
  task->port = *port;
  return queueScan(this, std::move(task));
}

int KvGorv::scanGorvDeviceOnCustomChannel(int channel, int value, bool flag) {
  if (!reset()) return 0;
  auto task = std::make_unique<ScanTask>(this);
  task->customChannel = true;
  task->channel = channel;
  task->value = value;
  task->flag = flag;
  return queueScan(this, std::move(task));
}
