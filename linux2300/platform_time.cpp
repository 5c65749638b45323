// The real clock and sleeps of the product.
#include "linux2300/platform_time.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace platform {

std::time_t wall_clock() { return std::time(nullptr); }

void sleep_seconds(unsigned seconds) { ::sleep(seconds); }

void sleep_microseconds(unsigned long microseconds) {
    ::usleep(static_cast<useconds_t>(microseconds));
}

std::int64_t monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The cast widens before multiplying; 2 s and 345678901 ns give 2345.
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    // A hang-up gives -1 with EIO even when unread input remains, which is why receive_within
    // still tries recv after EIO.
    return wait_result(r, p.revents);
}

int wait_writable(int fd, int timeout_ms) {
    pollfd p{fd, POLLOUT, 0};
    // The reported events go unexamined: a refused connect also returns 1, and connect_within then
    // reads the cause from SO_ERROR.
    return ::poll(&p, 1, timeout_ms);
}

}  // namespace platform
