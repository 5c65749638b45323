// Opening the station's line for one command.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ctl/ctl.h"
#include "linux2300/linux2300.h"

namespace ctl {

station_fd open_station_line(const char *device) {
    // The running logger holds the line's lock for as long as it runs.  A
    // probe that does not wait for the line's carrier finds out first, so
    // that the message can say what to do about it; the probe's own lock
    // goes with its descriptor before the real open takes it.
    const int probe = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (probe >= 0) {
        const bool locked = flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(probe);
        if (locked) {
            std::fprintf(stderr,
                         "%s: %s is locked by another program; if the logger is running, stop "
                         "it for station commands\n",
                         PROGRAM, device);
            std::exit(1);
        }
    }
    return open_weatherstation(device);
}

}  // namespace ctl
