// The platform layer naming the station library: must not compile, the
// platform layer sits below it.
#include "rw2300/rw2300.h"
