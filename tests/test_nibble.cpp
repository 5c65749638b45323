// The block accessors every decoder uses.
#include <gtest/gtest.h>

#include <array>

#include "rw2300/nibble.h"

namespace {

// Position p picks byte p / 2, low half first, so 0x37 yields 7 at position 0 and 3 at position 1.
TEST(Nibble, LowHalfAtEvenPositionHighHalfAtOdd) {
    const std::array<unsigned char, 2> b{0x37, 0x51};
    EXPECT_EQ(nibble::at(b, 0), 7);
    EXPECT_EQ(nibble::at(b, 1), 3);
    EXPECT_EQ(nibble::at(b, 2), 1);
    EXPECT_EQ(nibble::at(b, 3), 5);
}

TEST(Nibble, DecimalAcrossByteBoundaryAndWithoutValidation) {
    // Digits 5, 0, 2, 4 starting in the high half of b[0]; then units 2, tens 10.
    const std::array<unsigned char, 4> b{0x50, 0x20, 0x24, 0xA2};
    EXPECT_EQ(nibble::decimal(b, 1, 4), 4205);
    // The digit 0xA is weighted as ten and not rejected: 2 + 10 * 10 = 102.
    EXPECT_EQ(nibble::decimal(b, 6, 2), 102);
}

// The first nibble weighs least: C, E, A, 3 give 0x3AEC, and starting at position 1 drops the C,
// leaving 0x3AE.
TEST(Nibble, BinaryLeastSignificantFirst) {
    const std::array<unsigned char, 2> b{0xEC, 0x3A};
    EXPECT_EQ(nibble::binary(b, 0, 4), 0x3AECu);
    EXPECT_EQ(nibble::binary(b, 1, 3), 0x3AEu);
}

// Two digits per field, units first, and 2000 is added to the year: 4, 0 becomes 2004.
TEST(Nibble, Timestamp) {
    // Nibbles 5,4,3,1,1,3,2,1,4,0.
    const std::array<unsigned char, 5> b{0x45, 0x13, 0x31, 0x12, 0x04};
    station_timestamp t = nibble::timestamp(b, 0);
    EXPECT_EQ(t.minute, 45);
    EXPECT_EQ(t.hour, 13);
    EXPECT_EQ(t.day, 31);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.year, 2004);
}

}  // namespace
