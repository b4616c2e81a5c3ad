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

  /// Connects: starts a connection, whose thread reports ready once its set-up deliveries have
  /// returned, and waits for that set-up (only: not for the connection's later deliveries) by the
  /// callback rule (Core::threadCalls). A second caller while one connects waits for that attempt
  /// and gets its outcome. Refused (KRV_INVALIDOPERATION)
  /// where the wait would close a cycle of waits (an attempt the caller started then gives up), and
  /// from inside the set-up it would wait for (the sensor's own callback while it connects).
  bool open();
  /// Ends the connection: once no call of its thread is in flight (the wait of endCalls), stops and
  /// joins the thread and reports KDS_Destructing on the calling thread; where another close, the
  /// thread itself or a refused open ended the connection first, that one ends the thread. A set-up in progress gives
  /// up at once (its attempt fails). False, with nothing changed, where that wait would close a cycle
  /// of waits. Without wait, the calls in flight end on their own and the thread is left to end.
  bool close(std::exception_ptr& firstError, bool wait = true);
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
  /// One connection, from the open that starts it until it is closed, its set-up fails or the
  /// sensor powers down. Its address is the key of its thread's calls out in core->threadCalls;
  /// setUpKey() keys the one call of its set-up there, which openers wait for. It holds the outcome
  /// of its set-up (guarded by m_mutex).
  struct Connection {
    bool setUp = false;  ///< the outcome below is known
    bool ok = false;
    KvResultValue result = KRV_OK;
    std::string text;
    char setUpMark = 0;  ///< only its address matters
    const void* setUpKey() const { return &setUpMark; }
  };
  void run(const std::shared_ptr<Connection>& mine, karvex::CallRegistryBase::Reservation setUp);
  /// Ends the connection's key from its own thread, after its last call out; where that ended it
  /// (no close or refused open did first), the thread lets go of its own handle.
  void endsItself(const std::shared_ptr<Connection>& mine);
  /// Runs call as a call of the connection out of the SDK: not at all once the connection ended.
  template <typename Call>
  void callOut(const Connection& mine, Call&& call);
  void produce(const Due& due);
  void deliverStateChange(KvDeviceState newState, KvDeviceState oldState, bool onHostThread);
  void deliverBattery();
  uint64_t clockNowUs(Clock::time_point now) const;  // needs m_mutex
  void anchor(Clock::time_point now);  // needs m_mutex

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_tag;
  int m_battery;
  KvDeviceState m_state = KDS_Initial;
  bool m_connected = false, m_poweredDown = false, m_measuring = false;
  int m_openAttempts = 0;
  std::shared_ptr<Connection> m_current;  // the latest connection; null once closed
  std::thread m_thread;                   // the latest connection's, until joined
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
  ForkGuard m_forkGuard{m_mutex, &m_cv, &m_thread};
};

}  // namespace zelsim
