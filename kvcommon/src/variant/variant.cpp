/*
 * Holds one value of a kind chosen at run time, either owned or as a reference to storage of the
 * caller. The value constructors and assignment go through set, which overwrites in place,
 * converts into a reference, or releases and creates anew. Owned scalars live inside the object
 * and other kinds on the heap, with m_data pointing to the value in both cases, so code that moves
 * a payload must take care of that pointer. Binary input is parsed into a temporary first, and
 * serialize writes the kind's code followed by the same payload form.
 */
#include "kvcommon/variant.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "bytes.h"
#include "kvcommon/kvexception.h"
#include "kvcommon/listforms.h"

using karvex::IntList;
using karvex::LabelList;
using karvex::Matrix;
using karvex::Quaternion;
using karvex::Tensor;
using karvex::Vector;

namespace {

bool isText(int code) { return code == Variant::String || code == Variant::LongString; }
// Kinds whose owned value sits in m_slot, so m_data points into the Variant itself and must be set
// again when the payload moves to another one.
bool isScalar(int code) {
  return code == Variant::Bool || code == Variant::Double || code == Variant::Int32 || code == Variant::Int64;
}

// Copies at most capacity - 1 characters and the terminator.
void copyText(char* buffer, std::size_t capacity, const char* text) {
  // Reads no further than capacity - 1 characters, so a longer text is cut and need not be
  // terminated within that range. The capacity must be at least 1.
  const std::size_t n = strnlen(text, capacity - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
}

}  // namespace

// Delegating to the default constructor first gives set an empty Variant to start from. It also
// means the destructor runs if set throws.
Variant::Variant(double value) : Variant() { set(Double, &value); }
Variant::Variant(int64_t value) : Variant() { set(Int64, &value); }
Variant::Variant(const Matrix& value) : Variant() { set(MatrixType, &value); }
Variant::Variant(const Quaternion& value) : Variant() { set(QuaternionType, &value); }
Variant::Variant(const Vector& value) : Variant() { set(VectorType, &value); }
Variant::Variant(const Tensor& value) : Variant() { set(TensorType, &value); }
Variant::Variant(int code, const void* source, bool binary, std::size_t size) : Variant() {
  set(code, source, binary, size);
}

Variant::Variant(const Variant& other) : Variant() {
  // A copy of a reference is another reference to the same storage, not a copy of the value. An
  // owned value is duplicated, and a scalar ends up in this object's own slot.
  if (other.m_reference) {
    m_data = other.m_data;
    m_type = other.m_type;
    m_reference = true;
  } else {
    set(other.m_type, other.m_data);
  }
}

Variant& Variant::operator=(const Variant& other) {
  // Unlike copying, assignment to a reference keeps it a reference: the new value is written
  // through to the storage it points to, converted if the kinds differ.
  if (this != &other) set(other.m_type, other.m_data);
  return *this;
}

Variant::~Variant() { release(); }

// The caller keeps ownership, and data must outlive the result and its copies. Nothing checks that
// code matches what data points to. A text buffer must have the full capacity of its kind, 256 or
// 16384 bytes, because storeText writes up to that limit. Null data gives an empty Variant.
Variant Variant::reference(int code, void* data) {
  Variant v;
  if (!data) return v;
  v.m_data = data;
  v.m_type = code;
  v.m_reference = true;
  return v;
}

const char* Variant::typeName(int code) {
  switch (code) {
    case MatrixArrayType: return "MatrixArray";
    case Bool: return "bool";
    case Double: return "double";
    case Int32: return "int32_t";
    case Int64: return "int64_t";
    case IntListType: return "Integer list";
    case MatrixType: return "Matrix";
    case BinaryType: return "Binary object";
    case QuaternionType: return "Quaternion";
    case String:
    case LongString: return "String";
    case LabelListType: return "String list";
    case VectorType: return "Vector";
    case TensorType: return "Tensor";
    default: return "";
  }
}

// Gives an empty text rather than null for other kinds. The pointer leads into the current buffer,
// so it must not be kept across a change of the Variant.
const char* Variant::text() const { return isText(m_type) && m_data ? static_cast<const char*>(m_data) : ""; }

// Hands out the stored matrix itself without converting, so writes through the result change the
// Variant, or the caller's object if this is a reference. quaternion and vector work the same way.
Matrix& Variant::matrix() const {
  if (m_type != MatrixType || !m_data) throw KvException("Contained data is not a Matrix");
  return *static_cast<Matrix*>(m_data);
}
Quaternion& Variant::quaternion() const {
  if (m_type != QuaternionType || !m_data) throw KvException("Contained data is not a Quaternion");
  return *static_cast<Quaternion*>(m_data);
}
Vector& Variant::vector() const {
  if (m_type != VectorType || !m_data) throw KvException("Contained data is not a Vector");
  return *static_cast<Vector*>(m_data);
}

void Variant::release() {
  // A reference just forgets its pointer. For owned data m_type selects the matching delete, so it
  // must still name the kind that was allocated.
  if (!m_reference && m_data) {
    switch (m_type) {
      case MatrixArrayType: delete static_cast<MatrixArray*>(m_data); break;
      case IntListType: delete static_cast<IntList*>(m_data); break;
      case MatrixType: delete static_cast<Matrix*>(m_data); break;
      case BinaryType: delete static_cast<BinaryObject*>(m_data); break;
      case QuaternionType: delete static_cast<Quaternion*>(m_data); break;
      case String:
      case LongString: delete[] static_cast<char*>(m_data); break;
      case LabelListType: delete static_cast<LabelList*>(m_data); break;
      case VectorType: delete static_cast<Vector*>(m_data); break;
      case TensorType: delete static_cast<Tensor*>(m_data); break;
      default: break;  // scalars live in the slot
    }
  }
  // Back to the empty state, so a second release has nothing to free and the next set takes the
  // create path.
  m_data = nullptr;
  m_type = Empty;
  m_reference = false;
  m_slot.j = 0;
}

void Variant::set(int code, const void* source, bool binary, std::size_t size) {
  if (m_type != Empty) {
    // Same kind: overwrite in place, which keeps a reference attached. Code Empty with a source
    // means that the source has the kind already held. A null source of the same kind leaves the
    // value as it is.
    if (code == m_type || (code == Empty && source)) {
      if (source) assignInPlace(source, binary, size);
      return;
    }
    // A reference cannot change its kind. Setting an Int64 on a Double reference converts the
    // number, while an owned Double is released and becomes an Int64.
    if (m_reference) {
      assignToReference(code, source, binary, size);
      return;
    }
    // The old value is gone before the new one is built, so source must not point into it, and a
    // failing create does not bring it back.
    release();
  }
  if (code != Empty) create(code, source, binary, size);
}

void Variant::storeText(const char* text) {
  // Short texts live in a 256-byte buffer (S), longer ones in a 16384-byte one (T).
  const std::size_t length = strnlen(text, longTextCapacity);
  // The length decides the kind: 255 characters plus the terminator fill the short buffer exactly,
  // and 256 need the long one. From 16384 characters on, the text is cut to 16383.
  const int code = length < shortTextCapacity ? String : LongString;
  const std::size_t capacity = code == String ? shortTextCapacity : longTextCapacity;
  // The caller's buffer cannot be exchanged, so the text is cut to fit the kind the reference was
  // made with: 300 characters written to a String reference leave 255.
  if (m_reference) {
    copyText(static_cast<char*>(m_data), m_type == String ? shortTextCapacity : longTextCapacity, text);
    return;
  }
  if (m_type != code || !m_data) {
    // Allocated before the old buffer is deleted, so a failed allocation keeps the previous text.
    // An owned text may switch between String and LongString here.
    char* buffer = new char[capacity];
    buffer[0] = 0;
    if (isText(m_type)) delete[] static_cast<char*>(m_data);
    m_data = buffer;
    m_type = code;
  }
  copyText(static_cast<char*>(m_data), capacity, text);
}

void Variant::create(int code, const void* source, bool binary, std::size_t size) {
  if (binary && source) {
    // Read into a fresh value of the kind, then take it over.
    Variant empty(code, nullptr);
    // Input that is cut short throws here, while the half-made value is still in the temporary,
    // and this Variant stays empty.
    empty.assignInPlace(source, true, size);
    std::swap(m_slot, empty.m_slot);
    std::swap(m_data, empty.m_data);
    std::swap(m_type, empty.m_type);
    // After the swap a scalar's m_data still points to the slot of the temporary, which is about
    // to be destroyed. For an Int32 of 7, the 7 is already in our m_slot and just the pointer
    // needs correcting.
    if (isScalar(m_type)) m_data = &m_slot;
    if (isScalar(empty.m_type)) empty.m_data = &empty.m_slot;
    return;
  }
  // Set ahead of the allocations below. If one of them throws, m_data has not been assigned, and
  // release skips a null pointer whatever the kind.
  m_type = code;
  switch (code) {
    case MatrixArrayType: m_data = new MatrixArray(source ? *static_cast<const MatrixArray*>(source) : MatrixArray()); break;
    case Bool: m_slot.b = source ? *static_cast<const bool*>(source) : false; m_data = &m_slot; break;
    case Double: m_slot.f = source ? *static_cast<const double*>(source) : 0.0; m_data = &m_slot; break;
    case Int32: m_slot.i = source ? *static_cast<const int32_t*>(source) : 0; m_data = &m_slot; break;
    case Int64: m_slot.j = source ? *static_cast<const int64_t*>(source) : 0; m_data = &m_slot; break;
    case IntListType: m_data = source ? new IntList(*static_cast<const IntList*>(source)) : new IntList(); break;
    case MatrixType: m_data = source ? new Matrix(*static_cast<const Matrix*>(source)) : new Matrix(); break;
    case BinaryType: m_data = source ? new BinaryObject(*static_cast<const BinaryObject*>(source)) : new BinaryObject(); break;
    case QuaternionType:
      // Without a source the four components are zero, which is not the identity rotation.
      m_data = source ? new Quaternion(*static_cast<const Quaternion*>(source)) : new Quaternion(0.0, 0.0, 0.0, 0.0);
      break;
    case String:
    case LongString:
      // Makes storeText see no earlier buffer to reuse or delete. It then picks the kind by
      // length, so "abc" passed with code LongString becomes a String.
      m_type = Empty;
      try {
        storeText(source ? static_cast<const char*>(source) : "");
      } catch (...) {
        m_type = Empty;
        throw;
      }
      if (!source && code == LongString) {
        // An empty long text keeps the kind asked for.
        delete[] static_cast<char*>(m_data);
        // Cleared before the next allocation, because if that throws, release would otherwise
        // delete the same buffer a second time.
        m_data = nullptr;
        char* buffer = new char[longTextCapacity];
        buffer[0] = 0;
        m_data = buffer;
        m_type = LongString;
      }
      break;
    case LabelListType: m_data = source ? new LabelList(*static_cast<const LabelList*>(source)) : new LabelList(); break;
    case VectorType: m_data = source ? new Vector(*static_cast<const Vector*>(source)) : new Vector(); break;
    case TensorType: m_data = source ? new Tensor(*static_cast<const Tensor*>(source)) : new Tensor(); break;
    default: m_data = nullptr; break;  // unknown codes carry no payload
  }
}

// Overwrites the held value without changing who owns it. The source must be of the kind in
// m_type, either as an object or, with binary set, as its payload without the leading code byte
// that serialize adds.
void Variant::assignInPlace(const void* source, bool binary, std::size_t size) {
  if (binary) {
    // Each case parses into a local value and then calls this method again with binary off. A
    // truncated form therefore throws before the held value is touched. The Reader serves the
    // scalars and texts; the other kinds check the size themselves.
    karvex::bytes::Reader r(source, size, typeName(m_type));
    switch (m_type) {
      case MatrixArrayType: { MatrixArray v; v.readBinary(source, size); assignInPlace(&v, false, 0); return; }
      // A bool takes one byte in the form, and a nonzero value reads as true.
      case Bool: { const bool v = r.read<uint8_t>() != 0; assignInPlace(&v, false, 0); return; }
      case Double: { const double v = r.read<double>(); assignInPlace(&v, false, 0); return; }
      case Int32: { const int32_t v = r.read<int32_t>(); assignInPlace(&v, false, 0); return; }
      case Int64: { const int64_t v = r.read<int64_t>(); assignInPlace(&v, false, 0); return; }
      case IntListType: { IntList v; karvex::readBinary(v, source, size); assignInPlace(&v, false, 0); return; }
      case MatrixType: { Matrix v; v.readBinary(source, size); assignInPlace(&v, false, 0); return; }
      case BinaryType: { BinaryObject v; v.readBinary(source, size); assignInPlace(&v, false, 0); return; }
      case QuaternionType: { Quaternion v; v.readBinary(source, size); assignInPlace(&v, false, 0); return; }
      case String:
      case LongString: { const std::string v = r.readText(); assignInPlace(v.c_str(), false, 0); return; }
      case LabelListType: { LabelList v; karvex::readBinary(v, source, size); assignInPlace(&v, false, 0); return; }
      case VectorType: { Vector v; v.readBinary(source, size); assignInPlace(&v, false, 0); return; }
      case TensorType: { Tensor v; v.readBinary(source, size); assignInPlace(&v, false, 0); return; }
      default: return;
    }
  }
  switch (m_type) {
    case MatrixArrayType: *static_cast<MatrixArray*>(m_data) = *static_cast<const MatrixArray*>(source); break;
    case Bool: *static_cast<bool*>(m_data) = *static_cast<const bool*>(source); break;
    case Double: *static_cast<double*>(m_data) = *static_cast<const double*>(source); break;
    case Int32: *static_cast<int32_t*>(m_data) = *static_cast<const int32_t*>(source); break;
    case Int64: *static_cast<int64_t*>(m_data) = *static_cast<const int64_t*>(source); break;
    case IntListType: *static_cast<IntList*>(m_data) = *static_cast<const IntList*>(source); break;
    case MatrixType: *static_cast<Matrix*>(m_data) = *static_cast<const Matrix*>(source); break;
    case BinaryType: *static_cast<BinaryObject*>(m_data) = *static_cast<const BinaryObject*>(source); break;
    case QuaternionType: {
      // Copies just the four components through the plain KvQuaternion type, so the source need
      // not be a full Quaternion.
      const KvQuaternion& q = *static_cast<const KvQuaternion*>(source);
      KvQuaternion& target = *static_cast<KvQuaternion*>(m_data);
      target.m_w = q.m_w;
      target.m_x = q.m_x;
      target.m_y = q.m_y;
      target.m_z = q.m_z;
      break;
    }
    case String:
    // Goes through storeText rather than a plain copy, since the new length may call for the other
    // buffer size.
    case LongString: storeText(static_cast<const char*>(source)); break;
    case LabelListType: *static_cast<LabelList*>(m_data) = *static_cast<const LabelList*>(source); break;
    case VectorType: *static_cast<Vector*>(m_data) = *static_cast<const Vector*>(source); break;
    case TensorType: *static_cast<Tensor*>(m_data) = *static_cast<const Tensor*>(source); break;
    default: break;
  }
}

void Variant::assignToReference(int code, const void* source, bool binary, std::size_t size) {
  try {
    // The source is first built as an owned value of its own kind, so the referenced storage is
    // untouched until a conversion has succeeded. Each case then converts to the kind of the
    // reference and writes through m_data.
    const Variant value(code, source, binary, size);
    switch (m_type) {
      case Bool: { const bool v = value.toBool(); assignInPlace(&v, false, 0); break; }
      case Double: { const double v = value.toDouble(); assignInPlace(&v, false, 0); break; }
      case Int32: { const int32_t v = value.toInt32(); assignInPlace(&v, false, 0); break; }
      case Int64: { const int64_t v = value.toInt64(); assignInPlace(&v, false, 0); break; }
      case IntListType: { const IntList v = value.toIntList(); assignInPlace(&v, false, 0); break; }
      case LabelListType: { const LabelList v = value.toLabelList(); assignInPlace(&v, false, 0); break; }
      case MatrixType: { const Matrix v = value.toMatrix(); assignInPlace(&v, false, 0); break; }
      case QuaternionType: { const Quaternion v = value.toQuaternion(); assignInPlace(&v, false, 0); break; }
      case VectorType: { const Vector v = value.toVector(); assignInPlace(&v, false, 0); break; }
      case TensorType: { const Tensor v = value.toTensor(); assignInPlace(&v, false, 0); break; }
      case MatrixArrayType: {
        MatrixArray& target = *static_cast<MatrixArray*>(m_data);
        try {
          MatrixArray shaped = target;  // keep the array intact when splitting fails
          // First tries to split one matrix over the shapes already present: a 6x4 matrix fills an
          // array of three 2x4 ones. If the sizes do not fit, the fallback below replaces the
          // whole array, and its count and shapes may change.
          shaped.fromMatrix(value.toMatrix());
          target = shaped;
        } catch (const KvException&) {
          target = value.toMatrixArray();
        }
        break;
      }
      case BinaryType: throw KvException("Type does not allow conversion to BinaryObject");
      case LongString:
        // Either text kind is accepted. A value of another kind leaves the text unchanged without
        // an error.
        if (isText(value.m_type)) assignInPlace(value.text(), false, 0);
        break;
      default: break;  // S and kinds without a conversion stay as they are
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory is passed on as it is, so it is not reported as a mismatch of kinds.
    throw;
  } catch (...) {
    // Replaces whatever was thrown above, including the BinaryType refusal, with one message
    // naming both kinds, such as "expected Matrix got String".
    throw KvException(std::string("Reference type mismatch, expected ") + typeName(m_type) + " got " + typeName(code));
  }
}

// Writes the value without its code byte and returns the size; a null target just counts.
// serialize calls it twice and relies on both passes giving the same size. A Double takes 8 bytes,
// and the text "abc" takes 4 with its terminator.
std::size_t Variant::writePayload(void* out) const {
  karvex::bytes::Writer w(out);
  switch (m_type) {
    case MatrixArrayType: return static_cast<const MatrixArray*>(m_data)->writeBinary(out);
    case Bool: w.write<uint8_t>(*static_cast<const bool*>(m_data) ? 1 : 0); break;
    case Double: w.write<double>(*static_cast<const double*>(m_data)); break;
    case Int32: w.write<int32_t>(*static_cast<const int32_t*>(m_data)); break;
    case Int64: w.write<int64_t>(*static_cast<const int64_t*>(m_data)); break;
    case IntListType: return karvex::writeBinary(*static_cast<const IntList*>(m_data), out);
    case MatrixType: return static_cast<const Matrix*>(m_data)->writeBinary(out);
    case BinaryType: return static_cast<const BinaryObject*>(m_data)->writeBinary(out);
    case QuaternionType: return static_cast<const Quaternion*>(m_data)->writeBinary(out);
    case String:
    case LongString: w.writeBytes(text(), std::strlen(text()) + 1); break;
    case LabelListType: return karvex::writeBinary(*static_cast<const LabelList*>(m_data), out);
    case VectorType: return static_cast<const Vector*>(m_data)->writeBinary(out);
    case TensorType: return static_cast<const Tensor*>(m_data)->writeBinary(out);
    default: break;
  }
  return w.size();
}

void Variant::serialize(KvByteArray& bytes) const {
  const char code = static_cast<char>(m_type);
  // An empty Variant or a code without a name adds nothing, not even the code byte.
  if (m_type == Empty || typeName(m_type)[0] == 0) return;
  // Measured first, then filled behind the code byte: an Int32 gives 1 + 4 = 5 bytes. Building the
  // form completely before the append means that an error while writing it leaves bytes untouched.
  std::vector<uint8_t> form(1 + writePayload(nullptr));
  form[0] = static_cast<uint8_t>(code);
  writePayload(form.data() + 1);
  KvArray_appendItems(&bytes, form.size(), form.data());
  // The form has at least one byte, so an array without data after the append means its allocation
  // failed.
  if (!bytes.m_data) throw std::bad_alloc();
}

// Appends to text and leaves what is already there. The hexadecimal flag affects the two integer
// kinds: an Int32 of 255 gives "0xFF", and -1 gives "0xFFFFFFFF" because the bits are printed
// unsigned. Cases that fill piece break out to the final append; the others append themselves and
// return.
void Variant::toString(std::string& text, bool hexadecimal) const {
  char piece[64];
  switch (m_type) {
    case MatrixArrayType: static_cast<const MatrixArray*>(m_data)->appendText(text); return;
    case Bool: text += *static_cast<const bool*>(m_data) ? "Y" : "N"; return;
    case Double: std::snprintf(piece, sizeof(piece), "%.16g", *static_cast<const double*>(m_data)); break;
    case Int32:
      std::snprintf(piece, sizeof(piece), hexadecimal ? "0x%X" : "%d", *static_cast<const int32_t*>(m_data));
      break;
    case Int64:
      std::snprintf(piece, sizeof(piece), hexadecimal ? "0x%llX" : "%lld",
                    static_cast<long long>(*static_cast<const int64_t*>(m_data)));
      break;
    case IntListType: karvex::appendText(*static_cast<const IntList*>(m_data), text); return;
    case BinaryType: static_cast<const BinaryObject*>(m_data)->appendText(text); return;
    case String:
    case LongString: text += this->text(); return;
    case LabelListType: karvex::appendText(*static_cast<const LabelList*>(m_data), text); return;
    case MatrixType:
    case QuaternionType:
    case VectorType:
    case TensorType: {
      // These kinds write their text to a KvString, so it is collected there and then added to the
      // std::string.
      KvString payload;
      if (m_type == MatrixType) static_cast<const Matrix*>(m_data)->appendText(payload);
      if (m_type == QuaternionType) static_cast<const Quaternion*>(m_data)->appendText(payload);
      if (m_type == VectorType) static_cast<const Vector*>(m_data)->appendText(payload);
      if (m_type == TensorType) static_cast<const Tensor*>(m_data)->appendText(payload);
      text += payload.c_str();
      return;
    }
    default: return;
  }
  text += piece;
}

// Puts the kind's code character and a colon before the value, so a reader can tell an integer 1
// from a double 1, which toString prints alike. Integers are written in decimal here, and an empty
// Variant adds nothing.
void Variant::toTypedString(std::string& text) const {
  if (m_type == Empty) return;
  text += static_cast<char>(m_type);
  text += ':';
  toString(text, false);
}
