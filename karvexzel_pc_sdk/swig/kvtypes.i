// The type library's records as the module wraps them. Its flat C functions stay hidden: they take
// raw records and would let Python code free or overrun storage.
%rename("$ignore", regexmatch$name="^Kv[A-Za-z0-9]+_[A-Za-z0-9_]+$", notregexmatch$name="^(KvTime_msleep|KvTimeStamp_nowMs|Kv(Vector|Matrix|Quaternion)_toNdArrayRef|KvCalibratedData_m_(acc|gyr|mag)_(get|set)|KvPayloadMode_[A-Za-z0-9]+)$") "";
%rename("$ignore", regextarget=1) "^g_kv";
%ignore kvNameThisThread;
%ignore KvArrayDescriptor;
%ignore KvSize_npos;

// Raw storage, views over caller memory and unchecked element access are not for Python code.
%ignore KvArray::KvArray(const KvArrayDescriptor*, KvSize, const void*);
%ignore KvArray::m_data;
%ignore KvArray::m_descriptor;
%ignore KvArrayImpl::KvArrayImpl(T*, KvSize, KvDataFlags);
%ignore KvArrayImpl::KvArrayImpl(KvSize, const T*);
%ignore KvArrayImpl::data;
%ignore KvArrayImpl::begin;
%ignore KvArrayImpl::end;
%ignore KvArrayImpl::operator[];
%ignore KvArrayImpl::operator=;
%ignore KvArrayImpl::descriptor;
%ignore KvVector::KvVector(KvReal*, KvSize, KvDataFlags);
%ignore KvVector::KvVector(KvSize, const KvVector&, KvSize);
%ignore KvVector::KvVector(KvSize, const KvReal*);
%ignore KvVector::m_data;
%ignore KvVector::data;
%ignore KvVector::operator[];
%ignore KvVector::operator=;
%ignore KvVector::copyFrom;
%ignore KvVector3::m_storage;
%ignore KvVector3::operator=;
%ignore KvMatrix::KvMatrix(KvSize, KvSize, KvSize, const KvReal*);
%ignore KvMatrix::KvMatrix(KvSize, KvSize, KvSize, KvReal*, KvDataFlags);
%ignore KvMatrix::KvMatrix(KvReal*, KvSize, KvSize, KvSize, KvDataFlags);
%ignore KvMatrix::KvMatrix(KvSize, KvSize, const KvMatrix&, KvSize, KvSize);
%ignore KvMatrix::m_data;
%ignore KvMatrix::data;
%ignore KvMatrix::operator();
%ignore KvMatrix::operator=;
%ignore KvQuaternion::data;
%ignore KvString::KvString(const std::string&);
%ignore KvString::KvString(KvSize, const char*);
// Texts from Python take the text conversion, which keeps every byte (zero bytes too): a C string
// would end at the first zero byte.
%ignore KvString::KvString(const char*);
%ignore KvString::append(const char*);
%ignore KvString::c_str;
%ignore KvString::operator=;
%ignore KvString::operator+=;
%ignore KvString::toStdString;
%ignore KvVersion::operator=;
%ignore KvDeviceId::m_productCode;

// Sizes and shapes change only through the library.
%immutable KvArray::m_size;
%immutable KvArray::m_reserved;
%immutable KvArray::m_flags;
%immutable KvVector::m_size;
%immutable KvVector::m_flags;
%immutable KvMatrix::m_rows;
%immutable KvMatrix::m_cols;
%immutable KvMatrix::m_stride;
%immutable KvMatrix::m_flags;

%rename(__eq__) *::operator==;
%rename(__ne__) *::operator!=;
%rename(__lt__) *::operator<;
%rename(__gt__) *::operator>;

// Comparisons decline on failure like every binary operator (KV_DECLINES_ON_FAILURE).

%include "kvmathclasses.i"
%include "kvrecordhelpers.i"

#define KVTYPES_API extern "C"
%include "kvtypes/kvdefs.h"
%include "kvtypes/kvarray.h"
%include "kvtypes/kvvector.h"
%include "kvtypes/kvmatrix.h"
%include "kvtypes/kvquaternion.h"

%include "kvtext.i"
%include "kvarrays.i"
%include "kvsequenceops.i"

// Element types that their arrays' headers declare after the template instance.
struct KvPortInfo;
struct KvFilterProfile;
struct KvMessage;
struct KvOutputConfiguration;
struct KvSyncSetting;
struct KvDataPacket;
%include "kvtypes/kvoutputtypes.h"

%template(_KvByteArrayImpl) KvArrayImpl<uint8_t, &g_kvByteArrayDescriptor, KvByteArray>;
%template(_KvIntArrayImpl) KvArrayImpl<int, &g_kvIntArrayDescriptor, KvIntArray>;
%template(_KvInt64ArrayImpl) KvArrayImpl<int64_t, &g_kvInt64ArrayDescriptor, KvInt64Array>;
%template(_KvStringImpl) KvArrayImpl<char, &g_kvStringDescriptor, KvString>;
%template(_KvQuaternionArrayImpl) KvArrayImpl<KvQuaternion, &g_kvQuaternionArrayDescriptor, KvQuaternionArray>;
%template(_KvStringOutputTypeArrayImpl) KvArrayImpl<KvStringOutputType, &g_kvStringOutputTypeArrayDescriptor, KvStringOutputTypeArray>;
%template(_KvCanOutputConfigurationArrayImpl) KvArrayImpl<KvCanOutputConfiguration, &g_kvCanOutputConfigurationArrayDescriptor, KvCanOutputConfigurationArray>;
%template(_KvPortInfoArrayImpl) KvArrayImpl<KvPortInfo, &g_kvPortInfoArrayDescriptor, KvPortInfoArray>;
%template(_KvFilterProfileArrayImpl) KvArrayImpl<KvFilterProfile, &g_kvFilterProfileArrayDescriptor, KvFilterProfileArray>;
%template(_KvMessageArrayImpl) KvArrayImpl<KvMessage, &g_kvMessageArrayDescriptor, KvMessageArray>;
%template(_KvOutputConfigurationArrayImpl) KvArrayImpl<KvOutputConfiguration, &g_kvOutputConfigurationArrayDescriptor, KvOutputConfigurationArray>;
%template(_KvSyncSettingArrayImpl) KvArrayImpl<KvSyncSetting, &g_kvSyncSettingArrayDescriptor, KvSyncSettingArray>;
%template(_KvDataPacketPtrArrayImpl) KvArrayImpl<KvDataPacket*, &g_kvDataPacketPtrArrayDescriptor, KvDataPacketPtrArray>;

%include "kvtypes/kvbasicarrays.h"
%include "kvtypes/kvstring.h"
%template(_KvStringArrayImpl) KvArrayImpl<KvString, &g_kvStringArrayDescriptor, KvStringArray>;
%template(_KvDeviceIdArrayImpl) KvArrayImpl<KvDeviceId, &g_kvDeviceIdArrayDescriptor, KvDeviceIdArray>;
%include "kvtypes/kvtime.h"
%include "kvtypes/kvdeviceid.h"
%include "kvtypes/kvversion.h"
%include "kvtypes/kvresultvalue.h"
%include "kvtypes/kvoutputarrays.h"

%ignore KvPortInfo::m_portName;
%ignore KvPortInfo::operator=;
%ignore KvFilterProfile::m_kind;
%ignore KvFilterProfile::m_label;
%ignore KvFilterProfile::operator=;
%ignore KvMessage::m_message;
%ignore KvMessage::m_checksumByte;
%ignore KvMessage::constData;
%ignore KvMessage::operator=;
%ignore KvMatrix3x3::m_storage;
%ignore KvMatrix3x3::operator=;
%ignore KvDataPacket::d;
%ignore KvDataPacket::operator=;
%ignore KvCalibratedData::m_acc;
%ignore KvCalibratedData::m_gyr;
%ignore KvCalibratedData::m_mag;
%include "kvtypes/kvportinfo.h"
%include "kvtypes/kvfilterprofile.h"
%include "kvtypes/kvmessage.h"
%include "kvtypes/kvmatrix3x3.h"
%include "kvtypes/kvdeviceconfig.h"

%ignore KvSocket::operator new;
%ignore KvSocket::operator delete;
%ignore KvSocket::m_state;
%ignore KvCalibratedData::operator=;
%ignore KvFingerData::operator=;
%ignore KvGloveData::operator=;
%ignore KvSdiData::operator=;
%ignore KvGloveData::m_fingerData;
%include "kvtypes/kvcalibrateddata.h"
%include "kvtypes/kvsensordata.h"
%include "kvtypes/kvsocket.h"
%include "kvpacket.i"
%include "kvtypes/kvdatapacket.h"
%include "kvvaluerecords.i"
%include "kvstringforms.i"

%extend KvVersion {
  KvString toKvString() const {
    KvString out;
    KvVersion_toKvString($self, &out);
    return out;
  }
}
// A text is the characters before its terminator, zero bytes among them included: len(), str()
// and c_str() give the same characters after every operation.
%rename(c_str) KvString::kvText;
%extend KvString {
  PyObject* __str__() const { return kvStringToPython(*$self); }
  PyObject* kvText() const { return kvStringToPython(*$self); }
  // At most count - 1 bytes of the text and never more than it holds (its UTF-8 bytes, zero bytes
  // included): KvString(100, "ab") is "ab", KvString(3, "abc") is "ab". A count of 0 takes the whole
  // text; None gives count - 1 zero characters, as the C++ constructor does for a null text.
  KvString(KvSize count, const KvString* countedText) {
    if (!countedText) return new KvString(count, static_cast<const char*>(nullptr));
    const KvSize held = KvString_length(countedText);
    const KvSize taken = count == 0 ? held : std::min(count - 1, held);
    std::unique_ptr<KvString> s(new KvString());
    if (taken > 0) {
      KvString_assign(s.get(), taken + 1, static_cast<const char*>(countedText->m_data));
      if (!s->m_data) throw std::bad_alloc();
    }
    return s.release();
  }
}
%feature("nothread") KvString::__str__;
%feature("nothread") KvString::kvText;

// Glove segments by index, bounds-checked.
KV_INDEXING_EXCEPTIONS(KvGloveData::finger)
%extend KvGloveData {
  KvFingerData* finger(int index) {
    if (index < 0 || index >= KvGloveData::FingerCount) throw std::out_of_range("index out of range");
    return &$self->m_fingerData[index];
  }
}

%{
// Reads no further than the Python source holds: a text or buffer shorter than the requested width
// gives the bytes it has (no terminator), cut at the first blank.
static PyObject* makeNiceProductCode(PyObject* code, int length = 0) {
  const char* bytes = nullptr;
  Py_ssize_t size = 0;
  Py_buffer view;
  bool viewHeld = false;
  if (code == Py_None) {
    bytes = nullptr;
  } else if (PyUnicode_Check(code)) {
    bytes = PyUnicode_AsUTF8AndSize(code, &size);
    if (!bytes) return nullptr;
  } else if (PyObject_GetBuffer(code, &view, PyBUF_SIMPLE) == 0) {
    viewHeld = true;
    bytes = static_cast<const char*>(view.buf);
    size = view.len;
  } else {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "in method 'makeNiceProductCode', argument 1 of type 'char const *'");
    return nullptr;
  }
  std::string text;
  const Py_ssize_t wanted = length <= 0 ? 20 : length;
  const Py_ssize_t n = std::min(wanted, size);
  if (bytes && n > 0) text = makeNiceProductCode(bytes, static_cast<int>(n));
  if (viewHeld) PyBuffer_Release(&view);
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}
%}
%feature("nothread") makeNiceProductCode;
%feature("compactdefaultargs") makeNiceProductCode;
PyObject* makeNiceProductCode(PyObject* code, int length = 0);

%include "kvcopies.i"
