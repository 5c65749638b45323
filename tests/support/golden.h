// The golden output files and the seeded station they were made from.
#pragma once

#include <filesystem>
#include <string>

#include "emulator/station.h"

// tests/golden in the source tree.
std::filesystem::path golden_dir();
// A whole file, or an empty string when it cannot be read.
std::string read_file(const std::filesystem::path &path);
// Station memory from golden/station_seed.txt: an address, then bytes;
// "#" starts a comment.  False when the seed cannot be read.
bool load_station_seed(emulator::station &station);
