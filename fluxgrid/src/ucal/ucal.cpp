/*
 * Keeps calibration-style records as fixed-size byte images and finds their fields through one
 * table. The list KARVEX_UCAL_FIELDS is expanded three times: into the table kFields, into neutral
 * accessors of the base Ucal, and into UcalRecord accessors that look up the offset for their
 * layout and hand the bytes to a Codec. Layouts 0 to 3 belong to Ucal3 to Ucal6, and a negative
 * offset means that the layout lacks the field. save passes the image through scrambleBytes, load
 * does so on request.
 */
#include "fluxgrid/ucal.h"

#include <cstring>

#include "fluxgrid/scramble.h"
#include "ucalcodec.h"

namespace karvex {

namespace {

// Neutral values of fields that a record does not carry.
template <typename Kind>
typename Kind::Get absent() {
  // Value-initialised, so numbers are 0 and pointers null; class types get their default
  // constructor.
  return typename Kind::Get();
}
// Describes a kind for the field table. elementBytes 0 means that the width is not fixed by the
// kind's type, so ucalFieldBytes works it out. This general case serves kinds with a single value.
template <typename Kind>
struct Shape {
  static const int elementBytes = 0;
  static const int elements = 1;
};
template <typename T>
struct Shape<UcalIntegerKind<T>> {
  static const int elementBytes = sizeof(T);
  static const int elements = 1;
};
template <>
struct Shape<UcalTriple> {
  static const int elementBytes = 0;
  static const int elements = 3;
};
template <>
struct Shape<UcalMatrix> {
  static const int elementBytes = 0;
  static const int elements = 9;
};
template <>
struct Shape<UcalPair> {
  static const int elementBytes = 0;
  static const int elements = 2;
};
template <>
struct Shape<UcalQuaternion> {
  static const int elementBytes = 0;
  static const int elements = 4;
};
// A block counts as one element of N bytes, so ucalFieldBytes can return elementBytes as it
// stands.
template <int N>
struct Shape<UcalBlock<N>> {
  static const int elementBytes = N;
  static const int elements = 1;
};
template <typename T, uint32_t R, uint32_t C>
struct Shape<UcalGrid<T, R, C>> {
  static const int elementBytes = sizeof(T);
  static const int elements = R * C;
};

#define KARVEX_UCAL_INFO(order, name, Name, Kind, o3, o4, o5, o6, enc, mgr) \
  {#name, Kind::kind, Shape<Kind>::elementBytes, Shape<Kind>::elements, {o3, o4, o5, o6}, #enc[0]},
// Accessors index this table with their order argument, so the list must stay sorted by it without
// gaps. The assertion below checks the number of entries, not their order.
const UcalFieldInfo kFields[] = {KARVEX_UCAL_FIELDS(KARVEX_UCAL_INFO)};
#undef KARVEX_UCAL_INFO
static_assert(sizeof(kFields) / sizeof(kFields[0]) == kUcalFieldCount, "one entry per field");

// Real encoding of a field in a layout: versions 3 and 4 store every real as Real48.
char encodingOf(int order, int layout) { return layout < 2 ? 'R' : kFields[order].encoding56; }

}  // namespace

const UcalFieldInfo* ucalFieldTable() { return kFields; }

// Bytes the field takes in the image, 0 for an unknown layout or a field it lacks. A triple takes
// 3 x 6 = 18 bytes in layouts 0 and 1, and 3 x 4 = 12 in later ones if its encoding is 'F'.
int ucalFieldBytes(const UcalFieldInfo& field, int layout) {
  if (layout < 0 || layout > 3 || field.offset[layout] < 0) return 0;
  switch (field.kind) {
    case UcalKind::Integer:
    case UcalKind::Block:
      return field.elementBytes;
    case UcalKind::Grid:
      return field.elementBytes * field.elements;
    case UcalKind::Quaternion:
      // Four singles whatever the layout, matching the quaternion codec, which ignores the
      // encoding.
      return 16;
    default: {
      const char e = layout < 2 ? 'R' : field.encoding56;
      return ucal::realWidth(e) * field.elements;
    }
  }
}

// The empty record.
Ucal::~Ucal() {}
const uint8_t* Ucal::image() const { return nullptr; }
uint8_t* Ucal::image() { return nullptr; }
int Ucal::size() const { return 0; }
void Ucal::load(const uint8_t*, int, bool) {}
int Ucal::save(uint8_t*) { return 0; }

// On the base class getters return neutral values and setters do nothing, so code holding a Ucal
// can use any field without asking has first.
#define KARVEX_UCAL_DEFAULT_FIELD(order, name, Name, Kind, o3, o4, o5, o6, enc, mgr) \
  bool Ucal::has##Name() const { return false; }                                    \
  Kind::Get Ucal::name() const { return absent<Kind>(); }                           \
  void Ucal::set##Name(Kind::Set) {}
KARVEX_UCAL_FIELDS(KARVEX_UCAL_DEFAULT_FIELD)
#undef KARVEX_UCAL_DEFAULT_FIELD

// Records with an image.
UcalRecord::UcalRecord(int layout, uint16_t versionWord) : m_layout(layout), m_size(kUcalImageSize), m_image{} {
  // Stored low byte first: 0x0501 becomes 01 05 at bytes 28 and 29.
  ucal::writeInt<uint16_t>(m_image + 28, versionWord);
}

const uint8_t* UcalRecord::image() const { return m_image; }
uint8_t* UcalRecord::image() { return m_image; }
int UcalRecord::size() const { return m_size; }

// The length is clamped to 0 .. kUcalImageSize, and null data counts as length 0. size() then
// reports the clamped length, while image bytes beyond it are not overwritten by the copy.
void UcalRecord::load(const uint8_t* data, int length, bool scrambled) {
  int n = length < 0 ? 0 : length > kUcalImageSize ? kUcalImageSize : length;
  if (!data) n = 0;
  m_size = n;
  if (n) std::memcpy(m_image, data, n);
  // Covers the whole image even after a short load. save makes the same call, so reading back a
  // saved buffer relies on scrambleBytes being its own inverse.
  if (scrambled) scrambleBytes(m_image, m_image, kUcalImageSize, 0);
}

// A null buffer just asks for the size. Otherwise the buffer must hold kUcalImageSize bytes,
// however few were loaded.
int UcalRecord::save(uint8_t* buffer) {
  if (buffer) scrambleBytes(m_image, buffer, kUcalImageSize, 0);
  return kUcalImageSize;
}

// An offset below 0 makes the getter fall back to the neutral base value and the setter do
// nothing. Otherwise both use the same offset and encoding, so a value is read the way it was
// written.
#define KARVEX_UCAL_RECORD_FIELD(order, name, Name, Kind, o3, o4, o5, o6, enc, mgr)           \
  bool UcalRecord::has##Name() const { return kFields[order].offset[m_layout] >= 0; }          \
  Kind::Get UcalRecord::name() const {                                                          \
    const int at = kFields[order].offset[m_layout];                                             \
    if (at < 0) return Ucal::name();                                                            \
    return ucal::Codec<Kind>::read(m_image + at, encodingOf(order, m_layout));                  \
  }                                                                                             \
  void UcalRecord::set##Name(Kind::Set value) {                                                 \
    const int at = kFields[order].offset[m_layout];                                             \
    if (at >= 0) ucal::Codec<Kind>::write(m_image + at, encodingOf(order, m_layout), value);    \
  }
KARVEX_UCAL_FIELDS(KARVEX_UCAL_RECORD_FIELD)
#undef KARVEX_UCAL_RECORD_FIELD

Ucal3::Ucal3() : UcalRecord(0, 0x0300) {}
// The first argument selects the offset column and the real encoding, the second goes into the
// image as version word.
Ucal4::Ucal4() : UcalRecord(1, 0x0400) {}
Ucal5::Ucal5() : UcalRecord(2, 0x0501) {}
Ucal6::Ucal6() : UcalRecord(3, 0x0600) {}

// These fill the caller's matrix directly; one that has no data or is too small stays unchanged.
// The offsets are written out for layout 2 instead of coming from kFields, so moving a grid means
// changing both.
void Ucal5::fillGrid1(GenericMatrix<uint16_t>& out) const { ucal::Codec<UcalGrid1Type>::fill(image() + 72, out); }
void Ucal5::fillGrid2(GenericMatrix<uint32_t>& out) const { ucal::Codec<UcalGrid2Type>::fill(image() + 428, out); }
void Ucal5::fillGrid3(GenericMatrix<uint8_t>& out) const { ucal::Codec<UcalGrid3Type>::fill(image() + 468, out); }
void Ucal5::fillGrid4(GenericMatrix<uint8_t>& out) const { ucal::Codec<UcalGrid4Type>::fill(image() + 1314, out); }

// The same for layout 3, where the grids lie elsewhere: grid 1 at 64 instead of 72, for example.
void Ucal6::fillGrid1(GenericMatrix<uint16_t>& out) const { ucal::Codec<UcalGrid1Type>::fill(image() + 64, out); }
void Ucal6::fillGrid2(GenericMatrix<uint32_t>& out) const { ucal::Codec<UcalGrid2Type>::fill(image() + 346, out); }
void Ucal6::fillGrid5(GenericMatrix<uint32_t>& out) const { ucal::Codec<UcalGrid5Type>::fill(image() + 994, out); }
void Ucal6::fillGrid6(GenericMatrix<uint16_t>& out) const { ucal::Codec<UcalGrid6Type>::fill(image() + 1014, out); }
void Ucal6::fillGrid7(GenericMatrix<uint32_t>& out) const { ucal::Codec<UcalGrid7Type>::fill(image() + 1176, out); }
void Ucal6::fillGrid4(GenericMatrix<uint8_t>& out) const { ucal::Codec<UcalGrid4Type>::fill(image() + 1186, out); }

}  // namespace karvex
