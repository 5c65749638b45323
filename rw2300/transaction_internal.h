// Internal to the station library: whole blocks read and written under the
// retry policy of verified transactions (transaction.cpp), for the decoders,
// the maintenance writers and the history reader.
#pragma once

#include "nimbulog/station_types.h"

// Reads `number` bytes at `address` under the retry policy, ending the
// process when the attempts run out.
void read_block(station_fd ws, int address, int number, unsigned char *data);
// Writes nibbles under the retry policy, ending the process when the attempts
// run out.
void write_block(station_fd ws, int address, int number, unsigned char encode_constant,
                 const unsigned char *values);
