// The archive reaching the station library's transactions: must not
// compile, rw2300.h, units.h and output_files.h are all it offers.
#include "rw2300/transaction_internal.h"
