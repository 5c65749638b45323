// Internal to the station library: the current wind reading, shared by the
// wind decoders and the wind record reset.
#pragma once

#include <span>

#include "rw2300/nibble.h"

namespace wind_block {

// Nibble offset of the speed count (tenths of m/s, 12 bits) in the current
// wind block.
inline constexpr int SPEED_AT = 2;

constexpr unsigned speed_count(std::span<const unsigned char> block) {
    return nibble::binary(block, SPEED_AT, 3);
}

// Reads the current wind block (its size is the read's length) until a
// valid reading or WIND_READINGS readings, pausing `pause_seconds` after
// each invalid one.  Returns whether the reading left in `block` is valid.
bool read_valid(station_fd ws, std::span<unsigned char> block, int pause_seconds);

}  // namespace wind_block
