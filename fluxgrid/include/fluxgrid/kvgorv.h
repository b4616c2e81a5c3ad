// The field-mapper object: one device-API controller for scanned devices, the records of the
// devices it knows, the thread-pool tasks it started, and the callbacks to its host.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "fluxgrid/callbackmanagergorv.h"
#include "fluxgrid/gorvinfo.h"
#include "karvexdeviceapi/kvdeviceapi.h"
#include "kvcommon/list.h"
#include "kvcommon/threadpooltask.h"

struct KvGorv : public KvCallback, public CallbackManagerGorv {
  KvControl* control;
  karvex::List<GorvInfo*> records;  ///< owned; guarded by recordsMutex
  KvDeviceId loadedDeviceId;
  KvDeviceIdArray loadedDeviceIds;
  std::deque<int> pendingTasks;        ///< pool task ids, oldest first; guarded by tasksMutex
  karvex::ThreadPoolTask* liveTask;    ///< live-packet processing, created on first use

  /// Guards records and retiredRecords against scans, device-API callbacks and the host. Held only
  /// around list changes and look-ups, never across a call into the device API.
  mutable std::recursive_mutex recordsMutex;
  /// Records of devices that went away: no longer found, kept alive until the next reset because
  /// a caller or task may still hold them.
  karvex::List<GorvInfo*> retiredRecords;
  std::mutex tasksMutex;
  /// Set while the mapper closes its own controller: devices going away then are no error.
  std::atomic<bool> closing;
  /// Queued and running tasks (counted from queueTask to the end of their exec) and scopes in
  /// progress: what may still use the mapper. Guarded by tasksMutex, as are the two flags.
  int uses;
  bool destroyRequested;  ///< KvGorv_destruct came from inside the mapper: the last use frees it
  bool destroying;        ///< the mapper is being freed: no use frees it again

  /// Throws KvException when the controller cannot be created.
  KvGorv();
  /// Waits for the tasks this mapper queued before it releases anything they use.
  ~KvGorv() override;

  // Records.
  /// Index of the first record matching id, or -1.
  int findRecord(const KvDeviceId& id) const;
  /// The first record matching id, or null.
  GorvInfo* recordFor(const KvDeviceId& id) const;
  /// Takes ownership.
  void appendRecord(GorvInfo* record);
  size_t recordCount() const;

  /// The calling thread is inside the mapper for the scope's life: running one of its tasks,
  /// delivering one of its controller's callbacks, or in a host call that raises callbacks on the
  /// host's thread. A host handler called there runs with the mapper's frames below it.
  class Scope {
   public:
    /// A task's scope: the task counts as a use from queueTask on, and no longer once this ends.
    Scope(KvGorv* mapper, bool task);
    /// Frees the mapper when it ends its last use and its destruction was asked for from inside.
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend struct KvGorv;
    KvGorv* m_mapper;
    bool m_task;
    Scope* m_outer;
  };
  /// Whether the calling thread runs a task of this mapper (a pool thread, which must not wait
  /// for the mapper's tasks: they may be the one it runs, or wait for a worker it holds).
  bool inOwnTask() const;
  /// Whether the calling thread is inside any scope of this mapper.
  bool inOwnScope() const;
  /// KvGorv_destruct. From inside the mapper (a host handler called by it) the host's handlers
  /// hear nothing more, and the mapper is freed once its last scope and task have ended, without
  /// waiting on the pool; otherwise it is freed at once.
  static void destroy(KvGorv* mapper);

  // Mapper-wide.
  /// Waits for running and queued tasks, closes the controller (it stays for reuse), drops the
  /// live task and destroys every record. Refused (false, nothing done) from inside one of the
  /// mapper's own tasks, which it would wait for.
  bool reset();
  /// False, and no wait, when called from inside one of the mapper's own tasks: those stay queued
  /// for a later wait.
  bool waitForProcessingComplete();
  /// Queues task on the process-wide pool, which takes ownership; remembers its id. Returns the id,
  /// or 0 when there is no pool (the task is then deleted).
  int queueTask(karvex::ThreadPoolTask* task);
  void transmissionReceived(int channel, const KvByteArray* data);

  // Scanning. Each resets the mapper, queues a scan and returns 1; the result arrives by
  // onGorvScanDone. 0 when the reset is refused.
  int scanGorvDevices();
  /// Null port: 0, nothing happens.
  int scanGorvDevice(const KvPortInfo* port);
  int scanGorvDeviceOnCustomChannel(int channel, int value, bool flag);

  // Configuration and recording.
  /// Saves the device's settings and previous field map, then sets it up for a field-mapping
  /// recording. On failure every change made is undone and false returned.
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
  /// The message that stores the record's D and o on its device.
  static KvMessage buildResultMessage(const GorvInfo& record);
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
  /// Ends a use; frees the mapper when it was the last and destruction was asked for.
  void release();
  void destroyRecords();
  bool queueProcessing(const KvDeviceId& id);
  /// Sends the result to the record's device (its master already in configuration).
  bool sendResult(GorvInfo& record);
};
