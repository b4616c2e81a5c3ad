/*
 * Tests how a device's stored calibration record is put back after a recording has switched it to
 * factory field values. start() records and stops once, which leaves the factory map active and
 * the previous values with the mapper; restorePreviousResults then writes the record in blocks and
 * commits it. The remaining tests cover a lost acknowledgement, absent previous values, record
 * replies that are too short, and the factory reset itself.
 */
#include <gtest/gtest.h>

#include "service_bench.h"

using servicetest::MapperBench;

namespace {

const KvDeviceId kLorn = kvsim::productId("Lorn-M1-300", 0x02880001);

struct RestoreBench : MapperBench {
  // A device whose record holds a field map of its own; recording switches it to factory values.
  void start(int ucalVersion, int ucalLength) {
    kvsim::PortSpec port = servicetest::lornPort("/dev/ttyKV0", kLorn);
    port.device.ucalVersion = ucalVersion;
    port.device.ucalLength = ucalLength;
    const double soft[9] = {1.1, 0.02, 0, 0.02, 0.95, 0.01, 0, 0.01, 1.05};
    for (int i = 0; i < 9; ++i) port.device.storedSoftIron[i] = soft[i];
    port.device.storedHardIron[0] = 0.25;
    port.device.storedHardIron[2] = -0.125;
    kvsim::addPort(port);
    ASSERT_EQ(scan().size(), 1u);
    // Read before the recording, because this image is what the restore must reproduce byte for
    // byte.
    imageBefore = kvsim::report(kLorn).ucalImage;
    ASSERT_FALSE(imageBefore.empty());
    KvDeviceIdArray ids(1, &kLorn);
    KvStringArray names, used;
    names.push_back(KvString(tempFile("restore.kvlog")));
    // The array form is needed: recording through the single form keeps the device's field map and
    // would leave nothing to restore.
    ASSERT_EQ(mapper->startLogging(&ids, &names, &used), 1);
    ASSERT_EQ(mapper->stopLogging(&ids), 1);
    // Stopping puts settings back but not the field map; that is left to restorePreviousResults.
    ASSERT_TRUE(kvsim::report(kLorn).factoryFieldMap);
  }
  std::vector<uint8_t> imageBefore;
};

}  // namespace

TEST_F(RestoreBench, FullRecordIsWrittenBackInTwentyBlocksAndCommitted) {
  start(5, 1320);
  // Acknowledgements are counted as a difference, so earlier ones do not matter. A page is 1320 /
  // 5 = 264 bytes and a block a quarter of that, 66 bytes.
  const int acksBefore = kvsim::report(kLorn).storeAcks;
  mapper->restorePreviousResults(&kLorn);
  const kvsim::DeviceReport after = kvsim::report(kLorn);
  EXPECT_EQ(after.storeAcks - acksBefore, 20);  // 5 pages x 4 blocks
  EXPECT_EQ(after.ucalImage, imageBefore);
  EXPECT_FALSE(after.factoryFieldMap);  // committed
  EXPECT_NEAR(after.compensationMatrix[0], 1.1, 1e-6);
  EXPECT_NEAR(after.compensationOffset[2], -0.125, 1e-6);
  // A restore does not use up the previous values: it can be repeated.
  mapper->restorePreviousResults(&kLorn);
  EXPECT_EQ(kvsim::report(kLorn).storeAcks - acksBefore, 40);
}

TEST_F(RestoreBench, FourPageRecordGetsSixteenBlocks) {
  // 1056 bytes are 4 pages of 264, and 4 x 4 blocks make 16; a fifth page would write beyond what
  // the device had returned.
  start(4, 1056);
  const int acksBefore = kvsim::report(kLorn).storeAcks;
  mapper->restorePreviousResults(&kLorn);
  const kvsim::DeviceReport after = kvsim::report(kLorn);
  EXPECT_EQ(after.storeAcks - acksBefore, 16);
  EXPECT_EQ(after.ucalImage, imageBefore);
  EXPECT_FALSE(after.factoryFieldMap);
}

TEST_F(RestoreBench, FailedBlockSkipsTheCommitAndMeasurementResumes) {
  start(5, 1320);
  KvDevice* d = device(kLorn);
  // Measurement is entered first so that the return to it after the restore can be seen.
  ASSERT_TRUE(KvDevice_gotoMeasurement(d));
  kvsim::setFault(kLorn, kvsim::Fault::DropAck, 6);
  const int acksBefore = kvsim::report(kLorn).storeAcks;
  mapper->restorePreviousResults(&kLorn);
  const kvsim::DeviceReport after = kvsim::report(kLorn);
  // One of the 20 acknowledgements is dropped, which leaves 19. A restore that gave up at the lost
  // one would show far fewer.
  EXPECT_EQ(after.storeAcks - acksBefore, 19);  // every block still sent
  EXPECT_TRUE(after.factoryFieldMap);  // no commit of a partly written record
  EXPECT_EQ(KvDevice_deviceState(d), KDS_Measurement);
}

TEST_F(RestoreBench, NothingToRestoreWithoutPreviousValuesOrAfterAWrittenResult) {
  kvsim::addPort(servicetest::lornPort("/dev/ttyKV0", kLorn));
  ASSERT_EQ(scan().size(), 1u);
  // The message count is the evidence here: without previous values the restore must return before
  // it contacts the device.
  const int messages = kvsim::report(kLorn).messagesReceived;
  mapper->restorePreviousResults(&kLorn);  // never configured
  EXPECT_EQ(kvsim::report(kLorn).messagesReceived, messages);
  const KvDeviceId unknown = kvsim::productId("Lorn-M1-300", 0x02880099);
  mapper->restorePreviousResults(&unknown);
}

TEST_F(MapperBench, ShortOrMissingRecordRepliesAreNeverWrittenBack) {
  for (int length : {1000, 0}) {
    SCOPED_TRACE(length);
    // The simulator is emptied for each length while the mapper stays, so the port is added and
    // scanned anew and the record looked up again.
    kvsim::reset();
    kvsim::PortSpec port = servicetest::lornPort("/dev/ttyKV0", kLorn);
    port.device.ucalLength = length;
    kvsim::addPort(port);
    ASSERT_EQ(scan().size(), 1u);
    // Configuration reads the record too and refuses the short reply.
    GorvInfo* r = mapper->recordFor(kLorn);
    ASSERT_NE(r, nullptr);
    // 1000 bytes fall short of even four pages (1056). Configuration stops before the alignment is
    // saved and leaves nothingToRestore set, which normally keeps a restore away.
    EXPECT_FALSE(mapper->configureDevice(r, r->device));
    EXPECT_EQ(r->nothingToRestore, 1);
    EXPECT_EQ(r->alignmentSaved, 0);
    // Even with previous values at hand, the restore sends no block over a record it did not get.
    r->nothingToRestore = 0;
    KvDevice* d = device(kLorn);
    ASSERT_TRUE(KvDevice_gotoMeasurement(d));
    const kvsim::DeviceReport before = kvsim::report(kLorn);
    mapper->restorePreviousResults(&kLorn);
    const kvsim::DeviceReport after = kvsim::report(kLorn);
    EXPECT_EQ(after.storeAcks, before.storeAcks);
    EXPECT_EQ(after.ucalImage, before.ucalImage);
    EXPECT_EQ(KvDevice_deviceState(d), KDS_Measurement);
  }
}

TEST_F(MapperBench, FactoryResetOfTheMainDeviceOnly) {
  kvsim::addPort(servicetest::lornPort("/dev/ttyKV0", kLorn));
  ASSERT_EQ(scan().size(), 1u);
  EXPECT_TRUE(mapper->resetGorvResults(kLorn));
  EXPECT_TRUE(kvsim::report(kLorn).factoryFieldMap);
  EXPECT_EQ(KvDevice_deviceState(device(kLorn)), KDS_Config);
  const KvDeviceId unknown = kvsim::productId("Lorn-M1-300", 0x02880099);
  EXPECT_FALSE(mapper->resetGorvResults(unknown));
  const std::vector<servicetest::HostError> errors = host.takeErrors();
  // One error in total means that the successful reset above reported none.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, KRV_NULLPTR);
  EXPECT_EQ(errors[0].text, "Failed to get GorvInfo for this device at the start of the GORV reset.");
}
