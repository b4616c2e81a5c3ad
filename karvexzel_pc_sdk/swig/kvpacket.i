// Data packets: vector, quaternion and matrix items as new float64 arrays, setters from arrays,
// buffers and proxies; calibrated-data members as writable views of the record's own storage.
%{
namespace {
// A packet its owner retired holds nothing: say so instead of handing out zeros.
void kvCheckPacket(const KvDataPacket* p) {
  if (p && KvDataPacket_isRetired(p))
    throw std::logic_error("KvDataPacket used after its owner released it; copy packets you keep");
}

KvVector kvPacketVector(const KvDataPacket* p, KvVector* (*get)(const KvDataPacket*, KvVector*)) {
  kvCheckPacket(p);
  KvVector out;
  const KvVector* r = get(p, &out);
  return r ? KvVector(*r) : KvVector();
}

KvQuaternion kvPacketQuaternion(const KvDataPacket* p, int coordinateSystem, bool own) {
  kvCheckPacket(p);
  KvQuaternion out(0.0, 0.0, 0.0, 0.0);
  const KvDataIdentifier cs =
      own ? KvDataPacket_coordinateSystemOrientation(p) : static_cast<KvDataIdentifier>(static_cast<uint32_t>(coordinateSystem));
  const KvQuaternion* r = KvDataPacket_orientationQuaternion(p, &out, cs);
  return r ? *r : out;
}

KvMatrix kvPacketMatrix(const KvDataPacket* p, int coordinateSystem, bool own) {
  kvCheckPacket(p);
  KvMatrix out;
  const KvDataIdentifier cs =
      own ? KvDataPacket_coordinateSystemOrientation(p) : static_cast<KvDataIdentifier>(static_cast<uint32_t>(coordinateSystem));
  const KvMatrix* r = KvDataPacket_orientationMatrix(p, &out, cs);
  return r ? KvMatrix(*r) : KvMatrix();
}

KvVector kvPacketVelocity(const KvDataPacket* p, int coordinateSystem, bool own) {
  kvCheckPacket(p);
  KvVector out;
  const KvDataIdentifier cs =
      own ? KvDataPacket_coordinateSystemVelocity(p) : static_cast<KvDataIdentifier>(static_cast<uint32_t>(coordinateSystem));
  const KvVector* r = KvDataPacket_velocity(p, &out, cs);
  return r ? KvVector(*r) : KvVector();
}
}  // namespace

static PyObject* kvCalibratedMember(PyObject* proxy, int which, const char* method) {
  void* p = nullptr;
  if (!SWIG_IsOK(SWIG_ConvertPtr(proxy, &p, SWIGTYPE_p_KvCalibratedData, 0)) || !p) {
    PyErr_Format(PyExc_TypeError, "in method '%s', argument 1 of type 'KvCalibratedData *'", method);
    return nullptr;
  }
  KvCalibratedData* c = static_cast<KvCalibratedData*>(p);
  KvVector& v = which == 0 ? c->m_acc : which == 1 ? c->m_gyr : c->m_mag;
  npy_intp dims[1] = {static_cast<npy_intp>(v.m_size)};
  return kvAttachBase(kvNewArray(1, dims, nullptr, v.m_data, NPY_ARRAY_CARRAY), proxy, &v);
}
static PyObject* KvCalibratedData_m_acc_get(PyObject* self) { return kvCalibratedMember(self, 0, "KvCalibratedData_m_acc_get"); }
static PyObject* KvCalibratedData_m_gyr_get(PyObject* self) { return kvCalibratedMember(self, 1, "KvCalibratedData_m_gyr_get"); }
static PyObject* KvCalibratedData_m_mag_get(PyObject* self) { return kvCalibratedMember(self, 2, "KvCalibratedData_m_mag_get"); }
// Each member holds exactly three values: another count is refused (ValueError), as the setters of
// the other records refuse it, rather than left to the library, which would keep the old values.
static void kvSetCalibratedMember(KvCalibratedData* self, KvVector3 KvCalibratedData::*member, const KvVector& value,
                                  const char* name) {
  kvRequireThreeValues(value, name);
  if (self) KvVector_copy(&(self->*member), &value);
}
static void KvCalibratedData_m_acc_set(KvCalibratedData* self, const KvVector& kvMemberValue) {
  kvSetCalibratedMember(self, &KvCalibratedData::m_acc, kvMemberValue, "m_acc");
}
static void KvCalibratedData_m_gyr_set(KvCalibratedData* self, const KvVector& kvMemberValue) {
  kvSetCalibratedMember(self, &KvCalibratedData::m_gyr, kvMemberValue, "m_gyr");
}
static void KvCalibratedData_m_mag_set(KvCalibratedData* self, const KvVector& kvMemberValue) {
  kvSetCalibratedMember(self, &KvCalibratedData::m_mag, kvMemberValue, "m_mag");
}
%}
KV_INDEXING_EXCEPTIONS(KvCalibratedData_m_acc_set)
KV_INDEXING_EXCEPTIONS(KvCalibratedData_m_gyr_set)
KV_INDEXING_EXCEPTIONS(KvCalibratedData_m_mag_set)

// Members are written from a proxy or a wrapped buffer only (no float).
KV_RECORD_ARGUMENT(const KvVector& kvMemberValue, KvVectorOrigin, kvVectorCreateGeneric, 0x030, , false)

%feature("nothread") KvCalibratedData_m_acc_get;
%feature("nothread") KvCalibratedData_m_gyr_get;
%feature("nothread") KvCalibratedData_m_mag_get;
PyObject* KvCalibratedData_m_acc_get(PyObject* self);
PyObject* KvCalibratedData_m_gyr_get(PyObject* self);
PyObject* KvCalibratedData_m_mag_get(PyObject* self);
void KvCalibratedData_m_acc_set(KvCalibratedData* self, const KvVector& kvMemberValue);
void KvCalibratedData_m_gyr_set(KvCalibratedData* self, const KvVector& kvMemberValue);
void KvCalibratedData_m_mag_set(KvCalibratedData* self, const KvVector& kvMemberValue);

%extend KvCalibratedData {
  %pythoncode %{
    m_acc = property(lambda self: KvCalibratedData_m_acc_get(self), lambda self, v: KvCalibratedData_m_acc_set(self, v))
    m_gyr = property(lambda self: KvCalibratedData_m_gyr_get(self), lambda self, v: KvCalibratedData_m_gyr_set(self, v))
    m_mag = property(lambda self: KvCalibratedData_m_mag_get(self), lambda self, v: KvCalibratedData_m_mag_set(self, v))
  %}
}

%define KV_PACKET_VECTOR_GETTER(NAME)
  KvVector NAME() const { return kvPacketVector($self, KvDataPacket_##NAME); }
%enddef
%define KV_PACKET_VECTOR_SETTER(SETTER)
  void SETTER(const KvVector& v) { kvCheckPacket($self); KvDataPacket_##SETTER($self, &v); }
%enddef

%rename(setTemperature) KvDataPacket::kvSetTemperature;
%rename(setAltitude) KvDataPacket::kvSetAltitude;
%rename(setAltitudeMsl) KvDataPacket::kvSetAltitudeMsl;
%extend KvDataPacket {
  KV_PACKET_VECTOR_GETTER(velocityIncrement)
  KV_PACKET_VECTOR_GETTER(calibratedAcceleration)
  KV_PACKET_VECTOR_GETTER(calibratedGyroscopeData)
  KV_PACKET_VECTOR_GETTER(calibratedMagneticField)
  KV_PACKET_VECTOR_GETTER(correctedMagneticField)
  KV_PACKET_VECTOR_GETTER(freeAcceleration)
  KV_PACKET_VECTOR_GETTER(positionLLA)
  KV_PACKET_VECTOR_GETTER(latitudeLongitude)
  KV_PACKET_VECTOR_GETTER(accelerationHR)
  KV_PACKET_VECTOR_GETTER(rateOfTurnHR)
  KV_PACKET_VECTOR_GETTER(rawAccelerationConverted)
  KV_PACKET_VECTOR_GETTER(rawGyroscopeDataConverted)
  KV_PACKET_VECTOR_GETTER(rawGyroscopeTemperatureDataConverted)
  KV_PACKET_VECTOR_GETTER(rawMagneticFieldConverted)
  KvQuaternion orientationIncrement() const {
    kvCheckPacket($self);
    KvQuaternion out(0.0, 0.0, 0.0, 0.0);
    const KvQuaternion* r = KvDataPacket_orientationIncrement($self, &out);
    return r ? *r : out;
  }
  KvQuaternion orientationQuaternion(int coordinateSystem) const { return kvPacketQuaternion($self, coordinateSystem, false); }
  KvQuaternion orientationQuaternion() const { return kvPacketQuaternion($self, 0, true); }
  KvMatrix orientationMatrix(int coordinateSystem) const { return kvPacketMatrix($self, coordinateSystem, false); }
  KvMatrix orientationMatrix() const { return kvPacketMatrix($self, 0, true); }
  KvVector velocity(int coordinateSystem) const { return kvPacketVelocity($self, coordinateSystem, false); }
  KvVector velocity() const { return kvPacketVelocity($self, 0, true); }

  KV_PACKET_VECTOR_SETTER(setVelocityIncrement)
  KV_PACKET_VECTOR_SETTER(setCalibratedAcceleration)
  KV_PACKET_VECTOR_SETTER(setCalibratedGyroscopeData)
  KV_PACKET_VECTOR_SETTER(setCalibratedMagneticField)
  KV_PACKET_VECTOR_SETTER(setCorrectedMagneticField)
  KV_PACKET_VECTOR_SETTER(setFreeAcceleration)
  KV_PACKET_VECTOR_SETTER(setPositionLLA)
  KV_PACKET_VECTOR_SETTER(setLatitudeLongitude)
  KV_PACKET_VECTOR_SETTER(setAccelerationHR)
  KV_PACKET_VECTOR_SETTER(setRateOfTurnHR)
  void setVelocity(const KvVector& v, int coordinateSystem) {
    kvCheckPacket($self);
    KvDataPacket_setVelocity($self, &v, static_cast<KvDataIdentifier>(static_cast<uint32_t>(coordinateSystem)));
  }
  void setOrientationIncrement(const KvQuaternion& q) { kvCheckPacket($self); KvDataPacket_setOrientationIncrement($self, &q); }
  void setOrientationQuaternion(const KvQuaternion& q, int coordinateSystem) {
    kvCheckPacket($self);
    KvDataPacket_setOrientationQuaternion($self, &q, static_cast<KvDataIdentifier>(static_cast<uint32_t>(coordinateSystem)));
  }
  void setOrientationMatrix(const KvMatrix& m, int coordinateSystem) {
    kvCheckPacket($self);
    KvDataPacket_setOrientationMatrix($self, &m, static_cast<KvDataIdentifier>(static_cast<uint32_t>(coordinateSystem)));
  }
  void kvSetTemperature(KvReal x) { kvCheckPacket($self); KvDataPacket_setTemperature($self, x); }
  void kvSetAltitude(KvReal x) { kvCheckPacket($self); KvDataPacket_setAltitude($self, x); }
  void kvSetAltitudeMsl(KvReal x) { kvCheckPacket($self); KvDataPacket_setAltitudeMsl($self, x); }
}
