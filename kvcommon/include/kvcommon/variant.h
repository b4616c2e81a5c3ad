// A tagged value of one of fourteen kinds, named by an ASCII letter, with conversions between the
// kinds, a text form and a binary form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvcommon/binaryobject.h"
#include "kvcommon/intlist.h"
#include "kvcommon/label.h"
#include "kvcommon/matrix.h"
#include "kvcommon/matrixarray.h"
#include "kvcommon/quaternion.h"
#include "kvcommon/tensor.h"
#include "kvcommon/vector.h"
#include "kvtypes/kvarray.h"

class Variant {
 public:
  enum Type {
    Empty = 0,
    MatrixArrayType = 'A',
    Bool = 'B',
    Double = 'F',
    Int32 = 'I',
    Int64 = 'J',
    IntListType = 'L',
    MatrixType = 'M',
    BinaryType = 'N',
    QuaternionType = 'Q',
    String = 'S',      ///< text of at most 255 characters
    LongString = 'T',  ///< text of at most 16383 characters
    LabelListType = 'U',
    VectorType = 'V',
    TensorType = 'Y'
  };
  static const std::size_t shortTextCapacity = 256;
  static const std::size_t longTextCapacity = 16384;

  Variant() : m_data(nullptr), m_type(Empty), m_reference(false) { m_slot.j = 0; }
  explicit Variant(double value);
  explicit Variant(int64_t value);
  explicit Variant(const karvex::Matrix& value);
  explicit Variant(const karvex::Quaternion& value);
  explicit Variant(const karvex::Vector& value);
  explicit Variant(const karvex::Tensor& value);
  /// A value of kind code copied from source (its binary form of `size` bytes when binary).
  Variant(int code, const void* source, bool binary = false, std::size_t size = 0);
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  ~Variant();

  /// A Variant that reads and writes an object of kind code that it does not own; assigning
  /// another kind converts into the referenced object.
  static Variant reference(int code, void* data);

  /// Sets kind and value; see the kinds' rules for texts, references and in-place assignment.
  /// source is a value of the kind, or with binary its binary form of size bytes (refused when
  /// truncated). code 0 with a source assigns in the current kind; without one it empties.
  void set(int code, const void* source, bool binary = false, std::size_t size = 0);
  void setText(const char* text) { set(String, text); }

  int type() const { return m_type; }
  bool isEmpty() const { return m_type == Empty; }
  bool isReference() const { return m_reference; }
  const void* data() const { return m_data; }
  /// "MatrixArray", "bool", "double", ... ; empty for other codes.
  static const char* typeName(int code);
  const char* text() const;

  karvex::Matrix& matrix() const;
  karvex::Quaternion& quaternion() const;
  karvex::Vector& vector() const;

  bool toBool() const;
  double toDouble() const;
  int32_t toInt32() const;
  int64_t toInt64() const;
  karvex::IntList toIntList() const;
  karvex::LabelList toLabelList() const;
  karvex::Matrix toMatrix() const;
  MatrixArray toMatrixArray() const;
  karvex::Quaternion toQuaternion() const;
  karvex::Tensor toTensor() const;
  karvex::Vector toVector() const;

  /// Appends the text form; integers in hexadecimal when asked.
  void toString(std::string& text, bool hexadecimal = false) const;
  /// Appends the code letter, ":" and the text form; nothing for an empty Variant.
  void toTypedString(std::string& text) const;
  /// Appends the code letter and the payload's binary form.
  void serialize(KvByteArray& bytes) const;
  /// Size of the binary form of the payload alone; writes it when out is not null.
  std::size_t writePayload(void* out) const;

 private:
  void release();
  void create(int code, const void* source, bool binary, std::size_t size);
  void assignInPlace(const void* source, bool binary, std::size_t size);
  void assignToReference(int code, const void* source, bool binary, std::size_t size);
  void storeText(const char* text);

  union Slot {
    bool b;
    int32_t i;
    int64_t j;
    double f;
  } m_slot;
  void* m_data;
  int32_t m_type;
  bool m_reference;
};
