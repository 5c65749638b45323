// A companion reaching into the archive's private SQLite header: must not
// compile, the archive offers archive.h only.
#include "archive/sqlite_internal.h"
