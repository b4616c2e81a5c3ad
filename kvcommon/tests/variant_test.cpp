/*
 * Checks how Variant converts, prints, serializes, copies and refers to values of other types. One
 * map of named sources feeds two tests: the conversion table sends a source through a named
 * conversion, and the round trip writes it to bytes and reads it back. Results are compared as
 * typed text, and an exception becomes text too, so a refusal is expected in the same way as a
 * value. The remaining tests build their own values to pin down exact bytes, text layouts, string
 * buffers and references.
 */
#include "kvcommon/variant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kvcommon/kvexception.h"

using karvex::IntList;
using karvex::Label;
using karvex::LabelList;
using karvex::Matrix;
using karvex::Quaternion;
using karvex::Tensor;
using karvex::Vector;

namespace {

// Takes the values row by row and places them through m_stride, because a row in memory may be
// longer than cols: with cols 2, value 3 goes to row 1, column 1, at m_stride + 1. The caller must
// pass at least rows * cols values, as the vector is read without a check.
Matrix matrixOf(KvSize rows, KvSize cols, std::vector<double> values) {
  Matrix m(rows, cols);
  for (KvSize i = 0; i < rows * cols; ++i) m.m_data[(i / cols) * m.m_stride + i % cols] = values[i];
  return m;
}

IntList intsOf(std::vector<unsigned> values) {
  IntList l;
  for (unsigned v : values) l.append(v);
  return l;
}

LabelList labelsOf(std::vector<const char*> values) {
  LabelList l;
  for (const char* v : values) l.append(Label(v));
  return l;
}

template <typename T>
Variant make(int code, const T& value) {
  return Variant(code, &value);
}

// Named sources for the conversion table.
std::map<std::string, Variant> sources() {
  // A key starts with the letter of the type's typed text (F for double, M for Matrix, Y for
  // Tensor), and the rest hints at the value: L2000 is the list 2 0 0 0, not the number 2000.
  std::map<std::string, Variant> s;
  s["B1"] = make(Variant::Bool, true);
  s["F2.5"] = Variant(2.5);
  s["F-2.5"] = Variant(-2.5);
  s["Fnan"] = Variant(std::nan(""));
  s["I-7"] = make(Variant::Int32, int32_t(-7));
  s["J5e9"] = Variant(int64_t(5000000000LL));
  s["L2000"] = make(Variant::IntListType, intsOf({2, 0, 0, 0}));
  s["L7"] = make(Variant::IntListType, intsOf({7}));
  s["M2.5"] = Variant(matrixOf(1, 1, {2.5}));
  s["Mcol"] = Variant(matrixOf(3, 1, {1.5, -2.5, 3}));
  s["M2x2"] = Variant(matrixOf(2, 2, {1, 2, 3, 4}));
  s["V3"] = Variant(Vector(3, std::vector<double>{1, 2, 3}.data()));
  s["V2.5"] = Variant(Vector(1, std::vector<double>{2.5}.data()));
  s["Q"] = Variant(Quaternion(1, 0, 0, 0));
  s["Q0"] = Variant(Quaternion(0, 0, 0, 0));
  s["S12.5abc"] = Variant(Variant::String, "12.5abc");
  s["S 42x"] = Variant(Variant::String, " 42x");
  s["Swords"] = Variant(Variant::String, "a  b\tc");
  s["S"] = Variant(Variant::String, "");
  s["U3.5"] = make(Variant::LabelListType, labelsOf({"3.5"}));
  s["Uabc"] = make(Variant::LabelListType, labelsOf({"a", "b", "c"}));
  // These 8 bytes are read back as the double 1.5 in the table, while int32 refuses the same
  // object for its size. The map outlives d, so the Variant has to hold its own bytes.
  const double d = 1.5;
  s["N8"] = make(Variant::BinaryType, BinaryObject(&d, 8));
  s["N0"] = make(Variant::BinaryType, BinaryObject());
  const std::size_t dims3[3] = {2, 1, 2};
  Tensor t3;
  // copyFrom takes no count, so the dimensions must be set first: 2 x 1 x 2 asks for four numbers,
  // which the conversion to MatrixArray splits into two 1 x 2 matrices.
  t3.setDims(3, dims3);
  const double values[4] = {1, 2, 3, 4.75};
  t3.copyFrom(values);
  s["Y3"] = Variant(t3);
  const std::size_t dims1[1] = {1};
  Tensor t1;
  t1.setDims(1, dims1);
  t1.copyFrom(values + 3);
  s["Y4.75"] = Variant(t1);
  MatrixArray a;
  a.matrices.push_back(matrixOf(1, 1, {-2.5}));
  s["A-2.5"] = make(Variant::MatrixArrayType, a);
  return s;
}

// The result's typed text, or "!" and the exception's message.
std::string convert(const Variant& v, const std::string& target) {
  try {
    // A misspelled target matches none of the branches and returns an empty string, which differs
    // from all expected texts in the table, so the row fails instead of passing unnoticed.
    std::string out;
    if (target == "bool") make(Variant::Bool, v.toBool()).toTypedString(out);
    if (target == "double") Variant(v.toDouble()).toTypedString(out);
    if (target == "int32") make(Variant::Int32, v.toInt32()).toTypedString(out);
    if (target == "int64") Variant(v.toInt64()).toTypedString(out);
    if (target == "IntList") make(Variant::IntListType, v.toIntList()).toTypedString(out);
    if (target == "LabelList") make(Variant::LabelListType, v.toLabelList()).toTypedString(out);
    if (target == "Matrix") Variant(v.toMatrix()).toTypedString(out);
    if (target == "MatrixArray") make(Variant::MatrixArrayType, v.toMatrixArray()).toTypedString(out);
    if (target == "Quaternion") Variant(v.toQuaternion()).toTypedString(out);
    if (target == "Tensor") Variant(v.toTensor()).toTypedString(out);
    if (target == "Vector") Variant(v.toVector()).toTypedString(out);
    return out;
  } catch (const KvException& e) {
    // An error code other than KRV_ERROR adds a suffix that no row expects, so the table checks
    // the code along with the message.
    return std::string("!") + e.what() + (e.code() == KRV_ERROR ? "" : " (code)");
  }
}

struct Case {
  const char* source;
  const char* target;
  const char* expected;
};

// Rounding depends on both source and target. For int32 a double rounds (2.5 gives 3) and a matrix
// element truncates (2.5 gives 2). For IntList it is the other way round: the double -2.5 becomes
// -2, stored unsigned as 4294967294, while -2.5 in Mcol becomes -3, stored as 4294967293.
// Narrowing an int64 keeps the low 32 bits: 5000000000 - 4294967296 = 705032704. NaN gives false
// as bool and 0 as int32.
const Case kConversions[] = {
    // bool
    {"F2.5", "bool", "B:Y"}, {"Fnan", "bool", "B:N"}, {"L2000", "bool", "B:Y"}, {"M2x2", "bool", "B:Y"},
    {"Q", "bool", "B:Y"}, {"Q0", "bool", "B:N"}, {"S", "bool", "B:N"}, {"N0", "bool", "B:N"},
    {"Uabc", "bool", "B:Y"}, {"A-2.5", "bool", "B:Y"},
    // double
    {"B1", "double", "F:1"}, {"I-7", "double", "F:-7"}, {"L7", "double", "F:7"}, {"M2.5", "double", "F:2.5"},
    {"M2x2", "double", "!Size does not allow conversion to scalar"}, {"U3.5", "double", "F:3.5"},
    {"N8", "double", "F:1.5"}, {"S12.5abc", "double", "F:12.5"}, {"Y4.75", "double", "F:4.75"},
    {"A-2.5", "double", "F:-2.5"}, {"Q", "double", "!Type does not allow conversion to scalar"},
    {"L2000", "double", "!Size does not allow conversion to scalar"},
    // int32: doubles round half away from zero, elements of matrices truncate
    {"F2.5", "int32", "I:3"}, {"F-2.5", "int32", "I:-3"}, {"M2.5", "int32", "I:2"}, {"V2.5", "int32", "I:2"},
    {"A-2.5", "int32", "I:-2"}, {"Y4.75", "int32", "I:4"}, {"J5e9", "int32", "I:705032704"},
    {"S 42x", "int32", "I:42"}, {"U3.5", "int32", "I:3"}, {"B1", "int32", "I:1"},
    {"N8", "int32", "!Size does not allow conversion to scalar"}, {"Q", "int32", "!Type does not allow conversion to scalar"},
    {"Fnan", "int32", "I:0"},
    // int64
    {"M2.5", "int64", "J:3"}, {"V2.5", "int64", "J:3"}, {"A-2.5", "int64", "J:-3"}, {"Y4.75", "int64", "J:4"},
    {"S 42x", "int64", "J:42"}, {"S12.5abc", "int64", "J:12"}, {"Swords", "int64", "J:0"},
    {"J5e9", "int64", "J:5000000000"}, {"Q", "int64", "!Type does not allow conversion to scalar"},
    // IntList
    {"B1", "IntList", "L:1: 1"}, {"F-2.5", "IntList", "L:1: 4294967294"}, {"J5e9", "IntList", "L:1: 705032704"},
    {"V3", "IntList", "L:3: 1 2 3"}, {"Q", "IntList", "L:4: 1 0 0 0"}, {"Mcol", "IntList", "L:3: 2 4294967293 3"},
    {"M2x2", "IntList", "!Size does not allow conversion to IntList"},
    {"S12.5abc", "IntList", "!Type does not allow conversion to IntList"},
    // LabelList
    {"B1", "LabelList", "U:1: true"}, {"F2.5", "LabelList", "U:1: 2.500000"}, {"I-7", "LabelList", "U:1: -7"},
    {"L2000", "LabelList", "U:4: 2 0 0 0"}, {"M2x2", "LabelList", "U:4: 1.000000 2.000000 3.000000 4.000000"},
    {"Swords", "LabelList", "U:3: a b c"}, {"N8", "LabelList", "!Type does not allow conversion to LabelList"},
    // Matrix
    {"F2.5", "Matrix", "M:1,1: 2.5 "}, {"L2000", "Matrix", "M:1,4: 2 0 0 0 "}, {"V3", "Matrix", "M:1,3: 1 2 3 "},
    {"Q", "Matrix", "M:3,3: 1 0 0 0 1 0 0 0 1 "}, {"Y3", "Matrix", "!Order does not allow conversion to Matrix"},
    {"Y4.75", "Matrix", "M:1,1: 4.75 "}, {"S", "Matrix", "!Type does not allow conversion to Matrix"},
    // MatrixArray
    {"Y3", "MatrixArray", "A:2: 1,2: 1 2 1,2: 3 4.75 "}, {"F2.5", "MatrixArray", "A:1: 1,1: 2.5 "},
    // Quaternion
    {"L2000", "Quaternion", "Q:1 0 0 0 "}, {"M2x2", "Quaternion", "!Size does not allow conversion to Quaternion"},
    {"V3", "Quaternion", "!Size does not allow conversion to Quaternion"},
    {"S", "Quaternion", "!Type does not allow conversion to Quaternion"},
    // Tensor
    {"F2.5", "Tensor", "Y:1:1:2.5 "}, {"M2x2", "Tensor", "Y:2:2,2:1 2 3 4 "}, {"Q", "Tensor", "Y:1:4:1 0 0 0 "},
    {"S", "Tensor", "!Type does not allow conversion to Tensor"},
    // Vector
    {"I-7", "Vector", "V:1: -7 "}, {"L2000", "Vector", "V:4: 2 0 0 0 "}, {"Mcol", "Vector", "V:3: 1.5 -2.5 3 "},
    {"M2x2", "Vector", "!Size does not allow conversion to Vector"},
    {"Y3", "Vector", "!Order does not allow conversion to Vector"},
    {"Uabc", "Vector", "!Type does not allow conversion to Vector"},
};

}  // namespace

TEST(Variant, ConversionTable) {
  const auto s = sources();
  for (const Case& c : kConversions) {
    ASSERT_TRUE(s.count(c.source)) << c.source;
    EXPECT_EQ(convert(s.at(c.source), c.target), c.expected) << c.source << " -> " << c.target;
  }
}

TEST(Variant, EveryKindRoundTripsThroughItsBinaryForm) {
  for (const auto& [name, v] : sources()) {
    KvByteArray bytes;
    v.serialize(bytes);
    ASSERT_GT(bytes.size(), 0u) << name;
    EXPECT_EQ(bytes[0], v.type()) << name;
    // The first byte is the type code and goes in as its own argument, so the payload starts one
    // byte later and has size() - 1 bytes. For an int32 that is 4 of 5 bytes, and the loop below
    // tries lengths 0 to 3.
    const Variant back(bytes[0], bytes.data() + 1, true, bytes.size() - 1);
    std::string before, after;
    v.toTypedString(before);
    back.toTypedString(after);
    if (name != "Fnan") {
      EXPECT_EQ(before, after) << name;
    }
    // Every shorter input is refused.
    for (std::size_t n = 0; n + 1 < bytes.size(); ++n)
      EXPECT_THROW(Variant(bytes[0], bytes.data() + 1, true, n), KvException) << name << " cut to " << n;
  }
}

TEST(Variant, GoldenBinaryForms) {
  KvByteArray bytes;
  // serialize appends, so the four forms stand one after another in the same array. The int32 has
  // its low byte first. An empty label list ends after its count of 0, while a filled one goes on
  // with the labels, joined by a space, and a closing 0 byte.
  make(Variant::Int32, int32_t(5)).serialize(bytes);
  make(Variant::LabelListType, LabelList()).serialize(bytes);
  make(Variant::LabelListType, labelsOf({"ab", "c"})).serialize(bytes);
  Variant(Variant::String, "hi").serialize(bytes);
  const std::vector<uint8_t> expected = {'I', 5, 0, 0, 0, 'U', 0, 0, 0, 0, 'U', 2, 0, 0, 0, 'a', 'b', ' ', 'c', 0,
                                         'S', 'h', 'i', 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
}

TEST(Variant, TextForms) {
  auto text = [](const Variant& v, bool hex = false) {
    std::string s;
    v.toString(s, hex);
    return s;
  };
  std::string typed;
  Variant(0.5).toTypedString(typed);
  make(Variant::Bool, true).toTypedString(typed);
  EXPECT_EQ(typed, "F:0.5B:Y");
  EXPECT_EQ(text(make(Variant::Int32, int32_t(255)), true), "0xFF");
  EXPECT_EQ(text(Variant(int64_t(-1)), true), "0xFFFFFFFFFFFFFFFF");
  EXPECT_EQ(text(Variant(0.1)), "0.1");
  EXPECT_EQ(text(make(Variant::IntListType, intsOf({1, 2}))), "2: 1 2");
  EXPECT_EQ(text(make(Variant::LabelListType, LabelList())), "0: ");
  const uint8_t raw[3] = {0x00, 0xAB, 0x7f};
  EXPECT_EQ(text(make(Variant::BinaryType, BinaryObject(raw, 3))), "3:00AB7F");
  EXPECT_EQ(text(Variant()), "");
  EXPECT_STREQ(Variant::typeName('U'), "String list");
  // An unknown code yields an empty string and not null, which EXPECT_STREQ would tell apart.
  EXPECT_STREQ(Variant::typeName('Z'), "");
}

// The length picks the type at construction and again in setText: 256 characters need LongString,
// ten go back to String. Text beyond 16383 characters is cut without an exception, so a text of
// 20000 loses 3617.
TEST(Variant, TextsChooseTheirBufferByLength) {
  Variant v(Variant::String, std::string(256, 'x').c_str());
  EXPECT_EQ(v.type(), Variant::LongString);
  v.setText("ten chars!");
  EXPECT_EQ(v.type(), Variant::String);
  EXPECT_STREQ(v.text(), "ten chars!");
  const std::string huge(20000, 'y');
  v.setText(huge.c_str());
  EXPECT_EQ(v.type(), Variant::LongString);
  EXPECT_EQ(std::strlen(v.text()), 16383u);
}

TEST(Variant, AccessorsAndCopies) {
  Variant m(matrixOf(2, 1, {1, 2}));
  EXPECT_EQ(m.matrix().m_rows, 2u);
  try {
    m.vector();
    FAIL();
  } catch (const KvException& e) {
    EXPECT_STREQ(e.what(), "Contained data is not a Vector");
  }
  Variant copy(m);
  copy.matrix().m_data[0] = 9;
  EXPECT_EQ(m.matrix().m_data[0], 1);  // owned copies are independent
  copy = Variant(2.0);
  EXPECT_EQ(copy.type(), Variant::Double);
  copy.set(0, nullptr);
  EXPECT_TRUE(copy.isEmpty());
}

TEST(Variant, ReferencesConvertIntoTheReferencedObject) {
  double target = 0;
  Variant ref = Variant::reference(Variant::Double, &target);
  // The int32 4 is converted to the reference's own type and written straight to target, which
  // must therefore outlive ref.
  ref = make(Variant::Int32, int32_t(4));
  EXPECT_EQ(target, 4.0);
  EXPECT_EQ(ref.type(), Variant::Double);

  Matrix m = matrixOf(1, 1, {0});
  Variant mref = Variant::reference(Variant::MatrixType, &m);
  // Writing through the reference reshapes m from 1 x 1 to 1 x 2 to fit the vector.
  mref = Variant(Vector(2, std::vector<double>{5, 6}.data()));
  EXPECT_EQ(m.m_cols, 2u);
  EXPECT_EQ(m.m_data[1], 6.0);

  BinaryObject blob;
  Variant bref = Variant::reference(Variant::BinaryType, &blob);
  try {
    // No conversion leads from a double to a BinaryObject here, so the assignment throws and names
    // both types.
    bref = Variant(1.0);
    FAIL();
  } catch (const KvException& e) {
    EXPECT_STREQ(e.what(), "Reference type mismatch, expected Binary object got double");
  }
  // Destroying references leaves the objects alone.
  Variant copy(mref);
  // Copying a reference gives another reference, unlike the copy of owned data in the test above.
  // Locals are destroyed in reverse order, so the references go before m and blob, which would be
  // freed twice if a reference deleted its object.
  EXPECT_TRUE(copy.isReference());
}
