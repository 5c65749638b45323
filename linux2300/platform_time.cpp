// The real clock and sleeps of the product.
#include "linux2300/platform_time.h"

#include <poll.h>
#include <unistd.h>

namespace platform {

std::time_t wall_clock() { return std::time(nullptr); }

void sleep_seconds(unsigned seconds) { ::sleep(seconds); }

void sleep_microseconds(unsigned long microseconds) {
    ::usleep(static_cast<useconds_t>(microseconds));
}

int wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}

}  // namespace platform
