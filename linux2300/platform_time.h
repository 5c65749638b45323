// The platform's one seam for time.  Every clock read, every sleep and every
// bounded wait (for input, or for room to write) of the product goes through
// these functions.  The programs link the real ones (platform_time.cpp, the
// library linux2300_clock); the tests link a fake clock in their place
// (tests/support/fake_time.cpp, the library fake_clock), so that long waits
// are tested without waiting.
#pragma once

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace platform {

// Wall-clock seconds, as time() gives them.
std::time_t wall_clock();
// Blocks for whole seconds.
void sleep_seconds(unsigned seconds);
// Blocks for microseconds.
void sleep_microseconds(unsigned long microseconds);
// Milliseconds of a clock that never steps back, from an arbitrary start.
std::int64_t monotonic_ms();
// Waits until `fd` has input or `timeout_ms` have passed: 1 when readable,
// 0 on time-out, -1 on error (errno set: EINTR when a signal came first,
// EIO when the line hung up or reports an error, EBADF when `fd` is not
// open).
int wait_readable(int fd, int timeout_ms);
// Waits until `fd` has room to write, or an error or hang-up to collect, or
// `timeout_ms` have passed: 1 when one of those came, 0 on time-out, -1 on
// error (errno set).  A socket's pending error is then read from the socket.
int wait_writable(int fd, int timeout_ms);

// wait_readable's result from a poll's result and the events it reported:
// a line that hung up (an unplugged adapter, a closed pty master) polls
// readable for ever, so that is an error, not input.  Shared by the real
// seam and the test builds' fake.
inline int wait_result(int poll_result, short revents) {
    if (poll_result <= 0) return poll_result;
    if (revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    if (revents & (POLLHUP | POLLERR)) {
        errno = EIO;
        return -1;
    }
    return poll_result;
}

}  // namespace platform
