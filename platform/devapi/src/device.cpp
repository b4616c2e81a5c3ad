// Device handles: identity, states, settings, recording, loaded files and messages.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "internal.h"
#include "parkedthreads.h"

using namespace kvsim;
using namespace kvsim::detail;

namespace {

typedef std::lock_guard<std::recursive_mutex> BenchLock;

// A live device that is still there; sets the last result otherwise.
SimDevice* live(KvDevice* d) {
  if (!d) return nullptr;
  if (d->gone || !d->sim || d->sim->unplugged) {
    d->lastResult = d->sim ? KRV_NOPORTOPEN : KRV_UNSUPPORTED;
    return nullptr;
  }
  return d->sim.get();
}

bool fail(KvDevice* d, int code) {
  d->lastResult = code;
  return false;
}

// A master's log file, the recording into it and the master's state are the controller's that
// created the file. The others see no file of their own on the master, and their calls that would
// change its state, start, stop or end its recording or the file itself are refused with
// KRV_INVALIDOPERATION, leaving all alone: a host never takes over or spoils another's file
// unawares. The bench lock is held.
bool anothersFile(const KvDevice* d, const SimDevice* top) { return top->log && top->logOwner != d->control; }

// Settings change only in configuration, and not when a fault refuses them; never from a null
// argument.
SimDevice* configurable(KvDevice* d, Fault refusal, std::initializer_list<const void*> arguments) {
  if (!d || !given(d->lastResult, arguments)) return nullptr;
  SimDevice* s = live(d);
  if (!s) return nullptr;
  if (s->top()->state != KDS_Config) {
    fail(d, KRV_INVALIDOPERATION);
    return nullptr;
  }
  if (s->hasFault(refusal)) {
    fail(d, KRV_ERROR);
    return nullptr;
  }
  d->lastResult = KRV_OK;
  return s;
}

void setState(SimDevice* top, int state) {
  const int old = top->state;
  if (old == state) return;
  top->state = state;
  if (state == KDS_Config) top->outOfConfigBy = nullptr;
  announceState(top, state, old);
}

void logEntries(SimDevice* d, int parent, uint8_t relation, std::vector<LogDeviceEntry>& out) {
  LogDeviceEntry e;
  e.id = d->id;
  e.parent = parent;
  e.relation = relation;
  e.busId = d->setup.busId;
  e.sampleRate = d->setup.sampleRate;
  e.outputs = d->outputs;
  KvMessage reply;
  ucalReply(d, reply);
  e.ucalReply.assign(KvMessage_getMessageStart(&reply),
                     KvMessage_getMessageStart(&reply) + KvMessage_getTotalMessageSize(&reply));
  const int self = static_cast<int>(out.size());
  out.push_back(e);
  for (auto& c : d->children) logEntries(c.get(), self, 1, out);
  for (auto& s : d->subDevices) logEntries(s.get(), self, 2, out);
}

KvDevice* findHandle(KvDevice* d, const KvDeviceId& id) {
  if (d->id == id && d->id.m_subDevice == id.m_subDevice) return d;
  for (KvDevice* c : d->children)
    if (KvDevice* f = findHandle(c, id)) return f;
  for (KvDevice* s : d->subDevices)
    if (KvDevice* f = findHandle(s, id)) return f;
  return nullptr;
}

void progress(KvDevice* d, uint64_t done, uint64_t area) {
  const LoadProgress p = loadProgress(done, area);
  d->control->raise([d, p](KvCallbackPlainC* h) {
    if (h->m_onProgressUpdated) h->m_onProgressUpdated(h, d, p.current, p.total);
  });
}

void loadError(KvDevice* d, int error) {
  d->control->raise([d, error](KvCallbackPlainC* h) {
    if (h->m_onError) h->m_onError(h, d, error);
  });
}

// Reads the samples of a log file into the handles of its devices, a block of records at a time.
/// Bytes of a file's sample records.
long sampleArea(const LogFileInfo& info) { return std::max(0L, info.fileSize - info.samplesOffset); }

/// Storage for the samples of each device of a file, taken on the thread that asks for the load:
/// that thread also releases it, so the memory comes back to its own allocator arena and the next
/// load on it reuses pages already mapped instead of faulting in fresh ones (a load runs on
/// whichever parked thread is free, so the loader's arena is no one task's).
std::vector<std::vector<LogSample>> sampleStorage(const LogFileInfo& info, size_t devices) {
  const size_t records = static_cast<size_t>(sampleArea(info) / kLogSampleBytes);
  std::vector<std::vector<LogSample>> read(devices);
  // Devices of a file sample at one rate, so each gets about its share: no regrowing and copying.
  for (auto& samples : read) samples.reserve(records / std::max<size_t>(1, devices));
  return read;
}

// A load that does not deliver the whole file says why (onError) before its last progress report,
// so a host that waits for current == total has heard it by then.
void loadSamples(KvDevice* main, std::shared_ptr<LogFileInfo> info, std::vector<KvDevice*> byIndex,
                 std::vector<std::vector<LogSample>> read) {
  nameParkedThread("KvDevApi Loader");
  const uint64_t area = static_cast<uint64_t>(sampleArea(*info));
  const size_t kBlockRecords = 1000;  // also the progress step
  FILE* f = std::fopen(info->path.c_str(), "rb");
  uint64_t done = 0;
  bool endRecordLast = false;
  int incomplete = KRV_OK;
  try {
    if (f && std::fseek(f, info->samplesOffset, SEEK_SET) == 0) {
      std::setvbuf(f, nullptr, _IONBF, 0);  // blocks go straight into our buffer
      std::vector<uint8_t> block(kBlockRecords * kLogSampleBytes);
      while (done + kLogSampleBytes <= area) {
        const size_t wanted =
            std::min<uint64_t>(kBlockRecords, (area - done) / kLogSampleBytes) * kLogSampleBytes;
        const size_t got = std::fread(block.data(), 1, wanted, f);
        const size_t whole = got / kLogSampleBytes;
        for (size_t r = 0; r < whole; ++r) {
          LogSample s;
          decodeSample(block.data() + r * kLogSampleBytes, s);
          endRecordLast = s.device == kLogEndRecord;
          if (s.device < read.size()) read[s.device].push_back(s);
        }
        done += whole * kLogSampleBytes;
        if (got < wanted) break;  // the file ended early
        // Only the final report may say current == total: the samples are stored just before it.
        if (done < area) progress(main, done, area);
      }
    }
    // Whole records to the end, and of the current version the end record last.
    if (done != area || (info->version >= 2 && !endRecordLast)) incomplete = KRV_UNEXPECTEDMSG;
  } catch (...) {
    // Out of memory: the load ends with what was read (an exception leaving a thread of ours
    // would end the process).
    incomplete = KRV_OUTOFMEMORY;
  }
  if (f) std::fclose(f);
  for (size_t i = 0; i < byIndex.size(); ++i) {
    byIndex[i]->samples = std::move(read[i]);
    byIndex[i]->samplesLoaded.store(true, std::memory_order_release);
  }
  if (incomplete != KRV_OK) loadError(main, incomplete);
  progress(main, area, area);  // the end, whatever happened on the way
}

/// The loaded samples of a file device; null before its file is loaded.
const std::vector<LogSample>* loadedSamples(const KvDevice* d) {
  return d && d->samplesLoaded.load(std::memory_order_acquire) ? &d->samples : nullptr;
}

}  // namespace

KvDeviceId* KvDevice_deviceId(const KvDevice* d, KvDeviceId* out) {
  if (!out) return nullptr;
  *out = d ? d->id : KvDeviceId();
  return out;
}

KvDevice* KvDevice_master(const KvDevice* d) { return d ? d->top : nullptr; }

int KvDevice_isMasterDevice(const KvDevice* d) { return d && d->top == d ? 1 : 0; }

KvDevicePtrArray* KvDevice_children(const KvDevice* d, KvDevicePtrArray* out) {
  if (!out) return nullptr;
  out->clear();
  if (!d) return out;
  BenchLock lock(benchMutex());
  for (KvDevice* c : d->children) out->push_back(c);
  return out;
}

int KvDevice_subDeviceCount(const KvDevice* d) { return d ? static_cast<int>(d->subDevices.size()) : 0; }

KvDevice* KvDevice_subDevice(const KvDevice* d, int k) {
  if (!d || k < 1 || k > static_cast<int>(d->subDevices.size())) return nullptr;
  return d->subDevices[static_cast<size_t>(k - 1)];
}

KvDevice* KvDevice_findDevice(const KvDevice* d, const KvDeviceId* id) {
  if (!d || !id) return nullptr;
  return findHandle(const_cast<KvDevice*>(d), *id);
}

int KvDevice_busId(const KvDevice* d) { return d ? d->busId : 0; }

KvVersion* KvDevice_firmwareVersion(const KvDevice* d, KvVersion* out) {
  if (!out) return nullptr;
  *out = d && d->sim ? KvVersion(4, 6, 1, 38, 0) : KvVersion();
  return out;
}

int KvDevice_lastResult(const KvDevice* d) {
  if (!d) return KRV_NULLPTR;
  BenchLock lock(benchMutex());  // its writers hold it
  return d->lastResult;
}

void KvDevice_updateCachedDeviceInformation(KvDevice*) {}

int KvDevice_deviceState(const KvDevice* d) {
  if (!d) return KDS_Initial;
  BenchLock lock(benchMutex());
  if (d->gone || (d->sim && d->sim->unplugged)) return KDS_Destructing;
  return d->sim ? d->sim->top()->state : KDS_Config;
}

int KvDevice_gotoConfig(KvDevice* d) {
  std::unique_ptr<Recorder> stopped;
  {
    BenchLock lock(benchMutex());
    SimDevice* s = live(d);
    if (!s) return 0;
    SimDevice* top = s->top();
    if (top->hasFault(Fault::RefuseGotoConfig)) return fail(d, KRV_GOTOCONFIGFAILED);
    if (anothersFile(d, top)) return fail(d, KRV_INVALIDOPERATION);
    stopped = std::move(top->recorder);  // configuration ends a recording
    setState(top, KDS_Config);
    d->lastResult = KRV_OK;
  }
  return 1;
}

int KvDevice_gotoMeasurement(KvDevice* d) {
  BenchLock lock(benchMutex());
  SimDevice* s = live(d);
  if (!s) return 0;
  SimDevice* top = s->top();
  if (top->hasFault(Fault::RefuseGotoMeasurement)) return fail(d, KRV_MEASUREMENTFAILED);
  if (anothersFile(d, top)) return fail(d, KRV_INVALIDOPERATION);
  if (top->state == KDS_Config) {
    setState(top, KDS_Measurement);
    top->outOfConfigBy = d->control;
  }
  d->lastResult = KRV_OK;
  return 1;
}

int KvDevice_isMeasuring(const KvDevice* d) {
  const int s = KvDevice_deviceState(d);
  return s >= KDS_Measurement && s <= KDS_FlushingData ? 1 : 0;
}

int KvDevice_isRecording(const KvDevice* d) {
  const int s = KvDevice_deviceState(d);
  return s >= KDS_WaitingForRecordingStart && s <= KDS_FlushingData ? 1 : 0;
}

int KvDevice_isInStringOutputMode(const KvDevice* d) {
  BenchLock lock(benchMutex());
  return d && d->sim && d->sim->stringMode ? 1 : 0;
}
int KvDevice_stringOutputType(const KvDevice* d) { return d && d->sim ? d->sim->stringType : 0; }
int KvDevice_stringSamplePeriod(const KvDevice* d) { return d && d->sim ? d->sim->stringPeriod : 0; }
int KvDevice_stringSkipFactor(const KvDevice* d) { return d && d->sim ? d->sim->stringSkip : 0; }

int KvDevice_setStringOutputMode(KvDevice* d, int type, int samplePeriod, int skipFactor) {
  BenchLock lock(benchMutex());
  SimDevice* s = configurable(d, Fault::RefuseOutputConfiguration, {});
  if (!s) return 0;
  s->stringMode = type != 0;
  s->stringType = type;
  s->stringPeriod = samplePeriod;
  s->stringSkip = skipFactor;
  return 1;
}

KvOutputConfigurationArray* KvDevice_outputConfiguration(const KvDevice* d, KvOutputConfigurationArray* out) {
  if (!out) return nullptr;
  out->clear();
  BenchLock lock(benchMutex());
  if (d && d->sim)
    for (const KvOutputConfiguration& o : d->sim->outputs) out->push_back(o);
  else if (d && d->file)
    for (const KvOutputConfiguration& o : d->file->devices[static_cast<size_t>(d->fileIndex)].outputs) out->push_back(o);
  return out;
}

int KvDevice_setOutputConfiguration(KvDevice* d, const KvOutputConfigurationArray* config) {
  BenchLock lock(benchMutex());
  SimDevice* s = configurable(d, Fault::RefuseOutputConfiguration, {config});
  if (!s) return 0;
  s->outputs.assign(config->begin(), config->end());
  s->stringMode = false;
  return 1;
}

KvOutputConfigurationArray* KvDevice_processedOutputConfiguration(const KvDevice* d, KvOutputConfigurationArray* out) {
  return KvDevice_outputConfiguration(d, out);
}

int KvDevice_updateRateForDataIdentifier(const KvDevice* d, int dataIdentifier) {
  KvOutputConfigurationArray outputs;
  KvDevice_outputConfiguration(d, &outputs);
  for (const KvOutputConfiguration& o : outputs)
    if ((o.m_dataIdentifier & 0xFFF0) == (dataIdentifier & 0xFFF0)) return o.m_frequency;
  return 0;
}

KvSyncSettingArray* KvDevice_syncSettings(const KvDevice* d, KvSyncSettingArray* out) {
  if (!out) return nullptr;
  out->clear();
  BenchLock lock(benchMutex());
  if (d && d->sim)
    for (const KvSyncSetting& s : d->sim->sync) out->push_back(s);
  return out;
}

int KvDevice_setSyncSettings(KvDevice* d, const KvSyncSettingArray* settings) {
  BenchLock lock(benchMutex());
  SimDevice* s = configurable(d, Fault::RefuseSyncSettings, {settings});
  if (!s) return 0;
  s->sync.assign(settings->begin(), settings->end());
  return 1;
}

KvFilterProfile* KvDevice_onboardFilterProfile(const KvDevice* d, KvFilterProfile* out) {
  if (!out) return nullptr;
  *out = KvFilterProfile();
  BenchLock lock(benchMutex());
  if (!d || !d->sim) return out;
  for (const KvFilterProfile& p : d->sim->available)
    if (d->sim->currentProfile == p.m_label) *out = p;
  return out;
}

KvFilterProfileArray* KvDevice_availableOnboardFilterProfiles(const KvDevice* d, KvFilterProfileArray* out) {
  if (!out) return nullptr;
  out->clear();
  BenchLock lock(benchMutex());
  if (d && d->sim)
    for (const KvFilterProfile& p : d->sim->available) out->push_back(p);
  return out;
}

int KvDevice_setOnboardFilterProfile_1(KvDevice* d, const KvString* label) {
  BenchLock lock(benchMutex());
  SimDevice* s = configurable(d, Fault::RefuseFilterProfile, {label});
  if (!s) return 0;
  const std::string wanted = label->toStdString();
  for (const KvFilterProfile& p : s->available) {
    if (wanted == p.m_label) {
      s->currentProfile = wanted;
      return 1;
    }
  }
  return fail(d, KRV_INVALIDPARAM);
}

int KvDevice_replaceFilterProfile(KvDevice* d, const KvFilterProfile* current, const KvFilterProfile* replacement) {
  BenchLock lock(benchMutex());
  SimDevice* s = configurable(d, Fault::RefuseFilterProfile, {current, replacement});
  if (!s) return 0;
  for (KvFilterProfile& p : s->available) {
    if (std::strcmp(p.m_label, current->m_label) == 0) {
      p = *replacement;
      return 1;
    }
  }
  return fail(d, KRV_NOTFOUND);
}

int KvDevice_setVriFilterProfile_1(KvDevice* d, const KvString* label) {
  if (!d) return 0;
  BenchLock lock(benchMutex());
  if (!given(d->lastResult, {label})) return 0;
  d->vriProfile = label->toStdString();
  return 1;
}

KvIntArray* KvDevice_portConfiguration(const KvDevice* d, KvIntArray* out) {
  if (!out) return nullptr;
  out->clear();
  BenchLock lock(benchMutex());
  if (d && d->sim)
    for (int w : d->sim->ports) out->push_back(w);
  return out;
}

int KvDevice_setPortConfiguration(KvDevice* d, const KvIntArray* config) {
  BenchLock lock(benchMutex());
  SimDevice* s = configurable(d, Fault::RefusePortConfiguration, {config});
  if (!s) return 0;
  s->ports.assign(config->begin(), config->end());
  return 1;
}

KvQuaternion* KvDevice_alignmentRotationQuaternion(const KvDevice* d, KvQuaternion* out, int frame) {
  if (!out) return nullptr;
  BenchLock lock(benchMutex());
  *out = d && d->sim && (frame == 0 || frame == 1) ? d->sim->alignment[frame] : KvQuaternion();
  return out;
}

int KvDevice_setAlignmentRotationQuaternion(KvDevice* d, int frame, const KvQuaternion* q) {
  BenchLock lock(benchMutex());
  SimDevice* s = configurable(d, Fault::RefuseAlignment, {q});
  if (!s) return 0;
  if (frame != 0 && frame != 1) return fail(d, KRV_INVALIDPARAM);
  s->alignment[frame] = *q;
  return 1;
}

void KvDevice_setOptions(KvDevice* d, int enable, int disable) {
  if (!d) return;
  BenchLock lock(benchMutex());
  d->options = (d->options & ~disable) | enable;
}

int KvDevice_options(const KvDevice* d) {
  if (!d) return 0;
  BenchLock lock(benchMutex());
  return d->options;
}

int KvDevice_createLogFile(KvDevice* d, const KvString* fileName) {
  if (!d) return KRV_NULLPTR;
  BenchLock lock(benchMutex());
  if (!given(d->lastResult, {fileName})) return KRV_NULLPTR;
  SimDevice* s = live(d);
  if (!s) return d->lastResult;
  SimDevice* top = s->top();
  if (fileName->empty()) return d->lastResult = KRV_INVALIDPARAM;
  if (top->log) return d->lastResult = KRV_INVALIDOPERATION;
  auto fault = top->faults.find(Fault::FailCreateLogFile);
  if (fault != top->faults.end()) return d->lastResult = fault->second ? fault->second : KRV_NOFILEOPEN;
  std::vector<LogDeviceEntry> entries;
  logEntries(top, -1, 0, entries);
  auto writer = std::make_unique<LogWriter>();
  if (int r = writer->open(fileName->toStdString(), entries)) return d->lastResult = r;
  top->log = std::move(writer);
  top->logOwner = d->control;
  top->logFileName = fileName->toStdString();
  top->nextSample = 0;
  return d->lastResult = KRV_OK;
}

KvString* KvDevice_logFileName(const KvDevice* d, KvString* out) {
  if (!out) return nullptr;
  BenchLock lock(benchMutex());
  std::string name;
  if (d && d->sim && !anothersFile(d, d->sim->top()))
    name = d->sim->top()->logFileName;
  else if (d && d->file)
    name = d->file->path;
  *out = KvString(name);
  return out;
}

int KvDevice_startRecording(KvDevice* d) {
  std::unique_ptr<Recorder> previous;
  BenchLock lock(benchMutex());
  SimDevice* s = live(d);
  if (!s) return 0;
  SimDevice* top = s->top();
  if (top->state == KDS_Recording) {
    d->lastResult = KRV_OK;
    return 1;
  }
  if (!top->log) return fail(d, KRV_NOFILEOPEN);
  if (anothersFile(d, top) || top->state != KDS_Measurement) return fail(d, KRV_INVALIDOPERATION);
  auto refuse = top->faults.find(Fault::RefuseStartRecording);
  if (refuse != top->faults.end() && (refuse->second == 0 || top->startRefusals < refuse->second)) {
    ++top->startRefusals;
    return fail(d, KRV_ERROR);
  }
  previous = std::move(top->recorder);
  if (previous) previous->stop();
  try {
    top->recorder = std::make_unique<Recorder>(top);  // it writes once the bench lock is released
  } catch (...) {
    return fail(d, KRV_OUTOFMEMORY);  // no thread to record on: the device keeps measuring
  }
  setState(top, KDS_Recording);
  d->lastResult = KRV_OK;
  return 1;
}

int KvDevice_stopRecording(KvDevice* d) {
  BenchLock lock(benchMutex());
  SimDevice* s = live(d);
  if (!s) return 0;
  SimDevice* top = s->top();
  if (top->state != KDS_Recording || !top->recorder || anothersFile(d, top)) return fail(d, KRV_INVALIDOPERATION);
  setState(top, KDS_FlushingData);
  top->recorder->stop();  // the recorder writes its last batch and returns the device to measurement
  d->lastResult = KRV_OK;
  return 1;
}

namespace {
/// Stops top's recording after its batch in progress and ends its log file with the end record;
/// called without the bench lock, which the recorder takes for its last batch. False when a
/// sample, or the last of them, did not reach the file.
bool finishLogFile(SimDevice* top) {
  std::unique_ptr<Recorder> stopped;
  {
    BenchLock lock(benchMutex());
    stopped = std::move(top->recorder);
    if (stopped) stopped->stop();
  }
  stopped.reset();
  BenchLock lock(benchMutex());
  if (top->state == KDS_Recording || top->state == KDS_FlushingData) setState(top, KDS_Measurement);
  const bool written = !top->log || top->log->close();
  top->log.reset();
  top->logOwner = nullptr;
  top->logFileName.clear();
  return written;
}
}  // namespace

int KvDevice_closeLogFile(KvDevice* d) {
  SimDevice* top;
  {
    BenchLock lock(benchMutex());
    SimDevice* s = live(d);
    if (!s) return 0;
    top = s->top();
    if (!top->log) return fail(d, KRV_NOFILEOPEN);
    if (anothersFile(d, top)) return fail(d, KRV_INVALIDOPERATION);
  }
  const bool written = finishLogFile(top);
  BenchLock lock(benchMutex());
  if (!written) return fail(d, KRV_ERROR);
  d->lastResult = KRV_OK;
  return 1;
}

void kvsim::detail::releaseMasters(KvControl* c, const std::function<bool(const KvDevice*)>& which) {
  std::vector<std::shared_ptr<SimDevice>> held;  // the handles may go meanwhile; the devices stay
  {
    BenchLock lock(benchMutex());
    for (KvDevice* m : c->mains) {
      if (m->gone || !m->sim || m->sim->unplugged || !which(m)) continue;
      if (m->sim->logOwner == c || m->sim->outOfConfigBy == c) held.push_back(m->sim);
    }
  }
  for (const std::shared_ptr<SimDevice>& top : held) {
    bool ownFile;
    {
      BenchLock lock(benchMutex());
      ownFile = top->logOwner == c;
    }
    if (ownFile) finishLogFile(top.get());
    std::unique_ptr<Recorder> stopped;
    BenchLock lock(benchMutex());  // released before the recorder is joined
    // A master with another controller's file is that controller's to return, as it closes.
    if (top->unplugged || top->log) continue;
    stopped = std::move(top->recorder);
    setState(top.get(), KDS_Config);
  }
}

void LoadJob::finish() {
  std::lock_guard<std::mutex> lock(mutex);
  done = true;
  ended.notify_all();
}

void LoadJob::wait() {
  std::unique_lock<std::mutex> lock(mutex);
  ended.wait(lock, [this] { return done; });
}

int KvDevice_loadLogFile(KvDevice* d) {
  if (!d) return 0;
  KvDevice* main;
  std::vector<KvDevice*> byIndex;
  auto job = std::make_shared<LoadJob>();
  {
    BenchLock lock(benchMutex());
    if (!d->file || d->gone) return fail(d, KRV_UNSUPPORTED);
    main = d->top;
    if (main->load) return fail(main, KRV_INVALIDOPERATION);
    byIndex.assign(main->file->devices.size(), nullptr);
    for (auto& h : d->control->devices)
      if (h->file == main->file && h->fileIndex >= 0) byIndex[static_cast<size_t>(h->fileIndex)] = h.get();
    for (KvDevice* h : byIndex)
      if (!h) return fail(d, KRV_ERROR);
    main->load = job;  // from here on closing the controller waits for the job's end
    d->lastResult = KRV_OK;
  }
  try {
    std::vector<std::vector<LogSample>> storage = sampleStorage(*main->file, byIndex.size());
    runOnParkedThread([main, byIndex = std::move(byIndex), storage = std::move(storage), job]() mutable {
      loadSamples(main, main->file, byIndex, std::move(storage));
      job->finish();
    });
  } catch (...) {
    // No thread (or no memory) for the load: none runs, closing must not wait for one, and the
    // load may be asked for again.
    job->finish();
    BenchLock lock(benchMutex());
    if (main->load == job) main->load = nullptr;
    return fail(d, KRV_OUTOFMEMORY);
  }
  return 1;
}

int KvDevice_getDataPacketCount(const KvDevice* d) {
  const std::vector<LogSample>* samples = loadedSamples(d);
  return samples ? static_cast<int>(samples->size()) : 0;
}

KvDataPacket* KvDevice_getDataPacketByIndex(const KvDevice* d, KvDataPacket* out, int index) {
  if (!out) return nullptr;
  // A packet that holds just the items of a sample (the previous read into it) keeps its store and
  // has them replaced; anything else starts empty.
  const bool sameItems = KvDataPacket_itemCount(out) == 4 && KvDataPacket_contains(out, KDI_MagneticField) &&
                         KvDataPacket_contains(out, KDI_Quaternion) && KvDataPacket_contains(out, KDI_StatusWord) &&
                         KvDataPacket_contains(out, KDI_SampleTimeFine);
  const std::vector<LogSample>* samples = loadedSamples(d);
  if (!sameItems || !samples || index < 0 || index >= static_cast<int>(samples->size())) {
    KvDataPacket_clear(out);
    if (!samples || index < 0 || index >= static_cast<int>(samples->size())) return out;
  }
  const LogSample& s = (*samples)[static_cast<size_t>(index)];
  const KvVector3 field(s.field[0], s.field[1], s.field[2]);
  const KvQuaternion q(s.quaternion[0], s.quaternion[1], s.quaternion[2], s.quaternion[3]);
  KvDataPacket_setCalibratedMagneticField(out, &field);
  KvDataPacket_setOrientationQuaternion(out, &q, KDI_CoordSysEnu);
  KvDataPacket_setStatus(out, s.status);
  KvDataPacket_setSampleTimeFine(out, s.sampleTimeFine);
  out->m_deviceId = d->id;
  out->m_packetId = index;
  return out;
}

int KvDevice_sendCustomMessage(KvDevice* d, const KvMessage* message, int waitForResult, KvMessage* reply,
                               int timeoutMs) {
  if (!d) return 0;
  KvMessage answer;
  bool answered;
  {
    BenchLock lock(benchMutex());
    if (!given(d->lastResult, {message})) return 0;
    if (d->file && !d->gone) {
      // A loaded device answers what its file holds: the calibration record it had.
      if (KvMessage_getMessageId(message) != KMID_ReqUcal) return fail(d, KRV_UNSUPPORTED);
      const std::vector<uint8_t>& bytes = d->file->devices[static_cast<size_t>(d->fileIndex)].ucalReply;
      if (bytes.empty()) return fail(d, KRV_NODATA);
      if (reply) KvMessage_load(reply, bytes.size(), bytes.data());
      d->lastResult = KRV_OK;
      return 1;
    }
    SimDevice* s = live(d);
    if (!s) return 0;
    answered = answerMessage(s, *message, answer);
  }
  if (!waitForResult) {
    d->lastResult = KRV_OK;
    return 1;
  }
  if (!answered) {
    // The simulator gives up early rather than sleeping through the caller's whole time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(timeoutMs, 0, 20)));
    return fail(d, KRV_TIMEOUT);
  }
  if (reply) KvMessage_copy(reply, &answer);
  if (KvMessage_getMessageId(&answer) == KMID_Error) return fail(d, KRV_UNEXPECTEDMSG);
  d->lastResult = KRV_OK;
  return 1;
}
