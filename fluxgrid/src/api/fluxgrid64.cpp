// The plain functions of fluxgrid64. Each forwards to the mapper, inside a call of it (KvGorv::live:
// the mapper outlives the calls inside it), and copies results into the caller's objects; every
// one catches whatever is thrown, so no exception reaches the host.
#include "fluxgrid/fluxgrid64.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "../results/gorvresultstats.h"
#include "fluxgrid/filterprofiles.h"
#include "fluxgrid/gorvlog.h"
#include "fluxgrid/kvgorv.h"
#include "kvcommon/kvexception.h"

namespace {

// The static is built on first use, so it is ready whatever the order in which the library's files
// are initialised. Callers receive copies.
const KvVersion& libraryVersion() {
  static const KvVersion version(2022, 1, 0, 345, 124107, KvString("built on 2023-06-13"));
  return version;
}

// Marks a statistic that could not be computed. It compares unequal even to itself, so callers
// must test for it with isnan.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// The body's value, or failure when it throws.
template <typename R, typename Body>
R guarded(R failure, Body body) {
  // R is deduced from failure as well as from what the caller names, so the body's value is
  // converted to that type: with 0 as failure the result is an int, and a fractional value would
  // be cut off.
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// For bodies without a result. A throw is dropped and the target keeps what it held at that
// moment, so functions that promise a default write it before they call this.
template <typename Body>
void guardedVoid(Body body) {
  try {
    body();
  } catch (...) {
  }
}

/// The body's value inside a call of the mapper; failure without a mapper (none, or destroyed) or
/// when the body throws.
template <typename R, typename Body>
R inMapper(KvGorv* h, R failure, Body body) {
  // The test comes before any use of h, so a stale handle is never dereferenced here. The Call
  // object must stay in scope until the body's value has been computed, because the mapper may be
  // destroyed once it is released.
  const KvGorv::Call inside(KvGorv::live(), h);
  return inside ? guarded(failure, body) : failure;
}

template <typename Body>
void inMapperVoid(KvGorv* h, Body body) {
  const KvGorv::Call inside(KvGorv::live(), h);
  if (inside) guardedVoid(body);
}

/// What read gives for the record of id (null for none), under the lock that tasks write results
/// and a reset or scan destroys records under (KvGorv::readRecord); the caller is inside a call of
/// h. Every getter reads through it.
template <typename Read>
auto readRecordOf(KvGorv* h, const KvDeviceId* id, Read read) {
  // Both branches must have one type, so read has to return the same type for a record and for
  // null; void is allowed, and the firmware and master getters use it. Without h or id, read runs
  // at once with null and takes no lock.
  return h && id ? h->readRecord(*id, read) : read(nullptr);
}

// Copying a default-constructed value over out removes what an earlier call left there, so old
// data cannot be mistaken for a result.
void setEmpty(KvMatrix* out) {
  const KvMatrix none;
  KvMatrix_copy(out, &none);
}
void setEmpty(KvVector* out) {
  const KvVector none;
  KvVector_copy(out, &none);
}

KvMatrix* copyOut(KvMatrix* out, const KvMatrix& value) {
  if (!out) return out;
  KvMatrix_copy(out, &value);
  // The copy gives no error here, so a failed allocation is recognised by its trace: a 3 by 3
  // source needs 9 elements, and a null m_data afterwards means they were not obtained. The throw
  // sends the caller down its failure path. An empty source is exempt, as it needs no storage.
  if (value.rows() * value.cols() != 0 && !out->m_data) throw std::bad_alloc();
  return out;
}
KvVector* copyOut(KvVector* out, const KvVector& value) {
  if (!out) return out;
  KvVector_copy(out, &value);
  if (value.m_size != 0 && !out->m_data) throw std::bad_alloc();
  return out;
}

/// out receives what pick gives for the record (an empty value for an unknown device); on any
/// failure out is left empty.
template <typename Out, typename Pick>
Out* recordGetter(KvGorv* h, Out* out, const KvDeviceId* id, Pick pick) {
  if (!out) return out;
  const KvGorv::Call inside(KvGorv::live(), h);
  try {
    // A mapper that is not live is passed on as null, so the lambda runs without a record. A dead
    // handle, a null id and an unknown device therefore all end in the same empty out.
    return readRecordOf(inside ? h : nullptr, id, [&](const GorvInfo* record) {
      // pick may give a reference into the record or a fresh value. Either way the copy is
      // finished inside this lambda, while the record cannot be destroyed; moving it after the
      // read would leave a reference unprotected.
      if (record) return copyOut(out, pick(*record));
      setEmpty(out);
      return out;
    });
  } catch (...) {
    // Emptying can throw as well, and a throw from inside this handler would escape, so it gets a
    // guard of its own.
    guardedVoid([&] { setEmpty(out); });
    return out;
  }
}

/// A statistic of the record's samples; unknown devices give the statistic of no samples.
template <typename Stat>
double recordStatistic(KvGorv* h, const KvDeviceId* id, Stat stat, double ofNothing) {
  // There are three outcomes: the statistic of the record, ofNothing when there is no record to
  // read, and NaN when the computation throws. Callers pass NaN as ofNothing for averages and
  // largest errors but 0 for deviations, so a deviation of 0 does not prove that samples exist.
  const KvGorv::Call inside(KvGorv::live(), h);
  return guarded(kNaN, [&] {
    return readRecordOf(inside ? h : nullptr, id,
                        [&](const GorvInfo* record) { return record ? stat(*record) : ofNothing; });
  });
}

// The mask is applied before the norms are taken, so samples it leaves out have no influence on a
// statistic built on the result. The mask comes from r, hence samples must be a matrix of the same
// record.
karvex::Vector selectedNorms(const KvMatrix& samples, const GorvInfo& r) {
  return gorvstats::rowNorms(gorvstats::selectRows(r.results.selectionMask, samples));
}

// Serves tables that do not depend on a device. No mapper call and no record lock are involved, so
// the functions built on it answer for any h, null included.
template <typename Getter>
KvVector* fixedVector(KvVector* out, Getter values) {
  if (!out) return out;
  try {
    return copyOut(out, values());
  } catch (...) {
    guardedVoid([&] { setEmpty(out); });
    return out;
  }
}

}  // namespace

// The library's entry: loading resets the logger and builds the filter-profile table.
__attribute__((constructor)) static void fluxgridLoaded() {
  karvex::setGorvLogger(nullptr);
  // The returned table is ignored, as the call is made for its side effect. A throw is dropped
  // because one leaving a load-time function could bring down the host before it has called
  // anything.
  guardedVoid([] { filterProfileTable(); });
}

// Lifetime and callbacks.
KvGorv* KvGorv_construct(void) {
  // The caller owns the mapper and gives it back through KvGorv_destruct. Null means that
  // construction threw, for instance for lack of memory.
  return guarded<KvGorv*>(nullptr, [] { return new KvGorv(); });
}

int KvGorv_destruct(KvGorv* h) {
  // Destructing null counts as done and gives 1, while a handle that is no longer live gives 0.
  // The request is made from inside a call of the same mapper, so KvGorv::destroy has to allow for
  // its own caller being among the calls in progress.
  return h ? inMapper(h, 0, [&] { return KvGorv::destroy(h); }) : 1;
}

void KvGorv_addCallbackHandler(KvGorv* h, KvGorvCallbackPlainC* handler, int chain) {
  // Any non-zero chain counts as true. Nothing is reported back, so the caller does not learn of a
  // dead mapper or a throw.
  inMapperVoid(h, [&] { h->addCallbackHandler(handler, chain != 0); });
}

int KvGorv_removeCallbackHandler(KvGorv* h, KvGorvCallbackPlainC* handler, int chain) {
  // A 0 covers refusal and failure alike. The caller must then assume that the handler can still
  // be called and keep it alive.
  return inMapper(h, 0, [&] { return h->removeCallbackHandler(handler, chain != 0) ? 1 : 0; });
}

int KvGorv_clearCallbackHandlers(KvGorv* h, int chain) {
  return inMapper(h, 0, [&] { return h->clearCallbackHandlers(chain != 0) ? 1 : 0; });
}

int KvGorv_reset(KvGorv* h) {
  return inMapper(h, 0, [&] { return h->reset() ? 1 : 0; });
}

int KvGorv_waitForProcessingComplete(KvGorv* h) {
  return inMapper(h, 0, [&] { return h->waitForProcessingComplete() ? 1 : 0; });
}

void KvGorv_transmissionReceived(KvGorv* h, int channel, const KvByteArray* data) {
  inMapperVoid(h, [&] { h->transmissionReceived(channel, data); });
}

KvVersion* KvGorv_version(KvVersion* out) {
  // This assigns, so out must already be a constructed object. If the assignment throws, no
  // default is written in its place.
  if (out) guardedVoid([&] { *out = libraryVersion(); });
  return out;
}

// Scanning.
int KvGorv_scanGorvDevices(KvGorv* h) {
  // The mapper's number is passed on unchanged, with 0 added as the answer for a dead mapper or a
  // throw. The other functions that return a number directly work the same way.
  return inMapper(h, 0, [&] { return h->scanGorvDevices(); });
}

int KvGorv_scanGorvDevice(KvGorv* h, const KvPortInfo* port) {
  return inMapper(h, 0, [&] { return h->scanGorvDevice(port); });
}

int KvGorv_scanGorvDeviceOnCustomChannel(KvGorv* h, int channel, int value, int flag) {
  return inMapper(h, 0, [&] { return h->scanGorvDeviceOnCustomChannel(channel, value, flag != 0); });
}

// Recording.
int KvGorv_startLogging(KvGorv* h, const KvDeviceId* id, const KvString* fileName) {
  return inMapper(h, 0, [&] { return h->startLogging(id, fileName); });
}

// The _1 suffix marks the array form, since plain C functions cannot share a name. Inside, the
// pointer types select the matching overload of the mapper.
int KvGorv_startLogging_1(KvGorv* h, const KvDeviceIdArray* ids, const KvStringArray* fileNames,
                          KvStringArray* usedFileNames) {
  return inMapper(h, 0, [&] { return h->startLogging(ids, fileNames, usedFileNames); });
}

int KvGorv_stopLogging(KvGorv* h, const KvDeviceId* id) {
  return inMapper(h, 0, [&] { return h->stopLogging(id) ? 1 : 0; });
}

int KvGorv_stopLogging_1(KvGorv* h, const KvDeviceIdArray* ids) {
  // The number is passed on as it is, whereas the single-device form above is reduced to 1 or 0.
  return inMapper(h, 0, [&] { return h->stopLogging(ids); });
}

// Loading and processing.
KvResultValue* KvGorv_loadInputFile(KvGorv* h, KvResultValue* result, const KvString* fileName,
                                    const KvDeviceIdArray* wanted, KvDeviceIdArray* loaded) {
  // This is the answer for a call that cannot be made; it stays in place for a null file name and
  // for a mapper that is null or no longer live.
  int code = KRV_NULLPTR;
  const KvGorv::Call inside(KvGorv::live(), h);
  if (inside && fileName) {
    try {
      // The mapper's function takes the list by reference, so own stands in when the caller does
      // not want the ids. It is built inside the try because its construction may throw too.
      KvDeviceIdArray own;
      code = h->loadInputFile(*fileName, wanted, loaded ? *loaded : own);
    } catch (const KvException& e) {
      // A KvException brings its own code, which is the most precise answer; lack of memory gets a
      // code of its own, and the rest is folded into KRV_ERROR.
      code = e.code();
    } catch (const std::bad_alloc&) {
      code = KRV_OUTOFMEMORY;
    } catch (...) {
      code = KRV_ERROR;
    }
  }
  // Loading may have added ids before it failed. Clearing keeps the rule that loaded has entries
  // only together with KRV_OK, and it also removes old entries when the call was never made.
  if (code != KRV_OK && loaded) guardedVoid([&] { loaded->clear(); });
  if (result) *result = static_cast<KvResultValue>(code);
  return result;
}

KvDeviceId* KvGorv_loadedDeviceId(KvGorv* h, KvDeviceId* out) {
  if (!out) return out;
  *out = KvDeviceId();
  // loadedIds serves two forms: this one passes a target for a single id and no list, the next one
  // a list and no single id. The default set beforehand remains if the mapper is gone.
  inMapperVoid(h, [&] { h->loadedIds(out, nullptr); });
  return out;
}

KvDeviceIdArray* KvGorv_loadedDeviceIds(KvGorv* h, KvDeviceIdArray* out) {
  if (!out) return out;
  // Clearing comes first and separately, so a dead mapper leaves an empty list rather than the ids
  // of an earlier call.
  guardedVoid([&] { out->clear(); });
  inMapperVoid(h, [&] { h->loadedIds(nullptr, out); });
  return out;
}

int KvGorv_startProcessing(KvGorv* h, const KvDeviceId* id) {
  // The id is turned into a reference here, so null has to be turned away first. Functions that
  // hand on the pointer itself, such as KvGorv_startLogging, leave null to the mapper.
  return id ? inMapper(h, 0, [&] { return h->startProcessing(*id); }) : 0;
}

int KvGorv_startProcessing_1(KvGorv* h, const KvDeviceIdArray* ids) {
  return ids ? inMapper(h, 0, [&] { return h->startProcessing(*ids); }) : 0;
}

int KvGorv_processLivePacket(KvGorv* h, const KvDataPacket* packet, int interval) {
  return packet ? inMapper(h, 0, [&] { return h->processLivePacket(packet, interval); }) : 0;
}

// Results.
KvMatrix* KvGorv_getSoftIronCompensation(KvGorv* h, KvMatrix* out, const KvDeviceId* id) {
  // The explicit reference return type avoids a copy of the whole matrix: a deduced type would
  // drop the reference, and copyOut would then copy that copy.
  return recordGetter(h, out, id, [](const GorvInfo& r) -> const KvMatrix& { return r.results.softIron; });
}

KvVector* KvGorv_getHardIronCompensation(KvGorv* h, KvVector* out, const KvDeviceId* id) {
  return recordGetter(h, out, id, [](const GorvInfo& r) -> const KvVector& { return r.results.hardIron; });
}

int KvGorv_isValid(KvGorv* h, const KvDeviceId* id) {
  return inMapper(h, 0, [&] {
    // r is tested before its fields, so an unknown device gives 0 too and cannot be told from one
    // whose result is not valid.
    return readRecordOf(h, id, [](const GorvInfo* r) { return r && r->results.valid ? 1 : 0; });
  });
}

int KvGorv_isMap3D(KvGorv* h, const KvDeviceId* id) {
  return inMapper(h, 0, [&] {
    return readRecordOf(h, id, [](const GorvInfo* r) { return r && r->results.is3D ? 1 : 0; });
  });
}

KvVersion* KvGorv_getVersion(KvGorv* h, KvVersion* out, const KvDeviceId* id) {
  if (!out) return out;
  *out = KvVersion();
  // Only the number is read under the record's lock; the version is built from it afterwards. An
  // unknown device gives a version made from 0, while a dead mapper leaves the default already in
  // out.
  inMapperVoid(h, [&] {
    *out = KvVersion(
        readRecordOf(h, id, [](const GorvInfo* r) { return r ? static_cast<int>(r->results.version) : 0; }));
  });
  return out;
}

KvVersion* KvGorv_getFirmwareVersion(KvGorv* h, KvVersion* out, const KvDeviceId* id) {
  if (!out) return out;
  *out = KvVersion();
  inMapperVoid(h, [&] {
    readRecordOf(h, id, [&](const GorvInfo* r) {
      // The version is fetched while the lock is held, because the device is reached through a
      // record that a reset or scan can destroy.
      if (r && r->device) KvDevice_firmwareVersion(r->device, out);
    });
  });
  return out;
}

KvDeviceId* KvGorv_master(KvGorv* h, KvDeviceId* out, const KvDeviceId* id) {
  if (!out) return out;
  *out = KvDeviceId();
  inMapperVoid(h, [&] {
    readRecordOf(h, id, [&](const GorvInfo* r) {
      // The id is that of the device's master, not the one stored for the device itself. Without a
      // record or a device, out stays the default id.
      if (r && r->device) KvDevice_deviceId(KvDevice_master(r->device), out);
    });
  });
  return out;
}

KvMatrix* KvGorv_getMagFieldMeas(KvGorv* h, KvMatrix* out, const KvDeviceId* id) {
  return recordGetter(h, out, id, [](const GorvInfo& r) -> const KvMatrix& { return r.fieldSamples; });
}

KvMatrix* KvGorv_getMagFieldGorv(KvGorv* h, KvMatrix* out, const KvDeviceId* id) {
  return recordGetter(h, out, id, [](const GorvInfo& r) -> const KvMatrix& { return r.results.calibratedField; });
}

KvMatrix* KvGorv_getVerticalMeas(KvGorv* h, KvMatrix* out, const KvDeviceId* id) {
  return recordGetter(h, out, id, [](const GorvInfo& r) -> const KvMatrix& { return r.verticalSamples; });
}

KvVector* KvGorv_getGeoSelGorv(KvGorv* h, KvVector* out, const KvDeviceId* id) {
  return recordGetter(h, out, id, [](const GorvInfo& r) -> const KvVector& { return r.results.selectionMask; });
}

KvMatrix* KvGorv_getGeoSelMagFieldMeas(KvGorv* h, KvMatrix* out, const KvDeviceId* id) {
  // There is no reference return type here, unlike in the plain getters: the selection is a
  // temporary and would be gone before copyOut could read it.
  return recordGetter(h, out, id, [](const GorvInfo& r) {
    return gorvstats::selectRows(r.results.selectionMask, r.fieldSamples);
  });
}

KvMatrix* KvGorv_getGeoSelMagFieldGorv(KvGorv* h, KvMatrix* out, const KvDeviceId* id) {
  return recordGetter(h, out, id, [](const GorvInfo& r) {
    return gorvstats::selectRows(r.results.selectionMask, r.results.calibratedField);
  });
}

KvMatrix* KvGorv_getGeoSelMagFieldGorvModel(KvGorv* h, KvMatrix* out, const KvDeviceId* id) {
  // Taken as stored, with no mask applied here, unlike the two getters above.
  return recordGetter(h, out, id, [](const GorvInfo& r) -> const KvMatrix& { return r.results.modelField; });
}

KvVector* KvGorv_getNormMagFieldMeas(KvGorv* h, KvVector* out, const KvDeviceId* id) {
  // The norms are not kept in the record; they are worked out anew at every call, under its lock.
  return recordGetter(h, out, id, [](const GorvInfo& r) { return gorvstats::rowNorms(r.fieldSamples); });
}

KvVector* KvGorv_getNormMagFieldGorv(KvGorv* h, KvVector* out, const KvDeviceId* id) {
  return recordGetter(h, out, id, [](const GorvInfo& r) { return gorvstats::rowNorms(r.results.calibratedField); });
}

KvVector* KvGorv_getNormGeoSelMagFieldMeas(KvGorv* h, KvVector* out, const KvDeviceId* id) {
  return recordGetter(h, out, id, [](const GorvInfo& r) { return selectedNorms(r.fieldSamples, r); });
}

double KvGorv_getAvgValNormGeoSelMagFieldMeas(KvGorv* h, const KvDeviceId* id) {
  return recordStatistic(h, id, [](const GorvInfo& r) { return gorvstats::mean(selectedNorms(r.fieldSamples, r)); },
                         kNaN);
}

double KvGorv_getAvgValNormGeoSelMagFieldGorv(KvGorv* h, const KvDeviceId* id) {
  return recordStatistic(
      h, id, [](const GorvInfo& r) { return gorvstats::mean(selectedNorms(r.results.calibratedField, r)); }, kNaN);
}

double KvGorv_getStdDevNormGeoSelMagFieldMeas(KvGorv* h, const KvDeviceId* id) {
  return recordStatistic(
      h, id, [](const GorvInfo& r) { return gorvstats::standardDeviation(selectedNorms(r.fieldSamples, r)); }, 0.0);
}

double KvGorv_getStdDevNormGeoSelMagFieldGorv(KvGorv* h, const KvDeviceId* id) {
  return recordStatistic(
      h, id,
      [](const GorvInfo& r) { return gorvstats::standardDeviation(selectedNorms(r.results.calibratedField, r)); },
      0.0);
}

double KvGorv_getMaxErrorValNormGeoSelMagFieldMeas(KvGorv* h, const KvDeviceId* id) {
  // The error is taken relative to a norm of 1, so the figure is meaningful for samples scaled to
  // unit field strength.
  return recordStatistic(
      h, id, [](const GorvInfo& r) { return gorvstats::largestErrorFromOne(selectedNorms(r.fieldSamples, r)); },
      kNaN);
}

double KvGorv_getMaxErrorValNormGeoSelMagFieldGorv(KvGorv* h, const KvDeviceId* id) {
  return recordStatistic(
      h, id,
      [](const GorvInfo& r) { return gorvstats::largestErrorFromOne(selectedNorms(r.results.calibratedField, r)); },
      kNaN);
}

KvVector* KvGorv_getNormalizedHistResidualBins(KvGorv* /*h*/, KvVector* out) {
  // These are the same bins that the three residual histograms below are counted over, so a caller
  // can label those histograms with them.
  return fixedVector(out, [] { return gorvstats::residualBins(); });
}

KvVector* KvGorv_getNormalizedHistResidualDipAngle(KvGorv* h, KvVector* out, const KvDeviceId* id) {
  return recordGetter(h, out, id, [](const GorvInfo& r) {
    return gorvstats::normalizedHistogram(r.results.dipResiduals, gorvstats::residualBins());
  });
}

KvVector* KvGorv_getNormalizedHistResidualMagnetic(KvGorv* h, KvVector* out, const KvDeviceId* id) {
  return recordGetter(h, out, id, [](const GorvInfo& r) {
    return gorvstats::normalizedHistogram(r.results.magneticResiduals, gorvstats::residualBins());
  });
}

KvVector* KvGorv_getNormalizedHistResidualVertical(KvGorv* h, KvVector* out, const KvDeviceId* id) {
  return recordGetter(h, out, id, [](const GorvInfo& r) {
    return gorvstats::normalizedHistogram(r.results.verticalResiduals, gorvstats::residualBins());
  });
}

KvVector* KvGorv_getHistResidualsModelBins(KvGorv* /*h*/, KvVector* out) {
  return fixedVector(out, [] { return gorvstats::modelBins(); });
}

KvVector* KvGorv_getHistResidualsModel(KvGorv* /*h*/, KvVector* out) {
  return fixedVector(out, [] { return gorvstats::modelDensity(); });
}

KvString* KvGorv_writeResultToString(KvGorv* h, KvString* out, const KvDeviceId* id) {
  if (!out) return out;
  const KvGorv::Call inside(KvGorv::live(), h);
  // A dead mapper or a null id gives the fixed text; an id the mapper does not know is left to
  // resultText. If the text cannot be built, out is not assigned.
  guardedVoid([&] { *out = KvString(inside && id ? h->resultText(*id) : std::string("Unknown device")); });
  return out;
}

int KvGorv_writeResultToFile(KvGorv* h, const KvDeviceId* id, const KvString* path) {
  return id && path ? inMapper(h, 0, [&] { return h->writeResultToFile(*id, *path); }) : 0;
}

int KvGorv_writeResultToFile_1(KvGorv* h, const KvDeviceIdArray* ids, const KvStringArray* paths) {
  return ids && paths ? inMapper(h, 0, [&] { return h->writeResultToFile(*ids, *paths); }) : 0;
}

int KvGorv_writeResultToWyr(KvGorv* h, const KvDeviceId* id) {
  return id ? inMapper(h, 0, [&] { return h->writeResultToWyr(*id); }) : 0;
}

int KvGorv_writeResultToWyr_1(KvGorv* h, const KvDeviceIdArray* ids) {
  return ids ? inMapper(h, 0, [&] { return h->writeResultToWyr(*ids); }) : 0;
}

// Restore.
void KvGorv_restorePreviousResults(KvGorv* h, const KvDeviceId* id) {
  inMapperVoid(h, [&] { h->restorePreviousResults(id); });
}

void KvGorv_restorePreviousResults_1(KvGorv* h, const KvDeviceIdArray* ids) {
  inMapperVoid(h, [&] { h->restorePreviousResults(ids); });
}

// Library-wide.
void gorvDllPath(KvString* out) {
  if (!out) return;
  guardedVoid([&] {
    Dl_info info;
    // Looking up the address of this very function makes dladdr name the library that contains it,
    // not the host program.
    if (!dladdr(reinterpret_cast<void*>(&gorvDllPath), &info) || !info.dli_fname) {
      // out gives up its contents, so a path from an earlier call is not taken for the answer.
      KvArray_destruct(out);
      return;
    }
    // With a buffer supplied, realpath allocates nothing that would need freeing. It makes the
    // path absolute and resolves links; when it fails, the loader's own name, which may be
    // relative, is used instead.
    char resolved[PATH_MAX];
    *out = KvString(realpath(info.dli_fname, resolved) ? resolved : info.dli_fname);
  });
}

void gorvDllVersion(KvVersion* out) {
  if (out) guardedVoid([&] { *out = libraryVersion(); });
}

// No mapper is needed because the logger belongs to the whole library. Null puts it back to the
// state set at loading.
void gorvSetDebugLogger(Journaller* logger) { karvex::setGorvLogger(logger); }
