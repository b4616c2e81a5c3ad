/*
 * Drives the device API's C functions against the simulated bench (kvsim) and checks return
 * values, last results, files on disk and callback order. A Bench test adds ports, opens a
 * controller and gets its main device through open(), then acts on that handle. Handler classes
 * collect callbacks on whatever thread delivers them, so a test reads them under their lock, or
 * after the last progress report or the controller's destruction. writeSmallLog builds log files
 * byte by byte, so loads can be checked against known samples and cut or extended files. Handlers
 * must outlive the controller they are registered with.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fluxgrid/scramble.h"
#include "fluxgrid/ucalmanager.h"
#include "karvexdeviceapi/kvdeviceapi.h"
#include "karvexdeviceapi/kvsimdisk.h"
#include "crossingcalls.h"
#include "karvexdeviceapi/kvsimulation.h"
#include "logfile.h"

namespace {

/// A file in the temporary folder, named for this process: test runs in parallel processes would
/// otherwise write and load each other's files.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "pid" + std::to_string(getpid()) + "_" + name;
}

// The id that lornPort gives its device and writeSmallLog writes into the file's device entry.
// Tests compare handles with it and look up kvsim::report by it, so a port with another id needs
// its own lookups.
const KvDeviceId kLorn = kvsim::productId("Lorn-K3-200", 0x02880001);

// Records callbacks; waits for conditions with a time-out so a hang fails instead of blocking.
class Recorder : public KvCallback {
 public:
  // With a controller given, this handler also acts as the host relay for custom channels:
  // handleTransmissionRequest sends the device's answer back into that controller. Without one,
  // requests still reach the simulated device but their answers are dropped.
  explicit Recorder(KvControl* relayControl = nullptr) : m_relay(relayControl) {}
  void handleDeviceState(KvDevice* dev, int newState, int oldState) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    states.push_back({dev, newState, oldState});
    m_cv.notify_all();
  }
  void handleProgress(KvDevice*, int current, int total) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    progress.push_back({current, total});
    m_cv.notify_all();
  }
  // Does not wake waiters. The loader reports an error before its last progress report, and that
  // report does the notifying, so a test waits with loaded() and then reads errors. Waiting for an
  // error alone could sleep until the time-out.
  void handleError(KvDevice*, int error) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    errors.push_back(error);
    errorsBeforeProgress.push_back(progress.size());
  }
  // Runs inside the controller's own callback: the request goes to the simulated device, and the
  // answer is handed back before the callback returns. An empty answer is not passed on, so a
  // channel with nothing behind it stays silent and the open times out.
  void handleTransmissionRequest(int channel, const KvByteArray* data) override {
    const std::vector<uint8_t> answer = kvsim::relayToDevice(channel, std::vector<uint8_t>(data->begin(), data->end()));
    if (m_relay && !answer.empty()) {
      KvByteArray bytes(answer.size(), answer.data());
      KvControl_transmissionReceived(m_relay, channel, &bytes);
    }
  }
  template <typename Pred>
  bool waitFor(Pred pred) {
    // The predicate runs with m_mutex held, so it may read the vectors directly but must not call
    // waitFor or loaded() again: std::mutex is not recursive. Returns the predicate's value, false
    // if it still fails after 60 seconds.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(60), pred);
  }
  bool loaded() {
    // A load is over when the newest report has current equal to total. The check for an empty
    // vector comes first because back() on one is undefined.
    return waitFor([this] { return !progress.empty() && progress.back().first == progress.back().second; });
  }

  struct State {
    KvDevice* dev;
    int newState, oldState;
  };
  // The vectors from here on are filled on the delivering thread under m_mutex. Read them inside a
  // waitFor predicate, or when no further callback can change them, such as after the controller
  // is destructed.
  std::vector<State> states;
  std::vector<std::pair<int, int>> progress;
  std::vector<int> errors;
  std::vector<size_t> errorsBeforeProgress;  ///< progress reports that had come before each error
  std::mutex m_mutex;

 private:
  KvControl* m_relay;
  std::condition_variable m_cv;
};

// The lengths are whole numbers of 264-byte pages, the unit storeRecord writes: 1320 is five pages
// and 1056 is four.
kvsim::PortSpec lornPort(int ucalVersion = 6, int ucalLength = 1320) {
  kvsim::PortSpec p;
  p.name = "/dev/ttyKV0";
  p.device.id = kLorn;
  p.device.ucalVersion = ucalVersion;
  p.device.ucalLength = ucalLength;
  // The order matters: the settings test selects vru_general_GORV, replaces it, and then looks for
  // the replacement at index 2 of the available profiles.
  p.device.filterProfiles = {"General", "vru_general", "vru_general_GORV"};
  return p;
}

// The simulator's state lives outside the fixture, so it is reset on both sides of a test. Tests
// that loop over cases call reset again themselves, because SetUp runs once per test and not once
// per case, and the cases add the same port name again.
struct Bench : ::testing::Test {
  void SetUp() override { kvsim::reset(); }
  void TearDown() override { kvsim::reset(); }

  // Returns null when the port cannot be opened. Otherwise it asks for the controller's main
  // device, which is the one opened last: after a second port, or a log file, the same call gives
  // the newer device. Callers that need the earlier one must keep its handle.
  KvDevice* open(KvControl* c, const char* port = "/dev/ttyKV0") {
    KvPortInfo info;
    KvPortInfo_setPortName(&info, port);
    if (!KvControl_openPort_1(c, &info, 0, 0)) return nullptr;
    return KvControl_device(c, nullptr);
  }
};

// Builds a message addressed to the device by its bus id. An empty payload skips the copy, since
// data() of an empty vector may be null.
KvMessage request(KvDevice* d, int id, std::vector<uint8_t> data) {
  KvMessage m(id, data.size());
  if (!data.empty()) KvMessage_setDataBuffer(&m, data.data(), data.size(), 0);
  KvMessage_setBusId(&m, static_cast<uint8_t>(KvDevice_busId(d)));
  return m;
}

// Uses EXPECT and not ASSERT because the ASSERT macros return without a value and so do not
// compile in a function that returns one. A failed request is therefore recorded and the function
// goes on with whatever reply holds. The payload is copied out because p points into reply, which
// ends with this function.
std::vector<uint8_t> fetchRecord(KvDevice* d) {
  KvMessage reply;
  KvMessage req = request(d, KMID_ReqUcal, {0, 255});
  EXPECT_TRUE(KvDevice_sendCustomMessage(d, &req, 1, &reply, 10000));
  EXPECT_EQ(reply.messageId(), KMID_UcalData);
  const uint8_t* p = KvMessage_constData(&reply, 0);
  return std::vector<uint8_t>(p, p + KvMessage_dataSize(&reply));
}

// Stores a record page by page; returns the number of acknowledged blocks.
int storeRecord(KvDevice* d, const std::vector<uint8_t>& image, int pages) {
  int acked = 0;
  for (int p = 0; p < pages; ++p) {
    for (int b = 0; b < 4; ++b) {
      // Each message carries a zero, the page, the block and then 66 bytes of the image. A page is
      // four blocks, so page 1, block 2 starts at 264 + 132 = 396 and ends before 462. The image
      // must hold at least 264 * pages bytes, or the iterators run past its end.
      std::vector<uint8_t> data = {0, static_cast<uint8_t>(p), static_cast<uint8_t>(b)};
      data.insert(data.end(), image.begin() + 264 * p + 66 * b, image.begin() + 264 * p + 66 * b + 66);
      KvMessage store = request(d, KMID_StoreUcal, data);
      KvMessage reply;
      // A block counts only when the send succeeds and the reply is the acknowledgement. The loop
      // goes on after a failure, so the caller learns how many blocks were lost, not just that one
      // was.
      if (KvDevice_sendCustomMessage(d, &store, 1, &reply, 10000) && reply.messageId() == KMID_StoreUcalAck) ++acked;
    }
  }
  return acked;
}

KvDeviceId idOf(const KvDevice* d) {
  KvDeviceId id;
  KvDevice_deviceId(d, &id);
  return id;
}

bool is(int (*predicate)(const KvDeviceId*), const KvDevice* d) {
  const KvDeviceId id = idOf(d);
  return predicate(&id) != 0;
}

}  // namespace

// For four record versions and lengths: fetch the record, change it through UcalManager, store it
// block by block, fetch it again and compare it byte for byte. The second load also shows that the
// changed value can be read back, not merely that the bytes agree.
TEST_F(Bench, RequestStoreRequestReturnsWhatWasStored) {
  for (auto [version, length] : {std::pair<int, int>{3, 1320}, {4, 1056}, {5, 1320}, {6, 1056}}) {
    kvsim::reset();
    kvsim::addPort(lornPort(version, length));
    KvControl* c = KvControl_construct();
    KvDevice* d = open(c);
    ASSERT_NE(d, nullptr);
    const std::vector<uint8_t> first = fetchRecord(d);
    ASSERT_EQ(static_cast<int>(first.size()), length);
    UcalManager m;
    ASSERT_TRUE(m.load(first.data(), length, true));
    // The record version sits above the low eight bits of version(), so shifting by 8 leaves the
    // number the port was set up with, 3 to 6 here.
    EXPECT_EQ(m.version() >> 8, version);
    // These three numbers are exact binary fractions, so they survive a conversion to a narrower
    // floating type and the later comparison with -0.5 can be exact.
    m.setMagneticOffset(KvVector3(0.25, -0.5, 0.125));
    // save(nullptr) writes nothing and gives the size, which sizes the vector; the second call
    // fills it. The vector must be made with that size first, since save only gets a bare pointer.
    std::vector<uint8_t> image(m.save(nullptr));
    m.save(image.data());
    // Four blocks per page, so a full-size record needs 20 acknowledgements and the short one 16.
    const int pages = m.isFullSize() ? 5 : 4;
    EXPECT_EQ(storeRecord(d, image, pages), 4 * pages);
    const std::vector<uint8_t> second = fetchRecord(d);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), image.begin())) << "version " << version;
    UcalManager again;
    ASSERT_TRUE(again.load(second.data(), static_cast<int>(second.size()), true));
    EXPECT_EQ(again.magneticOffset().m_storage[1], -0.5);
    KvControl_destruct(c);
  }
}

// Sends a field-map result as a host would, scrambled, and checks that the device decodes it into
// the matrix and offset that undo its own distortion. The device is given soft iron A and hard
// iron h, and the right compensation is worked out here by hand from the same numbers.
TEST_F(Bench, FieldMapResultIsDecodedAndCompensatesTheOutput) {
  kvsim::PortSpec port = lornPort();
  const double a[9] = {1.2, 0.1, 0.0, 0.0, 0.9, 0.05, 0.0, 0.0, 1.1};
  std::memcpy(port.device.field.softIron, a, sizeof a);
  port.device.field.hardIron[0] = 0.3;
  kvsim::addPort(port);
  KvControl* c = KvControl_construct();
  KvDevice* d = open(c);
  ASSERT_NE(d, nullptr);
  // D = A^-1 (upper triangular here), o = -D h.
  const double D[9] = {1 / 1.2, -0.1 / (1.2 * 0.9), 0.1 * 0.05 / (1.2 * 0.9 * 1.1), 0, 1 / 0.9, -0.05 / (0.9 * 1.1),
                       0, 0, 1 / 1.1};
  // Only h[0] is non-zero, so -D h has just its first element: -(1 / 1.2) * 0.3 = -0.25.
  const double o[3] = {-D[0] * 0.3, 0, 0};
  KvMessage result(KMID_SetGorvResults, 49);
  KvMessage_setBusId(&result, static_cast<uint8_t>(KvDevice_busId(d)));
  // The first payload byte is 2 for a message that carries a result. The reset further down sends
  // a single 0 instead, after which the report says the factory field map is in use.
  KvMessage_setDataByte(&result, 2, 0);
  // The matrix travels column by column while D is stored row by row, so the index is transposed:
  // k = 1 takes D[3] (row 1, column 0) and k = 3 takes D[1]. The nine floats fill bytes 1 to 36,
  // and the three offsets start at 37, which makes 49 bytes with the first one.
  for (int k = 0; k < 9; ++k) KvMessage_setDataFloat(&result, static_cast<float>(D[(k % 3) * 3 + k / 3]), 1 + 4 * k);
  for (int k = 0; k < 3; ++k) KvMessage_setDataFloat(&result, static_cast<float>(o[k]), 37 + 4 * k);
  uint8_t* floats = KvMessage_getDataBuffer(&result, 1);
  // Scrambles the 48 bytes of floats in place and leaves the leading byte readable. This writes
  // through the raw buffer and not through the message's setters, so the checksum has to be
  // recomputed before sending.
  karvex::scrambleBytes(floats, floats, 48, 0);
  KvMessage_recomputeChecksum(&result);
  // The 49 payload bytes plus five bytes of framing.
  EXPECT_EQ(KvMessage_getTotalMessageSize(&result), 54u);
  KvMessage reply;
  ASSERT_TRUE(KvDevice_sendCustomMessage(d, &result, 1, &reply, 1500));
  EXPECT_EQ(reply.messageId(), KMID_SetGorvResultsAck);
  const kvsim::DeviceReport r = kvsim::report(kLorn);
  // The values went through 32-bit floats on the way, so they can differ from the doubles in D by
  // rounding; 1e-6 allows for that at this magnitude.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.compensationMatrix[i], D[i], 1e-6);
  EXPECT_NEAR(r.compensationOffset[0], o[0], 1e-6);

  KvMessage reset = request(d, KMID_SetGorvResults, {0});
  ASSERT_TRUE(KvDevice_sendCustomMessage(d, &reset, 1, &reply, 1000));
  EXPECT_TRUE(kvsim::report(kLorn).factoryFieldMap);
  KvControl_destruct(c);
}

// Records from a simulated device, loads the file with a second controller and compares every
// packet with the sample the simulator computes for its index. The first controller is destructed
// before the file is opened, so the reader depends on nothing but the file.
TEST_F(Bench, RecordedLogFileReadsBackTheSameSamples) {
  kvsim::PortSpec port = lornPort();
  port.device.field.threeD = false;
  kvsim::addPort(port);
  const std::string path = tempPath("devapi_recording.kvlog");
  KvControl* c = KvControl_construct();
  Recorder events;
  KvControl_addCallbackHandler(c, &events, 1);
  KvDevice* d = open(c);
  ASSERT_NE(d, nullptr);
  const KvString logName(path);
  ASSERT_EQ(KvDevice_createLogFile(d, &logName), KRV_OK);
  ASSERT_TRUE(KvDevice_gotoMeasurement(d));
  struct stat header = {}, written = {};
  // Taken after the file is created and before recording starts, so it measures the header alone.
  // The loop below then waits for at least 50 records of 66 bytes, 3300 bytes, beyond it.
  ASSERT_EQ(stat(path.c_str(), &header), 0);
  ASSERT_TRUE(KvDevice_startRecording(d));
  EXPECT_TRUE(KvDevice_isRecording(d));
  // At least one batch of samples, however slowly a loaded machine records.
  for (int i = 0; i < 60000 && (stat(path.c_str(), &written) != 0 || written.st_size < header.st_size + 50 * 66); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(KvDevice_stopRecording(d));
  // The recorder writes its last batch, then reports the way back to measurement.
  EXPECT_TRUE(events.waitFor([&] {
    for (auto& s : events.states)
      if (s.newState == KDS_Measurement && s.oldState == KDS_FlushingData) return true;
    return false;
  }));
  EXPECT_EQ(KvDevice_deviceState(d), KDS_Measurement);
  ASSERT_TRUE(KvDevice_closeLogFile(d));
  EXPECT_TRUE(events.waitFor([&] {
    for (auto& s : events.states)
      if (s.newState == KDS_Recording) return true;
    return false;
  }));
  KvControl_destruct(c);

  KvControl* reader = KvControl_construct();
  Recorder progress;
  KvControl_addCallbackHandler(reader, &progress, 1);
  const KvString name(path);
  ASSERT_TRUE(KvControl_openLogFile(reader, &name));
  KvDevice* main = KvControl_device(reader, nullptr);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(idOf(main), kLorn);
  ASSERT_TRUE(KvDevice_loadLogFile(main));
  ASSERT_TRUE(progress.loaded());
  EXPECT_TRUE(progress.errors.empty());  // closed normally: it ends with its end record
  const int count = KvDevice_getDataPacketCount(main);
  EXPECT_GE(count, 50);
  double expected[3], q[4];
  for (int i = 0; i < count; ++i) {
    KvDataPacket packet;
    KvDevice_getDataPacketByIndex(main, &packet, i);
    ASSERT_TRUE(KvDataPacket_containsCalibratedMagneticField(&packet));
    ASSERT_TRUE(KvDataPacket_containsOrientation(&packet));
    KvVector field;
    KvDataPacket_calibratedMagneticField(&packet, &field);
    KvQuaternion orientation;
    KvDataPacket_orientationQuaternion(&packet, &orientation, KDI_CoordSysEnu);
    // The expected sample is recomputed from the same field set-up and the index. The log stores
    // doubles, so no precision is lost and the comparison can be as strict as ASSERT_DOUBLE_EQ. A
    // lost or swapped record would shift the values of the packets after it.
    kvsim::measuredSample(port.device.field, i, expected, q);
    for (int k = 0; k < 3; ++k) ASSERT_DOUBLE_EQ(field[k], expected[k]) << i;
    ASSERT_DOUBLE_EQ(orientation.m_w, q[0]) << i;
    // Time advances by 100 per sample, so sample 49 must carry 4900. This catches a gap even where
    // neighbouring field values happen to be close.
    EXPECT_EQ(KvDataPacket_sampleTimeFine(&packet), static_cast<uint32_t>(i) * 100u);
  }
  // The file's device answers a record request with the record it had when recording.
  KvMessage req(KMID_ReqUcal, 2), reply;
  ASSERT_TRUE(KvDevice_sendCustomMessage(main, &req, 1, &reply, 0));
  UcalManager m;
  EXPECT_TRUE(m.load(KvMessage_constData(&reply, 0), static_cast<int>(KvMessage_dataSize(&reply)), true));
  KvControl_destruct(reader);
  std::remove(path.c_str());
}

// A load must finish with current equal to total whatever the file holds, or a host waiting for
// that report would hang. The first pass loads a properly closed file without samples; the second
// adds ten stray bytes after its end record, which gives an error but still the complete progress
// and no packets.
TEST_F(Bench, LoadingEndsWithCompleteProgressForEmptyAndDamagedFiles) {
  kvsim::addPort(lornPort());
  const std::string path = tempPath("devapi_empty.kvlog");
  KvControl* c = KvControl_construct();
  KvDevice* d = open(c);
  const KvString name(path);
  ASSERT_EQ(KvDevice_createLogFile(d, &name), KRV_OK);
  ASSERT_TRUE(KvDevice_closeLogFile(d));
  KvControl_destruct(c);

  for (int damage : {0, 1}) {
    if (damage) {  // half a sample record at the end
      FILE* f = std::fopen(path.c_str(), "ab");
      std::fwrite("0123456789", 1, 10, f);
      std::fclose(f);
    }
    KvControl* reader = KvControl_construct();
    Recorder events;
    KvControl_addCallbackHandler(reader, &events, 1);
    ASSERT_TRUE(KvControl_openLogFile(reader, &name));
    ASSERT_TRUE(KvDevice_loadLogFile(KvControl_device(reader, nullptr)));
    EXPECT_TRUE(events.loaded());
    EXPECT_EQ(KvDevice_getDataPacketCount(KvControl_device(reader, nullptr)), 0);
    const std::vector<int> expected = damage ? std::vector<int>{KRV_UNEXPECTEDMSG} : std::vector<int>{};
    // Read without the lock, which works because loaded() has returned and the error comes before
    // the last progress report.
    EXPECT_EQ(events.errors, expected);
    KvControl_destruct(reader);
  }

  const KvString missing(tempPath("no_such_file.kvlog"));
  KvControl* reader = KvControl_construct();
  EXPECT_FALSE(KvControl_openLogFile(reader, &missing));
  EXPECT_EQ(KvControl_lastResult(reader), KRV_NOFILEOPEN);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs("not a log file at all", f);
  std::fclose(f);
  // The same path now holds plain text, so the magic does not match. A missing file gave
  // KRV_NOFILEOPEN above, while an existing one of the wrong format gives KRV_UNEXPECTEDMSG, and
  // neither leaves the controller with a main device.
  EXPECT_FALSE(KvControl_openLogFile(reader, &name));
  EXPECT_EQ(KvControl_lastResult(reader), KRV_UNEXPECTEDMSG);
  EXPECT_EQ(KvControl_device(reader, nullptr), nullptr);
  KvControl_destruct(reader);
  std::remove(path.c_str());
}

// A log file of one Lorn device whose sample i has the field (i, 2i, 3i) and status i, in the
// format of the given version (1: as written before end records), with or without the end record.
std::string writeSmallLog(const std::string& name, int samples, uint8_t version = 1, bool endRecord = false) {
  const std::string path = tempPath(name);
  FILE* f = std::fopen(path.c_str(), "wb");
  auto put = [&](const void* p, size_t n) { std::fwrite(p, 1, n, f); };
  // The eighth byte is the format version; the seven before it are the ones in kLogMagic.
  const char magic[8] = {'K', 'V', 'L', 'O', 'G', 0, 0, static_cast<char>(version)};
  put(magic, 8);
  const uint32_t count = 1, outputs = 2, none = 0;
  const int32_t parent = -1, bus = 1, rate = 100;
  const uint8_t relation = 0;
  // The device entry is written field by field and not as a struct, so no padding gets into the
  // file. With two outputs the entry takes 69 bytes, and the whole header 8 + 4 + 69 = 81.
  put(&count, 4);
  put(&kLorn.m_deviceId, 8);
  put(kLorn.m_productCode, 24);
  put(&kLorn.m_productVariant, 4);
  put(&kLorn.m_hardwareVersion, 2);
  put(&kLorn.m_subDevice, 2);
  put(&parent, 4);
  put(&relation, 1);
  put(&bus, 4);
  put(&rate, 4);
  put(&outputs, 4);
  const uint16_t out[4] = {0x2010, 100, 0xC020, 100};
  put(out, 8);
  // A length of zero closes the device entry: no further header bytes follow, and the sample
  // records start right after it.
  put(&none, 4);
  // Status and time are derived from the index (sample 7 has status 7 and time 700), so a reader
  // can tell from any packet which record it came from. The writes add up to 2 + 24 + 32 + 4 + 4 =
  // 66 bytes and must stay in the order decodeSample expects.
  for (int i = 0; i < samples; ++i) {
    const uint16_t index = 0;
    const double field[3] = {1.0 * i, 2.0 * i, 3.0 * i}, q[4] = {1, 0, 0, 0};
    const uint32_t status = static_cast<uint32_t>(i), t = static_cast<uint32_t>(i) * 100;
    put(&index, 2);
    put(field, 24);
    put(q, 32);
    put(&status, 4);
    put(&t, 4);
  }
  if (endRecord) {
    // The initialiser sets the first two bytes, the device index 0xFFFF of kLogEndRecord in either
    // byte order, and zeroes the other 64.
    uint8_t end[66] = {0xFF, 0xFF};
    put(end, sizeof end);
  }
  std::fclose(f);
  return path;
}

// A load's events in the order they arrived: "error <code>" and "progress <current>/<total>".
class LoadEvents : public KvCallback {
 public:
  void handleProgress(KvDevice*, int current, int total) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back("progress " + std::to_string(current) + "/" + std::to_string(total));
    // Set by the report that ends the load. Errors do not notify, since that closing report
    // follows them and wakes the waiter.
    m_ended = current == total;
    m_cv.notify_all();
  }
  void handleError(KvDevice*, int error) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back("error " + std::to_string(error));
  }
  /// The events once the report with current == total has come (waits up to 10 s for it).
  std::vector<std::string> untilLoaded() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The result is not checked: after a time-out the events so far are returned, and the caller
    // fails on the last one not being the end report. The copy is made under the lock.
    m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_ended; });
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_events;
  bool m_ended = false;
};

// Runs one small file through seven endings and checks that an incomplete one yields exactly one
// error, placed right before the final progress report. Version 1 has no end record, so a cut on a
// record boundary goes unnoticed there; version 2 must report it.
TEST_F(Bench, AFileCutShortIsReportedBeforeTheLastProgressReport) {
  const int samples = 10, bytes = samples * 66;
  struct Case {
    const char* what;
    uint8_t version;
    bool endRecord;
    int change;  ///< bytes appended (> 0) or cut off the end (< 0)
    bool reported;
  } cases[] = {
      {"format 1, whole records (written before end records)", 1, false, 0, false},
      {"format 1, ending partway through a record", 1, false, 30, true},
      {"format 2, ending with its end record", 2, true, 0, false},
      {"format 2, cut exactly before its end record", 2, false, 0, true},
      {"format 2, cut partway through its end record", 2, true, -30, true},
      {"format 2, ending partway through a sample", 2, false, 20, true},
      {"format 2, half a record after its end record", 2, true, 33, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = writeSmallLog("devapi_cut.kvlog", samples, c.version, c.endRecord);
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (c.change > 0) {
      FILE* f = std::fopen(path.c_str(), "ab");
      const std::vector<char> junk(static_cast<size_t>(c.change), 7);
      std::fwrite(junk.data(), 1, junk.size(), f);
      std::fclose(f);
    } else if (c.change < 0) {
      ASSERT_EQ(truncate(path.c_str(), st.st_size + c.change), 0);
    }
    // The final report counts the bytes really present, whole records or not. With an end record
    // cut by 30 bytes the area is 660 + 66 - 30 = 696; with half a record after it, 660 + 66 + 33
    // = 759.
    const int area = bytes + (c.endRecord ? 66 : 0) + c.change;  // the bytes after the header
    KvControl* reader = KvControl_construct();
    LoadEvents events;
    KvControl_addCallbackHandler(reader, &events, 1);
    const KvString name(path);
    ASSERT_TRUE(KvControl_openLogFile(reader, &name));
    KvDevice* main = KvControl_device(reader, nullptr);
    ASSERT_TRUE(KvDevice_loadLogFile(main));
    const std::string end = "progress " + std::to_string(area) + "/" + std::to_string(area);
    // Reports of the blocks read may come first; the error, if any, comes just before the end.
    std::vector<std::string> seen = events.untilLoaded();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), end);
    // The end report has been checked, so it is removed; what is then last must be the error, if
    // one is due.
    seen.pop_back();
    std::vector<std::string> errors;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(errors),
                 [](const std::string& e) { return e[0] == 'e'; });
    EXPECT_EQ(errors, c.reported ? std::vector<std::string>{"error 263"} : std::vector<std::string>{});
    if (c.reported) {
      EXPECT_EQ(seen.back(), "error 263");
    }
    // The end record is not counted as a packet, nor is a partial record, so the number stays 10
    // in each of the cases.
    EXPECT_EQ(KvDevice_getDataPacketCount(main), samples);  // every whole sample is there all the same
    KvControl_destruct(reader);
    std::remove(path.c_str());
  }
}

// Checks loadProgress on its own, for areas far larger than a test could write to disk. For each
// area it walks through a rising series of byte counts and checks the fixed total, that current
// does not go back, and that it meets total at the end and not before.
TEST(LoadProgress, StaysAnIntThatNeverDecreasesAndReachesTotalOnlyAtTheEnd) {
  const uint64_t intMax = 0x7FFFFFFF;
  // The areas lie on both sides of INT_MAX, where scaling begins. For the largest ones, done *
  // INT_MAX no longer fits in 64 bits, so a scaling by plain multiplication would wrap and show up
  // as a falling or wrong current.
  for (uint64_t area : {uint64_t{0}, uint64_t{66}, uint64_t{660000}, intMax - 1, intMax, intMax + 1, uint64_t{3} << 30,
                        (uint64_t{1} << 32) + 12345, uint64_t{5} << 40, uint64_t{1} << 62}) {
    SCOPED_TRACE(area);
    const int total = static_cast<int>(std::min(area, intMax));
    // Steps of the loader's block size, and the bytes either side of every power of two.
    std::set<uint64_t> points = {0, area};
    // Stops after 200 blocks, 13,200,000 bytes; otherwise an area of 2^62 would give an endless
    // number of points.
    for (uint64_t done = 0; done < area && done < 200 * 66000; done += 66000) points.insert(done);
    for (int bit = 0; bit < 63; ++bit)
      for (uint64_t near : {(uint64_t{1} << bit) - 1, uint64_t{1} << bit, (uint64_t{1} << bit) + 1})
        if (near <= area) points.insert(near);
    // The last byte is where rounding could show a finished load too early: at area - 1 current
    // must still be below total. An empty area has no such point; there done is 0, equal to the
    // area, and the report must be 0 of 0.
    if (area > 0) points.insert(area - 1);
    int previous = 0;
    for (uint64_t done : points) {
      const LoadProgress p = loadProgress(done, area);
      ASSERT_EQ(p.total, total) << done;
      ASSERT_GE(p.current, previous) << done;
      if (done < area) {
        ASSERT_LT(p.current, total) << done;
      } else {
        ASSERT_EQ(p.current, total);
      }
      // While the area fits an int nothing may be scaled, so current is the byte count itself.
      if (area <= intMax) {
        ASSERT_EQ(static_cast<uint64_t>(p.current), done);
      }
      previous = p.current;
    }
  }
}

// A controller with the file loaded; null when that fails.
KvControl* loadedControl(const std::string& path, Recorder& progress) {
  KvControl* c = KvControl_construct();
  // The controller keeps using the caller's Recorder, so the caller must destruct the returned
  // controller before that object goes out of scope.
  KvControl_addCallbackHandler(c, &progress, 1);
  const KvString name(path);
  // The order of the three conditions matters: the main device exists only once the file is open,
  // and loaded() would wait out its full time if no load had started.
  if (!KvControl_openLogFile(c, &name) || !KvDevice_loadLogFile(KvControl_device(c, nullptr)) || !progress.loaded()) {
    KvControl_destruct(c);
    return nullptr;
  }
  return c;
}

// Reads into a fresh packet, into one holding the previous sample, and into one holding other
// items. The result must be the sample alone in each case, so a read that reuses an old packet may
// not leave anything of it behind.
TEST_F(Bench, PacketReadsGiveExactlyTheSampleWhateverThePacketHeld) {
  const std::string path = writeSmallLog("devapi_packets.kvlog", 10);
  Recorder progress;
  KvControl* c = loadedControl(path, progress);
  ASSERT_NE(c, nullptr);
  KvDevice* d = KvControl_device(c, nullptr);
  ASSERT_EQ(KvDevice_getDataPacketCount(d), 10);

  auto expectSample = [&](const KvDataPacket& p, int i) {
    // The four items are field, orientation, status and fine time. Checking the count catches
    // leftovers that the individual checks below would not look for.
    EXPECT_EQ(KvDataPacket_itemCount(&p), 4u) << i;
    EXPECT_EQ(KvDataPacket_status(&p), static_cast<uint32_t>(i));
    EXPECT_EQ(KvDataPacket_sampleTimeFine(&p), static_cast<uint32_t>(i) * 100u);
    EXPECT_TRUE(KvDataPacket_containsOrientation(&p));
    KvVector field;
    KvDataPacket_calibratedMagneticField(&p, &field);
    ASSERT_EQ(field.m_size, 3u);
    EXPECT_EQ(field[2], 3.0 * i);
    EXPECT_EQ(p.m_packetId, i);
  };
  KvDataPacket fresh;
  KvDevice_getDataPacketByIndex(d, &fresh, 3);
  expectSample(fresh, 3);
  KvDevice_getDataPacketByIndex(d, &fresh, 7);  // into a packet of the same items
  expectSample(fresh, 7);

  // Four items, but not the sample's four: none of them may survive.
  KvDataPacket other;
  const KvVector3 v(9, 9, 9);
  KvDataPacket_setCalibratedAcceleration(&other, &v);
  KvDataPacket_setCalibratedGyroscopeData(&other, &v);
  KvDataPacket_setCalibratedMagneticField(&other, &v);
  KvDataPacket_setPacketCounter(&other, 5);
  // The old packet also has four items, yet the calibrated field is the only kind it shares with a
  // sample. A reuse decided by the item count alone would keep the acceleration, the gyroscope
  // data and the counter.
  KvDevice_getDataPacketByIndex(d, &other, 4);
  expectSample(other, 4);
  EXPECT_FALSE(KvDataPacket_containsCalibratedAcceleration(&other));
  EXPECT_FALSE(KvDataPacket_containsPacketCounter(&other));

  // Ten samples have indices 0 to 9, so 10 is the first invalid one. The packet held sample 4
  // until now and must come back empty rather than unchanged.
  KvDevice_getDataPacketByIndex(d, &other, 10);  // past the end: empty
  EXPECT_EQ(KvDataPacket_itemCount(&other), 0u);
  KvControl_destruct(c);
  std::remove(path.c_str());
}

TEST_F(Bench, ControllersReadTheirPacketsAtTheSameTime) {
  const int readers = 4, samples = 3000;
  std::vector<std::string> paths;
  for (int r = 0; r < readers; ++r) paths.push_back(writeSmallLog("devapi_parallel_" + std::to_string(r) + ".kvlog", samples));
  // Starts at -1 so that a reader that could not load its file, and returned early, fails the
  // check for 0. Each thread writes its own element and the vector is not resized, so no lock is
  // needed.
  std::vector<int> wrong(readers, -1);
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&, r] {
      Recorder progress;
      KvControl* c = loadedControl(paths[r], progress);
      if (!c) return;
      KvDevice* d = KvControl_device(c, nullptr);
      int bad = KvDevice_getDataPacketCount(d) == samples ? 0 : 1;
      KvDataPacket packet;
      for (int i = 0; i < samples; ++i) {
        KvDevice_getDataPacketByIndex(d, &packet, i);
        if (KvDataPacket_status(&packet) != static_cast<uint32_t>(i)) ++bad;
      }
      wrong[r] = bad;
      KvControl_destruct(c);
    });
  for (auto& t : threads) t.join();
  for (int r = 0; r < readers; ++r) EXPECT_EQ(wrong[r], 0) << "reader " << r;
  for (const std::string& p : paths) std::remove(p.c_str());
}

// What one controller's callbacks looked like: each kind in arrival order, whether two ever ran at
// once, whether each ran on a thread named for callback delivery, and the threads they ran on.
// Read only after the controller is destroyed, which returns once every callback has run.
class CallbackLog : public KvCallback {
 public:
  void handleDeviceState(KvDevice* dev, int newState, int oldState) override {
    enter();
    states.emplace_back(dev, newState, oldState);
    leave();
  }
  void handleProgress(KvDevice*, int current, int total) override {
    enter();
    progress.emplace_back(current, total);
    leave();
  }

  // Filled without a lock: a controller delivers one callback at a time, and overlaps counts any
  // breach of that. Read them after the controller's destruction, or after a call that delivered
  // the queue on the reading thread itself.
  std::vector<std::tuple<KvDevice*, int, int>> states;
  std::vector<std::pair<int, int>> progress;
  std::set<pid_t> threads;
  std::atomic<int> overlaps{0};
  // Counts callbacks that ran on a thread with another name. When threads are refused, delivery
  // falls to the calling thread, so this is expected to be non-zero there and that test does not
  // check it.
  int misnamed = 0;
  std::chrono::microseconds pause{0};

 private:
  void enter() {
    // exchange returns the former value: true means another callback had entered and not yet left.
    // overlaps is atomic because in that case two threads may count at the same time.
    if (m_inside.exchange(true)) ++overlaps;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Linux keeps at most 15 characters of a thread name plus the terminating zero, so the
    // expected name is cut the same way, to "KvDevApi Callba".
    if (std::string(name) != std::string("KvDevApi Callbacks").substr(0, 15)) ++misnamed;
    threads.insert(gettid());
  }
  void leave() {
    // A callback that takes a while lets reports queue up behind it, which is where a second
    // delivery for the same controller would start.
    std::this_thread::sleep_for(pause);
    m_inside = false;
  }
  std::atomic<bool> m_inside{false};
};

const int kSampleRecordBytes = 66;

// The progress reports of loading a file of `samples` records: one per 1000 records read, and the
// final one (the only one with current == total).
std::vector<std::pair<int, int>> progressOfLoad(int samples) {
  // For 2500 samples the total is 165000 and the reports are 66000, 132000 and 165000. The loop
  // stops strictly below the total, so a count that is a multiple of 1000, such as 200000, does
  // not get its final report twice.
  const int total = samples * kSampleRecordBytes;
  std::vector<std::pair<int, int>> reports;
  for (int done = 1000 * kSampleRecordBytes; done < total; done += 1000 * kSampleRecordBytes)
    reports.emplace_back(done, total);
  reports.emplace_back(total, total);
  return reports;
}

// Eight threads each run up to 15 controllers on their own port while sharing one log file. Every
// round mixes state changes of a live device with a file load on the same controller, then
// compares the callbacks with the exact sequence expected.
TEST_F(Bench, ControllersOnManyThreadsGetEveryCallbackInOrder) {
  const int threads = 8, rounds = 15, samples = 5500;
  const std::string path = writeSmallLog("devapi_many.kvlog", samples);
  for (int t = 0; t < threads; ++t) {
    kvsim::PortSpec p = lornPort();
    p.name = "/dev/ttyKVM" + std::to_string(t);
    p.device.id = kvsim::productId("Lorn-K3-200", 0x02880100 + static_cast<uint64_t>(t));
    kvsim::addPort(p);
  }
  const std::vector<std::pair<int, int>> expectedProgress = progressOfLoad(samples);
  // Each worker writes its own string and stops at its first fault; the main thread checks them
  // after the join, so a failure names the thread and the round.
  std::vector<std::string> faults(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      const std::string port = "/dev/ttyKVM" + std::to_string(t);
      for (int r = 0; r < rounds && faults[t].empty(); ++r) {
        const std::string round = "round " + std::to_string(r) + ": ";
        CallbackLog events;
        events.pause = std::chrono::microseconds(100);
        KvControl* c = KvControl_construct();
        KvControl_addCallbackHandler(c, &events, 1);
        KvDevice* d = open(c, port.c_str());
        // Three round trips give six state changes, queued quickly while each callback takes at
        // least 100 microseconds, so reports pile up behind the running one.
        for (int k = 0; d && k < 3; ++k) {
          KvDevice_gotoMeasurement(d);
          KvDevice_gotoConfig(d);
        }
        const KvString name(path);
        KvDevice* file = d && KvControl_openLogFile(c, &name) ? KvControl_device(c, nullptr) : nullptr;
        const bool loading = file && KvDevice_loadLogFile(file);
        // After this returns no callback is running or waiting, so events can be read without a
        // lock. From here on d and file are only compared as addresses and must not be passed to
        // the API.
        KvControl_destruct(c);  // waits for the load, then for every callback

        std::vector<std::tuple<KvDevice*, int, int>> expectedStates;
        for (int k = 0; k < 3; ++k) {
          expectedStates.emplace_back(d, KDS_Measurement, KDS_Config);
          expectedStates.emplace_back(d, KDS_Config, KDS_Measurement);
        }
        // Both devices end in configuration, and their last reports come in the order in which
        // they were opened: the port's device, then the file's.
        expectedStates.emplace_back(d, KDS_Destructing, KDS_Config);
        expectedStates.emplace_back(file, KDS_Destructing, KDS_Config);
        // Checked first, because without a started load the expected progress and the file's last
        // state cannot be there and the later messages would mislead.
        if (!loading)
          faults[t] = round + "could not open the port and start the load";
        else if (events.progress != expectedProgress)
          faults[t] = round + std::to_string(events.progress.size()) + " progress reports, not those of the load in order";
        else if (events.states != expectedStates)
          faults[t] = round + std::to_string(events.states.size()) + " state changes, not those made in order";
        else if (events.overlaps > 0 || events.misnamed > 0)
          faults[t] = round + "callbacks ran at once or on another thread than the delivery thread";
      }
    });
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
  std::remove(path.c_str());
}

// The file has 200000 samples, about 13 MB, so the load is likely still running when the
// controller is destroyed. The destruction has to wait for it: all 200 progress reports must have
// arrived when it returns.
TEST_F(Bench, DestroyingAControllerWaitsForItsRunningLoad) {
  const int samples = 200000;
  const std::string path = writeSmallLog("devapi_long.kvlog", samples);
  CallbackLog events;
  KvControl* c = KvControl_construct();
  KvControl_addCallbackHandler(c, &events, 1);
  const KvString name(path);
  ASSERT_TRUE(KvControl_openLogFile(c, &name));
  KvDevice* main = KvControl_device(c, nullptr);
  ASSERT_TRUE(KvDevice_loadLogFile(main));
  // A load that has started cannot be started again on the same device, whether it is still
  // running or done. This differs from a load that was refused a thread, which may be asked for
  // again.
  EXPECT_FALSE(KvDevice_loadLogFile(main));  // a file is loaded once
  EXPECT_EQ(KvDevice_lastResult(main), KRV_INVALIDOPERATION);
  KvControl_destruct(c);
  EXPECT_EQ(events.progress, progressOfLoad(samples));
  EXPECT_EQ(events.overlaps, 0);
  std::remove(path.c_str());
}

// Runs 100 controllers one after another and collects the ids of the threads their callbacks came
// on. A thread whose job has returned parks, and the next job takes it; if it has not parked yet,
// a new one is started, which also adds to the spread.
TEST_F(Bench, ControllersInTurnReuseTheirThreads) {
  const int controllers = 100, samples = 2500;
  const std::string path = writeSmallLog("devapi_turns.kvlog", samples);
  std::set<pid_t> threads;
  for (int i = 0; i < controllers; ++i) {
    CallbackLog events;
    KvControl* c = KvControl_construct();
    KvControl_addCallbackHandler(c, &events, 1);
    const KvString name(path);
    ASSERT_TRUE(KvControl_openLogFile(c, &name));
    ASSERT_TRUE(KvDevice_loadLogFile(KvControl_device(c, nullptr)));
    // Waits for the load and its callbacks, so events.progress and events.threads are complete
    // when they are read below.
    KvControl_destruct(c);
    ASSERT_EQ(events.progress, progressOfLoad(samples));
    threads.insert(events.threads.begin(), events.threads.end());
  }
  // Threads of earlier tests may still be parked, so some spread is allowed; a thread started for
  // every controller is not.
  EXPECT_LT(threads.size(), static_cast<size_t>(controllers / 2));
  std::remove(path.c_str());
}

// Sets one fault at a time and checks both the return value and the last result a host would see.
// Faults are cleared between the groups so that the calls which must succeed are not hit by an
// earlier one.
TEST_F(Bench, InjectedFaultsReachTheCallerAsResultCodes) {
  kvsim::addPort(lornPort());
  KvControl* c = KvControl_construct();
  Recorder events;
  KvControl_addCallbackHandler(c, &events, 1);
  KvDevice* d = open(c);
  ASSERT_NE(d, nullptr);
  const KvString name(tempPath("devapi_faults.kvlog"));

  kvsim::setFault(kLorn, kvsim::Fault::FailCreateLogFile, KRV_NOFILEOPEN);
  EXPECT_EQ(KvDevice_createLogFile(d, &name), KRV_NOFILEOPEN);
  kvsim::setFault(kLorn, kvsim::Fault::RefuseGotoMeasurement);
  EXPECT_FALSE(KvDevice_gotoMeasurement(d));
  EXPECT_EQ(KvDevice_lastResult(d), KRV_MEASUREMENTFAILED);
  kvsim::setFault(kLorn, kvsim::Fault::RefuseOutputConfiguration);
  KvOutputConfigurationArray outputs;
  EXPECT_FALSE(KvDevice_setOutputConfiguration(d, &outputs));
  kvsim::clearFaults();

  ASSERT_EQ(KvDevice_createLogFile(d, &name), KRV_OK);
  ASSERT_TRUE(KvDevice_gotoMeasurement(d));
  // For this fault the number is how many calls are refused: three starts fail and the fourth goes
  // through without the fault being cleared.
  kvsim::setFault(kLorn, kvsim::Fault::RefuseStartRecording, 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(KvDevice_startRecording(d));
  EXPECT_TRUE(KvDevice_startRecording(d));
  kvsim::setFault(kLorn, kvsim::Fault::RefuseGotoConfig);
  EXPECT_FALSE(KvDevice_gotoConfig(d));
  EXPECT_EQ(KvDevice_lastResult(d), KRV_GOTOCONFIGFAILED);
  kvsim::clearFaults();
  EXPECT_TRUE(KvDevice_gotoConfig(d));  // ends the recording
  EXPECT_TRUE(KvDevice_closeLogFile(d));

  // A dropped acknowledgement fails that block only.
  const std::vector<uint8_t> record = fetchRecord(d);
  // One acknowledgement goes missing, so of the 5 * 4 = 20 blocks 19 are counted. The last result
  // is KRV_OK again afterwards, because the blocks sent after the lost one succeeded.
  kvsim::setFault(kLorn, kvsim::Fault::DropAck, 6);
  std::vector<uint8_t> image(record);
  EXPECT_EQ(storeRecord(d, image, 5), 19);
  EXPECT_EQ(KvDevice_lastResult(d), KRV_OK);
  kvsim::clearFaults();

  // An unplugged device reports KDS_Destructing once, then refuses everything.
  kvsim::unplug(kLorn);
  EXPECT_TRUE(events.waitFor([&] {
    for (auto& s : events.states)
      if (s.dev == d && s.newState == KDS_Destructing) return true;
    return false;
  }));
  // The handle stays usable for questions after the unplug: calls fail with KRV_NOPORTOPEN and the
  // state remains KDS_Destructing, while a new scan no longer lists the port.
  EXPECT_FALSE(KvDevice_gotoMeasurement(d));
  EXPECT_EQ(KvDevice_lastResult(d), KRV_NOPORTOPEN);
  EXPECT_EQ(KvDevice_deviceState(d), KDS_Destructing);
  KvPortInfoArray ports;
  KvScanner_scanPorts(&ports, 0, 100, 1, 1);
  EXPECT_EQ(ports.size(), 0u);
  KvControl_destruct(c);
  std::remove(name.c_str());
}

// Writes each setting, reads it back into a separate object and compares, so a getter that leaves
// its argument untouched would fail. At the end the device is put into measurement, where the same
// call that worked before is refused.
TEST_F(Bench, SettingsRoundTripInConfigurationOnly) {
  kvsim::addPort(lornPort());
  KvControl* c = KvControl_construct();
  KvDevice* d = open(c);
  ASSERT_NE(d, nullptr);
  KvOutputConfigurationArray outputs;
  outputs.push_back(KvOutputConfiguration(0xC020, 100));
  outputs.push_back(KvOutputConfiguration(0xE020, 100));
  ASSERT_TRUE(KvDevice_setOutputConfiguration(d, &outputs));
  KvOutputConfigurationArray readOutputs;
  KvDevice_outputConfiguration(d, &readOutputs);
  EXPECT_EQ(KvArray_compare(&outputs, &readOutputs), 0);
  EXPECT_EQ(KvDevice_updateRateForDataIdentifier(d, 0xC020), 100);

  KvSyncSettingArray sync;
  sync.push_back(KvSyncSetting(KVL_Gnss1Pps, KVF_Gnss1Pps, KVP_RisingEdge, 50000));
  ASSERT_TRUE(KvDevice_setSyncSettings(d, &sync));
  KvSyncSettingArray readSync;
  KvDevice_syncSettings(d, &readSync);
  EXPECT_EQ(KvArray_compare(&sync, &readSync), 0);

  const KvString gorv("vru_general_GORV");
  ASSERT_TRUE(KvDevice_setOnboardFilterProfile_1(d, &gorv));
  KvFilterProfile current;
  KvDevice_onboardFilterProfile(d, &current);
  EXPECT_STREQ(current.m_label, "vru_general_GORV");
  const KvString unknown("NoSuchProfile");
  EXPECT_FALSE(KvDevice_setOnboardFilterProfile_1(d, &unknown));
  // The replacement takes the place of the profile it replaces. The current one was third in
  // lornPort's list, so the new label must appear at index 2.
  KvFilterProfile replacement(43, 1, "", "Responsive");
  ASSERT_TRUE(KvDevice_replaceFilterProfile(d, &current, &replacement));
  KvFilterProfileArray available;
  KvDevice_availableOnboardFilterProfiles(d, &available);
  EXPECT_STREQ(available[2].m_label, "Responsive");

  KvIntArray ports;
  KvDevice_portConfiguration(d, &ports);
  ports[0] = 0x00010096;
  ASSERT_TRUE(KvDevice_setPortConfiguration(d, &ports));
  KvIntArray readPorts;
  KvDevice_portConfiguration(d, &readPorts);
  EXPECT_EQ(readPorts[0], 0x00010096);

  const KvQuaternion q(0.5, 0.5, 0.5, 0.5);
  // The frame comes before the quaternion in the setter and after it in the getter, so the two
  // argument lists cannot be copied from one another.
  ASSERT_TRUE(KvDevice_setAlignmentRotationQuaternion(d, 1, &q));
  KvQuaternion readQ;
  KvDevice_alignmentRotationQuaternion(d, &readQ, 1);
  EXPECT_EQ(readQ.m_z, 0.5);
  ASSERT_TRUE(KvDevice_setStringOutputMode(d, 4, 10, 2));
  EXPECT_TRUE(KvDevice_isInStringOutputMode(d));
  EXPECT_EQ(KvDevice_stringSamplePeriod(d), 10);

  ASSERT_TRUE(KvDevice_gotoMeasurement(d));
  EXPECT_FALSE(KvDevice_setSyncSettings(d, &sync));
  EXPECT_EQ(KvDevice_lastResult(d), KRV_INVALIDOPERATION);
  KvControl_destruct(c);
}

// Everything a host can read of a device and its controller, as text.
std::string observable(KvControl* c, KvDevice* d) {
  // Gathers the readable state into one string, so one comparison before and after a call shows
  // any change. It includes the number of messages the device received, which reveals a refused
  // call that still sent something. The last results are left out on purpose of the comparison, as
  // a refusal does change them.
  std::string out;
  auto add = [&](const std::string& what, const std::string& value) { out += what + "=" + value + " "; };
  // The getters return the array or object they were given, so the result can be used at once in
  // the same expression.
  KvOutputConfigurationArray outputs;
  for (const KvOutputConfiguration& o : *KvDevice_outputConfiguration(d, &outputs))
    add("output", std::to_string(o.m_dataIdentifier) + "@" + std::to_string(o.m_frequency));
  KvSyncSettingArray sync;
  add("sync", std::to_string(KvDevice_syncSettings(d, &sync)->size()));
  KvFilterProfile current;
  add("profile", KvDevice_onboardFilterProfile(d, &current)->m_label);
  KvFilterProfileArray available;
  for (const KvFilterProfile& p : *KvDevice_availableOnboardFilterProfiles(d, &available)) add("available", p.m_label);
  KvIntArray ports;
  for (int w : *KvDevice_portConfiguration(d, &ports)) add("port", std::to_string(w));
  for (int frame : {0, 1}) {
    KvQuaternion q;
    KvDevice_alignmentRotationQuaternion(d, &q, frame);
    add("alignment", std::to_string(q.m_w) + "," + std::to_string(q.m_x) + "," + std::to_string(q.m_y) + "," +
                         std::to_string(q.m_z));
  }
  KvString file;
  add("file", KvDevice_logFileName(d, &file)->toStdString());
  add("state", std::to_string(KvDevice_deviceState(d)));
  add("string", std::to_string(KvDevice_isInStringOutputMode(d)));
  KvDevicePtrArray mains;
  add("mains", std::to_string(KvControl_mainDevices(c, &mains)->size()));
  add("messages", std::to_string(kvsim::report(kLorn).messagesReceived));
  return out;
}

// Every function that takes a pointer, given a null one: it changes nothing, and one that succeeds
// or fails says so with KRV_NULLPTR as its handle's last result.
TEST_F(Bench, ANullPointerArgumentIsRefusedByOneRuleAndChangesNothing) {
  kvsim::addPort(lornPort());
  KvControl* c = KvControl_construct();
  KvDevice* d = open(c);
  ASSERT_NE(d, nullptr);
  // How a call shows the refusal: Refused returns 0, Code returns KRV_NULLPTR itself, NullPointer
  // returns a null pointer, and Nothing has no return value to check.
  enum Kind { Refused, Code, NullPointer, Nothing };
  // The handle whose last result must become KRV_NULLPTR. With None, both the device and the
  // controller must keep the KRV_OK they started with.
  enum Owner { Device, Controller, None };
  const KvFilterProfile profile(43, 1, "", "General");
  KvMessage reply;
  // Turns pointer results into integers so that one function type fits every row. The rows for
  // void functions use the comma operator to yield a 0, which the Nothing kind does not look at.
  auto ptr = [](const void* p) { return reinterpret_cast<intptr_t>(p); };
  struct Case {
    const char* what;
    Kind kind;
    Owner owner;
    std::function<intptr_t()> call;
  } cases[] = {
      {"destruct (null handle)", Refused, None, [&] { return KvControl_destruct(nullptr); }},
      {"close (null handle)", Refused, None, [&] { return KvControl_close(nullptr); }},
      {"removeCallbackHandler (null handle)", Refused, None,
       [&] { return KvControl_removeCallbackHandler(nullptr, nullptr, 1); }},
      {"openPort_1", Refused, Controller, [&] { return KvControl_openPort_1(c, nullptr, 0, 0); }},
      {"openLogFile", Refused, Controller, [&] { return KvControl_openLogFile(c, nullptr); }},
      {"setOutputConfiguration", Refused, Device, [&] { return KvDevice_setOutputConfiguration(d, nullptr); }},
      {"setSyncSettings", Refused, Device, [&] { return KvDevice_setSyncSettings(d, nullptr); }},
      {"setOnboardFilterProfile_1", Refused, Device, [&] { return KvDevice_setOnboardFilterProfile_1(d, nullptr); }},
      {"replaceFilterProfile (both)", Refused, Device,
       [&] { return KvDevice_replaceFilterProfile(d, nullptr, nullptr); }},
      {"replaceFilterProfile (current)", Refused, Device,
       [&] { return KvDevice_replaceFilterProfile(d, nullptr, &profile); }},
      {"replaceFilterProfile (replacement)", Refused, Device,
       [&] { return KvDevice_replaceFilterProfile(d, &profile, nullptr); }},
      {"setVriFilterProfile_1", Refused, Device, [&] { return KvDevice_setVriFilterProfile_1(d, nullptr); }},
      {"setPortConfiguration", Refused, Device, [&] { return KvDevice_setPortConfiguration(d, nullptr); }},
      {"setAlignmentRotationQuaternion", Refused, Device,
       [&] { return KvDevice_setAlignmentRotationQuaternion(d, 0, nullptr); }},
      {"sendCustomMessage", Refused, Device, [&] { return KvDevice_sendCustomMessage(d, nullptr, 1, &reply, 0); }},
      {"createLogFile", Code, Device, [&] { return KvDevice_createLogFile(d, nullptr); }},
      {"scanPort", Refused, None, [&] { return KvScanner_scanPort(nullptr, 0, 100, 0); }},
      {"scanPorts", NullPointer, None, [&] { return ptr(KvScanner_scanPorts(nullptr, 0, 100, 1, 1)); }},
      {"customPortInfo", NullPointer, None, [&] { return ptr(KvControl_customPortInfo(c, nullptr, 1)); }},
      {"mainDevices", NullPointer, None, [&] { return ptr(KvControl_mainDevices(c, nullptr)); }},
      {"deviceId", NullPointer, None, [&] { return ptr(KvDevice_deviceId(d, nullptr)); }},
      {"children", NullPointer, None, [&] { return ptr(KvDevice_children(d, nullptr)); }},
      {"findDevice", NullPointer, None, [&] { return ptr(KvDevice_findDevice(d, nullptr)); }},
      {"firmwareVersion", NullPointer, None, [&] { return ptr(KvDevice_firmwareVersion(d, nullptr)); }},
      {"outputConfiguration", NullPointer, None,
       [&] { return ptr(KvDevice_outputConfiguration(d, nullptr)); }},
      {"processedOutputConfiguration", NullPointer, None,
       [&] { return ptr(KvDevice_processedOutputConfiguration(d, nullptr)); }},
      {"syncSettings", NullPointer, None, [&] { return ptr(KvDevice_syncSettings(d, nullptr)); }},
      {"onboardFilterProfile", NullPointer, None,
       [&] { return ptr(KvDevice_onboardFilterProfile(d, nullptr)); }},
      {"availableOnboardFilterProfiles", NullPointer, None,
       [&] { return ptr(KvDevice_availableOnboardFilterProfiles(d, nullptr)); }},
      {"portConfiguration", NullPointer, None, [&] { return ptr(KvDevice_portConfiguration(d, nullptr)); }},
      {"alignmentRotationQuaternion", NullPointer, None,
       [&] { return ptr(KvDevice_alignmentRotationQuaternion(d, nullptr, 0)); }},
      {"logFileName", NullPointer, None, [&] { return ptr(KvDevice_logFileName(d, nullptr)); }},
      {"getDataPacketByIndex", NullPointer, None,
       [&] { return ptr(KvDevice_getDataPacketByIndex(d, nullptr, 0)); }},
      {"addCallbackHandler", Nothing, None, [&] { return KvControl_addCallbackHandler(c, nullptr, 1), intptr_t{0}; }},
      {"removeCallbackHandler", Refused, Controller, [&] { return KvControl_removeCallbackHandler(c, nullptr, 1); }},
      {"transmissionReceived", Nothing, None,
       [&] { return KvControl_transmissionReceived(c, 1, nullptr), intptr_t{0}; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Both handles start from a success, so a refusal that leaves the last result alone shows.
    KvPortInfo port;
    KvPortInfo_setPortName(&port, "/dev/ttyKV0");
    ASSERT_TRUE(KvControl_openPort_1(c, &port, 0, 0));
    ASSERT_TRUE(KvDevice_gotoConfig(d));
    // Taken after the two successful calls, since those can send messages or change state
    // themselves; only the call under test lies between the two snapshots.
    const std::string before = observable(c, d);
    const intptr_t result = k.call();
    switch (k.kind) {
      case Refused: EXPECT_EQ(result, 0); break;
      case Code: EXPECT_EQ(result, KRV_NULLPTR); break;
      case NullPointer: EXPECT_EQ(result, 0); break;
      case Nothing: break;
    }
    // Checks both handles, so a refusal recorded on the wrong one, a device's error on its
    // controller for instance, fails as well.
    EXPECT_EQ(KvDevice_lastResult(d), k.owner == Device ? KRV_NULLPTR : KRV_OK);
    EXPECT_EQ(KvControl_lastResult(c), k.owner == Controller ? KRV_NULLPTR : KRV_OK);
    EXPECT_EQ(observable(c, d), before);
  }
  EXPECT_EQ(KvControl_lastResult(nullptr), KRV_NULLPTR);  // a null handle has no result of its own
  // Where null has a meaning: the main device, and an answer that is not kept.
  EXPECT_EQ(KvControl_device(c, nullptr), d);
  KvMessage request(KMID_ReqUcal, 2);
  KvMessage_setBusId(&request, static_cast<uint8_t>(KvDevice_busId(d)));
  EXPECT_EQ(KvDevice_sendCustomMessage(d, &request, 1, nullptr, 1000), 1);
  KvControl_destruct(c);
}

// Builds a wireless master with two children and a hub with a glove of four sub-devices, then
// walks both trees through one controller. The handles found by position, by id and by parent must
// agree.
TEST_F(Bench, DeviceTreesAndScans) {
  kvsim::PortSpec master;
  master.name = "/dev/ttyKV1";
  master.device.id = kvsim::productId("Wmst-100", 0x0B000001);
  for (int i = 0; i < 2; ++i) {
    kvsim::DeviceSetup child;
    child.id = kvsim::productId("Brill-200", 0x0C000010u + i);
    child.busId = i + 1;
    master.device.children.push_back(child);
  }
  kvsim::addPort(master);
  kvsim::PortSpec hub;
  hub.name = "/dev/ttyKV2";
  // A scan then lists the port with an empty id; opening it still finds the Harnix device.
  hub.identified = false;
  hub.device.id = kvsim::productId("Harnix-1", 0x0D000001);
  kvsim::DeviceSetup glove;
  glove.id = kvsim::productId("Glove-R", 0x0E000001);
  glove.subDevices = 4;
  hub.device.children.push_back(glove);
  kvsim::addPort(hub);

  KvPortInfoArray ports;
  KvScanner_scanPorts(&ports, 0, 100, 1, 1);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_TRUE(KvDeviceId_isWirelessMaster(&ports[0].m_deviceId));
  EXPECT_TRUE(KvDeviceId_isEmpty(&ports[1].m_deviceId));

  KvControl* c = KvControl_construct();
  Recorder events;
  KvControl_addCallbackHandler(c, &events, 1);
  KvDevice* m = open(c, "/dev/ttyKV1");
  ASSERT_NE(m, nullptr);
  KvDevicePtrArray children;
  KvDevice_children(m, &children);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_TRUE(is(KvDeviceId_isBrill, children[1]));
  EXPECT_EQ(KvDevice_master(children[1]), m);
  EXPECT_TRUE(KvDevice_isMasterDevice(m));
  EXPECT_FALSE(KvDevice_isMasterDevice(children[1]));

  KvDevice* h = open(c, "/dev/ttyKV2");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(is(KvDeviceId_isHarnix, h));
  // The array still holds the master's two children, and the call replaces them: the size is 1
  // afterwards, not 3.
  KvDevice_children(h, &children);
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(KvDevice_subDeviceCount(children[0]), 4);
  // The argument is the sub-device number carried in the id, not a position from zero: 3 gives the
  // one with m_subDevice 3, and 5 is beyond the four and gives null.
  KvDevice* segment = KvDevice_subDevice(children[0], 3);
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(idOf(segment).m_subDevice, 3);
  EXPECT_TRUE(is(KvDeviceId_isGlove, segment));
  const KvDeviceId segmentId = idOf(segment);
  EXPECT_EQ(KvDevice_findDevice(h, &segmentId), segment);
  EXPECT_EQ(KvDevice_subDevice(children[0], 5), nullptr);
  // Both main devices and the state change of the master reach the handler on its thread.
  KvDevicePtrArray mains;
  KvControl_mainDevices(c, &mains);
  EXPECT_EQ(mains.size(), 2u);
  ASSERT_TRUE(KvDevice_gotoMeasurement(m));
  EXPECT_TRUE(events.waitFor([&] { return !events.states.empty() && events.states.back().newState == KDS_Measurement; }));
  KvControl_destruct(c);
}

// A custom channel has no port of its own: the controller asks its handler to transmit, and the
// open succeeds only if the answers come back through the relay. The Recorder therefore gets the
// controller and must be registered before the port is opened.
TEST_F(Bench, CustomChannelOpensThroughTheHostRelay) {
  kvsim::DeviceSetup dev;
  dev.id = kLorn;
  kvsim::addCustomChannel(3, dev);
  KvControl* c = KvControl_construct();
  Recorder relay(c);
  KvControl_addCallbackHandler(c, &relay, 1);
  ASSERT_TRUE(KvControl_openCustomPort(c, 3, 2000, 0));
  KvPortInfo info;
  KvControl_customPortInfo(c, &info, 3);
  EXPECT_EQ(info.m_deviceId, kLorn);
  EXPECT_NE(KvControl_device(c, &kLorn), nullptr);
  KvControl_closeCustomPort(c, 3);
  EXPECT_EQ(KvControl_device(c, &kLorn), nullptr);
  // No answer comes back, so the call gives up after its time limit, which is kept short here for
  // that reason.
  EXPECT_FALSE(KvControl_openCustomPort(c, 9, 50, 0));  // nothing behind channel 9
  KvControl_destruct(c);
}

// A handler that calls back into the device API from inside its first state callback, after the
// test has queued further reports behind it; every later callback reads the device it names.
class CallsBack : public KvCallback {
 public:
  std::function<void()> action = [] {};
  void handleDeviceState(KvDevice* dev, int newState, int) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The first callback is held until release(), so the test can queue more reports behind it and
    // knows that they are still waiting when the action runs.
    if (m_calls++ == 0) {
      m_cv.wait(lock, [this] { return m_released; });
      // The action calls into the API while m_mutex is free. Held over it, the lock would block
      // the test's own calls to this handler, as well as a callback delivered to it meanwhile.
      lock.unlock();
      action();
      lock.lock();
      m_actionDone = true;
    } else {
      m_ids.push_back(idOf(dev));  // a freed handle shows here under the address sanitizer
      m_states.push_back(newState);
    }
    m_cv.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_cv.notify_all();
  }
  bool waitForAction() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_actionDone; });
  }
  /// The states reported after the first, once n of them have arrived (or after a minute).
  std::vector<int> states(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // With n = 0 the condition holds at once and the call returns what is there without waiting,
    // which the Destruct case uses.
    m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_states.size() >= n; });
    return m_states;
  }
  std::vector<KvDeviceId> ids() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_calls = 0;
  bool m_released = false, m_actionDone = false;
  std::vector<KvDeviceId> m_ids;
  std::vector<int> m_states;
};

TEST_F(Bench, CallsFromInsideTheControllersOwnCallbackKeepItsPromises) {
  enum Kind { Close, RemoveOther, OpenCustomPort, Destruct };
  // Kept to the end of the process: a controller destroyed from its own callback is freed on the
  // delivery thread after the test has moved on, and must by then call no handler.
  static std::vector<std::unique_ptr<CallsBack>> handlers;
  for (Kind kind : {Close, RemoveOther, OpenCustomPort, Destruct}) {
    SCOPED_TRACE(kind);
    kvsim::reset();
    kvsim::addPort(lornPort());
    kvsim::DeviceSetup custom;
    custom.id = kvsim::productId("Lorn-K3-200", 0x02880077);
    kvsim::addCustomChannel(5, custom);
    KvControl* c = KvControl_construct();
    handlers.push_back(std::make_unique<CallsBack>());
    // Plain pointers stay valid when the vector grows, because it moves the unique_ptrs and not
    // the handlers they own.
    CallsBack* first = handlers.back().get();
    handlers.push_back(std::make_unique<CallsBack>());
    CallsBack* second = handlers.back().get();
    int opened = -1, openResult = -1;
    // kind, opened and openResult are captured by reference and belong to this pass of the loop;
    // waitForAction returns after the action is done, so they still exist while it runs.
    first->action = [&, c, second] {
      switch (kind) {
        case Close: KvControl_close(c); break;
        case Destruct: KvControl_destruct(c); break;
        case RemoveOther: KvControl_removeCallbackHandler(c, second, 1); break;
        case OpenCustomPort:
          // Its probe could only be delivered after this callback returns: refused, not waited for.
          opened = KvControl_openCustomPort(c, 5, 30000, 0);
          openResult = KvControl_lastResult(c);
          break;
      }
    };
    // Released beforehand, so the second handler does not block in its first callback and hold up
    // the deliveries.
    second->release();
    KvControl_addCallbackHandler(c, first, 1);
    KvControl_addCallbackHandler(c, second, 1);
    KvDevice* d = open(c);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(KvDevice_gotoMeasurement(d));  // the first callback, held until released
    ASSERT_TRUE(KvDevice_gotoConfig(d));       // reports queued behind it
    ASSERT_TRUE(KvDevice_gotoMeasurement(d));
    first->release();
    ASSERT_TRUE(first->waitForAction());
    switch (kind) {
      case Close:
        // The close returns the master it took out of configuration before the device goes.
        EXPECT_EQ(first->states(4), (std::vector<int>{KDS_Config, KDS_Measurement, KDS_Config, KDS_Destructing}));
        for (const KvDeviceId& id : first->ids()) EXPECT_EQ(id, kLorn);
        EXPECT_EQ(KvControl_device(c, nullptr), nullptr);
        KvControl_destruct(c);
        // Three changes made by the test and two by the close, the return to configuration and the
        // end of the device. The first handler's list has four because it leaves out the callback
        // that ran the action.
        EXPECT_EQ(second->calls(), 5);
        break;
      case RemoveOther:
        // Removing the other handler must not cost this one its two queued reports.
        EXPECT_EQ(first->states(2).size(), 2u);
        KvControl_destruct(c);
        // Removed while the first report was being delivered: not called even for that report.
        EXPECT_EQ(second->calls(), 0);
        break;
      case OpenCustomPort:
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(openResult, KRV_INVALIDOPERATION);
        KvControl_destruct(c);
        break;
      case Destruct:
        // Once destruct has returned, no handler hears from the controller again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The pause gives a stray callback time to show itself. The controller was destroyed by
        // the action, so this case has no destruct call of its own.
        EXPECT_TRUE(first->states(0).empty());
        EXPECT_EQ(second->calls(), 0);
        break;
    }
  }
}

/// Refuses the device API every thread while it lives.
struct NoThreads {
  // Sets the flag that checkThreadStart reads. runOnParkedThread checks it before it looks for a
  // parked thread, so idle threads are refused too, while jobs already running go on. The flag is
  // global to the process, and the destructor clears it even when an ASSERT leaves the scope
  // early.
  NoThreads() { kvsim::refuseThreads(true); }
  ~NoThreads() { kvsim::refuseThreads(false); }
};

int removeHandler(KvControl* c, KvCallbackPlainC* h) { return KvControl_removeCallbackHandler(c, h, 1); }
int closeControl(KvControl* c) { return KvControl_close(c); }
int destructControl(KvControl* c) { return KvControl_destruct(c); }

// Handlers of two controllers whose first callbacks meet, then each act on the other controller
// (crossingcalls.h); each also notes which states its partner had heard when its act returned.
class Partner : public KvCallback, public crossing::Side {
 public:
  std::function<int()> act;
  std::atomic<int> lastResult{-1};
  std::vector<int> partnerStatesAtReturn;

  void handleDeviceState(KvDevice*, int newState, int) override {
    {
      std::lock_guard<std::mutex> lock(m_statesMutex);
      m_states.push_back(newState);
    }
    firstCall(act, 1, [this] { partnerStatesAtReturn = static_cast<Partner*>(partner)->states(); });
  }
  std::vector<int> states() {
    std::lock_guard<std::mutex> lock(m_statesMutex);
    return m_states;
  }

 private:
  std::mutex m_statesMutex;
  std::vector<int> m_states;
};

// Two controllers whose callbacks act on each other at the same moment: each would wait for the
// other's callback to end. One is refused (0, KRV_INVALIDOPERATION) and the other keeps its
// promise: a removed handler, or every handler of a destroyed controller, no longer runs; a closed
// controller's reports have all been delivered.
TEST_F(Bench, TwoControllersActingOnEachOtherFromTheirCallbacksOneIsRefusedTheOtherKeepsItsPromise) {
  enum Kind { Remove, Close, Destruct };
  for (Kind kind : {Remove, Close, Destruct}) {
    SCOPED_TRACE(kind == Remove ? "remove" : kind == Close ? "close" : "destruct");
    kvsim::reset();
    kvsim::PortSpec second = lornPort();
    second.name = "/dev/ttyKV1";
    second.device.id = kvsim::productId("Lorn-K3-200", 0x02880002);
    kvsim::addPort(lornPort());
    kvsim::addPort(second);
    KvControl* controls[2] = {KvControl_construct(), KvControl_construct()};
    crossing::Meeting meeting;
    Partner partners[2];
    crossing::pair(meeting, partners[0], partners[1]);
    bool destroyed[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      KvControl* other = controls[1 - i];
      Partner* partner = &partners[1 - i];
      partners[i].act = [&partners, i, kind, other, partner] {
        int r = 0;
        if (kind == Remove) r = removeHandler(other, partner);
        if (kind == Close) r = closeControl(other);
        // Returns at once, because after a successful destruct the other controller is gone and
        // may not be asked for its last result.
        if (kind == Destruct) return destructControl(other);
        partners[i].lastResult = KvControl_lastResult(other);
        return r;
      };
      KvControl_addCallbackHandler(controls[i], &partners[i], 1);
    }
    KvDevice* devices[2] = {open(controls[0], "/dev/ttyKV0"), open(controls[1], "/dev/ttyKV1")};
    ASSERT_NE(devices[0], nullptr);
    ASSERT_NE(devices[1], nullptr);
    for (KvDevice* d : devices) ASSERT_TRUE(KvDevice_gotoMeasurement(d));
    EXPECT_TRUE(meeting.bothActedThenLetGo()) << "a call hangs";
    int succeeded = 0;
    for (int i = 0; i < 2; ++i) {
      Partner& p = partners[i];
      // The side that did not get 1 must have been refused cleanly with 0; a result left unset
      // would fail here as well.
      if (p.result != 1) {
        EXPECT_EQ(p.result.load(), 0);
        if (kind != Destruct) {
          EXPECT_EQ(p.lastResult.load(), KRV_INVALIDOPERATION);
        }
        continue;
      }
      ++succeeded;
      if (kind != Destruct) {
        EXPECT_EQ(p.lastResult.load(), KRV_OK);
      }
      if (kind == Close) {
        // The partner's own callback may still be running, so what is checked is that the reports
        // queued before the close had reached it by the time the close returned: the first change,
        // the return to configuration and the end of the device.
        EXPECT_EQ(p.partnerStatesAtReturn, (std::vector<int>{KDS_Measurement, KDS_Config, KDS_Destructing}))
            << "close returned before the reports queued before it were delivered";
      } else {
        EXPECT_FALSE(p.partnerRunningAtReturn) << "returned while the partner's callback still ran";
      }
      // Side i acts on the other controller, so its success means that controller 1 - i no longer
      // exists and must not be destructed again below.
      if (kind == Destruct) destroyed[1 - i] = true;
    }
    // Exactly one: with none, the calls would have refused each other; with two, each would have
    // returned although the other's callback was still waiting.
    EXPECT_EQ(succeeded, 1);
    for (int i = 0; i < 2; ++i)
      if (!destroyed[i]) {
        EXPECT_EQ(destructControl(controls[i]), 1);
      }
  }
}

// A handler that throws out of a callback (into the device API, which passes nothing on) leaves
// the delivery working: the callbacks behind it arrive, and flushing them returns.
TEST_F(Bench, AHandlerThrowingFromACallbackStopsNothing) {
  // The throwing handler is registered together with a second one, whose count at the end shows
  // that no report was lost to it. The loop checks both delivery paths: the delivery thread and,
  // with threads refused, the thread that flushes.
  kvsim::addPort(lornPort());
  struct Throwing : KvCallback {
    std::atomic<int> calls{0};
    void handleDeviceState(KvDevice*, int newState, int) override {
      ++calls;
      if (newState == KDS_Measurement) throw std::runtime_error("handler failed");
    }
  } throwing;
  CallbackLog events;
  KvControl* c = KvControl_construct();
  KvControl_addCallbackHandler(c, &throwing, 1);
  KvControl_addCallbackHandler(c, &events, 1);
  KvDevice* d = open(c);
  ASSERT_NE(d, nullptr);
  for (bool onThisThread : {false, true}) {
    SCOPED_TRACE(onThisThread ? "delivered by a flush on the calling thread" : "delivered on the delivery thread");
    const int before = throwing.calls;
    {
      // Holds the refusal for the second pass only; a null pointer in the first pass leaves
      // threads available. It ends with the inner block, before the next check.
      std::unique_ptr<NoThreads> refused(onThisThread ? new NoThreads : nullptr);
      ASSERT_TRUE(KvDevice_gotoMeasurement(d));
      ASSERT_TRUE(KvDevice_gotoConfig(d));
      KvCallback other;
      KvControl_addCallbackHandler(c, &other, 1);
      try {
        // Removing a handler first delivers what is queued, so this serves as a way to wait for
        // the two state changes. The try block shows that the exception does not travel out
        // through the API.
        KvControl_removeCallbackHandler(c, &other, 1);  // flushes
      } catch (...) {
        ADD_FAILURE() << "an exception of a handler came out of the device API";
      }
    }
    EXPECT_EQ(throwing.calls - before, 2);
  }
  EXPECT_EQ(destructControl(c), 1);
  EXPECT_EQ(events.states.size(), 5u);  // four state changes and the close
}

// One controller and its device used from several threads: results and options are read while
// calls on other threads set them.
TEST_F(Bench, ResultsAndOptionsOfAControllerAndItsDeviceReadWhileOtherThreadsSetThem) {
  kvsim::addPort(lornPort());
  KvControl* c = KvControl_construct();
  KvDevice* d = open(c);
  ASSERT_NE(d, nullptr);
  KvOutputConfigurationArray config;
  ASSERT_NE(KvDevice_outputConfiguration(d, &config), nullptr);
  std::atomic<bool> going{true};
  std::thread setter([&] {
    KvPortInfo missing;
    KvPortInfo_setPortName(&missing, "/dev/ttyMissing");
    for (int i = 0; i < 2000; ++i) {
      KvControl_openPort_1(c, &missing, 0, 0);
      KvControl_setOptions(c, i % 2 ? KVO_Calibrate : 0, i % 2 ? 0 : KVO_Calibrate);
      // Odd rounds pass null and fail with KRV_NULLPTR, even ones succeed. The last round is 1999,
      // an odd one, so KRV_NULLPTR is the device's final result checked after the join.
      KvDevice_setOutputConfiguration(d, i % 2 ? nullptr : &config);
      KvDevice_setOptions(d, i % 2 ? KVO_Calibrate : 0, i % 2 ? 0 : KVO_Calibrate);
    }
    going = false;
  });
  int seen = 0;
  // How often each value is seen depends on timing, so no particular count is expected; the sum
  // uses the values read while the other thread changes them. The settled results are checked once
  // the thread has been joined.
  while (going) {
    seen += KvControl_lastResult(c) == KRV_NOPORTOPEN;
    seen += KvControl_options(c) & KVO_Calibrate;
    seen += KvDevice_lastResult(d) == KRV_NULLPTR;
    seen += KvDevice_options(d) & KVO_Calibrate;
  }
  setter.join();
  EXPECT_EQ(KvControl_lastResult(c), KRV_NOPORTOPEN);
  EXPECT_EQ(KvDevice_lastResult(d), KRV_NULLPTR);
  EXPECT_GE(seen, 0);
  KvControl_destruct(c);
}

TEST_F(Bench, ClosingFromAProgressCallbackWaitsForTheLoadAndKeepsItsHandles) {
  const int samples = 5500;
  const std::string path = writeSmallLog("devapi_close_in_progress.kvlog", samples);
  struct Closer : Recorder {
    KvControl* control = nullptr;
    std::vector<KvDeviceId> ids;
    void handleProgress(KvDevice* dev, int current, int total) override {
      // ids is empty only in the first report, so the close happens once. idOf(dev) right after
      // it, and in the later reports, needs the device handle to outlast the close.
      if (ids.empty()) KvControl_close(control);  // the load goes on to its end meanwhile
      ids.push_back(idOf(dev));
      Recorder::handleProgress(dev, current, total);
    }
  } closer;
  KvControl* c = KvControl_construct();
  // Set before the handler is registered and the load begins, since the first report may arrive as
  // soon as the load starts.
  closer.control = c;
  KvControl_addCallbackHandler(c, &closer, 1);
  const KvString name(path);
  ASSERT_TRUE(KvControl_openLogFile(c, &name));
  ASSERT_TRUE(KvDevice_loadLogFile(KvControl_device(c, nullptr)));
  EXPECT_TRUE(closer.loaded());  // every report came after the close inside the first
  KvControl_destruct(c);
  EXPECT_EQ(closer.progress, progressOfLoad(samples));
  for (const KvDeviceId& id : closer.ids) EXPECT_EQ(id, kLorn);
  std::remove(path.c_str());
}

TEST_F(Bench, WithoutThreadsCallsReturnTheirFailureAndQueuedCallbacksStillArrive) {
  kvsim::addPort(lornPort());
  kvsim::PortSpec master;
  master.name = "/dev/ttyKV1";
  master.device.id = kvsim::productId("Wmst-100", 0x0B000001);
  kvsim::DeviceSetup child;
  child.id = kvsim::productId("Brill-200", 0x0C000010);
  master.device.children.push_back(child);
  kvsim::addPort(master);
  const std::string file = writeSmallLog("devapi_nothreads.kvlog", 2500);
  const std::string recording = tempPath("devapi_nothreads_rec.kvlog");
  std::vector<std::tuple<KvDevice*, int, int>> expected;
  KvControl* c = KvControl_construct();
  CallbackLog events;
  KvControl_addCallbackHandler(c, &events, 1);
  KvDevice* d = open(c);
  ASSERT_NE(d, nullptr);
  const KvString name(file), recordingName(recording);
  KvDevice* loaded = nullptr;
  {
    // While threads are refused, calls that need one of their own fail with KRV_OUTOFMEMORY and
    // leave the state as it was, whereas state changes succeed and their reports stay queued until
    // a call on this thread delivers them.
    NoThreads refused;
    ASSERT_NE(open(c, "/dev/ttyKV1"), nullptr);  // its device list waits for a delivery
    EXPECT_EQ(KvDevice_gotoMeasurement(d), 1);
    expected.emplace_back(d, KDS_Measurement, KDS_Config);
    ASSERT_EQ(KvDevice_createLogFile(d, &recordingName), KRV_OK);
    EXPECT_EQ(KvDevice_startRecording(d), 0);  // no thread to record on: the device stays measuring
    EXPECT_EQ(KvDevice_lastResult(d), KRV_OUTOFMEMORY);
    EXPECT_EQ(KvDevice_deviceState(d), KDS_Measurement);
    EXPECT_EQ(KvDevice_closeLogFile(d), 1);
    ASSERT_TRUE(KvControl_openLogFile(c, &name));
    loaded = KvControl_device(c, nullptr);
    EXPECT_EQ(KvDevice_loadLogFile(loaded), 0);
    EXPECT_EQ(KvDevice_lastResult(loaded), KRV_OUTOFMEMORY);
    EXPECT_EQ(KvDevice_gotoConfig(d), 1);
    expected.emplace_back(d, KDS_Config, KDS_Measurement);
    // A handler removed: its removal delivers what is queued, on this thread since no other.
    CallbackLog other;
    KvControl_addCallbackHandler(c, &other, 1);
    // The handler was added after the reports had been queued and is being removed, so it must
    // hear none of them, while the first handler gets both. Delivery happens inside this call, so
    // the states can be read right after it.
    KvControl_removeCallbackHandler(c, &other, 1);
    EXPECT_EQ(events.states, expected);
    EXPECT_TRUE(other.states.empty());
  }
  // A load refused for want of a thread may be asked for again.
  ASSERT_EQ(KvDevice_loadLogFile(loaded), 1);
  // Queued while the load is running on its own thread, so the delivery thread and, after the next
  // refusal, this thread may both have reports to deliver; overlaps must still be 0 at the end.
  KvDevice_gotoMeasurement(d);
  {
    NoThreads refused;
    kvsim::unplug(kLorn);
    KvControl_destruct(c);  // delivers the rest on this thread
  }
  EXPECT_EQ(events.progress, progressOfLoad(2500));
  // At least four: the two checked above, this last measurement and the unplugged device's end.
  // The other devices of the controller also report their end, so the total is not fixed here.
  ASSERT_GE(events.states.size(), 4u);
  EXPECT_EQ(events.states[2], std::make_tuple(d, KDS_Measurement, KDS_Config));
  EXPECT_EQ(std::get<1>(events.states[3]), KDS_Destructing);
  EXPECT_EQ(events.overlaps, 0);
  std::remove(file.c_str());
  std::remove(recording.c_str());
}

// Covers the two moments at which a write can fail. When the header fails, creating the file is
// refused; when samples fail during a recording, the recording seems to go on and the error comes
// out when the file is closed.
TEST_F(Bench, WriteFailuresOfALogFileAreReported) {
  kvsim::addPort(lornPort());
  KvControl* c = KvControl_construct();
  KvDevice* d = open(c);
  ASSERT_NE(d, nullptr);
  // Not even the header can be written: no file is open afterwards.
  const KvString full("/dev/full");
  // On Linux /dev/full can be opened, but every write to it fails as if the disk were full, which
  // is exactly the header case.
  EXPECT_EQ(KvDevice_createLogFile(d, &full), KRV_ERROR);
  EXPECT_EQ(KvDevice_lastResult(d), KRV_ERROR);
  KvString current;
  EXPECT_TRUE(KvDevice_logFileName(d, &current)->empty());
  EXPECT_EQ(KvDevice_closeLogFile(d), 0);

  // The disk fills during the recording: closing the file says so.
  const std::string path = tempPath("devapi_cutshort.kvlog");
  const KvString name(path);
  {
    const off_t bytes = 16384;
    kvsim::FileSizeLimit limit(bytes);
    ASSERT_EQ(KvDevice_createLogFile(d, &name), KRV_OK);
    ASSERT_TRUE(KvDevice_gotoMeasurement(d));
    ASSERT_TRUE(KvDevice_startRecording(d));
    struct stat written = {};
    for (int i = 0; i < 12000 && (stat(path.c_str(), &written) != 0 || written.st_size < bytes); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The limit cuts the file at exactly this size, usually inside a record. Reaching it proves
    // that a write has failed, so the close below has something to report.
    ASSERT_EQ(written.st_size, bytes);
    EXPECT_TRUE(KvDevice_stopRecording(d));
    // The stop above succeeds, since the device did stop; it is the close that returns 0. The file
    // counts as closed all the same: its name is empty afterwards and a new one can be created.
    EXPECT_EQ(KvDevice_closeLogFile(d), 0);
    EXPECT_EQ(KvDevice_lastResult(d), KRV_ERROR);
  }
  EXPECT_TRUE(KvDevice_logFileName(d, &current)->empty());
  EXPECT_EQ(KvDevice_deviceState(d), KDS_Measurement);
  // A file that can be written afterwards records as usual.
  ASSERT_EQ(KvDevice_createLogFile(d, &name), KRV_OK);
  EXPECT_EQ(KvDevice_closeLogFile(d), 1);
  KvControl_destruct(c);
  std::remove(path.c_str());
}

// Closing the controller that created a log file, or the custom port of its device, ends the file
// as closeLogFile does, recording or not: it loads whole with every sample written up to then, and
// the next controller finds the device in configuration, without a file. A controller that only
// holds the device as well leaves the recording alone.
TEST_F(Bench, EndingTheControllerThatCreatedALogFileEndsTheFileWhole) {
  enum End { Close, Destruct, CloseCustomPort };
  const struct Case {
    const char* what;
    End end;
    bool recording;
  } cases[] = {
      {"close while recording", Close, true},
      {"close with a file created", Close, false},
      {"destruct while recording", Destruct, true},
      {"destruct with a file created", Destruct, false},
      {"custom port closed while recording", CloseCustomPort, true},
  };
  const int channel = 3;
  const std::string path = tempPath("devapi_ended.kvlog"), again = tempPath("devapi_again.kvlog");
  auto fileSize = [](const std::string& file) {
    struct stat st = {};
    // A missing file gives -1, which is below any size waited for, so the loop further down simply
    // keeps waiting.
    return stat(file.c_str(), &st) == 0 ? st.st_size : off_t{-1};
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    kvsim::reset();
    kvsim::addPort(lornPort());
    kvsim::DeviceSetup relayed;
    relayed.id = kLorn;
    kvsim::addCustomChannel(channel, relayed);
    // The same device is reachable through the port and through the custom channel, and the way it
    // is opened depends on what the case will close.
    auto openDevice = [&](KvControl* c) -> KvDevice* {
      if (k.end != CloseCustomPort) return open(c);
      return KvControl_openCustomPort(c, channel, 2000, 0) ? KvControl_device(c, nullptr) : nullptr;
    };
    KvControl* c = KvControl_construct();
    Recorder events(c);
    KvControl_addCallbackHandler(c, &events, 1);
    KvDevice* d = openDevice(c);
    ASSERT_NE(d, nullptr);
    const KvString name(path);
    ASSERT_EQ(KvDevice_createLogFile(d, &name), KRV_OK);
    const off_t header = fileSize(path);
    if (k.recording) {
      ASSERT_TRUE(KvDevice_gotoMeasurement(d));
      ASSERT_TRUE(KvDevice_startRecording(d));
      for (int i = 0; i < 60000 && fileSize(path) < header + 50 * kSampleRecordBytes; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (k.end != CloseCustomPort) {
        // A second controller opens the recording device and goes away again. It did not create
        // the file, so the recording must still run afterwards.
        KvControl* other = KvControl_construct();
        ASSERT_NE(open(other), nullptr);
        EXPECT_EQ(KvControl_destruct(other), 1);
        EXPECT_TRUE(KvDevice_isRecording(d));
      }
    }
    switch (k.end) {
      case Close: EXPECT_EQ(KvControl_close(c), 1); break;
      case Destruct: EXPECT_EQ(KvControl_destruct(c), 1); break;
      case CloseCustomPort: KvControl_closeCustomPort(c, channel); break;
    }
    // Size right after the controller's end. It is compared again once the next controller has
    // used the device, to show that no late batch was appended.
    const off_t ended = fileSize(path);
    // The recording's end is reported before the device goes (closing the custom port does not
    // wait for its reports).
    std::vector<std::pair<int, int>> reported;
    ASSERT_TRUE(events.waitFor([&] {
      // The predicate can run several times, so the list is rebuilt on each run; otherwise earlier
      // reports would be counted twice.
      reported.clear();
      for (const Recorder::State& s : events.states)
        if (s.dev == d) reported.emplace_back(s.newState, s.oldState);
      return !reported.empty() && reported.back().first == KDS_Destructing;
    }));
    std::vector<std::pair<int, int>> expected = {{KDS_Destructing, KDS_Config}};
    if (k.recording)
      expected.insert(expected.begin(), {{KDS_Measurement, KDS_Recording}, {KDS_Config, KDS_Measurement}});
    ASSERT_GE(reported.size(), expected.size());
    // Keeps just the tail: a recording case also reported the way into measurement and recording,
    // which is not under test. The size check before it keeps the iterator from moving ahead of
    // begin().
    reported.erase(reported.begin(), reported.end() - static_cast<long>(expected.size()));
    EXPECT_EQ(reported, expected);

    KvControl* next = KvControl_construct();
    Recorder nextRelay(next);
    KvControl_addCallbackHandler(next, &nextRelay, 1);
    KvDevice* n = openDevice(next);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(KvDevice_deviceState(n), KDS_Config);
    KvString current;
    EXPECT_TRUE(KvDevice_logFileName(n, &current)->empty());
    const KvString nextName(again);
    EXPECT_EQ(KvDevice_createLogFile(n, &nextName), KRV_OK);
    EXPECT_EQ(KvDevice_closeLogFile(n), 1);
    EXPECT_EQ(fileSize(path), ended);  // nothing was written after the end

    KvControl* reader = KvControl_construct();
    LoadEvents load;
    KvControl_addCallbackHandler(reader, &load, 1);
    ASSERT_TRUE(KvControl_openLogFile(reader, &name));
    KvDevice* main = KvControl_device(reader, nullptr);
    ASSERT_TRUE(KvDevice_loadLogFile(main));
    for (const std::string& e : load.untilLoaded()) EXPECT_EQ(e.rfind("error", 0), std::string::npos) << e;
    // Whole records: the samples, in order, then the end record.
    ASSERT_EQ((ended - header) % kSampleRecordBytes, 0);
    // One record is the end record, so a file without samples has 66 bytes after its header and
    // gives 66 / 66 - 1 = 0.
    const int samples = static_cast<int>((ended - header) / kSampleRecordBytes) - 1;
    EXPECT_EQ(KvDevice_getDataPacketCount(main), samples);
    if (k.recording) {
      EXPECT_GE(samples, 50);
      KvDataPacket packet;
      // The last packet's time equals its index times 100, so none of the samples before it was
      // dropped.
      KvDevice_getDataPacketByIndex(main, &packet, samples - 1);
      EXPECT_EQ(KvDataPacket_sampleTimeFine(&packet), static_cast<uint32_t>(samples - 1) * 100u);
    }
    KvControl_destruct(reader);
    KvControl_destruct(next);
    if (k.end != Destruct) KvControl_destruct(c);
  }
  std::remove(path.c_str());
  std::remove(again.c_str());
}

// A host that follows the header's flow and tidies up hands the device on in configuration: a
// close returns every master its controller took out of configuration, file or no file, and only
// those (a master another controller measures stays measuring; one another controller has since
// recorded into a file of its own stays recording, the file's creator's to end).
TEST_F(Bench, ClosingAControllerReturnsTheMastersItTookOutOfConfiguration) {
  enum Flow { RecordedAndClosedItsFile, OnlyMeasured, AnotherControllerMeasures, AnotherControllerRecordsAfterIt };
  enum End { Destruct, CloseThenDestruct, Close };
  const struct Case {
    const char* what;
    Flow flow;
    End end;
    int stateAfter;
  } cases[] = {
      {"recorded, closed its file, destructed", RecordedAndClosedItsFile, Destruct, KDS_Config},
      {"recorded, closed its file, closed, destructed", RecordedAndClosedItsFile, CloseThenDestruct, KDS_Config},
      {"only measured, destructed", OnlyMeasured, Destruct, KDS_Config},
      {"only measured, closed", OnlyMeasured, Close, KDS_Config},
      {"another controller measures", AnotherControllerMeasures, Destruct, KDS_Measurement},
      {"measured, another controller records after it", AnotherControllerRecordsAfterIt, Destruct, KDS_Recording},
  };
  const std::string path = tempPath("devapi_handed_on.kvlog");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    kvsim::reset();
    kvsim::addPort(lornPort());
    KvControl* c = KvControl_construct();
    KvControl* other = KvControl_construct();
    KvDevice* d = open(c);
    ASSERT_NE(d, nullptr);
    if (k.flow == RecordedAndClosedItsFile) {
      const KvString name(path);
      ASSERT_EQ(KvDevice_createLogFile(d, &name), KRV_OK);
      ASSERT_TRUE(KvDevice_gotoMeasurement(d));
      ASSERT_TRUE(KvDevice_startRecording(d));
      ASSERT_TRUE(KvDevice_stopRecording(d));
      ASSERT_TRUE(KvDevice_closeLogFile(d));
    } else if (k.flow == OnlyMeasured) {
      ASSERT_TRUE(KvDevice_gotoMeasurement(d));
    } else if (k.flow == AnotherControllerMeasures) {
      KvDevice* o = open(other);
      ASSERT_NE(o, nullptr);
      ASSERT_TRUE(KvDevice_gotoMeasurement(o));
    } else {
      ASSERT_TRUE(KvDevice_gotoMeasurement(d));
      KvDevice* o = open(other);
      ASSERT_NE(o, nullptr);
      const KvString name(path);
      ASSERT_EQ(KvDevice_createLogFile(o, &name), KRV_OK);
      ASSERT_TRUE(KvDevice_startRecording(o));
    }
    // Confirms the starting point through the simulator's own report, independent of either
    // controller, before anything is closed.
    ASSERT_EQ(kvsim::report(kLorn).state, k.flow == AnotherControllerRecordsAfterIt ? KDS_Recording : KDS_Measurement);
    // CloseThenDestruct passes through both conditions, Destruct only through the second and Close
    // only through this one. The destruct after a close must still succeed and leave the device as
    // it is.
    if (k.end != Destruct) {
      EXPECT_EQ(KvControl_close(c), 1);
    }
    if (k.end != Close) {
      EXPECT_EQ(KvControl_destruct(c), 1);
    }
    EXPECT_EQ(kvsim::report(kLorn).state, k.stateAfter);
    // Whatever the second controller had measured or recorded ends with it, so the device must be
    // back in configuration in every case, including the two where the first controller's end left
    // it alone.
    EXPECT_EQ(KvControl_destruct(other), 1);
    EXPECT_EQ(kvsim::report(kLorn).state, KDS_Config);
    if (k.end == Close) KvControl_destruct(c);
  }
  std::remove(path.c_str());
}

// Small rules of devices and files, one case each: a start on a master that records already
// succeeds as a whole (its last result too), and a file, the recording into it and the master's
// state are the controller's that created the file: another controller sees no file of its own,
// and cannot change the state, start, stop or end the recording, nor close the file.
TEST_F(Bench, AStartOnARecordingMasterSucceedsAndOnlyTheCreatorUsesItsFile) {
  kvsim::addPort(lornPort());
  const std::string path = tempPath("devapi_rules.kvlog");
  const KvString name(path);
  KvControl* c = KvControl_construct();
  KvControl* second = KvControl_construct();
  KvDevice* d = open(c);
  KvDevice* d2 = open(second);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d2, nullptr);
  ASSERT_EQ(KvDevice_createLogFile(d, &name), KRV_OK);
  ASSERT_TRUE(KvDevice_gotoMeasurement(d));
  // Returns an int so it fits the table, whose calls give 1 or 0 like the API functions do.
  auto fileNameIs = [](KvDevice* on, const std::string& expected) {
    KvString current;
    return KvDevice_logFileName(on, &current)->toStdString() == expected ? 1 : 0;
  };
  const struct Case {
    const char* what;
    std::function<int()> call;
    KvDevice* on;
    int result;
    int lastResult;
  } cases[] = {
      {"the second controller sees no file of its own", [&] { return fileNameIs(d2, ""); }, d2, 1, KRV_OK},
      {"its creator sees its file", [&] { return fileNameIs(d, path); }, d, 1, KRV_OK},
      {"the second controller starts a recording into the first one's file",
       [&] { return KvDevice_startRecording(d2); }, d2, 0, KRV_INVALIDOPERATION},
      {"nothing records", [&] { return KvDevice_isRecording(d); }, d, 0, KRV_OK},
      {"the second controller takes the master to configuration", [&] { return KvDevice_gotoConfig(d2); }, d2, 0,
       KRV_INVALIDOPERATION},
      {"or to measurement", [&] { return KvDevice_gotoMeasurement(d2); }, d2, 0, KRV_INVALIDOPERATION},
      {"the master measures as its creator left it", [&] { return KvDevice_deviceState(d) == KDS_Measurement; }, d,
       1, KRV_OK},
      {"its creator starts the recording", [&] { return KvDevice_startRecording(d); }, d, 1, KRV_OK},
      {"a setting refused while recording", [&] {
         KvOutputConfigurationArray none;
         return KvDevice_setOutputConfiguration(d, &none);
       }, d, 0, KRV_INVALIDOPERATION},
      {"start again on the recording master", [&] { return KvDevice_startRecording(d); }, d, 1, KRV_OK},
      {"start again through the second controller", [&] { return KvDevice_startRecording(d2); }, d2, 1, KRV_OK},
      {"the second controller stops the first one's recording", [&] { return KvDevice_stopRecording(d2); }, d2, 0,
       KRV_INVALIDOPERATION},
      {"the second controller ends it by configuration", [&] { return KvDevice_gotoConfig(d2); }, d2, 0,
       KRV_INVALIDOPERATION},
      {"the second controller closes the first one's file", [&] { return KvDevice_closeLogFile(d2); }, d2, 0,
       KRV_INVALIDOPERATION},
      {"the file is still open and recording", [&] { return KvDevice_isRecording(d); }, d, 1, KRV_OK},
      {"its creator closes it", [&] { return KvDevice_closeLogFile(d); }, d, 1, KRV_OK},
  };
  // The rows are steps and not independent cases: each relies on the state the earlier ones left,
  // so they cannot be reordered. A refused setting in the middle leaves KRV_INVALIDOPERATION on
  // the creator's device, and the repeated start after it must replace that with KRV_OK.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.call(), k.result);
    EXPECT_EQ(KvDevice_lastResult(k.on), k.lastResult);
  }
  KvString current;
  EXPECT_TRUE(KvDevice_logFileName(d2, &current)->empty());
  EXPECT_EQ(KvControl_destruct(second), 1);
  EXPECT_EQ(KvControl_destruct(c), 1);
  std::remove(path.c_str());
}

// Checks the class tests on ids in both schemes: a legacy id, where the class lies in the number
// itself, and product ids, where it follows from the product code. One id can belong to several
// classes, as the receiver below does.
TEST(DeviceIds, ClassesFollowTheIdScheme) {
  const KvDeviceId legacy = kvsim::legacyId(0x02880123);
  EXPECT_TRUE(KvDeviceId_isLegacyDeviceId(&legacy));
  EXPECT_TRUE(KvDeviceId_isLorn(&legacy));
  EXPECT_TRUE(KvDeviceId_isVru(&legacy));
  KvDeviceId type;
  KvDeviceId_deviceType(&legacy, 1, &type);
  // The type drops the serial part: 0x02880123 and kLorn's 0x02880001 both give 0x02880000, one
  // through the legacy form and one through the product form.
  EXPECT_EQ(type.m_deviceId, 0x02880000u);
  KvDeviceId_deviceType(&kLorn, 0, &type);
  EXPECT_EQ(type.m_deviceId, 0x02880000u);
  EXPECT_TRUE(KvDeviceId_isLornKx(&kLorn));
  const KvDeviceId rtk = kvsim::productId("Lorng-M5-710", 0x07100001);
  EXPECT_TRUE(KvDeviceId_isGnss(&rtk) && KvDeviceId_isRtk(&rtk) && KvDeviceId_isWyrMark5(&rtk));
  EXPECT_FALSE(KvDeviceId_isLorn(&rtk));
  const KvDeviceId fesk2 = kvsim::productId("Fesk2-1", 1);
  EXPECT_TRUE(KvDeviceId_isFesk(&fesk2) && KvDeviceId_isFesk2(&fesk2));
  EXPECT_FALSE(KvDeviceId_isImu(&fesk2));
  KvString text;
  KvDeviceId_toString(&legacy, &text);
  EXPECT_EQ(text.toStdString(), "02880123");
  const KvDeviceId seg = kvsim::productId("Glove-R", 0x0E000001, 7);
  // A legacy id prints as eight hex digits alone. A product id prints its code, sixteen hex digits
  // and, for a sub-device, a slash with its number.
  KvDeviceId_toString(&seg, &text);
  EXPECT_EQ(text.toStdString(), "Glove-R 000000000E000001/7");
}
