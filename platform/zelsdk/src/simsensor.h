// One simulated Bluetooth sensor: its settings, its connection and the thread that streams it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdkcore.h"

namespace zelsim {

class Sensor : public std::enable_shared_from_this<Sensor> {
 public:
  using Clock = std::chrono::steady_clock;

  Sensor(std::shared_ptr<Core> core, int index);
  ~Sensor();
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;

  const std::shared_ptr<Core> core;
  const int index;
  const std::string address;
  const KvDeviceId id;
  HandlerRegistry handlers;
  KvZelDevice* persistent = nullptr;  ///< owned by the manager

  KvPortInfo port() const;
  std::string tag() const;
  void setTag(const std::string& tag);
  int battery() const;
  bool charging() const;
  KvDeviceState state() const;
  bool isConnected() const;
  bool isPoweredDown() const;
  int outputRate() const;
  bool setOutputRate(int rate);
  KvPayloadMode payloadMode() const;
  bool isMeasuring() const;
  int profileIndex() const;
  bool setProfileIndex(int index);
  bool resetOrientation(KvResetMethod method);

  /// Connects: starts the sensor's thread and waits for it to report ready. A second caller while
  /// one connects waits for that attempt and gets its outcome; the sensor's own thread is refused.
  bool open();
  /// Stops streaming and the thread; reports KDS_Destructing on the calling thread. A connection
  /// attempt in progress gives up first.
  void close(std::exception_ptr& firstError);
  /// Both deliver the state change on the calling thread; a handler's exception propagates.
  bool startMeasurement(KvPayloadMode mode);
  bool stopMeasurement();
  /// Makes this sensor's clock read what root's clock reads.
  void syncClockTo(const Sensor& root);

  void setResult(KvResultValue result, const std::string& text);
  KvResultValue lastResult() const;
  std::string lastResultText() const;

 private:
  struct Due {
    uint64_t k;
    uint64_t produced;
    uint16_t counter;
    int rate;
    KvPayloadMode mode;
    double motionTime;
    uint64_t clockUs;
    Quat reset;
  };
  void run();
  void produce(const Due& due);
  void deliverStateChange(KvDeviceState newState, KvDeviceState oldState, bool onHostThread);
  void deliverBattery();
  uint64_t clockNowUs(Clock::time_point now) const;  // needs m_mutex
  void anchor(Clock::time_point now);  // needs m_mutex

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::thread m_thread;
  std::string m_tag;
  int m_battery;
  KvDeviceState m_state = KDS_Initial;
  bool m_connected = false, m_stop = false, m_poweredDown = false, m_measuring = false;
  int m_openAttempts = 0;
  // Opening and closing from several threads: one attempt connects at a time, and only the thread
  // that took the sensor thread's handle out of m_thread joins it (with the lock released).
  bool m_opening = false, m_abortOpen = false, m_joining = false;
  uint64_t m_openStarted = 0, m_openFinished = 0;
  bool m_openOk = false;
  KvResultValue m_openResult = KRV_OK;
  std::string m_openText;
  std::thread::id m_runner;  // the sensor's thread while it runs
  int m_rate = 60;
  KvPayloadMode m_mode = KvPayloadMode_CustomMode4;
  int m_profile = 0;
  Quat m_reset{1, 0, 0, 0};
  KvResultValue m_result = KRV_OK;
  std::string m_text;
  // Clocks: the sensor clock reads m_clockOffsetUs at connection and runs with real time.
  Clock::time_point m_connectedAt, m_anchorWall, m_measureStart, m_lastBattery;
  uint64_t m_clockOffsetUs;
  uint64_t m_anchorClockUs = 0;
  double m_anchorMotion = 0;
  uint64_t m_k = 0, m_produced = 0;
  uint16_t m_counter = 0;
};

}  // namespace zelsim
