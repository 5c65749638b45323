// Internal helpers of the serial line, shared with the reset handshake.
#pragma once

#include "linux2300/linux2300.h"

// As read_device, but the wait for the first byte lasts at most
// `timeout_ms`.  Ends the process with status 1 when the line is gone.
int read_device_within(station_fd ws, unsigned char *buffer, int size, int timeout_ms);

// The path the line was opened from, for messages; "the serial line" for a
// descriptor that open_weatherstation did not return.
const char *line_device(station_fd ws);
