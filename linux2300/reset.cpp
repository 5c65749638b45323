// The station's reset handshake: 0x06 out, 0x02 back.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "linux2300/line_internal.h"
#include "linux2300/linux2300.h"
#include "linux2300/platform_time.h"

namespace {

constexpr unsigned char reset_command = 0x06;
constexpr unsigned char reset_answer = 0x02;
constexpr unsigned long pause_step_us = 50000;  // the pause grows by 50 ms per failed attempt
// An attempt listens this long, or for this many bytes, for the answer.  A
// device that streams other bytes (a GPS receiver on the port, a floating
// line) so fails like a silent one instead of holding the attempt for ever.
constexpr std::int64_t listen_ms = 1000;
constexpr int listen_bytes = 16;

reset_policy policy{RESET_ATTEMPTS, nullptr, nullptr};

// One attempt: flush, send the reset byte, and read until 0x02 arrives, the
// line goes quiet, or the attempt has listened long enough.  Other bytes
// (noise, a half-finished answer) are discarded as they come.
bool reset_attempt(station_fd ws) {
    tcflush(ws, TCIFLUSH);
    write_device(ws, &reset_command, 1);
    const std::int64_t deadline = platform::monotonic_ms() + listen_ms;
    for (int heard = 0; heard < listen_bytes; ++heard) {
        const std::int64_t left = deadline - platform::monotonic_ms();
        if (left <= 0) return false;
        unsigned char answer = 0;
        if (read_device_within(ws, &answer, 1, static_cast<int>(left)) != 1) return false;
        if (answer == reset_answer) return true;
    }
    return false;
}

}  // namespace

void set_reset_policy(const reset_policy &p) { policy = p; }

void reset_06(station_fd ws) {
    unsigned long pause_us = 0;
    for (int failures = 1; failures <= policy.attempts; ++failures) {
        if (reset_attempt(ws)) return;
        if (policy.failed) policy.failed(line_device(ws), failures);
        platform::sleep_microseconds(pause_us);
        pause_us += pause_step_us;
    }
    if (policy.give_up) policy.give_up(line_device(ws));
    fputs("\nCould not reset\n", stderr);
    exit(EXIT_FAILURE);
}
