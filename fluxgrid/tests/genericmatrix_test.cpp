#include <gtest/gtest.h>

#include "fluxgrid/genericmatrix.h"

using karvex::GenericMatrix;
using karvex::GenericMatrixF;

TEST(GenericMatrix, FixedSizeInstanceCarriesItsElements) {
  GenericMatrixF<uint16_t, 32, 2> g;
  EXPECT_EQ(g.rows, 32u);
  EXPECT_EQ(g.cols, 2u);
  EXPECT_EQ(g.count, 64u);
  EXPECT_EQ(g.flags, static_cast<uint32_t>(KVDF_FixedSize));
  EXPECT_EQ(g.data, g.elements);
  g.at(5, 1) = 77;
  EXPECT_EQ(g.elements[11], 77);
  GenericMatrixF<uint16_t, 32, 2> copy(g);
  EXPECT_EQ(copy.data, copy.elements);  // a copy never points into its source
  EXPECT_EQ(copy.elements[11], 77);
}

TEST(GenericMatrix, OwnershipFlagsDecideStorage) {
  uint8_t buffer[4] = {1, 2, 3, 4};
  {
    GenericMatrix<uint8_t> empty(0, 4, buffer, KVDF_FixedSize);
    EXPECT_EQ(empty.flags, static_cast<uint32_t>(KVDF_FixedSize | KVDF_Empty));
    EXPECT_EQ(empty.data, buffer);
  }
  GenericMatrix<uint8_t> managed(2, 2, buffer, KVDF_Managed);
  EXPECT_NE(managed.data, buffer);
  buffer[3] = 9;
  EXPECT_EQ(managed.at(1, 1), 4);
  GenericMatrix<uint8_t> copy(managed);
  EXPECT_NE(copy.data, managed.data);
  EXPECT_THROW(GenericMatrix<uint32_t>(2, 2, nullptr, KVDF_FixedSize), std::bad_alloc);
  EXPECT_THROW(GenericMatrix<uint32_t>(2, 2, nullptr, 0), std::bad_alloc);
}
