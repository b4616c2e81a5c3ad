// Value records built from numbers, arrays and proxies: Euler angles, pressure, time stamps,
// finger, glove and strapdown data, the message payload setters and the module function swap.

// Constructors and setters that can refuse their values raise ValueError with the reason.
KV_INDEXING_EXCEPTIONS(KvEuler::KvEuler)
KV_INDEXING_EXCEPTIONS(KvFingerData::KvFingerData)
KV_INDEXING_EXCEPTIONS(KvSdiData::KvSdiData)
KV_INDEXING_EXCEPTIONS(KvSdiData::setVelocityIncrement)
KV_INDEXING_EXCEPTIONS(KvMessage::setDataF1220)
KV_INDEXING_EXCEPTIONS(KvMessage::setDataFP1632)
KV_INDEXING_EXCEPTIONS(KvMessage::setDataDouble)
KV_INDEXING_EXCEPTIONS(KvMessage::setDataFPValue)
KV_INDEXING_EXCEPTIONS(swap)

%copyctor KvEuler;
%copyctor KvPressure;
%copyctor KvTimeStamp;
%copyctor KvTimeInfo;
%copyctor KvUShortVector;
%include "kvtypes/kveuler.h"
// The packet's pressure record (declared with the snapshots); its value converts as a real.
struct KvPressure {
  KvReal m_pressure;
  uint8_t m_pressureAge;
};
%extend KvPressure {
  KvPressure() { return new KvPressure(0.0, 255); }  // no reading yet
  KvPressure(KvReal pressure, uint8_t age = 0) { return new KvPressure(pressure, age); }
}
%include "kvtypes/kvtimeinfo.h"
// Its values are reached by index; the raw array would read as a bare pointer into the record.
%ignore KvUShortVector::m_data;
%include "kvtypes/kvushortvector.h"

// Overload order where several forms accept one value: the generator ranks by the typecheck's
// precedence, so the forms that must be tried first get the lower numbers.
%define KV_RANKED_CHECK(TYPE, NAME, ORIGIN, CONVERT, FLAGS, RANK)
%typemap(typecheck, precedence=RANK) TYPE NAME {
  ORIGIN kvCheck($input, (FLAGS) | KVO_CheckOnly);
  $1 = CONVERT(kvCheck, 0) ? 1 : 0;
}
%enddef
// Constructors take no ranked typemaps: of two forms with equal precedence the generator tries
// the later declared first, so the quaternion form is declared before the vector form.
KV_RANKED_CHECK(KvVector&, swapVector, KvVectorOrigin, kvVectorCreateGeneric, 0x030 | KVO_Writable, 90)
KV_RANKED_CHECK(KvQuaternion&, swapQuaternion, KvQuaternionOrigin, kvQuaternionCreateGeneric, 0x028 | KVO_Writable, 91)
KV_RANKED_CHECK(KvMatrix&, swapMatrix, KvMatrixOrigin, kvMatrixCreateGeneric, 0x030 | KVO_Writable, 92)

// One-argument forms in the order: copy, vector (a 1-D array of any length), quaternion proxy.
%extend KvEuler {
  KvEuler(const KvQuaternion& eulerQuaternion) {
    const KvQuaternion& q = eulerQuaternion;
    KvEuler* e = new KvEuler();
    KvEuler_fromQuaternion(e, &q);
    return e;
  }
  KvEuler(const KvVector& eulerVector) {
    const KvVector& v = eulerVector;
    if (v.m_size < 3) {
      char text[96];
      std::snprintf(text, sizeof(text), "KvEuler needs 3 values, got %zu", static_cast<size_t>(v.m_size));
      throw std::invalid_argument(text);
    }
    return new KvEuler(v.m_data[0], v.m_data[1], v.m_data[2]);
  }
  KvEuler* fromQuaternion(const KvQuaternion& q) {
    KvEuler_fromQuaternion($self, &q);
    return $self;
  }
  // A NaN difference is not greater than the tolerance.
  bool isEqual(const KvEuler& other, KvReal tolerance) const {
    if (std::fabs($self->m_roll - other.m_roll) > tolerance) return false;
    if (std::fabs($self->m_pitch - other.m_pitch) > tolerance) return false;
    return !(std::fabs($self->m_yaw - other.m_yaw) > tolerance);
  }
}

%ignore KvTimeStamp::KvTimeStamp(int64_t);
%extend KvTimeStamp {
  KvTimeStamp(KvReal seconds) { return new KvTimeStamp(kvSecondsToMs(seconds)); }
  KvTimeStamp(const KvTimeInfo& info) {
    KvTimeStamp* t = new KvTimeStamp();
    KvTimeStamp_fromTimeInfo(t, &info);
    return t;
  }
  void setSecTime(KvReal seconds) { $self->m_msTime = kvSecondsToMs(seconds); }
}

%extend KvFingerData {
  KvFingerData(const KvQuaternion& q, const KvVector& v, const KvVector& m, uint16_t flags) {
    kvRequireThreeValues(v, "the velocity increment");
    kvRequireThreeValues(m, "the magnetic field");
    KvFingerData* f = new KvFingerData();
    f->m_orientationIncrement = q;
    KvVector_copy(&f->m_velocityIncrement, &v);
    KvVector_copy(&f->m_mag, &m);
    f->m_flags = flags;
    return f;
  }
  KvVector3* mag() { return &$self->m_mag; }
}

%extend KvGloveData {
  KvGloveData(uint16_t frameNumber, uint16_t validSampleFlags, const KvFingerDataList& fingers) {
    KvGloveData* g = new KvGloveData();
    g->m_frameNumber = frameNumber;
    g->m_validSampleFlags = validSampleFlags;
    for (int i = 0; i < KvGloveData::FingerCount; ++i) g->m_fingerData[i] = fingers[static_cast<size_t>(i)];
    return g;
  }
  KvSize fingerSegmentCount() const { return KvGloveData::FingerCount; }
}

%extend KvSdiData {
  KvSdiData(const KvQuaternion& q, const KvVector& v) {
    kvRequireThreeValues(v, "the velocity increment");
    KvSdiData* d = new KvSdiData();
    d->m_orientationIncrement = q;
    KvVector_copy(&d->m_velocityIncrement, &v);
    return d;
  }
  void setOrientationIncrement(const KvQuaternion& q) {
    if (&q != &$self->m_orientationIncrement) $self->m_orientationIncrement = q;
  }
  void setVelocityIncrement(const KvVector& v) {
    kvRequireThreeValues(v, "the velocity increment");
    KvVector_copy(&$self->m_velocityIncrement, &v);
  }
}

%extend KvMessage {
  void setDataF1220(KvReal value, KvSize offset = 0) { kvCheckMessageWrite(KvMessage_setDataF1220($self, value, offset)); }
  void setDataFP1632(KvReal value, KvSize offset = 0) { kvCheckMessageWrite(KvMessage_setDataFP1632($self, value, offset)); }
  void setDataDouble(KvReal value, KvSize offset = 0) { kvCheckMessageWrite(KvMessage_setDataDouble($self, value, offset)); }
  void setDataFPValue(int id, KvReal value, KvSize offset = 0) {
    kvCheckMessageWrite(KvMessage_setDataFPValuesById($self, id, &value, offset, 1));
  }
}

// swap: vectors first, so two 1-D arrays are vectors; then quaternions, matrices and records.
%inline %{
void swap(KvVector& swapVector, KvVector& other) { kvSwapVectors(swapVector, other); }
void swap(KvQuaternion& swapQuaternion, KvQuaternion& other) { KvQuaternion_swap(&swapQuaternion, &other); }
void swap(KvMatrix& swapMatrix, KvMatrix& other) { kvSwapMatrices(swapMatrix, other); }
void swap(KvFingerData& a, KvFingerData& b) { if (&a != &b) { KvFingerData t(a); a = b; b = t; } }
void swap(KvGloveData& a, KvGloveData& b) { if (&a != &b) { KvGloveData t(a); a = b; b = t; } }
void swap(KvFilterProfile& a, KvFilterProfile& b) { if (&a != &b) { KvFilterProfile t(a); a = b; b = t; } }
void swap(KvSyncSetting& a, KvSyncSetting& b) { if (&a != &b) { KvSyncSetting t(a); a = b; b = t; } }
%}
