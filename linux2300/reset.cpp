// The station's reset handshake: 0x06 out, 0x02 back.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "linux2300/linux2300.h"
#include "linux2300/platform_time.h"

namespace {

constexpr unsigned char reset_command = 0x06;
constexpr unsigned char reset_answer = 0x02;
constexpr int reset_attempts = 100;
constexpr unsigned long pause_step_us = 50000;  // the pause grows by 50 ms per failed attempt

// One attempt: flush, send the reset byte, and read until 0x02 arrives or
// the line goes quiet.  Other bytes (noise, a half-finished answer) are
// discarded as they come.
bool reset_attempt(station_fd ws) {
    tcflush(ws, TCIFLUSH);
    write_device(ws, &reset_command, 1);
    unsigned char answer = 0;
    for (;;) {
        int n = read_device(ws, &answer, 1);
        if (n != 1) return false;
        if (answer == reset_answer) return true;
    }
}

}  // namespace

void reset_06(station_fd ws) {
    unsigned long pause_us = 0;
    for (int attempt = 0; attempt < reset_attempts; ++attempt) {
        if (reset_attempt(ws)) return;
        platform::sleep_microseconds(pause_us);
        pause_us += pause_step_us;
    }
    fputs("\nCould not reset\n", stderr);
    exit(EXIT_FAILURE);
}
