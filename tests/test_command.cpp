// The station's byte vocabulary, checked on its worked examples.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "rw2300/rw2300.h"

namespace {

struct AddressCase {
    int address;
    std::array<unsigned char, 4> bytes;
    std::array<unsigned char, 4> acks;
};

// An address is encoded as its low four hex digits, highest first, each as 0x82 plus four times
// the digit; the acknowledgement is 0x10 times the position plus the digit. For 0x346 the digits
// are 0, 3, 4 and 6: the 3 at position 1 gives 0x82 + 12 = 0x8E, acknowledged as 0x13.
const AddressCase address_cases[] = {
    {0x346, {0x82, 0x8E, 0x92, 0x9A}, {0x00, 0x13, 0x24, 0x36}},
    {0x6B2, {0x82, 0x9A, 0xAE, 0x8A}, {0x00, 0x16, 0x2B, 0x32}},
    {0x016, {0x82, 0x82, 0x86, 0x9A}, {0x00, 0x10, 0x21, 0x36}},
    {0x0000, {0x82, 0x82, 0x82, 0x82}, {0x00, 0x10, 0x20, 0x30}},
    {0xFFFF, {0xBE, 0xBE, 0xBE, 0xBE}, {0x0F, 0x1F, 0x2F, 0x3F}},
    {0x7FFF0346, {0x82, 0x8E, 0x92, 0x9A}, {0x00, 0x13, 0x24, 0x36}},  // high bits ignored
    {-1, {0xBE, 0xBE, 0xBE, 0xBE}, {0x0F, 0x1F, 0x2F, 0x3F}},
};

TEST(AddressEncoding, BytesAndAcknowledgements) {
    for (const auto &c : address_cases) {
        std::array<unsigned char, 4> bytes{};
        address_encoder(c.address, bytes.data());
        EXPECT_EQ(bytes, c.bytes) << std::hex << c.address;
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(command_check0123(&bytes[k], k), c.acks[k])
                << std::hex << c.address << " " << k;
    }
}

TEST(AddressEncoding, EveryNibbleAtEveryPositionAcknowledgesAsPositionAndValue) {
    // Multiplying by 0x1111 puts the same digit in all four places: v = 11 gives 0xBBBB, whose
    // third byte must be acknowledged as 0x2B.
    for (int v = 0; v < 16; ++v) {
        std::array<unsigned char, 4> bytes{};
        address_encoder(v * 0x1111, bytes.data());
        for (int k = 0; k < 4; ++k) EXPECT_EQ(command_check0123(&bytes[k], k), 0x10 * k + v);
    }
}

TEST(CountEncoding, CountByteAndAcknowledgement) {
    struct {
        int n;
        unsigned char byte, ack;
    } cases[] = {
        {1, 0xC6, 0x31}, {2, 0xCA, 0x32}, {10, 0xEA, 0x3A}, {15, 0xFE, 0x3F}, {16, 0x02, 0x40}};
    // The count byte is 0xC2 plus four times n, kept to eight bits: 16 makes 0x102, so 0x02
    // remains. The acknowledgement is 0x30 + n, which for 16 runs on to 0x40.
    for (const auto &c : cases) {
        EXPECT_EQ(numberof_encoder(c.n), c.byte) << c.n;
        EXPECT_EQ(command_check4(c.n), c.ack) << c.n;
    }
}

TEST(DataEncoding, EncodeConstantPlusFourTimesValue) {
    const unsigned char values[] = {5, 0, 15, 9};
    unsigned char out[4] = {};
    // With this constant a value v becomes 0x42 + 4v, so 5 gives 0x56 and 15 gives 0x7E.
    data_encoder(4, ENC_NIBBLE_WRITE, values, out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4),
              (std::vector<unsigned char>{0x56, 0x42, 0x7E, 0x66}));
    const unsigned char zero[] = {0};
    data_encoder(1, ENC_FLAG_ON, zero, out);
    EXPECT_EQ(out[0], 0x12);
    data_encoder(1, ENC_FLAG_OFF, zero, out);
    EXPECT_EQ(out[0], 0x32);
}

TEST(DataEncoding, NothingWrittenForNoValues) {
    const unsigned char values[] = {1, 2};
    // The 0xAA filler would show a write by either call, with a zero or a negative count.
    unsigned char out[2] = {0xAA, 0xAA};
    data_encoder(0, ENC_NIBBLE_WRITE, values, out);
    data_encoder(-3, ENC_NIBBLE_WRITE, values, out);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[1], 0xAA);
}

TEST(Checksum, SumModulo256) {
    const unsigned char two[] = {0x45, 0x03};
    EXPECT_EQ(data_checksum(two, 2), 0x48);
    // Fifteen times 255 is 3825, or 0xEF1, of which the low byte 0xF1 is kept.
    std::vector<unsigned char> ff(15, 0xFF);
    EXPECT_EQ(data_checksum(ff.data(), 15), 0xF1);
    EXPECT_EQ(data_checksum(two, 0), 0);
    EXPECT_EQ(data_checksum(two, -1), 0);
}

}  // namespace
