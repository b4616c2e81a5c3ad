#include <gtest/gtest.h>

#include "service_bench.h"
#include "service_testutil.h"

using servicetest::MapperBench;

namespace {

const KvDeviceId kLorn = kvsim::productId("Lorn-M1-300", 0x02880001);
const KvDeviceId kMaster = kvsim::productId("Wmst-100", 0x0B000001);
const KvDeviceId kBrill1 = kvsim::productId("Brill-200", 0x0C000010);
const KvDeviceId kBrill2 = kvsim::productId("Brill-200", 0x0C000011);
const KvDeviceId kHub = kvsim::productId("Harnix-1", 0x0D000001);
const KvDeviceId kGlove = kvsim::productId("Glove-R", 0x0E000001);

void addBench() {
  kvsim::addPort(servicetest::lornPort("/dev/ttyKV0", kLorn));
  kvsim::PortSpec master;
  master.name = "/dev/ttyKV1";
  master.device.id = kMaster;
  for (const KvDeviceId& id : {kBrill1, kBrill2}) {
    kvsim::DeviceSetup child;
    child.id = id;
    child.busId = static_cast<int>(master.device.children.size()) + 1;
    master.device.children.push_back(child);
  }
  kvsim::addPort(master);
  kvsim::PortSpec hub;
  hub.name = "/dev/ttyKV2";
  hub.identified = false;
  hub.device.id = kHub;
  kvsim::DeviceSetup glove;
  glove.id = kGlove;
  glove.subDevices = 2;
  hub.device.children.push_back(glove);
  kvsim::addPort(hub);
}

KvDeviceId segment(int k) {
  KvDeviceId id = kGlove;
  id.m_subDevice = static_cast<uint16_t>(k);
  return id;
}

}  // namespace

TEST_F(MapperBench, ScanAllPortsMapsDevicesChildrenAndSegmentsButNoMasters) {
  addBench();
  const std::vector<KvDeviceId> found = scan();
  const std::vector<KvDeviceId> expected = {kLorn, kBrill1, kBrill2, kGlove, segment(1), segment(2)};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(mapper->recordCount(), expected.size());
  for (const KvDeviceId& id : expected) {
    GorvInfo* r = mapper->recordFor(id);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->device, nullptr);
    EXPECT_EQ(r->deviceId, id);
    EXPECT_EQ(r->resultCode, 6);
    EXPECT_EQ(r->nothingToRestore, 1);
  }
  EXPECT_EQ(mapper->findRecord(kMaster), -1);
  EXPECT_EQ(mapper->findRecord(kHub), -1);

  // A second scan starts from nothing: the same devices, no duplicates, no errors from the reset.
  EXPECT_EQ(scan(), expected);
  EXPECT_EQ(mapper->recordCount(), expected.size());
  EXPECT_TRUE(host.takeErrors().empty());
}

TEST_F(MapperBench, ScanOnePortAndCustomChannels) {
  addBench();
  KvPortInfo port;
  KvPortInfo_setPortName(&port, "/dev/ttyKV1");
  mapper->scanGorvDevice(&port);
  EXPECT_EQ(host.waitForScan(), (std::vector<KvDeviceId>{kBrill1, kBrill2}));
  EXPECT_EQ(mapper->scanGorvDevice(nullptr), 0);

  kvsim::DeviceSetup relayed;
  relayed.id = kvsim::productId("Lorn-M1-300", 0x02880077);
  kvsim::addCustomChannel(3, relayed);
  EXPECT_EQ(mapper->scanGorvDeviceOnCustomChannel(3, 2000, false), 1);
  EXPECT_EQ(host.waitForScan(), (std::vector<KvDeviceId>{relayed.id}));
  EXPECT_NE(mapper->recordFor(relayed.id), nullptr);

  EXPECT_EQ(mapper->scanGorvDeviceOnCustomChannel(9, 50, false), 1);  // nothing behind channel 9
  EXPECT_TRUE(host.waitForScan().empty());
  EXPECT_EQ(mapper->recordCount(), 0u);
}

TEST_F(MapperBench, UnpluggedDeviceLeavesTheRecordsWithOneError) {
  addBench();
  scan();
  GorvInfo* held = mapper->recordFor(kBrill2);
  ASSERT_NE(held, nullptr);
  kvsim::unplug(kMaster);
  ASSERT_TRUE(host.waitFor([&] { return host.errors.size() >= 2; }));
  const std::vector<servicetest::HostError> errors = host.takeErrors();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.code, KRV_TIMEOUTNODATA);
    EXPECT_EQ(e.text, "");
  }
  EXPECT_EQ(mapper->findRecord(kBrill1), -1);
  EXPECT_EQ(mapper->findRecord(kBrill2), -1);
  EXPECT_EQ(mapper->recordCount(), 4u);
  // Whoever still holds a removed record may use it until the next reset.
  EXPECT_EQ(held->deviceId, kBrill2);
  EXPECT_FALSE(mapper->stopLogging(&kBrill2));
  mapper->reset();
  EXPECT_EQ(mapper->recordCount(), 0u);
  EXPECT_TRUE(host.takeErrors().empty());
}

TEST_F(MapperBench, RecordsWithoutDeviceAreRefusedNotDereferenced) {
  const KvDeviceId id = kvsim::productId("Lorn-M1-300", 0x02880042);
  mapper->appendRecord(new GorvInfo(KvString("offline.kvlog"), id));
  GorvInfo* r = mapper->recordFor(id);
  ASSERT_NE(r, nullptr);
  r->nothingToRestore = 0;  // as if previous values had been read
  const KvString name(tempFile("never.kvlog"));
  EXPECT_EQ(mapper->startLogging(&id, &name), 0);
  KvString used;
  EXPECT_FALSE(mapper->startRecording(&id, &used));
  EXPECT_FALSE(mapper->stopLogging(&id));
  EXPECT_FALSE(mapper->resetGorvResults(id));
  mapper->restorePreviousResults(&id);
  const std::vector<servicetest::HostError> errors = host.takeErrors();
  ASSERT_EQ(errors.size(), 4u);  // start, recording, stop and reset each say why
  for (const auto& e : errors) EXPECT_EQ(e.code, KRV_NULLPTR);
  // Null arguments are refused too.
  EXPECT_EQ(mapper->startLogging(nullptr, &name), 0);
  EXPECT_EQ(mapper->startLogging(&id, nullptr), 0);
  EXPECT_EQ(mapper->startLogging(nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(mapper->stopLogging(static_cast<const KvDeviceId*>(nullptr)));
  mapper->restorePreviousResults(static_cast<const KvDeviceIdArray*>(nullptr));
}

TEST_F(MapperBench, ResetAndDestructionWaitForARunningScan) {
  servicetest::runWithTimeout([&] {
    addBench();
    for (int i = 0; i < 3; ++i) {
      mapper->scanGorvDevices();
      mapper->reset();  // while the scan may still run
      EXPECT_EQ(mapper->recordCount(), 0u);
    }
    mapper->scanGorvDevices();
    mapper.reset();  // destruction right after queuing
    mapper.reset(new KvGorv());
    mapper->waitForProcessingComplete();
    mapper->waitForProcessingComplete();
  });
}
