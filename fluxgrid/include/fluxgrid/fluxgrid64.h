// The field mapper's function interface (shared library fluxgrid64): plain functions over an
// opaque mapper handle, and three library-wide functions. Results go into objects the caller
// passes in and owns; a getter returns the same pointer. No function lets an exception out:
// failures show as 0, null, an empty result or a KvResultValue code.
#pragma once

#include "fluxgrid/kvgorvcallback.h"
#include "kvtypes/kvtypes.h"

#ifndef FLUXGRID_API
#define FLUXGRID_API extern "C" __attribute__((visibility("default")))
#endif

struct KvGorv;
class Journaller;

// Lifetime and callbacks. A mapper stays alive while any call is inside it (a function of this
// interface, a task, a callback it raises) and goes with the last of them after KvGorv_destruct.
//
// Threads. Handler registration, KvGorv_waitForProcessingComplete and the result getters may be
// called from any thread at any time. The other functions of one mapper change its devices and
// records, and the host, on its threads and in its callbacks, calls them one at a time:
// KvGorv_reset on one thread while KvGorv_stopLogging runs on another closes the device the stop
// still uses.
//
// Handlers follow one rule: once a removal (KvGorv_removeCallbackHandler, KvGorv_clearCallbackHandlers,
// KvGorv_destruct) returns 1, no call of a removed handler runs on another thread, so the host may
// free it. The call the caller is itself inside is the exception: a handler may remove itself or
// others from inside a call, and that call goes on. Where waiting would close a cycle of waits
// (handlers removing each other from their calls, of one mapper or of two), the removal is refused
// at once: 0, the handler stays registered and nothing was waited for. A null handler is refused
// as every null argument is: 0, nothing changes (adding it does nothing); removing one never
// registered returns 1, as it is called no more.
/// Null when the mapper cannot be created.
FLUXGRID_API KvGorv* KvGorv_construct(void);
/// Null-safe (1). Waits for the mapper's queued tasks (they report to the handlers), then removes
/// every handler, stops every recording of the mapper and closes its log files (each with its end
/// record) before it returns, and lets the mapper go: at once, or as the last call inside it ends (a wait on
/// another thread, or the callback this is called from). Where that wait is refused (see
/// KvGorv_waitForProcessingComplete) it goes on without it. 0 when removing the handlers was
/// refused: the mapper stays.
FLUXGRID_API int KvGorv_destruct(KvGorv* h);
FLUXGRID_API void KvGorv_addCallbackHandler(KvGorv* h, KvGorvCallbackPlainC* handler, int chain);
FLUXGRID_API int KvGorv_removeCallbackHandler(KvGorv* h, KvGorvCallbackPlainC* handler, int chain);
FLUXGRID_API int KvGorv_clearCallbackHandlers(KvGorv* h, int chain);
/// Both wait for the mapper's tasks, also those queued meanwhile. They are refused and return 0 at
/// once (an ERROR journal line), the tasks staying queued for a later wait: when called from a
/// callback that one of those tasks raises (scan or processing done, or an error of a task), and
/// where the wait would close a cycle of waits, as removals are (a task's callback removing the
/// handler this is called from, say). Scans reset first: refused there, they return 0.
/// Called from a callback on a pool thread (another mapper's task), the wait holds that worker
/// meanwhile: where every worker of the pool waits so, the tasks waited for never start. Wait on
/// a thread of the host's own where many callbacks might wait at once.
FLUXGRID_API int KvGorv_reset(KvGorv* h);
FLUXGRID_API int KvGorv_waitForProcessingComplete(KvGorv* h);
FLUXGRID_API void KvGorv_transmissionReceived(KvGorv* h, int channel, const KvByteArray* data);
FLUXGRID_API KvVersion* KvGorv_version(KvVersion* out);

// Scanning; each returns 1 and reports the devices by onGorvScanDone (on the calling thread, before
// it returns, when no pool thread can be had for the scan).
FLUXGRID_API int KvGorv_scanGorvDevices(KvGorv* h);
FLUXGRID_API int KvGorv_scanGorvDevice(KvGorv* h, const KvPortInfo* port);
FLUXGRID_API int KvGorv_scanGorvDeviceOnCustomChannel(KvGorv* h, int channel, int value, int flag);

// Recording.
/// Records one device without the factory reset of the array form: the device measures through the
/// field map it holds now, so the samples are already compensated by that map, and a result
/// processed from them is a correction on top of it (near the identity map while the map still
/// fits), not a map of the device's own field. Writing that result to the device replaces its map
/// with the correction. For a new map of a device, record with KvGorv_startLogging_1, which first
/// switches every main device to its factory field map.
FLUXGRID_API int KvGorv_startLogging(KvGorv* h, const KvDeviceId* id, const KvString* fileName);
FLUXGRID_API int KvGorv_startLogging_1(KvGorv* h, const KvDeviceIdArray* ids, const KvStringArray* fileNames,
                                       KvStringArray* usedFileNames);
/// 0 also when the recording's log file could not be written completely (the settings are put
/// back all the same). As when starting, a failure for a device the mapper has a record of is
/// also raised as onGorvError (code and reason) before the call returns.
FLUXGRID_API int KvGorv_stopLogging(KvGorv* h, const KvDeviceId* id);
FLUXGRID_API int KvGorv_stopLogging_1(KvGorv* h, const KvDeviceIdArray* ids);

// Loading and processing.
/// Stores the code where result points and returns result. It reads the file's device list, not
/// its samples: a file cut short (a full disk, a file-size limit) loads with KRV_OK, and processing
/// it raises onGorvError (id, KRV_UNEXPECTEDMSG, "The log file ends early: samples at its end are
/// missing.") before onGorvProcessingDone; the samples it holds are processed all the same.
FLUXGRID_API KvResultValue* KvGorv_loadInputFile(KvGorv* h, KvResultValue* result, const KvString* fileName,
                                                 const KvDeviceIdArray* wanted, KvDeviceIdArray* loaded);
FLUXGRID_API KvDeviceId* KvGorv_loadedDeviceId(KvGorv* h, KvDeviceId* out);
FLUXGRID_API KvDeviceIdArray* KvGorv_loadedDeviceIds(KvGorv* h, KvDeviceIdArray* out);
FLUXGRID_API int KvGorv_startProcessing(KvGorv* h, const KvDeviceId* id);
/// 1 when every device had a record.
FLUXGRID_API int KvGorv_startProcessing_1(KvGorv* h, const KvDeviceIdArray* ids);
/// Score 0..100 at every interval-th usable packet (interval below 1 counts as 1), else 0.
FLUXGRID_API int KvGorv_processLivePacket(KvGorv* h, const KvDataPacket* packet, int interval);

// Results.
FLUXGRID_API KvMatrix* KvGorv_getSoftIronCompensation(KvGorv* h, KvMatrix* out, const KvDeviceId* id);
FLUXGRID_API KvVector* KvGorv_getHardIronCompensation(KvGorv* h, KvVector* out, const KvDeviceId* id);
FLUXGRID_API int KvGorv_isValid(KvGorv* h, const KvDeviceId* id);
FLUXGRID_API int KvGorv_isMap3D(KvGorv* h, const KvDeviceId* id);
FLUXGRID_API KvVersion* KvGorv_getVersion(KvGorv* h, KvVersion* out, const KvDeviceId* id);
FLUXGRID_API KvVersion* KvGorv_getFirmwareVersion(KvGorv* h, KvVersion* out, const KvDeviceId* id);
FLUXGRID_API KvDeviceId* KvGorv_master(KvGorv* h, KvDeviceId* out, const KvDeviceId* id);
FLUXGRID_API KvMatrix* KvGorv_getMagFieldMeas(KvGorv* h, KvMatrix* out, const KvDeviceId* id);
FLUXGRID_API KvMatrix* KvGorv_getMagFieldGorv(KvGorv* h, KvMatrix* out, const KvDeviceId* id);
FLUXGRID_API KvMatrix* KvGorv_getVerticalMeas(KvGorv* h, KvMatrix* out, const KvDeviceId* id);
FLUXGRID_API KvVector* KvGorv_getGeoSelGorv(KvGorv* h, KvVector* out, const KvDeviceId* id);
FLUXGRID_API KvMatrix* KvGorv_getGeoSelMagFieldMeas(KvGorv* h, KvMatrix* out, const KvDeviceId* id);
FLUXGRID_API KvMatrix* KvGorv_getGeoSelMagFieldGorv(KvGorv* h, KvMatrix* out, const KvDeviceId* id);
FLUXGRID_API KvMatrix* KvGorv_getGeoSelMagFieldGorvModel(KvGorv* h, KvMatrix* out, const KvDeviceId* id);
FLUXGRID_API KvVector* KvGorv_getNormMagFieldMeas(KvGorv* h, KvVector* out, const KvDeviceId* id);
FLUXGRID_API KvVector* KvGorv_getNormMagFieldGorv(KvGorv* h, KvVector* out, const KvDeviceId* id);
FLUXGRID_API KvVector* KvGorv_getNormGeoSelMagFieldMeas(KvGorv* h, KvVector* out, const KvDeviceId* id);
FLUXGRID_API double KvGorv_getAvgValNormGeoSelMagFieldMeas(KvGorv* h, const KvDeviceId* id);
FLUXGRID_API double KvGorv_getAvgValNormGeoSelMagFieldGorv(KvGorv* h, const KvDeviceId* id);
FLUXGRID_API double KvGorv_getStdDevNormGeoSelMagFieldMeas(KvGorv* h, const KvDeviceId* id);
FLUXGRID_API double KvGorv_getStdDevNormGeoSelMagFieldGorv(KvGorv* h, const KvDeviceId* id);
FLUXGRID_API double KvGorv_getMaxErrorValNormGeoSelMagFieldMeas(KvGorv* h, const KvDeviceId* id);
FLUXGRID_API double KvGorv_getMaxErrorValNormGeoSelMagFieldGorv(KvGorv* h, const KvDeviceId* id);
FLUXGRID_API KvVector* KvGorv_getNormalizedHistResidualBins(KvGorv* h, KvVector* out);
FLUXGRID_API KvVector* KvGorv_getNormalizedHistResidualDipAngle(KvGorv* h, KvVector* out, const KvDeviceId* id);
FLUXGRID_API KvVector* KvGorv_getNormalizedHistResidualMagnetic(KvGorv* h, KvVector* out, const KvDeviceId* id);
FLUXGRID_API KvVector* KvGorv_getNormalizedHistResidualVertical(KvGorv* h, KvVector* out, const KvDeviceId* id);
FLUXGRID_API KvVector* KvGorv_getHistResidualsModelBins(KvGorv* h, KvVector* out);
FLUXGRID_API KvVector* KvGorv_getHistResidualsModel(KvGorv* h, KvVector* out);
FLUXGRID_API KvString* KvGorv_writeResultToString(KvGorv* h, KvString* out, const KvDeviceId* id);
FLUXGRID_API int KvGorv_writeResultToFile(KvGorv* h, const KvDeviceId* id, const KvString* path);
FLUXGRID_API int KvGorv_writeResultToFile_1(KvGorv* h, const KvDeviceIdArray* ids, const KvStringArray* paths);
FLUXGRID_API int KvGorv_writeResultToWyr(KvGorv* h, const KvDeviceId* id);
FLUXGRID_API int KvGorv_writeResultToWyr_1(KvGorv* h, const KvDeviceIdArray* ids);

// Restore.
FLUXGRID_API void KvGorv_restorePreviousResults(KvGorv* h, const KvDeviceId* id);
FLUXGRID_API void KvGorv_restorePreviousResults_1(KvGorv* h, const KvDeviceIdArray* ids);

// Library-wide.
/// The library file's path; empty when it cannot be found. Null out: nothing.
FLUXGRID_API void gorvDllPath(KvString* out);
FLUXGRID_API void gorvDllVersion(KvVersion* out);
/// Not owned; null switches logging off.
FLUXGRID_API void gorvSetDebugLogger(Journaller* logger);
