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

namespace {

// A command is run by someone waiting for it: a few resets (about four
// seconds against a silent line) tell a station that does not answer from
// one that is busy.  The logger's six-minute budget is for unattended runs.
constexpr int command_reset_attempts = 4;

[[noreturn]] void no_station(const char *device) {
    std::fprintf(stderr,
                 "%s: no station answers on %s; check that the station has power and is "
                 "connected, the cable, and SERIAL_DEVICE in the configuration\n",
                 PROGRAM, device);
    std::exit(1);
}

}  // namespace

station_fd open_station_line(const char *device) {
    set_reset_policy({command_reset_attempts, nullptr, no_station});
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
