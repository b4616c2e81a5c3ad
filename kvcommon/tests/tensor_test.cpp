/*
 * Checks the shape arithmetic, storage ownership and the binary and text forms of a dense array of
 * doubles. The last index varies fastest, so a stride is the product of the later dimensions. The
 * reading test also feeds damaged headers, which must be refused without changing the target.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kvcommon/tensor.h"

using karvex::Tensor;

namespace {

TEST(Tensor, ShapeStridesAndCount) {
  const Tensor t{2, 3, 4};
  ASSERT_EQ(t.order(), 3u);
  // Shape 2, 3, 4 gives strides 3*4 = 12, then 4, then 1.
  EXPECT_EQ(t.strides()[0], 12u);
  EXPECT_EQ(t.strides()[1], 4u);
  EXPECT_EQ(t.strides()[2], 1u);
  EXPECT_EQ(t.count(), 24u);
  // 8 bytes for the order, 3*8 for the dimensions and 24*8 for the values.
  EXPECT_EQ(t.writeBinary(nullptr), 8u + 24u + 192u);

  // Plain empty braces would pick the default constructor, whose tensor holds 0 values; order 0
  // given by an empty list holds 1.
  const Tensor scalar(std::initializer_list<std::size_t>{});
  EXPECT_EQ(scalar.order(), 0u);
  EXPECT_EQ(scalar.count(), 1u);
  const Tensor empty;
  EXPECT_EQ(empty.count(), 0u);

  const uint32_t dims32[2] = {2, 5};
  Tensor t32(2, dims32);
  EXPECT_EQ(t32.count(), 10u);
  EXPECT_EQ(t32.flags() & Tensor::OwnsData, Tensor::OwnsData);
}

TEST(Tensor, CopyMoveAndSetDims) {
  Tensor a{2, 2};
  const double v[4] = {1, -2, 3, 0.5};
  a.copyFrom(v);
  Tensor b = a;
  b.data()[0] = 9;
  EXPECT_EQ(a.data()[0], 1.0);
  EXPECT_EQ(a.maxValue(), 3.0);
  EXPECT_EQ(a.minValue(), -2.0);
  Tensor c = std::move(b);
  // Reading b after the move is deliberate: the source must be left as an empty tensor.
  EXPECT_EQ(b.order(), 0u);
  EXPECT_EQ(b.count(), 0u);
  EXPECT_EQ(c.data()[0], 9.0);
  c = c;
  EXPECT_EQ(c.data()[0], 9.0);
  c = a;
  EXPECT_EQ(c.data()[0], 1.0);

  // Same count keeps the data; a new count gets fresh storage.
  const std::size_t flat[1] = {4};
  c.setDims(1, flat);
  EXPECT_EQ(c.order(), 1u);
  EXPECT_EQ(c.data()[3], 0.5);
  const std::size_t bigger[2] = {3, 3};
  c.setDims(2, bigger);
  EXPECT_EQ(c.count(), 9u);
  EXPECT_EQ(c.strides()[0], 3u);

  double external[2] = {4, 5};
  const uint64_t d1[1] = {2};
  {
    // Flags of 0 leave out OwnsData, so the tensor must not free this array, which lives on the
    // stack.
    Tensor view(1, d1, external, 0);
    EXPECT_EQ(view.data()[1], 5.0);
  }
  EXPECT_EQ(external[1], 5.0);  // not owned, not freed
}

TEST(Tensor, BinaryRoundTripAndReshapeOnRead) {
  Tensor a{2, 3, 4};
  for (std::size_t i = 0; i < a.count(); ++i) a.data()[i] = static_cast<double>(i) * 0.25;
  std::vector<unsigned char> bytes(a.writeBinary(nullptr));
  EXPECT_EQ(a.writeBinary(bytes.data()), 224u);
  Tensor b{5, 5};
  EXPECT_EQ(b.readBinary(bytes.data(), bytes.size()), 224u);
  ASSERT_EQ(b.order(), 3u);
  EXPECT_EQ(b.dims()[2], 4u);
  EXPECT_EQ(b.strides()[0], 12u);
  EXPECT_EQ(b.count(), 24u);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), 24 * sizeof(double)), 0);

  EXPECT_THROW(b.readBinary(bytes.data(), bytes.size() - 1), KvException);
  // An absurd order or dims must be refused before anything is allocated.
  std::vector<unsigned char> bad(bytes);
  // In 64 bits 8 + 8 * hugeOrder wraps round to 0, so a size check that only multiplies and adds
  // would let it pass.
  const uint64_t hugeOrder = UINT64_MAX / 2;
  std::memcpy(bad.data(), &hugeOrder, 8);
  EXPECT_THROW(b.readBinary(bad.data(), bad.size()), KvException);
  bad = bytes;
  // Two dimensions of 2^40 multiply to 2^80, which also wraps to 0. They overwrite the first two
  // dimensions, which start at byte 8.
  const uint64_t hugeDim = uint64_t(1) << 40;
  std::memcpy(bad.data() + 8, &hugeDim, 8);
  std::memcpy(bad.data() + 16, &hugeDim, 8);
  EXPECT_THROW(b.readBinary(bad.data(), bad.size()), KvException);
  EXPECT_EQ(b.count(), 24u);  // unchanged after refused input
}

TEST(Tensor, TextForm) {
  Tensor t{1, 2};
  t.data()[0] = 1.5;
  t.data()[1] = 2;
  KvString text;
  EXPECT_EQ(t.appendText(text), 12u);
  // Order, dimensions and values are separated by colons, and each value is followed by a space:
  // 12 characters.
  EXPECT_EQ(text.toStdString(), "2:1,2:1.5 2 ");
}

}  // namespace
