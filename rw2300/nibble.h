// Internal helpers that read fields out of a block read from the station.
// A block of n bytes read at address A holds nibble A+k at position k: the
// low half of byte k/2 for even k, the high half for odd k.  Every decoder
// goes through these, so no field is ever taken from whole bytes by accident.
#pragma once

#include <span>

#include "rw2300/rw2300.h"

namespace nibble {

// Nibble k of a block.
constexpr int at(std::span<const unsigned char> block, int k) {
    unsigned char b = block[static_cast<size_t>(k / 2)];
    return (k % 2 == 0) ? (b & 0xF) : (b >> 4);
}

// A packed-decimal value of `digits` nibbles from k, least significant digit
// first.  Digits are not validated: a nibble of 10 to 15 enters with its own
// weight.
constexpr int decimal(std::span<const unsigned char> block, int k, int digits) {
    int value = 0;
    for (int i = digits - 1; i >= 0; --i) value = value * 10 + at(block, k + i);
    return value;
}

// An unsigned binary value of `count` nibbles from k, least significant
// nibble first.
constexpr unsigned binary(std::span<const unsigned char> block, int k, int count) {
    unsigned value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 4) | static_cast<unsigned>(at(block, k + i));
    return value;
}

// The ten timestamp nibbles from k: minute, hour, day, month, year, two
// digits each, units first.
constexpr station_timestamp timestamp(std::span<const unsigned char> block, int k) {
    return station_timestamp{decimal(block, k, 2), decimal(block, k + 2, 2),
                             decimal(block, k + 4, 2), decimal(block, k + 6, 2),
                             2000 + decimal(block, k + 8, 2)};
}

// The block's nibbles from k, one per element, for copying into a write.
constexpr void copy(std::span<const unsigned char> block, int k, int count, unsigned char *out) {
    for (int i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(at(block, k + i));
}

}  // namespace nibble
