// nimbulog-upload's messages, through the companion runtime, which also
// gives it its command line, configuration, archive switch and stop
// signals.
#include <cstdio>

#include "companion/companion.h"
#include "upload/upload_internal.h"

namespace upload::detail {

void report(const std::string &text) {
    std::fflush(stdout);
    companion::report(PROGRAM, text);
}

}  // namespace upload::detail
