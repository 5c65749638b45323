// Internal helpers shared by the writers that restart recorded extremes and
// rain counters.
#pragma once

#include "rw2300/rw2300.h"

// Reads the station clock and leaves in `time_nibbles` the ten nibbles of a
// time field (minute, hour, day, month, year; units digit first).  Ends the
// process when the clock cannot be read.
void read_reset_time(station_fd ws, unsigned char *time_nibbles);
