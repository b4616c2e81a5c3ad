/*
 * Drives startLogging and stopLogging of the mapper against simulated devices and compares each
 * device's settings before, during and after. The fixture gives two devices settings of their own
 * and keeps them as text, so a successful recording, a refused one and a stop without a start can
 * all be held against the same snapshot. Further tests cover devices that share a master's log
 * file and the messages written to the host's journaller.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fluxgrid/gorvlog.h"
#include "kvcommon/journaller.h"
#include "qoncore/stagesolver.h"
#include "service_bench.h"

using servicetest::MapperBench;
using servicetest::settingsOf;

namespace {

const KvDeviceId kFirst = kvsim::productId("Lorn-M1-300", 0x02880001);
const KvDeviceId kSecond = kvsim::productId("Lorn-M1-300", 0x02880002);

// ids, names and before run in parallel: index 0 is kFirst and index 1 is kSecond, and the tests
// rely on that order when they compare by index.
struct TwoDevices : MapperBench {
  void SetUp() override {
    MapperBench::SetUp();
    kvsim::addPort(servicetest::lornPort("/dev/ttyKV0", kFirst));
    kvsim::addPort(servicetest::lornPort("/dev/ttyKV1", kSecond));
    ASSERT_EQ(scan().size(), 2u);
    for (const KvDeviceId& id : {kFirst, kSecond}) {
      // The snapshot has to follow giveOwnSettings; taken earlier, it would hold the simulator's
      // defaults and no longer match what a stop must bring back.
      servicetest::giveOwnSettings(device(id));
      before.push_back(settingsOf(device(id)));
    }
    ids.push_back(kFirst);
    ids.push_back(kSecond);
    names.push_back(KvString(tempFile("first.kvlog")));
    names.push_back(KvString(tempFile("second.kvlog")));
  }
  std::vector<std::string> before;
  KvDeviceIdArray ids;
  KvStringArray names;
};

}  // namespace

TEST_F(TwoDevices, RecordingConfiguresBothAndStoppingPutsEverythingBack) {
  KvStringArray used;
  ASSERT_EQ(mapper->startLogging(&ids, &names, &used), 1);
  EXPECT_TRUE(host.takeErrors().empty());
  for (KvSize j = 0; j < 2; ++j) {
    KvDevice* d = device(ids[j]);
    EXPECT_TRUE(KvDevice_isRecording(d));
    EXPECT_EQ(used[j], names[j]);
    // The array form also switches the device to its factory field map, which settingsOf does not
    // show, so it is read from the simulator.
    EXPECT_TRUE(kvsim::report(ids[j]).factoryFieldMap);
    const std::string during = settingsOf(d);
    // Here the sync list is empty and both alignments are the identity, unlike the fixture's own
    // sync entry and rotations, so the comparison after the stop proves a real restore.
    EXPECT_NE(during.find("outputs C020@100 E020@100 1060@100 2010@100; sync; filter vru_general_GORV; "
                          "ports 00010096 00010096; align0 1 0 0 0; align1 1 0 0 0"),
              std::string::npos)
        << during;
  }
  ASSERT_EQ(mapper->stopLogging(&ids), 1);
  for (KvSize j = 0; j < 2; ++j) {
    KvDevice* d = device(ids[j]);
    EXPECT_EQ(KvDevice_deviceState(d), KDS_Config);
    EXPECT_EQ(settingsOf(d), before[j]);
    std::ifstream file(names[j].c_str(), std::ios::binary | std::ios::ate);
    // The file was opened at its end, so tellg gives its size; a file that could not be opened
    // gives -1 and fails here as well.
    EXPECT_GT(static_cast<long>(file.tellg()), 8) << names[j].c_str();
  }
}

// Every fault the configuration and recording steps can meet, on one of the two devices: the
// array form fails as a whole and neither device is left with changed settings.
TEST_F(TwoDevices, AFaultAnywhereLeavesEveryDeviceAsItWas) {
  struct Case {
    kvsim::Fault fault;
    // Passed on to the simulator with the fault; for FailCreateLogFile it is the very result code
    // that must come back as the error.
    int param;
    int faulty;  // index of the device with the fault
    int expectedCode;
  };
  const Case cases[] = {
      {kvsim::Fault::RefuseGotoConfig, 0, 1, KRV_GOTOCONFIGFAILED},
      {kvsim::Fault::SilentToMessages, 0, 1, KRV_UNEXPECTEDMSG},
      {kvsim::Fault::SilentToMessages, 0, 0, KRV_UNEXPECTEDMSG},
      {kvsim::Fault::RefuseAlignment, 0, 1, KRV_ERROR},
      {kvsim::Fault::RefuseFilterProfile, 0, 1, KRV_ERROR},
      {kvsim::Fault::RefuseSyncSettings, 0, 1, KRV_ERROR},
      {kvsim::Fault::RefuseOutputConfiguration, 0, 1, KRV_ERROR},
      {kvsim::Fault::RefusePortConfiguration, 0, 1, KRV_ERROR},
      {kvsim::Fault::RefusePortConfiguration, 0, 0, KRV_ERROR},
      {kvsim::Fault::FailCreateLogFile, KRV_NOFILEOPEN, 1, KRV_NOFILEOPEN},
      {kvsim::Fault::RefuseGotoMeasurement, 0, 1, KRV_MEASUREMENTFAILED},
      {kvsim::Fault::RefuseStartRecording, 0, 1, KRV_TIMEOUT},
  };
  // All cases run on the same two devices, so a setting left behind by one case would also show in
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE("fault " + std::to_string(static_cast<int>(c.fault)) + " on device " + std::to_string(c.faulty));
    kvsim::setFault(ids[c.faulty], c.fault, c.param);
    KvStringArray used;
    EXPECT_EQ(mapper->startLogging(&ids, &names, &used), 0);
    // Taking the errors empties the host's list, so each case sees just its own. The first one
    // must name the faulty device, even if later errors follow from the clean-up.
    const std::vector<servicetest::HostError> errors = host.takeErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().code, c.expectedCode);
    EXPECT_EQ(errors.front().id, ids[c.faulty]);
    // The faults go before the settings are read, so that the reading itself is not disturbed.
    kvsim::clearFaults();
    for (KvSize j = 0; j < 2; ++j) {
      KvDevice* d = device(ids[j]);
      EXPECT_FALSE(KvDevice_isRecording(d));
      EXPECT_EQ(settingsOf(d), before[j]) << "device " << j;
    }
  }
}

TEST_F(TwoDevices, SizeMismatchTouchesNoDevice) {
  KvStringArray three(names);
  three.push_back(KvString("third.kvlog"));
  // An unchanged message count shows that the sizes are compared before anything is sent, not
  // merely that the call fails.
  const int before0 = kvsim::report(kFirst).messagesReceived;
  EXPECT_EQ(mapper->startLogging(&ids, &three, nullptr), 0);
  EXPECT_EQ(kvsim::report(kFirst).messagesReceived, before0);
  EXPECT_FALSE(kvsim::report(kFirst).factoryFieldMap);
}

// With no earlier configuration there are no saved values, and a stop that wrote some back
// regardless would replace the device's own settings.
TEST_F(TwoDevices, StoppingANeverConfiguredDeviceKeepsItsSettings) {
  EXPECT_TRUE(mapper->stopLogging(&kSecond));
  EXPECT_EQ(KvDevice_deviceState(device(kSecond)), KDS_Config);
  EXPECT_EQ(settingsOf(device(kSecond)), before[1]);
}

// Putting the previous profile back would leave the device on vru_general_GORV, the one used for
// recording; the stop has to choose "General" instead.
TEST_F(TwoDevices, DeviceAlreadyOnTheFieldMappingProfileIsLeftOnAGeneralOne) {
  const KvString gorv("vru_general_GORV");
  ASSERT_TRUE(KvDevice_setOnboardFilterProfile_1(device(kFirst), &gorv));
  const KvString name(tempFile("single.kvlog"));
  ASSERT_EQ(mapper->startLogging(&kFirst, &name), 1);
  EXPECT_FALSE(kvsim::report(kFirst).factoryFieldMap);  // the single form keeps the device's field map
  ASSERT_TRUE(mapper->stopLogging(&kFirst));
  KvFilterProfile profile;
  KvDevice_onboardFilterProfile(device(kFirst), &profile);
  EXPECT_STREQ(profile.m_label, "General");
}

// Only the first requested name is used: both entries of used hold names[0], as the master writes
// one file for its children.
TEST_F(MapperBench, DevicesOnOneMasterShareItsLogFile) {
  kvsim::PortSpec master;
  master.name = "/dev/ttyKV1";
  master.device.id = kvsim::productId("Wmst-100", 0x0B000001);
  for (uint64_t n : {0x0C000010u, 0x0C000011u}) {
    kvsim::DeviceSetup child;
    child.id = kvsim::productId("Brill-200", n);
    // The size is read before the child is added, so the bus ids come out as 1 and 2.
    child.busId = static_cast<int>(master.device.children.size()) + 1;
    master.device.children.push_back(child);
  }
  kvsim::addPort(master);
  const std::vector<KvDeviceId> found = scan();
  // The port holds three devices, the master and two children, but the scan reports two.
  ASSERT_EQ(found.size(), 2u);
  KvDeviceIdArray ids(found.size(), found.data());
  KvStringArray names, used;
  names.push_back(KvString(tempFile("shared-a.kvlog")));
  names.push_back(KvString(tempFile("shared-b.kvlog")));
  ASSERT_EQ(mapper->startLogging(&ids, &names, &used), 1);
  EXPECT_EQ(used[0], names[0]);
  EXPECT_EQ(used[1], names[0]);
  // Starting again while the master records answers at once with its file.
  KvString again;
  EXPECT_TRUE(mapper->startRecording(&found[1], &again));
  EXPECT_EQ(again, names[0]);
  EXPECT_EQ(mapper->stopLogging(&ids), 1);
  EXPECT_FALSE(KvDevice_isRecording(device(found[0])));
}

TEST_F(TwoDevices, FailuresAreLoggedThroughTheHostsJournaller) {
  const std::string path = tempFile("service.log");
  {
    // The journaller lives in an inner block so that it is destroyed, and its output complete,
    // before the file is read below.
    Journaller journal(KvString(path), true, JLL_ALERT);
    karvex::setGorvLogger(&journal);
    EXPECT_EQ(qoncore::journaller(), &journal);  // the model's solver warnings go there too
    KvStringArray one;
    one.push_back(names[0]);
    EXPECT_EQ(mapper->startLogging(&ids, &one, nullptr), 0);
    kvsim::setFault(kSecond, kvsim::Fault::RefuseGotoConfig);
    EXPECT_EQ(mapper->startLogging(&ids, &names, nullptr), 0);
    kvsim::clearFaults();
    // The logger is taken away while the journaller still exists, since the library holds a plain
    // pointer to it.
    karvex::setGorvLogger(nullptr);
    EXPECT_EQ(qoncore::journaller(), nullptr);
    EXPECT_EQ(mapper->startLogging(&ids, &one, nullptr), 0);  // no logger: nothing written
  }
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t count = 0;
  for (size_t at = text.find("KvGorv::startLogging Failed to start logging, size mismatch"); at != std::string::npos;
       at = text.find("KvGorv::startLogging Failed to start logging, size mismatch", at + 1))
    ++count;
  // Two calls had mismatched sizes, but the second came after the logger was removed, so one
  // message is expected.
  EXPECT_EQ(count, 1u) << text;
  EXPECT_NE(text.find("KvGorv::resetGorvResults Failed to go to config. Device Lorn-M1-300 0000000002880002"),
            std::string::npos)
      << text;
  // The newline tells this message from the size mismatch one, which begins with the same words.
  EXPECT_NE(text.find("KvGorv::startLogging Failed to start logging\n"), std::string::npos) << text;
}
