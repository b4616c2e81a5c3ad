// The field-mapper object: one device-API controller for scanned devices, the records of the
// devices it knows, the thread-pool tasks it started, and the callbacks to its host.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "fluxgrid/callbackmanagergorv.h"
#include "fluxgrid/gorvinfo.h"
#include "karvexdeviceapi/kvdeviceapi.h"
#include "kvcommon/callbackcalls.h"
#include "kvcommon/list.h"
#include "kvcommon/threadpooltask.h"

class ThreadPool;

struct KvGorv : public KvCallback, public CallbackManagerGorv {
  KvControl* control;
  karvex::List<GorvInfo*> records;  ///< owned; guarded by recordsMutex
  KvDeviceId loadedDeviceId;        ///< guarded by recordsMutex
  KvDeviceIdArray loadedDeviceIds;  ///< guarded by recordsMutex
  karvex::ThreadPoolTask* liveTask;    ///< live-packet processing, created on first use
  /// Every mapper's tasks: each reserves a call of its mapper here when queued, and its run is that
  /// call. Waiting for the tasks is waiting for these calls (kvcommon/callbackcalls.h), so that a
  /// wait that would close a cycle of waits is refused instead. A mapper is a key from
  /// construction; at the process's exit every key goes (endTasksAtExit), so no task starts after
  /// that and the math libraries' teardown meets none in flight.
  static karvex::CallRegistryBase& tasks();

  /// Guards records, retiredRecords and the loaded ids against scans, tasks, device-API callbacks
  /// and the host, and the record fields that tasks write (the result, its samples, hasResults and
  /// resultCode): a task writes them, and every getter reads them, under it (readRecord), so that
  /// no getter sees a result half written, nor a record or its device handle destroyed. Held only
  /// around list changes, look-ups and those fields, never across a call into the device API
  /// but reads of a handle's own fields (its id, master and firmware version), which wait for
  /// nothing.
  mutable std::recursive_mutex recordsMutex;
  /// Records of devices that went away: no longer found, kept alive until the next reset because
  /// a caller or task may still hold them.
  karvex::List<GorvInfo*> retiredRecords;
  /// A record is looked up and its task queued under it, and a reset destroys the records under it
  /// once no task is in flight: no task is ever queued for a destroyed record. Taken before
  /// recordsMutex.
  std::mutex tasksMutex;
  /// Set while the mapper closes its own controller: devices going away then are no error.
  std::atomic<bool> closing;

  /// Throws KvException when the controller cannot be created.
  KvGorv();

  // Lifetime. Every mapper is a key of live() (kvcommon/callbackcalls.h) from construction until
  // destroy(), and all that is done inside it is a call of it: each function of the interface,
  // each device-API callback it handles, each of its tasks (reserved when queued). The mapper
  // stays alive while any call is inside it, and the last one out frees it. Nothing waits for a
  // call it is itself inside: waiting for the mapper's tasks from inside one of them is refused.
  // A task is a call of `tasks` too, reserved when queued, ended before its call of the mapper.
  static karvex::CallRegistry<KvGorv>& live();
  using Call = karvex::CallRegistryBase::Call;
  /// Work of the mapper on the thread pool: its run is a call of the mapper and of its tasks, both
  /// reserved when queued.
  class Task : public karvex::ThreadPoolTask {
   public:
    explicit Task(KvGorv* owner) : mapper(owner) {}
    /// Runs once, inside the reserved call.
    bool exec() final;
    KvGorv* const mapper;

   protected:
    virtual void run() = 0;

   private:
    friend struct KvGorv;
    karvex::CallRegistryBase::Reservation m_reservation;      // of live()
    karvex::CallRegistryBase::Reservation m_taskReservation;  // of tasks: ends first
  };
  /// Whether the calling thread runs one of this mapper's tasks.
  bool inOwnTask() const;
  /// KvGorv_destruct. Waits for the mapper's tasks (unless that wait is refused), removes the
  /// host's handlers, closes the controller (recordings stop, log files get their end record) and
  /// retires the mapper: it is freed at once, or by the last call still inside it. 0, and nothing
  /// more done, where removing the handlers is refused.
  static int destroy(KvGorv* mapper);
  /// For owners in C++ code (tests): destroys as KvGorv_destruct does.
  struct Destroy {
    void operator()(KvGorv* mapper) const { destroy(mapper); }
  };

  // Records.
  /// Index of the first record matching id, or -1.
  int findRecord(const KvDeviceId& id) const;
  /// The first record matching id, or null.
  GorvInfo* recordFor(const KvDeviceId& id) const;
  /// What read gives for the first record matching id (null when there is none), called under
  /// recordsMutex; read makes no device-API call but reads of the record's handle.
  template <typename Read>
  auto readRecord(const KvDeviceId& id, Read read) const {
    std::lock_guard<std::recursive_mutex> guard(recordsMutex);
    return read(static_cast<const GorvInfo*>(recordFor(id)));
  }
  /// Takes ownership.
  void appendRecord(GorvInfo* record);
  size_t recordCount() const;
  /// The ids listed by the last loadInputFile: the last one, and all of them (either may be null).
  void loadedIds(KvDeviceId* last, KvDeviceIdArray* all) const;

  // Mapper-wide.
  /// Waits for running and queued tasks, closes the controller (it stays for reuse), drops the
  /// live task and destroys every record. Refused (false, nothing done) where waiting for the tasks
  /// is (see waitForProcessingComplete).
  bool reset();
  /// Waits for running and queued tasks, also those queued meanwhile. False, and no wait, from
  /// inside one of the mapper's own tasks (the tasks queued behind it might find no worker while it
  /// waits: they stay queued for a later wait), or where the wait would close a cycle of waits.
  bool waitForProcessingComplete();
  /// Queues task on the process-wide pool, which takes ownership. Gives the task back when there
  /// is no pool to take it, or from the process's exit on.
  std::unique_ptr<Task> queueTask(std::unique_ptr<Task> task);
  /// Grows the pool that takes the tasks to at least workers in one step (ThreadPool::growThreadCount):
  /// hosts starting work at once never shrink it.
  static void growTaskPool(uint32_t workers);
  /// Tests: where tasks are queued (null: the process-wide pool).
  static void setTaskPoolForTesting(ThreadPool* (*pool)());
  void transmissionReceived(int channel, const KvByteArray* data);

  // Scanning. Each resets the mapper, queues a scan and returns 1; the result arrives by
  // onGorvScanDone (on this thread when no pool thread can be had). 0 when the reset is refused.
  int scanGorvDevices();
  /// Null port: 0, nothing happens.
  int scanGorvDevice(const KvPortInfo* port);
  int scanGorvDeviceOnCustomChannel(int channel, int value, bool flag);

  // Configuration and recording.
  /// Takes the device's master to configuration, saves the device's settings and previous field
  /// map, then sets it up for a field-mapping recording. On failure every change made is undone
  /// and false returned; the device's last result says why (a master that records: no reason).
  bool configureDevice(GorvInfo* record, KvDevice* device);
  /// The filter profile to select: the field-mapping one (restore false) or the general one.
  /// Empty when the device cannot switch.
  KvFilterProfile swapOnboardFilterProfile(KvDevice* device, bool restore);
  bool prepareLogging(const KvDeviceId* id, const KvString* fileName, bool start);
  bool startRecording(const KvDeviceId* id, KvString* usedName);
  int startLogging(const KvDeviceId* id, const KvString* fileName);
  /// All or none: on any failure every device is stopped and restored and 0 returned.
  int startLogging(const KvDeviceIdArray* ids, const KvStringArray* fileNames, KvStringArray* usedFileNames);
  bool stopLogging(const KvDeviceId* id);
  /// Tries every id; 1 when all succeeded.
  int stopLogging(const KvDeviceIdArray* ids);

  // Field map on the device.
  /// Tells a main device to measure with its factory field map.
  bool resetGorvResults(const KvDeviceId& id);
  /// Writes the field map read before the recording back into the device's calibration record.
  void restorePreviousResults(const KvDeviceId* id);
  void restorePreviousResults(const KvDeviceIdArray* ids);

  // Log files and processing.
  /// Lists the devices of a log file (only those of wanted when it is not empty) into loaded and
  /// makes or updates their records. Returns a KvResultValue: the device API's reason when the
  /// file cannot be opened, KRV_NULLPTR without a main device, KRV_UNSUPPORTED when no wanted
  /// device is in the file, KRV_UNEXPECTEDMSG when the data lack field or orientation. loaded
  /// is empty unless the result is KRV_OK.
  int loadInputFile(const KvString& fileName, const KvDeviceIdArray* wanted, KvDeviceIdArray& loaded);
  /// Queues a processing task for the device's record; 0 for an unknown device. A glove's main
  /// unit is not processed (result code 5).
  int startProcessing(const KvDeviceId& id);
  /// 1 when every device had a record. Grows the pool to the number of devices plus 4.
  int startProcessing(const KvDeviceIdArray& ids);
  /// Live score of the packets so far (see ProcessTask::processLivePacket).
  int processLivePacket(const KvDataPacket* packet, int interval);

  // Results.
  /// "Unknown device", "No results (yet)" or the heading, D and o.
  std::string resultText(const KvDeviceId& id) const;
  /// The message that stores the record's D and o on its device, which is on bus busId. The
  /// caller holds recordsMutex, or owns the record.
  static KvMessage buildResultMessage(const GorvInfo& record, uint8_t busId = 0);
  int writeResultToFile(const KvDeviceId& id, const KvString& path);
  /// 0 for arrays of different length; otherwise 1 when every file was written.
  int writeResultToFile(const KvDeviceIdArray& ids, const KvStringArray& paths);
  int writeResultToWyr(const KvDeviceId& id);
  /// 1 when every device acknowledged its result.
  int writeResultToWyr(const KvDeviceIdArray& ids);

  /// onGorvError with a copy of text.
  void raiseError(const KvDeviceId& id, int code, const char* text);

  // Device-API callbacks for the controller (on its threads).
  void handleDeviceState(KvDevice* device, int newState, int oldState) override;
  void handleDeviceList(const KvDevicePtrArray* devices, intptr_t data) override;
  void handleTransmissionRequest(int channel, const KvByteArray* data) override;

 private:
  /// Only the last call out of a destroyed mapper frees it (see live()).
  ~KvGorv() override;
  std::unique_ptr<Task> queueTaskLocked(std::unique_ptr<Task> task);
  /// waitForProcessingComplete, its refusals journalled under the operation's name.
  bool waitForTasks(const char* operation);
  void destroyRecords();
  bool queueProcessing(const KvDeviceId& id);
  /// False when the record has no result; otherwise its result message, the result read under
  /// recordsMutex.
  bool resultMessage(const GorvInfo& record, KvMessage& message) const;
  /// Sends the record's result message to its device (its master already in configuration).
  bool sendResult(GorvInfo& record, const KvMessage& message);
};
