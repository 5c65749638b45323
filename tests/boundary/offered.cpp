// What a companion may include compiles: the archive's and the station
// library's offered headers.
#include "archive/archive.h"
#include "rw2300/output_files.h"
#include "rw2300/rw2300.h"
#include "rw2300/units.h"
